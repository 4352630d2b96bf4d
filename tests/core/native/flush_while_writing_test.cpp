#include "core/native/flush_while_writing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/scratch_dir.hpp"

namespace tarvix::core {
namespace flush_while_writing_test {
namespace {

using testing::ScratchDir;

// Large enough for the file to be flushed several times while it is written.
std::string patterned_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  return bytes;
}

// Writes `bytes` in uneven pieces while the file is watched, then patches its first eight bytes.
void write_watched(platform::AtomicFile& file, const std::string& bytes) {
  FlushWhileWriting flush(file);
  for (std::size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 3 + 1) {
    const std::string_view part = std::string_view(bytes).substr(at, piece);
    ASSERT_FALSE(file.write({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()}));
  }
  ASSERT_FALSE(file.seek(0));
  const std::string_view patch = "PATCHED!";
  ASSERT_FALSE(file.write({reinterpret_cast<const std::uint8_t*>(patch.data()), patch.size()}));
}

TEST(FlushWhileWriting, ALargeFileKeepsEveryByteOrLeavesNothing) {
  const std::string bytes = patterned_bytes((std::size_t{29} << 20) + 12345);
  ScratchDir dir;
  {
    auto file = platform::AtomicFile::create(platform::Location::outside((dir.path() / "large.bin").string()));
    ASSERT_TRUE(file.has_value());
    write_watched(*file, bytes);
    ASSERT_TRUE(file->commit().has_value());
    EXPECT_EQ(dir.read("large.bin"), "PATCHED!" + bytes.substr(8));
  }
  // A write that fails, or is dropped, after its flushes began leaves the old target and no temporary.
  for (const bool dropped : {false, true}) {
    const std::string name = dropped ? "dropped.bin" : "failed.bin";
    dir.write(name, "old");
    auto file = platform::AtomicFile::create(platform::Location::outside((dir.path() / name).string()),
                                             platform::AtomicWriteOptions{platform::ExistingTarget::replace});
    ASSERT_TRUE(file.has_value());
    write_watched(*file, bytes);
    if (dropped) {
      const platform::AtomicFile taken = std::move(*file);  // dropped at the end of this block
    } else {
      EXPECT_EQ(file->fail(std::error_code(ENOSPC, std::system_category())).kind(), ErrorKind::Io);
    }
    EXPECT_EQ(dir.read(name), "old") << name;
  }
  EXPECT_TRUE(dir.temporaries().empty());
}

}  // namespace
}  // namespace flush_while_writing_test
}  // namespace tarvix::core
