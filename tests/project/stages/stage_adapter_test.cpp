/*
 * Pins down which outcome wins when cancellation, an event-order error and the work's own result
 * compete in run_with_stage_adapter and run_own_analysis_step. Table rows switch several faults on
 * at once, so the expected message shows the precedence. The first test drives a RunningOperation
 * and reads back its flag and phases; the second records events in a plain sink, with no operation
 * behind it.
 */
#include "project/stages/stage_adapter.hpp"

#include <gtest/gtest.h>

#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/recording_sink.hpp"

namespace tarvix::project {
namespace stage_adapter_test {
namespace {

using tarvix::testing::ScratchDir;
using testing_support::RunningOperation;

// No Started event is sent for the step beforehand, which is what makes the adapter answer with
// the "progress preceded its phase" error.
core::AnalysisEvent advanced(core::AnalysisStep step) {
  return {core::AnalysisEvent::Advanced{step, core::Progress::count(1, 2)}};
}

// In the row "everything" the earlier request wins before the call, so the three later faults
// never happen and ran stays false. Each following row drops the strongest remaining fault to
// expose the next one.
TEST(StageAdapter, TheFirstCheckThenTheAdapterThenTheSecondCheckThenTheCallDecide) {
  const std::string adapter_error = "internal invariant failed: analysis progress preceded its phase";
  const struct {
    const char* name;
    bool cancel_before;  // a request from another program before the call
    bool adapter_fails;  // the call reports progress out of order
    bool cancel_during;  // the call raises the flag its context carries
    bool call_fails;
    std::string expected;  // empty: the call's value
    bool call_runs;
  } cases[] = {
      {"everything", true, true, true, true, "operation cancelled", false},
      {"adapter over cancel and call", false, true, true, true, adapter_error, true},
      {"adapter over call", false, true, false, true, adapter_error, true},
      {"cancel after over call", false, false, true, true, "operation cancelled", true},
      {"call error", false, false, false, true, "insufficient data: no pairs", true},
      {"success", false, false, false, false, "", true},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    RunningOperation operation(scratch);
    if (c.cancel_before) operation.request_cancellation();
    bool ran = false;
    const Result<int> result =
        run_with_stage_adapter(*operation.stage, ProjectStage::normalize, [&](const core::AnalysisContext& context) {
          ran = true;
          if (c.adapter_fails) context.sink->on_analysis_event(advanced(core::AnalysisStep::hash_file));
          // The context is const, yet raise() reaches the flag that the operation's own context
          // reads below, so the two share one state.
          if (c.cancel_during) context.cancel.raise();
          if (c.call_fails) return Result<int>(std::unexpected(CoreError::insufficient_data("no pairs")));
          return Result<int>(7);
        });
    EXPECT_EQ(ran, c.call_runs) << c.name;
    if (c.expected.empty()) {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(*result, 7);
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.expected) << c.name;
    }
    // The flag raised by the call is the operation's own.
    const bool raised_by_call = c.call_runs && (c.cancel_during || c.adapter_fails);
    // An adapter failure raises the flag too: "adapter over call" has cancel_during false and
    // still expects it raised. A request made before the call is reported as a cancelling phase
    // and leaves this flag down.
    EXPECT_EQ(operation.context->cancel_flag().is_raised(), raised_by_call) << c.name;
    if (c.cancel_before) {
      EXPECT_EQ(operation.phases(), std::vector<std::string>{"- cancelling"}) << c.name;
    }
  }
}

// In the second row the work itself succeeds, but the flag it raised turns the result into a
// cancellation and suppresses the Finished line. Failed work likewise leaves Started without
// Finished.
TEST(StageAdapter, AnOwnStepTestsTheFlagAtBothEnds) {
  const struct {
    bool raise_in_work;
    bool work_fails;
    std::vector<std::string> lines;
    std::string error;
  } cases[] = {
      {false, false, {"Started write_cache ?", "Finished write_cache ?"}, ""},
      {true, false, {"Started write_cache ?"}, "operation cancelled"},
      {false, true, {"Started write_cache ?"}, "serialization error: broken"},
  };
  for (const auto& c : cases) {
    tarvix::testing::RecordingSink sink;
    // A new flag for each row, so that a raise in one case cannot cancel the next.
    const core::AnalysisContext context{core::CancelFlag(), &sink};
    const auto result = run_own_analysis_step(context, core::AnalysisStep::write_cache, [&]() -> Result<void> {
      if (c.raise_in_work) context.cancel.raise();
      if (c.work_fails) return std::unexpected(CoreError::serialization("broken"));
      return {};
    });
    EXPECT_EQ(sink.lines(), c.lines);
    EXPECT_EQ(result ? "" : result.error().message(), c.error);
  }
  // Raised before: the step never starts.
  tarvix::testing::RecordingSink sink;
  const core::AnalysisContext raised{core::CancelFlag(), &sink};
  raised.cancel.raise();
  bool ran = false;
  EXPECT_FALSE(run_own_analysis_step(raised, core::AnalysisStep::write_cache, [&]() -> Result<void> {
    ran = true;
    return {};
  }));
  EXPECT_FALSE(ran);
  // Even the Started line must be missing, so a listener never sees a step open that did not run.
  EXPECT_TRUE(sink.lines().empty());
}

}  // namespace
}  // namespace stage_adapter_test
}  // namespace tarvix::project
