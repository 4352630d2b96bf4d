/*
 * Binds the stage store's operation interface to one shared operation context, handing each call
 * to the runtime's free functions. A commit first stores the observed revision, then emits the
 * committing event, which reads that revision back from the context. Progress adapters share the
 * context and may outlive the object that made them.
 */
#include "project/persistence/operation_stage_run.hpp"

#include <string>
#include <utility>

#include "project/runtime/analysis_progress.hpp"
#include "project/runtime/cancellation.hpp"

namespace tarvix::project {
namespace {

class OperationProgressAdapter final : public StageProgressAdapter {
 public:
  // The context is copied into adapter_, not moved, because the next initializer still reads the
  // cancel flag from it.
  OperationProgressAdapter(std::shared_ptr<OperationContext> context, ProjectStage stage)
      : adapter_(context, stage), analysis_context_{context->cancel_flag(), &adapter_} {}

  const core::AnalysisContext& analysis_context() const override { return analysis_context_; }
  Result<void> finish() override { return finish_analysis_progress_adapter(adapter_); }

 private:
  // Must stay declared before analysis_context_, which holds its address; for the same reason an
  // instance must not be copied or moved.
  AnalysisProgressAdapter adapter_;
  core::AnalysisContext analysis_context_;
};

}  // namespace

OperationStageRun::OperationStageRun(std::shared_ptr<OperationContext> context) : context_(std::move(context)) {}

Result<void> OperationStageRun::check_operation_cancellation() {
  // The qualification is needed: inside the class the bare name finds this member and hides the
  // free function.
  return project::check_operation_cancellation(*context_);
}

Result<void> OperationStageRun::emit_step_event_unless_cancelled(ProjectStage stage, std::string_view phase,
                                                                 std::string_view message) {
  return project::emit_step_event_unless_cancelled(*context_, stage, phase, message,
                                                   core::Progress::indeterminate());
}

Result<void> OperationStageRun::emit_committing_event(ProjectStage stage, std::string_view phase,
                                                      std::string_view message) {
  // The window opens before the event goes out, so whoever sees the committing state is already
  // inside it. If the emit fails, the error is returned with the window still marked.
  set_operation_commit_in_progress(*context_, context_->state_snapshot().observed_revision);
  return emit_operation_event(*context_, EmittedEvent{.stage = stage,
                                                      .phase = std::string(phase),
                                                      .progress = core::Progress::indeterminate(),
                                                      .message = std::string(message),
                                                      .analysis = std::nullopt,
                                                      .state = OperationState::committing,
                                                      .severity = EventSeverity::info,
                                                      .keep_as_message = false,
                                                      .failed_inputs = {}});
}

Result<void> OperationStageRun::emit_operation_info_message(std::string_view text) {
  return project::emit_operation_info_message(*context_, text);
}

void OperationStageRun::keep_record_after_rollback(std::function<Result<void>()> rewrite) {
  // The callable runs after this call has returned, so it must own or keep alive whatever it
  // captures.
  project::keep_record_after_rollback(*context_, std::move(rewrite));
}

void OperationStageRun::set_operation_observed_revision(std::string_view revision) {
  project::set_operation_observed_revision(*context_, std::string(revision));
}

std::unique_ptr<StageProgressAdapter> OperationStageRun::start_analysis_progress_adapter(ProjectStage stage) {
  return std::make_unique<OperationProgressAdapter>(context_, stage);
}

}  // namespace tarvix::project
