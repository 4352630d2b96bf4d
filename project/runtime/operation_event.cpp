/*
 * Converts operation events to JSON and back, and maps their enum values to written names. Every
 * written form goes through write_event_object, so the compact line, the pretty text and the
 * record file share one set of keys. Parsing walks the object against kEventFields, whose row
 * index tells read_event_field which member to fill. The name arrays serve both directions, so
 * their order has to follow the enums they are indexed by.
 */
#include "project/runtime/operation_event.hpp"

#include <array>
#include <span>

#include "core/domain/event_json.hpp"
#include "platform/files.hpp"
#include "platform/json_record.hpp"
#include "platform/json_writer.hpp"
#include "platform/utf8.hpp"
#include "project/runtime/runtime_records.hpp"

namespace tarvix::project {

namespace {

using platform::JsonReader;
using platform::JsonResult;
using platform::JsonWriter;
using platform::ValueSource;

// Indexed by the numeric value of ProjectCommand: approve_thresholds is 3 and finds its name at
// index 3. A new command needs an entry at the same position here and in kCommandDisplayNames. An
// entry left out still compiles, since the array fills up with empty names.
constexpr std::array<std::string_view, 11> kCommandNames = {
    "create", "prepare", "normalize", "approve_thresholds", "import_gene_maps", "import_clusters",
    "score",  "compare", "run_possible", "repair", "configure_calculations"};
// The parser does not accept these spellings. They are hashed into the operation id by
// new_operation_id, so they take part in more than display.
constexpr std::array<std::string_view, 11> kCommandDisplayNames = {
    "Create", "Prepare", "Normalize", "ApproveThresholds", "ImportGeneMaps", "ImportClusters",
    "Score",  "Compare", "RunPossible", "Repair", "ConfigureCalculations"};
// Swapping two entries would still round-trip within one build, because writer and reader share
// the array, but files written earlier would then be read as the wrong state.
constexpr std::array<std::string_view, 7> kStateNames = {"starting",   "running",   "cancelling", "cancelled",
                                                         "committing", "completed", "failed"};
constexpr std::array<std::string_view, 4> kSeverityNames = {"trace", "info", "warning", "error"};
constexpr std::array<std::string_view, 3> kOriginNames = {"cli", "ui", "core"};

template <std::size_t N>
std::string_view name_at(const std::array<std::string_view, N>& names, std::uint8_t code) {
  // Indexing a std::array is unchecked, so a number cast into the enum from elsewhere has to be
  // stopped here: with 11 command names, code 11 faults.
  if (code >= N) fault("enumeration value without a written name");
  return names[code];
}

// Asks core for each name, so the reader accepts exactly what write_event_object emits for a step.
// This relies on the step values running from 0 without gaps.
std::array<std::string_view, core::kAnalysisStepCount> analysis_step_names() {
  std::array<std::string_view, core::kAnalysisStepCount> names{};
  // The 8-bit counter wraps after 255, so the loop ends only while the step count is at most 255.
  for (std::uint8_t code = 0; code < core::kAnalysisStepCount; ++code) {
    names[code] = core::analysis_step_name(static_cast<core::AnalysisStep>(code));
  }
  return names;
}

// ---- Writing --------------------------------------------------------------------------------------

// A path that is not UTF-8 cannot stand in a JSON text: its bytes are written as numbers instead.
void write_failed_input(JsonWriter& writer, const FailedInput& input) {
  writer.begin_object();
  // Exactly one of the two keys is written; read_failed_input rejects a record with both or with
  // neither.
  if (is_valid_utf8(input.file)) {
    writer.key("file");
    writer.string(input.file);
  } else {
    writer.key("file_bytes");
    writer.begin_array();
    // The cast comes first because plain char may be signed: byte 0xFF would otherwise widen from
    // -1 to a huge number, which the 8-bit read in read_path_bytes cannot take back. The path "a"
    // followed by 0xFF becomes [97, 255].
    for (const char byte : input.file) writer.unsigned_integer(static_cast<unsigned char>(byte));
    writer.end_array();
  }
  writer.key("problem");
  writer.string(input.problem);
  if (input.share) {
    writer.key("plates");
    writer.unsigned_integer(input.share->plates);
    writer.key("of");
    writer.unsigned_integer(input.share->of);
  }
  if (!input.plate_columns.empty()) {
    writer.key("plate_columns");
    writer.begin_array();
    for (const std::string& column : input.plate_columns) writer.string(column);
    writer.end_array();
  }
  // Left out when false; the reader starts from false, so the value survives the round trip.
  if (input.beyond_mending) {
    writer.key("beyond_mending");
    writer.boolean(true);
  }
  writer.end_object();
}

// Keys listed as required in kEventFields are written unconditionally. Making one conditional here
// without changing its presence there would produce events that the parser refuses.
void write_event_object(JsonWriter& writer, const OperationEvent& event) {
  writer.begin_object();
  writer.key("protocol_version");
  writer.unsigned_integer(event.protocol_version);
  writer.key("operation_id");
  writer.string(event.operation_id);
  writer.key("sequence");
  writer.unsigned_integer(event.sequence);
  writer.key("project_id");
  writer.string(event.project_id);
  writer.key("observed_revision");
  writer.string(event.observed_revision);
  writer.key("origin");
  writer.string(event_origin_name(event.origin));
  writer.key("command");
  writer.string(project_command_name(event.command));
  writer.key("stage");
  // An event without a stage still carries the key, with null, whereas an absent analysis drops
  // its key altogether.
  if (event.stage) {
    writer.string(project_stage_text(*event.stage));
  } else {
    writer.null();
  }
  writer.key("phase");
  writer.string(event.phase);
  if (event.analysis) {
    writer.key("analysis");
    writer.begin_object();
    writer.key("step");
    writer.string(core::analysis_step_name(event.analysis->step));
    writer.key("instance");
    writer.unsigned_integer(event.analysis->instance);
    writer.key("complete");
    writer.boolean(event.analysis->complete);
    writer.end_object();
  }
  writer.key("progress");
  core::write_progress(writer, event.progress);
  writer.key("severity");
  writer.string(event_severity_name(event.severity));
  writer.key("message");
  writer.string(event.message);
  writer.key("state");
  writer.string(operation_state_name(event.state));
  writer.key("timestamp_unix_millis");
  writer.unsigned_integer_128(event.timestamp_unix_millis);
  writer.key("process_id");
  writer.unsigned_integer(event.process_id);
  if (!event.failed_inputs.empty()) {
    writer.key("failed_inputs");
    writer.begin_array();
    for (const FailedInput& input : event.failed_inputs) write_failed_input(writer, input);
    writer.end_array();
  }
  writer.end_object();
}

std::string event_text(const OperationEvent& event, platform::JsonLayout layout) {
  JsonWriter writer({layout});
  write_event_object(writer, event);
  return writer.take_document();
}

// ---- Reading --------------------------------------------------------------------------------------

template <typename Enum, std::size_t N>
JsonResult<Enum> read_named(ValueSource& source, const std::array<std::string_view, N>& names) {
  // The position of the matched name becomes the enum value: "failed" is at index 6 of kStateNames
  // and so gives OperationState::failed.
  return static_cast<Enum>(TARVIX_TRY(platform::read_unit_enum(source, names)));
}

JsonResult<core::AnalysisStep> read_analysis_step(ValueSource& source) {
  // Built on the first call and kept, so the names are not collected again for each event.
  static const auto names = analysis_step_names();
  return static_cast<core::AnalysisStep>(TARVIX_TRY(platform::read_unit_enum(source, names)));
}

const platform::RecordFields<AnalysisPhase>& analysis_phase_fields() {
  static const auto fields = platform::RecordFields<AnalysisPhase>(platform::struct_expecting("AnalysisPhase"))
                                 .field("step", &AnalysisPhase::step, read_analysis_step)
                                 .field("instance", &AnalysisPhase::instance, platform::read_u64)
                                 .field("complete", &AnalysisPhase::complete, platform::read_bool);
  return fields;
}

JsonResult<std::optional<ProjectStage>> read_optional_stage(ValueSource& source) {
  // The null test has to come before the name is read, since null matches no stage name.
  if (TARVIX_TRY(source.read_null())) return std::nullopt;
  return TARVIX_TRY(read_named<ProjectStage>(source, project_stage_texts));
}

JsonResult<std::optional<AnalysisPhase>> read_optional_analysis(ValueSource& source) {
  if (TARVIX_TRY(source.read_null())) return std::nullopt;
  return TARVIX_TRY(analysis_phase_fields().read(source));
}

// Reverses the byte loop of write_failed_input: [97, 255] becomes a two-byte string. The result is
// not checked for UTF-8, because such paths are the reason for this form.
JsonResult<std::string> read_path_bytes(ValueSource& source) {
  std::string bytes;
  TARVIX_TRY(platform::read_sequence(source, [&](ValueSource& element) -> JsonResult<void> {
    // TARVIX_TRY returns from the lambda, not from the function, which is why the lambda names a
    // result type; the outer TARVIX_TRY then passes the failure on.
    bytes.push_back(static_cast<char>(TARVIX_TRY(platform::read_u8(element))));
    return {};
  }));
  return bytes;
}

// The record as written: "file" or "file_bytes", the share's two counts together or neither.
struct FailedInputRecord {
  // Optional so that a missing key differs from an empty path: "file" given as an empty string
  // still counts as present.
  std::optional<std::string> file;
  std::optional<std::string> file_bytes;
  std::string problem;
  std::optional<std::uint64_t> plates;
  std::optional<std::uint64_t> of;
  std::vector<std::string> plate_columns;
  bool beyond_mending = false;
};

JsonResult<FailedInput> read_failed_input(ValueSource& source) {
  static const auto fields =
      platform::RecordFields<FailedInputRecord>(platform::struct_expecting("FailedInput"))
          .field("file", &FailedInputRecord::file, platform::read_optional<platform::read_string>,
                 platform::FieldPresence::defaulted)
          .field("file_bytes", &FailedInputRecord::file_bytes, read_path_bytes, platform::FieldPresence::defaulted)
          .field("problem", &FailedInputRecord::problem, platform::read_string)
          .field("plates", &FailedInputRecord::plates, platform::read_optional<platform::read_u64>,
                 platform::FieldPresence::defaulted)
          .field("of", &FailedInputRecord::of, platform::read_optional<platform::read_u64>,
                 platform::FieldPresence::defaulted)
          .field("plate_columns", &FailedInputRecord::plate_columns, platform::read_vector<platform::read_string>,
                 platform::FieldPresence::defaulted)
          .field("beyond_mending", &FailedInputRecord::beyond_mending, platform::read_bool,
                 platform::FieldPresence::defaulted);
  FailedInputRecord record = TARVIX_TRY(fields.read(source));
  // Equal presence means both or neither. With this settled, the choice of path below can
  // dereference file_bytes whenever file is absent.
  if (record.file.has_value() == record.file_bytes.has_value())
    return std::unexpected(source.locate(platform::invalid_value_error("a failed input", "one of `file` and `file_bytes`")));
  // A lone "plates" of 3 has no total to relate to and is refused. The construction of the share
  // below tests only plates and relies on this check for of.
  if (record.plates.has_value() != record.of.has_value())
    return std::unexpected(source.locate(platform::invalid_value_error("a failed input", "both `plates` and `of` or neither")));
  FailedInput input;
  input.file = record.file ? *std::move(record.file) : *std::move(record.file_bytes);
  input.problem = std::move(record.problem);
  input.plate_columns = std::move(record.plate_columns);
  input.beyond_mending = record.beyond_mending;
  if (record.plates) input.share = FailedInput::Share{*record.plates, *record.of};
  return input;
}

// A row's position is the index that read_event_field switches on, so inserting a row in the
// middle means renumbering the cases after it. The failed_inputs row is defaulted because the
// writer omits that key when the list is empty.
constexpr std::array<platform::FieldInfo, 17> kEventFields = {{
    {"protocol_version", platform::FieldPresence::required},
    {"operation_id", platform::FieldPresence::required},
    {"sequence", platform::FieldPresence::required},
    {"project_id", platform::FieldPresence::required},
    {"observed_revision", platform::FieldPresence::required},
    {"origin", platform::FieldPresence::required},
    {"command", platform::FieldPresence::required},
    {"stage", platform::FieldPresence::optional},
    {"phase", platform::FieldPresence::required},
    {"analysis", platform::FieldPresence::optional},
    {"progress", platform::FieldPresence::required},
    {"severity", platform::FieldPresence::required},
    {"message", platform::FieldPresence::required},
    {"state", platform::FieldPresence::required},
    {"timestamp_unix_millis", platform::FieldPresence::required},
    {"process_id", platform::FieldPresence::required},
    {"failed_inputs", platform::FieldPresence::defaulted},
}};

// The case numbers are rows of kEventFields. Several fields are plain strings, so a mismatch such
// as exchanging cases 1 and 3 would compile and silently swap the operation and project ids.
JsonResult<void> read_event_field(std::size_t index, ValueSource& source, OperationEvent& event) {
  switch (index) {
    case 0: event.protocol_version = TARVIX_TRY(platform::read_u32(source)); break;
    case 1: event.operation_id = TARVIX_TRY(platform::read_string(source)); break;
    case 2: event.sequence = TARVIX_TRY(platform::read_u64(source)); break;
    case 3: event.project_id = TARVIX_TRY(platform::read_string(source)); break;
    case 4: event.observed_revision = TARVIX_TRY(platform::read_string(source)); break;
    case 5: event.origin = TARVIX_TRY(read_named<EventOrigin>(source, kOriginNames)); break;
    case 6: event.command = TARVIX_TRY(read_named<ProjectCommand>(source, kCommandNames)); break;
    case 7: event.stage = TARVIX_TRY(read_optional_stage(source)); break;
    case 8: event.phase = TARVIX_TRY(platform::read_string(source)); break;
    case 9: event.analysis = TARVIX_TRY(read_optional_analysis(source)); break;
    case 10: event.progress = TARVIX_TRY(core::read_progress(source)); break;
    case 11: event.severity = TARVIX_TRY(read_named<EventSeverity>(source, kSeverityNames)); break;
    case 12: event.message = TARVIX_TRY(platform::read_string(source)); break;
    case 13: event.state = TARVIX_TRY(read_named<OperationState>(source, kStateNames)); break;
    case 14: event.timestamp_unix_millis = TARVIX_TRY(platform::read_u128(source)); break;
    case 15: event.process_id = TARVIX_TRY(platform::read_u32(source)); break;
    case 16: event.failed_inputs = TARVIX_TRY(platform::read_vector<read_failed_input>(source)); break;
    // Reached when the table has a row without a case here.
    default: fault("operation event field out of range");
  }
  return {};
}

}  // namespace

std::string_view project_command_name(ProjectCommand command) {
  return name_at(kCommandNames, static_cast<std::uint8_t>(command));
}
std::string_view project_command_display_name(ProjectCommand command) {
  return name_at(kCommandDisplayNames, static_cast<std::uint8_t>(command));
}
std::string_view operation_state_name(OperationState state) {
  return name_at(kStateNames, static_cast<std::uint8_t>(state));
}
std::string_view event_severity_name(EventSeverity severity) {
  return name_at(kSeverityNames, static_cast<std::uint8_t>(severity));
}
std::string_view event_origin_name(EventOrigin origin) {
  return name_at(kOriginNames, static_cast<std::uint8_t>(origin));
}

// Cancelling and committing count as still under way, like starting and running. A state added to
// the enum is not terminal until it is listed here.
bool is_terminal_state(OperationState state) {
  return state == OperationState::cancelled || state == OperationState::completed || state == OperationState::failed;
}

// Adds the object at the writer's current position and leaves taking the document to the caller,
// so an event can be nested in a larger text.
void write_operation_event_json(JsonWriter& writer, const OperationEvent& event) { write_event_object(writer, event); }

Result<std::string> serialize_operation_event_line(const OperationEvent& event) {
  return event_text(event, platform::JsonLayout::compact);
}

std::string pretty_operation_event_text(const OperationEvent& event) {
  return event_text(event, platform::JsonLayout::pretty);
}

Result<void> write_operation_event_file(const platform::Location& path, const OperationEvent& event) {
  return platform::write_file_atomically(path, pretty_operation_event_text(event));
}

platform::JsonResult<OperationEvent> parse_operation_event(std::string_view text) {
  JsonReader reader(text);
  platform::StreamedJsonSource source(reader);
  // Filled field by field as keys are met. On a failure the function returns the error and the
  // partly filled event is discarded.
  OperationEvent event;
  TARVIX_TRY(platform::read_record_fields(
      source, platform::struct_expecting("OperationEvent"), kEventFields,
      [&](std::size_t index, ValueSource& field) { return read_event_field(index, field, event); }));
  // Without this step, text after the closing brace, such as a second event, would go unnoticed.
  TARVIX_TRY(reader.finish());
  return event;
}

Result<OperationEvent> read_operation_event_file(const platform::Location& path) {
  // Held in a named local because the parser works on a view of these bytes.
  const std::string text = TARVIX_TRY(read_runtime_record(path, kRuntimeRecordLimit));
  auto event = parse_operation_event(text);
  // The parser reports JSON errors, while this function promises core errors, so the failure is
  // converted instead of passed on by TARVIX_TRY.
  if (!event) return std::unexpected(platform::to_core_error(event.error()));
  return std::move(*event);
}

}  // namespace tarvix::project
