/*
 * Builds a project's status snapshot, or its next action alone, from the settings, stage records,
 * runtime status and input tables. The settings load first, since the later reads depend on them;
 * the slower reads then run side by side on worker threads and the rest runs in the calling
 * thread. Stage evaluations become stage rows, and those rows in turn decide the artifact flags
 * and the next action, so these steps must keep that order. Rows and evaluations are paired by
 * index. Nothing is kept between calls.
 */
#include "project/read_model/project_snapshot.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>

#include "core/ingest/manifest.hpp"
#include "core/native/native_table.hpp"
#include "core/native/table_rows.hpp"
#include "platform/door_testing.hpp"
#include "platform/memory.hpp"
#include "platform/project_door.hpp"
#include "platform/path_destination.hpp"
#include "platform/workers.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/effective_configuration.hpp"
#include "project/persistence/plate_list.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/record_files.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/persistence/project_identity.hpp"
#include "project/runtime/runtime_status.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;
using core::AnalysisProfile;

constexpr std::string_view kProgramVersion = "0.1.0";
// Both build_project_snapshot and build_next_actions pass this limit to read_runtime_status, so
// the two ask for the last operation in the same way and agree on the next action.
constexpr std::size_t kSnapshotEventLimit = 100;

// ---- Stage rows --------------------------------------------------------------------------------------

bool is_current_format(const StageManifest& manifest, ProjectStage stage) {
  // All three must match. A manifest that names another stage than the one evaluated is therefore
  // reported as an unsupported format too, not as changed settings.
  return manifest.schema_version == kStageManifestSchemaVersion && manifest.stage == project_stage_text(stage) &&
         manifest.compatibility_version == stage_compatibility_version(stage);
}

// Takes the state shown to the user, which can differ from evaluation.state; the evaluation only
// helps to pick between the texts for a stale stage. Of the listed states, complete is the only
// one without a reason.
std::optional<std::string> stage_reason(StageState state, const StageEvaluation& evaluation) {
  switch (state) {
    case StageState::not_ready: return "Complete the earlier steps first.";
    case StageState::ready: return "Ready to run.";
    case StageState::complete: return std::nullopt;
    case StageState::stale:
      // The most specific cause is tested first: a moved project, then an old format, then the
      // general text. With the general text first, the other two would not be reached.
      if (evaluation.moved_from) return moved_project_text(*evaluation.moved_from, MovedProjectText::stage_reason);
      if (evaluation.manifest && !is_current_format(evaluation.manifest->manifest, evaluation.stage))
        return "These results use an unsupported format. Rerun this step to update them.";
      return "Settings, files, or earlier results have changed. Rerun this step.";
    case StageState::failed: return "This step failed. Previous results were kept.";
  }
  return std::nullopt;
}

// Turns the evaluated state into the shown one, in order of precedence. A complete stage stays
// complete even if the last operation on it failed; a stale stage whose last operation failed is
// shown as failed, which hides the staleness in the row.
StageState final_stage_state(const StageEvaluation& evaluation, const std::optional<OperationEvent>& last_operation) {
  if (evaluation.state == StageState::complete) return StageState::complete;
  // Only the last operation counts, and only for its own stage: a failure in score leaves the row
  // of normalize as evaluated.
  if (last_operation && last_operation->state == OperationState::failed && last_operation->stage == evaluation.stage)
    return StageState::failed;
  // No stage comes before prepare, so not_ready would tell the user to complete earlier steps that
  // do not exist, and choose_next_action would disable the only way to begin.
  if (evaluation.stage == ProjectStage::prepare && evaluation.state == StageState::not_ready) return StageState::ready;
  return evaluation.state;
}

std::uint64_t completed_unix_seconds(const StageManifest& manifest) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // The division drops part seconds: a run started at second 1000 that took 2999 ms gives 1002.
  const unsigned __int128 total = manifest.started_unix_seconds + manifest.elapsed_milliseconds / 1000u;
  return total > max ? max : static_cast<std::uint64_t>(total);
}

// ---- Artifact rows -----------------------------------------------------------------------------------

// The text after the last dot of the file name; none for a name without a dot, a name whose only dot
// leads, and "..".
std::string_view file_extension(std::string_view name) {
  if (name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  // For "plates.v2.csv" this gives "csv". For "plates." it gives an empty view, because the start
  // position equals the length, which substr allows.
  return name.substr(dot + 1);
}

// Fills the counts as far as they come cheaply and leaves them unset otherwise, so a table that
// cannot be opened shows no counts instead of zeros. Other extensions, json among them, get no
// counts here.
void fill_table_counts(ArtifactStatus& row, const platform::Location& place) {
  // Held in a local because file_extension returns a view into the string; a view into a temporary
  // would dangle on the next line.
  const std::string name = place.filename().string();
  const std::string_view extension = file_extension(name);
  if (extension == "tarvixt") {
    auto table = core::open_native_table(place);
    if (!table) return;
    // The row count is the one the table declares, so no rows are read for it.
    row.row_count = table->declared_rows;
    row.column_count = table->columns.size();
  } else if (extension == "csv" || extension == "tsv") {
    auto table = core::open_table_rows(place);
    if (!table) return;
    row.column_count = table->header().size();
    // Reads one row at most, so a large text table is not scanned. A successful read that yields
    // no row proves the count is 0; if there is a row, or the read fails, row_count stays unset,
    // meaning unknown.
    const auto first = core::next_table_text_row(*table);
    if (first && !*first) row.row_count = 0;
  }
}

std::optional<std::string> branch_of(const RegisteredArtifact* registered) {
  if (registered == nullptr || !registered->view_branch) return std::nullopt;
  return std::string(core::branch_name(*registered->view_branch));
}

// Builds one row in two steps: first what the records say, then what the disk shows. The
// evaluation must hold a manifest, as it is dereferenced without a check; build_artifact_rows
// skips evaluations that have none.
ArtifactStatus artifact_row(const platform::OpenFolder& root, const StageEvaluation& evaluation, const StageStatus& stage_row,
                            const RecordedFile& output, AnalysisProfile profile) {
  ArtifactStatus row;
  row.id = output.first;
  const fs::path recorded(output.first);
  // A recorded path that ends in a slash has no file name, so the whole recorded text serves as
  // the name instead of an empty one.
  row.logical_name = recorded.has_filename() ? recorded.filename().string() : output.first;
  row.path = (root / recorded).shown();
  row.stage = evaluation.stage;
  const RegisteredArtifact* registered = find_registered_artifact(output.first);
  row.branch = branch_of(registered);
  row.profile = profile;
  // This is the hash of the stage's manifest, so all outputs of one stage share a revision. The
  // content hash below is the one recorded for the single output; it is not computed again here.
  row.revision = evaluation.manifest->sha256;
  // Both flags follow the shown state of the stage, not the file. For a failed stage valid and
  // stale are both false, even if its evaluation was stale.
  row.valid = stage_row.state == StageState::complete;
  row.stale = stage_row.state == StageState::stale;
  row.content_hash = output.second;
  // A record the registry does not know, or one that leads out of the project, is shown as missing.
  if (registered == nullptr) return row;
  const auto destination = platform::where_place_leads(root / recorded);
  if (!destination || destination->leading_out) return row;
  // Looked at through the door: a part swapped for a link since the check above is refused there.
  const auto status = platform::status_through_door(root / recorded, true);
  // The size stays 0 when the status cannot be read or the entry is not a regular file.
  if (status && S_ISREG(status->st_mode)) row.size_bytes = static_cast<std::uint64_t>(status->st_size);
  fill_table_counts(row, root / recorded);
  return row;
}

// ---- Input summary, settings, component states -----------------------------------------------------

// What the prepared plate list says, as the input summary shows it: nothing when it cannot be read.
void summarise_plate_list(const platform::OpenFolder& root, InputSummary& summary) {
  auto list = read_prepared_plate_list(root);
  if (!list) return;
  const std::vector<core::ManifestRecord>& records = list->records;
  for (const auto& record : records) summary.source_plates.push_back(record.source_plate);
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(summary.source_plates.begin(), summary.source_plates.end());
  summary.source_plates.erase(std::unique(summary.source_plates.begin(), summary.source_plates.end()),
                              summary.source_plates.end());
  // Both counts are of records, not of distinct plates: records for plates A, B and A give the
  // list A, B but a count of 3.
  summary.plate_count = records.size();
  summary.source_file_count = records.size();
}

// The reads of the snapshot, done side by side: each is read-only and independent of the others. The
// input summary cannot fail; the others keep their results so that the first failure in the order of
// the build is the one reported, whichever finished first.
struct SnapshotReads {
  // Each task writes its own members and no other task touches them, which is why no lock is
  // needed. Both optionals are filled once the tasks are done, and build_project_snapshot
  // dereferences them without a check.
  InputSummary input_summary;
  std::optional<Result<std::vector<StageEvaluation>>> evaluations;
  std::optional<Result<RuntimeStatus>> runtime;
};

SnapshotReads read_snapshot_sources(const platform::OpenFolder& root, const ProjectConfig& config, bool deep,
                                    const std::vector<StageEvaluation>* evaluated) {
  SnapshotReads reads;
  reads.input_summary.phenotype = config.phenotype;
  const std::array<std::function<void()>, 4> tasks = {
      [&] { summarise_plate_list(root, reads.input_summary); },
      [&] {
        reads.input_summary.gene_map_rows =
            count_table_rows(registered_artifact_path(root, ArtifactKind::GeneMapInput));
      },
      [&] {
        reads.input_summary.cluster_assignments =
            count_table_rows(registered_artifact_path(root, ArtifactKind::ClusterInput));
      },
      [&] {
        // Evaluations given by the caller are copied and `deep` then has no effect. The runtime
        // status is read after them in the same task, so these two reads are not side by side.
        if (evaluated != nullptr)
          reads.evaluations.emplace(*evaluated);
        else
          reads.evaluations.emplace(evaluate_stage_states(root, config, deep));
        reads.runtime.emplace(read_runtime_status(root, kSnapshotEventLimit));
      },
  };
  // The tasks refer to locals of this function, so all of them must have ended before it returns.
  platform::WorkerPool::shared_default().for_each_index(tasks.size(), [&](std::size_t i) { tasks[i](); });
  return reads;
}

// Each absent fix takes the default of the profile that governs it: the replicate fixes the project's,
// the Z-reporting fixes the Z-QC section's, the replicate minimum the scoring section's.
CalculationSettings resolve_calculation_settings(const ProjectConfig& config) {
  // The project, Z-QC and scoring profiles can differ, so a single set of defaults would not do.
  // The profile reported in the result is the project's alone.
  const CalculationSettings project = default_calculation_settings(config.profile);
  const CalculationSettings z_qc = default_calculation_settings(config.z_qc.profile);
  const CalculationSettings scoring = default_calculation_settings(config.scoring.profile);
  CalculationSettings settings;
  settings.profile = config.profile;
  // value_or separates an absent fix from one set to false: an explicit false stays false even
  // where the profile's default is true.
  settings.check_all_replicates = config.z_qc.check_all_replicates.value_or(project.check_all_replicates);
  settings.use_available_replicates = config.z_qc.use_available_replicates.value_or(project.use_available_replicates);
  settings.respect_batch_grouping = config.z_qc.respect_batch_grouping.value_or(project.respect_batch_grouping);
  settings.retain_untestable_replicates =
      config.plate_qc.retain_untestable_replicates.value_or(project.retain_untestable_replicates);
  // This fix is stored in the scoring section but falls back to the project profile; of the
  // scoring fixes here, only the replicate minimum uses the scoring profile's default.
  settings.count_available_replicates =
      config.scoring.count_available_replicates.value_or(project.count_available_replicates);
  settings.report_unassessed_z = config.z_qc.report_unassessed_z.value_or(z_qc.report_unassessed_z);
  settings.require_informative_z = config.z_qc.require_informative_z.value_or(z_qc.require_informative_z);
  settings.minimum_z_coverage_percent =
      config.z_qc.minimum_z_coverage_percent.value_or(z_qc.minimum_z_coverage_percent);
  settings.minimum_experimental_replicates =
      config.scoring.minimum_experimental_replicates.value_or(scoring.minimum_experimental_replicates);
  return settings;
}

// Decides whether the recorded component hashes may be compared at all. It makes the same format
// check as is_current_format and also asks for at least one hash. If it fails, the components are
// reported as stale and the snapshot is still built.
bool normalize_manifest_trusted(const StageManifest& manifest) {
  return manifest.schema_version == kStageManifestSchemaVersion && manifest.stage == "normalize" &&
         manifest.compatibility_version == stage_compatibility_version(ProjectStage::normalize) &&
         !manifest.component_configuration_hashes.empty();
}

Result<std::map<std::string, std::string>> normalize_component_states(const platform::OpenFolder& root, const ProjectConfig& config) {
  const auto current = TARVIX_TRY(compute_component_configuration_hashes(config, ProjectStage::normalize));
  std::map<std::string, std::string> states;
  const platform::Location manifest_path = stage_manifest_path(root, ProjectStage::normalize);
  // If the existence check itself fails, the manifest counts as absent. The early return leaves
  // each component missing, so the rule for condition_mw_variance at the end does not turn its
  // state into stale.
  if (!platform::entry_exists(manifest_path, true).value_or(false)) {
    for (const auto& [name, hash] : current) states.emplace(name, "missing");
    return states;
  }
  // Unlike an absent manifest, one that exists but cannot be read fails the whole call.
  const StageManifest manifest = TARVIX_TRY(read_stage_manifest_file(manifest_path));
  const bool trusted = normalize_manifest_trusted(manifest);
  // The names come from the current configuration, so a component found only in the manifest is
  // left out. One that the manifest lacks, or holds with another hash, becomes stale.
  for (const auto& [name, hash] : current) {
    const auto recorded = manifest.component_configuration_hashes.find(name);
    const bool complete = trusted && recorded != manifest.component_configuration_hashes.end() && recorded->second == hash;
    states.emplace(name, complete ? "complete" : "stale");
  }
  // condition_mw_variance may be complete only while plate_mann_whitney is. With its own hash
  // matching but plate_mann_whitney stale, it is turned to stale; the index operator also adds the
  // entry if the name was not in the map.
  const auto mann_whitney = states.find("plate_mann_whitney");
  if (mann_whitney == states.end() || mann_whitney->second != "complete") states["condition_mw_variance"] = "stale";
  return states;
}

// Looks at the evaluated states, so a stale stage that its row shows as failed still counts. An
// empty list gives true.
bool no_stage_stale(const std::vector<StageEvaluation>& evaluations) {
  return std::none_of(evaluations.begin(), evaluations.end(),
                      [](const StageEvaluation& evaluation) { return evaluation.state == StageState::stale; });
}

}  // namespace

CalculationSettings default_calculation_settings(core::AnalysisProfile profile) {
  CalculationSettings settings{.profile = profile};
  core::set_profile_fix_defaults(profile, settings);
  return settings;
}

// Gives one row per evaluation in the same order. That order has to be the stage order, because
// downstream_stale and choose_next_action both read position as "earlier" and "later".
std::vector<StageStatus> build_stage_rows(const std::vector<StageEvaluation>& evaluations,
                                          const std::optional<OperationEvent>& last_operation, AnalysisProfile profile,
                                          const platform::OpenFolder& root) {
  std::vector<StageStatus> rows;
  for (std::size_t index = 0; index < evaluations.size(); ++index) {
    const StageEvaluation& evaluation = evaluations[index];
    StageStatus row;
    row.stage = evaluation.stage;
    row.state = final_stage_state(evaluation, last_operation);
    row.manifest = stage_manifest_path(root, evaluation.stage).shown();
    row.profile = profile;
    // Without a manifest the hash, the outputs and the completion time stay empty, while the
    // manifest path above is still given. A stale or failed stage that has one goes on listing its
    // earlier outputs.
    if (evaluation.manifest) {
      const StageManifest& manifest = evaluation.manifest->manifest;
      row.configuration_hash = manifest.configuration_hash;
      for (const auto& output : manifest.outputs) row.artifact_paths.push_back((root / output.first).shown());
      row.completed_unix_seconds = completed_unix_seconds(manifest);
    }
    // Must follow the assignment of row.state, so that the text fits the state shown and not the
    // one evaluated.
    row.reason = stage_reason(row.state, evaluation);
    // Covers later stages only: if the third of five is the only stale one, the first two rows get
    // true and the rest false. For the last row the range is empty, which gives false.
    row.downstream_stale = std::any_of(evaluations.begin() + static_cast<std::ptrdiff_t>(index) + 1, evaluations.end(),
                                       [](const StageEvaluation& later) { return later.state == StageState::stale; });
    rows.push_back(std::move(row));
  }
  return rows;
}

// Suggests the first stage that is not complete, so later stages wait for it; when all are
// complete the list is empty. The switch sets the command, the label and, except for normalize,
// the file the step needs.
std::vector<NextAction> choose_next_action(const std::vector<StageStatus>& rows, const platform::OpenFolder& root) {
  const auto row = std::find_if(rows.begin(), rows.end(),
                                [](const StageStatus& status) { return status.state != StageState::complete; });
  if (row == rows.end()) return {};
  NextAction action;
  switch (row->stage) {
    case ProjectStage::prepare:
      action.command = ProjectCommand::prepare;
      action.label = "Prepare plate inputs";
      action.required_path = registered_artifact_path(root, ArtifactKind::PlateInputs).shown();
      break;
    case ProjectStage::normalize:
      action.command = ProjectCommand::normalize;
      action.label = "Normalize and calculate QC";
      break;
    case ProjectStage::thresholds:
      action.command = ProjectCommand::approve_thresholds;
      action.label = "Review and approve curation thresholds";
      action.required_path = registered_artifact_path(root, ArtifactKind::ThresholdSelection).shown();
      action.requires_approval = true;
      break;
    case ProjectStage::score:
      action.command = ProjectCommand::score;
      action.label = "Map genes and calculate scores";
      action.required_path = registered_artifact_path(root, ArtifactKind::GeneMapInput).shown();
      break;
    case ProjectStage::compare:
      action.command = ProjectCommand::compare;
      action.label = "Compare profiles";
      action.required_path = registered_artifact_path(root, ArtifactKind::ClusterInput).shown();
      break;
  }
  // A ready, stale or failed stage can be run. A not_ready one is still suggested, but disabled
  // and with its reason.
  action.enabled = row->state != StageState::not_ready;
  action.reason = row->reason;
  const bool replaces = row->state == StageState::stale || row->state == StageState::failed;
  // Leftover outputs also call for force, so even a ready stage needs it when its files are
  // already there. The disk is not looked at when the state alone decides.
  action.requires_force = replaces || stage_outputs_present(root, row->stage);
  return {std::move(action)};
}

std::vector<ArtifactStatus> build_artifact_rows(const std::vector<StageEvaluation>& evaluations,
                                                const std::vector<StageStatus>& rows, AnalysisProfile profile,
                                                const platform::OpenFolder& root) {
  std::vector<ArtifactStatus> artifacts;
  // Stops at the shorter list, so an evaluation without a matching row is left out instead of read
  // past the end.
  for (std::size_t index = 0; index < evaluations.size() && index < rows.size(); ++index) {
    const StageEvaluation& evaluation = evaluations[index];
    if (!evaluation.manifest) continue;
    for (const auto& output : evaluation.manifest->manifest.outputs)
      artifacts.push_back(artifact_row(root, evaluation, rows[index], output, profile));
  }
  // Sorting puts equal paths side by side for the removal below. Because the sort is stable, the
  // row kept for a path listed by two stages is the one from the earlier evaluation.
  std::stable_sort(artifacts.begin(), artifacts.end(),
                   [](const ArtifactStatus& a, const ArtifactStatus& b) { return a.path.compare(b.path) < 0; });
  artifacts.erase(std::unique(artifacts.begin(), artifacts.end(),
                              [](const ArtifactStatus& a, const ArtifactStatus& b) { return a.path.compare(b.path) == 0; }),
                  artifacts.end());
  return artifacts;
}

std::uint64_t count_table_rows(const platform::Location& path) {
  if (!platform::entry_exists(path, true).value_or(false)) return 0;
  // A JSON table gives all its rows or none, so its elements are only counted, not kept.
  if (file_extension(path.filename().string()) == "json")
    return core::count_json_array_file_elements(path).value_or(0);
  auto table = core::open_table_rows(path);
  if (!table) return 0;
  std::uint64_t count = 0;
  for (;;) {
    const auto row = core::next_table_text_row(*table);
    // Ends both at the end of the table and at a row that cannot be read: if the fourth row fails,
    // the result is 3.
    if (!row || !*row) return count;
    ++count;
  }
}

Result<ProjectSnapshot> build_project_snapshot(const platform::OpenFolder& root, bool deep,
                                               const std::vector<StageEvaluation>* evaluated,
                                               const std::string* revision) {
  // The revision is taken before anything it vouches for is read: a draft built from these settings
  // and checked against it under the lock is refused when another command changed the project in
  // between, never applied over that change. A settings file that cannot be read is still the failure
  // reported first.
  std::optional<Result<std::string>> taken;
  if (revision == nullptr) taken.emplace(compute_project_revision(root));
  const ProjectConfig config = TARVIX_TRY(load_project_config(root));
  platform::reach_pause_point("project-settings-read", root.path().string());
  SnapshotReads reads = read_snapshot_sources(root, config, deep, evaluated);
  ProjectSnapshot snapshot;
  // The results are unwrapped in a fixed order, revision, evaluations, runtime, which settles the
  // error reported when several reads fail. `taken` is dereferenced only when no revision was
  // passed, the same condition under which it was filled.
  snapshot.revision = revision != nullptr ? *revision : TARVIX_TRY(std::move(*taken));
  const auto evaluations = TARVIX_TRY(std::move(*reads.evaluations));
  auto runtime = TARVIX_TRY(std::move(*reads.runtime));
  snapshot.active_operation = std::move(runtime.active_event);
  // The rows must be ready before the artifacts and next actions, which both read snapshot.stages.
  snapshot.stages = build_stage_rows(evaluations, runtime.last_operation_event, config.profile, root);
  snapshot.artifacts = build_artifact_rows(evaluations, snapshot.stages, config.profile, root);
  snapshot.input_summary = std::move(reads.input_summary);
  snapshot.next_actions = choose_next_action(snapshot.stages, root);
  snapshot.calculation_settings = resolve_calculation_settings(config);
  snapshot.project_root = root.path();
  snapshot.project_id = compute_project_id(root);
  snapshot.tarvix_version = std::string(kProgramVersion);
  snapshot.profile = config.profile;
  snapshot.integrity_ok = no_stage_stale(evaluations);
  // This is the last step that can fail; an error here discards everything gathered above.
  snapshot.normalize_component_states = TARVIX_TRY(normalize_component_states(root, config));
  snapshot.compatibility_deviations = list_compatibility_deviations(config);
  // The plate list and the stage records were read on the workers and freed into their heaps; their
  // pages go back now, so that what the command does with the snapshot does not stack on them.
  platform::return_free_heap_memory();
  return snapshot;
}

// Takes no revision and reads no normalize component states, so problems there, which would fail
// the snapshot, do not fail this call.
Result<std::vector<NextAction>> build_next_actions(const platform::OpenFolder& root) {
  const ProjectConfig config = TARVIX_TRY(load_project_config(root));
  const auto evaluations = TARVIX_TRY(evaluate_stage_states(root, config, false));
  const auto runtime = TARVIX_TRY(read_runtime_status(root, kSnapshotEventLimit));
  return choose_next_action(build_stage_rows(evaluations, runtime.last_operation_event, config.profile, root), root);
}

// The constructor is private, so a project is first made here, from a folder that did open. The
// restored count and the warnings are left at 0 and empty for the caller to fill in.
std::expected<ResolvedProject, std::error_code> ResolvedProject::open(const std::filesystem::path& resolved_root) {
  auto opened = platform::OpenFolder::open(resolved_root);
  if (!opened) return std::unexpected(opened.error());
  return ResolvedProject(*std::move(opened));
}

Result<ProjectSnapshot> build_project_snapshot_with_recovery_note(const ResolvedProject& project,
                                                                  const std::vector<StageEvaluation>* evaluated,
                                                                  const std::string* revision) {
  ProjectSnapshot snapshot = TARVIX_TRY(build_project_snapshot(project.root, false, evaluated, revision));
  // build_project_snapshot leaves diagnostics empty, so these notes are the whole list. They can
  // be moved out because the vector is a temporary that lives until the loop ends.
  for (core::Diagnostic& note : recovery_diagnostics(project.restored_transactions, project.recovery_warnings))
    snapshot.diagnostics.push_back(std::move(note));
  return snapshot;
}

// Two restored transactions and one warning give two notes, with the count first; the number
// restored does not change how many notes there are. With nothing restored and no warnings the
// list is empty.
std::vector<core::Diagnostic> recovery_diagnostics(std::size_t restored_transactions,
                                                   const std::vector<std::string>& recovery_warnings) {
  const auto warning = [](std::string message) {
    core::Diagnostic note;
    note.code = core::DiagnosticCode::RUNTIME_RECOVERY;
    note.severity = core::DiagnosticSeverity::warning;
    note.message = std::move(message);
    return note;
  };
  std::vector<core::Diagnostic> notes;
  if (restored_transactions > 0) {
    notes.push_back(warning(fmt::format(
        "restored {} abandoned operation transaction(s) to the last committed project state",
        restored_transactions)));
  }
  for (const std::string& text : recovery_warnings) notes.push_back(warning(text));
  return notes;
}

}  // namespace tarvix::project
