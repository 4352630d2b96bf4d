// The stage store's view of a running project operation: every method forwards to the runtime
// service of the same name on the operation's context, so a stage committed inside an operation
// reports through the operation's own events, cancellation checks and commit window.
// Thread-safety: as the context's emitters; a stage calls it from its operation's thread.
// Lifetime: keeps its context alive; a progress adapter it hands out keeps the context alive too.
#pragma once

#include <memory>
#include <string_view>

#include "platform/core_error.hpp"
#include "project/persistence/stage_operation.hpp"
#include "project/runtime/project_stage.hpp"
#include "project/runtime/operation_context.hpp"

namespace tarvix::project {

class OperationStageRun final : public StageOperation {
 public:
  explicit OperationStageRun(std::shared_ptr<OperationContext> context);

  Result<void> check_operation_cancellation() override;
  Result<void> emit_step_event_unless_cancelled(ProjectStage stage, std::string_view phase,
                                                std::string_view message) override;
  // Opens the commit window with the observed revision (set just before by the commit), so that a
  // cancellation arriving from here until the committed revision is recorded is not reported.
  Result<void> emit_committing_event(ProjectStage stage, std::string_view phase, std::string_view message) override;
  Result<void> emit_operation_info_message(std::string_view text) override;
  // Kept on the context, for the executor to run after its rollback.
  void keep_record_after_rollback(std::function<Result<void>()> rewrite) override;
  void set_operation_observed_revision(std::string_view revision) override;
  std::unique_ptr<StageProgressAdapter> start_analysis_progress_adapter(ProjectStage stage) override;

 private:
  std::shared_ptr<OperationContext> context_;
};

}  // namespace tarvix::project
