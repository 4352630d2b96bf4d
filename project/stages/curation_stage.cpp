/*
 * Carries out curation as one straight sequence in which each step feeds the next. The plan is
 * written and hashed, and that hash goes into both the curated dataset and its metadata. The
 * renormalized dataset stays in memory, where quality control and the reproducibility comparison
 * use it after it has been saved. Cancellation is tested between the long steps, and the first
 * error returns at once. The paths, counts and warnings are gathered only at the end.
 */
#include "project/stages/curation_stage.hpp"

#include <string>
#include <utility>

#include "core/curation/apply_plan.hpp"
#include "core/curation/curation_files.hpp"
#include "core/analysis/hashing.hpp"
#include "core/normalize/dataset_normalization.hpp"
#include "core/reproducibility/reproducibility_result_file.hpp"
#include "core/settings/normalization_settings.hpp"
#include "platform/files.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/metadata_files.hpp"
#include "project/stages/normalization_stage.hpp"
#include "project/stages/normalization_table.hpp"
#include "project/stages/stage_adapter.hpp"
#include "project/stages/stage_adapters.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;
using core::Branch;

// Curation has no stage of its own: its events and progress are reported under the thresholds
// stage.
constexpr ProjectStage kStage = ProjectStage::thresholds;

// The curated branch's own records, at their registered places.
struct CuratedRecords {
  platform::Location plan;
  platform::Location dataset;
  platform::Location metadata;
  platform::Location table;

  // Only the plan is looked up without a branch. The other three name the curated branch, which
  // keeps them apart from the original branch's records of the same kinds.
  explicit CuratedRecords(const platform::OpenFolder& root)
      : plan(registered_artifact_path(root, ArtifactKind::ExclusionPlanFile)),
        dataset(registered_artifact_path(root, ArtifactId(ArtifactKind::NormalizedCache, Branch::curated))),
        metadata(registered_artifact_path(root, ArtifactId(ArtifactKind::NormalizationMetadata, Branch::curated))),
        table(registered_artifact_path(root, ArtifactId(ArtifactKind::NormalizationTable, Branch::curated))) {}
};

// Every position of every plate, missing values included.
std::uint64_t count_position_values(const core::NormalizedDataset& dataset) {
  std::uint64_t count = 0;
  // Sums sizes without looking at the values: two plates of 384 positions count as 768 even if ten
  // of them are missing.
  for (const core::Plate& plate : dataset.data.plates) count += plate.values.size();
  return count;
}

// Reuses the normalization settings held by the original dataset, so both branches are normalized
// alike and differ by the exclusions. The lineage built here is what the plan is checked against.
Result<core::NormalizationRun> renormalize_kept_plates(StageOperation& operation, const CurationInputs& inputs) {
  // Filled by position, so the order must follow the fields of ExclusionPlanLineage; two hashes
  // swapped here could still compile.
  const core::ExclusionPlanLineage expected{inputs.lineage.imported_hash, inputs.lineage.normalized_hash,
                                            inputs.lineage.qc_summary_hash, inputs.plan.threshold_decision_hash,
                                            inputs.config.profile};
  return run_with_stage_adapter(operation, kStage, [&](const core::AnalysisContext& context) {
    return core::apply_exclusion_plan(inputs.imported, inputs.plan, inputs.decision, inputs.normalized.normalization,
                                      expected, context);
  });
}

// Adds two hashes to the usual stage metadata, tying the curated dataset to the plan and the
// import it was made from.
Result<void> write_curated_metadata(const platform::Location& target, const core::NormalizationRun& curated,
                                    const std::string& plan_hash, const std::string& imported_hash, bool replace) {
  platform::JsonValue value = TARVIX_TRY(stage_metadata_value(
      curated.diagnostics, TARVIX_TRY(core::serialize_normalization_config_value(curated.configuration))));
  // Relies on the stage metadata being a JSON object; std::get throws for any other kind of value.
  // Appending at the end is enough, since the writer orders members by name.
  auto& members = std::get<platform::JsonObject>(value.data);
  members.emplace_back("exclusion_plan_hash", plan_hash);
  members.emplace_back("source_imported_hash", imported_hash);
  return write_stage_metadata_json(target, replace, value);
}

}  // namespace

// Returns its single path as a vector so that the caller can append it to the outputs just like
// the quality-control files.
Result<std::vector<platform::Location>> write_reproducibility_result(const platform::OpenFolder& root,
                                                           const core::ReproducibilityResult& result, bool replace) {
  platform::Location path = registered_artifact_path(root, ArtifactKind::ReproducibilityFile);
  TARVIX_TRY(core::write_reproducibility_result_file(path, result, replace));
  return std::vector<platform::Location>{std::move(path)};
}

// The order of steps matters: the plan must be on disk before it is hashed, the hash must exist
// before the dataset and metadata are saved, and the dataset must be saved before quality control,
// which takes its path and digest.
Result<CurationOutcome> apply_threshold_decision(const CurationInputs& inputs, bool replace,
                                                 StageOperation& operation) {
  const CuratedRecords records(inputs.root);
  TARVIX_TRY(operation.check_operation_cancellation());
  TARVIX_TRY(
      operation.emit_step_event_unless_cancelled(kStage, "curate", "applying approved exclusions to imported data"));
  const std::string plan_bytes = TARVIX_TRY(core::write_exclusion_plan_json(inputs.plan));
  // This is the first output, so an existing plan without `replace` stops curation before the
  // costly renormalization begins.
  TARVIX_TRY(platform::write_file_no_clobber(records.plan, plan_bytes, replace));

  TARVIX_TRY(operation.check_operation_cancellation());
  core::NormalizationRun curated = TARVIX_TRY(renormalize_kept_plates(operation, inputs));
  // Tested again after the long computation, so a cancelled run does not go on to hash the plan
  // and save the dataset.
  TARVIX_TRY(operation.check_operation_cancellation());
  // The plan is bound by the bytes it has on disk, the ones every later check reads.
  const std::string plan_hash =
      TARVIX_TRY(run_with_stage_adapter(operation, kStage, [&](const core::AnalysisContext& context) {
        return core::hash_file_with_progress(records.plan, context);
      }));

  const std::string& imported_hash = inputs.lineage.imported_hash;
  // The digest is kept for two later uses: quality control receives it with the dataset's path,
  // and the outcome hands it to the commit.
  const WrittenOutputDigest written_dataset = TARVIX_TRY(save_curated_dataset_with_progress(
      operation, records.dataset, curated.dataset, imported_hash, plan_hash, replace));
  TARVIX_TRY(write_normalization_table(inputs.root, Branch::curated, curated.reports, replace));
  TARVIX_TRY(write_curated_metadata(records.metadata, curated, plan_hash, imported_hash, replace));

  TARVIX_TRY(operation.check_operation_cancellation());
  TARVIX_TRY(operation.emit_step_event_unless_cancelled(kStage, "curated_qc",
                                                        "calculating curated quality-control summaries"));
  const core::QcComponentsResult qc =
      TARVIX_TRY(compute_curated_qc_with_progress(operation, records.dataset, &written_dataset, curated.dataset,
                                                  inputs.config));
  const auto [qc_warnings, qc_diagnostics] = count_qc_diagnostics(qc);
  QcTablesWritten tables = TARVIX_TRY(write_curated_qc_tables_with_progress(operation, inputs.root, qc, replace));

  TARVIX_TRY(operation.check_operation_cancellation());
  TARVIX_TRY(operation.emit_step_event_unless_cancelled(kStage, "reproducibility",
                                                        "calculating original and curated reproducibility"));
  // Compares the original dataset as handed in with the curated one still in memory; neither is
  // read back from disk here.
  const core::ReproducibilityResult reproducibility =
      TARVIX_TRY(compute_reproducibility_with_progress(operation, inputs.normalized, curated.dataset, inputs.config));
  const std::vector<platform::Location> reproducibility_files =
      TARVIX_TRY(write_reproducibility_result(inputs.root, reproducibility, replace));

  // Filled only after every write has succeeded; an earlier failure returns the error alone,
  // without a partial list of files.
  CurationOutcome outcome;
  // This is commit order, not writing order: the metadata stands before the table although it was
  // written after it.
  outcome.outputs = {records.plan, records.dataset, records.metadata, records.table};
  outcome.outputs.insert(outcome.outputs.end(), tables.written.begin(), tables.written.end());
  outcome.outputs.insert(outcome.outputs.end(), reproducibility_files.begin(), reproducibility_files.end());
  outcome.superseded = std::move(tables.superseded);
  outcome.written.push_back(written_dataset);
  // Warnings are counted apart from the total. With 5 renormalization diagnostics, 2 of them
  // warnings, and 4 from quality control, 3 of them warnings, warning_count is 5 and
  // diagnostic_count is 9.
  for (const core::Diagnostic& diagnostic : curated.diagnostics)
    if (diagnostic.severity == core::DiagnosticSeverity::warning) ++outcome.counts.warning_count;
  outcome.counts.warning_count += qc_warnings;
  outcome.warnings.note(curated.diagnostics);
  // A component without a result gives a null pointer here and adds no notes.
  if (const auto* z = qc.z_normality.value()) outcome.warnings.note(z->diagnostics);
  if (const auto* plate_qc = qc.plate_mann_whitney.value()) outcome.warnings.note(plate_qc->diagnostics);
  outcome.counts.diagnostic_count = curated.diagnostics.size() + qc_diagnostics;
  const std::uint64_t original_positions = count_position_values(inputs.normalized);
  outcome.retained_observation_count = count_position_values(curated.dataset);
  // The counts are unsigned, so a plain subtraction would wrap to a huge number if the curated
  // dataset had more positions. From 1152 original and 768 retained positions, 384 are dropped;
  // with the two reversed the result is 0. A position that is merely missing on a kept plate still
  // counts as retained.
  outcome.counts.dropped_observation_count = original_positions > outcome.retained_observation_count
                                                 ? original_positions - outcome.retained_observation_count
                                                 : 0;
  outcome.retained_plate_count = curated.dataset.data.plates.size();
  return outcome;
}

}  // namespace tarvix::project
