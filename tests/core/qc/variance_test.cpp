#include "core/qc/variance.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/analysis/numeric.hpp"
#include "tests/core/qc/qc_fixtures.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/worker_pool.hpp"

namespace tarvix::core {
namespace variance_test {
namespace {

using namespace tarvix::testing;

ReplicateQcSummary summary(PlateKey key, std::optional<double> mean_u, std::optional<double> mean_p) {
  return {std::move(key), mean_u ? 1u : 0u, mean_u, mean_p};
}

TEST(ConditionStatistics, DirectVarianceAveragesPositionsThenSourcePlates) {
  const std::vector<Plate> plates = {
      // s1: one position, values 0 and 2: variance 1.
      row_plate(plate_key("c", "s1", "b1", "1"), {0.0}),
      row_plate(plate_key("c", "s1", "b1", "2"), {2.0}),
      // s2: differences 2, 4, 4 give 1, 4, 4 (mean 3); a position without values gives nothing.
      row_plate(plate_key("c", "s2", "b1", "1"), {0.0, 0.0, 0.0, na}),
      row_plate(plate_key("c", "s2", "b1", "2"), {2.0, 4.0, 4.0, na}),
  };
  const auto rows = compute_condition_statistics_uncancellable(normalized(plates), nullptr);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (ConditionStatistics{"c", std::nullopt, "b1", std::nullopt, std::nullopt, 2.0}));

  // One value at a position counts as variance 0: (0 + 1) / 2.
  const std::vector<Plate> lone = {row_plate(plate_key("c", "s1", "b1", "1"), {5.0, 0.0}),
                                   row_plate(plate_key("c", "s1", "b1", "2"), {na, 2.0})};
  EXPECT_EQ(compute_condition_statistics_uncancellable(normalized(lone), nullptr)[0].direct_variance, 0.5);
}

TEST(ConditionStatistics, ReplicatesOfDifferentSizesMeetAtTheSameWell) {
  // Wells (1,1): 1 and 1; (1,2): 100 alone; (2,1): 3 and 5; (2,2): 100 alone.
  const std::vector<Plate> plates = {make_plate(plate_key("c", "s1", "b1", "1"), 2, 1, {1.0, 3.0}),
                                     make_plate(plate_key("c", "s1", "b1", "2"), 2, 2, {1.0, 100.0, 5.0, 100.0})};
  EXPECT_EQ(compute_condition_statistics_uncancellable(normalized(plates), nullptr)[0].direct_variance, 0.25);
}

TEST(ConditionStatistics, MannWhitneyVariancesComeFromTheReplicateSummaries) {
  const std::vector<Plate> plates = {
      row_plate(plate_key("c", "s1", "b1", "1"), {1.0}), row_plate(plate_key("c", "s1", "b1", "2"), {1.0}),
      row_plate(plate_key("c", "s1", "b1", "3"), {1.0}),  // no summary: contributes nothing
      row_plate(plate_key("c", "s2", "b1", "1"), {1.0}),  // alone with a summary: variance 0
      row_plate(plate_key("c", "s3", "b1", "1"), {1.0}),  // summary without means: no variance
  };
  PlateQcResult plate_qc;
  plate_qc.replicates = {
      summary(plates[0].key, 2.0, 0.1),
      summary(plates[1].key, 0.0, 0.9),  // replaced by the later summary of the same plate
      summary(plates[3].key, 7.0, 0.5),
      summary(plates[4].key, std::nullopt, std::nullopt),
      summary(plates[1].key, 6.0, 0.3),
  };
  const auto rows = compute_condition_statistics_uncancellable(normalized(plates), &plate_qc);
  ASSERT_EQ(rows.size(), 1u);
  // s1: variance of (2, 6) = 4 and of (0.1, 0.3) = 0.01; s2: 0 and 0.
  EXPECT_EQ(rows[0].mean_u_variance, 2.0);
  EXPECT_NEAR(*rows[0].mean_p_variance, 0.005, 1e-15);
  EXPECT_EQ(rows[0].direct_variance, 0.0);
}

TEST(ConditionStatistics, OneRowPerConditionDetailAndBatchInKeyOrder) {
  const std::vector<Plate> plates = {row_plate(plate_key("c", "s1", "b2", "1"), {1.0}),
                                     row_plate(plate_key("c", "s1", "b1", "1", "d"), {1.0}),
                                     row_plate(plate_key("c", "s1", "b1", "1"), {1.0}),
                                     row_plate(plate_key("a", "s1", "b1", "1"), {1.0})};
  const auto rows = compute_condition_statistics_uncancellable(normalized(plates), nullptr);
  std::vector<std::string> keys;
  for (const auto& row : rows) keys.push_back(row.condition + "/" + row.detail.value_or("-") + "/" + row.batch);
  EXPECT_EQ(keys, (std::vector<std::string>{"a/-/b1", "c/-/b1", "c/-/b2", "c/d/b1"}));
}

TEST(ConditionStatistics, ReportsOneUnitPerSourcePlateAndHonoursCancellation) {
  const std::vector<Plate> plates = {row_plate(plate_key("a", "s1", "b1", "1"), {1.0}),
                                     row_plate(plate_key("a", "s2", "b1", "1"), {1.0}),
                                     row_plate(plate_key("b", "s1", "b1", "1"), {1.0})};
  RecordingSink sink;
  CancelFlag flag;
  ASSERT_TRUE(compute_condition_statistics(plates, nullptr, {flag, &sink}).has_value());
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{
                              "Started variance_quality_control 0/3", "Advanced variance_quality_control 1/3",
                              "Advanced variance_quality_control 2/3", "Advanced variance_quality_control 3/3",
                              "Finished variance_quality_control 3/3"}));

  RecordingSink empty_sink;
  const auto none = compute_condition_statistics({}, nullptr, {flag, &empty_sink});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(empty_sink.lines(), (std::vector<std::string>{"Started variance_quality_control 0/0",
                                                          "Finished variance_quality_control 0/0"}));

  CancelFlag raised;
  raised.raise();
  RecordingSink silent;
  const auto cancelled = compute_condition_statistics(plates, nullptr, {raised, &silent});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(silent.lines().empty());

  CancelFlag during;
  RecordingSink raising(raise_on_advance(during, AnalysisStep::variance_quality_control));
  // On one thread the next condition never starts; on several it may already be running, and finishes.
  EXPECT_FALSE(
      run_in_pool(1, [&] { return compute_condition_statistics(plates, nullptr, {during, &raising}); }).has_value());
  EXPECT_EQ(raising.lines().back(), "Advanced variance_quality_control 1/3");
}

// The two passes of a caller that runs the plate QC beside the direct variances give the rows of the
// one-pass computation, each condition's Mann-Whitney variances on its own row, on one thread and on
// eight; the plate QC's repeated summary of a plate still counts by the later one.
TEST(ConditionStatistics, TwoPassesGiveTheRowsOfOne) {
  const NormalizedDataset dataset = varied_screen(scientific_v1, 40);
  PlateQcResult plate_qc = *run_plate_mann_whitney_qc_uncancellable(dataset, plate_config(scientific_v1));
  plate_qc.replicates.push_back(summary(plate_qc.replicates.front().plate, 1e6, 0.75));
  const auto one_pass = compute_condition_statistics_uncancellable(dataset, &plate_qc);
  ASSERT_GT(one_pass.size(), 50u);
  const auto two_passes = [&] {
    std::vector<ConditionStatistics> rows = compute_direct_condition_statistics(dataset.data.plates);
    add_condition_mann_whitney_variances(dataset.data.plates, plate_qc, rows);
    return rows;
  };
  EXPECT_EQ(run_in_pool(1, two_passes), one_pass);
  EXPECT_EQ(run_in_pool(8, two_passes), one_pass);
}

// A screen of one condition and many source plates is spread over the workers by source plate; each
// condition's means still take its source plates in order, so the rows are those of a walk of the
// source plates one by one, on one thread and on eight.
TEST(ConditionStatistics, FewConditionsOfManySourcePlatesGiveTheRowsOfAnOrderedWalk) {
  std::vector<Plate> plates;
  PlateQcResult plate_qc;
  for (int source = 0; source < 60; ++source) {
    const std::string name = "s" + std::to_string(100 + source);
    for (int replicate = 1; replicate <= 3; ++replicate) {
      // Values of very different sizes, so that a sum taken in another order gives other bits.
      const double scale = source % 7 == 0 ? 1e12 : 1.0 + source * 1e-3;
      plates.push_back(row_plate(plate_key("only", name, "b1", std::to_string(replicate)),
                                 {scale * replicate, 0.1 * source + replicate, source % 5 == 0 ? na : 3.0}));
      plate_qc.replicates.push_back(summary(plates.back().key, scale / replicate, 1.0 / (source + replicate)));
    }
  }
  std::vector<double> directs;
  std::vector<double> u_variances;
  std::vector<double> p_variances;
  for (std::size_t first = 0; first < plates.size(); first += 3) {
    const std::vector<Plate> one_source(plates.begin() + first, plates.begin() + first + 3);
    const ConditionStatistics row = compute_condition_statistics_uncancellable(normalized(one_source), &plate_qc)[0];
    directs.push_back(*row.direct_variance);
    u_variances.push_back(*row.mean_u_variance);
    p_variances.push_back(*row.mean_p_variance);
  }
  const ConditionStatistics walked{"only", std::nullopt, "b1", compensated_mean(u_variances),
                                   compensated_mean(p_variances), compensated_mean(directs)};
  for (const std::size_t threads : {1u, 8u}) {
    const auto rows = run_in_pool(
        threads, [&] { return compute_condition_statistics_uncancellable(normalized(plates), &plate_qc); });
    EXPECT_EQ(rows, std::vector<ConditionStatistics>{walked}) << threads << " threads";
    const auto two_passes = run_in_pool(threads, [&] {
      std::vector<ConditionStatistics> direct = compute_direct_condition_statistics(plates);
      add_condition_mann_whitney_variances(plates, plate_qc, direct);
      return direct;
    });
    EXPECT_EQ(two_passes, std::vector<ConditionStatistics>{walked}) << threads << " threads";
  }
}

}  // namespace
}  // namespace variance_test
}  // namespace tarvix::core
