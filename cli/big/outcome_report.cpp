#include "cli/big/outcome_report.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/big/console.hpp"
#include "platform/json_writer.hpp"
#include "project/read_model/snapshot_json.hpp"
#include "project/runtime/message_path.hpp"
#include "project/runtime/runtime_status.hpp"

namespace tarvix::cli::big {

namespace {

bool is_alert(project::EventSeverity severity) {
  return severity == project::EventSeverity::warning || severity == project::EventSeverity::error;
}

}  // namespace

Result<std::string> operation_outcome_json(const project::OperationOutcome& outcome) {
  platform::JsonWriter writer;
  writer.begin_object();
  writer.key("operation_id");
  writer.string(outcome.operation_id);
  writer.key("command");
  writer.string(project::project_command_name(outcome.command));
  writer.key("state");
  writer.string(project::operation_state_name(outcome.state));
  writer.key("revision_before");
  writer.string(outcome.revision_before);
  writer.key("revision_after");
  writer.string(outcome.revision_after);
  writer.key("messages");
  writer.begin_array();
  for (const auto& message : outcome.messages) {
    writer.begin_object();
    writer.key("severity");
    writer.string(project::event_severity_name(message.severity));
    writer.key("text");
    writer.string(message.text);
    writer.end_object();
  }
  writer.end_array();
  writer.key("snapshot");
  TARVIX_TRY(project::write_project_snapshot_json(outcome.snapshot, writer));
  writer.end_object();
  return writer.take_document();
}

Result<void> report_operation_outcome(project::OperationOutcome outcome, bool jsonl) {
  bool written = true;
  // The first error of standard output, taken as it happens: later writes may change errno.
  std::optional<std::error_code> output_lost;
  bool alert_lost = false;  // a warning standard error refused
  // The human report quotes names a hostile hand may have written: they never drive the terminal.
  const auto to_output = [&](std::string_view text) {
    const bool done = write_standard_output(jsonl ? std::string(text) : project::escaped_for_terminal(text));
    if (!done && !output_lost) output_lost = last_os_error();
    return done;
  };
  if (jsonl) {
    written = to_output(TARVIX_TRY(operation_outcome_json(outcome)) + "\n");
  } else {
    // One write per message keeps each stream's lines in list order.
    for (const auto& message : outcome.messages) {
      const std::string line = message.text + "\n";
      const bool alert = is_alert(message.severity);
      const bool done = alert ? write_standard_error(line) : to_output(line);
      alert_lost = alert_lost || (alert && !done);
      written = done && written;
    }
  }
  // Only a warning that reached the user names its moves; a lost one leaves them for the next command.
  const project::UnseenNotes& unseen = outcome.unseen_notes;
  if (written && unseen.root) project::settle_what_the_user_saw_if_idle(*unseen.root, unseen.awaiting);
  // The report is lost, the change is not: a run that committed no stage changed nothing.
  const bool changed = outcome.command != project::ProjectCommand::run_possible ||
                       outcome.revision_before != outcome.revision_after;
  // A lost warning ends the command with exit code 1; the report it reached says the change stands.
  if (alert_lost && !output_lost && changed) (void)to_output(project::change_kept_note(outcome.published) + "\n");
  if (!output_lost) return {};
  if (changed) write_standard_error(project::change_kept_note(outcome.published) + "\n");
  return std::unexpected(CoreError::io("standard output", *output_lost));
}

}  // namespace tarvix::cli::big
