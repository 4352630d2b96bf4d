/*
 * Answers where each project record and folder lives, from one constant table searched in both
 * directions: from an id to its path and from a path to its row. Both searches walk the table from
 * the top, and the rows they hand out are in static storage, so they stay valid for the whole run.
 * An unknown path is an ordinary miss and gives null, whereas an unknown id is a program fault.
 * The list of record folders is derived from the table's paths and joined with the layout,
 * provenance and program folders, so a record in a new folder extends it by itself.
 */
#include "project/persistence/artifact_registry.hpp"

#include <algorithm>
#include <iterator>

#include <array>
#include <string>

#include "platform/core_error.hpp"
#include "platform/paths.hpp"
#include "project/runtime/runtime_folder.hpp"

namespace tarvix::project {

namespace {

using K = ArtifactKind;
using S = ProjectStage;
constexpr auto original = Branch::original;
constexpr auto curated = Branch::curated;
constexpr std::optional<Branch> unbranched = std::nullopt;
constexpr std::optional<ProjectStage> unowned = std::nullopt;

// The size must match the rows: one too many does not compile, nor does one too few, as ArtifactId
// has no default constructor to fill the gap. A branch row names its branch twice, in the id and
// as the view branch, and the two must agree. The branched normalization and QC kinds are written
// by normalize for original and by thresholds for curated, while score and compare write both
// branches of theirs.
constexpr std::array<RegisteredArtifact, 43> kRegistry = {{
    {"tarvix.json", {K::ProjectFile}, unowned, unbranched},
    {"inputs/plates.json", {K::PlateInputs}, S::prepare, unbranched},
    {"inputs/gene-map.json", {K::GeneMapInput}, unowned, unbranched},
    {"inputs/clusters.json", {K::ClusterInput}, unowned, unbranched},
    {"artifacts/imported.tarvix", {K::ImportedCache}, S::normalize, unbranched},
    {"artifacts/import-metadata.json", {K::ImportMetadata}, S::normalize, unbranched},
    {"qc/threshold-suggestions.tarvixt", {K::ThresholdSuggestions}, S::normalize, unbranched},
    {"qc/thresholds.json", {K::ThresholdSelection}, S::normalize, unbranched},
    {"qc/threshold-decision.json", {K::ThresholdDecisionFile}, S::thresholds, unbranched},
    {"qc/exclusion-plan.json", {K::ExclusionPlanFile}, S::thresholds, unbranched},
    {"qc/reproducibility.tarvixb", {K::ReproducibilityFile}, S::thresholds, unbranched},
    {"comparison/summary.tarvixt", {K::ComparisonSummary}, S::compare, unbranched},
    {"inputs/unmatched-files.json", {K::UnmatchedFiles}, S::prepare, unbranched},
    {"artifacts/original-normalized.tarvix", {K::NormalizedCache, original}, S::normalize, original},
    {"artifacts/curated-normalized.tarvix", {K::NormalizedCache, curated}, S::thresholds, curated},
    // The original metadata keeps the name it had before curated twins existed.
    {"artifacts/normalization-metadata.json", {K::NormalizationMetadata, original}, S::normalize, original},
    {"artifacts/curated-normalization-metadata.json", {K::NormalizationMetadata, curated}, S::thresholds, curated},
    {"artifacts/original-normalization.tarvixt", {K::NormalizationTable, original}, S::normalize, original},
    {"artifacts/curated-normalization.tarvixt", {K::NormalizationTable, curated}, S::thresholds, curated},
    {"qc/original-summary.tarvixb", {K::QcSummary, original}, S::normalize, original},
    {"qc/curated-summary.tarvixb", {K::QcSummary, curated}, S::thresholds, curated},
    {"qc/original-plates.tarvixt", {K::QcPlates, original}, S::normalize, original},
    {"qc/curated-plates.tarvixt", {K::QcPlates, curated}, S::thresholds, curated},
    {"qc/original-replicates.tarvixt", {K::QcReplicates, original}, S::normalize, original},
    {"qc/curated-replicates.tarvixt", {K::QcReplicates, curated}, S::thresholds, curated},
    {"qc/original-condition-mw-variance.tarvixt", {K::QcConditionMwVariance, original}, S::normalize, original},
    {"qc/curated-condition-mw-variance.tarvixt", {K::QcConditionMwVariance, curated}, S::thresholds, curated},
    {"qc/original-direct-variance.tarvixt", {K::QcDirectVariance, original}, S::normalize, original},
    {"qc/curated-direct-variance.tarvixt", {K::QcDirectVariance, curated}, S::thresholds, curated},
    {"scores/original-profiles.tarvixp", {K::ProfileCache, original}, S::score, original},
    {"scores/curated-profiles.tarvixp", {K::ProfileCache, curated}, S::score, curated},
    {"scores/original-coordinate-scores.tarvixt", {K::CoordinateScores, original}, S::score, original},
    {"scores/curated-coordinate-scores.tarvixt", {K::CoordinateScores, curated}, S::score, curated},
    {"scores/original-metadata.json", {K::ScoreMetadata, original}, S::score, original},
    {"scores/curated-metadata.json", {K::ScoreMetadata, curated}, S::score, curated},
    {"comparison/original-pairs.tarvixt", {K::ComparisonPairs, original}, S::compare, original},
    {"comparison/curated-pairs.tarvixt", {K::ComparisonPairs, curated}, S::compare, curated},
    {"comparison/original-roc.tarvixt", {K::ComparisonRoc, original}, S::compare, original},
    {"comparison/curated-roc.tarvixt", {K::ComparisonRoc, curated}, S::compare, curated},
    {"comparison/original-summary.tarvixt", {K::BranchComparisonSummary, original}, S::compare, original},
    {"comparison/curated-summary.tarvixt", {K::BranchComparisonSummary, curated}, S::compare, curated},
    {"comparison/original-metadata.json", {K::BranchComparisonMetadata, original}, S::compare, original},
    {"comparison/curated-metadata.json", {K::BranchComparisonMetadata, curated}, S::compare, curated},
}};

constexpr std::string_view kProvenanceFolderName = "provenance";
constexpr std::string_view kExportsFolderName = "exports";

constexpr std::array<std::string_view, 6> kLayoutFolders = {"inputs", "artifacts",  "qc",
                                                            "scores", "comparison", kProvenanceFolderName};

// Relative to the project root; the program folders and the density slot both start from it, so
// they cannot drift apart.
std::filesystem::path program_cache_folder() {
  return std::filesystem::path(kProgramFolderName) / "cache";
}

}  // namespace

std::span<const RegisteredArtifact> registered_artifacts() { return kRegistry; }

const RegisteredArtifact* find_registered_artifact(std::string_view relative) {
  for (const RegisteredArtifact& record : registered_artifacts())
    if (platform::compare_path_components(record.path, relative) == 0) return &record;
  return nullptr;
}

// Ids match on kind and branch together. Asking for PlateInputs with the curated branch still
// finds inputs/plates.json, because the constructor has already turned that branch into original.
// The end of the loop is reached only by an id without a row, and `fault` must not return, as
// there is no row to refer to.
const RegisteredArtifact& lookup_registered_artifact(ArtifactId id) {
  for (const auto& row : kRegistry)
    if (row.id == id) return row;
  fault("internal invariant failed: registered artifact id");
}

platform::Location registered_artifact_path(const platform::OpenFolder& root, ArtifactId id) {
  return root / std::string(lookup_registered_artifact(id).path);
}

std::span<const std::string_view> project_layout_folders() { return kLayoutFolders; }

std::filesystem::path provenance_folder() { return kProvenanceFolderName; }

std::filesystem::path project_exports_folder() { return kExportsFolderName; }

std::filesystem::path default_quorvane_bundle_folder() {
  return project_exports_folder() / "quorvane";
}

std::array<std::filesystem::path, 2> program_folders() {
  return {program_cache_folder(), runtime_folder()};
}

std::array<std::filesystem::path, 2> record_folder_trees() {
  return {provenance_folder(), std::filesystem::path(kProgramFolderName)};
}

// Keeps first-seen order with parents ahead of their children: the table yields inputs, artifacts,
// qc, comparison and scores, the layout adds only provenance, the trees add the program's folder,
// and its cache and runtime folder follow.
std::vector<std::filesystem::path> record_folders() {
  std::vector<std::filesystem::path> folders;
  const auto add = [&](const std::filesystem::path& folder) {
    // Many records share a folder, so a repeat is dropped here; the linear search keeps the order
    // that a sorted set would lose.
    if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  };
  for (const RegisteredArtifact& record : registered_artifacts()) {
    std::filesystem::path folder;
    const std::filesystem::path path(record.path);
    // Stops before the last component, the file name, and grows `folder` by one component each
    // time: a/b/c.json would add a, then a/b. For tarvix.json the first name is already the last,
    // so nothing is added. A record path must not be empty, since std::next would step past the
    // end.
    for (auto name = path.begin(); std::next(name) != path.end(); ++name) add(folder /= *name);
  }
  for (const std::string_view folder : project_layout_folders()) add(folder);
  for (const std::filesystem::path& folder : record_folder_trees()) add(folder);
  for (const std::filesystem::path& folder : program_folders()) add(folder);
  return folders;
}

std::filesystem::path reproducibility_density_cache_slot() {
  return program_cache_folder() / "reproducibility-density";
}

}  // namespace tarvix::project
