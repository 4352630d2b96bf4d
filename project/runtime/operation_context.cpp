/*
 * Opens one operation under the project's lock and carries its state and events until it ends.
 * start_operation takes the lock, prepares the runtime folder and builds the shared context; the
 * message, failure and completion functions then all end in emit_operation_event. An emission
 * fills the event and updates the state under the state lock, then writes the files and calls the
 * sink with only the emission lock held. Record rewrites and work awaiting the user are queued
 * under the state lock and run after it is released.
 */
#include "project/runtime/operation_context.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>

#include "platform/core_error.hpp"
#include "platform/descriptor_io.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/owned_descriptor.hpp"
#include "platform/project_door.hpp"
#include "project/runtime/operation_id.hpp"
#include "project/runtime/process_facts.hpp"
#include "project/runtime/quarantine.hpp"
#include "project/runtime/runtime_folder.hpp"
#include "project/runtime/runtime_records.hpp"

namespace tarvix::project {

namespace {

constexpr unsigned __int128 kThrottleMillis = 100;
constexpr std::uint64_t kEventLogCompactionSize = 8388608;
constexpr std::size_t kEventLogKeptLines = 2000;

// Whether the event repeats the last one's phase too soon to be worth a line.
bool is_throttled(const EmittedEvent& event, const OperationProgressState& state, unsigned __int128 now) {
  // Only plain running events can be dropped: a change of state, a kept message or an analysis
  // event is written however soon it comes.
  if (event.state != OperationState::running || event.keep_as_message || event.analysis) return false;
  if (!state.last_event || state.last_event->analysis || state.last_event->phase != event.phase) return false;
  // If the clock was set back, the unsigned difference would wrap to a huge number; it counts as 0
  // instead, so the repeat is too soon. With the last event at 1000, one at 1099 is dropped and
  // one at 1100 passes.
  const unsigned __int128 elapsed = now > state.last_emitted_unix_millis ? now - state.last_emitted_unix_millis : 0;
  return elapsed < kThrottleMillis;
}

// Cuts the log to its last lines once it has grown past its bound. Only the log's end is read: the
// kept lines lie there, and a log another program inflated is never read whole.
Result<void> compact_event_log(const platform::Location& log) {
  const auto status = platform::status_through_door(log, false);
  // A log that is not there needs no cutting, as append_event_line creates it.
  if (!status) return {};
  if (static_cast<std::uint64_t>(status->st_size) <= kEventLogCompactionSize) return {};
  auto log_lines = read_event_log_lines(log);
  if (!log_lines) return std::unexpected(CoreError::io(log.shown_string(), log_lines.error()));
  const std::vector<std::string>& lines = *log_lines;
  const std::size_t first_kept = lines.size() > kEventLogKeptLines ? lines.size() - kEventLogKeptLines : 0;
  std::string kept;
  for (std::size_t i = first_kept; i < lines.size(); ++i) {
    kept.append(lines[i]);
    kept.push_back('\n');
  }
  // Replacing the log in one step means a reader finds either the old log or the shortened one,
  // not a half-written file.
  return platform::write_file_atomically(log, kept);
}

// The log is opened for each line and closed again: no handle stays open between events.
Result<void> append_event_line(const platform::Location& log, std::string line) {
  line.push_back('\n');
  // O_APPEND puts the line at the current end of the file, O_NOFOLLOW refuses a symbolic link in
  // the log's place, and O_NOCTTY keeps a terminal opened by mistake from becoming the controlling
  // one.
  const auto opened = platform::open_through_door(log, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY, 0666);
  if (!opened) return std::unexpected(CoreError::io(log.shown_string(), opened.error()));
  const platform::OwnedDescriptor descriptor(*opened);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  if (const auto error = platform::write_all(descriptor.get(), bytes))
    return std::unexpected(CoreError::io(log.shown_string(), error));
  return {};
}

// The last event's stage, progress, analysis and state, with their defaults when there is none.
EmittedEvent continuing_last_event(const OperationContext& context) {
  const auto last = context.last_event();
  EmittedEvent event;
  if (last) {
    event.stage = last->stage;
    event.progress = last->progress;
    event.analysis = last->analysis;
    event.state = last->state;
  }
  return event;
}

}  // namespace

// Takes over the lock already held, which ties the lock's life to the context's. Of the arguments,
// only the observed revision goes into the guarded state, because it alone changes while the
// operation runs.
OperationContext::OperationContext(platform::OpenFolder root, std::string operation_id, std::string project_id,
                                   std::string observed_revision, ProjectCommand command,
                                   const OperationOptions& options, OperationLock lock)
    : wall_clock(unix_millis_now),
      root_(std::move(root)),
      operation_id_(std::move(operation_id)),
      project_id_(std::move(project_id)),
      command_(command),
      origin_(options.origin),
      lock_(std::move(lock)),
      cancel_flag_(options.cancel_flag),
      event_sink_(options.event_sink) {
  state_.observed_revision = std::move(observed_revision);
}

OperationProgressState OperationContext::state_snapshot() const {
  std::lock_guard guard(state_mutex_);
  return state_;
}

bool OperationContext::commit_in_progress() const {
  std::lock_guard guard(state_mutex_);
  return state_.commit_in_progress;
}

std::optional<OperationEvent> OperationContext::last_event() const {
  std::lock_guard guard(state_mutex_);
  return state_.last_event;
}

Result<void> emit_operation_event(OperationContext& context, EmittedEvent emitted) {
  // Held until the function returns, so that sequence numbers, log lines and sink calls keep the
  // same order across threads. The mutex is not recursive, which is why a sink must not emit from
  // its callback.
  std::lock_guard emission(context.emission_mutex_);
  const unsigned __int128 now = context.wall_clock();
  OperationEvent event;
  {
    std::lock_guard guard(context.state_mutex_);
    OperationProgressState& state = context.state_;
    // Tested under the same lock that updates the state and before a number is taken, so a dropped
    // event leaves no gap in the sequence.
    if (is_throttled(emitted, state, now)) return {};
    event.operation_id = context.operation_id_;
    // The event takes the current number and the counter moves on afterwards, so the starting
    // event is 0 and the next one written is 1.
    event.sequence = state.sequence;
    event.project_id = context.project_id_;
    event.observed_revision = state.observed_revision;
    event.origin = context.origin_;
    event.command = context.command_;
    event.stage = emitted.stage;
    event.phase = std::move(emitted.phase);
    event.analysis = emitted.analysis;
    event.progress = emitted.progress;
    event.severity = emitted.severity;
    event.message = std::move(emitted.message);
    event.state = emitted.state;
    event.timestamp_unix_millis = now;
    event.process_id = current_process_id();
    event.failed_inputs = std::move(emitted.failed_inputs);

    // The state gets its own copy, since the local event is still needed for the files and the
    // sink after the state lock is released.
    state.last_event = event;
    state.sequence += 1;
    state.last_emitted_unix_millis = now;
    if (emitted.keep_as_message) state.messages.push_back({event.severity, event.message});
    // An event without a stage leaves the earlier one standing, so fail_operation can still name
    // where the work was.
    if (event.stage) state.last_stage = event.stage;
  }

  const std::string line = TARVIX_TRY(serialize_operation_event_line(event));
  const platform::Location runtime = context.root_ / runtime_folder();
  const platform::Location log = runtime / kEventLogName;
  // Cutting comes before appending, so the new line is never among those cut.
  TARVIX_TRY(compact_event_log(log));
  TARVIX_TRY(append_event_line(log, line));
  TARVIX_TRY(write_operation_event_file(runtime / kActiveRecordName, event));
  if (is_terminal_state(event.state)) {
    TARVIX_TRY(write_operation_event_file(runtime / kLastOperationRecordName, event));
  }
  // Reached only when every write above succeeded; an event whose writing failed is not handed to
  // the sink.
  if (context.event_sink_) context.event_sink_->on_operation_event(std::move(event));
  return {};
}

Result<void> emit_operation_message(OperationContext& context, EventSeverity severity, std::string text) {
  EmittedEvent event = continuing_last_event(context);
  event.phase = "message";
  event.message = std::move(text);
  event.severity = severity;
  // Besides recording the text, this exempts the event from the throttle, so several messages
  // within 100 ms are all written. As the last event now has the phase "message", a progress event
  // of another phase right after it passes too.
  event.keep_as_message = true;
  return emit_operation_event(context, std::move(event));
}

Result<void> emit_operation_info_message(OperationContext& context, std::string_view text) {
  return emit_operation_message(context, EventSeverity::info, std::string(text));
}

void keep_record_after_rollback(OperationContext& context, RecordRewrite work) {
  std::lock_guard guard(context.state_mutex_);
  context.kept_records_.push_back(std::move(work));
}

Result<void> rewrite_kept_records(OperationContext& context) {
  std::vector<RecordRewrite> kept;
  {
    std::lock_guard guard(context.state_mutex_);
    // Swapping leaves the context's list empty, so a second call does not repeat the work. The
    // pieces run on the local list without the state lock, and may therefore use functions that
    // take it.
    kept.swap(context.kept_records_);
  }
  std::optional<CoreError> first_failure;
  for (const RecordRewrite& work : kept) {
    auto done = work();
    // Later failures are dropped, but the loop goes on so that one failed record does not keep the
    // others from being rewritten.
    if (!done && !first_failure) first_failure = std::move(done).error();
  }
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

void await_naming_of_moves(OperationContext& context, std::vector<std::string> places) {
  std::lock_guard guard(context.state_mutex_);
  auto& awaited = context.awaiting_the_user_.places;
  // Adds to what already waits, so places from earlier warnings are kept until they are taken.
  awaited.insert(awaited.end(), std::make_move_iterator(places.begin()), std::make_move_iterator(places.end()));
}

void do_once_the_user_saw(OperationContext& context, std::function<void()> work) {
  std::lock_guard guard(context.state_mutex_);
  context.awaiting_the_user_.once_seen.push_back(std::move(work));
}

void acknowledge_moves_the_user_saw(OperationContext& context) {
  // Returning before anything is taken leaves the places and the work queued for a later call.
  if (!context.event_sink_ || !context.event_sink_->notes_reached_user()) return;
  // Taking the queue out first means each piece of work runs at most once, and runs without the
  // state lock, which it may need itself.
  const AwaitingTheUser seen = take_what_awaits_the_user(context);
  acknowledge_quarantine_moves(context.root_, seen.places);
  for (const auto& work : seen.once_seen) work();
}

AwaitingTheUser take_what_awaits_the_user(OperationContext& context) {
  std::lock_guard guard(context.state_mutex_);
  // Returns the queue and leaves an empty one in a single step under the lock, so two callers
  // cannot both receive the same entries.
  return std::exchange(context.awaiting_the_user_, {});
}

Result<void> fail_operation(OperationContext& context, const CoreError& error) {
  // The last event may have no stage, as the cancelling event has none, so the stage comes from
  // last_stage, which such events do not overwrite.
  const auto last_stage = context.state_snapshot().last_stage;
  EmittedEvent event = continuing_last_event(context);
  const bool cancelled = error.kind() == ErrorKind::Cancelled;
  event.stage = last_stage;
  event.phase = cancelled ? "cancelled" : "failed";
  event.state = cancelled ? OperationState::cancelled : OperationState::failed;
  event.message = error.message();
  event.severity = EventSeverity::error;
  // The lock's scope ends before the emission below, which takes the same non-recursive mutex.
  if (!cancelled) {
    std::lock_guard guard(context.state_mutex_);
    event.failed_inputs = context.failed_inputs_;
  }
  return emit_operation_event(context, std::move(event));
}

void note_failed_inputs(OperationContext& context, std::vector<FailedInput> inputs) {
  std::lock_guard guard(context.state_mutex_);
  context.failed_inputs_ = std::move(inputs);
}

Result<void> complete_operation(OperationContext& context, std::string revision_after) {
  {
    // Set before the event is built, because the emitter copies the revision from the state: the
    // completing event thus reports the revision after the operation.
    std::lock_guard guard(context.state_mutex_);
    context.state_.observed_revision = std::move(revision_after);
  }
  EmittedEvent event;
  event.phase = "complete";
  event.message = "operation completed";
  event.state = OperationState::completed;
  return emit_operation_event(context, std::move(event));
}

void set_operation_observed_revision(OperationContext& context, std::string revision) {
  // Both fields change under one lock, so no event or snapshot shows the window closed with the
  // earlier revision.
  std::lock_guard guard(context.state_mutex_);
  context.state_.observed_revision = std::move(revision);
  context.state_.commit_in_progress = false;
}

void set_operation_commit_in_progress(OperationContext& context, std::string revision) {
  // From here events carry the revision being published, and check_operation_cancellation returns
  // success before it looks at the flag or the request file.
  std::lock_guard guard(context.state_mutex_);
  context.state_.observed_revision = std::move(revision);
  context.state_.commit_in_progress = true;
}

Result<std::shared_ptr<OperationContext>> start_operation(const platform::OpenFolder& root, std::string project_id,
                                                          std::string observed_revision, ProjectCommand command,
                                                          const OperationOptions& options) {
  // Capturing by reference is enough, as the other overload calls the function before it returns
  // and does not keep it.
  return start_operation(
      root, std::move(project_id), [&observed_revision]() -> Result<std::string> { return observed_revision; },
      command, options);
}

Result<std::shared_ptr<OperationContext>> start_operation(const platform::OpenFolder& root, std::string project_id,
                                                          const ObserveRevision& observe_revision,
                                                          ProjectCommand command, const OperationOptions& options) {
  LockOwner owner;
  owner.operation_id = new_operation_id(root, command);
  owner.origin = options.origin;
  owner.command = command;
  owner.process_id = current_process_id();
  owner.started_unix_millis = unix_millis_now();

  platform::FileLock file = TARVIX_TRY(open_operation_lock_file(root));
  // Tries once without waiting, so a second mutation fails at once and has changed neither the
  // event log nor the cancellation request of the running one.
  if (const auto error = file.try_lock(platform::LockMode::exclusive)) {
    return std::unexpected(project_locked_error(root, error));
  }
  OperationLock lock = TARVIX_TRY(hold_operation_lock(root, std::move(file), owner));
  std::string observed_revision = TARVIX_TRY(observe_revision());
  const platform::Location runtime = root / runtime_folder();
  // Done only with the lock held, since emptying the log earlier could wipe the events of an
  // operation still running.
  TARVIX_TRY(platform::write_file_atomically((runtime / kEventLogName), ""));
  // A request left from an earlier operation must never cancel this one.
  (void)platform::remove_file_through_door((runtime / kCancelRequestName));

  auto context = std::make_shared<OperationContext>(root, owner.operation_id, std::move(project_id),
                                                    std::move(observed_revision), command, options, std::move(lock));
  EmittedEvent starting;
  starting.phase = "starting";
  starting.message = "starting " + std::string(project_command_display_name(command));
  starting.state = OperationState::starting;
  // If this fails, the only share of the context is dropped on return, and the lock moved into it
  // is released.
  TARVIX_TRY(emit_operation_event(*context, std::move(starting)));
  return context;
}

}  // namespace tarvix::project
