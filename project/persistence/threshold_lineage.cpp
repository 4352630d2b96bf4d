/*
 * Checks that the threshold decision, the exclusion plan, the project configuration and the cached
 * datasets name one another by matching hashes. The main check compares the recorded hashes first,
 * then has the plan validated against the imported plates and the decision, and last follows the
 * lineage into the curated cache. Without a plan, or with a stray one, there is no lineage to
 * judge and it succeeds. A separate entry point checks each dataset cache on its own, without
 * comparing them.
 */
#include "project/persistence/threshold_lineage.hpp"

#include <fmt/format.h>

#include "core/curation/curation_rules.hpp"
#include "core/analysis/hashing.hpp"
#include "core/native/dataset_cache.hpp"
#include "platform/project_door.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/record_files.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

// One message covers every mismatch in the comparison of hashes and profile, so it does not tell
// which link failed.
CoreError inconsistent_lineage() {
  return CoreError::invalid_configuration(
      "threshold decision, exclusion plan, configuration, and source lineage are inconsistent");
}

// The plan's presence checks look at the source plates' keys only: the plates of the checked dataset
// stand in with their keys, their values left out.
core::ImportedDataset plates_by_key(core::DatasetOutline outline) {
  core::ImportedDataset dataset{core::DatasetData{std::move(outline.phenotype), {}}};
  // One plate for each key, in the outline's order; three keys give three plates that carry
  // nothing but their keys.
  dataset.data.plates.resize(outline.plate_keys.size());
  for (std::size_t i = 0; i < outline.plate_keys.size(); ++i)
    dataset.data.plates[i].key = std::move(outline.plate_keys[i]);
  return dataset;
}

}  // namespace

// The label opens the message: "imported" gives "imported artifact required by threshold lineage
// is missing".
Result<std::string> require_threshold_lineage_artifact(const std::optional<std::string>& hash, std::string_view label) {
  if (!hash) {
    return std::unexpected(
        CoreError::invalid_configuration(fmt::format("{} artifact required by threshold lineage is missing", label)));
  }
  return *hash;
}

Result<void> check_curated_normalized_lineage(core::AnalysisProfile profile, const platform::Location& curated_path,
                                              const platform::Location& plan_path, std::string_view imported_hash) {
  // Having no curated cache is a valid state, so it ends the check with success.
  if (!platform::entry_exists(curated_path, true).value_or(false)) return {};
  const core::DatasetOutline curated = TARVIX_TRY(core::check_dataset_cache(curated_path));
  // Tested before the provenance so that a cache of the wrong stage gets its own message instead
  // of a lineage mismatch.
  if (!curated.normalized) {
    return std::unexpected(CoreError::invalid_configuration("curated normalized artifact has imported stage"));
  }
  // The hash is over the bytes of the plan file, so even a rewrite with the same meaning but other
  // formatting breaks the link to the curated cache.
  const std::string plan_hash = TARVIX_TRY(core::hash_file_sha256(plan_path));
  const core::ArtifactProvenance& provenance = curated.provenance;
  // The parent expected here is the imported cache, not the original normalized one.
  const bool consistent = curated.profile == profile && provenance.parent_artifact_hash == imported_hash &&
                          provenance.exclusion_plan_hash == plan_hash;
  if (!consistent) {
    return std::unexpected(CoreError::invalid_configuration(
        "curated artifact profile, imported parent, or exclusion-plan lineage is inconsistent"));
  }
  return {};
}

bool stray_exclusion_plan(const ProjectConfig& config, const platform::OpenFolder& root) {
  const auto stands = [&](ArtifactKind kind) {
    // An existence check that fails counts as standing, unlike the other checks here. For the
    // decision file this means that doubt leads to the lineage being judged, not skipped.
    return platform::entry_exists(registered_artifact_path(root, kind), false).value_or(true);
  };
  // A decision file standing beside it makes the pair a lineage to judge, whatever the project file says.
  return !config.threshold_decision_hash && stands(ArtifactKind::ExclusionPlanFile) &&
         !stands(ArtifactKind::ThresholdDecisionFile);
}

Result<void> validate_threshold_lineage(const ProjectConfig& config, const platform::OpenFolder& root,
                                        const LineageArtifacts& artifacts) {
  const platform::Location plan_path = registered_artifact_path(root, ArtifactKind::ExclusionPlanFile);
  if (!platform::entry_exists(plan_path, true).value_or(false) || stray_exclusion_plan(config, root)) return {};
  const platform::Location decision_path = registered_artifact_path(root, ArtifactKind::ThresholdDecisionFile);
  const core::ThresholdDecision decision = TARVIX_TRY(read_threshold_decision_file(decision_path));
  // The decision is validated by itself before its profile and source hashes are used for
  // comparison.
  TARVIX_TRY(core::validate_threshold_decision(decision));
  const core::ExclusionPlan plan = TARVIX_TRY(read_exclusion_plan_record_file(plan_path));
  const core::ImportedDataset imported =
      plates_by_key(TARVIX_TRY(core::check_imported_dataset_cache(artifacts.imported_path)));
  // The caller supplies the hashes of the two caches, and a missing one is an error at this point
  // because a plan exists. The quality-control summary and the decision file are hashed afresh
  // below.
  const std::string imported_hash = TARVIX_TRY(require_threshold_lineage_artifact(artifacts.imported_hash, "imported"));
  const std::string normalized_hash =
      TARVIX_TRY(require_threshold_lineage_artifact(artifacts.original_normalized_hash, "original normalized"));
  const std::string qc_hash = TARVIX_TRY(core::hash_file_sha256(artifacts.original_qc_path));
  const std::string decision_file_hash = TARVIX_TRY(core::hash_file_sha256(decision_path));

  // The decision's own `decision_file_hash` takes no part: the project file and the plan name the file.
  const bool consistent = decision.profile == config.profile && decision.source_imported_hash == imported_hash &&
                          decision.source_normalized_hash == normalized_hash && decision.source_qc_hash == qc_hash &&
                          plan.threshold_decision_hash == decision_file_hash &&
                          config.threshold_decision_hash == decision_file_hash;
  if (!consistent) return std::unexpected(inconsistent_lineage());

  // Built from the hashes gathered above, not from the plan's own claims, so the plan is measured
  // against the present artifacts.
  const core::ExclusionPlanLineage expected{imported_hash, normalized_hash, qc_hash, decision_file_hash,
                                            decision.profile};
  TARVIX_TRY(core::validate_exclusion_plan(plan, imported, decision, expected));
  // The decision's profile equals the configured one by now, so the curated cache is held to both.
  return check_curated_normalized_lineage(decision.profile, artifacts.curated_normalized_path, plan_path,
                                          imported_hash);
}

Result<void> check_dataset_artifacts(const platform::OpenFolder& root) {
  const platform::Location imported = registered_artifact_path(root, ArtifactKind::ImportedCache);
  if (platform::entry_exists(imported, true).value_or(false))
    TARVIX_TRY(core::check_imported_dataset_cache(imported));
  // Absent caches are passed over and the first failing one ends the check, in the order imported,
  // original, curated.
  for (const Branch branch : {Branch::original, Branch::curated}) {
    const platform::Location normalized = registered_artifact_path(root, {ArtifactKind::NormalizedCache, branch});
    if (platform::entry_exists(normalized, true).value_or(false))
      TARVIX_TRY(core::check_normalized_dataset_cache(normalized));
  }
  return {};
}

}  // namespace tarvix::project
