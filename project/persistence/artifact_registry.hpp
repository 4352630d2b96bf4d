// The constant registry of the 43 records a project directory may hold: each with its path relative
// to the project root, its identity, the stage whose run writes it and the branch it is shown under;
// and the project's other named places: the folders a new project is made with, the stage manifests'
// folder, the exports folder with the Quorvane bundle's default destination in it, and the program's
// cache (with the view cache's slot) and runtime folders. Every project path is built from these, so
// the registry is the one place a project path is spelled, and its records are also the complete
// list of paths a stage may commit as outputs.
// Thread-safety: constant data; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/domain/branch.hpp"
#include "platform/open_folder.hpp"
#include "project/runtime/project_stage.hpp"

namespace tarvix::project {

using core::Branch;

// The 28 kinds of record; kinds up to UnmatchedFiles stand for one record each, the later ones for
// one record per branch.
enum class ArtifactKind : std::uint8_t {
  ProjectFile,
  PlateInputs,
  GeneMapInput,
  ClusterInput,
  ImportedCache,
  ImportMetadata,
  ThresholdSuggestions,
  ThresholdSelection,
  ThresholdDecisionFile,
  ExclusionPlanFile,
  ReproducibilityFile,
  ComparisonSummary,
  UnmatchedFiles,
  NormalizedCache,
  NormalizationMetadata,
  NormalizationTable,
  QcSummary,
  QcPlates,
  QcReplicates,
  QcConditionMwVariance,
  QcDirectVariance,
  ProfileCache,
  CoordinateScores,
  ScoreMetadata,
  ComparisonPairs,
  ComparisonRoc,
  BranchComparisonSummary,
  BranchComparisonMetadata,
};

constexpr bool artifact_kind_has_branch(ArtifactKind kind) { return kind >= ArtifactKind::NormalizedCache; }

// A registered record: its kind and, for the kinds that come in two, its branch (original for the
// others, whatever the caller named, so that equal records compare equal).
struct ArtifactId {
  ArtifactKind kind;
  Branch branch;

  constexpr ArtifactId(ArtifactKind kind, Branch branch = Branch::original)
      : kind(kind), branch(artifact_kind_has_branch(kind) ? branch : Branch::original) {}

  friend constexpr bool operator==(const ArtifactId&, const ArtifactId&) = default;
};

struct RegisteredArtifact {
  std::string_view path;  // relative to the project root, "/" between components
  ArtifactId id;
  std::optional<ProjectStage> stage;      // the stage whose run writes it; none for the user's own records
  std::optional<Branch> view_branch;      // the branch it is shown under; none for kinds without one
};

// The 43 rows in registry order; every scan of the registry goes in this order.
std::span<const RegisteredArtifact> registered_artifacts();

// The row of `id`. Every valid id has exactly one row; a kind outside the enumeration is a program
// fault ("internal invariant failed: registered artifact id").
const RegisteredArtifact& lookup_registered_artifact(ArtifactId id);
// The row whose path equals `relative` component by component (repeated separators, a trailing one and
// interior "." aside); none for a path the registry does not know.
const RegisteredArtifact* find_registered_artifact(std::string_view relative);

// The root joined with the record's path; the record need not exist.
platform::Location registered_artifact_path(const platform::OpenFolder& root, ArtifactId id);

// The folders a new project is made with, in the order they are made.
std::span<const std::string_view> project_layout_folders();

// The folders and places below the root that are not records, as paths below it; each need not exist.
// The folder of the stage manifests, "provenance".
std::filesystem::path provenance_folder();
// The project's "exports" folder, as named there (a link in its place is not followed).
std::filesystem::path project_exports_folder();
// Where the Quorvane bundle goes unless told otherwise: "exports/quorvane".
std::filesystem::path default_quorvane_bundle_folder();
// The program's folders below its own folder ".tarvix": its cache, then its runtime folder
// (runtime_folder, which the runtime layer below names).
std::array<std::filesystem::path, 2> program_folders();
// The folders below the root the program writes its records into: the folders of the registered
// records, the layout's folders, the stage manifests' folder, and the program's folder with its own.
std::vector<std::filesystem::path> record_folders();
// Those of them whose every subfolder holds the program's records too: the stage manifests' folder and
// the program's folder ".tarvix".
std::array<std::filesystem::path, 2> record_folder_trees();
// The view cache's slot of the reproducibility density view: ".tarvix/cache/reproducibility-density".
std::filesystem::path reproducibility_density_cache_slot();

}  // namespace tarvix::project
