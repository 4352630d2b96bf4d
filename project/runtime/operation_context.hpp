// One running mutating operation: its identity, its held lock and the only way to emit its events.
// `start_operation` takes the lock, writes the owner record, empties the event log, removes a stale
// cancellation request and emits the starting event. Every emission numbers the event, keeps it as
// the last one, appends it to "events.jsonl" (cut to its last 2000 lines once past 8 MiB), rewrites
// "active.json" (and "last-operation.json" for a terminal event) and hands it to the caller's sink.
// Thread-safety: the emitters may be called from any thread at once. An emission lock serializes
// whole emissions; the state lock inside it guards the changing state and is never held across file
// I/O or a sink call. Never take the emission lock while holding the state lock. A sink receives
// events one at a time in sequence order and must not emit.
// Lifetime: the context is shared by everything the operation runs; when the last share is dropped
// the lock is released (owner record deleted, then unlocked). A failed emission keeps its number and
// its place as the last event; files written before the failure keep their new content.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/event.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/runtime/operation_event.hpp"
#include "project/runtime/operation_lock.hpp"

namespace tarvix::project {

// The caller's receiver of every emitted event.
class OperationEventSink {
 public:
  virtual ~OperationEventSink() = default;
  virtual void on_operation_event(OperationEvent event) = 0;
  // Whether every warning and error note handed to the sink so far was written in full where the
  // user reads it (a note still kept for later, or one whose write failed, was not). A move into
  // quarantine counts as named only then; a sink that shows no one anything says false.
  virtual bool notes_reached_user() const { return false; }
};

struct OperationMessage {
  EventSeverity severity = EventSeverity::info;
  std::string text;
  friend bool operator==(const OperationMessage&, const OperationMessage&) = default;
};

// The changing part of a context, guarded by its state lock.
struct OperationProgressState {
  std::optional<OperationEvent> last_event;
  unsigned __int128 last_emitted_unix_millis = 0;
  std::string observed_revision;
  std::vector<OperationMessage> messages;
  std::uint64_t sequence = 0;
  bool commit_in_progress = false;
  std::optional<ProjectStage> last_stage;
};

// What an emitter asks to be emitted; the rest of the event comes from the context.
struct EmittedEvent {
  std::optional<ProjectStage> stage;
  std::string phase;
  core::Progress progress = core::Progress::indeterminate();
  std::string message;
  std::optional<AnalysisPhase> analysis;
  OperationState state = OperationState::running;
  EventSeverity severity = EventSeverity::info;
  bool keep_as_message = false;
  std::vector<FailedInput> failed_inputs;
};

class OperationContext;
Result<void> emit_operation_event(OperationContext& context, EmittedEvent event);

// What waits for the operation's notes to reach the user: the moves into quarantine they name (their
// places in the quarantine folder), which count as named only then, and work to do only then
// (forgetting a restore a note reports, say).
struct AwaitingTheUser {
  std::vector<std::string> places;
  std::vector<std::function<void()>> once_seen;
  bool empty() const { return places.empty() && once_seen.empty(); }
};

// Work to do once a failed operation's changes are rolled back: rewriting a record that the failure's
// message sends the user to, which the rollback would otherwise remove.
using RecordRewrite = std::function<Result<void>()>;

class OperationContext {
 public:
  OperationContext(platform::OpenFolder root, std::string operation_id, std::string project_id,
                   std::string observed_revision, ProjectCommand command, const OperationOptions& options,
                   OperationLock lock);
  OperationContext(const OperationContext&) = delete;
  OperationContext& operator=(const OperationContext&) = delete;

  const platform::OpenFolder& root() const { return root_; }
  const std::string& operation_id() const { return operation_id_; }
  const std::string& project_id() const { return project_id_; }
  ProjectCommand command() const { return command_; }
  EventOrigin origin() const { return origin_; }
  const core::CancelFlag& cancel_flag() const { return cancel_flag_; }

  // Numbers the analysis steps started within the operation: 0, 1, 2, ...
  std::uint64_t take_analysis_instance() { return next_analysis_instance_.fetch_add(1); }

  // A copy of the changing state, taken under the state lock.
  OperationProgressState state_snapshot() const;
  // Cheaper reads of single fields, each under the state lock.
  bool commit_in_progress() const;
  std::optional<OperationEvent> last_event() const;

  // The clock the events are stamped with and throttled by (whole Unix milliseconds). Replaceable
  // before the context is shared, for callers that need fixed times.
  std::function<unsigned __int128()> wall_clock;

 private:
  friend Result<void> emit_operation_event(OperationContext& context, EmittedEvent event);
  friend Result<void> complete_operation(OperationContext& context, std::string revision_after);
  friend void set_operation_observed_revision(OperationContext& context, std::string revision);
  friend void set_operation_commit_in_progress(OperationContext& context, std::string revision);
  friend void keep_record_after_rollback(OperationContext& context, RecordRewrite work);
  friend Result<void> rewrite_kept_records(OperationContext& context);
  friend void await_naming_of_moves(OperationContext& context, std::vector<std::string> places);
  friend void do_once_the_user_saw(OperationContext& context, std::function<void()> work);
  friend void acknowledge_moves_the_user_saw(OperationContext& context);
  friend AwaitingTheUser take_what_awaits_the_user(OperationContext& context);
  friend void note_failed_inputs(OperationContext& context, std::vector<FailedInput> inputs);
  friend Result<void> fail_operation(OperationContext& context, const CoreError& error);

  const platform::OpenFolder root_;
  const std::string operation_id_;
  const std::string project_id_;
  const ProjectCommand command_;
  const EventOrigin origin_;
  OperationLock lock_;
  core::CancelFlag cancel_flag_;
  std::shared_ptr<OperationEventSink> event_sink_;
  std::atomic<std::uint64_t> next_analysis_instance_{0};

  std::mutex emission_mutex_;
  mutable std::mutex state_mutex_;
  OperationProgressState state_;
  std::vector<RecordRewrite> kept_records_;  // guarded by the state lock
  AwaitingTheUser awaiting_the_user_;  // guarded by the state lock
  std::vector<FailedInput> failed_inputs_;  // guarded by the state lock
};

// Opens an operation on the project at `root` (see the header comment). A busy lock fails with
// "project is locked by another mutation: ..."; any failure after the lock was taken releases it.
// `observe_revision` runs once the lock is held, so that the revision the operation starts from is
// one no other mutation can change before it ends.
using ObserveRevision = std::function<Result<std::string>()>;
Result<std::shared_ptr<OperationContext>> start_operation(const platform::OpenFolder& root, std::string project_id,
                                                          const ObserveRevision& observe_revision,
                                                          ProjectCommand command, const OperationOptions& options);
// The same with a revision known without looking at the project.
Result<std::shared_ptr<OperationContext>> start_operation(const platform::OpenFolder& root, std::string project_id,
                                                          std::string observed_revision, ProjectCommand command,
                                                          const OperationOptions& options);

// The core emitter. A running event without an analysis step that repeats the phase of the last
// event (which had none either) within 100 ms is dropped: success, nothing numbered or written.
Result<void> emit_operation_event(OperationContext& context, EmittedEvent event);
// Phase "message" with the last event's stage, progress, analysis and state (stage none,
// indeterminate, none and running when there is none); recorded among the messages.
Result<void> emit_operation_message(OperationContext& context, EventSeverity severity, std::string text);
Result<void> emit_operation_info_message(OperationContext& context, std::string_view text);
// The terminal event for the operation's error: "cancelled" for CoreError::Cancelled, else "failed",
// with the error's whole text, the last stage named, the last event's progress and analysis, and the
// inputs noted as failed (none for a cancellation).
Result<void> fail_operation(OperationContext& context, const CoreError& error);
// The inputs a stage could not read, for the terminal event of a failure to carry; later notes
// replace earlier ones.
void note_failed_inputs(OperationContext& context, std::vector<FailedInput> inputs);
// Records the revision after the operation, then emits "complete" / "operation completed".
Result<void> complete_operation(OperationContext& context, std::string revision_after);
// Replaces the revision later events report and ends the commit window.
void set_operation_observed_revision(OperationContext& context, std::string revision);
// Opens the commit window with the revision the commit publishes: cancellation checks report
// nothing until set_operation_observed_revision closes it.
void set_operation_commit_in_progress(OperationContext& context, std::string revision);

// Keeps `work` for the executor to run after rolling the failed operation back; a committed
// operation never runs it.
void keep_record_after_rollback(OperationContext& context, RecordRewrite work);
// Runs the kept work in the order it was kept, once: every piece runs, and the first failure is
// returned.
Result<void> rewrite_kept_records(OperationContext& context);

// Moves into quarantine (their places in the quarantine folder) whose warnings were just emitted: they
// count as named only once the sink says its notes reached the user.
void await_naming_of_moves(OperationContext& context, std::vector<std::string> places);
// Work to do once the notes emitted so far reached the user, never before.
void do_once_the_user_saw(OperationContext& context, std::function<void()> work);
// When the sink says its notes reached the user: forgets that the awaited moves wait to be named and
// does the awaiting work; else keeps both waiting. Call it while the operation holds its lock, after the
// event that writes the notes (the terminal one, for a sink that keeps them until then).
void acknowledge_moves_the_user_saw(OperationContext& context);
// What still waits, handed to a caller that will write the notes itself (an outcome report) and then
// settle it (settle_what_the_user_saw_if_idle).
AwaitingTheUser take_what_awaits_the_user(OperationContext& context);

}  // namespace tarvix::project
