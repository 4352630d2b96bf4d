/*
 * Checks what write_plot_data prints for query results built by hand, and how the words of big
 * plot-data become a PlotData. The output tests fill a view in memory, pass it through plot, and
 * compare the returned status and the captured streams with literal text, so column order, number
 * formatting and blank fields are all pinned. The conversion test runs only the parser side and
 * never reaches the writer.
 */
#include "cli/big/plot_data_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "tests/support/captured_output.hpp"
#include "tests/support/converted_big_command.hpp"

namespace tarvix::cli::big {
namespace plot_data_command_test {
namespace {

using tarvix::testing::captured_output;
using tarvix::testing::Printed;

// Keeps the status beside the captured text, so a test can check that a refusal also left standard
// output empty.
struct Written {
  Result<void> status;
  Printed printed;
};

// Takes the result by value, so a caller can pass a named view and the move below empties only
// this copy.
Written plot(project::QueryResult result, PlotFormat format) {
  Result<void> status;
  // captured_output hands back only the printed text, so the status leaves the lambda through the
  // captured local.
  Printed printed = captured_output([&] { status = write_plot_data(std::move(result), format); });
  return {std::move(status), std::move(printed)};
}

// Counts line feeds, so a last line without one would not be counted.
std::size_t lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

core::ReproducibilityDensityView density_view(std::uint64_t bins) {
  core::ReproducibilityDensityView view;
  view.revision = "r";
  // Large enough to show that the CSV writes the number out in full, 1000000000000000000000, and
  // not as 1e+21.
  view.axis_maximum = 1e21;
  view.original = {core::Branch::original, bins, std::vector<std::uint64_t>(bins * bins, 0), 2, 2, {}};
  // Index 1 is the cell x_bin 1, y_bin 0: the grid is stored flat with x running fastest, as the
  // second expected CSV row shows.
  view.original.counts[1] = 2;
  // Differs from the 2s given above, so the matched_observations column shows that it is read from
  // the statistics.
  view.original.statistics.observation_count = 5;
  view.original.statistics.pearson_r = 1.0;
  view.original.statistics.seed = 42;
  view.curated = {core::Branch::curated, bins, std::vector<std::uint64_t>(bins * bins, 0), 0, 0, {}};
  return view;
}

PlotData converted(const std::vector<std::string>& words) {
  return ::tarvix::testing::converted_big_command<PlotData>(words);
}

TEST(PlotData, OptionsTakeTheirDefaultsAndTypedValues) {
  const PlotData plain = converted({"big", "plot-data", "P", "--plot", "comparison"});
  EXPECT_EQ(plain.project, Path("P"));
  EXPECT_EQ(plain.plot, PlotKind::Comparison);
  EXPECT_EQ(plain.format, PlotFormat::Json);
  EXPECT_EQ(plain.branch, Branch::original);
  EXPECT_EQ(plain.bins, 64u);
  EXPECT_EQ(plain.points, 161u);
  EXPECT_FALSE(plain.include_different_operons);

  // Mixes joined and separate values and puts the project last. The text +008 must read as 8, sign
  // and leading zeros included.
  const PlotData typed = converted({"big", "plot-data", "--plot=cosine-density", "--format", "csv", "--branch", "curated",
                                    "--bins", "+008", "--points", "0", "--include-different-operons", "P"});
  EXPECT_EQ(typed.plot, PlotKind::CosineDensity);
  EXPECT_EQ(typed.format, PlotFormat::Csv);
  EXPECT_EQ(typed.branch, Branch::curated);
  EXPECT_EQ(typed.bins, 8u);
  EXPECT_EQ(typed.points, 0u);  // the query, not the parser, checks the range
  EXPECT_TRUE(typed.include_different_operons);
}

TEST(PlotData, DensityCsvListsEveryCellOfBothBranches) {
  const Written written = plot(density_view(8), PlotFormat::Csv);
  ASSERT_TRUE(written.status) << written.status.error().message();
  const std::string& out = written.printed.out;
  // One header and 8 * 8 = 64 cells for each of the two branches make 129 lines.
  EXPECT_EQ(lines(out), 1u + 2 * 64);
  EXPECT_TRUE(out.starts_with("branch,x_bin,y_bin,count,axis_minimum,axis_maximum,matched_observations,"
                              "plotted_observations,pearson_r,p_value,ci95_low,ci95_high,bootstrap_resamples,"
                              "bootstrap_seed\n"
                              "original,0,0,0,0,1000000000000000000000,5,2,1,,,,100,42\n"
                              "original,1,0,2,0,1000000000000000000000,5,2,1,,,,100,42\n"))
      << out.substr(0, 400);
  EXPECT_NE(out.find("\noriginal,7,7,0,"), std::string::npos);
  // The curated statistics were left at their defaults: the absent pearson_r prints as a blank
  // field, while the seed prints as 0.
  EXPECT_TRUE(out.ends_with("curated,7,7,0,0,1000000000000000000000,0,0,,,,,100,0\n"));
  EXPECT_EQ(written.printed.err, "");
}

TEST(PlotData, ThresholdLossCsvListsPlateRowsBeforePointRows) {
  project::QcThresholdLossView view;
  view.branch = core::Branch::curated;
  // Each group becomes its own row, so this series gives two. Plate rows fill failed_percent and
  // group_count and leave the last two columns blank; the point rows below do the reverse.
  view.plate_series = {{core::QcMetric::mean_p, 0.05, {{12.5, 3}, {100, 1}}},
                       {core::QcMetric::percent_normal, 20, {}}};  // no groups: no row
  view.condition_mw_series = {{core::QcMetric::mean_p_variance, 0.25, 1, 4}};
  // 1e-7 must print as 0.0000001, without an exponent.
  view.direct_variance_series = {{core::QcMetric::direct_variance, 1e-7, 0, 4}};
  const Written written = plot(view, PlotFormat::Csv);
  ASSERT_TRUE(written.status);
  EXPECT_EQ(written.printed.out,
            "branch,figure,criterion,threshold,failed_percent,group_count,failed_count,total_count\n"
            "curated,plate_threshold_loss,mean_p,0.05,12.5,3,,\n"
            "curated,plate_threshold_loss,mean_p,0.05,100,1,,\n"
            "curated,condition_mw_threshold_loss,mean_p_variance,0.25,,,1,4\n"
            "curated,direct_variance_threshold_loss,direct_variance,0.0000001,,,0,4\n");
}

TEST(PlotData, CosineAndComparisonCsv) {
  project::CosineDensityView cosine;
  // The first series has no density points and so gives no row. An absent bandwidth is a blank
  // field, and infinity is written as inf.
  cosine.series = {{core::Branch::original, true, 1, std::nullopt, {}},
                   {core::Branch::curated, false, 3, std::nullopt, {{-1, 0.5}, {1, std::numeric_limits<double>::infinity()}}}};
  const Written cosine_written = plot(cosine, PlotFormat::Csv);
  ASSERT_TRUE(cosine_written.status);
  EXPECT_EQ(cosine_written.printed.out,
            "branch,same_operon,observation_count,bandwidth,cosine_similarity,estimated_density\n"
            "curated,false,3,,-1,0.5\n"
            "curated,false,3,,1,inf\n");

  project::ComparisonPlotView comparison;
  comparison.original = {core::Branch::original, 0.75, 2, 3, {{0, 0}, {1, 1}}};
  // With no curve points the curated branch adds no row, so its absent AUC never shows up in the
  // output.
  comparison.curated = {core::Branch::curated, std::nullopt, 0, 0, {}};
  const Written comparison_written = plot(comparison, PlotFormat::Csv);
  ASSERT_TRUE(comparison_written.status);
  EXPECT_EQ(comparison_written.printed.out,
            "branch,auc,positive_count,negative_count,false_positive_rate,true_positive_rate,delta_auc\n"
            "original,0.75,2,3,0,0,\n"
            "original,0.75,2,3,1,1,\n");
}

TEST(PlotData, JsonIsTheQueryResultDocumentWithOneLineFeed) {
  const Written written = plot(density_view(8), PlotFormat::Json);
  ASSERT_TRUE(written.status);
  EXPECT_TRUE(written.printed.out.starts_with("{\n  \"result\": \"reproducibility_density\",\n  \"value\": {\n"));
  EXPECT_TRUE(written.printed.out.ends_with("\n  }\n}\n"));
  EXPECT_FALSE(written.printed.out.ends_with("\n\n"));

  // Any result has a JSON form, figure or not.
  EXPECT_TRUE(plot(project::HistogramView{}, PlotFormat::Json).status);
}

TEST(PlotData, CsvRefusesResultsThatAreNoFigureOrDoNotFillTheirGrid) {
  const Written summary = plot(project::HistogramView{}, PlotFormat::Csv);
  ASSERT_FALSE(summary.status);
  EXPECT_EQ(summary.status.error().message(), "internal invariant failed: plot-data received a non-plot query result");
  EXPECT_EQ(summary.printed.out, "");

  // One count short, 63 for 64 cells. The damage is in the second branch, so the empty output
  // below also proves that both grids are checked before the header or any original row is
  // printed.
  auto broken = density_view(8);
  broken.curated.counts.pop_back();
  const Written short_grid = plot(broken, PlotFormat::Csv);
  ASSERT_FALSE(short_grid.status);
  EXPECT_EQ(short_grid.status.error().kind(), ErrorKind::InternalInvariant);
  EXPECT_EQ(short_grid.printed.out, "");
}

}  // namespace
}  // namespace plot_data_command_test
}  // namespace tarvix::cli::big
