// Operation events on the console: the sink through which an operation run by this process reports
// each event as it happens (a JSON line on standard output in jsonl format, a short progress line on
// standard error in human format, and the warnings of an operation that fails), the listing of a
// project's event log for `big events`, and the Debug names by which printed lines show the runtime's
// enumerations.
// Thread-safety: the sink holds only its format and may be called from any thread; each event is one
// write. The listing runs on the calling thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core_error.hpp"
#include "project/read_model/project_snapshot.hpp"
#include "project/runtime/operation_context.hpp"
#include "project/runtime/operation_event.hpp"
#include "project/runtime/project_stage.hpp"

namespace tarvix::cli::big {

// In human format the sink also keeps the operation's warning and error notes: a failed or cancelled
// operation has no outcome report, so they are written on standard error when its terminal event
// arrives (what its rollback moved into quarantine, or why the rollback failed, among them).
// Its notes reached the user once they were written in full: in jsonl format with their event lines,
// in human format with the terminal event of a failed or cancelled operation (a completed one leaves
// them unwritten, to the outcome report).
class CliEventSink final : public project::OperationEventSink {
 public:
  explicit CliEventSink(bool jsonl) : jsonl_(jsonl) {}
  void on_operation_event(project::OperationEvent event) override;
  bool notes_reached_user() const override;
  bool jsonl() const { return jsonl_; }

 private:
  const bool jsonl_;
  mutable std::mutex warnings_mutex_;
  std::string warnings_;        // the kept notes, one line each
  bool notes_written_ = true;   // no write of a note failed
};

// jsonl: the event's compact JSON line on standard output, every event. Human: "[{stage}] {phase}:
// {message}" on standard error, only for starting, running and committing events whose phase is not
// "message" (notes reach the user through the outcome report). Gives whether the line, if any, was
// written in full.
bool write_operation_event_line(const CliEventSink& sink, project::OperationEvent event);

// Prints the events of the log not printed yet (another operation id, or a greater sequence of the
// same one), reading at most the last 500 per pass: compact JSON lines when `json`, else
// "{sequence} {state} {stage} {phase}: {message}". With `follow`, passes repeat every 200 ms until the
// process is interrupted or a pass fails.
Result<void> list_operation_events(const project::ResolvedProject& project, bool follow, bool json);

// "None", "Some(Normalize)".
std::string debug_optional_stage(const std::optional<project::ProjectStage>& stage);
// "Starting", "Running", ..., "Failed".
std::string_view debug_operation_state(project::OperationState state);
// "Cli", "Ui", "Core".
std::string_view debug_event_origin(project::EventOrigin origin);

}  // namespace tarvix::cli::big
