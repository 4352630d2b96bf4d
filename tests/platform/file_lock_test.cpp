/*
 * Checks file locks and bounded reads against real files in a scratch folder. Several descriptors
 * of one file, all opened by this process, compete for its lock, which shows what owns a lock and
 * when it is given up. The lock calls return an error that is empty on success, so EXPECT_FALSE
 * around `try_lock` means the lock was taken.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/file_lock.hpp"
#include "platform/file_read.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::platform {
namespace file_lock_test {
namespace {

using testing::ScratchDir;

TEST(FileLock, LocksBelongToTheDescriptorNotTheProcess) {
  ScratchDir scratch;
  const std::string path = (scratch.path() / "lock").string();
  auto first = FileLock::open_or_create(Location::outside(path));
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->try_lock(LockMode::exclusive));

  auto second = FileLock::open_or_create(Location::outside(path));
  ASSERT_TRUE(second);
  EXPECT_TRUE(is_lock_held_elsewhere(second->try_lock(LockMode::exclusive)));
  EXPECT_TRUE(is_lock_held_elsewhere(second->try_lock(LockMode::shared)));
  {
    // Closing another descriptor of the file leaves the lock in place.
    auto probe = FileLock::open_existing_read_only(Location::outside(path));
    ASSERT_TRUE(probe);
  }
  // A lock owned by the process, like the classic fcntl record locks, would have gone when `probe`
  // closed. The refusal shows that `first` still holds it.
  EXPECT_TRUE(is_lock_held_elsewhere(second->try_lock(LockMode::exclusive)));
  first->unlock();
  EXPECT_FALSE(second->try_lock(LockMode::shared));

  // Shared holders coexist and keep an exclusive one out.
  auto reader = FileLock::open_existing_read_only(Location::outside(path));
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->try_lock(LockMode::shared));
  EXPECT_TRUE(is_lock_held_elsewhere(first->try_lock(LockMode::exclusive)));
}

TEST(FileLock, OpeningCreatesWithoutTruncatingAndTheProbeNeverCreates) {
  ScratchDir scratch;
  const std::string path = (scratch.path() / "lock").string();
  EXPECT_EQ(FileLock::open_existing_read_only(Location::outside(path)).error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(std::filesystem::exists(path));
  scratch.write("lock", "keep");
  ASSERT_TRUE(FileLock::open_or_create(Location::outside(path)));
  EXPECT_EQ(scratch.read("lock"), "keep");
}

TEST(BoundedRead, ReadsOnlyRegularFilesWithinTheBound) {
  ScratchDir scratch;
  scratch.write("record", "0123456789");
  const std::string record = (scratch.path() / "record").string();
  EXPECT_EQ(*read_regular_file_bounded(Location::outside(record), 10), "0123456789");
  // The bound is inclusive: the record's 10 bytes pass with a bound of 10, while 9 gives an error
  // rather than the first 9 bytes.
  EXPECT_EQ(read_regular_file_bounded(Location::outside(record), 9).error(), std::errc::file_too_large);
  EXPECT_EQ(read_regular_file_bounded(Location::outside(scratch.path().string()), 10).error(), std::errc::invalid_argument);
  const std::string fifo = (scratch.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nothing writes to this FIFO, so a plain blocking open for reading would hang here.
  EXPECT_EQ(read_regular_file_bounded(Location::outside(fifo), 10).error(), std::errc::invalid_argument);

  // Of the 10 bytes the last 4 come back, and `cut` tells that earlier ones were left out. A limit
  // equal to the size cuts nothing.
  const auto tail = read_regular_file_tail(Location::outside(record), 4);
  EXPECT_EQ(tail->bytes, "6789");
  EXPECT_TRUE(tail->cut);
  EXPECT_FALSE(read_regular_file_tail(Location::outside(record), 10)->cut);
}

}  // namespace
}  // namespace file_lock_test
}  // namespace tarvix::platform
