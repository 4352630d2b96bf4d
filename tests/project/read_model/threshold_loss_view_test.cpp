/*
 * Checks how QC results are turned into counts of what each candidate threshold would fail. The
 * first tests call the tallying functions directly with values in memory. The fixture tests write
 * a summary file and native tables into a scratch project, build the whole view from them and
 * compare it with counts worked out by hand. The summary decides whether a component's table is
 * opened, the configuration decides which plate percentage is tallied, and the branch selects the
 * set of record files.
 */
#include "project/read_model/threshold_loss_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/qc_records/qc_result_file.hpp"
#include "tests/project/read_model/native_table_fixture.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace threshold_loss_view_test {
namespace {

namespace fs = std::filesystem;
using core::QcMetric;
using testing_support::TestCellValue;
using testing_support::TestTableRow;

// Stands for a stored value that is not finite. The view is expected to drop it both from the
// measured values and from the suggested thresholds.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// An absent number becomes a null cell, so the column still exists in the row.
TestCellValue number_or_null(std::optional<double> value) {
  return value ? TestCellValue(*value) : TestCellValue(std::monostate{});
}

// Batch and replicate are fixed, so rows fall into groups by condition, source plate and detail
// alone.
TestTableRow plate_row(const std::string& condition, const std::string& source_plate, const std::string& detail,
                       std::optional<double> percent_normal, std::optional<double> percent_outliers,
                       bool qc_incomplete = false) {
  return TestTableRow{{{"condition", condition},
                       {"detail", detail},
                       {"source_plate", source_plate},
                       {"batch", std::string("B1")},
                       {"replicate", std::string("R1")},
                       {"percent_normal", number_or_null(percent_normal)},
                       {"percent_outliers", number_or_null(percent_outliers)},
                       {"qc_incomplete", qc_incomplete}}};
}

// The detail is always empty here, so the replicate group C2/P1 has a different key from the plate
// group C2/P1 with detail "d".
TestTableRow replicate_row(const std::string& condition, const std::string& source_plate, std::optional<double> mean_p) {
  return TestTableRow{{{"condition", condition},
                       {"detail", std::string()},
                       {"source_plate", source_plate},
                       {"batch", std::string("B1")},
                       {"replicate", std::string("R1")},
                       {"mean_p", number_or_null(mean_p)}}};
}

// The column name is a parameter because the two variance tables differ, for these tests, only in
// the column that holds the value.
TestTableRow value_row(const std::string& column, std::optional<double> value) {
  return TestTableRow{{{"condition", std::string("C1")}, {column, number_or_null(value)}}};
}

// Only the metric and the threshold vary. The direction reads "below" even for metrics that fail
// above their limit, and the expected counts still follow the metric: at a direct variance
// threshold of 2, the value 5 fails.
TestTableRow suggestion_row(const std::string& metric, double threshold) {
  return TestTableRow{{{"metric", metric},
                       {"fraction", 0.5},
                       {"suggested_threshold", threshold},
                       {"direction", std::string("below")},
                       {"affected_count", std::uint64_t{1}},
                       {"affected_percent", 10.0}}};
}

// Keeps the series order and any duplicates, so the callers check which thresholds were chosen and
// in what order too.
std::vector<double> thresholds_of(const std::vector<PlateThresholdLoss>& series, QcMetric criterion) {
  std::vector<double> thresholds;
  for (const PlateThresholdLoss& item : series)
    if (item.criterion == criterion) thresholds.push_back(item.threshold);
  return thresholds;
}

TEST(ThresholdLossSeries, TalliesGroupsByFailedShareAndMergesEqualShares) {
  TreatmentGroups groups;
  groups[{"C1", "P1", ""}] = {10, 25, 90};      // 1 of 3 below 20
  groups[{"C1", "P2", ""}] = {50, 15};          // 1 of 2
  groups[{"C2", "P1", "d"}] = {10, 10, 90, 90};  // 2 of 4: the same share
  groups[{"C3", "P1", ""}] = {20};               // equal to the threshold: passes
  groups[{"C4", "P1", ""}] = {5};                // all fail
  const std::vector<double> thresholds{20, 5};
  // Gives one series per threshold, in the order passed in, not sorted by value.
  const auto series = build_threshold_loss_series(QcMetric::percent_normal, thresholds, groups);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].criterion, QcMetric::percent_normal);
  EXPECT_EQ(series[0].threshold, 20.0);
  // Each pair is a failed percentage and the number of groups that have it, in rising percentage.
  // C3 gives 0, C1/P1 gives 100 * 1 / 3, C1/P2 and C2 share 50, and C4 gives 100. The counts add
  // up to the five groups.
  EXPECT_EQ(series[0].groups, (std::vector<FailedPercentCount>{{0, 1}, {33.333333333333336, 1}, {50, 2}, {100, 1}}));
  // Nothing is below 5: every group is tallied at 0.
  EXPECT_EQ(series[1].groups, (std::vector<FailedPercentCount>{{0, 5}}));

  // Without groups there is still an entry for each threshold, with an empty tally, so indexing
  // the second one is valid.
  EXPECT_TRUE(build_threshold_loss_series(QcMetric::mean_p, thresholds, {})[1].groups.empty());
}

TEST(ThresholdLossSeries, CountsAValueEqualToTheThresholdAsPassingUnderEveryCriterion) {
  // Each case names a value on either side of 1.0 and says which side fails: low values fail for
  // percent normal and mean p, high values for outliers and the two variances.
  const struct {
    QcMetric criterion;
    double below, above;  // which side of 1.0 fails
    bool below_fails;
  } cases[] = {
      {QcMetric::percent_normal, 0.5, 1.5, true},   {QcMetric::mean_p, 0.5, 1.5, true},
      {QcMetric::percent_outliers, 0.5, 1.5, false}, {QcMetric::mean_p_variance, 0.5, 1.5, false},
      {QcMetric::direct_variance, 0.5, 1.5, false},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(fails_threshold(c.criterion, 1.0, 1.0)) << core::qc_metric_name(c.criterion);
    EXPECT_EQ(fails_threshold(c.criterion, c.below, 1.0), c.below_fails) << core::qc_metric_name(c.criterion);
    EXPECT_EQ(fails_threshold(c.criterion, c.above, 1.0), !c.below_fails) << core::qc_metric_name(c.criterion);
  }
  const std::vector<double> values{0.5, 1.0, 1.5, 2.0};
  const std::vector<double> thresholds{1.0, 0.0};
  // Each point holds the criterion, the threshold, the failing count and the total. Above 1.0 lie
  // 1.5 and 2.0, so 2 of 4 fail, and above 0.0 lie all four.
  EXPECT_EQ(threshold_loss_points(QcMetric::direct_variance, thresholds, values),
            (std::vector<ThresholdLossPoint>{{QcMetric::direct_variance, 1.0, 2, 4},
                                             {QcMetric::direct_variance, 0.0, 4, 4}}));
}

// Gives each test its own project directory, with a summary already in place because the view
// cannot be built without one. Tests add tables with `write_tables` and may then replace the
// summary or single tables before building the view.
class ThresholdLossViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = scratch.path() / "project";
    fs::create_directories(root / "qc");
    // A default result marks no component as disabled, so tests that keep this summary have their
    // tables read.
    write_summary(core::QcComponentsResult{});
  }

  void write_summary(const core::QcComponentsResult& result) {
    const auto written = core::write_qc_result_file(platform::Location::outside(root / "qc/original-summary.tarvixb"), result, true);
    ASSERT_TRUE(written) << written.error().message();
  }
  void write_table(const std::string& relative, const std::vector<TestTableRow>& rows) {
    testing_support::write_test_native_table(root / relative, rows);
  }
  // Plates of three treatment groups, the last plate incomplete; replicates of four groups.
  void write_tables() {
    // C1/P2 has one row with a null percent normal and an infinite outlier share, which adds
    // nothing to either tally. C2/P1 consists of the incomplete plate alone, so that group exists
    // only where incomplete plates count.
    write_table("qc/original-plates.tarvixt",
                {plate_row("C1", "P1", "", 10, 1), plate_row("C1", "P1", "", 25, 2), plate_row("C1", "P1", "", 90, 30),
                 plate_row("C1", "P2", "", 50, 40), plate_row("C1", "P2", "", std::nullopt, kInfinity),
                 plate_row("C2", "P1", "d", 35, 90, true)});
    // The null mean p of C4 forms no group, which leaves four groups out of five conditions and
    // plates.
    write_table("qc/original-replicates.tarvixt",
                {replicate_row("C1", "P1", 0.01), replicate_row("C1", "P1", 0.5), replicate_row("C1", "P2", 0.2),
                 replicate_row("C2", "P1", 0.3), replicate_row("C3", "P1", 0.04), replicate_row("C4", "P1", std::nullopt)});
    // Two of the four values are null or infinite, so later totals are 2.
    write_table("qc/original-condition-mw-variance.tarvixt",
                {value_row("mean_p_variance", 0.1), value_row("mean_p_variance", std::nullopt),
                 value_row("mean_p_variance", 0.3), value_row("mean_p_variance", kInfinity)});
    write_table("qc/original-direct-variance.tarvixt",
                {value_row("direct_variance", 2.0), value_row("direct_variance", 5.0)});
    // The metrics are interleaved on purpose of selection by name: mean p has seven finite
    // suggestions, one more than the view takes. "Direct_variance" with a capital letter matches
    // no metric and must not add a threshold of 9.
    write_table("qc/threshold-suggestions.tarvixt",
                {suggestion_row("mean_p", 0.05), suggestion_row("percent_normal", 15), suggestion_row("mean_p", 0.01),
                 suggestion_row("mean_p", kInfinity), suggestion_row("mean_p", 0.1), suggestion_row("mean_p", 0.2),
                 suggestion_row("mean_p", 0.05), suggestion_row("mean_p", 0.4), suggestion_row("mean_p", 0.9),
                 suggestion_row("percent_outliers", 10), suggestion_row("percent_outliers", 50),
                 suggestion_row("mean_p_variance", 0.3), suggestion_row("direct_variance", 2.0),
                 suggestion_row("Direct_variance", 9.0)});
  }

  tarvix::testing::ScratchDir scratch;
  fs::path root;
  ProjectConfig config;
};

TEST_F(ThresholdLossViewTest, UsesTheFixedPercentNormalThresholdsAfterTheSuggestedMeanPOnes) {
  write_tables();
  const auto view = build_qc_threshold_loss_view(tarvix::testing::opened_root(root), "rev-7", core::Branch::original, config);
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->revision, "rev-7");
  EXPECT_EQ(view->branch, core::Branch::original);
  EXPECT_EQ(view->incomplete_z_plate_count, 1u);
  // The result is neither the sum of both kinds, 7, nor the union of their keys, 5, since C2/P1
  // has a detail in only one of the tables.
  EXPECT_EQ(view->plate_group_count, 4u);  // three plate groups, four replicate groups

  // The first six finite mean_p suggestions, the duplicate kept, the infinite one and the eighth skipped.
  EXPECT_EQ(thresholds_of(view->plate_series, QcMetric::mean_p), (std::vector<double>{0.05, 0.01, 0.1, 0.2, 0.05, 0.4}));
  // These values are fixed in the view. The suggested percent normal threshold of 15 from the
  // table does not appear.
  EXPECT_EQ(thresholds_of(view->plate_series, QcMetric::percent_normal), (std::vector<double>{20, 30, 40, 50, 60, 80}));
  // Six mean p entries come first, at 0 to 5, and six percent normal entries follow at 6 to 11.
  // The index 7 used below is therefore the second percentage threshold, 30.
  ASSERT_EQ(view->plate_series.size(), 12u);
  EXPECT_EQ(view->plate_series[0].criterion, QcMetric::mean_p);
  // mean_p 0.05: C1/P1 1 of 2, C3/P1 1 of 1, C1/P2 and C2/P1 none.
  EXPECT_EQ(view->plate_series[0].groups, (std::vector<FailedPercentCount>{{0, 2}, {50, 1}, {100, 1}}));
  // percent_normal 30: C1/P1 2 of 3, C1/P2 0 of 1, and the incomplete plate of C2/P1 counts (35 passes).
  EXPECT_EQ(view->plate_series[7].threshold, 30.0);
  EXPECT_EQ(view->plate_series[7].groups, (std::vector<FailedPercentCount>{{0, 2}, {66.666666666666671, 1}}));

  // Of the finite values 0.1 and 0.3 neither is above 0.3, since an equal value passes, so 0 of 2
  // fail.
  EXPECT_EQ(view->condition_mw_series,
            (std::vector<ThresholdLossPoint>{{QcMetric::mean_p_variance, 0.3, 0, 2}}));
  // The value 2.0 equals the threshold and passes while 5.0 fails, giving 1 of 2.
  EXPECT_EQ(view->direct_variance_series, (std::vector<ThresholdLossPoint>{{QcMetric::direct_variance, 2.0, 1, 2}}));
}

TEST_F(ThresholdLossViewTest, SwitchesToOutlierPercentagesWithoutIncompletePlatesWhenUnassessedZIsReported) {
  write_tables();
  // Two routes lead to the outlier percentages: the option set directly, or the scientific profile
  // with the options untouched.
  ProjectConfig by_option = config;
  by_option.z_qc.report_unassessed_z = true;
  ProjectConfig by_profile = config;
  by_profile.z_qc.profile = core::AnalysisProfile::scientific_v2;
  // Keeps the scientific profile but sets both options to false. The explicit values win over the
  // profile, so the view returns to percent normal.
  ProjectConfig switched_off = by_profile;
  switched_off.z_qc.report_unassessed_z = false;
  switched_off.z_qc.require_informative_z = false;

  for (const ProjectConfig& outliers : {by_option, by_profile}) {
    const auto view = build_qc_threshold_loss_view(tarvix::testing::opened_root(root), "r", core::Branch::original, outliers);
    ASSERT_TRUE(view) << view.error().message();
    // The incomplete plate is still reported in this count even though the outlier tally leaves it
    // out.
    EXPECT_EQ(view->incomplete_z_plate_count, 1u);
    // Unlike percent normal, outlier thresholds come from the suggestions table. They follow the
    // six mean p entries, so index 6 below is the threshold 10.
    EXPECT_EQ(thresholds_of(view->plate_series, QcMetric::percent_outliers), (std::vector<double>{10, 50}));
    EXPECT_TRUE(thresholds_of(view->plate_series, QcMetric::percent_normal).empty());
    // Outliers above 10: C1/P1 1 of 3, C1/P2 1 of 1 (its infinite value left out); C2/P1 holds only
    // the incomplete plate and is no group at all.
    EXPECT_EQ(view->plate_series[6].groups, (std::vector<FailedPercentCount>{{33.333333333333336, 1}, {100, 1}}));
  }
  const auto view = build_qc_threshold_loss_view(tarvix::testing::opened_root(root), "r", core::Branch::original, switched_off);
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(thresholds_of(view->plate_series, QcMetric::percent_normal).size(), 6u);
}

TEST_F(ThresholdLossViewTest, NeverReadsTheTableOfAComponentTheSummaryReportsDisabled) {
  // The valid tables are written first for the sake of the suggestions, which stay readable. The
  // four measurement tables are then overwritten with plain text.
  write_tables();
  // Tables an earlier run left behind, here unreadable: opening one would fail the view.
  for (const char* stale : {"qc/original-plates.tarvixt", "qc/original-replicates.tarvixt",
                            "qc/original-condition-mw-variance.tarvixt", "qc/original-direct-variance.tarvixt"})
    scratch.write(fs::path("project") / stale, "stale");
  using core::ComponentResult;
  using core::DisabledComponentReason;
  // Disables the components together, so a successful view means that none of the four overwritten
  // tables was opened.
  core::QcComponentsResult summary;
  summary.z_normality = ComponentResult<core::ZNormalitySummary>::disabled(DisabledComponentReason::user_requested);
  summary.plate_mann_whitney = ComponentResult<core::PlateQcResult>::disabled(DisabledComponentReason::user_requested);
  summary.condition_mw_variance =
      ComponentResult<std::vector<core::ConditionMwVarianceSummary>>::disabled(DisabledComponentReason::dependency_disabled);
  summary.direct_variance =
      ComponentResult<std::vector<core::DirectVarianceSummary>>::disabled(DisabledComponentReason::user_requested);
  write_summary(summary);

  const auto view = build_qc_threshold_loss_view(tarvix::testing::opened_root(root), "r", core::Branch::original, config);
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->plate_group_count, 0u);
  EXPECT_EQ(view->incomplete_z_plate_count, 0u);
  // Thresholds do not depend on the measurements: the six suggested and six fixed ones are still
  // listed, each with an empty tally.
  ASSERT_EQ(view->plate_series.size(), 12u);
  for (const PlateThresholdLoss& item : view->plate_series) EXPECT_TRUE(item.groups.empty());
  // A disabled component yields its threshold with 0 failing out of 0, not a missing point.
  EXPECT_EQ(view->condition_mw_series, (std::vector<ThresholdLossPoint>{{QcMetric::mean_p_variance, 0.3, 0, 0}}));
  EXPECT_EQ(view->direct_variance_series, (std::vector<ThresholdLossPoint>{{QcMetric::direct_variance, 2.0, 0, 0}}));

  // With the component computed again, the same unreadable table fails with its reader's error.
  summary.direct_variance = ComponentResult<std::vector<core::DirectVarianceSummary>>::computed({});
  write_summary(summary);
  const auto failed = build_qc_threshold_loss_view(tarvix::testing::opened_root(root), "r", core::Branch::original, config);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Serialization);
}

TEST_F(ThresholdLossViewTest, ReadsTheCuratedBranchRecordsAndFailsWithoutItsSummary) {
  write_tables();
  // No curated record exists yet, and the view must fail instead of falling back to the original
  // branch.
  const auto missing = build_qc_threshold_loss_view(tarvix::testing::opened_root(root), "r", core::Branch::curated, config);
  ASSERT_FALSE(missing);

  // Copies the records under the curated names. The suggestions table is not copied, because its
  // name carries no branch and both views read the same one.
  for (const char* table : {"plates", "replicates", "condition-mw-variance", "direct-variance", "summary"}) {
    const std::string extension = std::string(table) == "summary" ? ".tarvixb" : ".tarvixt";
    fs::copy_file(root / ("qc/original-" + std::string(table) + extension),
                  root / ("qc/curated-" + std::string(table) + extension));
  }
  const auto curated = build_qc_threshold_loss_view(tarvix::testing::opened_root(root), "r", core::Branch::curated, config);
  ASSERT_TRUE(curated) << curated.error().message();
  const auto original = build_qc_threshold_loss_view(tarvix::testing::opened_root(root), "r", core::Branch::original, config);
  ASSERT_TRUE(original) << original.error().message();
  EXPECT_EQ(curated->branch, core::Branch::curated);
  // Equal input must give equal series, so the branch changes only the files read and the label on
  // the view.
  EXPECT_EQ(curated->plate_series, original->plate_series);
}

}  // namespace
}  // namespace threshold_loss_view_test
}  // namespace tarvix::project
