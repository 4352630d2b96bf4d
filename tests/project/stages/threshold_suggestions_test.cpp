/*
 * Checks that QC results turn into rows of suggested thresholds and that those rows survive being
 * written to a project folder and read back. Two builders make a QC result with a single computed
 * component, either replicate mean p values or plate z summaries, so the rows can come from one
 * metric only. The tests pass these results to threshold_suggestion_rows and compare candidates,
 * affected counts and metric with values worked out by hand. The last test sends the same kind of
 * result through the file writer and both readers.
 */
#include "project/stages/threshold_suggestions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/native/native_table.hpp"
#include "core/tables/loss_rows.hpp"
#include "tests/core/qc/qc_fixtures.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace threshold_suggestions_test {
namespace {

using namespace tarvix::testing;
using core::ComponentResult;
using core::DisabledComponentReason;
using core::QcMetric;
using core::ThresholdOperator;

constexpr auto kOff = DisabledComponentReason::user_requested;

// Replicate summaries holding these mean p values, the other components off.
core::QcComponentsResult mean_p_result(core::AnalysisProfile profile, std::vector<double> values) {
  core::QcComponentsResult result;
  result.z_normality = ComponentResult<core::ZNormalitySummary>::disabled(kOff);
  core::PlateQcResult plate_qc;
  // Every replicate gets the same key, so the expected counts rely on rows being counted one by
  // one and not merged by key.
  for (const double value : values) plate_qc.replicates.push_back({replicate_key("r"), 1, 1.0, value});
  result.plate_mann_whitney = ComponentResult<core::PlateQcResult>::computed(plate_qc);
  result.condition_mw_variance = ComponentResult<std::vector<core::ConditionMwVarianceSummary>>::disabled(kOff);
  result.direct_variance = ComponentResult<std::vector<core::DirectVarianceSummary>>::disabled(kOff);
  // The profile enters the result only here, so this line is what makes the candidates follow one
  // quantile rule or the other.
  result.z_configuration = z_config(profile);
  return result;
}

// Plates with these percent normal values, or with assessments of these percent outliers.
core::QcComponentsResult plate_result(core::ZQcConfig z, std::vector<double> values, bool assessed) {
  core::QcComponentsResult result = mean_p_result(z.profile, {});
  // The borrowed builder left this component computed with no replicates; disabling it leaves the
  // z summary as the only source of values.
  result.plate_mann_whitney = ComponentResult<core::PlateQcResult>::disabled(kOff);
  core::ZNormalitySummary summary;
  for (const double value : values) {
    core::PlateZSummary plate{replicate_key("r"), 96, 0, 0, 0, 96, std::nullopt, std::nullopt};
    if (assessed) {
      plate.assessment = core::ZAssessmentSummary{};
      plate.assessment->percent_outliers = value;
    } else {
      plate.percent_normal = value;
    }
    summary.plates.push_back(plate);
  }
  // A plate with incomplete coverage contributes nothing.
  core::PlateZSummary incomplete{replicate_key("x"), 96, 0, 0, 0, 96, std::nullopt, core::ZAssessmentSummary{}};
  // If this plate were counted, the outlier values 0, 0, 10 would gain a 99, and the share above 0
  // would be 2 of 4 instead of 1 of 3.
  incomplete.assessment->percent_outliers = 99.0;
  incomplete.assessment->qc_incomplete = true;
  summary.plates.push_back(incomplete);
  result.z_normality = ComponentResult<core::ZNormalitySummary>::computed(summary);
  // Replaces the configuration built from the profile alone, which would lose switches the caller
  // set, such as report_unassessed_z.
  result.z_configuration = z;
  return result;
}

// Keeps the row order, so comparing the result with a list checks order, repeats and length at
// once, with exact equality of doubles.
std::vector<double> thresholds(const std::vector<ThresholdSuggestion>& rows) {
  std::vector<double> out;
  for (const auto& row : rows) out.push_back(row.suggested_threshold);
  return out;
}

TEST(ThresholdSuggestions, CandidatesFollowTheProfilesQuantileRule) {
  // The values are given unsorted, while the candidates are expected in ascending order.
  const auto historical = threshold_suggestion_rows(mean_p_result(quorvane, {0.9, 0.1, 0.5, 0.3}));
  EXPECT_EQ(thresholds(historical), (std::vector<double>{0.1, 0.1, 0.3, 0.5, 0.5, 0.9}));
  ASSERT_EQ(historical.size(), 6u);
  EXPECT_EQ(historical[0].metric, QcMetric::mean_p);
  EXPECT_EQ(historical[0].fraction, 1.0 / 24.0);
  EXPECT_EQ(historical[0].direction, ThresholdOperator::less_than);
  EXPECT_EQ(historical[5].fraction, 5.0 / 6.0);
  // Values equal to the candidate are not counted: below 0.5 lie 0.1 and 0.3.
  EXPECT_EQ(historical[3].affected_count, 2u);
  EXPECT_EQ(historical[3].affected_percent, 50.0);

  const auto interpolated = threshold_suggestion_rows(mean_p_result(scientific_v1, {0.9, 0.1, 0.5, 0.3}));
  ASSERT_EQ(interpolated.size(), 6u);
  // The fourth candidate lies midway between 0.3 and 0.5, where the other profile picks the
  // existing value 0.5. The comparison is exact, so even a change in rounding would fail it.
  EXPECT_EQ(interpolated[3].suggested_threshold, 0.4);
}

TEST(ThresholdSuggestions, FilteredValuesGiveNoCandidatesButCountAmongTheAffected) {
  const auto normal = threshold_suggestion_rows(plate_result(z_config(quorvane), {0, 40, 80}, false));
  // The 0 yields no candidate here, leaving 40 and 80 to share the six rows.
  EXPECT_EQ(thresholds(normal), (std::vector<double>{40, 40, 40, 80, 80, 80}));
  EXPECT_EQ(normal[5].metric, QcMetric::percent_normal);
  // Below 80 lie 0 and 40, so the filtered 0 still counts: 2 of 3 plates, or 66.67 percent.
  EXPECT_EQ(normal[5].affected_count, 2u);
  EXPECT_EQ(normal[5].affected_percent, 66.66666666666667);

  core::ZQcConfig reporting = z_config(quorvane);
  reporting.report_unassessed_z = true;
  const auto outliers = threshold_suggestion_rows(plate_result(reporting, {0, 0, 10}, true));
  // Unlike percent normal, zeros stay candidates for percent outliers. Only the 10 lies strictly
  // above 0, which gives 1 of 3 below.
  EXPECT_EQ(thresholds(outliers), (std::vector<double>{0, 0, 0, 0, 10, 10}));
  EXPECT_EQ(outliers[0].metric, QcMetric::percent_outliers);
  EXPECT_EQ(outliers[0].direction, ThresholdOperator::greater_than);
  EXPECT_EQ(outliers[0].affected_count, 1u);
  EXPECT_EQ(outliers[0].affected_percent, 33.333333333333336);
}

TEST(ThresholdSuggestions, ThePlateMetricFollowsTheReportingSettings) {
  // The first two cases share a profile but expect different metrics, so the profile alone does
  // not settle the choice.
  const struct {
    core::ZQcConfig z;
    QcMetric metric;
  } cases[] = {
      {z_config(scientific_v2), QcMetric::percent_outliers},
      {z_switches(scientific_v2, 1.4, true, true, false, false), QcMetric::percent_normal},
      {z_config(scientific_v1), QcMetric::percent_normal},
  };
  for (const auto& c : cases) {
    // Both kinds of value on every plate: the metric alone decides which is read.
    auto result = plate_result(c.z, {20, 30}, true);
    // std::get<0> throws unless the component holds its computed summary, which plate_result
    // ensures.
    for (auto& plate : std::get<0>(result.z_normality.state).plates) plate.percent_normal = 60.0;
    const auto rows = threshold_suggestion_rows(result);
    ASSERT_EQ(rows.size(), 6u);
    for (const auto& row : rows) EXPECT_EQ(row.metric, c.metric);
  }
}

TEST(ThresholdSuggestions, TheTableIsReadBackAndEmptyValuesGiveAnEmptyTable) {
  ScratchDir scratch;
  const platform::OpenFolder folder = tarvix::testing::opened_root(scratch.path());
  auto result = mean_p_result(quorvane, {0.9, 0.1, 0.5, 0.3});
  const auto path = write_threshold_suggestions(folder, result, false);
  ASSERT_TRUE(path) << path.error().message();
  ASSERT_NE(path->folder(), nullptr);
  EXPECT_EQ(path->folder()->identity(), folder.identity());
  EXPECT_EQ(path->path(), std::filesystem::path("qc/threshold-suggestions.tarvixt"));
  const auto rows = core::read_threshold_suggestion_rows(*path);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 6u);
  EXPECT_EQ((*rows)[2].metric, "mean_p");
  EXPECT_EQ((*rows)[2].suggested_threshold, 0.3);
  const auto table = core::open_native_table(*path);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->columns, (std::vector<std::string>{"metric", "fraction", "suggested_threshold", "direction",
                                                      "affected_count", "affected_percent"}));

  // The table from the first write is still there, so a second write with false must be refused;
  // passing true below lets the write replace it.
  EXPECT_FALSE(write_threshold_suggestions(folder, result, false));
  const auto empty = write_threshold_suggestions(folder, mean_p_result(quorvane, {}), true);
  ASSERT_TRUE(empty);
  const auto empty_table = core::open_native_table(*empty);
  ASSERT_TRUE(empty_table);
  // With no values the file is still written and opens, but it has no column names either, so
  // readers cannot count on a header.
  EXPECT_TRUE(empty_table->columns.empty());
  EXPECT_EQ(empty_table->declared_rows, 0u);
}

}  // namespace
}  // namespace threshold_suggestions_test
}  // namespace tarvix::project
