#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/cbor.hpp"

namespace tarvix::platform {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / ("tarvix-files-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
  }

  std::string path(const std::string& name) const { return (root_ / name).string(); }

  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  static void put(const std::string& file, const std::string& content) { std::ofstream(file, std::ios::binary) << content; }

  // Temporary files left anywhere below the test folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".tmp")) found.push_back(name);
    }
    return found;
  }

  fs::path root_;
};

TEST_F(AtomicWrite, WritesANewFileIntoMissingDirectories) {
  const std::string target = path("a/b/out.json");
  ASSERT_TRUE(write_file_no_clobber(target, "{}\n", false).has_value());
  EXPECT_EQ(read(target), "{}\n");
  ASSERT_TRUE(write_file_atomically(path("empty.jsonl"), "").has_value());
  EXPECT_TRUE(fs::exists(path("empty.jsonl")));
  EXPECT_EQ(fs::file_size(path("empty.jsonl")), 0u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicWrite, RefusesAnExistingTargetUnlessReplacing) {
  const std::string target = path("out.csv");
  put(target, "old");
  const struct {
    ExistingTarget existing;
    const char* text;
  } refusals[] = {
      {ExistingTarget::refuse, "output exists"},
      {ExistingTarget::refuse_use_force, "output exists; use --force"},
  };
  for (const auto& refusal : refusals) {
    auto file = AtomicFile::create(target, AtomicWriteOptions{refusal.existing});
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().kind(), ErrorKind::Io);
    EXPECT_EQ(file.error().message(), "I/O error at " + target + ": " + refusal.text);
    EXPECT_EQ(file.error().source(), std::errc::file_exists);
  }
  EXPECT_EQ(write_file_no_clobber(target, "new", false).error().message(),
            "I/O error at " + target + ": output exists; use --force");
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(leftovers().empty());

  ASSERT_TRUE(write_file_no_clobber(target, "new", true).has_value());
  EXPECT_EQ(read(target), "new");
  ASSERT_TRUE(write_file_atomically(target, "newer").has_value());
  EXPECT_EQ(read(target), "newer");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicWrite, ATargetThatAppearsBeforeTheRenameIsNeverOverwritten) {
  const std::string target = path("late.tarvixt");
  auto file = AtomicFile::create(target);
  ASSERT_TRUE(file.has_value());
  ASSERT_FALSE(file->write(as_bytes("mine")));
  put(target, "theirs");
  auto committed = file->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().message(), "I/O error at " + target + ": output exists");
  EXPECT_EQ(read(target), "theirs");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicWrite, TheTemporaryFileLiesBesideTheTargetUnderARandomName) {
  const std::string target = path("dir/out.tarvix");
  auto first = AtomicFile::create(target);
  auto second = AtomicFile::create(target);
  ASSERT_TRUE(first.has_value() && second.has_value());
  const fs::path temporary(first->temporary_path());
  EXPECT_TRUE(temporary.is_absolute());
  EXPECT_EQ(fs::canonical(temporary.parent_path()), fs::canonical(root_ / "dir"));
  const std::string name = temporary.filename().string();
  ASSERT_EQ(name.size(), 10u) << name;
  EXPECT_TRUE(name.starts_with(".tmp")) << name;
  EXPECT_TRUE(std::all_of(name.begin() + 4, name.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) << name;
  EXPECT_NE(first->temporary_path(), second->temporary_path());
  EXPECT_TRUE(fs::exists(temporary));
  first = std::unexpected(CoreError::cancelled());  // dropping an uncommitted file discards it
  EXPECT_FALSE(fs::exists(temporary));
  second->discard();
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(AtomicWrite, AFailedWriteLeavesNoTemporaryFileAndTheOldTarget) {
  const std::string target = path("table.tarvixt");
  put(target, "old");
  auto file = AtomicFile::create(target, AtomicWriteOptions{ExistingTarget::replace});
  ASSERT_TRUE(file.has_value());
  ASSERT_FALSE(file->write(as_bytes("partial")));
  const CoreError error = file->fail(std::error_code(ENOSPC, std::system_category()));
  EXPECT_EQ(error.message(), "I/O error at " + target + ": No space left on device");
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicWrite, ARenameTheSystemRefusesRemovesTheTemporaryFile) {
  const std::string target = path("occupied");
  fs::create_directories(path("occupied/inner"));
  auto file = AtomicFile::create(target, AtomicWriteOptions{ExistingTarget::replace});
  ASSERT_TRUE(file.has_value());
  auto committed = file->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().kind(), ErrorKind::Io);
  EXPECT_EQ(committed.error().path(), target);
  EXPECT_TRUE(fs::is_directory(path("occupied/inner")));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicWrite, CancellationBeforeTheRenameKeepsTheOldTarget) {
  const std::string target = path("rows.tarvixt");
  put(target, "old");
  auto file = AtomicFile::create(target, AtomicWriteOptions{ExistingTarget::replace});
  ASSERT_TRUE(file.has_value());
  ASSERT_FALSE(file->write(as_bytes("new")));
  auto committed = file->commit([] { return true; });
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicWrite, ADirectoryThatCannotHoldTheFileFailsAtThatDirectory) {
  put(path("plain"), "not a directory");
  auto under_file = write_file_no_clobber(path("plain/out.json"), "new", false);
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().kind(), ErrorKind::Io);
  EXPECT_EQ(under_file.error().path(), path("plain"));
  EXPECT_EQ(read(path("plain")), "not a directory");

  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  const std::string directory = path("locked");
  fs::create_directories(directory);
  put(directory + "/out.json", "old");
  fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec);
  auto written = write_file_atomically(directory + "/out.json", "new");
  fs::permissions(directory, fs::perms::owner_all);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().path(), directory);
  EXPECT_EQ(read(directory + "/out.json"), "old");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicWrite, ABareFileNameIsWrittenInTheCurrentDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(root_);
  auto written = write_file_no_clobber("bare.json", "[]\n", false);
  fs::current_path(previous);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(read(path("bare.json")), "[]\n");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicWrite, ABufferedWriterStreamsAndPatchesAHeaderField) {
  const std::string target = path("stream.bin");
  auto file = AtomicFile::create(target);
  ASSERT_TRUE(file.has_value());
  BufferedFileWriter writer(*file, 16);
  const std::string header(16, '\0');
  const std::string body = "0123456789abcdefghijklmnopqrstuvwxyz";  // larger than the buffer
  ASSERT_FALSE(writer.write(as_bytes(header)));
  for (char c : std::string("ab")) ASSERT_FALSE(writer.write(as_bytes(std::string(1, c))));
  ASSERT_FALSE(writer.write(as_bytes(body)));
  ASSERT_FALSE(writer.seek(8));
  ASSERT_FALSE(writer.write(as_bytes("COUNT==8")));
  ASSERT_FALSE(writer.flush());
  ASSERT_TRUE(file->commit().has_value());
  EXPECT_EQ(read(target), std::string(8, '\0') + "COUNT==8" + "ab" + body);
}

TEST_F(AtomicWrite, CborWrittenThroughTheFileReadsBackThroughTheBufferedReader) {
  const std::string target = path("value.tarvixb");
  auto file = AtomicFile::create(target);
  ASSERT_TRUE(file.has_value());
  BufferedFileWriter writer(*file);
  CborEncoder encoder(writer);
  const std::string long_text(20000, 'x');  // spans several reader buffers
  ASSERT_TRUE(encoder.write_text(long_text).has_value());
  ASSERT_TRUE(encoder.write_float(97.5).has_value());
  ASSERT_FALSE(writer.flush());
  ASSERT_TRUE(file->commit().has_value());

  auto reader = BufferedFileReader::open(target);
  ASSERT_TRUE(reader.has_value());
  CborDecoder decoder(*reader);
  EXPECT_EQ(decode_cbor_text(decoder), long_text);
  auto number = decode_cbor_value(decoder);
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(number->float_value(), 97.5);
  std::uint8_t extra = 0;
  EXPECT_EQ(reader->read_some(&extra, 1), 0u);

  auto missing = BufferedFileReader::open(path("missing.tarvixb"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace tarvix::platform
