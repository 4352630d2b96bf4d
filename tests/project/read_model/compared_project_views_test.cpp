// The comparison figures over the records a real compare stage wrote, so that the columns the stage
// writes and the columns the views read cannot drift apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/tables/comparison_summary_rows.hpp"
#include "project/read_model/comparison_plot_view.hpp"
#include "project/read_model/cosine_density_view.hpp"
#include "project/read_model/view_records.hpp"
#include "project/stages/compare_stage.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/project/stages/scored_project.hpp"
#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace compared_project_views_test {
namespace {

namespace fs = std::filesystem;
using testing_support::test_gene_profiles;

// Builds a scored project with two branches and runs the compare stage on it before each test, so
// the test bodies only read finished records.
class ComparedProjectViews : public ::testing::Test {
 protected:
  void SetUp() override {
    root = scratch.path() / "project";
    config = testing_support::project_of(core::AnalysisProfile::scientific_v1);
    // A fixed seed keeps the stage's results the same from run to run.
    config.comparison.seed = 7;
    config.comparison_mode = CompareMode::non_averaged;
    const auto original = test_gene_profiles({{"a", {1.0, 2.0, 3.0}},
                                              {"b", {1.1, 2.1, 2.9}},
                                              {"c", {-1.0, 0.5, 2.0}},
                                              {"d", {-1.2, 0.4, 2.2}},
                                              {"e", {3.0, -1.0, 0.5}},
                                              {"f", {0.2, 0.1, -0.4}}});
    // Gene e is missing from this branch but keeps its entry in the cluster file, so the two
    // branches have different pairs and the cluster file names a gene that one of them lacks.
    const auto curated = test_gene_profiles({{"a", {1.0, 2.0, 3.0}},
                                             {"b", {0.9, 2.2, 3.1}},
                                             {"c", {-1.0, 0.5, 2.0}},
                                             {"d", {-0.8, 0.7, 1.9}},
                                             {"f", {0.3, 0.2, -0.5}}});
    // The scored profiles must be in place before the stage runs, because compare reads those of
    // both branches.
    testing_support::commit_scored_project(root, config, original, curated);
    // Clusters {a, b} and {c, d, e, f} give both kinds of pairs in each branch. The original genes
    // can form 7 pairs within a cluster and 8 across; without e the curated ones can form 4 and 6.
    testing_support::write_project_file(
        root, "inputs/clusters.json",
        testing_support::cluster_json({{"a", "X"}, {"b", "X"}, {"c", "Y"}, {"d", "Y"}, {"e", "Y"}, {"f", "Y"}}));
    // Kept as a named object so that its context stays alive for the whole run of the stage.
    testing_support::RunningOperation operation(scratch, root);
    const auto compared = run_compare_stage(tarvix::testing::opened_root(root), false, operation.context);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test reads half-written
    // records.
    ASSERT_TRUE(compared) << compared.error().message();
  }

  tarvix::testing::ScratchDir scratch;
  fs::path root;
  ProjectConfig config;
};

TEST_F(ComparedProjectViews, DrawTheStoredCurvesAndCosinesOfBothBranches) {
  const auto plot = build_comparison_plot_view(tarvix::testing::opened_root(root), "rev", config, 5000);
  ASSERT_TRUE(plot) << plot.error().message();
  std::vector<core::ComparisonSummaryRow> summary;
  ASSERT_TRUE(core::read_comparison_summary_rows(platform::Location::outside((root / "comparison/summary.tarvixt").string()), summary));
  // One row per branch, original first and curated second; the comparisons by index below depend
  // on that order.
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(plot->comparison_mode, CompareMode::non_averaged);
  EXPECT_EQ(plot->original.auc, summary[0].auc);
  EXPECT_EQ(plot->curated.positive_count, summary[1].positive_count);
  // The difference between the branches is taken from the curated row.
  EXPECT_EQ(plot->delta_auc, summary[1].delta_auc);
  // Below the limit the curve is every stored point, in the stored order.
  for (const BranchRocCurve* curve : {&plot->original, &plot->curated}) {
    std::vector<PlotPoint> stored;
    ASSERT_TRUE(for_each_roc_row(platform::Location::outside(root / ("comparison/" + std::string(core::branch_name(curve->branch)) + "-roc.tarvixt")),
                                 [&](const core::RocRow& row) {
                                   // Rows lacking either rate are left out, as the view leaves
                                   // them out, and the remaining pairs are turned so that fpr is x
                                   // and tpr is y.
                                   if (row.tpr && row.fpr) stored.push_back({*row.fpr, *row.tpr});
                                 }));
    // Without this, two empty lists would compare equal and prove nothing.
    EXPECT_GE(stored.size(), 2u);
    EXPECT_EQ(curve->points, stored);
  }

  const auto density = build_cosine_density_view(tarvix::testing::opened_root(root), "rev", config, 41, true);
  ASSERT_TRUE(density) << density.error().message();
  ASSERT_EQ(density->series.size(), 4u);
  // The series come branch by branch, each with the pairs of the same operon before the others.
  const bool same_operon[] = {true, false, true, false};
  for (std::size_t i = 0; i < 4; ++i) {
    const CosineDensitySeries& series = density->series[i];
    EXPECT_EQ(series.branch, i < 2 ? core::Branch::original : core::Branch::curated);
    EXPECT_EQ(series.same_operon, same_operon[i]);
    std::uint64_t defined = 0;
    // Recounts the stored rows independently of the view. The && binds before the ?:, so a row
    // adds 1 only if it is of the series' kind and also has a cosine.
    ASSERT_TRUE(for_each_cosine_row(
        platform::Location::outside(root / ("comparison/" + std::string(core::branch_name(series.branch)) + "-pairs.tarvixt")),
        [&](const core::CosineRow& row) { defined += row.same_cluster == series.same_operon && row.cosine ? 1 : 0; }));
    EXPECT_EQ(series.observation_count, defined) << i;
    // Makes sure each series rests on real pairs, so the equal counts above are not just zero
    // against zero.
    EXPECT_GE(defined, 2u) << i;
    EXPECT_EQ(series.points.size(), 41u) << i;
  }
  // With the last argument false the pairs across operons are left out. Series 0 and 2 of the full
  // list become 0 and 1 here and must be equal in every field, so leaving the others out does not
  // alter them.
  const auto within_only = build_cosine_density_view(tarvix::testing::opened_root(root), "rev", config, 41, false);
  ASSERT_TRUE(within_only) << within_only.error().message();
  ASSERT_EQ(within_only->series.size(), 2u);
  EXPECT_EQ(within_only->series[0], density->series[0]);
  EXPECT_EQ(within_only->series[1], density->series[2]);
}

}  // namespace
}  // namespace compared_project_views_test
}  // namespace tarvix::project
