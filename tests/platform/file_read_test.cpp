/*
 * Checks how input files are opened and read: whole, bounded, from the start, and from the
 * kernel's own files. Most whole-file checks go through `read_outcome`, which turns a success or a
 * failure into one string, so that a single comparison covers the bytes, the failing step and the
 * system's text. The table of unusual paths then holds three different readers to the same
 * refusals.
 */
#include "platform/file_read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/buffered_file.hpp"
#include "platform/csv.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::platform {
namespace file_read_test {
namespace {

using tarvix::testing::ScratchDir;

// Words a failure with its step, so the tests see which step the reader blamed.
CoreError step_and_error(const std::string& path, ReadStep step, std::error_code error) {
  // The reader calls this only to word a failure. The prefix is what lets the tests tell a refused
  // open from a read that failed later.
  return CoreError::parse(path, std::string(step == ReadStep::open ? "open: " : "read: ") + error.message());
}

std::string read_outcome(const std::string& path, std::uint64_t bound = kUnboundedRead) {
  // Without a bound given, `kUnboundedRead` leaves the size unchecked by the tests that are not
  // about it.
  const auto read = read_whole_file(Location::outside(path), step_and_error, bound);
  return read ? "ok: " + *read : read.error().message();
}

TEST(ReadWholeFile, ReadsTheBytesOfARegularFile) {
  ScratchDir dir;
  // The explicit lengths keep the embedded zero byte, at which a plain literal would end: 4 bytes
  // of content after the 4 of "ok: " make 8.
  EXPECT_EQ(read_outcome(dir.write("a.txt", std::string("x\0y\n", 4)).string()), std::string("ok: x\0y\n", 8));
  EXPECT_EQ(read_outcome(dir.write("empty", "").string()), "ok: ");
}

TEST(ReadWholeFile, TheBoundRefusesALargerFileBeforeReadingIt) {
  ScratchDir dir;
  const std::string path = dir.write("four", "1234").string();
  EXPECT_EQ(read_outcome(path, 4), "ok: 1234");
  // The failure is worded as a read, not an open: the file itself opened well and only its size of
  // 4 broke the bound of 3.
  EXPECT_EQ(read_outcome(path, 3), "parse error at " + path + ": read: File too large");
}

// The kernel's files read as empty to the whole-file reader (their size is 0); this one reads to their end.
TEST(ReadKernelFile, ReadsToTheEndWithinTheBound) {
  const std::string path = "/proc/self/status";
  EXPECT_EQ(read_outcome(path), "ok: ");
  const auto status = read_kernel_file(path, 64 * 1024);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  // The content is longer than 8 bytes, and going over the bound is an error here too, not a
  // shortened result.
  EXPECT_EQ(read_kernel_file(path, 8).error(), std::errc::file_too_large);
}

// Every way of opening an input refuses what is not a regular file, without waiting on a FIFO: the
// whole read, the buffered reader of the native files and the CSV source.
TEST(InputFiles, OnlyRegularFilesAreOpened) {
  ScratchDir dir;
  const std::string fifo = (dir.path() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.path().string();
  const std::string missing = (dir.path() / "missing").string();
  const struct {
    std::string path;
    std::string whole_read;  // the whole read's failure
    std::string opening;     // the system text of every opening
  } cases[] = {
      {fifo, "parse error at " + fifo + ": open: not a regular file", "not a regular file"},
      {"/dev/zero", "parse error at /dev/zero: open: not a regular file", "not a regular file"},
      {"/dev/null", "parse error at /dev/null: open: not a regular file", "not a regular file"},
      // A folder fails as its first read always did.
      {folder, "parse error at " + folder + ": read: Is a directory", "Is a directory"},
      {missing, "parse error at " + missing + ": open: No such file or directory", "No such file or directory"},
  };
  for (const auto& c : cases) {
    // `whole_read` carries the path and the step, while the three openings below give the bare
    // system text. For a folder the whole read blames the reading step, yet the other readers
    // already fail in `open`.
    EXPECT_EQ(read_outcome(c.path), c.whole_read) << c.path;
    const auto input = InputFile::open(Location::outside(c.path));
    ASSERT_FALSE(input) << c.path;
    EXPECT_EQ(input.error().message(), c.opening) << c.path;
    const auto buffered = BufferedFileReader::open(Location::outside(c.path));
    ASSERT_FALSE(buffered) << c.path;
    EXPECT_EQ(buffered.error().message(), c.opening) << c.path;
    const auto csv = open_csv_file_source(Location::outside(c.path));
    ASSERT_FALSE(csv) << c.path;
    EXPECT_EQ(csv.error().message(), c.opening) << c.path;
  }
}

TEST(InputFiles, TheStartIsReadWithoutMovingThePosition) {
  ScratchDir dir;
  auto file = InputFile::open(Location::outside(dir.write("bytes", "abcdef").string()));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 6U);
  std::array<std::uint8_t, 4> start{};
  // The span's size limits the read: 4 of the 6 bytes here, and 6 into the array of 16 below,
  // where the end of the file stops it.
  ASSERT_EQ(file->read_start(start), 4U);
  EXPECT_EQ(std::string(start.begin(), start.end()), "abcd");
  std::array<std::uint8_t, 16> all{};
  ASSERT_EQ(file->read_start(all), 6U);
  std::array<std::uint8_t, 16> rest{};
  // Had either `read_start` moved the position, fewer than 6 bytes would be left for this read.
  ASSERT_EQ(file->read_some(rest.data(), rest.size()), 6U);
  EXPECT_EQ(std::string(rest.begin(), rest.begin() + 6), "abcdef");
}

TEST(InputFiles, AFinalLinkIsRefusedWhenAskedAndTheModificationTimeKept) {
  ScratchDir dir;
  const std::string target = dir.write("target", "abc").string();
  const std::string link = (dir.path() / "link").string();
  std::filesystem::create_symlink(target, link);
  EXPECT_TRUE(InputFile::open(Location::outside(link)));
  // The same link opens by default in the line above, so the refusal comes from
  // `FinalLink::refuse` alone. The `false` in the next call asks for the same of the lower-level
  // function.
  EXPECT_EQ(InputFile::open(Location::outside(link), FinalLink::refuse).error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(open_regular_file_for_reading(Location::outside(link), false).error(), std::errc::too_many_symbolic_link_levels);

  struct stat status {};
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  const auto opened = open_regular_file_for_reading(Location::outside(target), false);
  // The result holds a bare descriptor that the caller must close. Size and times were taken at
  // opening, so they can still be compared after the close.
  ASSERT_TRUE(opened);
  ::close(opened->descriptor);
  EXPECT_EQ(opened->size, 3U);
  EXPECT_EQ(opened->modified_seconds, status.st_mtim.tv_sec);
  EXPECT_EQ(opened->modified_nanoseconds, status.st_mtim.tv_nsec);
}

}  // namespace
}  // namespace file_read_test
}  // namespace tarvix::platform
