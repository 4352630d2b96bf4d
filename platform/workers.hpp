// The worker pool: data-parallel loops whose results come back in index order, so every result is
// independent of the number of threads. Runs on the shared default pool, or inside a pool of a given
// size built for one phase of work. The threads are the library's; nothing of it reaches standard error.
// Thread-safety: a WorkerPool may be used from one calling thread at a time; the body runs concurrently
// on the workers and must only read shared inputs. Pools may be built and dropped on any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/core_error.hpp"

namespace tarvix::platform {

class WorkerPool {
 public:
  // A pool that runs exactly `threads` bodies at once, the calling thread among them, however many
  // processors the machine has. A pool that cannot be built (more threads than can run at once) is an
  // invalid configuration.
  static Result<WorkerPool> create(std::size_t threads);
  // The process-wide default pool, sized by the machine's logical processors.
  static WorkerPool shared_default();

  std::size_t concurrency() const;
  // The number of threads of the pool the calling thread works in: the arena it runs inside, else the
  // shared default pool.
  static std::size_t calling_concurrency();

  // Calls body(i) for every i in [0, count), spread over the workers. An exception the body throws
  // stops the indexes not yet begun and is thrown again on the calling thread.
  void for_each_index(std::size_t count, const std::function<void(std::size_t)>& body) const;

  // The same, with the indexes begun in increasing order: each worker takes the lowest not yet taken,
  // so a reader of the results in index order finds them ready about as soon as they can be.
  void for_each_index_in_order(std::size_t count, const std::function<void(std::size_t)>& body) const;

  // body(i) for every i, results in index order.
  template <typename R, typename Body>
  std::vector<R> map(std::size_t count, Body&& body) const {
    std::vector<std::optional<R>> slots(count);
    for_each_index(count, [&](std::size_t i) { slots[i].emplace(body(i)); });
    std::vector<R> results;
    results.reserve(count);
    for (auto& slot : slots) results.push_back(std::move(*slot));
    return results;
  }

 private:
  struct Arena;
  explicit WorkerPool(std::shared_ptr<Arena> arena) : arena_(std::move(arena)) {}
  std::shared_ptr<Arena> arena_;  // null for the shared default pool
};

}  // namespace tarvix::platform
