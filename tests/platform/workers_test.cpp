#include "platform/workers.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <new>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarvix::platform {
namespace workers_test {
namespace {

TEST(WorkerPool, ResultsComeBackInIndexOrderWhateverThePoolSize) {
  const auto square = [](std::size_t i) { return i * i; };
  const auto expected = WorkerPool::shared_default().map<std::size_t>(1000, square);
  for (std::size_t threads : {1u, 2u, 8u}) {
    auto pool = WorkerPool::create(threads);
    ASSERT_TRUE(pool.has_value());
    EXPECT_EQ(pool->concurrency(), threads);
    EXPECT_EQ(pool->map<std::size_t>(1000, square), expected);
  }
  EXPECT_EQ(expected[999], 999u * 999u);
}

TEST(WorkerPool, APoolOfOneRunsEverythingOnOneThread) {
  auto pool = WorkerPool::create(1);
  ASSERT_TRUE(pool.has_value());
  std::mutex mutex;
  std::set<std::thread::id> seen;
  pool->for_each_index(200, [&](std::size_t) {
    std::lock_guard lock(mutex);
    seen.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(seen.size(), 1u);
}

TEST(WorkerPool, ZeroThreadsIsRefused) {
  auto pool = WorkerPool::create(0);
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().message(), "invalid configuration: threads must be positive");
}

// Whether `threads` bodies of the pool run at once: each waits for all the others before it leaves, so
// with fewer threads the last ones never start while the first wait. The deadline only keeps a
// broken pool from hanging the test.
bool runs_all_at_once(const WorkerPool& pool, std::size_t threads) {
  std::mutex mutex;
  std::condition_variable everyone_arrived;
  std::size_t arrived = 0;
  std::atomic<std::size_t> met = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pool.for_each_index(threads, [&](std::size_t) {
    std::unique_lock lock(mutex);
    if (++arrived == threads) everyone_arrived.notify_all();
    if (everyone_arrived.wait_until(lock, deadline, [&] { return arrived == threads; })) ++met;
  });
  return met == threads;
}

// Above the machine's processors the library grants fewer workers than asked unless told otherwise.
std::size_t beyond_the_machine() {
  return std::max<std::size_t>(16, 2 * WorkerPool::shared_default().concurrency());
}

TEST(WorkerPool, APoolRunsAsManyThreadsAsAskedEvenBeyondTheMachine) {
  const std::size_t threads = beyond_the_machine();
  ::testing::internal::CaptureStderr();
  auto pool = WorkerPool::create(threads);
  const bool all_at_once = pool && runs_all_at_once(*pool, threads);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  EXPECT_TRUE(all_at_once);
  EXPECT_EQ(pool->concurrency(), threads);
}

TEST(WorkerPool, PoolsOfDifferentSizesAliveTogetherKeepTheirSizes) {
  const std::size_t small = beyond_the_machine();
  auto first = WorkerPool::create(small);
  ASSERT_TRUE(first.has_value());
  {
    auto larger = WorkerPool::create(small + 8);
    ASSERT_TRUE(larger.has_value());
    ASSERT_TRUE(runs_all_at_once(*larger, small + 8));
    ASSERT_TRUE(runs_all_at_once(*first, small));
  }
  ASSERT_TRUE(runs_all_at_once(*first, small));
  // A pool within the machine's processors needs nothing raised and takes nothing from the others.
  auto within = WorkerPool::create(2);
  ASSERT_TRUE(within.has_value());
  ASSERT_TRUE(runs_all_at_once(*first, small));
  auto again = WorkerPool::create(small + 8);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(runs_all_at_once(*again, small + 8));
}

TEST(WorkerPool, MoreThreadsThanCanEverRunAreRefused) {
  auto pool = WorkerPool::create(65537);
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().message(),
            "invalid configuration: cannot run 65537 worker threads; at most 65536 can run at once");
}

// Running out of memory in one body reaches the caller as the same exception, on both kinds of pool,
// and leaves the pool usable.
TEST(WorkerPool, AnExceptionInABodyIsThrownOnTheCallingThread) {
  auto built = WorkerPool::create(4);
  ASSERT_TRUE(built.has_value());
  for (const WorkerPool& pool : {WorkerPool::shared_default(), *built}) {
    EXPECT_THROW(pool.for_each_index(1000,
                                     [](std::size_t i) {
                                       if (i == 537) throw std::bad_alloc();
                                     }),
                 std::bad_alloc);
    EXPECT_THROW((void)pool.map<int>(10, [](std::size_t i) -> int {
                   if (i == 3) throw std::length_error("vector::reserve");
                   return 0;
                 }),
                 std::length_error);
    EXPECT_EQ(pool.map<std::size_t>(3, [](std::size_t i) { return i; }), (std::vector<std::size_t>{0, 1, 2}));
  }
}

// When an index begins, every lower one has been taken; a worker holds at most one it has taken and
// not yet begun, so no more than the other workers' share of the lower indexes can still be missing.
TEST(WorkerPool, InOrderBeginsEveryIndexOnceInIncreasingOrder) {
  for (std::size_t threads : {1u, 2u, 4u}) {
    auto pool = WorkerPool::create(threads);
    ASSERT_TRUE(pool.has_value());
    std::mutex mutex;
    std::vector<int> begun(500, 0);
    std::size_t worst_missing_below = 0;
    pool->for_each_index_in_order(begun.size(), [&](std::size_t i) {
      {
        std::lock_guard lock(mutex);
        const auto begun_below = static_cast<std::size_t>(std::count(begun.begin(), begun.begin() + i, 1));
        worst_missing_below = std::max(worst_missing_below, i - begun_below);
        ++begun[i];
      }
      // Long enough for every worker to take part.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    });
    EXPECT_EQ(std::count(begun.begin(), begun.end(), 1), 500) << threads;
    EXPECT_LE(worst_missing_below, threads - 1) << threads;
  }
}

TEST(WorkerPool, InOrderFailureStopsTheLaterIndexes) {
  auto one = WorkerPool::create(1);
  ASSERT_TRUE(one.has_value());
  std::vector<std::size_t> seen;
  EXPECT_THROW(one->for_each_index_in_order(100,
                                            [&](std::size_t i) {
                                              seen.push_back(i);
                                              if (i == 5) throw std::bad_alloc();
                                            }),
               std::bad_alloc);
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));

  auto four = WorkerPool::create(4);
  ASSERT_TRUE(four.has_value());
  EXPECT_THROW(four->for_each_index_in_order(1000,
                                             [](std::size_t i) {
                                               if (i == 537) throw std::length_error("vector::reserve");
                                             }),
               std::length_error);
  std::atomic<std::size_t> calls = 0;
  four->for_each_index_in_order(3, [&](std::size_t) { ++calls; });
  EXPECT_EQ(calls.load(), 3u);
}

TEST(WorkerPool, EmptyWorkCallsNothing) {
  std::atomic<int> calls = 0;
  WorkerPool::shared_default().for_each_index(0, [&](std::size_t) { ++calls; });
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace workers_test
}  // namespace tarvix::platform
