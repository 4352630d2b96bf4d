/*
 * Checks the three steps that turn scored pairs into an ROC result: building the thresholds,
 * counting both classes at each threshold, and integrating the area. Small hand-made pair lists
 * replace the profile comparison, so the expected counts can be worked out by hand. The tests
 * compare thresholds by their bits where signed zeros matter, and the last ones pin the progress
 * events and what cancellation leaves behind.
 */
#include "core/profile/roc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/recording_sink.hpp"

namespace tarvix::core {
namespace roc_test {
namespace {

using tarvix::testing::RecordingSink;
using Lines = std::vector<std::string>;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The gene names are fixed because these tests depend only on the class and the cosine.
ProfilePair scored(bool positive, std::optional<double> cosine) { return ProfilePair{"a", "b", positive, cosine}; }

// Positive cosines 0.9 and 0.6, negative 0.3 and 0.6, and one pair of each class without a cosine.
std::vector<ProfilePair> worked_pairs() {
  return {scored(true, 0.9), scored(true, 0.6), scored(true, std::nullopt),
          scored(false, 0.3), scored(false, 0.6), scored(false, std::nullopt)};
}

// Comparing bit patterns tells -0.0 from 0.0, which == on doubles treats as equal.
std::vector<std::uint64_t> bits_of(const std::vector<double>& values) {
  std::vector<std::uint64_t> bits;
  for (double v : values) bits.push_back(std::bit_cast<std::uint64_t>(v));
  return bits;
}

const std::vector<double> kGrid = {-1.0, -0.9, -0.8, -0.7, -0.6, -0.5, -0.4, -0.3, -0.2, -0.1, 0.0,
                                   0.1,  0.2,  0.3,  0.4,  0.5,  0.6,  0.7,  0.8,  0.9,  1.0};

// Without the scientific setting the unique flag has no effect, so both of its values must give
// the plain grid. With it, the 21 grid values gain an infinite end on each side.
TEST(RocThresholds, GridInHistoricalModeAndInfiniteEndsInScientificMode) {
  const auto pairs = worked_pairs();
  for (bool unique : {false, true})
    EXPECT_EQ(bits_of(build_roc_thresholds(pairs, false, unique)), bits_of(kGrid)) << unique;

  std::vector<double> scientific_grid = {-kInf};
  scientific_grid.insert(scientific_grid.end(), kGrid.begin(), kGrid.end());
  scientific_grid.push_back(kInf);
  EXPECT_EQ(bits_of(build_roc_thresholds(pairs, true, false)), bits_of(scientific_grid));
  // Each grid value is the double nearest its decimal, not an accumulated sum.
  EXPECT_NE(build_roc_thresholds(pairs, false, false)[13], 0.1 + 0.1 + 0.1);
  // Index 10 is the middle of the grid, and its zero must be the positive one.
  EXPECT_FALSE(std::signbit(build_roc_thresholds(pairs, false, false)[10]));
}

// In the worked pairs 0.6 occurs once in each class and becomes one threshold, and the pairs
// without a cosine add none.
TEST(RocThresholds, UniqueScoresAreSortedAndDeduplicatedByBits) {
  EXPECT_EQ(bits_of(build_roc_thresholds(worked_pairs(), true, true)), bits_of({-kInf, 0.3, 0.6, 0.9, kInf}));
  // -0.0 and +0.0 differ in bits and stay two thresholds, -0.0 first; repeats collapse.
  const std::vector<ProfilePair> zeros = {scored(true, 0.0), scored(false, -0.0), scored(true, 0.0),
                                          scored(false, -0.5)};
  EXPECT_EQ(bits_of(build_roc_thresholds(zeros, true, true)), bits_of({-kInf, -0.5, -0.0, 0.0, kInf}));
}

// The four counts of a point are true positives, false positives, true negatives and false
// negatives, followed by tpr and fpr. At 0.6 both positives and one of two negatives reach the
// threshold, so the rates are 1.0 and 0.5.
TEST(RocPoints, CountEachClassAtOrAboveEveryThreshold) {
  const auto pairs = worked_pairs();
  const auto points = evaluate_roc_points(pairs, build_roc_thresholds(pairs, true, true), {});
  ASSERT_TRUE(points);
  const std::vector<RocPoint> expected = {
      {-kInf, 2, 2, 0, 0, 1.0, 1.0}, {0.3, 2, 2, 0, 0, 1.0, 1.0}, {0.6, 2, 1, 1, 0, 1.0, 0.5},
      {0.9, 1, 0, 2, 1, 0.5, 0.0},   {kInf, 0, 0, 2, 2, 0.0, 0.0},
  };
  EXPECT_EQ(*points, expected);
  // Ordered by fpr and then tpr the points are (0, 0), (0, 0.5), (0.5, 1), (1, 1) and (1, 1)
  // again. The strips add up to 0.5 * 0.75 + 0.5 * 1 = 0.875.
  EXPECT_EQ(compute_roc_auc(*points), 0.875);
}

TEST(RocPoints, ScientificGridRunsFromAllPositiveToAllNegative) {
  const auto pairs = worked_pairs();
  const auto points = evaluate_roc_points(pairs, build_roc_thresholds(pairs, true, false), {});
  ASSERT_TRUE(points);
  ASSERT_EQ(points->size(), 23u);
  EXPECT_EQ(points->front(), (RocPoint{-kInf, 2, 2, 0, 0, 1.0, 1.0}));
  EXPECT_EQ(points->back(), (RocPoint{kInf, 0, 0, 2, 2, 0.0, 0.0}));
  // A cosine equal to a grid value counts as predicted positive there.
  EXPECT_EQ((*points)[17], (RocPoint{0.6, 2, 1, 1, 0, 1.0, 0.5}));
  // Raising the threshold can only take pairs out of the predicted positives, so neither rate may
  // rise from one point to the next.
  for (std::size_t k = 1; k < points->size(); ++k) {
    EXPECT_LE((*points)[k].tpr, (*points)[k - 1].tpr);
    EXPECT_LE((*points)[k].fpr, (*points)[k - 1].fpr);
  }
}

// The two zeros compare equal, so either threshold is reached by a cosine of either sign of zero.
// Only -0.5 stays below both.
TEST(RocPoints, SignedZeroThresholdsBothReachZeroCosines) {
  const std::vector<ProfilePair> pairs = {scored(true, -0.0), scored(false, 0.0), scored(false, -0.5)};
  const auto points = evaluate_roc_points(pairs, {-0.0, 0.0}, {});
  ASSERT_TRUE(points);
  for (const auto& point : *points) {
    EXPECT_EQ(point.true_positive, 1u);
    EXPECT_EQ(point.false_positive, 1u);
    EXPECT_EQ(point.true_negative, 1u);
  }
}

TEST(RocPoints, EachClassCountedAtOrAboveThresholdsFewOrMany) {
  // Cosines on and between grid values, both zeros and both ends, and pairs without a cosine.
  std::vector<ProfilePair> pairs;
  const double cosines[] = {-1.0, -0.9, -0.85, -0.3, -0.0, 0.0, 0.1, 0.30000000000000004, 0.3, 0.6, 0.6, 0.95, 1.0};
  for (std::size_t k = 0; k < std::size(cosines); ++k) {
    // The two remainders mix the classes. The first line gives 8 positives and 5 negatives, the
    // second 7 and 6, which makes the 15 and 11 checked below.
    pairs.push_back(scored(k % 3 != 0, cosines[k]));
    pairs.push_back(scored(k % 2 == 0, -cosines[k]));
  }
  pairs.push_back(scored(true, std::nullopt));
  pairs.push_back(scored(false, std::nullopt));
  std::vector<double> many;
  // 101 steps and the extra -0.0 make 102 thresholds, more than the 28 pairs, while the grid has
  // fewer. The -0.0 at the end also leaves this list unsorted.
  for (int k = -50; k <= 50; ++k) many.push_back(k / 50.0);
  many.push_back(-0.0);
  std::vector<double> descending(kGrid.rbegin(), kGrid.rend());
  const std::vector<double> with_ends = {-kInf, -0.0, 0.0, 0.3, kInf};
  for (const auto& thresholds : {kGrid, descending, with_ends, many}) {
    const auto points = evaluate_roc_points(pairs, thresholds, {});
    ASSERT_TRUE(points);
    ASSERT_EQ(points->size(), thresholds.size());
    for (std::size_t t = 0; t < thresholds.size(); ++t) {
      // A plain count over all pairs serves as the reference, whatever method evaluate_roc_points
      // uses. Points must come back in the order of the given thresholds, also when that order is
      // descending or mixed.
      const auto reaching = [&](bool positive) {
        return static_cast<std::uint64_t>(std::count_if(pairs.begin(), pairs.end(), [&](const ProfilePair& pair) {
          return pair.same_cluster == positive && pair.cosine && *pair.cosine >= thresholds[t];
        }));
      };
      const RocPoint& point = (*points)[t];
      EXPECT_EQ(bits_of({point.threshold}), bits_of({thresholds[t]}));
      EXPECT_EQ(point.true_positive, reaching(true)) << thresholds.size() << " thresholds, at " << thresholds[t];
      EXPECT_EQ(point.false_positive, reaching(false)) << thresholds.size() << " thresholds, at " << thresholds[t];
      EXPECT_EQ(point.true_positive + point.false_negative, 15u);
      EXPECT_EQ(point.false_positive + point.true_negative, 11u);
    }
  }
}

// The area covers only the fpr range the points span. In the last row it runs from 0.5 to 1 at a
// tpr of 1, so it is 0.5, and nothing is added for the range below. Points that share one fpr have
// no width and give 0.
TEST(RocAuc, TrapezoidsOverPointsOrderedByRates) {
  const auto point = [](double fpr, double tpr) { return RocPoint{0.0, 0, 0, 0, 0, tpr, fpr}; };
  const struct {
    const char* name;
    std::vector<RocPoint> points;
    double area;
  } cases[] = {
      // Given in threshold order; the area orders a copy by (fpr, tpr).
      {"complete separation", {point(1, 1), point(0, 1), point(0, 0)}, 1.0},
      {"chance", {point(1, 1), point(0.5, 0.5), point(0, 0)}, 0.5},
      {"one fpr", {point(0.5, 1), point(0.5, 0), point(0.5, 0.25)}, 0.0},
      {"no (0, 0) end", {point(1, 1), point(0.5, 1), point(0.5, 0.5)}, 0.5},
  };
  for (const auto& c : cases) {
    const auto before = c.points;
    EXPECT_EQ(compute_roc_auc(c.points), c.area) << c.name;
    EXPECT_EQ(c.points, before) << c.name;
  }
  for (const auto& few : {std::vector<RocPoint>{}, std::vector<RocPoint>{point(0.5, 0.5)}}) {
    const double area = compute_roc_auc(few);
    EXPECT_EQ(area, 0.0);
    // With fewer than two points there is no trapezoid, and the result is negative zero. It equals
    // 0.0, so only the sign bit shows the difference.
    EXPECT_TRUE(std::signbit(area));
  }
}

TEST(RocPoints, ReportOneUnitPerThreshold) {
  RecordingSink sink;
  const AnalysisContext context{CancelFlag{}, &sink};
  ASSERT_TRUE(evaluate_roc_points(worked_pairs(), {0.0, 0.5, 1.0}, context));
  EXPECT_EQ(sink.lines(), (Lines{"Started evaluate_roc 0/3", "Advanced evaluate_roc 1/3", "Advanced evaluate_roc 2/3",
                                 "Advanced evaluate_roc 3/3", "Finished evaluate_roc 3/3"}));
}

// A cancelled call returns an error and no partial points, even when all the counting is done.
TEST(RocPoints, CancellationDropsThePoints) {
  // Raised once the given number of thresholds is done: before the last one, and after the last one
  // (Finished is sent, then the final test still fails).
  const struct {
    std::uint64_t raise_after;
    Lines lines;
  } cases[] = {
      {2, {"Started evaluate_roc 0/3", "Advanced evaluate_roc 1/3", "Advanced evaluate_roc 2/3"}},
      {3,
       {"Started evaluate_roc 0/3", "Advanced evaluate_roc 1/3", "Advanced evaluate_roc 2/3",
        "Advanced evaluate_roc 3/3", "Finished evaluate_roc 3/3"}},
  };
  for (const auto& c : cases) {
    CancelFlag flag;
    RecordingSink sink([&](const AnalysisEvent& event) {
      const auto* advanced = std::get_if<AnalysisEvent::Advanced>(&event.value);
      // Other events give a null pointer and are passed over. Raising the flag from inside the
      // sink fixes the moment of cancellation exactly, without a second thread.
      if (advanced && std::get<Progress::Count>(advanced->progress.value).completed == c.raise_after) flag.raise();
    });
    const auto points = evaluate_roc_points(worked_pairs(), {0.0, 0.5, 1.0}, AnalysisContext{flag, &sink});
    ASSERT_FALSE(points) << c.raise_after;
    EXPECT_EQ(points.error().message(), "operation cancelled");
    EXPECT_EQ(sink.lines(), c.lines);
  }
  CancelFlag raised;
  raised.raise();
  RecordingSink sink;
  EXPECT_FALSE(evaluate_roc_points(worked_pairs(), {0.0}, AnalysisContext{raised, &sink}));
  // A flag raised before the call ends it before Started is sent, so the sink stays empty.
  EXPECT_TRUE(sink.lines().empty());
}

}  // namespace
}  // namespace roc_test
}  // namespace tarvix::core
