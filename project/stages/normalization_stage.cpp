#include "project/stages/normalization_stage.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/analysis/parallel_step.hpp"
#include "core/domain/domain_json.hpp"
#include "core/domain/plate_key.hpp"
#include "core/ingest/manifest.hpp"
#include "core/ingest/plate_import.hpp"
#include "core/native/dataset_cache.hpp"
#include "core/settings/import_settings.hpp"
#include "core/settings/normalization_settings.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/workers.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/export/export_file.hpp"
#include "project/read_model/export_policy.hpp"
#include "project/persistence/effective_configuration.hpp"
#include "project/persistence/metadata_files.hpp"
#include "project/persistence/operation_stage_run.hpp"
#include "project/persistence/plate_list.hpp"
#include "project/persistence/record_files.hpp"
#include "project/persistence/stage_commit.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/persistence/stage_states.hpp"
#include "project/runtime/message_path.hpp"
#include "project/stages/normalization_table.hpp"
#include "project/stages/stage_adapter.hpp"
#include "project/stages/stage_adapters.hpp"
#include "project/stages/stage_warnings.hpp"

namespace tarvix::project {

namespace {

namespace fs = std::filesystem;
using core::Branch;

// The five records a fresh run saves, in the stage's output order.
struct SavedRecords {
  platform::Location imported;
  platform::Location normalized;
  platform::Location import_metadata;
  platform::Location normalization_metadata;
  platform::Location normalization_table;

  explicit SavedRecords(const platform::OpenFolder& root)
      : imported(registered_artifact_path(root, ArtifactKind::ImportedCache)),
        normalized(registered_artifact_path(root, ArtifactId(ArtifactKind::NormalizedCache, Branch::original))),
        import_metadata(registered_artifact_path(root, ArtifactKind::ImportMetadata)),
        normalization_metadata(
            registered_artifact_path(root, ArtifactId(ArtifactKind::NormalizationMetadata, Branch::original))),
        normalization_table(
            registered_artifact_path(root, ArtifactId(ArtifactKind::NormalizationTable, Branch::original))) {}

  std::vector<platform::Location> in_output_order() const {
    return {imported, normalized, import_metadata, normalization_metadata, normalization_table};
  }
};

// The plate files the datasets were imported from, as the commit records them, each with the hash of
// the bytes imported from it.
struct ImportedPlates {
  std::vector<platform::Location> files;
  std::vector<core::ManifestInputDigest> digests;

  // `file`: where the plate was read, beneath the root or outside it.
  void add(platform::Location file, std::string hash, std::optional<core::OpenedFileStamp> opened = std::nullopt) {
    digests.push_back(core::ManifestInputDigest{file.shown(), std::move(hash), opened});
    files.push_back(std::move(file));
  }
};

// What quality control runs on, and what the summary and the commit report of how it came.
struct StageData {
  core::NormalizedDataset normalized;
  std::uint64_t imported_observed = 0;
  StageCounts counts;
  StageWarnings warnings;
  bool reused = false;
  std::optional<core::ManifestInputDigest> decoded_plate_list;
  ImportedPlates plates;
  // The digests of the imported and normalized caches, taken as they were written; none when reused.
  std::vector<WrittenOutputDigest> written_caches;
};

bool same_path(const platform::Location& a, const platform::Location& b) {
  return platform::compare_path_components(a.shown().native(), b.shown().native()) == 0;
}

std::optional<std::string> component_hash(const std::map<std::string, std::string>& hashes, const std::string& name) {
  const auto found = hashes.find(name);
  return found == hashes.end() ? std::nullopt : std::optional<std::string>(found->second);
}

const RecordedFile* first_output_naming(const StageManifest& manifest, const platform::OpenFolder& root, const platform::Location& record) {
  for (const RecordedFile& output : manifest.outputs)
    if (same_path(root / output.first, record)) return &output;
  return nullptr;
}

// The plate list as this run reads it: its records, and the digest of the bytes they were decoded from.
struct ReadPlateList {
  core::ReadManifest list;
  core::ManifestInputDigest digest;
};

// The hashes the normalize manifest records for the bytes imported from the listed plate files, in list
// order; none when it records other files, or none at all (an earlier version recorded no plate file,
// so what it imported cannot be known).
std::optional<std::vector<std::string_view>> imported_plate_hashes(const StageManifest& manifest,
                                                                   const platform::OpenFolder& root,
                                                                   std::span<const core::ManifestRecord> listed) {
  const std::size_t declared = stage_definition(ProjectStage::normalize).records.size();
  if (listed.empty() || manifest.inputs.size() != declared + listed.size()) return std::nullopt;
  std::vector<std::string_view> hashes;
  hashes.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const RecordedFile& recorded = manifest.inputs[declared + i];
    if (platform::compare_path_components(recorded.first, recorded_input_path(root, core::plate_file_place(listed[i])).native()) != 0)
      return std::nullopt;
    hashes.push_back(recorded.second);
  }
  return hashes;
}

// The SHA-256 of each listed plate file's bytes now, with the stamp of the descriptor hashed, in list
// order, hashed side by side; none for a file that cannot be read through (the import that follows names
// it). Cancellation ends the stage.
Result<std::vector<std::optional<core::FileDigest>>> hash_plate_files_now(StageOperation& operation,
                                                                          std::span<const core::ManifestRecord> listed) {
  return run_with_stage_adapter(operation, ProjectStage::normalize, [&](const core::AnalysisContext& context) {
    return core::run_parallel_step<std::optional<core::FileDigest>>(
        context, core::AnalysisStep::hash_file, listed.size(),
        [&](std::size_t item, core::AnalysisProgress& progress) -> Result<std::optional<core::FileDigest>> {
          auto hash = core::hash_file_as_opened(core::plate_file_place(listed[item]),
                                                core::AnalysisContext{context.cancel, nullptr});
          core::advance_analysis_progress(progress, 1);
          if (hash) return std::optional<core::FileDigest>(*std::move(hash));
          if (hash.error().kind() == ErrorKind::Cancelled) return std::unexpected(std::move(hash).error());
          return std::optional<core::FileDigest>();
        });
  });
}

// The plate files with the hashes of their bytes, when every listed file still holds the very bytes the
// saved datasets were imported from; none as soon as one differs. The plate list names paths, not
// contents, and a file edited in place can keep its length and time: only its bytes tell.
Result<std::optional<ImportedPlates>> plates_as_imported(StageOperation& operation, const platform::OpenFolder& root,
                                                         const StageManifest& manifest,
                                                         std::span<const core::ManifestRecord> listed) {
  const auto imported = imported_plate_hashes(manifest, root, listed);
  if (!imported) return std::nullopt;
  std::vector<std::optional<core::FileDigest>> now = TARVIX_TRY(hash_plate_files_now(operation, listed));
  ImportedPlates plates;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (!now[i] || now[i]->sha256 != (*imported)[i]) return std::nullopt;
    plates.add(core::plate_file_place(listed[i]), std::move(now[i]->sha256), now[i]->opened);
  }
  return plates;
}

// The saved datasets when nothing the reuse rule compares has changed; none as soon as something
// differs. Failing to read, parse or hash what it compares ends the stage.
Result<std::optional<StageData>> saved_stage_data(StageOperation& operation, const platform::OpenFolder& root,
                                                  const ProjectConfig& config, const ReadPlateList& plate_list) {
  const platform::Location manifest_path = stage_manifest_path(root, ProjectStage::normalize);
  if (!platform::entry_exists(manifest_path, true).value_or(false)) return std::nullopt;
  const StageManifest manifest = TARVIX_TRY(read_stage_manifest_file(manifest_path));
  const auto current = TARVIX_TRY(compute_component_configuration_hashes(config, ProjectStage::normalize));
  if (manifest.schema_version != kStageManifestSchemaVersion || manifest.stage != "normalize" ||
      manifest.compatibility_version != stage_compatibility_version(ProjectStage::normalize))
    return std::nullopt;
  if (component_hash(manifest.component_configuration_hashes, "normalized_data") !=
      component_hash(current, "normalized_data"))
    return std::nullopt;
  const platform::Location list_path = registered_artifact_path(root, ArtifactKind::PlateInputs);
  if (!is_listed_plate_input(manifest.inputs, root, list_path, plate_list.digest.file_hash)) return std::nullopt;
  std::optional<ImportedPlates> plates = TARVIX_TRY(plates_as_imported(operation, root, manifest, plate_list.list.records));
  if (!plates) return std::nullopt;

  const SavedRecords saved(root);
  std::string imported_hash;
  for (const platform::Location& record : saved.in_output_order()) {
    const RecordedFile* recorded = first_output_naming(manifest, root, record);
    if (recorded == nullptr || !platform::entry_exists(record, true).value_or(false)) return std::nullopt;
    const std::string hash = TARVIX_TRY(core::hash_file_sha256(record));
    if (hash != recorded->second) return std::nullopt;
    if (same_path(record, saved.imported)) imported_hash = hash;
  }

  auto imported = TARVIX_TRY(core::take_imported_cache_stage(TARVIX_TRY(core::read_dataset_cache(saved.imported))));
  core::StoredDataset stored = TARVIX_TRY(core::read_dataset_cache(saved.normalized));
  const auto* normalized = std::get_if<core::StoredDataset::Normalized>(&stored.value);
  if (normalized == nullptr) return std::unexpected(core::take_normalized_cache_stage(std::move(stored)).error());
  const core::NormalizationConfig& applied = normalized->dataset.normalization;
  if (applied.profile != config.profile || applied.edge_effect_method != config.normalization.edge_effect_method)
    return std::nullopt;
  // Data imported for another phenotype or under other import settings is imported again.
  if (imported.import_configuration != config.import || imported.dataset.data.phenotype != config.phenotype)
    return std::nullopt;
  if (normalized->provenance.parent_artifact_hash != imported_hash) return std::nullopt;

  StageData data;
  data.imported_observed = core::count_observed_values_imported(imported.dataset);
  data.normalized = std::move(std::get<core::StoredDataset::Normalized>(stored.value).dataset);
  data.reused = true;
  data.plates = *std::move(plates);
  data.decoded_plate_list = plate_list.digest;
  return data;
}

void count_diagnostics(std::span<const core::Diagnostic> diagnostics, StageCounts& counts) {
  for (const core::Diagnostic& diagnostic : diagnostics) {
    ++counts.diagnostic_count;
    if (diagnostic.severity == core::DiagnosticSeverity::warning) ++counts.warning_count;
  }
}

// The same failure with the plate it concerns named beside its own text: the file the plate was
// imported from and its key, so that the user knows which of the screen's files to look at.
CoreError naming_plate(const CoreError& error, const core::PlateKey& key, std::span<const core::ManifestRecord> records) {
  const auto record = std::find_if(records.begin(), records.end(),
                                   [&](const core::ManifestRecord& listed) { return core::plate_key(listed) == key; });
  if (record == records.end()) return core::naming_failed_plate(error, key, std::nullopt);
  return core::naming_failed_plate(error, key, record->path);
}

// The import, with what was found in the plate files a failure concerns named on lines before the
// error, as the flat commands name them: the user is sent to the file to mend, not only to the
// symptom. The files are noted for the failure's event, where `big next` finds them.
// A phenotype no plate file has is the project's setting to change, not a file to mend: what the project
// asks for, what the plates have, and where the setting lies.
std::string phenotype_missing_line(const platform::OpenFolder& root, const ProjectConfig& config,
                                   std::span<const std::string> columns) {
  std::string named;
  for (const std::string& column : columns) named += (named.empty() ? "" : ", ") + column;
  return "no plate file has the project's phenotype column " + platform::quote_shell_argument(config.phenotype) +
         "; the plates have the columns " + named + "; the phenotype is set in " +
         canonical_in_message(registered_artifact_path(root, ArtifactKind::ProjectFile)) +
         " (\"phenotype\", and \"phenotype\" under \"import\")";
}

// Each listed plate file's path as the plate list names it: one inside the project by its path below the
// root, so that a record of it names the copy in a project copied or moved whole.
std::unordered_map<std::string, std::string> plate_paths_as_listed(const platform::OpenFolder& root,
                                                                   std::span<const core::ManifestRecord> listed) {
  std::unordered_map<std::string, std::string> as_listed;
  for (const core::ManifestRecord& record : listed)
    as_listed.emplace(record.path.native(), recorded_input_path(root, core::plate_file_place(record)).native());
  return as_listed;
}

Result<core::PlateImportResult> import_naming_failed_file(StageOperation& operation, OperationContext& context,
                                                          const platform::OpenFolder& root,
                                                          const ReadPlateList& plate_list, const ProjectConfig& config,
                                                          std::optional<std::uint64_t> threads) {
  std::vector<core::FailedPlateFile> failed_files;
  auto imported = run_with_stage_adapter(operation, ProjectStage::normalize, [&](const core::AnalysisContext& analysis) {
    return core::import_plate_dataset(plate_list.list.records, config.import, threads, analysis,
                                      core::PlateFileHashing::on, &failed_files);
  });
  if (imported) return imported;
  const std::unordered_map<std::string, std::string> as_listed = plate_paths_as_listed(root, plate_list.list.records);
  std::vector<FailedInput> inputs;
  for (const core::FailedPlateFile& failed : failed_files) {
    if (!failed.found.empty())
      (void)emit_operation_message(context, EventSeverity::error, core::failed_plate_file_line(failed));
    const auto listed = as_listed.find(failed.file.native());
    FailedInput input;
    input.file = listed == as_listed.end() ? failed.file.native() : listed->second;
    input.problem = failed.found.empty() ? imported.error().message() : failed.found;
    input.plate_columns = failed.plate_columns;
    if (!failed.plate_columns.empty())
      (void)emit_operation_message(context, EventSeverity::error, phenotype_missing_line(root, config, failed.plate_columns));
    if (failed.share) input.share = FailedInput::Share{failed.share->plates, failed.share->of};
    inputs.push_back(std::move(input));
  }
  note_failed_inputs(context, std::move(inputs));
  return imported;
}

// The plate files named in what the import gives as the plate list names them: one inside the project
// by its path below the root. Where the project lies is no part of what it imported, and its folder's
// name need not even be text (a byte that is not UTF-8), which a dataset cache cannot store.
void name_plate_files_as_listed(core::PlateImportResult& imported, const platform::OpenFolder& root,
                                std::span<const core::ManifestRecord> listed) {
  const std::unordered_map<std::string, std::string> as_listed = plate_paths_as_listed(root, listed);
  const auto rename = [&](std::string& path) {
    if (const auto found = as_listed.find(path); found != as_listed.end()) path = found->second;
  };
  for (core::Plate& plate : imported.dataset.data.plates)
    if (plate.provenance) rename(plate.provenance->source_path);
  for (core::Diagnostic& diagnostic : imported.diagnostics)
    if (diagnostic.path) rename(*diagnostic.path);
}

Result<StageData> import_and_normalize(StageOperation& operation, OperationContext& operation_context,
                                       const platform::OpenFolder& root, const ProjectConfig& config,
                                       const ReadPlateList& plate_list, std::optional<std::uint64_t> threads,
                                       bool replace) {
  TARVIX_TRY(operation.emit_step_event_unless_cancelled(ProjectStage::normalize, "import", "importing plate files"));
  FreshImport fresh{TARVIX_TRY(import_naming_failed_file(operation, operation_context, root, plate_list, config, threads)),
                    plate_list.digest};
  name_plate_files_as_listed(fresh.imported, root, plate_list.list.records);
  TARVIX_TRY(operation.check_operation_cancellation());
  std::optional<core::PlateKey> failing_plate;
  auto normalized =
      run_with_stage_adapter(operation, ProjectStage::normalize, [&](const core::AnalysisContext& context) {
        return core::normalize_imported_artifact(fresh.imported.dataset, config.normalization, context,
                                                 &failing_plate);
      });
  if (!normalized && failing_plate && normalized.error().kind() != ErrorKind::Cancelled)
    return std::unexpected(naming_plate(normalized.error(), *failing_plate, plate_list.list.records));
  if (!normalized) return std::unexpected(std::move(normalized).error());
  core::NormalizationRun normalization = *std::move(normalized);
  TARVIX_TRY(operation.emit_step_event_unless_cancelled(ProjectStage::normalize, "save_normalization",
                                                        "saving imported and normalised data"));

  StageData data;
  // One digest per listed plate, in the list's order.
  const std::span<const core::ManifestRecord> listed = plate_list.list.records;
  if (fresh.imported.input_digests.size() != listed.size())
    return std::unexpected(CoreError::internal_invariant("the import must hash every listed plate file"));
  for (std::size_t i = 0; i < listed.size(); ++i) {
    core::ManifestInputDigest& plate = fresh.imported.input_digests[i];
    data.plates.add(core::plate_file_place(listed[i]), std::move(plate.file_hash), plate.opened);
  }
  count_diagnostics(fresh.imported.diagnostics, data.counts);
  count_diagnostics(normalization.diagnostics, data.counts);
  data.warnings.note(fresh.imported.diagnostics);
  data.warnings.note(normalization.diagnostics);
  data.imported_observed = core::count_observed_values_imported(fresh.imported.dataset);
  data.written_caches =
      TARVIX_TRY(save_normalization_outputs(operation, root, fresh, normalization, config, replace));
  data.normalized = std::move(normalization.dataset);
  data.decoded_plate_list = std::move(fresh.plate_list);
  return data;
}

// The audit the run will export once its command's changes are committed: checked against the export
// policy and the Z switch before the stage's work, and computed before the commit.
struct PendingZAudit {
  ExportDestination destination;
  core::ZQcResult audit;
};

// Judged first, while the stage can still fail as a whole; the publication judges it again.
Result<std::optional<ExportDestination>> check_z_audit_destination(const platform::OpenFolder& root,
                                                                   const std::optional<fs::path>& requested,
                                                                   const ProjectConfig& config, bool replace) {
  if (!requested) return std::nullopt;
  ExportDestination destination = TARVIX_TRY(enter_export_destination(root, *requested));
  if (!config.qc_components.z_normality)
    return std::unexpected(
        CoreError::invalid_configuration("--export-z-audit requires the z_normality QC component to be enabled"));
  TARVIX_TRY(check_export_target_before_commit(root, destination, replace));
  return destination;
}

Result<std::optional<PendingZAudit>> prepare_z_audit(StageOperation& operation,
                                                     std::optional<ExportDestination> destination,
                                                     const ProjectConfig& config,
                                                     const core::NormalizedDataset& dataset) {
  if (!destination) return std::nullopt;
  core::ZQcResult audit = TARVIX_TRY(compute_z_audit_with_progress(operation, dataset, config.z_qc));
  return PendingZAudit{*std::move(destination), std::move(audit)};
}

// Publishes the audit beneath its folder, held and judged again now.
CommittedExport publish_z_audit(const platform::OpenFolder& root, PendingZAudit pending, bool replace) {
  return [root, pending = std::move(pending), replace](
             const std::shared_ptr<OperationContext>& context) -> Result<std::vector<fs::path>> {
    OperationStageRun operation(context);
    const auto published = [&]() -> Result<void> {
      const HeldExportTarget held = TARVIX_TRY(hold_export_target(root, pending.destination));
      return write_z_audit_with_progress(operation, held.place, pending.destination.path, pending.audit, replace,
                                         &root);
    }();
    if (!published) return std::unexpected(stage_changes_kept(published.error(), ProjectStage::normalize));
    return std::vector<fs::path>{pending.destination.path};
  };
}

std::string summary_text(const StageData& data, const platform::OpenFolder& root, const core::QcComponentConfig& components) {
  const auto flag = [](bool value) { return value ? "true" : "false"; };
  const platform::Location summary = registered_artifact_path(root, ArtifactId(ArtifactKind::QcSummary, Branch::original));
  return "normalization and compact QC complete: " + std::to_string(data.counts.diagnostic_count) + " diagnostics (" +
         std::to_string(data.counts.warning_count) + " warnings), " +
         std::to_string(data.counts.dropped_observation_count) +
         " observations dropped, normalized_data_reused=" + flag(data.reused) +
         "\nQC summary: " + canonical_in_message(summary) +
         "\ncomponents: z_normality=" + flag(components.z_normality) +
         ", plate_mann_whitney=" + flag(components.plate_mann_whitney) +
         ", condition_mw_variance=" + flag(components.condition_mw_variance) +
         ", direct_variance=" + flag(components.direct_variance);
}

// Where every warning of the stage is kept: the import's and the normalization's in their metadata,
// quality control's in the QC summary beside the plates they concern.
std::string normalization_warning_records_text(const platform::OpenFolder& root) {
  const SavedRecords saved(root);
  return "all of them are listed under \"diagnostics\" in " + canonical_in_message(saved.import_metadata) + " and " +
         canonical_in_message(saved.normalization_metadata) + ", except those of quality control, kept in " +
         canonical_in_message(registered_artifact_path(root, ArtifactId(ArtifactKind::QcSummary, Branch::original)));
}

}  // namespace

Result<platform::JsonValue> stage_metadata_value(std::span<const core::Diagnostic> diagnostics,
                                                 platform::JsonValue effective_configuration) {
  return platform::JsonValue(platform::JsonObject{
      {"diagnostics", TARVIX_TRY(core::diagnostics_to_json_value(diagnostics))},
      {"effective_configuration", std::move(effective_configuration)},
  });
}

bool is_listed_plate_input(std::span<const RecordedFile> inputs, const platform::OpenFolder& root, const platform::Location& plate_list,
                           std::string_view current_hash) {
  for (const RecordedFile& input : inputs)
    if (same_path(root / input.first, plate_list) && input.second == current_hash) return true;
  return false;
}

std::pair<std::uint64_t, std::uint64_t> count_qc_diagnostics(const core::QcComponentsResult& result) {
  StageCounts counts;
  if (const auto* z = result.z_normality.value()) count_diagnostics(z->diagnostics, counts);
  if (const auto* plate_qc = result.plate_mann_whitney.value()) count_diagnostics(plate_qc->diagnostics, counts);
  return {counts.warning_count, counts.diagnostic_count};
}

Result<std::vector<WrittenOutputDigest>> save_normalization_outputs(StageOperation& operation, const platform::OpenFolder& root,
                                                                    FreshImport& fresh,
                                                                    core::NormalizationRun& normalization,
                                                                    const ProjectConfig& config, bool replace) {
  const SavedRecords saved(root);
  std::vector<WrittenOutputDigest> caches;
  const auto write_caches = [&]() -> Result<void> {
    const std::string& manifest_hash = fresh.plate_list.file_hash;
    std::string imported_hash = TARVIX_TRY(core::write_hashed_imported_dataset_cache(
        saved.imported, std::move(fresh.imported.dataset), config.profile, config.import,
        core::ArtifactProvenance{std::nullopt, manifest_hash, std::nullopt, std::nullopt}, replace));
    caches.push_back(note_written_output(saved.imported, imported_hash));
    core::StoredDataset stored = core::build_normalized_stored_dataset(
        std::move(normalization.dataset),
        core::ArtifactProvenance{std::move(imported_hash), manifest_hash, std::nullopt, std::nullopt});
    const auto written = core::write_hashed_dataset_cache(saved.normalized, stored, replace);
    normalization.dataset = std::move(std::get<core::StoredDataset::Normalized>(stored.value).dataset);
    caches.push_back(note_written_output(saved.normalized, TARVIX_TRY(written)));
    return {};
  };
  // The metadata texts (every diagnostic of the import and the normalization) take long to render and
  // need nothing the caches do, so they are rendered beside the caches' writing; the files are still
  // written one after the other, in the same order.
  struct MetadataTexts {
    std::string import;
    std::string normalization;
  };
  const auto render_metadata = [&]() -> Result<MetadataTexts> {
    MetadataTexts texts;
    texts.import = stage_metadata_text(
        TARVIX_TRY(stage_metadata_value(fresh.imported.diagnostics, core::roro_config_to_json_value(config.import))));
    platform::JsonValue applied = TARVIX_TRY(core::serialize_normalization_config_value(normalization.configuration));
    texts.normalization =
        stage_metadata_text(TARVIX_TRY(stage_metadata_value(normalization.diagnostics, std::move(applied))));
    return texts;
  };
  const auto save = [&]() -> Result<void> {
    std::optional<Result<void>> cached;
    std::optional<Result<MetadataTexts>> rendered;
    platform::WorkerPool::shared_default().for_each_index(2, [&](std::size_t task) {
      if (task == 0)
        cached.emplace(write_caches());
      else
        rendered.emplace(render_metadata());
    });
    TARVIX_TRY(std::move(*cached));
    const MetadataTexts texts = TARVIX_TRY(std::move(*rendered));
    TARVIX_TRY(write_stage_metadata_text(saved.import_metadata, replace, texts.import));
    TARVIX_TRY(write_normalization_table(root, Branch::original, normalization.reports, replace));
    TARVIX_TRY(write_stage_metadata_text(saved.normalization_metadata, replace, texts.normalization));
    return {};
  };
  const auto saving = [&](const core::AnalysisContext& context) -> Result<void> {
    return run_own_analysis_step(context, core::AnalysisStep::write_cache, save);
  };
  TARVIX_TRY(run_with_stage_adapter(operation, ProjectStage::normalize, saving));
  return caches;
}

Result<void> run_normalize_stage(const platform::OpenFolder& root, const std::optional<fs::path>& z_audit,
                                 std::optional<std::uint64_t> threads, bool replace,
                                 const std::shared_ptr<OperationContext>& context, EarlierStages earlier,
                                 std::vector<CommittedExport>* after_commit) {
  if (z_audit && after_commit == nullptr)
    return std::unexpected(CoreError::internal_invariant("the Z audit is published only after a commit"));
  OperationStageRun operation(context);
  const StageRun run = TARVIX_TRY(begin_stage_run(root, ProjectStage::normalize, replace, operation, earlier));
  const ProjectConfig& config = run.config;
  std::optional<ExportDestination> audit_destination =
      TARVIX_TRY(check_z_audit_destination(root, z_audit, config, replace));

  // Read once: the reuse rule compares its digest and its plate files, and the import decodes it.
  ReadPlateList plate_list{TARVIX_TRY(read_prepared_plate_list(root)), {}};
  plate_list.digest = {registered_artifact_path(root, ArtifactKind::PlateInputs).shown(), plate_list.list.file_sha256,
                       plate_list.list.opened};
  std::optional<StageData> reused;
  if (replace) reused = TARVIX_TRY(saved_stage_data(operation, root, config, plate_list));
  if (reused) {
    TARVIX_TRY(operation.emit_step_event_unless_cancelled(ProjectStage::normalize, "reuse",
                                                          "using saved imported and normalised data"));
  }
  StageData data = reused ? std::move(*reused)
                          : TARVIX_TRY(import_and_normalize(operation, *context, root, config, plate_list, threads,
                                                            replace));

  TARVIX_TRY(operation.check_operation_cancellation());
  TARVIX_TRY(
      operation.emit_step_event_unless_cancelled(ProjectStage::normalize, "qc", "calculating quality-control results"));
  const SavedRecords saved(root);
  const WrittenOutputDigest* written_normalized = data.written_caches.empty() ? nullptr : &data.written_caches.back();
  const core::QcComponentsResult qc = TARVIX_TRY(compute_original_qc_with_progress(
      operation, saved.normalized, written_normalized, data.normalized, config.z_qc, config.plate_qc,
      config.qc_components));
  std::optional<PendingZAudit> pending_audit =
      TARVIX_TRY(prepare_z_audit(operation, std::move(audit_destination), config, data.normalized));

  const auto [qc_warnings, qc_diagnostics] = count_qc_diagnostics(qc);
  if (const auto* z = qc.z_normality.value()) data.warnings.note(z->diagnostics);
  if (const auto* plate_qc = qc.plate_mann_whitney.value()) data.warnings.note(plate_qc->diagnostics);
  data.counts.warning_count += qc_warnings;
  data.counts.diagnostic_count += qc_diagnostics;
  const QcTablesWritten tables = TARVIX_TRY(write_original_qc_tables_with_progress(operation, root, qc, replace));
  std::vector<platform::Location> outputs = saved.in_output_order();
  outputs.insert(outputs.end(), tables.written.begin(), tables.written.end());
  const std::uint64_t normalized_observed = core::count_observed_values_normalized(data.normalized);
  data.counts.dropped_observation_count =
      data.imported_observed > normalized_observed ? data.imported_observed - normalized_observed : 0;

  std::vector<core::ManifestInputDigest> decoded = std::move(data.plates.digests);
  if (data.decoded_plate_list) decoded.push_back(*data.decoded_plate_list);
  TARVIX_TRY(operation.check_operation_cancellation());
  TARVIX_TRY(commit_stage_outputs(run, config, data.plates.files, outputs, data.counts, decoded, tables.superseded,
                                  data.written_caches));
  if (pending_audit) after_commit->push_back(publish_z_audit(root, *std::move(pending_audit), replace));
  TARVIX_TRY(data.warnings.emit(*context, normalization_warning_records_text(root)));
  return emit_operation_info_message(*context, summary_text(data, root, config.qc_components));
}

}  // namespace tarvix::project
