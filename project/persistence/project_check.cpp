/*
 * Judges whether a project's recorded stages and files still fit together, stopping at the first
 * failure. Stages are evaluated first, since a stale one refuses the project before its contents
 * are looked at; the shallow check then ends with the dataset artifacts. A deep check goes on to
 * hash the imported and the original normalized cache once into a `LineageArtifacts`, which the
 * lineage steps after it share. The normalized and QC checks compare the source hash a derived
 * file recorded with the hash of that source on disk now, and pass when a file they need is
 * absent.
 */
#include "project/persistence/project_check.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/gene_map/gene_map.hpp"
#include "core/analysis/hashing.hpp"
#include "core/native/dataset_cache.hpp"
#include "core/qc_records/qc_result_file.hpp"
#include "platform/project_door.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/plate_list.hpp"
#include "project/persistence/stage_states.hpp"
#include "project/persistence/threshold_lineage.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/persistence/comparison_inputs.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

// An entry that is absent, or whose existence cannot be determined, gives no hash and no failure;
// a file that exists but cannot be hashed fails the check.
Result<std::optional<std::string>> hash_if_present(const platform::Location& path) {
  if (!platform::entry_exists(path, true).value_or(false)) return std::nullopt;
  return TARVIX_TRY(core::hash_file_sha256(path));
}

// Values are matched to fields by position, so their order must follow the declaration of
// `LineageArtifacts`. The two trailing empty values are the hashes, filled in later by the deep
// check.
LineageArtifacts lineage_paths(const platform::OpenFolder& root) {
  return {registered_artifact_path(root, ArtifactKind::ImportedCache),
          registered_artifact_path(root, {ArtifactKind::NormalizedCache, Branch::original}),
          registered_artifact_path(root, {ArtifactKind::NormalizedCache, Branch::curated}),
          registered_artifact_path(root, {ArtifactKind::QcSummary, Branch::original}),
          std::nullopt,
          std::nullopt};
}

std::string recorded_hash_text(const std::optional<std::string>& hash) {
  return hash ? fmt::format("Some({})", *hash) : std::string("None");
}

Result<void> check_original_normalized_lineage(const ProjectConfig& config, const LineageArtifacts& artifacts) {
  // Beyond skipping projects that have not got this far, this guard is what makes the later
  // `*artifacts.imported_hash` valid.
  if (!artifacts.imported_hash ||
      !platform::entry_exists(artifacts.original_normalized_path, true).value_or(false))
    return {};
  // Read in full and checked as a read would, one plate at a time; only its outline is kept.
  const core::DatasetOutline dataset = TARVIX_TRY(core::check_dataset_cache(artifacts.original_normalized_path));
  if (!dataset.normalized) {
    return std::unexpected(CoreError::invalid_configuration("original normalized artifact has imported stage"));
  }
  if (dataset.profile != config.profile) {
    return std::unexpected(
        CoreError::invalid_configuration("original normalized artifact profile differs from project profile"));
  }
  const std::optional<std::string>& parent = dataset.provenance.parent_artifact_hash;
  // The right side holds a value here, so a cache that recorded no parent counts as a mismatch too
  // and is reported as "None". A recorded parent ab12 against an imported cd34 reads "expected
  // cd34, actual Some(ab12)".
  if (parent != artifacts.imported_hash) {
    return std::unexpected(CoreError::invalid_configuration(fmt::format(
        "original normalized parent mismatch: expected {}, actual {}", *artifacts.imported_hash,
        recorded_hash_text(parent))));
  }
  return {};
}

Result<void> check_original_qc_lineage(const ProjectConfig& config, const LineageArtifacts& artifacts) {
  if (!artifacts.original_normalized_hash ||
      !platform::entry_exists(artifacts.original_qc_path, true).value_or(false))
    return {};
  const core::QcComponentsResult qc = TARVIX_TRY(core::read_qc_result_file(artifacts.original_qc_path));
  // One message serves both causes and prints only the sources: two equal hashes in it mean that
  // the QC components differ from the project's settings.
  if (qc.source_hash != *artifacts.original_normalized_hash || qc.components != config.qc_components) {
    return std::unexpected(CoreError::invalid_configuration(
        fmt::format("original QC source or component state mismatch: expected source {}, actual {}",
                    *artifacts.original_normalized_hash, qc.source_hash)));
  }
  return {};
}

Result<void> check_scored_gene_map(const platform::OpenFolder& root) {
  // The score manifest decides whether the map matters: until scoring is recorded, a missing or
  // empty gene map is no failure.
  if (!platform::entry_exists(stage_manifest_path(root, ProjectStage::score), true).value_or(false)) return {};
  const auto entries =
      TARVIX_TRY(core::read_gene_map_uncancellable(registered_artifact_path(root, ArtifactKind::GeneMapInput)));
  if (entries.empty()) return std::unexpected(CoreError::invalid_configuration("gene map is empty"));
  return {};
}

}  // namespace

Result<std::vector<StageEvaluation>> validate_and_evaluate_project_stages(const platform::OpenFolder& root, bool deep) {
  const ProjectConfig config = TARVIX_TRY(load_project_config(root));
  std::vector<StageEvaluation> states = TARVIX_TRY(evaluate_stage_states(root, config, deep));
  const bool any_stale = std::any_of(states.begin(), states.end(),
                                     [](const StageEvaluation& entry) { return entry.state == StageState::stale; });
  if (any_stale) {
    // A stale entry was found, so `states` is not empty and `front()` is valid.
    if (const auto& original = states.front().moved_from)
      return std::unexpected(CoreError::invalid_configuration(
          "one or more project stages need updating: " + moved_project_text(*original, MovedProjectText::error_note)));
    return std::unexpected(CoreError::invalid_configuration("one or more project stages need updating"));
  }
  TARVIX_TRY(check_dataset_artifacts(root));
  if (!deep) return states;

  LineageArtifacts artifacts = lineage_paths(root);
  // Both hashes must be set before the lineage checks run; left empty, those checks would pass
  // without comparing anything.
  artifacts.imported_hash = TARVIX_TRY(hash_if_present(artifacts.imported_path));
  artifacts.original_normalized_hash = TARVIX_TRY(hash_if_present(artifacts.original_normalized_path));
  TARVIX_TRY(check_original_normalized_lineage(config, artifacts));
  TARVIX_TRY(check_original_qc_lineage(config, artifacts));
  TARVIX_TRY(validate_threshold_lineage(config, root, artifacts));
  TARVIX_TRY(check_scored_gene_map(root));
  TARVIX_TRY(check_comparison_cluster_pairs(root, config.comparison_mode));
  return states;
}

Result<void> validate_project_stages(const platform::OpenFolder& root, bool deep) {
  TARVIX_TRY(validate_and_evaluate_project_stages(root, deep));
  return {};
}

}  // namespace tarvix::project
