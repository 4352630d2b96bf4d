/*
 * Covers the path from profiles and cluster assignments to the decision whether a comparison has
 * enough to compare. Position labels give single positions an identity, the join builds profiles
 * and clusters for the chosen mode, and the pair count works on the joined result. The fixture at
 * the end runs the same decision from files in a project folder, including the cases where it must
 * not run or must pass on a reader's error.
 */
#include "project/persistence/comparison_inputs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "project/persistence/stage_currency.hpp"
#include "tests/project/stages/scored_project.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace comparison_inputs_test {
namespace {

namespace fs = std::filesystem;
using testing_support::cluster_json;
using testing_support::test_profile_set;
using testing_support::TestPosition;

// The values stay empty because the label is built from gene, plate, row and column only.
core::PositionProfile position(std::string gene, std::string plate, std::uint16_t row, std::uint16_t column) {
  return {std::move(gene), std::move(plate), row, column, {}};
}

TEST(PositionLabel, PrefixesEachTextWithItsByteLength) {
  // The gene is written as 2:ab and the plate as 2:P1 with nothing between them; the length tells
  // where a text ends. That keeps gene "a:1" on plate "b" (3:a:11:b) apart from gene "a" on plate
  // "1:b" (1:a3:1:b). The second case takes empty texts and the largest 16-bit column.
  EXPECT_EQ(position_label(position("ab", "P1", 2, 11)), "position-v1:2:ab2:P1:2:11");
  EXPECT_EQ(position_label(position("", "", 0, 65535)), "position-v1:0:0::0:65535");
  // Texts that hold the separators still give distinct labels.
  EXPECT_NE(position_label(position("a:1", "b", 1, 1)), position_label(position("a", "1:b", 1, 1)));
  const std::string base = position_label(position("ab", "P1", 2, 11));
  for (const auto& changed : {position("ac", "P1", 2, 11), position("ab", "P2", 2, 11), position("ab", "P1", 3, 11),
                              position("ab", "P1", 2, 12)})
    EXPECT_NE(position_label(changed), base);
}

// Gene a on two positions and b on one; c without a cluster.
core::ProfileSet three_gene_set() {
  return test_profile_set({{"a", "P1", 1, 1, {1.0, 2.0}},
                           {"a", "P2", 1, 1, {1.5, 2.0}},
                           {"b", "P1", 2, 1, {3.0, 1.0}},
                           {"c", "P1", 3, 1, {0.5, 0.5}}});
}

// Gene c is listed as unassigned by hand, so the assignments passed in must leave it out for the
// set to agree with itself.
core::ClusterAssignmentSet assigned(core::GeneClusterAssignments assignments) {
  core::ClusterAssignmentSet set;
  set.assignments = std::move(assignments);
  set.unassigned_profile_genes = {"c"};
  return set;
}

TEST(JoinComparisonInputs, AveragedTakesGeneProfilesAndNonAveragedOneProfilePerPosition) {
  // The expected profile of a is {1.0, 2.0}, not the mean of its two positions, which would be
  // {1.25, 2.0}. Gene c keeps its profile but gets no cluster entry, hence three profiles and two
  // clusters.
  const ComparisonInputs averaged =
      join_comparison_inputs(three_gene_set(), assigned({{"a", "X"}, {"b", "Y"}}), CompareMode::averaged);
  ASSERT_EQ(averaged.profiles.size(), 3u);
  EXPECT_EQ(averaged.profiles[0], (core::GeneProfile{"a", {1.0, 2.0}}));
  EXPECT_EQ(averaged.profile_clusters, (core::GeneClusterAssignments{{"a", "X"}, {"b", "Y"}}));
  EXPECT_EQ(averaged.assignments.unassigned_profile_genes, std::vector<std::string>{"c"});

  const ComparisonInputs positions =
      join_comparison_inputs(three_gene_set(), assigned({{"a", "X"}, {"b", "Y"}}), CompareMode::non_averaged);
  std::vector<std::string> identities;
  // In this mode the gene field of a joined profile holds the position label, which is also the
  // key in the cluster list.
  for (const auto& profile : positions.profiles) identities.push_back(profile.gene);
  // The unassigned gene's position stays among the profiles without a cluster.
  EXPECT_EQ(identities, (std::vector<std::string>{"position-v1:1:a2:P1:1:1", "position-v1:1:a2:P2:1:1",
                                                  "position-v1:1:b2:P1:2:1", "position-v1:1:c2:P1:3:1"}));
  EXPECT_EQ(positions.profiles[1].values, (std::vector<std::optional<double>>{1.5, 2.0}));
  // Both positions of a inherit cluster X from their gene, so clusters given per gene are spread
  // over positions.
  EXPECT_EQ(positions.profile_clusters,
            (core::GeneClusterAssignments{
                {"position-v1:1:a2:P1:1:1", "X"}, {"position-v1:1:a2:P2:1:1", "X"}, {"position-v1:1:b2:P1:2:1", "Y"}}));
}

// With n clustered profiles there are n(n-1)/2 pairs: three give 3, one or none gives 0. With a
// and b in X and c in Y, only a-b is a same-cluster pair, so the counts are 1 and 3.
TEST(CountComparisonClusterPairs, CountsOnlyProfilesWithACluster) {
  const struct {
    const char* name;
    core::GeneClusterAssignments clusters;
    CompareMode mode;
    std::uint64_t same;
    std::uint64_t all;
  } cases[] = {
      {"one cluster", {{"a", "X"}, {"b", "X"}, {"c", "X"}}, CompareMode::averaged, 3, 3},
      {"singletons", {{"a", "X"}, {"b", "Y"}, {"c", "Z"}}, CompareMode::averaged, 0, 3},
      {"one assigned", {{"a", "X"}}, CompareMode::averaged, 0, 0},
      {"none assigned", {}, CompareMode::averaged, 0, 0},
      {"two and one", {{"a", "X"}, {"b", "X"}, {"c", "Y"}}, CompareMode::averaged, 1, 3},
      // The two positions of a form a same-cluster pair although the genes do not.
      {"positions", {{"a", "X"}, {"b", "Y"}}, CompareMode::non_averaged, 1, 3},
  };
  for (const auto& c : cases) {
    core::ClusterAssignmentSet set;
    set.assignments = c.clusters;
    const ClusterPairCounts counts =
        count_comparison_cluster_pairs(join_comparison_inputs(three_gene_set(), set, c.mode));
    EXPECT_EQ(counts.same_cluster, c.same) << c.name;
    EXPECT_EQ(counts.all, c.all) << c.name;
  }
}

class ClusterPairCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    root = scratch.path() / "project";
    // The folder must exist even for the test that writes no records, because the root is opened
    // in each test.
    fs::create_directories(root);
  }
  void write_records(const std::string& clusters) {
    fs::create_directories(root / "scores");
    ASSERT_TRUE(core::write_profile_cache(platform::Location::outside((root / "scores/original-profiles.tarvixp").string()), three_gene_set(), true));
    scratch.write("project/inputs/clusters.json", clusters);
    // An empty object is enough here: the record's presence stands for a committed comparison, and
    // without it the check passes before unreadable clusters matter.
    scratch.write("project/provenance/compare.json", "{}");
  }

  tarvix::testing::ScratchDir scratch;
  fs::path root;
};

TEST_F(ClusterPairCheck, PassesWithoutACommittedComparisonWhateverIsMissing) {
  EXPECT_TRUE(check_comparison_cluster_pairs(tarvix::testing::opened_root(root), CompareMode::averaged));
  scratch.write("project/inputs/clusters.json", "not json");
  EXPECT_TRUE(check_comparison_cluster_pairs(tarvix::testing::opened_root(root), CompareMode::averaged));
}

TEST_F(ClusterPairCheck, NeedsASameAndADifferentClusterPairUnderTheGivenMode) {
  // The gene extra has a cluster but no profile, so it joins no pair. What remains is a, b and c
  // in X: 3 same-cluster pairs out of 3 and no different one.
  write_records(cluster_json({{"a", "X"}, {"b", "X"}, {"c", "X"}, {"extra", "Y"}}));
  const auto one_cluster = check_comparison_cluster_pairs(tarvix::testing::opened_root(root), CompareMode::averaged);
  ASSERT_FALSE(one_cluster);
  EXPECT_EQ(one_cluster.error().kind(), ErrorKind::InsufficientData);
  EXPECT_EQ(one_cluster.error().message(),
            "insufficient data: cluster assignments need at least one same-cluster and one different-cluster gene pair");

  // Averaged, a and b form a single pair in different clusters, so a same-cluster pair is lacking.
  // By position, the two a profiles supply it: 1 of 3 pairs.
  write_records(cluster_json({{"a", "X"}, {"b", "Y"}}));
  EXPECT_FALSE(check_comparison_cluster_pairs(tarvix::testing::opened_root(root), CompareMode::averaged));
  EXPECT_TRUE(check_comparison_cluster_pairs(tarvix::testing::opened_root(root), CompareMode::non_averaged));
}

TEST_F(ClusterPairCheck, ReaderErrorsComeBackUnchanged) {
  write_records(cluster_json({{"a", "X"}, {"a", "Y"}}));
  const auto duplicate = check_comparison_cluster_pairs(tarvix::testing::opened_root(root), CompareMode::averaged);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind(), ErrorKind::Metadata);
  EXPECT_NE(duplicate.error().message().find("duplicate cluster assignment"), std::string::npos);

  // The cluster file still holds the duplicate, so getting the score message here also shows that
  // a damaged profile cache is reported ahead of bad clusters.
  scratch.write("project/scores/original-profiles.tarvixp", "TARVIXP");
  const auto damaged = check_comparison_cluster_pairs(tarvix::testing::opened_root(root), CompareMode::averaged);
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().message().find("rerun `tarvix big score`"), std::string::npos)
      << damaged.error().message();
}

}  // namespace
}  // namespace comparison_inputs_test
}  // namespace tarvix::project
