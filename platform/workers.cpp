#include "platform/workers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <set>

#include "platform/memory.hpp"

namespace tarvix::platform {
namespace {

// Far beyond any machine; a count this large is a mistake, not a request to honour.
constexpr std::size_t kMostThreads = 65536;

CoreError too_many_threads(std::size_t threads, std::size_t most) {
  return CoreError::invalid_configuration(
      fmt::format("cannot run {} worker threads; at most {} can run at once", threads, most));
}

std::size_t default_threads() { return static_cast<std::size_t>(tbb::info::default_concurrency()); }

// The library lets all its arenas together run no more threads than a process-wide cap, by default
// the machine's logical processors. An arena built above the cap silently gets fewer workers, and
// the library says so on standard error. A pool larger than the machine therefore raises the cap for
// as long as it lives; with several such pools alive the cap follows the largest. The cap is never
// lowered below the machine's, which would starve the shared default pool.
class ParallelismCap {
 public:
  // Never destroyed: a pool kept in a static may be dropped after every function-local static is gone.
  static ParallelismCap& process() {
    static auto* const cap = new ParallelismCap();
    return *cap;
  }

  // The number of threads the library will now grant at once; at least `threads` unless the library
  // has a limit of its own below it.
  std::size_t raise(std::size_t threads) {
    std::lock_guard lock(mutex_);
    held_.insert(threads);
    follow_largest_locked();
    return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  }

  void release(std::size_t threads) {
    std::lock_guard lock(mutex_);
    if (const auto held = held_.find(threads); held != held_.end()) held_.erase(held);
    follow_largest_locked();
  }

 private:
  void follow_largest_locked() {
    const std::size_t largest = held_.empty() ? 0 : *held_.rbegin();
    if (largest == controlled_) return;
    // Where two controls are alive the library obeys the lower one, so the new one is in place before
    // the old one goes: the cap never drops below what a living pool needs.
    std::unique_ptr<tbb::global_control> next;
    if (largest != 0)
      next = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, largest);
    control_ = std::move(next);
    controlled_ = largest;
  }

  std::mutex mutex_;
  std::multiset<std::size_t> held_;  // the sizes of the living pools above the machine's
  std::unique_ptr<tbb::global_control> control_;
  std::size_t controlled_ = 0;  // the cap control_ sets; 0 when there is none
};

// A pool's share of the cap, held from before its arena is built until after the arena is gone.
class CapLease {
 public:
  CapLease() = default;
  CapLease(const CapLease&) = delete;
  CapLease& operator=(const CapLease&) = delete;
  ~CapLease() {
    if (threads_ != 0) ParallelismCap::process().release(threads_);
  }

  // Raises the cap to `threads` where the machine's falls short. Gives the number of threads the
  // library grants at once while the lease is held.
  std::size_t take(std::size_t threads) {
    if (threads <= default_threads()) return default_threads();
    threads_ = threads;
    return ParallelismCap::process().raise(threads);
  }

 private:
  std::size_t threads_ = 0;  // the size raised for; 0 while the machine's cap suffices
};

// Each thread that works for a pool advises its heap the first time it does.
void advise_thread_heap_once() {
  thread_local bool advised = false;
  if (advised) return;
  advised = true;
  advise_huge_pages_for_thread_heap();
}

}  // namespace

struct WorkerPool::Arena {
  CapLease lease;  // declared first, so it outlives the arena
  std::optional<tbb::task_arena> arena;
};

Result<WorkerPool> WorkerPool::create(std::size_t threads) {
  if (threads == 0) return std::unexpected(CoreError::invalid_configuration("threads must be positive"));
  if (threads > kMostThreads) return std::unexpected(too_many_threads(threads, kMostThreads));
  try {
    auto arena = std::make_shared<Arena>();
    const std::size_t granted = arena->lease.take(threads);
    if (granted < threads) return std::unexpected(too_many_threads(threads, granted));
    arena->arena.emplace(static_cast<int>(threads));
    arena->arena->initialize();
    return WorkerPool(std::move(arena));
  } catch (const std::exception& error) {
    return std::unexpected(CoreError::invalid_configuration(error.what()));
  }
}

WorkerPool WorkerPool::shared_default() { return WorkerPool(nullptr); }

std::size_t WorkerPool::concurrency() const {
  if (arena_) return static_cast<std::size_t>(arena_->arena->max_concurrency());
  return default_threads();
}

std::size_t WorkerPool::calling_concurrency() {
  return static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
}

void WorkerPool::for_each_index(std::size_t count, const std::function<void(std::size_t)>& body) const {
  // An exception thrown by the body (running out of memory, say) cancels the indexes not yet begun
  // and is thrown again here, on the calling thread, once the running ones have ended.
  const auto run = [&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& range) {
      advise_thread_heap_once();
      for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
    });
  };
  if (arena_) {
    arena_->arena->execute(run);
  } else {
    run();
  }
}

void WorkerPool::for_each_index_in_order(std::size_t count, const std::function<void(std::size_t)>& body) const {
  std::atomic<std::size_t> next = 0;
  const std::size_t threads = arena_ ? concurrency() : calling_concurrency();
  for_each_index(std::min(count, threads), [&](std::size_t) {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      try {
        body(i);
      } catch (...) {
        // The other workers take no index after this one's failure.
        next.store(count, std::memory_order_relaxed);
        throw;
      }
    }
  });
}

}  // namespace tarvix::platform
