/*
 * Turns the events of a running analysis into operation events, thinning out frequent count
 * updates. on_analysis_event takes the mutex and passes each event to report_locked, which tracks
 * the active phase and holds back the newest count that was not emitted. The event callback
 * returns nothing, so the first failure is recorded and the cancel flag raised.
 * finish_analysis_progress_adapter then emits a count still held and hands the recorded failure to
 * the caller.
 */
#include "project/runtime/analysis_progress.hpp"

#include <fmt/format.h>

#include "project/runtime/cancellation.hpp"

namespace tarvix::project {

namespace {

// The shortest gap, 100 ms, between an emission and the next advanced count. After an emission at
// 0 ms, counts at 40 and 90 ms are held and one at 100 ms goes out.
constexpr std::chrono::nanoseconds kCountInterval{100000000};

// The event severity of the same name as the diagnostic's.
EventSeverity severity_of(core::DiagnosticSeverity severity) {
  switch (severity) {
    case core::DiagnosticSeverity::info: return EventSeverity::info;
    case core::DiagnosticSeverity::warning: return EventSeverity::warning;
    case core::DiagnosticSeverity::error: return EventSeverity::error;
  }
  fault("unknown diagnostic severity");
}

CoreError poisoned_error() { return CoreError::internal_invariant("analysis adapter poisoned"); }

}  // namespace

// With 3 completed of 10 the text is the label followed by ": 3 / 10", without a total it ends in
// ": 3", and progress that is not a count gives the label alone.
std::string analysis_step_message(core::AnalysisStep step, const core::Progress& progress) {
  const std::string_view label = core::analysis_step_label(step);
  const auto* count = std::get_if<core::Progress::Count>(&progress.value);
  if (count == nullptr) return std::string(label);
  if (!count->total) return fmt::format("{}: {}", label, count->completed);
  return fmt::format("{}: {} / {}", label, count->completed, *count->total);
}

Result<void> emit_analysis_step_progress(OperationContext& context, ProjectStage stage, const AnalysisPhase& phase,
                                         const core::Progress& progress) {
  EmittedEvent event;
  event.stage = stage;
  event.phase = std::string(core::analysis_step_name(phase.step));
  event.progress = progress;
  event.message = analysis_step_message(phase.step, progress);
  event.analysis = phase;
  return emit_operation_event(context, std::move(event));
}

AnalysisProgressAdapter::AnalysisProgressAdapter(std::shared_ptr<OperationContext> context, ProjectStage stage,
                                                 MonotonicClock clock)
    : context_(std::move(context)), stage_(stage), clock_(std::move(clock)) {}

// Events that arrive after a failure or after finishing are dropped silently, so the first
// recorded error is the one that is kept.
void AnalysisProgressAdapter::on_analysis_event(core::AnalysisEvent event) {
  std::lock_guard guard(mutex_);
  if (poisoned_ || finished_ || recorded_error_) return;
  try {
    report_locked(std::move(event));
  } catch (...) {
    // Whatever state the failure left is not to be trusted again.
    poisoned_ = true;
    context_->cancel_flag().raise();
  }
}

// The caller must hold the mutex.
void AnalysisProgressAdapter::record_error_locked(CoreError error) {
  context_->cancel_flag().raise();
  recorded_error_ = std::move(error);
}

void AnalysisProgressAdapter::report_locked(core::AnalysisEvent event) {
  // Diagnostics need no active phase, are not thinned out, and leave the held count untouched.
  if (const auto* diagnostic = std::get_if<core::AnalysisEvent::Diagnostic>(&event.value)) {
    auto emitted = emit_operation_message(*context_, severity_of(diagnostic->diagnostic.severity),
                                          diagnostic->diagnostic.message);
    if (!emitted) record_error_locked(std::move(emitted).error());
    return;
  }
  core::AnalysisStep step{};
  core::Progress progress;
  bool advanced = false, finished = false;
  if (const auto* started = std::get_if<core::AnalysisEvent::Started>(&event.value)) {
    // A start replaces the active phase even if that one never finished, and a count still held
    // for it is overwritten below.
    active_phase_ = AnalysisPhase{started->step, context_->take_analysis_instance(), false};
    step = started->step;
    progress = started->progress;
  } else if (const auto* advanced_event = std::get_if<core::AnalysisEvent::Advanced>(&event.value)) {
    step = advanced_event->step;
    progress = advanced_event->progress;
    advanced = true;
  } else {
    const auto& finished_event = std::get<core::AnalysisEvent::Finished>(event.value);
    step = finished_event.step;
    progress = finished_event.progress;
    finished = true;
  }
  if (advanced || finished) {
    if (!active_phase_) return record_error_locked(CoreError::internal_invariant("analysis progress preceded its phase"));
    // After a start of one step, progress for another step is refused, and so is further progress
    // for the same step once it has finished.
    if (active_phase_->step != step || active_phase_->complete) {
      return record_error_locked(CoreError::internal_invariant("analysis progress does not belong to the active phase"));
    }
  }
  // Stored before the interval check, so that a count held back here can still be emitted at the
  // end.
  pending_progress_ = progress;
  const auto now = clock_();
  // Starts and finishes skip this check. The last emission time carries over between phases, so a
  // count right after a start is held too.
  if (advanced && last_emission_ && now - *last_emission_ < kCountInterval) return;
  if (auto cancelled = check_operation_cancellation(*context_); !cancelled) {
    return record_error_locked(std::move(cancelled).error());
  }
  // Set before emitting so that the event itself carries the completed phase.
  active_phase_->complete = finished;
  if (auto emitted = emit_analysis_step_progress(*context_, stage_, *active_phase_, *pending_progress_); !emitted) {
    return record_error_locked(std::move(emitted).error());
  }
  // Cleared only after a successful emission. After a cancellation or a failed emission the value
  // remains, and finishing tries to emit it.
  pending_progress_.reset();
  last_emission_ = now;
}

Result<void> finish_analysis_progress_adapter(AnalysisProgressAdapter& adapter) {
  std::lock_guard guard(adapter.mutex_);
  // A poisoned adapter emits nothing more, since an exception may have left the phase or the held
  // progress half updated.
  if (adapter.poisoned_) return std::unexpected(poisoned_error());
  adapter.finished_ = true;
  Result<void> emitted;
  if (adapter.active_phase_ && adapter.pending_progress_) {
    emitted = emit_analysis_step_progress(*adapter.context_, adapter.stage_, *adapter.active_phase_,
                                          *adapter.pending_progress_);
    // Cleared whether or not the emission succeeded, so a second call does not emit it again.
    adapter.pending_progress_.reset();
  }
  // The recorded error came first and takes precedence over a failure of this last emission.
  if (adapter.recorded_error_) return std::unexpected(*adapter.recorded_error_);
  return emitted;
}

}  // namespace tarvix::project
