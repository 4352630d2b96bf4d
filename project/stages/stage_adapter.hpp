// The calling pattern that ties one long core call to the operation a stage runs in: a cancellation
// check at the safe boundary before the call, a progress adapter of the stage lent to the call as the
// sink of an analysis context that shares the operation's CancelFlag, the adapter finished after the
// call, and a second cancellation check. Of several failures the one returned is the first of: the
// first check, the adapter's recorded error, the second check, the call's own error.
// Also the frame of a call that reports one step of its own (a save, a row loop): the flag is tested
// before and after the step starts and before and after it finishes.
// Thread-safety: runs on the stage's thread; the core call may fan out to the worker pool, whose
// events the adapter serializes.
// Lifetime: the adapter and its share of the flag live for one call; the flag outlives them, so a
// raised flag stops every later call at its first check.
#pragma once

#include <utility>

#include "core/domain/event.hpp"
#include "platform/core_error.hpp"
#include "project/persistence/stage_operation.hpp"
#include "project/runtime/project_stage.hpp"

namespace tarvix::project {

// `call(const core::AnalysisContext&)` returns a Result; that result comes back unless a check or
// the adapter failed. A failed first check runs nothing and starts no adapter.
template <typename Call>
auto run_with_stage_adapter(StageOperation& operation, ProjectStage stage, Call&& call)
    -> decltype(call(std::declval<const core::AnalysisContext&>())) {
  TARVIX_TRY(operation.check_operation_cancellation());
  const auto adapter = operation.start_analysis_progress_adapter(stage);
  auto result = std::forward<Call>(call)(adapter->analysis_context());
  TARVIX_TRY(adapter->finish());
  TARVIX_TRY(operation.check_operation_cancellation());
  return result;
}

// Runs `work()` (a Result<void>) as the step `step` of the context, started with indeterminate
// progress and finished after the work succeeded, testing the flag around both ends.
template <typename Work>
Result<void> run_own_analysis_step(const core::AnalysisContext& context, core::AnalysisStep step, Work&& work) {
  TARVIX_TRY(core::check_cancelled(context.cancel));
  core::AnalysisProgress progress(context, step, core::Progress::indeterminate());
  TARVIX_TRY(core::check_cancelled(context.cancel));
  TARVIX_TRY(std::forward<Work>(work)());
  TARVIX_TRY(core::check_cancelled(context.cancel));
  core::finish_analysis_progress(progress);
  TARVIX_TRY(core::check_cancelled(context.cancel));
  return {};
}

}  // namespace tarvix::project
