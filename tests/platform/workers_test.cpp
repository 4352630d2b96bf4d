#include "platform/workers.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

namespace tarvix::platform {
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

TEST(WorkerPool, EmptyWorkCallsNothing) {
  std::atomic<int> calls = 0;
  WorkerPool::shared_default().for_each_index(0, [&](std::size_t) { ++calls; });
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace tarvix::platform
