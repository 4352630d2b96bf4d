// One event of a project operation and its value types, with their written names, and the three JSON
// forms of an event: the compact line of "events.jsonl", the pretty record of "active.json" and
// "last-operation.json", and the strict reader that takes either form back.
// Thread-safety: plain values and stateless codecs; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/event.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/runtime/project_stage.hpp"
#include "platform/json_reader.hpp"

namespace tarvix::platform {
class JsonWriter;
}

namespace tarvix::project {

enum class ProjectCommand : std::uint8_t {
  create,
  prepare,
  normalize,
  approve_thresholds,
  import_gene_maps,
  import_clusters,
  score,
  compare,
  run_possible,
  repair,
  configure_calculations,
};

enum class OperationState : std::uint8_t { starting, running, cancelling, cancelled, committing, completed, failed };

enum class EventSeverity : std::uint8_t { trace, info, warning, error };

enum class EventOrigin : std::uint8_t { cli, ui, core };

// The snake_case name written in files ("approve_thresholds") and the name the starting event and
// the operation id use ("ApproveThresholds").
std::string_view project_command_name(ProjectCommand command);
std::string_view project_command_display_name(ProjectCommand command);
std::string_view operation_state_name(OperationState state);
std::string_view event_severity_name(EventSeverity severity);
std::string_view event_origin_name(EventOrigin origin);

// Cancelled, completed and failed end an operation.
bool is_terminal_state(OperationState state);

// The run of one analysis step within an operation.
struct AnalysisPhase {
  core::AnalysisStep step = core::AnalysisStep::parse_plate_files;
  std::uint64_t instance = 0;  // numbered from 0 in the order the operation's steps start
  bool complete = false;       // true from the event that reports the step's end
  friend bool operator==(const AnalysisPhase&, const AnalysisPhase&) = default;
};

inline constexpr std::uint32_t kRuntimeProtocolVersion = 1;

// An input a failed operation could not read, and what is wrong with it, kept as data so that a
// later command names the file to mend without reading it back from a message.
struct FailedInput {
  // The path's own bytes: below the project root for a file inside it (so that a copied or moved
  // project names its own copy), else canonical; events written before inputs were recorded relative to
  // the root hold absolute paths only.
  std::string file;
  std::string problem;  // what was found in it ("\"5 kg\"", "(8, 12)") or the error's text
  // For a plate of another size than others: how many plates share its size, of how many imported.
  struct Share {
    std::uint64_t plates = 0;
    std::uint64_t of = 0;
    friend bool operator==(const Share&, const Share&) = default;
  };
  std::optional<Share> share;
  // When no plate file has the project's phenotype column: the columns the plates have, as printed
  // (the project's setting is what to change, not the file).
  std::vector<std::string> plate_columns;
  // The data lacks what the step needs: no edit of this input mends it, so the step is not offered again.
  bool beyond_mending = false;
  friend bool operator==(const FailedInput&, const FailedInput&) = default;
};

struct OperationEvent {
  std::uint32_t protocol_version = kRuntimeProtocolVersion;
  std::string operation_id;
  std::uint64_t sequence = 0;
  std::string project_id;
  std::string observed_revision;
  EventOrigin origin = EventOrigin::cli;
  ProjectCommand command = ProjectCommand::create;
  std::optional<ProjectStage> stage;
  std::string phase;
  std::optional<AnalysisPhase> analysis;
  core::Progress progress = core::Progress::indeterminate();
  EventSeverity severity = EventSeverity::info;
  std::string message;
  OperationState state = OperationState::starting;
  unsigned __int128 timestamp_unix_millis = 0;
  std::uint32_t process_id = 0;
  // Written only when there are any ("failed_inputs"); a path that is not UTF-8 as its byte values.
  std::vector<FailedInput> failed_inputs;
  friend bool operator==(const OperationEvent&, const OperationEvent&) = default;
};

// The compact one-line form, without a line end.
Result<std::string> serialize_operation_event_line(const OperationEvent& event);
// The event's object into a writer of either layout; every form of an event is written by it.
void write_operation_event_json(platform::JsonWriter& writer, const OperationEvent& event);
// The pretty form (two spaces per level, no line end after the last brace).
std::string pretty_operation_event_text(const OperationEvent& event);
// Writes the pretty form with the replacing atomic write.
Result<void> write_operation_event_file(const platform::Location& path, const OperationEvent& event);

// Reads an event in either form; whitespace may surround it, nothing else may follow it.
platform::JsonResult<OperationEvent> parse_operation_event(std::string_view text);
// Reads a record file of at most kRuntimeRecordLimit bytes: a file that cannot be read (or is
// larger) is CoreError::Io at the path, a reader failure CoreError::Serialization.
Result<OperationEvent> read_operation_event_file(const platform::Location& path);

}  // namespace tarvix::project
