#include "core/analysis/parallel_step.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/workers.hpp"

namespace tarvix::core {
namespace {

// The failure of the earliest failing item: items after it need not run, items before it must, so
// the failure kept is the same whatever the order the items ran in.
class FirstFailure {
 public:
  bool skips(std::size_t item) const { return item > earliest_.load(std::memory_order_acquire); }

  void record(std::size_t item, CoreError error) {
    std::lock_guard lock(mutex_);
    if (!failure_ || item < item_) {
      failure_.emplace(std::move(error));
      item_ = item;
    }
    earliest_.store(item_, std::memory_order_release);
  }

  std::optional<CoreError> take() {
    std::lock_guard lock(mutex_);
    return std::move(failure_);
  }

 private:
  std::atomic<std::size_t> earliest_{SIZE_MAX};
  std::mutex mutex_;
  std::optional<CoreError> failure_;
  std::size_t item_ = SIZE_MAX;
};

}  // namespace

Result<void> run_parallel_items(const AnalysisContext& context, AnalysisStep step, std::size_t count,
                                const ParallelItemJob& job, std::optional<std::uint64_t> units) {
  TARVIX_TRY(check_cancelled(context.cancel));
  AnalysisProgress progress = start_analysis_progress(context, step, units.value_or(count));
  TARVIX_TRY(check_cancelled(context.cancel));

  FirstFailure failure;
  const auto run_item = [&](std::size_t item) {
    if (failure.skips(item)) return;
    Result<void> done = check_cancelled(context.cancel);
    if (done) done = job(item, progress);
    if (!done) failure.record(item, std::move(done).error());
  };
  // Items are begun in order, so that a job that hands its item on (a table written in item order)
  // finds the earlier items done; on one thread a loop of our own also stops at the first failure.
  if (platform::WorkerPool::calling_concurrency() <= 1) {
    for (std::size_t item = 0; item < count && !failure.skips(item); ++item) run_item(item);
  } else {
    platform::WorkerPool::shared_default().for_each_index_in_order(count, run_item);
  }
  if (auto error = failure.take()) return std::unexpected(std::move(*error));

  TARVIX_TRY(check_cancelled(context.cancel));
  finish_analysis_progress(progress);
  return check_cancelled(context.cancel);
}

}  // namespace tarvix::core
