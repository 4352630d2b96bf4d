#include "platform/workers.hpp"

#include <exception>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace tarvix::platform {

struct WorkerPool::Arena {
  explicit Arena(int threads) : arena(threads) {}
  tbb::task_arena arena;
};

Result<WorkerPool> WorkerPool::create(std::size_t threads) {
  if (threads == 0) return std::unexpected(CoreError::invalid_configuration("threads must be positive"));
  try {
    const int concurrency = threads > 65536 ? 65536 : static_cast<int>(threads);
    auto arena = std::make_shared<Arena>(concurrency);
    arena->arena.initialize();
    return WorkerPool(std::move(arena));
  } catch (const std::exception& error) {
    return std::unexpected(CoreError::invalid_configuration(error.what()));
  }
}

WorkerPool WorkerPool::shared_default() { return WorkerPool(nullptr); }

std::size_t WorkerPool::concurrency() const {
  if (arena_) return static_cast<std::size_t>(arena_->arena.max_concurrency());
  return static_cast<std::size_t>(tbb::info::default_concurrency());
}

std::size_t WorkerPool::calling_concurrency() {
  return static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
}

void WorkerPool::for_each_index(std::size_t count, const std::function<void(std::size_t)>& body) const {
  const auto run = [&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
    });
  };
  if (arena_) {
    arena_->arena.execute(run);
  } else {
    run();
  }
}

}  // namespace tarvix::platform
