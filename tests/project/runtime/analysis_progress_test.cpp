/*
 * Drives an AnalysisProgressAdapter with hand-made analysis events and checks what ends up in the
 * operation's event log. The fixture starts a real operation in a scratch folder, and each test
 * feeds on_analysis_event, moves the clock if time matters, and calls
 * finish_analysis_progress_adapter before reading the log back through emitted(). The finish call
 * comes first because it flushes a held count and returns the failure, if any, that stopped the
 * adapter. The last test replaces the hand-made events with a core reporter shared by worker
 * threads.
 */
#include "project/runtime/analysis_progress.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace analysis_progress_test {
namespace {

using core::AnalysisEvent;
using core::AnalysisStep;
using core::Progress;
using std::chrono::milliseconds;
using testing::ScratchDir;

// A monotonic clock the test moves by hand; safe to read from worker threads.
struct ManualMonotonicClock {
  // Held by shared_ptr so that the clock function given to an adapter and the fixture's own clock
  // read one counter: an advance() made after the adapter was built is still seen by it.
  std::shared_ptr<std::atomic<std::int64_t>> nanoseconds = std::make_shared<std::atomic<std::int64_t>>(0);
  AnalysisProgressAdapter::MonotonicClock function() const {
    // The lambda takes its own share of the counter, so it stays valid even if this struct is
    // destroyed before the adapter.
    return [n = nanoseconds] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load())); };
  }
  // const still allows the change because only the pointed-to counter moves. The atomic += loses
  // no step when several workers advance at once; 1 ms adds 1,000,000.
  void advance(milliseconds by) const { *nanoseconds += std::chrono::nanoseconds(by).count(); }
};

class AnalysisProgressAdapterTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests may use context_ without
  // checking it.
  void SetUp() override {
    auto started =
        start_operation(tarvix::testing::opened_root(scratch_.path()), "p", "r", ProjectCommand::normalize, {});
    ASSERT_TRUE(started);
    context_ = *started;
  }
  // Every adapter made here shares context_ and clock_, so two of them in one test write to the
  // same log and see the same time.
  std::unique_ptr<AnalysisProgressAdapter> adapter(ProjectStage stage = ProjectStage::normalize) const {
    return std::make_unique<AnalysisProgressAdapter>(context_, stage, clock_.function());
  }
  // The events emitted after the starting event.
  std::vector<OperationEvent> emitted() const {
    std::vector<OperationEvent> events;
    std::istringstream log(scratch_.read(".tarvix/runtime/events.jsonl"));
    for (std::string line; std::getline(log, line);) events.push_back(*parse_operation_event(line));
    // start_operation logs the "starting" event itself, as sequence 0. Dropping it makes index 0
    // the first event that came through an adapter.
    events.erase(events.begin());
    return events;
  }

  ScratchDir scratch_;
  // Declared after scratch_ and so destroyed before it: letting go of the context removes
  // lock-owner.json, which must happen while the folder is still in place.
  std::shared_ptr<OperationContext> context_;
  ManualMonotonicClock clock_;
};

AnalysisEvent started(AnalysisStep step, Progress progress) { return {AnalysisEvent::Started{step, progress}}; }
AnalysisEvent advanced(AnalysisStep step, Progress progress) { return {AnalysisEvent::Advanced{step, progress}}; }
AnalysisEvent finished(AnalysisStep step, Progress progress) { return {AnalysisEvent::Finished{step, progress}}; }

// Counts are limited by time, while the start and the finish pass whatever the clock says.
TEST_F(AnalysisProgressAdapterTest, AFloodOfCountsGivesTheStartAndTheFinish) {
  auto sink = adapter();
  sink->on_analysis_event(started(AnalysisStep::parse_plate_files, Progress::count(0, 1000)));
  for (std::uint64_t i = 1; i <= 1000; ++i) {
    sink->on_analysis_event(advanced(AnalysisStep::parse_plate_files, Progress::count(i, 1000)));
    // 1000 / 20 = 50 steps of 1 ms, which stays below the 100 ms a count must wait after the
    // start, so all the advances are held back.
    if (i % 20 == 0) clock_.advance(milliseconds(1));  // 50 ms in all
  }
  sink->on_analysis_event(finished(AnalysisStep::parse_plate_files, Progress::count(1000, 1000)));
  ASSERT_TRUE(finish_analysis_progress_adapter(*sink));

  const auto events = emitted();
  // The last held count was 1000 / 1000 as well. The finish replaces it, so flushing the adapter
  // adds no third event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].phase, "parse_plate_files");
  EXPECT_EQ(events[0].message, "Reading plate files: 0 / 1000");
  EXPECT_EQ(events[0].stage, ProjectStage::normalize);
  EXPECT_EQ(events[0].analysis, (AnalysisPhase{AnalysisStep::parse_plate_files, 0, false}));
  EXPECT_EQ(events[1].message, "Reading plate files: 1000 / 1000");
  EXPECT_EQ(events[1].analysis, (AnalysisPhase{AnalysisStep::parse_plate_files, 0, true}));
  // A finished phase ends only its step; the operation itself goes on running.
  EXPECT_EQ(events[1].state, OperationState::running);
}

// Traces the interval on the clock: the start at 0 ms, count 1 at 150, count 2 at 249, counts 3
// and 4 at 250. The wait is measured from the last count that passed, and exactly 100 ms is
// enough.
TEST_F(AnalysisProgressAdapterTest, CountsPassOncePerHundredMillisecondsAndHeldCountsAtFinish) {
  auto sink = adapter();
  // With no total the message shows the bare count, "0" rather than "0 / n".
  sink->on_analysis_event(started(AnalysisStep::hash_file, Progress::count(0, std::nullopt)));
  clock_.advance(milliseconds(150));
  sink->on_analysis_event(advanced(AnalysisStep::hash_file, Progress::count(1, std::nullopt)));  // passes
  clock_.advance(milliseconds(99));
  sink->on_analysis_event(advanced(AnalysisStep::hash_file, Progress::count(2, std::nullopt)));  // held
  clock_.advance(milliseconds(1));
  sink->on_analysis_event(advanced(AnalysisStep::hash_file, Progress::count(3, std::nullopt)));  // 100 ms: passes
  sink->on_analysis_event(advanced(AnalysisStep::hash_file, Progress::count(4, std::nullopt)));  // held to the end
  // Flushes count 4. Count 2 is gone for good, because a newer count replaces the held one instead
  // of queueing behind it.
  ASSERT_TRUE(finish_analysis_progress_adapter(*sink));
  std::vector<std::string> messages;
  for (const auto& event : emitted()) messages.push_back(event.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"Hashing file contents: 0", "Hashing file contents: 1",
                                                "Hashing file contents: 3", "Hashing file contents: 4"}));
  // No Finished event arrived, so the flushed event leaves the phase open rather than claiming it
  // was completed.
  EXPECT_FALSE(emitted().back().analysis->complete);

  // A second adapter of the operation numbers its phase on; an indeterminate step shows its label.
  auto second = adapter(ProjectStage::score);
  second->on_analysis_event(started(AnalysisStep::write_cache, Progress::indeterminate()));
  ASSERT_TRUE(finish_analysis_progress_adapter(*second));
  EXPECT_EQ(emitted().back().message, "Saving data");
  // The first adapter's phase was instance 0. Numbering goes on across adapters of one context, so
  // phases of the same operation stay distinguishable.
  EXPECT_EQ(emitted().back().analysis->instance, 1u);
  // Finishing with no phase started emits nothing.
  const auto count = emitted().size();
  ASSERT_TRUE(finish_analysis_progress_adapter(*adapter()));
  EXPECT_EQ(emitted().size(), count);
}

// In each case the last event is the bad one: an advance with no phase, a finish for another step,
// and a second finish after the phase was closed.
TEST_F(AnalysisProgressAdapterTest, EventsOutOfOrderStopTheAnalysis) {
  const struct {
    std::vector<AnalysisEvent> events;
    const char* message;
  } cases[] = {
      {{advanced(AnalysisStep::hash_file, Progress::count(1, 2))},
       "internal invariant failed: analysis progress preceded its phase"},
      {{started(AnalysisStep::hash_file, Progress::count(0, 2)), finished(AnalysisStep::read_cache, Progress::count(0, 2))},
       "internal invariant failed: analysis progress does not belong to the active phase"},
      {{started(AnalysisStep::hash_file, Progress::count(0, 2)), finished(AnalysisStep::hash_file, Progress::count(2, 2)),
        finished(AnalysisStep::hash_file, Progress::count(2, 2))},
       "internal invariant failed: analysis progress does not belong to the active phase"},
  };
  for (const auto& c : cases) {
    // A fresh folder and operation for each case, since a case leaves its cancel flag raised and
    // that would stop the next one.
    ScratchDir scratch;
    // Kept as a named variable because its cancel flag is shared with the context: the adapter
    // raises it through the context and the test sees it here.
    OperationOptions options;
    auto context =
        *start_operation(tarvix::testing::opened_root(scratch.path()), "p", "r", ProjectCommand::normalize, options);
    AnalysisProgressAdapter sink(context, ProjectStage::normalize);
    for (const auto& event : c.events) sink.on_analysis_event(event);
    // The test gets no result from on_analysis_event, so a bad event shows first as a raised flag,
    // which tells the running analysis to stop.
    EXPECT_TRUE(options.cancel_flag.is_raised()) << c.message;
    const auto result = finish_analysis_progress_adapter(sink);
    ASSERT_FALSE(result);
    // The finish returns the invariant failure, not "operation cancelled", although the flag is
    // raised. Callers need this result to tell a broken event order from a user's request.
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// The request file is looked for when an event is forwarded, so a count that is only held back
// does not notice it.
TEST_F(AnalysisProgressAdapterTest, ACancellationRequestStopsAtTheNextForwardedEvent) {
  auto sink = adapter();
  sink->on_analysis_event(started(AnalysisStep::score_groups, Progress::count(0, 10)));
  sink->on_analysis_event(advanced(AnalysisStep::score_groups, Progress::count(1, 10)));  // held back
  scratch_.write(".tarvix/runtime/cancel.json",
                 "{\"protocol_version\":1,\"operation_id\":\"" + context_->operation_id() + "\",\"requested_unix_millis\":0}");
  // A finish does not wait for the interval, so this is the event that meets the request.
  // "cancelling" is logged in its place, and the finish's count stays behind as the held one.
  sink->on_analysis_event(finished(AnalysisStep::score_groups, Progress::count(10, 10)));
  EXPECT_TRUE(context_->cancel_flag().is_raised());
  sink->on_analysis_event(started(AnalysisStep::score_controls, Progress::indeterminate()));  // ignored
  const auto result = finish_analysis_progress_adapter(*sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
  const auto events = emitted();
  // The start, "cancelling", and the held count flushed by the finish call. The score_controls
  // start left no trace.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].phase, "cancelling");
  // Finishing still emits the held count (the finish's, never forwarded), as the phase stood.
  EXPECT_EQ(events[2].message, "Calculating S-scores: 10 / 10");
  EXPECT_FALSE(events[2].analysis->complete);
}

// A diagnostic needs no open phase, unlike a count, which would break the event order here.
TEST_F(AnalysisProgressAdapterTest, DiagnosticsBecomeMessagesOfTheirSeverity) {
  auto sink = adapter();
  core::Diagnostic diagnostic;
  diagnostic.severity = core::DiagnosticSeverity::warning;
  diagnostic.message = "plate has no controls";
  sink->on_analysis_event({AnalysisEvent::Diagnostic{diagnostic}});
  ASSERT_TRUE(finish_analysis_progress_adapter(*sink));
  const auto events = emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].phase, "message");
  EXPECT_EQ(events[0].severity, EventSeverity::warning);
  EXPECT_EQ(events[0].message, "plate has no controls");
  // The diagnostic is also kept in the state's message list, so it can still be read after later
  // events have replaced the last one.
  EXPECT_EQ(context_->state_snapshot().messages,
            (std::vector<OperationMessage>{{EventSeverity::warning, "plate has no controls"}}));
}

TEST_F(AnalysisProgressAdapterTest, ACoreReporterOnWorkerThreadsSendsOneStartAndContiguousEvents) {
  auto sink = adapter();
  // Holds a plain pointer to the sink, so the sink has to outlive the reporter. The inner block
  // ends the reporter before the adapter is finished.
  core::AnalysisContext analysis{context_->cancel_flag(), sink.get()};
  {
    // The total equals the work below: 4 threads of 100 advances.
    auto reporter = core::start_analysis_progress(analysis, AnalysisStep::normalise_plates, 400);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          core::advance_analysis_progress(reporter, 1);
          clock_.advance(milliseconds(1));
        }
      });
    }
    // The workers use the reporter by reference, so they must all have ended before it is
    // finished; only then is the count sure to be 400.
    for (auto& worker : workers) worker.join();
    core::finish_analysis_progress(reporter);
  }
  ASSERT_TRUE(finish_analysis_progress_adapter(*sink));
  const auto events = emitted();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().message, "Normalising plates: 0 / 400");
  EXPECT_EQ(events.back().message, "Normalising plates: 400 / 400");
  EXPECT_TRUE(events.back().analysis->complete);
  // The clock moves 400 ms in all, so at most 4 counts can pass between the start and the finish:
  // 6 events. How many do depends on how the threads interleave, hence a bound and not an exact
  // number.
  EXPECT_LE(events.size(), 2u + 400u / 100u);
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, events[i - 1].sequence + 1);
}

}  // namespace
}  // namespace analysis_progress_test
}  // namespace tarvix::project
