/*
 * Checks how operation events become text, both live through CliEventSink and later from a
 * project's stored event log. Small builders make events with known fields, captured_output runs a
 * piece of code and returns what it printed on each stream, and the tests compare that text
 * exactly. A sink built with false writes human lines to standard error, and one built with true
 * writes JSON lines to standard output. The log tests serialize events into the project's runtime
 * folder first, because list_operation_events reads them back from there.
 */
#include "cli/big/event_output.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "project/runtime/operation_context.hpp"
#include "tests/support/captured_output.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::cli::big {
namespace event_output_test {
namespace {

namespace fs = std::filesystem;
using project::OperationEvent;
using project::OperationState;
using project::ProjectStage;

// Fills the fields the tests don't vary with fixed values. The tab in the message is deliberate:
// human lines must print it as it is, so the expected strings below contain a raw tab.
OperationEvent event_of(OperationState state, std::string phase, std::optional<ProjectStage> stage) {
  OperationEvent event;
  event.operation_id = "op";
  event.sequence = 3;
  event.state = state;
  event.phase = std::move(phase);
  event.stage = stage;
  event.message = "hello\tworld";
  return event;
}

using testing::captured_output;
using testing::Printed;


// Calls the line writer directly with a const sink, so each case depends on its own event and not
// on notes kept from earlier ones. For example, running, "import" and normalize give
// "[Some(Normalize)] import: " followed by the message.
TEST(CliEventSink, HumanLinesShowOnlyLiveProgressOnStandardError) {
  const CliEventSink human(false);
  const struct {
    OperationState state;
    // Compared with case: a running event with phase "message" is a note and prints no progress
    // line, while "Message" is printed like any other phase.
    const char* phase;
    std::optional<ProjectStage> stage;
    const char* err;
  } cases[] = {
      {OperationState::starting, "starting", std::nullopt, "[None] starting: hello\tworld\n"},
      {OperationState::running, "import", ProjectStage::normalize, "[Some(Normalize)] import: hello\tworld\n"},
      {OperationState::committing, "commit", ProjectStage::compare, "[Some(Compare)] commit: hello\tworld\n"},
      {OperationState::running, "message", ProjectStage::prepare, ""},
      {OperationState::running, "Message", std::nullopt, "[None] Message: hello\tworld\n"},
      {OperationState::cancelling, "cancel", std::nullopt, ""},
      {OperationState::cancelled, "cancel", std::nullopt, ""},
      {OperationState::completed, "complete", std::nullopt, ""},
      {OperationState::failed, "failed", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const Printed printed = captured_output([&] { write_operation_event_line(human, event_of(c.state, c.phase, c.stage)); });
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, c.err) << c.phase;
  }
}

// A failed or cancelled operation has no outcome report: in human format its warnings and errors (a
// rollback's quarantine or its failure among them) come out on standard error when it ends; a
// completed one leaves them to the outcome report, so they have not reached the user yet.
TEST(CliEventSink, HumanFormatWritesTheWarningsOfAnOperationThatEndsWithoutOutcome) {
  // Builds a note: a running event whose phase is "message", so it isn't shown as progress when it
  // arrives. Severity then decides whether the sink keeps it for the end of the operation.
  const auto note = [](project::EventSeverity severity, std::string text) {
    OperationEvent event = event_of(OperationState::running, "message", std::nullopt);
    event.severity = severity;
    event.message = std::move(text);
    return event;
  };
  const struct {
    OperationState end;
    const char* phase;
    const char* err;
    // Expected notes_reached_user() after the final event. It is false for a completed operation,
    // so the caller can tell that the warnings still have to be reported.
    bool reached;
  } cases[] = {
      {OperationState::cancelled, "cancelled", "moved 1 file(s) into the quarantine folder\nrollback failed\n", true},
      {OperationState::failed, "failed", "moved 1 file(s) into the quarantine folder\nrollback failed\n", true},
      {OperationState::completed, "complete", "", false},
  };
  for (const auto& c : cases) {
    // A new sink for each case, since a sink collects notes across calls and those of one case
    // would otherwise leak into the next.
    CliEventSink sink(false);
    const Printed printed = captured_output([&] {
      // The info note appears in none of the expected texts: just the warning and the error come
      // out, in arrival order and without a prefix.
      sink.on_operation_event(note(project::EventSeverity::info, "an info note"));
      sink.on_operation_event(note(project::EventSeverity::warning, "moved 1 file(s) into the quarantine folder"));
      sink.on_operation_event(note(project::EventSeverity::error, "rollback failed"));
      sink.on_operation_event(event_of(c.end, c.phase, std::nullopt));
    });
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, c.err) << c.phase;
    EXPECT_EQ(sink.notes_reached_user(), c.reached) << c.phase;
  }
}

// Unlike the human format, JSON writes the note and the completion as they arrive, one line each.
TEST(CliEventSink, JsonLinesCarryEveryEventOnStandardOutput) {
  auto sink = std::make_shared<CliEventSink>(true);
  const OperationEvent note = event_of(OperationState::running, "message", ProjectStage::thresholds);
  const OperationEvent done = event_of(OperationState::completed, "complete", std::nullopt);
  const Printed printed = captured_output([&] {
    sink->on_operation_event(note);
    sink->on_operation_event(done);
  });
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(printed.out, *project::serialize_operation_event_line(note) + "\n" +
                             *project::serialize_operation_event_line(done) + "\n");
  // True even though the operation completed, because the note itself was already written as a
  // JSON line.
  EXPECT_TRUE(sink->notes_reached_user());
}

TEST(CliEventSink, LinesFromManyThreadsNeverInterleave) {
  auto sink = std::make_shared<CliEventSink>(true);
  OperationEvent event = event_of(OperationState::running, "work", ProjectStage::score);
  // A long message makes a line of over 3000 bytes, so a write split between threads would show up
  // as a mismatch.
  event.message = std::string(3000, 'x');
  const std::string line = *project::serialize_operation_event_line(event) + "\n";
  const Printed printed = captured_output([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) sink->on_operation_event(event);
      });
    }
    // Joined inside the captured code, so that every line is written before the capture ends and
    // while the captured event and sink are still in use.
    for (auto& thread : threads) thread.join();
  });
  std::string expected;
  // 4 threads times 25 events give 100 lines. They are identical, so the order in which threads
  // run doesn't matter, but a torn or lost line does.
  for (int i = 0; i < 100; ++i) expected += line;
  EXPECT_EQ(printed.out, expected);
}

// These names are part of the printed lines, so renaming an enumerator's text changes the output
// that users see.
TEST(DebugNames, MatchTheEnumerationsInOrder) {
  const std::vector<std::string_view> states = {
      debug_operation_state(OperationState::starting),   debug_operation_state(OperationState::running),
      debug_operation_state(OperationState::cancelling), debug_operation_state(OperationState::cancelled),
      debug_operation_state(OperationState::committing), debug_operation_state(OperationState::completed),
      debug_operation_state(OperationState::failed)};
  EXPECT_EQ(states, (std::vector<std::string_view>{"Starting", "Running", "Cancelling", "Cancelled", "Committing",
                                                   "Completed", "Failed"}));
  EXPECT_EQ(debug_event_origin(project::EventOrigin::cli), "Cli");
  EXPECT_EQ(debug_event_origin(project::EventOrigin::ui), "Ui");
  EXPECT_EQ(debug_event_origin(project::EventOrigin::core), "Core");
  EXPECT_EQ(debug_optional_stage(std::nullopt), "None");
  EXPECT_EQ(debug_optional_stage(ProjectStage::thresholds), "Some(Thresholds)");
}

// Writes an event log the way the runtime does: one compact line per event.
void write_log(const testing::ScratchDir& dir, const std::vector<OperationEvent>& events) {
  std::string log;
  for (const auto& event : events) log += *project::serialize_operation_event_line(event) + "\n";
  dir.write(".tarvix/runtime/events.jsonl", log);
}

// The message repeats the sequence number, so a listed line shows which event it came from:
// sequence 301 gives "m301".
OperationEvent numbered(std::string id, std::uint64_t sequence) {
  OperationEvent event = event_of(OperationState::running, "step", ProjectStage::prepare);
  event.operation_id = std::move(id);
  event.sequence = sequence;
  event.message = "m" + std::to_string(sequence);
  return event;
}

TEST(ListOperationEvents, ListsTheLastFiveHundredOldestFirst) {
  testing::ScratchDir dir;
  const project::ResolvedProject project = testing::opened_project(dir.path());
  // A project without an event log yet is no failure: the listing succeeds and prints nothing.
  // ASSERT_TRUE inside the lambda leaves just the lambda, so the comparison after it still runs.
  EXPECT_EQ(captured_output([&] { ASSERT_TRUE(list_operation_events(project, false, false)); }).out, "");

  std::vector<OperationEvent> events;
  // 800 events against a limit of 500 drop the first 300, so the listing must start at 801 - 500 =
  // 301 and end at 800.
  for (std::uint64_t sequence = 1; sequence <= 800; ++sequence) events.push_back(numbered("op", sequence));
  write_log(dir, events);
  const Printed human = captured_output([&] { ASSERT_TRUE(list_operation_events(project, false, false)); });
  EXPECT_TRUE(human.out.starts_with("301 Running Some(Prepare) step: m301\n302 Running")) << human.out.substr(0, 80);
  EXPECT_TRUE(human.out.ends_with("800 Running Some(Prepare) step: m800\n"));
  // Counts the lines as well, since the right first and last lines alone wouldn't reveal a gap
  // between them.
  EXPECT_EQ(std::count(human.out.begin(), human.out.end(), '\n'), 500);

  // Replaces the earlier log with two events, well under the limit, so nothing is cut off.
  write_log(dir, {numbered("a", 1), numbered("a", 2)});
  const Printed json = captured_output([&] { ASSERT_TRUE(list_operation_events(project, false, true)); });
  // JSON output must reproduce the stored lines byte for byte, including the line feed after the
  // last one.
  EXPECT_EQ(json.out, dir.read(".tarvix/runtime/events.jsonl"));
}

}  // namespace
}  // namespace event_output_test
}  // namespace tarvix::cli::big
