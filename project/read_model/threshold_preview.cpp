/*
 * Answers what candidate thresholds would exclude and what an approved decision did exclude. The
 * preview runs in one direction: lineage hashes, then the dataset and QC result found at the
 * lineage's paths, then an in-memory decision, then the exclusion plan, from which the small
 * counting helpers fill the figures. The summary derives no plan; it compares the declared row
 * counts of two tables and copies the recorded criteria. Both stop at the first error.
 */
#include "project/read_model/threshold_preview.hpp"

#include <map>
#include <set>
#include <utility>

#include "core/curation/curation_rules.hpp"
#include "core/native/dataset_cache.hpp"
#include "core/native/native_table.hpp"
#include "core/qc_records/qc_result_file.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/record_files.hpp"
#include "project/persistence/project_identity.hpp"
#include "project/read_model/threshold_selection_report.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;
using core::Branch;

// The decision the candidate values would make: the one the thresholds stage would write, minus the
// input file and the time, neither of which the plan looks at.
core::ThresholdDecision preview_decision(const ThresholdValues& values, const ProjectConfig& config,
                                         const LineageSourceHashes& lineage) {
  // With no value selected the criteria are empty and the mode becomes approve_all, so an empty
  // set of values still gives a plan. The three source hashes come from the same lineage as the QC
  // result that the plan is derived from.
  core::ThresholdDecision decision;
  decision.schema_version = 1;
  decision.criteria = threshold_criteria_from_values(values);
  decision.mode = decision.criteria.empty() ? core::ThresholdDecisionMode::approve_all
                                            : core::ThresholdDecisionMode::thresholds;
  decision.profile = config.profile;
  decision.source_imported_hash = lineage.imported_hash;
  decision.source_normalized_hash = lineage.normalized_hash;
  decision.source_qc_hash = lineage.qc_summary_hash;
  decision.decision_file_hash = std::nullopt;
  decision.created_unix_seconds = 0;
  return decision;
}

// Counts reasons, not decisions: a plate excluded for two metrics adds one to each, so the counts
// can sum to more than the number of decisions. The map supplies the ascending order of the
// result.
std::vector<std::pair<std::string, std::uint64_t>> count_criteria(const core::ExclusionPlan& plan) {
  std::map<std::string, std::uint64_t> counts;
  const auto count_reasons = [&](const std::vector<core::ExclusionReason>& reasons) {
    for (const core::ExclusionReason& reason : reasons) ++counts[std::string(core::debug_qc_metric(reason.metric))];
  };
  for (const core::PlateExclusion& exclusion : plan.plates) count_reasons(exclusion.reasons);
  for (const core::ConditionExclusion& exclusion : plan.conditions) count_reasons(exclusion.reasons);
  return {counts.begin(), counts.end()};
}

// Plates fill the list first and conditions take what room is left: 7 plates and 5 conditions give
// 7 and 3 entries, while 12 plates leave no room for a condition. Testing the size before each
// push keeps the limit exact.
std::vector<std::string> sample_identities(const core::ExclusionPlan& plan) {
  std::vector<std::string> samples;
  for (const core::PlateExclusion& exclusion : plan.plates) {
    if (samples.size() == kMaxThresholdPreviewSamples) return samples;
    samples.push_back(core::debug_text(exclusion.plate));
  }
  for (const core::ConditionExclusion& exclusion : plan.conditions) {
    if (samples.size() == kMaxThresholdPreviewSamples) return samples;
    samples.push_back(core::debug_text(exclusion.key));
  }
  return samples;
}

// Overlap is judged within one decision, by its having two or more reasons. A plate hit by both
// its own exclusion and a condition exclusion does not count here for that.
std::uint64_t count_overlapping_decisions(const core::ExclusionPlan& plan) {
  std::uint64_t overlapping = 0;
  for (const core::PlateExclusion& exclusion : plan.plates)
    if (exclusion.reasons.size() >= 2) ++overlapping;
  for (const core::ConditionExclusion& exclusion : plan.conditions)
    if (exclusion.reasons.size() >= 2) ++overlapping;
  return overlapping;
}

// The row count a normalization table declares; no row is read.
Result<std::uint64_t> declared_plate_count(const platform::OpenFolder& root, Branch branch) {
  const platform::Location table = registered_artifact_path(root, ArtifactId(ArtifactKind::NormalizationTable, branch));
  return TARVIX_TRY(core::open_native_table(table)).declared_rows;
}

}  // namespace

Result<ThresholdPreview> build_threshold_preview(const platform::OpenFolder& root, const ProjectConfig& config,
                                                 const ThresholdValues& values, std::string source_revision) {
  // Comes first because it yields both the paths read below and the hashes the decision carries.
  const LineageSourceHashes lineage = TARVIX_TRY(hash_original_lineage_sources(root));
  const core::ImportedDataset imported = TARVIX_TRY(core::read_imported_dataset_cache(lineage.imported_path));
  const core::QcComponentsResult qc = TARVIX_TRY(core::read_qc_result_file(lineage.qc_summary_path));
  const core::ThresholdDecision decision = preview_decision(values, config, lineage);
  const core::ExclusionPlan plan = TARVIX_TRY(core::derive_exclusion_plan(decision, qc, "preview"));

  ThresholdPreview preview;
  preview.physical_plate_count = imported.data.plates.size();
  // Counted over the imported plates rather than by adding up decisions: one condition exclusion
  // can cover several plates, and a plate can fall under two exclusions yet is lost once.
  preview.excluded_physical_plate_count = count_excluded_physical_plates(imported.data.plates, plan);
  // Cannot wrap below zero, since each imported plate is counted as excluded at most once.
  preview.retained_physical_plate_count = preview.physical_plate_count - preview.excluded_physical_plate_count;
  preview.incomplete_z_plate_count = plan.incomplete_z_qc.size();
  preview.plate_decision_count = plan.plates.size();
  preview.condition_decision_count = plan.conditions.size();
  preview.overlapping_decision_count = count_overlapping_decisions(plan);
  preview.criteria_counts = count_criteria(plan);
  preview.sample_identities = sample_identities(plan);
  preview.source_revision = std::move(source_revision);
  return preview;
}

Result<CurationSummary> build_curation_summary(const platform::OpenFolder& root, std::string revision) {
  const std::uint64_t original = TARVIX_TRY(declared_plate_count(root, Branch::original));
  const std::uint64_t curated = TARVIX_TRY(declared_plate_count(root, Branch::curated));
  // Must precede the unsigned subtraction below: 96 original and 90 curated plates give 6 removed,
  // but 97 curated would wrap to a huge count.
  if (curated > original)
    return std::unexpected(CoreError::invalid_configuration("curated plate count exceeds original plate count"));
  const core::ThresholdDecision decision = TARVIX_TRY(
      read_threshold_decision_file(registered_artifact_path(root, ArtifactKind::ThresholdDecisionFile)));
  // Checked before any criterion is copied, so a decision that fails validation yields no summary.
  TARVIX_TRY(core::validate_threshold_decision(decision));

  CurationSummary summary;
  summary.revision = std::move(revision);
  summary.original_plate_count = original;
  summary.removed_plate_count = original - curated;
  summary.retained_plate_count = curated;
  // Metrics without a criterion stay unset, so a decision with no criteria leaves all thresholds
  // empty.
  for (const core::ThresholdCriterion& criterion : decision.criteria)
    threshold_value_of(summary.thresholds, criterion.metric) = criterion.value;
  return summary;
}

}  // namespace tarvix::project
