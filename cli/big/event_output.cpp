/*
 * Turns operation events into console text along two routes: a running operation hands each event
 * to the sink, while the listing reads them back from the project's log. The sink first updates
 * its note state under its mutex and then passes the event to the line writer, which picks the
 * stream and form from the sink's format. The listing polls instead, keeping a cursor between
 * passes. Whether the notes reached the user is settled only by the operation's last event, so ask
 * for it after that.
 */
#include "cli/big/event_output.hpp"

#include <cstdio>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>

#include "cli/big/console.hpp"
#include "project/runtime/runtime_status.hpp"

namespace tarvix::cli::big {

using project::OperationEvent;
using project::OperationState;

namespace {

// With follow, more than this many new events between two passes leave the oldest of them
// unlisted.
constexpr std::size_t kListedEventLimit = 500;
constexpr std::chrono::milliseconds kFollowPause{200};

// Cancelling and the three ended states give no progress line, so a human reader learns the end
// from elsewhere.
bool shows_progress(const OperationEvent& event) {
  const bool live = event.state == OperationState::starting || event.state == OperationState::running ||
                    event.state == OperationState::committing;
  return live && event.phase != "message";
}

std::string listing_line(const OperationEvent& event) {
  return std::to_string(event.sequence) + " " + std::string(debug_operation_state(event.state)) + " " +
         debug_optional_stage(event.stage) + " " + event.phase + ": " + event.message + "\n";
}

// The last event printed by one listing.
struct ListingCursor {
  std::string operation_id;
  std::uint64_t sequence = 0;

  // Sequences compare only within one operation: with the cursor at 7, events 6 and 7 of that
  // operation are skipped and 8 is new.
  bool already_printed(const OperationEvent& event) const {
    return event.operation_id == operation_id && event.sequence <= sequence;
  }
};

bool is_note(const OperationEvent& event) {
  return event.phase == "message" &&
         (event.severity == project::EventSeverity::warning || event.severity == project::EventSeverity::error);
}

}  // namespace

void CliEventSink::on_operation_event(OperationEvent event) {
  // Judged before the event is moved into the line writer below.
  const bool note = is_note(event);
  if (!jsonl_) {
    const bool ended_unsuccessfully = event.state == OperationState::failed || event.state == OperationState::cancelled;
    std::lock_guard guard(warnings_mutex_);
    if (note) warnings_ += event.message + "\n";
    // The note is appended first, so a terminal event that is itself a note is included. The
    // exchange empties the buffer whether or not the write succeeds: notes are tried once, and a
    // failure is remembered.
    if (ended_unsuccessfully && !warnings_.empty() && !write_standard_error(std::exchange(warnings_, {})))
      notes_written_ = false;
  }
  const bool written = write_operation_event_line(*this, std::move(event));
  if (jsonl_ && note && !written) {
    std::lock_guard guard(warnings_mutex_);
    notes_written_ = false;
  }
}

bool CliEventSink::notes_reached_user() const {
  std::lock_guard guard(warnings_mutex_);
  return notes_written_ && warnings_.empty();
}

bool write_operation_event_line(const CliEventSink& sink, OperationEvent event) {
  if (sink.jsonl()) {
    // An event the runtime emitted always encodes; a line that cannot be made is left out.
    auto line = project::serialize_operation_event_line(event);
    return line && write_standard_output(*line + "\n");
  }
  if (!shows_progress(event)) return true;
  // A progress line tells how far the command got, nothing the user must learn: one lost does not make a
  // command that did its work report a failure (the stream's error mark, which the exit code reads, is
  // taken back unless a line before it was lost).
  const bool lost_before = std::ferror(stderr) != 0;
  const bool written =
      write_standard_error("[" + debug_optional_stage(event.stage) + "] " + event.phase + ": " + event.message + "\n");
  if (!written && !lost_before) std::clearerr(stderr);
  return written;
}

Result<void> list_operation_events(const project::ResolvedProject& project, bool follow, bool json) {
  std::optional<ListingCursor> cursor;
  while (true) {
    const project::RuntimeStatus status = TARVIX_TRY(project::read_runtime_status(project.root, kListedEventLimit));
    // Collected whole before writing: an event that fails to serialize ends the pass with none of
    // its lines printed.
    std::string printed;
    for (const OperationEvent& event : status.recent_events) {
      if (cursor && cursor->already_printed(event)) continue;
      printed += json ? TARVIX_TRY(project::serialize_operation_event_line(event)) + "\n" : listing_line(event);
      cursor = ListingCursor{event.operation_id, event.sequence};
    }
    write_standard_output(printed);
    if (!follow) return {};
    std::this_thread::sleep_for(kFollowPause);
  }
}

std::string debug_optional_stage(const std::optional<project::ProjectStage>& stage) {
  if (!stage) return "None";
  return "Some(" + std::string(project::debug_project_stage(*stage)) + ")";
}

std::string_view debug_operation_state(OperationState state) {
  // Indexed by the enumerator's value, so order and count must follow the enumeration.
  constexpr std::array<std::string_view, 7> names = {"Starting",   "Running",   "Cancelling", "Cancelled",
                                                     "Committing", "Completed", "Failed"};
  return names[static_cast<std::size_t>(state)];
}

std::string_view debug_event_origin(project::EventOrigin origin) {
  constexpr std::array<std::string_view, 3> names = {"Cli", "Ui", "Core"};
  return names[static_cast<std::size_t>(origin)];
}

}  // namespace tarvix::cli::big
