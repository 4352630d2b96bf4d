// The sink a stage lends to one long core call inside an operation: it turns the analysis's step
// starts, counts and finishes into running operation events named by the step ("Reading plate files:
// 12 / 96"), lets at most one count update through per 100 ms on the monotonic clock (starts and
// finishes always pass), checks for cancellation before each event it forwards, and on the first
// error (a cancellation, events out of order, a failed emission) records it and raises the
// operation's CancelFlag so that the analysis stops at its next test. Finishing the adapter emits a
// held-back count and returns the recorded error.
// Calling order around a core call: check_operation_cancellation; create the adapter; run the core
// with the operation's flag and the adapter as sink; finish_analysis_progress_adapter (its error wins
// over the analysis's); check_operation_cancellation again; then the analysis's own result.
// Thread-safety: the core may call on_analysis_event from several threads; everything it does runs
// under the adapter's lock. Lock order: the adapter's lock, then the context's emission lock, then its
// state lock.
// Lifetime: the adapter must outlive the core call it is lent to; it keeps its context alive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/domain/event.hpp"
#include "platform/core_error.hpp"
#include "project/runtime/operation_context.hpp"

namespace tarvix::project {

// "{label}", "{label}: {completed}" or "{label}: {completed} / {total}".
std::string analysis_step_message(core::AnalysisStep step, const core::Progress& progress);

// Emits one step event: phase the step's id, the message above, state running, severity info.
Result<void> emit_analysis_step_progress(OperationContext& context, ProjectStage stage, const AnalysisPhase& phase,
                                         const core::Progress& progress);

class AnalysisProgressAdapter final : public core::AnalysisEventSink {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` replaces the monotonic clock for callers that need fixed instants.
  AnalysisProgressAdapter(std::shared_ptr<OperationContext> context, ProjectStage stage,
                          MonotonicClock clock = std::chrono::steady_clock::now);
  AnalysisProgressAdapter(const AnalysisProgressAdapter&) = delete;
  AnalysisProgressAdapter& operator=(const AnalysisProgressAdapter&) = delete;

  // report_analysis_event: errors are recorded, not returned.
  void on_analysis_event(core::AnalysisEvent event) override;

 private:
  friend Result<void> finish_analysis_progress_adapter(AnalysisProgressAdapter& adapter);

  void report_locked(core::AnalysisEvent event);
  void record_error_locked(CoreError error);

  const std::shared_ptr<OperationContext> context_;
  const ProjectStage stage_;
  const MonotonicClock clock_;
  std::mutex mutex_;
  std::optional<core::Progress> pending_progress_;
  std::optional<CoreError> recorded_error_;
  std::optional<std::chrono::steady_clock::time_point> last_emission_;
  std::optional<AnalysisPhase> active_phase_;
  bool poisoned_ = false;
  bool finished_ = false;
};

// Emits a held-back count of the active phase, then returns the recorded error, if any (an emission
// error of the held-back count counts only when nothing was recorded). The adapter takes no further
// events afterwards.
Result<void> finish_analysis_progress_adapter(AnalysisProgressAdapter& adapter);

}  // namespace tarvix::project
