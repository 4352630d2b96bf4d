/*
 * Exercises an operation's life through its runtime folder: starting it under a lock, emitting
 * events, ending it, and running work kept for after a rollback. One emitted event gets a number,
 * then goes to the log, to active.json, to the state snapshot and to a sink if there is one, and
 * the tests compare these copies. They also pin the rules for throttling repeated phases,
 * compacting a large log and ordering events from several threads. The throttling test sets the
 * context's clock by hand.
 */
#include "project/runtime/operation_context.hpp"

#include <sys/stat.h>

#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "project/runtime/process_facts.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace operation_context_test {
namespace {

using testing::ScratchDir;

// Collects the delivered events so that they can be compared with the log. The mutex covers only
// the delivery: tests read the public vector without it, and so must do that after every emitting
// thread has been joined.
class RecordingOperationSink final : public OperationEventSink {
 public:
  void on_operation_event(OperationEvent event) override {
    std::lock_guard guard(mutex_);
    events.push_back(std::move(event));
  }
  std::vector<OperationEvent> events;

 private:
  std::mutex mutex_;
};

// Unlike a list of later events only, this includes the "starting" event at index 0, so an index
// equals the event's sequence number.
std::vector<OperationEvent> log_events(const ScratchDir& scratch) {
  std::istringstream log(scratch.read(".tarvix/runtime/events.jsonl"));
  std::vector<OperationEvent> events;
  for (std::string line; std::getline(log, line);) events.push_back(*parse_operation_event(line));
  return events;
}

std::shared_ptr<OperationContext> start(const ScratchDir& scratch, OperationOptions options = {}) {
  auto context = start_operation(tarvix::testing::opened_root(scratch.path()), "project-id", "revision-0",
                                 ProjectCommand::normalize, options);
  // The streamed text is evaluated only if the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(context) << context.error().message();
  return *context;
}

// A clock the test moves by hand, ahead of the real one so that no event is older than the start.
struct ManualClock {
  // A shared_ptr, so the function stored in the context and this struct use the same value. It is
  // a plain integer, which suits only tests that emit from a single thread.
  std::shared_ptr<unsigned __int128> now = std::make_shared<unsigned __int128>(unix_millis_now() + 1000000);
  void attach(OperationContext& context) const {
    // Attached after the start, so the "starting" event is stamped by the context's original clock
    // and later ones by this value.
    context.wall_clock = [now = now] { return *now; };
  }
  void advance(unsigned millis) const { *now += millis; }
};

EmittedEvent running(std::string phase) {
  EmittedEvent event;
  // The phase is copied before the string is moved into the message below; swapping the two would
  // leave the phase empty or unspecified.
  event.phase = phase;
  event.message = std::move(phase);
  return event;
}

TEST(StartOperation, CreatesTheRuntimeFolderAndEmitsTheStartingEvent) {
  ScratchDir scratch;
  // Leftovers of an earlier operation: the log must be replaced, and the old request must not
  // reach the new operation.
  scratch.write(".tarvix/runtime/events.jsonl", "old line\n");
  scratch.write(".tarvix/runtime/cancel.json", "{\"operation_id\":\"x\"}");
  auto sink = std::make_shared<RecordingOperationSink>();
  OperationOptions options;
  options.event_sink = sink;
  options.origin = EventOrigin::ui;
  auto context = start(scratch, options);

  const std::string owner = scratch.read(".tarvix/runtime/lock-owner.json");
  // The comparison stops at the process id, whose value differs from run to run.
  EXPECT_TRUE(owner.starts_with("{\n  \"protocol_version\": 1,\n  \"operation_id\": \"" + context->operation_id() +
                                "\",\n  \"origin\": \"ui\",\n  \"command\": \"normalize\",\n  \"process_id\": "));
  // Matches only the first digit of the start time, since the full value cannot be known here.
  EXPECT_NE(owner.find("\"started_unix_millis\": 1"), std::string::npos);
  EXPECT_FALSE(owner.ends_with("\n"));
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / ".tarvix/runtime/cancel.json"));

  const auto events = log_events(scratch);
  // A single line proves that "old line" is gone; it was not appended to.
  ASSERT_EQ(events.size(), 1u);
  const OperationEvent& starting = events[0];
  EXPECT_EQ(starting.sequence, 0u);
  EXPECT_EQ(starting.phase, "starting");
  EXPECT_EQ(starting.message, "starting Normalize");
  EXPECT_EQ(starting.state, OperationState::starting);
  EXPECT_EQ(starting.origin, EventOrigin::ui);
  EXPECT_EQ(starting.project_id, "project-id");
  EXPECT_EQ(starting.observed_revision, "revision-0");
  EXPECT_EQ(*read_operation_event_file(platform::Location::outside(scratch.path() / ".tarvix/runtime/active.json")), starting);
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0], starting);

  // Drops the only owner of the context, which ends the operation. The lock file itself stays on
  // disk, but the owner record goes and the lock is released, as the new start below shows.
  context.reset();
  EXPECT_TRUE(std::filesystem::exists(scratch.path() / ".tarvix/runtime/operation.lock"));
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / ".tarvix/runtime/lock-owner.json"));
  EXPECT_TRUE(start(scratch));
}

// The lock conflicts between two opens within one process as well, so it also guards against two
// mutations started by the same program.
TEST(StartOperation, ASecondDescriptorOfTheSameProcessIsRefused) {
  ScratchDir scratch;
  auto first = start(scratch);
  const std::string owner = scratch.read(".tarvix/runtime/lock-owner.json");
  const std::string log = scratch.read(".tarvix/runtime/events.jsonl");
  // Written after the first start, so it stands for a request to the running operation. The
  // refused start must not clear it as a successful one would.
  scratch.write(".tarvix/runtime/cancel.json", "{}");

  const platform::OpenFolder folder = tarvix::testing::opened_root(scratch.path());
  auto second = start_operation(folder, "p", "r", ProjectCommand::score, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "invalid configuration: project is locked by another mutation: "
                                      "Resource temporarily unavailable; advisory owner: " + owner);
  // A refused start changes nothing: the owner record, the log and the request all still belong to
  // the first operation.
  EXPECT_EQ(scratch.read(".tarvix/runtime/lock-owner.json"), owner);
  EXPECT_EQ(scratch.read(".tarvix/runtime/events.jsonl"), log);
  EXPECT_EQ(scratch.read(".tarvix/runtime/cancel.json"), "{}");

  // The record only serves the message. Without it the start is still refused, because the lock
  // decides and not the file.
  std::filesystem::remove(scratch.path() / ".tarvix/runtime/lock-owner.json");
  EXPECT_TRUE(start_operation(folder, "p", "r", ProjectCommand::score, {})
                  .error()
                  .message()
                  .ends_with("; advisory owner: active operation metadata unavailable"));
  // A planted owner record cannot put escape sequences on the terminal.
  scratch.write(".tarvix/runtime/lock-owner.json", "  {\"x\": \"\x1b[2J\"}\n\n");
  EXPECT_TRUE(start_operation(folder, "p", "r", ProjectCommand::score, {})
                  .error()
                  .message()
                  .ends_with("; advisory owner: {\"x\": \"\\u{1b}[2J\"}"));
}

// An event is dropped only if it repeats the last one's phase within 100 ms, is running, has no
// analysis step on either side and is not kept as a message. Each emission below breaks one of
// these conditions, except the one marked dropped.
TEST(EmitOperationEvent, NumbersEventsAndThrottlesRepeatedPhases) {
  ScratchDir scratch;
  auto context = start(scratch);
  const ManualClock clock;
  clock.attach(*context);

  ASSERT_TRUE(emit_operation_event(*context, running("step")));  // 1
  clock.advance(99);
  // Dropping is a success for the caller. It also does not restart the interval, or the next
  // event, 1 ms later, would be dropped too.
  ASSERT_TRUE(emit_operation_event(*context, running("step")));  // dropped
  clock.advance(1);
  ASSERT_TRUE(emit_operation_event(*context, running("step")));  // 2: 100 ms after the last emitted
  ASSERT_TRUE(emit_operation_event(*context, running("other")));  // 3: another phase
  EmittedEvent with_step = running("other");
  with_step.analysis = AnalysisPhase{core::AnalysisStep::hash_file, 0, false};
  ASSERT_TRUE(emit_operation_event(*context, with_step));  // 4: an analysis step
  ASSERT_TRUE(emit_operation_event(*context, running("other")));  // 5: the last one had a step
  EmittedEvent kept = running("other");
  kept.keep_as_message = true;
  ASSERT_TRUE(emit_operation_event(*context, kept));  // 6: recorded as a message
  EmittedEvent committing = running("other");
  committing.state = OperationState::committing;
  ASSERT_TRUE(emit_operation_event(*context, committing));  // 7: not running

  const auto events = log_events(scratch);
  // The "starting" event and the seven numbered above. The dropped one used up no number, so the
  // log has no gap.
  ASSERT_EQ(events.size(), 8u);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, i);
  EXPECT_EQ(context->state_snapshot().sequence, 8u);
  // Of the events with phase "other", only the one marked keep_as_message joins the list.
  EXPECT_EQ(context->state_snapshot().messages, (std::vector<OperationMessage>{{EventSeverity::info, "other"}}));
}

TEST(EmitOperationEvent, MessagesContinueTheLastEventAndTerminalEventsAreKept) {
  ScratchDir scratch;
  auto context = start(scratch);
  // Sent right after the start, so it takes over the state "starting" instead of switching the
  // operation to running.
  ASSERT_TRUE(emit_operation_info_message(*context, "hello"));
  auto message = context->state_snapshot().last_event;
  EXPECT_EQ(message->phase, "message");
  EXPECT_EQ(message->state, OperationState::starting);
  EXPECT_FALSE(message->stage);
  EXPECT_EQ(message->progress, core::Progress::indeterminate());

  EmittedEvent staged = running("normalise_plates");
  staged.stage = ProjectStage::normalize;
  staged.progress = core::Progress::count(1, 4);
  staged.analysis = AnalysisPhase{core::AnalysisStep::normalise_plates, 0, false};
  ASSERT_TRUE(emit_operation_event(*context, staged));
  // Names no stage, so the failure below can only get its stage from the remembered last one, not
  // from the event just before it.
  EmittedEvent unstaged = running("after");
  ASSERT_TRUE(emit_operation_event(*context, unstaged));

  // The result says whether the failure could be recorded, not whether the operation succeeded.
  ASSERT_TRUE(fail_operation(*context, CoreError::io("/x", std::make_error_code(std::errc::io_error))));
  auto failed = context->state_snapshot().last_event;
  EXPECT_EQ(failed->phase, "failed");
  EXPECT_EQ(failed->state, OperationState::failed);
  EXPECT_EQ(failed->severity, EventSeverity::error);
  EXPECT_EQ(failed->message, "I/O error at /x: Input/output error");
  EXPECT_EQ(failed->stage, ProjectStage::normalize);  // the last stage named by any event

  // The kind of the error picks the ending: a cancelled error gives the phase and state
  // "cancelled" where others give "failed".
  ASSERT_TRUE(fail_operation(*context, CoreError::cancelled()));
  auto cancelled = *read_operation_event_file(platform::Location::outside(scratch.path() / ".tarvix/runtime/last-operation.json"));
  EXPECT_EQ(cancelled.phase, "cancelled");
  EXPECT_EQ(cancelled.state, OperationState::cancelled);
  EXPECT_EQ(cancelled.message, "operation cancelled");

  ASSERT_TRUE(complete_operation(*context, "revision-after"));
  const std::string active = scratch.read(".tarvix/runtime/active.json");
  // The final event is written to both files byte for byte, so either one tells how the operation
  // ended.
  EXPECT_EQ(active, scratch.read(".tarvix/runtime/last-operation.json"));
  const auto completed = *parse_operation_event(active);
  EXPECT_EQ(completed.message, "operation completed");
  EXPECT_EQ(completed.observed_revision, "revision-after");
  // Completion applies to the whole operation and names no stage, in contrast to the failure
  // above.
  EXPECT_FALSE(completed.stage);
  // Failing, cancelling and completing add nothing to the message list.
  EXPECT_EQ(context->state_snapshot().messages, (std::vector<OperationMessage>{{EventSeverity::info, "hello"}}));
}

TEST(EmitOperationEvent, WithoutASinkEventsStillReachTheFiles) {
  ScratchDir scratch;
  auto context = start(scratch);
  ASSERT_TRUE(emit_operation_event(*context, running("a")));
  // The "starting" event and "a".
  EXPECT_EQ(log_events(scratch).size(), 2u);
}

// Each line is its index padded with 'x' to `width` characters, followed by `end`:
// numbered_lines(2, 3, "\n") gives "0xx\n1xx\n". The index lets a test tell which lines survived.
std::string numbered_lines(std::size_t count, std::size_t width, std::string_view end) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = std::to_string(i);
    line.resize(width, 'x');
    text += line;
    text += end;
  }
  return text;
}

TEST(EmitOperationEvent, CompactsTheLogOnlyPastEightMebibytes) {
  // 8 * 1024 * 1024 bytes.
  constexpr std::size_t kLimit = 8388608;
  ScratchDir scratch;
  auto context = start(scratch);
  const auto log = scratch.path() / ".tarvix/runtime/events.jsonl";

  // Exactly 8 MiB: appended to as it is.
  std::string exact = numbered_lines(kLimit / 4096, 4095, "\n");
  ASSERT_EQ(exact.size(), kLimit);
  scratch.write(".tarvix/runtime/events.jsonl", exact);
  ASSERT_TRUE(emit_operation_event(*context, running("a")));
  // The size is tested before the append, so the log may end up past the limit by one event: its
  // line and the newline.
  EXPECT_EQ(std::filesystem::file_size(log), kLimit + (*serialize_operation_event_line(*context->state_snapshot().last_event)).size() + 1);

  // One byte more, in lines ending "\r\n": the last 2000 lines with "\n" ends, then the new line.
  std::string larger = numbered_lines(kLimit / 4096, 4094, "\r\n") + "y";
  ASSERT_EQ(larger.size(), kLimit + 1);
  scratch.write(".tarvix/runtime/events.jsonl", larger);
  // A new phase name for each emission in this test keeps the throttle from dropping it.
  ASSERT_TRUE(emit_operation_event(*context, running("b")));
  const std::string compacted = scratch.read(".tarvix/runtime/events.jsonl");
  std::size_t lines = 0;
  for (char c : compacted) lines += c == '\n';
  EXPECT_EQ(lines, 2001u);
  EXPECT_EQ(compacted.find('\r'), std::string::npos);
  const std::size_t first_kept = kLimit / 4096 + 1 - 2000;
  EXPECT_TRUE(compacted.starts_with(std::to_string(first_kept) + "xxx"));
  // The unfinished last line gets a newline of its own; otherwise the new event would be glued to
  // the "y" and could not be parsed.
  EXPECT_NE(compacted.find("\ny\n{"), std::string::npos);

  // A log past the bound that is not UTF-8 fails the emission at the log.
  std::string binary = larger;
  // Ten bytes from the end lies in the padding of the last full line, which compaction would keep.
  // The byte 0xff cannot occur in UTF-8.
  binary[binary.size() - 10] = '\xff';
  scratch.write(".tarvix/runtime/events.jsonl", binary);
  const auto failed = emit_operation_event(*context, running("c"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().path(), log.native());
  // The event kept its number although it reached no file.
  EXPECT_EQ(context->state_snapshot().last_event->phase, "c");
}

// Numbering, logging and delivery to the sink must happen in one order across threads. If they
// could interleave, the log or the sink would show numbers out of order.
TEST(EmitOperationEvent, ConcurrentEmittersGiveContiguousNumbersInLogOrder) {
  ScratchDir scratch;
  auto sink = std::make_shared<RecordingOperationSink>();
  OperationOptions options;
  options.event_sink = sink;
  auto context = start(scratch, options);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads are already running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EmittedEvent event = running("thread " + std::to_string(t));
        event.keep_as_message = true;  // never throttled
        EXPECT_TRUE(emit_operation_event(*context, event));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto events = log_events(scratch);
  // 4 * 50 = 200 events from the threads and the "starting" one.
  ASSERT_EQ(events.size(), 1u + kThreads * kEach);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, i);
  EXPECT_EQ(sink->events, events);
  // 200 and not 201: the "starting" event is not kept as a message.
  EXPECT_EQ(context->state_snapshot().messages.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace operation_context_test
}  // namespace tarvix::project

namespace tarvix::project {
namespace operation_context_test {
namespace {

// Work handed to keep_record_after_rollback waits in the context until rewrite_kept_records runs
// it.
TEST(KeptRecords, RunsTheKeptWorkOnceInOrderAndReturnsTheFirstFailure) {
  testing::ScratchDir scratch;
  auto context = start_operation(tarvix::testing::opened_root(scratch.path()), "project-id", "revision-0",
                                 ProjectCommand::prepare, {});
  ASSERT_TRUE(context) << context.error().message();
  std::vector<std::string> done;
  // The callable refers to `done`, which therefore has to live until the kept work has run.
  keep_record_after_rollback(**context, [&]() -> Result<void> {
    done.push_back("first");
    return std::unexpected(CoreError::metadata("first failed"));
  });
  keep_record_after_rollback(**context, [&]() -> Result<void> {
    done.push_back("second");
    return std::unexpected(CoreError::metadata("second failed"));
  });
  // The first failure does not stop the second piece of work. Both run, and the later error is
  // dropped in favour of the first.
  const auto ran = rewrite_kept_records(**context);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "metadata error: first failed");
  EXPECT_EQ(done, (std::vector<std::string>{"first", "second"}));
  // The list was emptied although its work failed, so a second call has nothing to do, succeeds
  // and retries nothing.
  EXPECT_TRUE(rewrite_kept_records(**context));
  EXPECT_EQ(done.size(), 2u);
}

}  // namespace
}  // namespace operation_context_test
}  // namespace tarvix::project
