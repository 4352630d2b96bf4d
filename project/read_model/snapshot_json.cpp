/*
 * Writes the project snapshot as JSON by passing one writer through a function for each part, in a
 * fixed member order. Most part functions write their own key and expect the writer to stand
 * inside an open object; the calculation settings function writes a bare object, so its caller
 * supplies the key. Functions that may write a path return a Result, and a failure goes straight
 * up through TARVIX_TRY without closing the objects and arrays already begun. The text is
 * therefore complete only when write_project_snapshot_json succeeds.
 */
#include "project/read_model/snapshot_json.hpp"

#include "core/domain/domain_json.hpp"

namespace tarvix::project {

using platform::JsonWriter;

namespace {

// Keeps the key present with null when there is no path, so a reader finds the same members in
// each record. Only the branch with a path can fail.
Result<void> write_optional_path_member(JsonWriter& writer, std::string_view key,
                                        const std::optional<std::filesystem::path>& path) {
  if (path) return write_path_member(writer, key, path->native());
  writer.key(key);
  writer.null();
  return {};
}

}  // namespace

// Uses the text that stands for the profile in files, so the snapshot and the stored settings name
// a profile alike.
void write_profile_member(JsonWriter& writer, std::string_view key, core::AnalysisProfile profile) {
  write_text_member(writer, key, core::analysis_profile_file_text(profile));
}

// Writes no key of its own, which lets the same object serve as a member value or as a whole
// document. A caller that embeds it must write the key first.
void write_calculation_settings_json(const CalculationSettings& settings, JsonWriter& writer) {
  writer.begin_object();
  write_profile_member(writer, "profile", settings.profile);
  write_bool_member(writer, "check_all_replicates", settings.check_all_replicates);
  write_bool_member(writer, "use_available_replicates", settings.use_available_replicates);
  write_bool_member(writer, "respect_batch_grouping", settings.respect_batch_grouping);
  write_bool_member(writer, "retain_untestable_replicates", settings.retain_untestable_replicates);
  write_bool_member(writer, "count_available_replicates", settings.count_available_replicates);
  write_bool_member(writer, "report_unassessed_z", settings.report_unassessed_z);
  write_bool_member(writer, "require_informative_z", settings.require_informative_z);
  write_unsigned_member(writer, "minimum_z_coverage_percent", settings.minimum_z_coverage_percent);
  write_unsigned_member(writer, "minimum_experimental_replicates", settings.minimum_experimental_replicates);
  writer.end_object();
}

// Unlike the settings function it writes its key itself, so it can be called only while an object
// is open, and a key written by the caller as well would break the JSON.
void write_input_summary_json(const InputSummary& summary, JsonWriter& writer) {
  writer.key("input_summary");
  writer.begin_object();
  write_text_list_member(writer, "source_plates", summary.source_plates);
  write_text_member(writer, "phenotype", summary.phenotype);
  write_unsigned_member(writer, "plate_count", summary.plate_count);
  write_unsigned_member(writer, "source_file_count", summary.source_file_count);
  write_unsigned_member(writer, "gene_map_rows", summary.gene_map_rows);
  write_unsigned_member(writer, "cluster_assignments", summary.cluster_assignments);
  writer.end_object();
}

// Writes one object per stage in the order of the span, and an empty array when there are no
// stages. Both the manifest and the artifact paths can stop the write.
Result<void> write_stage_statuses_json(std::span<const StageStatus> stages, JsonWriter& writer) {
  writer.key("stages");
  writer.begin_array();
  for (const auto& stage : stages) {
    writer.begin_object();
    write_text_member(writer, "stage", project_stage_text(stage.stage));
    write_text_member(writer, "state", stage_state_text(stage.state));
    // A failure here returns with this object and the stages array still open, so nothing more may
    // be written to the same writer as if the document were whole.
    TARVIX_TRY(write_path_member(writer, "manifest", stage.manifest.native()));
    write_profile_member(writer, "profile", stage.profile);
    write_optional_text_member(writer, "configuration_hash", stage.configuration_hash);
    writer.key("artifact_paths");
    writer.begin_array();
    // Array elements carry no key, hence the writer's own path call in place of write_path_member.
    for (const auto& path : stage.artifact_paths) TARVIX_TRY(writer.path(path.native()));
    writer.end_array();
    write_optional_text_member(writer, "reason", stage.reason);
    write_bool_member(writer, "downstream_stale", stage.downstream_stale);
    write_optional_unsigned_member(writer, "completed_unix_seconds", stage.completed_unix_seconds);
    writer.end_object();
  }
  writer.end_array();
  return {};
}

// One object per artifact, in span order. The `id` written here is the one an artifact page or
// histogram query passes back to name its artifact, so it must go out unchanged.
Result<void> write_artifact_statuses_json(std::span<const ArtifactStatus> artifacts, JsonWriter& writer) {
  writer.key("artifacts");
  writer.begin_array();
  for (const auto& artifact : artifacts) {
    writer.begin_object();
    write_text_member(writer, "id", artifact.id);
    write_text_member(writer, "logical_name", artifact.logical_name);
    TARVIX_TRY(write_path_member(writer, "path", artifact.path.native()));
    write_text_member(writer, "stage", project_stage_text(artifact.stage));
    write_optional_text_member(writer, "branch", artifact.branch);
    write_profile_member(writer, "profile", artifact.profile);
    write_text_member(writer, "revision", artifact.revision);
    // `valid` and `stale` are written independently; neither is derived from the other here.
    write_bool_member(writer, "valid", artifact.valid);
    write_bool_member(writer, "stale", artifact.stale);
    write_unsigned_member(writer, "size_bytes", artifact.size_bytes);
    // Hash, row count and column count may be unknown for an artifact; they then appear as null,
    // which keeps an unknown count apart from a count of 0.
    write_optional_text_member(writer, "content_hash", artifact.content_hash);
    write_optional_unsigned_member(writer, "row_count", artifact.row_count);
    write_optional_unsigned_member(writer, "column_count", artifact.column_count);
    writer.end_object();
  }
  writer.end_array();
  return {};
}

// Each diagnostic is laid out by the core writer, so a change of its members belongs there; the
// first one that fails ends the array early.
Result<void> write_snapshot_diagnostics_json(std::span<const core::Diagnostic> diagnostics, JsonWriter& writer) {
  writer.key("diagnostics");
  writer.begin_array();
  for (const auto& diagnostic : diagnostics) TARVIX_TRY(core::write_diagnostic(writer, diagnostic));
  writer.end_array();
  return {};
}

// Keeps the order of the actions as given and writes disabled ones too, with `enabled` false and
// the reason if there is one.
Result<void> write_next_actions_json(std::span<const NextAction> actions, JsonWriter& writer) {
  writer.key("next_actions");
  writer.begin_array();
  for (const auto& action : actions) {
    writer.begin_object();
    write_text_member(writer, "command", project_command_name(action.command));
    write_text_member(writer, "label", action.label);
    write_bool_member(writer, "enabled", action.enabled);
    write_optional_text_member(writer, "reason", action.reason);
    TARVIX_TRY(write_optional_path_member(writer, "required_path", action.required_path));
    write_bool_member(writer, "requires_approval", action.requires_approval);
    write_bool_member(writer, "requires_force", action.requires_force);
    writer.end_object();
  }
  writer.end_array();
  return {};
}

// The key is written in both cases, so an idle project shows null and not a missing member.
void write_active_operation_json(const std::optional<OperationEvent>& event, JsonWriter& writer) {
  writer.key("active_operation");
  if (event) {
    write_operation_event_json(writer, *event);
  } else {
    writer.null();
  }
}

// The map iterates in ascending key order, so equal states produce equal text whatever order they
// were inserted in. An empty map gives an empty object.
void write_component_states_json(const std::map<std::string, std::string>& states, JsonWriter& writer) {
  writer.key("normalize_component_states");
  writer.begin_object();
  for (const auto& [name, state] : states) write_text_member(writer, name, state);
  writer.end_object();
}

// The order of these calls is the order of members in the output, so moving a call changes the
// text for every consumer that compares or embeds it.
Result<void> write_project_snapshot_json(const ProjectSnapshot& snapshot, JsonWriter& writer) {
  writer.begin_object();
  // The settings writer starts directly with its object, so the key has to be written here; the
  // part functions called further down bring their own.
  writer.key("calculation_settings");
  write_calculation_settings_json(snapshot.calculation_settings, writer);
  TARVIX_TRY(write_path_member(writer, "project_root", snapshot.project_root.native()));
  write_text_member(writer, "project_id", snapshot.project_id);
  write_text_member(writer, "revision", snapshot.revision);
  write_text_member(writer, "tarvix_version", snapshot.tarvix_version);
  write_profile_member(writer, "profile", snapshot.profile);
  write_input_summary_json(snapshot.input_summary, writer);
  TARVIX_TRY(write_stage_statuses_json(snapshot.stages, writer));
  TARVIX_TRY(write_artifact_statuses_json(snapshot.artifacts, writer));
  TARVIX_TRY(write_snapshot_diagnostics_json(snapshot.diagnostics, writer));
  TARVIX_TRY(write_next_actions_json(snapshot.next_actions, writer));
  write_active_operation_json(snapshot.active_operation, writer);
  write_bool_member(writer, "integrity_ok", snapshot.integrity_ok);
  write_component_states_json(snapshot.normalize_component_states, writer);
  write_text_list_member(writer, "compatibility_deviations", snapshot.compatibility_deviations);
  // Reached only when each fallible part succeeded, so a closed outer object marks a complete
  // snapshot.
  writer.end_object();
  return {};
}

}  // namespace tarvix::project
