// Runs a piece of work inside a worker pool of a given size, so that every parallel loop it starts
// spreads over exactly that many threads: the tests compare results for one and several threads.
// Thread-safety: call from a test's own thread; the work runs on one of the pool's threads.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <utility>

#include "platform/workers.hpp"

namespace tarvix::testing {

template <typename Work>
auto run_in_pool(std::size_t threads, Work work) {
  auto pool = platform::WorkerPool::create(threads);
  EXPECT_TRUE(pool.has_value());
  std::optional<decltype(work())> result;
  pool->for_each_index(1, [&](std::size_t) { result.emplace(work()); });
  return std::move(*result);
}

}  // namespace tarvix::testing
