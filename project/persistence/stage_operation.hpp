// What a stage run needs of the operation it runs in: the operation's events, its safe-boundary
// cancellation check, its observed revision and the progress adapter through which one long call of
// the stage reports. The project runtime's operation context provides these; the stage store names
// only this much of it, so the store stays below the runtime's event and lock machinery.
// Thread-safety: implementations serialize their own emissions; a stage calls them from its
// operation's thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/domain/event.hpp"
#include "platform/core_error.hpp"
#include "project/runtime/project_stage.hpp"

namespace tarvix::project {

// The progress of one long call of a stage, forwarded to the operation's events. The analysis context
// carries the operation's cancellation flag and the adapter as its sink; it stays valid until `finish`.
class StageProgressAdapter {
 public:
  virtual ~StageProgressAdapter() = default;
  virtual const core::AnalysisContext& analysis_context() const = 0;
  // Sends the pending final progress event; gives the first error the adapter met (after which it
  // raised the cancellation flag), else the result of that emission. Called once.
  virtual Result<void> finish() = 0;
};

class StageOperation {
 public:
  virtual ~StageOperation() = default;

  // The operation's cancellation flag is raised or a cancellation request names this operation:
  // records that it was observed and gives CoreError::Cancelled; otherwise nothing.
  virtual Result<void> check_operation_cancellation() = 0;
  // Unless cancelled (as above), a running info event of `stage` with that phase and message and no
  // analysis step.
  virtual Result<void> emit_step_event_unless_cancelled(ProjectStage stage, std::string_view phase,
                                                        std::string_view message) = 0;
  // An info event of `stage` in the committing state with that phase and message and no analysis step.
  virtual Result<void> emit_committing_event(ProjectStage stage, std::string_view phase, std::string_view message) = 0;
  // An info message of the operation (phase "message"), kept among the notes of its outcome.
  virtual Result<void> emit_operation_info_message(std::string_view text) = 0;
  // Asks that `rewrite` run once the operation has failed and its changes are rolled back: for a
  // record that the failure's message sends the user to.
  virtual void keep_record_after_rollback(std::function<Result<void>()> rewrite) = 0;
  // The revision that later events carry.
  virtual void set_operation_observed_revision(std::string_view revision) = 0;
  // A progress adapter for one long call of `stage`.
  virtual std::unique_ptr<StageProgressAdapter> start_analysis_progress_adapter(ProjectStage stage) = 0;
};

}  // namespace tarvix::project
