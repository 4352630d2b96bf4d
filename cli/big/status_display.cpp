/*
 * Renders project snapshots as text and runs the polling loop that decides when to print them.
 * Each poll builds a new snapshot and reduces it to a small key; only when that key differs from
 * the last one shown is the snapshot rendered and written. The pretty form is handed to the
 * snapshot's own JSON writer, while the JSON Lines and human forms are put together here and share
 * the same words for stage states. Nothing is kept between polls except the last key shown, which
 * is local to the loop.
 */
#include "cli/big/status_display.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>

#include "cli/big/console.hpp"
#include "cli/big/event_output.hpp"
#include "core/domain/event_json.hpp"
#include "platform/json_writer.hpp"
#include "platform/paths.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/runtime/message_path.hpp"
#include "project/read_model/snapshot_json.hpp"

namespace tarvix::cli::big {

using platform::JsonWriter;
using project::OperationEvent;
using project::ProjectSnapshot;

namespace {

// Slept after a poll has finished, so the time between two polls is this pause plus the time the
// poll itself took.
constexpr std::chrono::milliseconds kWatchPause{250};

// What a watch compares between polls: the revision and the active operation's id, sequence and state.
struct ChangeKey {
  struct Operation {
    std::string operation_id;
    std::uint64_t sequence = 0;
    project::OperationState state = project::OperationState::starting;
    friend bool operator==(const Operation&, const Operation&) = default;
  };
  std::string revision;
  // Empty while no operation is active, so the start and the end of an operation each change the
  // key even if the revision stays the same.
  std::optional<Operation> operation;
  friend bool operator==(const ChangeKey&, const ChangeKey&) = default;
};

// The event's phase, message and progress are not part of the key: a change in them is shown only
// when the sequence, state, id or revision changes with it.
ChangeKey change_key(const ProjectSnapshot& snapshot) {
  ChangeKey key{snapshot.revision, std::nullopt};
  if (const auto& event = snapshot.active_operation) {
    key.operation = ChangeKey::Operation{event->operation_id, event->sequence, event->state};
  }
  return key;
}

// The display's own words for stage states: a stage that cannot run yet is "missing", one that can is
// "waiting".
std::string_view state_word(project::StageState state) {
  // Indexed by the numeric value of the state, so the words must stay in the order of the
  // StageState enumerators, and a new enumerator needs a word here.
  constexpr std::array<std::string_view, 5> words = {"missing", "waiting", "complete", "stale", "failed"};
  return words[static_cast<std::size_t>(state)];
}

// Puts the separator before an item once there is text already, so {"a=x", "b=y"} gives "a=x,
// b=y", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The event's JSON members and values with every object's members in ascending byte order.
void write_sorted_event(JsonWriter& writer, const OperationEvent& event) {
  // The order comes from the order of the calls below, so a new member has to be inserted at its
  // sorted place: "operation_id" stands before "origin" because 'p' sorts before 'r'.
  writer.begin_object();
  // An absent analysis leaves its key out altogether, whereas an absent stage further down is
  // written as null.
  if (event.analysis) {
    writer.key("analysis");
    writer.begin_object();
    writer.key("complete");
    writer.boolean(event.analysis->complete);
    writer.key("instance");
    writer.unsigned_integer(event.analysis->instance);
    writer.key("step");
    writer.string(core::analysis_step_name(event.analysis->step));
    writer.end_object();
  }
  writer.key("command");
  writer.string(project::project_command_name(event.command));
  writer.key("message");
  writer.string(event.message);
  writer.key("observed_revision");
  writer.string(event.observed_revision);
  writer.key("operation_id");
  writer.string(event.operation_id);
  writer.key("origin");
  writer.string(project::event_origin_name(event.origin));
  writer.key("phase");
  writer.string(event.phase);
  writer.key("process_id");
  writer.unsigned_integer(event.process_id);
  writer.key("progress");
  // The nested progress object is written by a shared function, so the sorted order has to be
  // asked for here to hold inside it too.
  core::write_progress(writer, event.progress, core::ProgressKeyOrder::sorted);
  writer.key("project_id");
  writer.string(event.project_id);
  writer.key("protocol_version");
  writer.unsigned_integer(event.protocol_version);
  writer.key("sequence");
  writer.unsigned_integer(event.sequence);
  writer.key("severity");
  writer.string(project::event_severity_name(event.severity));
  writer.key("stage");
  if (event.stage) {
    writer.string(project::project_stage_text(*event.stage));
  } else {
    writer.null();
  }
  writer.key("state");
  writer.string(project::operation_state_name(event.state));
  writer.key("timestamp_unix_millis");
  writer.unsigned_integer_128(event.timestamp_unix_millis);
  writer.end_object();
}

// Takes only the manifest, stage and state from the row. The other members describe the whole
// project and are repeated for each stage, so that a line can be read without its neighbours.
// These keys too are sorted by the order of the calls.
Result<std::string> stage_json_line(const ProjectSnapshot& snapshot, const project::StageStatus& row) {
  JsonWriter writer;
  writer.begin_object();
  writer.key("active_operation");
  if (snapshot.active_operation) {
    write_sorted_event(writer, *snapshot.active_operation);
  } else {
    writer.null();
  }
  writer.key("compatibility_deviations");
  writer.begin_array();
  for (const auto& deviation : snapshot.compatibility_deviations) writer.string(deviation);
  writer.end_array();
  writer.key("manifest");
  // The one step here that can fail; the error also drops the lines status_json_lines has gathered
  // so far.
  TARVIX_TRY(writer.path(row.manifest.native()));
  writer.key("normalize_component_states");
  writer.begin_object();
  // A std::map of std::string keys is already in ascending byte order.
  for (const auto& [name, state] : snapshot.normalize_component_states) {
    writer.key(name);
    writer.string(state);
  }
  writer.end_object();
  writer.key("revision");
  writer.string(snapshot.revision);
  writer.key("stage");
  writer.string(project::project_stage_text(row.stage));
  writer.key("state");
  writer.string(state_word(row.state));
  writer.end_object();
  return writer.take_document() + "\n";
}

// The json flag wins if both flags are set; with neither, the human form is used, the only one of
// the three that cannot return an error.
Result<std::string> status_text(const ProjectSnapshot& snapshot, bool json, bool jsonl) {
  if (json) return status_pretty_json(snapshot);
  if (jsonl) return status_json_lines(snapshot);
  return status_human_lines(snapshot);
}

}  // namespace

Result<std::string> status_pretty_json(const ProjectSnapshot& snapshot) {
  JsonWriter writer({platform::JsonLayout::pretty});
  TARVIX_TRY(project::write_project_snapshot_json(snapshot, writer));
  return writer.take_document() + "\n";
}

Result<std::string> status_json_lines(const ProjectSnapshot& snapshot) {
  std::string lines;
  for (const auto& row : snapshot.stages) lines += TARVIX_TRY(stage_json_line(snapshot, row));
  return lines;
}

// The active line and the deviations line appear only when there is something to say, but the
// component line is written even when there are no components and then ends after its colon and
// space.
std::string status_human_lines(const ProjectSnapshot& snapshot) {
  std::string text;
  for (const auto& row : snapshot.stages) {
    text += std::string(project::project_stage_text(row.stage)) + ": " + std::string(state_word(row.state)) + " (" +
            project::shown_in_message(row.manifest) + ")\n";
  }
  text += "revision: " + snapshot.revision + "\n";
  if (const auto& event = snapshot.active_operation) {
    text += "active: " + std::string(debug_event_origin(event->origin)) + " " +
            std::string(project::project_command_display_name(event->command)) + " " + event->phase + " " +
            event->message + "\n";
  }
  std::vector<std::string> components;
  for (const auto& [name, state] : snapshot.normalize_component_states) components.push_back(name + "=" + state);
  text += "Normalize component states: " + joined(components) + "\n";
  if (!snapshot.compatibility_deviations.empty()) {
    text += "Compatibility deviations: " + joined(snapshot.compatibility_deviations) + "\n";
  }
  return text;
}

Result<void> show_project_status(const project::ResolvedProject& project, bool watch, bool json, bool jsonl) {
  // Empty until something has been printed, so the first key differs from it and the first poll
  // prints.
  std::optional<ChangeKey> shown;
  while (true) {
    const ProjectSnapshot snapshot = TARVIX_TRY(project::build_project_snapshot_with_recovery_note(project));
    ChangeKey key = change_key(snapshot);
    if (key != shown) {
      std::string text = TARVIX_TRY(status_text(snapshot, json, jsonl));
      // A recorded input behind a link leading out is said, as the reason its stages are out of date.
      if (!json && !jsonl)
        for (const std::string& link : TARVIX_TRY(project::recorded_input_links_leading_out(project.root)))
          text += link + "\n";
      // Text and link lines go out in one write, after each step that can fail, so a poll that
      // fails prints nothing of its own.
      write_standard_output(text);
      if (!watch) return {};
      shown = std::move(key);
    }
    // Reached only when watching, since without watch the first poll prints and returns above.
    std::this_thread::sleep_for(kWatchPause);
  }
}

}  // namespace tarvix::cli::big
