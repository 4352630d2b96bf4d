/*
 * Checks when check_operation_cancellation reports a cancellation and what it logs as it does. A
 * request can arrive as a cancel.json file in the runtime folder or as a raised flag shared with
 * the context, and the tests use both. Each test starts a real operation, makes a request and then
 * reads the result, the last event and the event count from the context. The last test covers the
 * commit window, during which a request is held back until the new revision is recorded.
 */
#include "project/runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace cancellation_test {
namespace {

using testing::ScratchDir;

class Cancellation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started =
        start_operation(tarvix::testing::opened_root(scratch_.path()), "p", "r", ProjectCommand::score, options_);
    ASSERT_TRUE(started);
    context_ = *started;
  }
  void request(const std::string& text) const { scratch_.write(".tarvix/runtime/cancel.json", text); }
  std::string id() const { return context_->operation_id(); }
  // The snapshot's sequence is the number the next event will get, so it equals the count so far:
  // 1 after the "starting" event.
  std::uint64_t events() const { return context_->state_snapshot().sequence; }

  ScratchDir scratch_;
  // A member rather than a temporary, so that a test can raise its cancel flag after the operation
  // has started.
  OperationOptions options_;
  std::shared_ptr<OperationContext> context_;
};

TEST_F(Cancellation, OnlyARequestNamingThisOperationCancels) {
  // No request file exists yet, and that counts as no request, not as an error.
  EXPECT_TRUE(check_operation_cancellation(*context_));
  std::string upper = id();
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each text fails for one reason: another id, the id in upper case, missing fields, trailing
  // text, a byte order mark, an array too short or too long, a repeated key, a negative version,
  // or sheer size. Leading blanks alone are allowed, as the first honoured text shows.
  const std::string ignored[] = {
      "{\"protocol_version\":1,\"operation_id\":\"" + std::string(64, '0') + "\",\"requested_unix_millis\":1}",
      "{\"protocol_version\":1,\"operation_id\":\"" + upper + "\",\"requested_unix_millis\":1}",
      "{}",
      "{\"protocol_version\":1,\"operation_id\":\"" + id() + "\",\"requested_unix_millis\":1} x",
      "\xEF\xBB\xBF{\"protocol_version\":1,\"operation_id\":\"" + id() + "\",\"requested_unix_millis\":1}",
      "[1,\"" + id() + "\"]",
      "[1,\"" + id() + "\",5,6]",
      "{\"protocol_version\":1,\"operation_id\":\"" + id() + "\",\"operation_id\":\"" + id() +
          "\",\"requested_unix_millis\":1}",
      "{\"protocol_version\":-1,\"operation_id\":\"" + id() + "\",\"requested_unix_millis\":1}",
      std::string(70000, ' ') + "{\"protocol_version\":1,\"operation_id\":\"" + id() + "\",\"requested_unix_millis\":1}",
  };
  for (const auto& text : ignored) {
    request(text);
    EXPECT_TRUE(check_operation_cancellation(*context_)) << text.substr(0, 120);
  }
  // Still only the "starting" event: an ignored request is passed over silently.
  EXPECT_EQ(events(), 1u);
  EXPECT_TRUE(std::filesystem::exists(scratch_.path() / ".tarvix/runtime/cancel.json"));

  // Field order, unknown fields, a higher version and surrounding whitespace do not matter. The
  // array form gives version, id and time by position, and the time may be as large as 2^128 - 1.
  const std::string honoured[] = {
      " {\"x\":[1],\"requested_unix_millis\":1,\"operation_id\":\"" + id() + "\",\"protocol_version\":9}\r\n",
      "[1,\"" + id() + "\",340282366920938463463374607431768211455]",
  };
  for (const auto& text : honoured) {
    request(text);
    const auto result = check_operation_cancellation(*context_);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().message(), "operation cancelled");
  }
  // Each check that finds the request emits one more "cancelling" event; the file stays.
  EXPECT_EQ(events(), 3u);
  EXPECT_TRUE(std::filesystem::exists(scratch_.path() / ".tarvix/runtime/cancel.json"));
}

TEST_F(Cancellation, TheCancellingEventCarriesTheLastProgressWithoutAStage) {
  options_.cancel_flag.raise();  // the context shares the flag given at start
  // No request file is written in this test; the raised flag is enough.
  auto first = check_operation_cancellation(*context_);
  ASSERT_FALSE(first);
  auto cancelling = *context_->last_event();
  EXPECT_EQ(cancelling.phase, "cancelling");
  EXPECT_EQ(cancelling.state, OperationState::cancelling);
  EXPECT_EQ(cancelling.severity, EventSeverity::warning);
  EXPECT_EQ(cancelling.message, "cancellation observed at a safe boundary");
  EXPECT_FALSE(cancelling.stage);
  // The event before it was "starting", which had no count and no analysis step to carry over.
  EXPECT_EQ(cancelling.progress, core::Progress::indeterminate());
  EXPECT_FALSE(cancelling.analysis);

  EmittedEvent step;
  step.stage = ProjectStage::score;
  step.phase = "score_groups";
  step.progress = core::Progress::count(2, 9);
  step.analysis = AnalysisPhase{core::AnalysisStep::score_groups, 0, false};
  // Succeeds with the flag raised: emit_operation_event does not look for a cancellation, which is
  // left to the check and the unless_cancelled functions.
  ASSERT_TRUE(emit_operation_event(*context_, step));
  // The flag stays raised, so every further check fails again and logs another event.
  ASSERT_FALSE(check_operation_cancellation(*context_));
  cancelling = *context_->last_event();
  EXPECT_FALSE(cancelling.stage);
  EXPECT_EQ(cancelling.progress, core::Progress::count(2, 9));
  EXPECT_EQ(cancelling.analysis, step.analysis);
  // The snapshot remembers the last stage that an event named, even though the newest event names
  // none.
  EXPECT_EQ(context_->state_snapshot().last_stage, ProjectStage::score);
}

// Once a commit has begun, stopping would leave its outcome unclear, so the request waits for the
// commit to end and is not lost.
TEST_F(Cancellation, TheCommitWindowHidesARequestUntilTheRevisionIsRecorded) {
  request("{\"protocol_version\":1,\"operation_id\":\"" + id() + "\",\"requested_unix_millis\":0}");
  context_->cancel_flag().raise();
  // Opens the window. Both the file and the flag already ask for cancellation, yet the next two
  // calls succeed.
  set_operation_commit_in_progress(*context_, "revision-committing");
  EXPECT_TRUE(check_operation_cancellation(*context_));
  EXPECT_TRUE(emit_step_event_unless_cancelled(*context_, ProjectStage::normalize, "phase", "message",
                                               core::Progress::indeterminate()));
  // Recording the revision closes the window. The pending request was not used up, so the very
  // next check finds it.
  set_operation_observed_revision(*context_, "revision-committed");
  EXPECT_FALSE(check_operation_cancellation(*context_));
  // Read after the check above, which has already logged a "cancelling" event of its own.
  const std::uint64_t before = events();
  EXPECT_EQ(emit_progress_event_unless_cancelled(*context_, ProjectStage::normalize, "phase", "message",
                                                 core::Progress::indeterminate())
                .error()
                .kind(),
            ErrorKind::Cancelled);
  EXPECT_EQ(events(), before + 1);  // the "cancelling" event only
  // The cancellation is logged against the new revision, so a reader can tell that the commit took
  // effect.
  EXPECT_EQ(context_->last_event()->observed_revision, "revision-committed");
}

}  // namespace
}  // namespace cancellation_test
}  // namespace tarvix::project
