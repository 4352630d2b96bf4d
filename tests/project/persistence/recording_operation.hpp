// A stage operation for tests: keeps every event and observed revision as a line, shares one
// cancellation flag with its progress adapters, and lets a test hook analysis events (to raise the
// flag mid-walk) or make the adapter fail.
// Thread-safety: one test thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core_error.hpp"
#include "project/persistence/stage_operation.hpp"
#include "tests/support/recording_sink.hpp"

namespace tarvix::project::testing_support {

class RecordingOperation final : public StageOperation {
 public:
  // Holds a reference to the operation and a pointer to its sink, so the operation must outlive
  // each adapter it hands out.
  class Adapter final : public StageProgressAdapter {
   public:
    explicit Adapter(RecordingOperation& operation) : operation_(operation), context_{operation.cancel, &operation.sink} {}
    const core::AnalysisContext& analysis_context() const override { return context_; }
    Result<void> finish() override {
      // Recorded before the error is looked at, so a finish that fails leaves this line too.
      operation_.lines.push_back("adapter finished");
      if (operation_.adapter_error) return std::unexpected(*operation_.adapter_error);
      return {};
    }

   private:
    RecordingOperation& operation_;
    core::AnalysisContext context_;
  };

  // A check that passes leaves no line; one that finds the flag raised adds "cancelling" each time
  // it is called.
  Result<void> check_operation_cancellation() override {
    if (!cancel.is_raised()) return {};
    lines.push_back("cancelling");
    return std::unexpected(CoreError::cancelled());
  }
  Result<void> emit_step_event_unless_cancelled(ProjectStage stage, std::string_view phase,
                                                std::string_view message) override {
    // The check comes first, so a raised flag yields "cancelling" in place of the "running" line.
    TARVIX_TRY(check_operation_cancellation());
    lines.push_back(event_line("running", stage, phase, message));
    return {};
  }
  // Does not look at the flag: a commit event is recorded even after cancellation.
  Result<void> emit_committing_event(ProjectStage stage, std::string_view phase, std::string_view message) override {
    lines.push_back(event_line("committing", stage, phase, message));
    return {};
  }
  Result<void> emit_operation_info_message(std::string_view text) override {
    lines.push_back("message: " + std::string(text));
    return {};
  }
  void keep_record_after_rollback(std::function<Result<void>()> rewrite) override {
    lines.push_back("kept after rollback");
    // Stored and not run; a test that wants the rewrite must call it.
    after_rollback.push_back(std::move(rewrite));
  }
  void set_operation_observed_revision(std::string_view revision) override {
    lines.push_back("observed " + std::string(revision));
  }
  std::unique_ptr<StageProgressAdapter> start_analysis_progress_adapter(ProjectStage stage) override {
    lines.push_back("adapter " + std::string(project_stage_text(stage)));
    return std::make_unique<Adapter>(*this);
  }

  core::CancelFlag cancel;
  std::function<void(const core::AnalysisEvent&)> on_analysis_event;
  // Reads the hook anew at each event, so a test may set it after construction, and an empty hook
  // is skipped. The callback captures this object's address, so the operation must stay where it
  // was built.
  testing::RecordingSink sink{[this](const core::AnalysisEvent& event) {
    if (on_analysis_event) on_analysis_event(event);
  }};
  // While empty, finish() succeeds.
  std::optional<CoreError> adapter_error;
  std::vector<std::function<Result<void>()>> after_rollback;
  std::vector<std::string> lines;

 private:
  // Gives, for example, "running prepare discover: checking plate file details".
  static std::string event_line(const char* state, ProjectStage stage, std::string_view phase, std::string_view message) {
    return std::string(state) + " " + std::string(project_stage_text(stage)) + " " + std::string(phase) + ": " +
           std::string(message);
  }
};

}  // namespace tarvix::project::testing_support
