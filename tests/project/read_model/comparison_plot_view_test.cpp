/*
 * Writes small comparison tables into a scratch project and checks the view that
 * build_comparison_plot_view assembles from them. The fixture lays down one ROC table per branch
 * before each test, and the test adds the summary table itself, so a build finds all three. The
 * tests then cover which summary rows are used, how curves are cut to a point limit, where the
 * change in AUC comes from, and which error comes back when a table is incomplete, absent or
 * reached through a link.
 */
#include "project/read_model/comparison_plot_view.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/project/read_model/native_table_fixture.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace comparison_plot_view_test {
namespace {

namespace fs = std::filesystem;
using testing_support::TestCellValue;
using testing_support::TestTableRow;

TestCellValue optional_number(std::optional<double> value) {
  // An absent number becomes a monostate cell, so the column stays in the row with no value,
  // unlike a recorded 0.
  return value ? TestCellValue(*value) : TestCellValue(std::monostate{});
}

// The default counts serve tests that never look at them; a test that does passes different
// numbers for each branch, so that swapped branches or columns would show.
TestTableRow summary_row(const std::string& branch, std::optional<double> auc, std::optional<double> delta_auc,
                         std::uint64_t positives = 2, std::uint64_t negatives = 5) {
  return TestTableRow{{{"branch", branch},
                       {"auc", optional_number(auc)},
                       {"positive_count", positives},
                       {"negative_count", negatives},
                       {"seed", std::uint64_t{42}},
                       {"delta_auc", optional_number(delta_auc)}}};
}

TestTableRow roc_row(double fpr, double tpr) { return TestTableRow{{{"fpr", fpr}, {"tpr", tpr}}}; }

class ComparisonPlotViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The project sits one level below the scratch folder, which leaves room beside it for a file
    // that is outside the project yet still in scratch space.
    root = scratch.path() / "project";
    config.comparison_mode = CompareMode::non_averaged;
    // The curves differ in length, four points against three, so a full view shows which table
    // each branch was read from.
    write_roc("original", {roc_row(0, 0), roc_row(0.2, 0.5), roc_row(0.5, 0.8), roc_row(1, 1)});
    write_roc("curated", {roc_row(0, 0), roc_row(0.1, 0.7), roc_row(1, 1)});
  }

  void write_summary(const std::vector<TestTableRow>& rows) {
    testing_support::write_test_native_table(root / "comparison/summary.tarvixt", rows);
  }
  // The branch name becomes part of the file name: "curated" gives comparison/curated-roc.tarvixt,
  // the path the link test later expects in its error.
  void write_roc(const std::string& branch, const std::vector<TestTableRow>& rows) {
    testing_support::write_test_native_table(root / ("comparison/" + branch + "-roc.tarvixt"), rows);
  }

  tarvix::testing::ScratchDir scratch;
  fs::path root;
  ProjectConfig config;
};

TEST_F(ComparisonPlotViewTest, PutsBothBranchCurvesSideBySideFromTheFirstRowOfEachBranch) {
  // Curated comes first to show that rows are found by branch and not by position. The second
  // original row, with AUC 0.1, must be ignored. The recorded change of 0.25 differs from 0.9 -
  // 0.7 = 0.2, so the two sources can be told apart.
  write_summary({summary_row("curated", 0.9, 0.25, 4, 6), summary_row("original", 0.7, std::nullopt, 3, 7),
                 summary_row("original", 0.1, std::nullopt)});
  // With a limit of 2, only the end points (0, 0) and (1, 1) of each curve remain.
  const auto view = build_comparison_plot_view(tarvix::testing::opened_root(root), "rev-1", config, 2);
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->revision, "rev-1");
  EXPECT_EQ(view->comparison_mode, CompareMode::non_averaged);
  EXPECT_EQ(view->original,
            (BranchRocCurve{core::Branch::original, 0.7, 3, 7, {PlotPoint{0, 0}, PlotPoint{1, 1}}}));
  EXPECT_EQ(view->curated, (BranchRocCurve{core::Branch::curated, 0.9, 4, 6, {PlotPoint{0, 0}, PlotPoint{1, 1}}}));
  // The recorded change wins over the difference of the two AUCs.
  EXPECT_EQ(view->delta_auc, 0.25);

  // A limit above the length of both curves leaves them whole.
  const auto full = build_comparison_plot_view(tarvix::testing::opened_root(root), "rev-1", config, 5000);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->original.points.size(), 4u);
  EXPECT_EQ(full->curated.points.size(), 3u);
}

TEST_F(ComparisonPlotViewTest, DerivesTheChangeInAucOnlyWhenTheCuratedRowRecordsNone) {
  // The AUCs 0.5 and 0.75 and their difference 0.25 are exact in binary, so the derived change can
  // be compared without a tolerance. With either AUC absent and nothing recorded, there is no
  // change to report; a recorded -0.1 stands even when both AUCs are absent.
  const struct {
    std::optional<double> original_auc, original_delta, curated_auc, curated_delta, expected;
  } cases[] = {
      {0.5, std::nullopt, 0.75, std::nullopt, 0.25},
      {0.5, 0.9, 0.75, std::nullopt, 0.25},  // the original row's change is never looked at
      {std::nullopt, std::nullopt, 0.75, std::nullopt, std::nullopt},
      {0.5, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, -0.1, -0.1},
  };
  for (const auto& c : cases) {
    write_summary({summary_row("original", c.original_auc, c.original_delta),
                   summary_row("curated", c.curated_auc, c.curated_delta)});
    const auto view = build_comparison_plot_view(tarvix::testing::opened_root(root), "r", config, 5000);
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->delta_auc, c.expected);
    // An absent AUC must reach the view as absent, not as zero.
    EXPECT_EQ(view->original.auc, c.original_auc);
  }
}

TEST_F(ComparisonPlotViewTest, RefusesASummaryWithoutAnExactBranchRow) {
  // Names must match to the letter: another case or a trailing space makes a different branch. The
  // middle case lacks both branches and expects the original to be the one reported.
  const struct {
    std::vector<TestTableRow> rows;
    const char* message;
  } cases[] = {
      {{summary_row("Original", 0.5, std::nullopt), summary_row("curated", 0.5, std::nullopt)},
       "comparison summary has no original row"},
      {{summary_row("curated ", 0.5, std::nullopt)}, "comparison summary has no original row"},
      {{summary_row("original", 0.5, std::nullopt), summary_row("CURATED", 0.5, std::nullopt)},
       "comparison summary has no curated row"},
  };
  for (const auto& c : cases) {
    write_summary(c.rows);
    const auto view = build_comparison_plot_view(tarvix::testing::opened_root(root), "r", config, 5000);
    ASSERT_FALSE(view) << c.message;
    EXPECT_EQ(view.error().kind(), ErrorKind::InvalidConfiguration);
    EXPECT_EQ(view.error().text(), c.message);
  }
}

TEST_F(ComparisonPlotViewTest, PassesOnReaderErrorsAndRefusesRecordsLeadingOutOfTheProject) {
  write_summary({summary_row("original", 0.5, std::nullopt), summary_row("curated", 0.6, std::nullopt)});
  fs::remove(root / "comparison/curated-roc.tarvixt");
  const auto missing = build_comparison_plot_view(tarvix::testing::opened_root(root), "r", config, 5000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Serialization);

  // The curated curve is still absent here, so getting the limit error shows that the limit is
  // judged before that table is read.
  const auto limit = build_comparison_plot_view(tarvix::testing::opened_root(root), "r", config, 1);
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().text(), "ROC curve point limit must be between 2 and 5000");

  // A registered record that is a link to a file elsewhere is never opened.
  const fs::path outside = scratch.path() / "outside-roc.tarvixt";
  // The link's target is a well-formed curve, so the refusal can only come from where it lies and
  // not from its content.
  testing_support::write_test_native_table(outside, {roc_row(0, 0), roc_row(1, 1)});
  fs::create_symlink(outside, root / "comparison/curated-roc.tarvixt");
  const auto linked = build_comparison_plot_view(tarvix::testing::opened_root(root), "r", config, 5000);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), ErrorKind::InvalidConfiguration);
  EXPECT_EQ(linked.error().text(),
            "project record is corrupt: recorded path comparison/curated-roc.tarvixt leads outside the project root");
}

}  // namespace
}  // namespace comparison_plot_view_test
}  // namespace tarvix::project
