/*
 * Pins the table that maps an artifact kind and a branch to one row holding a relative path and an
 * optional stage. One test sweeps the whole id space for rows that are lost or shared; the other
 * fixes chosen rows by position, path and stage, then joins a row's path to an opened project
 * folder.
 */
#include "project/persistence/artifact_registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace artifact_registry_test {
namespace {

std::size_t row_number(const RegisteredArtifact& row) {
  // The one-based position comes from pointer distance, so the argument must be a reference into
  // the registry's own storage; a copied row would give a meaningless number.
  return static_cast<std::size_t>(&row - registered_artifacts().data()) + 1;
}

TEST(ArtifactRegistry, EveryRowBelongsToExactlyOneId) {
  ASSERT_EQ(registered_artifacts().size(), 43u);
  std::set<std::size_t> rows;
  std::set<std::string> paths;
  // Kinds are formed from the integers 0 to 27, so a kind added to the enum needs this bound and
  // the totals raised with it. The 56 lookups fall on 43 rows because a kind without a branch
  // reaches the same row twice.
  for (int kind = 0; kind < 28; ++kind)
    for (const Branch branch : {Branch::original, Branch::curated}) {
      const ArtifactId id(static_cast<ArtifactKind>(kind), branch);
      const auto& row = lookup_registered_artifact(id);
      EXPECT_EQ(row.id, id);
      EXPECT_EQ(row.view_branch.has_value(), artifact_kind_has_branch(id.kind));
      if (row.view_branch) {
        EXPECT_EQ(*row.view_branch, branch);
      }
      rows.insert(row_number(row));
      paths.insert(std::string(row.path));
    }
  EXPECT_EQ(rows.size(), 43u);  // 13 kinds without a branch plus 15 kinds times two
  EXPECT_EQ(paths.size(), 43u);
}

TEST(ArtifactRegistry, LooksUpRowsByKindAndBranch) {
  const struct {
    ArtifactId id;
    std::size_t row;
    const char* path;
    std::optional<ProjectStage> stage;
  } cases[] = {
      {{ArtifactKind::ProjectFile}, 1, "tarvix.json", std::nullopt},
      {{ArtifactKind::PlateInputs, Branch::curated}, 2, "inputs/plates.json", ProjectStage::prepare},
      {{ArtifactKind::GeneMapInput}, 3, "inputs/gene-map.json", std::nullopt},
      {{ArtifactKind::UnmatchedFiles}, 13, "inputs/unmatched-files.json", ProjectStage::prepare},
      {{ArtifactKind::NormalizedCache, Branch::original}, 14, "artifacts/original-normalized.tarvix",
       ProjectStage::normalize},
      {{ArtifactKind::NormalizedCache, Branch::curated}, 15, "artifacts/curated-normalized.tarvix",
       ProjectStage::thresholds},
      {{ArtifactKind::NormalizationMetadata, Branch::original}, 16, "artifacts/normalization-metadata.json",
       ProjectStage::normalize},
      {{ArtifactKind::QcPlates, Branch::curated}, 23, "qc/curated-plates.tarvixt", ProjectStage::thresholds},
      {{ArtifactKind::ComparisonSummary}, 12, "comparison/summary.tarvixt", ProjectStage::compare},
      {{ArtifactKind::BranchComparisonMetadata, Branch::curated}, 43, "comparison/curated-metadata.json",
       ProjectStage::compare},
  };
  for (const auto& c : cases) {
    const auto& row = lookup_registered_artifact(c.id);
    EXPECT_EQ(row_number(row), c.row) << c.path;
    EXPECT_EQ(row.path, c.path);
    EXPECT_EQ(row.stage, c.stage) << c.path;
  }
  // No qc folder is made in the scratch folder, so the location has to be formed from the root and
  // the row's path alone: path() stays relative while shown() carries the root in front.
  testing::ScratchDir dir;
  const platform::OpenFolder root = testing::opened_root(dir.path());
  const platform::Location place = registered_artifact_path(root, {ArtifactKind::QcSummary, Branch::original});
  ASSERT_NE(place.folder(), nullptr);
  EXPECT_EQ(place.folder()->identity(), root.identity());
  EXPECT_EQ(place.path(), std::filesystem::path("qc/original-summary.tarvixb"));
  EXPECT_EQ(place.shown(), root.path() / "qc/original-summary.tarvixb");
}

}  // namespace
}  // namespace artifact_registry_test
}  // namespace tarvix::project
