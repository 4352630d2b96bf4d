/*
 * Checks that a file written through `AtomicFile` appears under its target name complete or not at
 * all. A write goes to a temporary file beside the target, and `commit` renames it into place; a
 * discard, failure, cancellation or termination signal removes it, together with folders made for
 * it that are still empty. The tests drive these steps on real folders, often changing the target
 * between `create` and `commit`, and then look for `.tmp` leftovers. The death tests run the write
 * in a child process and inspect the folder after it has ended.
 */
#include "platform/buffered_file.hpp"
#include "platform/files.hpp"
#include "platform/termination_cleanup.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/cbor.hpp"

namespace tarvix::platform {
namespace files_test {
namespace {

namespace fs = std::filesystem;

// The span only points into `text`, so the bytes must outlive the call that uses it. A temporary
// string passed directly in a `write` call lives long enough, until the end of that statement.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Gives each test a folder of its own and the helpers to fill, read and search it. Since `root_`
// is set in `SetUp`, paths may be built only from inside a test.
class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process ID keeps test programs running at the same time apart, and the test name keeps
    // the tests of one program apart. A folder left under the same name by an earlier run is
    // removed first.
    root_ = fs::temp_directory_path() / ("tarvix-files-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    // Entries can be removed from a folder only by someone who may write to it, so the owner's
    // rights are restored before the removal. The error-code overloads keep a failed cleanup from
    // throwing out of the teardown.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
  }

  std::string path(const std::string& name) const { return (root_ / name).string(); }

  static std::string read(const std::string& file) {
    // A file that cannot be opened reads as an empty string, so comparing with non-empty text also
    // proves that the file exists. Where empty content is expected, existence has to be checked
    // separately.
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
      // Goes by the name prefix alone, at any depth. Links to folders are not followed, so what
      // lies behind them is not counted.
      if (name.starts_with(".tmp")) found.push_back(name);
    }
    return found;
  }

  fs::path root_;
};

TEST_F(AtomicWrite, WritesANewFileIntoMissingDirectories) {
  const std::string target = path("a/b/out.json");
  ASSERT_TRUE(write_file_no_clobber(Location::outside(target), "{}\n", false).has_value());
  EXPECT_EQ(read(target), "{}\n");
  // With no bytes to write, the file must still be created and renamed into place.
  ASSERT_TRUE(write_file_atomically(Location::outside(path("empty.jsonl")), "").has_value());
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
    // The refusal already comes from `create`, before any content is produced. The options change
    // only the wording; kind and underlying error are the same for both.
    auto file = AtomicFile::create(Location::outside(target), AtomicWriteOptions{refusal.existing});
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().kind(), ErrorKind::Io);
    EXPECT_EQ(file.error().message(), "I/O error at " + target + ": " + refusal.text);
    EXPECT_EQ(file.error().source(), std::errc::file_exists);
  }
  // With `false` as its last argument this helper words the refusal as `refuse_use_force` does;
  // `true` makes it replace the target.
  EXPECT_EQ(write_file_no_clobber(Location::outside(target), "new", false).error().message(),
            "I/O error at " + target + ": output exists; use --force");
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(leftovers().empty());

  ASSERT_TRUE(write_file_no_clobber(Location::outside(target), "new", true).has_value());
  EXPECT_EQ(read(target), "new");
  ASSERT_TRUE(write_file_atomically(Location::outside(target), "newer").has_value());
  EXPECT_EQ(read(target), "newer");
  EXPECT_TRUE(leftovers().empty());
}

// The iterator's own descriptor on `/proc/self/fd` is counted as well. It adds one to every count,
// so two results can be compared, but a single one is not the exact number.
std::size_t open_descriptor_count() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The replaced file is let go beside the caller when it is large; whatever it was, no descriptor may
// stay open, and what another name still reaches must stay as it was.
TEST_F(AtomicWrite, ReplacingLetsGoOfTheOldFileAndKeepsWhatOtherNamesReach) {
  // 3 MiB, large enough to take the path on which the old file is released beside the caller.
  const std::string large(3u << 20, 'x');
  const struct {
    const char* name;
    std::string old_content;  // none: no old target
    bool exists;
    bool hard_link;
    bool symbolic_link;
  } cases[] = {
      {"absent", "", false, false, false},
      {"small", "old", true, false, false},
      {"large", large, true, false, false},
      {"large with a second name", large, true, true, false},
      {"link to a large file", large, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = path("replaced.out");
    const std::string other = path("other.out");
    // The cases share both names, so a second name left by the case before would distort the next
    // one. Removing a name that does not exist is no error.
    fs::remove(target);
    fs::remove(other);
    if (c.symbolic_link) {
      put(other, c.old_content);
      fs::create_symlink(other, target);
    } else if (c.exists) {
      put(target, c.old_content);
      if (c.hard_link) fs::create_hard_link(target, other);
    }
    const std::size_t before = open_descriptor_count();
    ASSERT_TRUE(write_file_atomically(Location::outside(target), "new").has_value());
    EXPECT_EQ(read(target), "new");
    // The rename replaces the link itself, not the file it points to, so the target is now a
    // regular file and `other` keeps the old bytes.
    EXPECT_FALSE(fs::is_symlink(target));
    // The old file may be let go only after the call has returned, so the count gets up to 200
    // waits of 10 ms, about two seconds, to come back. The check after the loop then fails if a
    // descriptor is still open.
    for (int waited = 0; waited < 200 && open_descriptor_count() != before; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(open_descriptor_count(), before);
    if (c.hard_link || c.symbolic_link) {
      EXPECT_EQ(read(other), c.old_content);
    }
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(AtomicWrite, ATargetThatAppearsBeforeTheRenameIsNeverOverwritten) {
  const std::string target = path("late.tarvixt");
  auto file = AtomicFile::create(Location::outside(target));
  ASSERT_TRUE(file.has_value());
  ASSERT_FALSE(file->write(as_bytes("mine")));
  // The target was free when `create` looked, so only a check made at the rename itself can notice
  // this file. The default options refuse to replace it.
  put(target, "theirs");
  auto committed = file->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().message(), "I/O error at " + target + ": output exists");
  EXPECT_EQ(read(target), "theirs");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicWrite, TheTemporaryFileLiesBesideTheTargetUnderARandomName) {
  const std::string target = path("dir/out.tarvix");
  auto first = AtomicFile::create(Location::outside(target));
  // Two writes to one target may be in progress at once: `create` reserves nothing under the
  // target's name, and each has its own temporary file.
  auto second = AtomicFile::create(Location::outside(target));
  ASSERT_TRUE(first.has_value() && second.has_value());
  const fs::path temporary(first->temporary_path());
  EXPECT_TRUE(temporary.is_absolute());
  EXPECT_EQ(fs::canonical(temporary.parent_path()), fs::canonical(root_ / "dir"));
  const std::string name = temporary.filename().string();
  // Four characters of ".tmp" and six random ones.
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
  auto file = AtomicFile::create(Location::outside(target), AtomicWriteOptions{ExistingTarget::replace});
  ASSERT_TRUE(file.has_value());
  ASSERT_FALSE(file->write(as_bytes("partial")));
  // `fail` takes the caller's error, puts the target's path to it and removes the temporary file
  // at once. The checks below run while `file` is still in scope, so its destructor cannot be what
  // cleaned up.
  const CoreError error = file->fail(std::error_code(ENOSPC, std::system_category()));
  EXPECT_EQ(error.message(), "I/O error at " + target + ": No space left on device");
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicWrite, ARenameTheSystemRefusesRemovesTheTemporaryFile) {
  const std::string target = path("occupied");
  auto file = AtomicFile::create(Location::outside(target), AtomicWriteOptions{ExistingTarget::replace});
  ASSERT_TRUE(file.has_value());
  // Replacing is allowed here, so it is the system that refuses: a regular file cannot be renamed
  // over a folder.
  fs::create_directories(path("occupied/inner"));  // a folder that appears after the checks
  auto committed = file->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().kind(), ErrorKind::Io);
  // The error names the target the user asked for, not the temporary file.
  EXPECT_EQ(committed.error().path(), target);
  EXPECT_TRUE(fs::is_directory(path("occupied/inner")));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicWrite, CancellationBeforeTheRenameKeepsTheOldTarget) {
  const std::string target = path("rows.tarvixt");
  put(target, "old");
  auto file = AtomicFile::create(Location::outside(target), AtomicWriteOptions{ExistingTarget::replace});
  ASSERT_TRUE(file.has_value());
  ASSERT_FALSE(file->write(as_bytes("new")));
  // `commit` asks this function whether the work was cancelled; `true` stops it before the rename,
  // even though all bytes were written.
  auto committed = file->commit([] { return true; });
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicWrite, ADirectoryThatCannotHoldTheFileFailsAtThatDirectory) {
  put(path("plain"), "not a directory");
  auto under_file = write_file_no_clobber(Location::outside(path("plain/out.json")), "new", false);
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().kind(), ErrorKind::Io);
  // The path reported is the component that is no folder, not the whole target, so the user sees
  // where the trouble lies.
  EXPECT_EQ(under_file.error().path(), path("plain"));
  EXPECT_EQ(read(path("plain")), "not a directory");

  // The superuser can write to a folder whatever its permissions, so the rest would not fail as
  // expected. The skip leaves the function here, after the first half has been checked.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  const std::string directory = path("locked");
  fs::create_directories(directory);
  put(directory + "/out.json", "old");
  // Without write permission no new name can be made in the folder. The old file could itself be
  // written to, but replacing it needs a temporary file beside it, so the write fails at the
  // folder.
  fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec);
  auto written = write_file_atomically(Location::outside(directory + "/out.json"), "new");
  // Restored before the assertions, because a failing ASSERT returns at once and the teardown
  // restores only the root folder, not this one.
  fs::permissions(directory, fs::perms::owner_all);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().path(), directory);
  EXPECT_EQ(read(directory + "/out.json"), "old");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicWrite, ATargetNamingAFolderIsRefusedBeforeAnythingIsCreated) {
  fs::create_directories(path("taken"));
  fs::create_symlink(path("taken"), path("link"));
  // A trailing slash, "/." or "/.." names a folder even where nothing exists yet. A link to a
  // folder counts as a folder too, unlike a link to a file, which is replaced. In the last case
  // the zero byte would end the path at "new/out.json" once it became a C string, so the whole
  // name is refused.
  const struct {
    std::string target;
    std::errc error;
    const char* text;
  } cases[] = {
      {path("out.json/"), std::errc::is_a_directory, "Is a directory"},
      {path("new/deeper/"), std::errc::is_a_directory, "Is a directory"},
      {path("out.json/."), std::errc::is_a_directory, "Is a directory"},
      {path("new/.."), std::errc::is_a_directory, "Is a directory"},
      {path("taken"), std::errc::is_a_directory, "Is a directory"},
      {path("link"), std::errc::is_a_directory, "Is a directory"},
      {"", std::errc::no_such_file_or_directory, "No such file or directory"},
      {path("new/out.json") + std::string(1, '\0') + "junk", std::errc::invalid_argument, "Invalid argument"},
  };
  // The folder check comes before the rule for existing targets: "taken" gives "Is a directory"
  // under all three options, never "output exists".
  for (const auto existing : {ExistingTarget::refuse, ExistingTarget::refuse_use_force, ExistingTarget::replace}) {
    for (const auto& c : cases) {
      auto file = AtomicFile::create(Location::outside(c.target), AtomicWriteOptions{existing});
      ASSERT_FALSE(file.has_value()) << c.target;
      EXPECT_EQ(file.error().path(), c.target);
      EXPECT_EQ(file.error().source(), c.error) << c.target;
      EXPECT_EQ(file.error().text(), c.text) << c.target;
    }
  }
  EXPECT_EQ(write_file_no_clobber(Location::outside(path("out.json/")), "{}", true).error().message(),
            "I/O error at " + path("out.json/") + ": Is a directory");
  // Only the two names the test made itself may be there. A "new" folder or a temporary file in
  // the list would mean that a refusal came too late.
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link", "taken"}));
}

TEST_F(AtomicWrite, AFailedWriteTakesBackTheFoldersItMade) {
  fs::create_directories(path("kept"));
  auto discarded = AtomicFile::create(Location::outside(path("kept/made/deeper/out.tarvix")));
  ASSERT_TRUE(discarded.has_value());
  ASSERT_FALSE(discarded->write(as_bytes("partial")));
  // Both `made` and `made/deeper` were missing and are taken back, the deepest first, since only
  // an empty folder can be removed. `kept` is empty as well but was there before, so it stays.
  discarded->discard();
  EXPECT_TRUE(fs::is_directory(path("kept")));
  EXPECT_FALSE(fs::exists(path("kept/made")));

  // A folder that another file landed in meanwhile stays, and so does every folder around it.
  auto failed = AtomicFile::create(Location::outside(path("a/b/c/out.csv")), AtomicWriteOptions{ExistingTarget::replace});
  ASSERT_TRUE(failed.has_value());
  // The folder `c` is still empty and goes, but this file keeps `b`, and `b` in turn keeps `a`.
  put(path("a/b/theirs.txt"), "theirs");
  auto cancelled = failed->commit([] { return true; });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_FALSE(fs::exists(path("a/b/c")));
  EXPECT_EQ(read(path("a/b/theirs.txt")), "theirs");

  // A folder made for a file that could not be created in it: the path grows too long once the
  // temporary name is added.
  const std::size_t deep_length = PATH_MAX - 10;  // the folder fits; with "/.tmp" and six more it does not
  std::string deep = root_.string();
  while (deep.size() + 202 < deep_length) deep += "/" + std::string(199, 'd');
  // The loop adds 200 characters a round and stops with 3 to 202 missing. After the slash this
  // last name gets 2 to 201 of them, so it is never empty and stays under the usual limit of 255
  // for one name.
  deep += "/" + std::string(deep_length - deep.size() - 1, 'e');
  ASSERT_EQ(deep.size(), deep_length);
  auto too_long = AtomicFile::create(Location::outside(deep + "/x"));
  ASSERT_FALSE(too_long.has_value());
  // Creating the temporary file is what fails, so the error names the folder it was to lie in.
  EXPECT_EQ(too_long.error().path(), deep);
  EXPECT_EQ(too_long.error().source(), std::errc::filename_too_long);
  // The topmost folder made is gone, and with it the whole chain below, although no `AtomicFile`
  // was ever handed out to discard it.
  EXPECT_FALSE(fs::exists(root_ / std::string(199, 'd')));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicWrite, ABareFileNameIsWrittenInTheCurrentDirectory) {
  const fs::path previous = fs::current_path();
  // The current directory belongs to the whole process, so it is put back right after the write,
  // before an assertion can leave the test early.
  fs::current_path(root_);
  auto written = write_file_no_clobber(Location::outside("bare.json"), "[]\n", false);
  fs::current_path(previous);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(read(path("bare.json")), "[]\n");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicWrite, ABufferedWriterStreamsAndPatchesAHeaderField) {
  const std::string target = path("stream.bin");
  auto file = AtomicFile::create(Location::outside(target));
  ASSERT_TRUE(file.has_value());
  // With 16 bytes of buffer the header fills it exactly, the two single bytes are collected, and
  // the 36 bytes of `body` cannot fit at once.
  BufferedFileWriter writer(*file, 16);
  const std::string header(16, '\0');
  const std::string body = "0123456789abcdefghijklmnopqrstuvwxyz";  // larger than the buffer
  ASSERT_FALSE(writer.write(as_bytes(header)));
  for (char c : std::string("ab")) ASSERT_FALSE(writer.write(as_bytes(std::string(1, c))));
  ASSERT_FALSE(writer.write(as_bytes(body)));
  // Goes back into the header, so that the 8 bytes written next replace bytes 8 to 15. The file
  // keeps its length of 16 + 2 + 36 = 54 bytes.
  ASSERT_FALSE(writer.seek(8));
  ASSERT_FALSE(writer.write(as_bytes("COUNT==8")));
  // The patch may still be only in the writer's memory, and `commit` is called on the file, not on
  // the writer. Without the flush those bytes could be missing from the target.
  ASSERT_FALSE(writer.flush());
  ASSERT_TRUE(file->commit().has_value());
  EXPECT_EQ(read(target), std::string(8, '\0') + "COUNT==8" + "ab" + body);
}

TEST_F(AtomicWrite, CborWrittenThroughTheFileReadsBackThroughTheBufferedReader) {
  const std::string target = path("value.tarvixb");
  auto file = AtomicFile::create(Location::outside(target));
  ASSERT_TRUE(file.has_value());
  BufferedFileWriter writer(*file);
  CborEncoder encoder(writer);
  const std::string long_text(20000, 'x');  // spans several reader buffers
  ASSERT_TRUE(encoder.write_text(long_text).has_value());
  ASSERT_TRUE(encoder.write_float(97.5).has_value());
  ASSERT_FALSE(writer.flush());
  ASSERT_TRUE(file->commit().has_value());

  auto reader = BufferedFileReader::open(Location::outside(target));
  ASSERT_TRUE(reader.has_value());
  CborDecoder decoder(*reader);
  // CBOR items carry no names, so they must be read back in the order they were written: the text,
  // then the number.
  EXPECT_EQ(decode_cbor_text(decoder), long_text);
  auto number = decode_cbor_value(decoder);
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(number->float_value(), 97.5);
  std::uint8_t extra = 0;
  // A count of 0 means the end of the file: the two decoded items used up every byte.
  EXPECT_EQ(reader->read_some(&extra, 1), 0u);

  auto missing = BufferedFileReader::open(Location::outside(path("missing.tarvixb")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// Death tests run before every other test, while the process has a single thread to fork.
using AtomicWriteDeathTest = AtomicWrite;

// In the child process: a thread keeps writing a large file while the main thread sends the process
// `signal_number`; a second, smaller write is in progress too. Never returns.
[[noreturn]] void write_until_ended(const fs::path& root, int signal_number) {
  // Comes before the first file is created, so that both writes run with the handlers in place.
  install_termination_cleanup();
  ::alarm(30);  // a handler that fails to end the process ends it with another signal
  std::atomic<bool> writing{false};
  std::thread writer([&] {
    auto file = AtomicFile::create(Location::outside((root / "big.tarvix").string()));
    // The codes 3, 4 and 5 tell which step failed. The parent expects a death by signal, so any
    // normal exit fails the test.
    if (!file) std::_Exit(3);
    BufferedFileWriter out(*file, BufferedFileWriter::kCacheBuffer);
    const std::string block(65536, 'x');
    // Up to 4096 blocks of 64 KiB, 256 MiB in all. The flag is set after 301 of them, about 19
    // MiB, so the signal normally arrives while this thread is still writing.
    for (int round = 0; round < 4096; ++round) {
      if (out.write(as_bytes(block))) std::_Exit(4);
      if (round == 300) writing = true;  // more than two buffers reached the file
    }
    ::pause();
  });
  // `small.json` already exists, so this write needs `replace`. Its temporary file is the second
  // one the handler has to remove.
  auto small = AtomicFile::create(Location::outside((root / "small.json").string()), AtomicWriteOptions{ExistingTarget::replace});
  if (!small || small->write(as_bytes("{\"partial\":"))) std::_Exit(5);
  while (!writing) std::this_thread::yield();
  ::kill(::getpid(), signal_number);
  // The signal may be handled on either thread, so this one only waits. The loop keeps the
  // function from returning should `pause` come back.
  for (;;) ::pause();
}

TEST_F(AtomicWriteDeathTest, ATerminationSignalRemovesTheTemporaryFilesOfWritesInProgress) {
  put(path("small.json"), "old");
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    // The child must die of the signal itself rather than exit with a code, so that whoever
    // started the program sees the true cause.
    EXPECT_EXIT(write_until_ended(root_, signal_number), ::testing::KilledBySignal(signal_number), "")
        << strsignal(signal_number);
    // A process killed by a signal runs no destructors, so only the handler can have removed these
    // files. The old `small.json` shows that neither write was committed.
    EXPECT_TRUE(leftovers().empty()) << strsignal(signal_number);
    EXPECT_FALSE(fs::exists(path("big.tarvix")));
    EXPECT_EQ(read(path("small.json")), "old");
  }
}

// The folder of a write in progress is swapped for a link to another folder that holds a file of the
// temporary file's name; then the signal comes. The handler removes the file it made, in the folder it
// made it in, and nothing in the other folder.
TEST_F(AtomicWriteDeathTest, TheSignalRemovesTheTemporaryFileWhereItWasMadeNotThroughALink) {
  fs::create_directories(path("scores"));
  fs::create_directories(path("elsewhere"));
  const auto swap_then_end = [this] {
    install_termination_cleanup();
    ::alarm(30);
    auto file = AtomicFile::create(Location::outside(path("scores/table.tarvixt")));
    if (!file) std::_Exit(3);
    const std::string name = fs::path(file->temporary_path()).filename().string();
    // A handler that removed the file by its full path would now reach this one through the link.
    std::ofstream(path("elsewhere/" + name)) << "theirs";
    // The folder has to be moved away first, since the link takes over its name. The temporary
    // file moves along with it.
    fs::rename(path("scores"), path("moved-scores"));
    fs::create_directory_symlink(path("elsewhere"), path("scores"));
    ::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
  };
  EXPECT_EXIT(swap_then_end(), ::testing::KilledBySignal(SIGTERM), "");
  ASSERT_EQ(std::distance(fs::directory_iterator(path("elsewhere")), {}), 1);
  EXPECT_EQ(read(fs::directory_iterator(path("elsewhere"))->path().string()), "theirs");
  EXPECT_TRUE(fs::is_empty(path("moved-scores")));
}

TEST_F(AtomicWriteDeathTest, ASignalTheProcessWasStartedToIgnoreStaysIgnored) {
  const auto survive_hangup = [this] {
    ::signal(SIGHUP, SIG_IGN);
    // The order matters: the signal is already ignored when the handlers are installed, and the
    // installation must leave it so.
    install_termination_cleanup();
    auto file = AtomicFile::create(Location::outside(path("out.json")));
    if (!file) std::_Exit(3);
    ::kill(::getpid(), SIGHUP);
    // `_Exit` runs no destructors, so without this call the temporary file would stay behind and
    // fail the parent's check.
    file->discard();
    std::_Exit(0);
  };
  EXPECT_EXIT(survive_hangup(), ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(leftovers().empty());
}

// A sweep of abandoned temporary files removes only those whose writer is gone: a live write holds
// its file and commits unharmed afterwards.
TEST_F(AtomicWriteDeathTest, OnlyTheTemporaryFileOfADeadWriterIsRemoved) {
  // SIGKILL cannot be handled, so the child has no chance to clean up and leaves a real abandoned
  // file for the sweep.
  EXPECT_EXIT(
      {
        auto file = AtomicFile::create(Location::outside(path("killed.csv")));
        if (!file || file->write(as_bytes("partial"))) std::_Exit(1);
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  const std::vector<std::string> abandoned = leftovers();
  ASSERT_EQ(abandoned.size(), 1u);

  auto live = AtomicFile::create(Location::outside(path("live.csv")));
  ASSERT_TRUE(live);
  ASSERT_FALSE(live->write(as_bytes("whole")));
  // The result tells whether a file was removed. The live file stays because its writer still
  // holds it; the dead child's file below is held by nobody.
  EXPECT_FALSE(remove_abandoned_temporary_file(Location::outside(live->temporary_path())));
  EXPECT_TRUE(remove_abandoned_temporary_file(Location::outside(path(abandoned.front()))));
  // The sweep goes by the one path it is given: the live write's file is the only one left, and
  // the commit that follows still finds it.
  EXPECT_EQ(leftovers(), std::vector<std::string>{fs::path(live->temporary_path()).filename().string()});
  ASSERT_TRUE(live->commit());
  EXPECT_EQ(read(path("live.csv")), "whole");

  // Neither a missing name nor something else than a regular file is removed.
  EXPECT_FALSE(remove_abandoned_temporary_file(Location::outside(path(abandoned.front()))));
  fs::create_directory(path(".tmpFOLDER"));
  // The link leads to a regular file that no writer holds any more, so following it would make it
  // look abandoned. The name itself is judged, and both the link and its target stay.
  fs::create_symlink(path("live.csv"), path(".tmpLINKED"));
  EXPECT_FALSE(remove_abandoned_temporary_file(Location::outside(path(".tmpFOLDER"))));
  EXPECT_FALSE(remove_abandoned_temporary_file(Location::outside(path(".tmpLINKED"))));
  EXPECT_TRUE(fs::exists(path(".tmpFOLDER")));
  EXPECT_TRUE(fs::is_symlink(path(".tmpLINKED")));
}

}  // namespace
}  // namespace files_test
}  // namespace tarvix::platform
