// The constant registry of the 43 records a project directory may hold: each with its path relative
// to the project root, its identity, the stage whose run writes it and the branch it is shown under.
// Apart from the stage manifests and the runtime and cache folders, every project path is built by
// joining a registry path onto the root, so the registry is also the complete list of paths a stage
// may commit as outputs.
// Thread-safety: constant data; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "core/domain/branch.hpp"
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
std::filesystem::path registered_artifact_path(const std::filesystem::path& root, ArtifactId id);

}  // namespace tarvix::project
