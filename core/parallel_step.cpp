#include "core/parallel_step.hpp"

#include <atomic>
#include <mutex>

#include "platform/workers.hpp"

namespace tarvix::core {
namespace {

// The first failure of a step, kept once; later failures are dropped.
class FirstFailure {
 public:
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  void record(CoreError error) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_.emplace(std::move(error));
    stopped_.store(true, std::memory_order_release);
  }

  std::optional<CoreError> take() {
    std::lock_guard lock(mutex_);
    return std::move(failure_);
  }

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::optional<CoreError> failure_;
};

}  // namespace

Result<void> run_parallel_items(const AnalysisContext& context, AnalysisStep step, std::size_t count,
                                const ParallelItemJob& job) {
  TARVIX_TRY(check_cancelled(context.cancel));
  AnalysisProgress progress = start_analysis_progress(context, step, count);
  TARVIX_TRY(check_cancelled(context.cancel));

  FirstFailure failure;
  const auto run_item = [&](std::size_t item) {
    if (failure.stopped()) return;
    Result<void> done = check_cancelled(context.cancel);
    if (done) done = job(item, progress);
    if (!done) failure.record(std::move(done).error());
  };
  // A loop of our own keeps item order on one thread, whatever order the pool would split the range in.
  if (platform::WorkerPool::calling_concurrency() <= 1) {
    for (std::size_t item = 0; item < count && !failure.stopped(); ++item) run_item(item);
  } else {
    platform::WorkerPool::shared_default().for_each_index(count, run_item);
  }
  if (auto error = failure.take()) return std::unexpected(std::move(*error));

  TARVIX_TRY(check_cancelled(context.cancel));
  finish_analysis_progress(progress);
  return check_cancelled(context.cancel);
}

}  // namespace tarvix::core
