/*
 * Checks sums, means, variances, quantiles and metric names, largely by comparing results bit for
 * bit so that the sign of zero and NaN payloads count. Tables of worked cases cover the edges:
 * empty lists, overflow, non-finite values and probabilities out of range. Longer lists come from
 * generators with fixed seeds and are compared with a second way of getting the answer: a full
 * sort, a variance that scans every deviation, or the one-list function for values split over
 * several lists. The split-list tests run in worker pools of 1, 4 and 8 threads and must give the
 * same bits in each.
 */
#include "core/analysis/numeric.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/worker_pool.hpp"

namespace tarvix::core {
namespace numeric_test {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Unary minus flips the sign bit, which the total order reads: this NaN sorts before -inf, while
// nan sorts after inf.
const double negative_nan = -std::numeric_limits<double>::quiet_NaN();
constexpr double denormal = std::numeric_limits<double>::denorm_min();

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

// Bit-exact view of an optional result, so that -0.0 and NaN signs are compared too.
std::optional<std::uint64_t> bits(std::optional<double> x) {
  // Absence stays distinct from every bit pattern, so an expected nullopt cannot match a NaN or a
  // zero.
  if (!x) return std::nullopt;
  return bits(*x);
}

std::vector<double> permuted(std::vector<double> values, std::uint64_t seed) {
  // A fixed linear congruential shuffle: deterministic and independent of the library.
  for (std::size_t i = values.size(); i > 1; --i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // i runs down from the size to 2 and the partner lies in 0 to i - 1, so each step settles one
    // place. The index comes from the high bits because the low bits of a generator modulo 2^64
    // repeat after short periods.
    std::swap(values[i - 1], values[(seed >> 33) % i]);
  }
  return values;
}

TEST(TotalOrder, RanksEveryClassOfValueAndSortsBitExactly) {
  // Ascending in the IEEE total order; NaNs among themselves by payload.
  const std::vector<double> ascending = {
      from_bits(0xFFF8'0000'0000'0001), from_bits(0xFFF8'0000'0000'0000), -inf,
      -std::numeric_limits<double>::max(), -1.0, -denormal, -0.0, 0.0, denormal, 1.0,
      std::numeric_limits<double>::max(), inf, from_bits(0x7FF8'0000'0000'0000),
      from_bits(0x7FF8'0000'0000'0001),
  };
  // Neighbours are compared in both directions, so an order that called two of them equal, such as
  // -0.0 and 0.0, would fail.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(TotalOrderLess{}(ascending[i], ascending[i + 1])) << i;
    EXPECT_FALSE(TotalOrderLess{}(ascending[i + 1], ascending[i])) << i;
  }
  EXPECT_NE(total_order_key(-0.0), total_order_key(0.0));
  // nan == nan is false, but the keys are equal, which is what lets a sort work on lists with
  // NaNs.
  EXPECT_EQ(total_order_key(nan), total_order_key(nan));

  std::vector<double> sorted = permuted(ascending, 7);
  std::sort(sorted.begin(), sorted.end(), TotalOrderLess{});
  for (std::size_t i = 0; i < ascending.size(); ++i) EXPECT_EQ(bits(sorted[i]), bits(ascending[i])) << i;
}

TEST(CompensatedSum, RecoversWhatPlainAdditionLoses) {
  const struct {
    std::vector<double> terms;
    double sum;
  } cases[] = {
      {{1.0, 1e100, 1.0, -1e100}, 2.0},  // a large term first absorbs, then cancels: Kahan gives 0
      {std::vector<double>(10, 0.1), 1.0},  // plain addition gives 0.9999999999999999
      {{}, 0.0},
  };
  for (const auto& c : cases) {
    CompensatedSum sum;
    for (const double t : c.terms) sum.add(t);
    // Comparing bits also requires the empty sum to be +0.0 and not -0.0.
    EXPECT_EQ(bits(sum.result()), bits(c.sum)) << c.terms.size();
  }
}

TEST(CompensatedMean, HandlesScaleZeroesAndNonFiniteValues) {
  // A mean of zero is +0.0 even for a lone -0.0, and one non-finite value anywhere leaves no mean.
  // For 1e308, 1e308, -1e308 the expected value is written as worked out after scaling by 1e308: 1
  // + 1 - 1 = 1, times a third, times 1e308. The bits depend on that order of operations.
  const struct {
    std::vector<double> values;
    std::optional<double> mean;
  } cases[] = {
      {{}, std::nullopt},  // no values, no mean (not 0.0)
      {{0.0, -0.0, 0.0}, 0.0},
      {{-0.0}, 0.0},
      {{1e308, 1e308}, 1e308},  // no intermediate overflow
      {{1e308, 1e308, -1e308}, 1e308 * (1.0 / 3.0)},
      {{1.0, 2.0, 3.0, 4.0}, 2.5},
      {{1.0, nan}, std::nullopt},
      {{inf, 1.0}, std::nullopt},
      {{-inf}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bits(compensated_mean(c.values)), bits(c.mean)) << ::testing::PrintToString(c.values);
  }
}

TEST(MeanAndVariance, IsExactWhereDefinedAndAbsentOtherwise) {
  // Worked for 1, 2, 3, 4: the mean is 2.5 and the largest deviation D is 1.5. The deviations
  // divided by D have squares 1, 1/9, 1/9 and 1, so S is 20/9. S / 3 x 1.5 x 1.5 gives 5/3 for
  // ddof 1, and S / 4 x 1.5 x 1.5 gives 1.25 for ddof 0.
  const struct {
    std::vector<double> values;
    std::uint8_t ddof;
    std::optional<double> variance;
  } cases[] = {
      {{5.0}, 1, std::nullopt},  // n <= ddof
      {{5.0}, 0, 0.0},
      {{}, 0, std::nullopt},
      {{1.0, 2.0}, 2, std::nullopt},
      {{1.0, 2.0, 3.0, 4.0}, 1, 5.0 / 3.0},  // D = 1.5, S = 2 + 2/9
      {{1.0, 2.0, 3.0, 4.0}, 0, 1.25},
      {{2.0, 2.0, 2.0}, 1, 0.0},
      // Squared deviations overflow one by one, the scaled sum does not.
      {{1.2e154, -1.2e154}, 0, 1.4400000000000002e308},
      {{-1e308, 1e308}, 0, std::nullopt},  // mean 0.0, variance overflows
      {{-1.7e308, -1.7e308, 1.7e308}, 0, std::nullopt},  // a deviation overflows
      {{1.0, inf, 2.0}, 0, std::nullopt},
      {{1.0, 2.0, nan}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bits(mean_and_variance(c.values, c.ddof)), bits(c.variance))
        << ::testing::PrintToString(c.values) << " ddof " << int{c.ddof};
  }
  // These try the top of the range of ddof, which is 8 bits wide: 255 values leave nothing to
  // divide by, while 300 leave 45 and equal values give a variance of zero.
  const std::vector<double> many(300, 1.0);
  EXPECT_EQ(mean_and_variance(std::vector<double>(255, 1.0), 255), std::nullopt);
  EXPECT_EQ(bits(mean_and_variance(many, 255)), bits(0.0));
}

TEST(QuantileLinear, TakesOrderStatisticsInTheTotalOrder) {
  // The position is p x (n - 1) in the sorted list. Four values at 0.5 give 1.5, halfway between
  // 2.0 and 3.0, so 2.5. At a whole position the element comes back unchanged, which is why a
  // signed NaN or -0.0 keeps its bits. A p below 0, above 1 or NaN gives no value.
  const struct {
    std::vector<double> values;
    double p;
    std::optional<double> quantile;
  } cases[] = {
      {{}, 0.5, std::nullopt},
      {{1.0, 2.0}, -0.1, std::nullopt},
      {{1.0, 2.0}, 1.1, std::nullopt},
      {{1.0, 2.0}, nan, std::nullopt},
      {{4.0, 1.0, 3.0, 2.0}, 0.0, 1.0},
      {{4.0, 1.0, 3.0, 2.0}, -0.0, 1.0},
      {{4.0, 1.0, 3.0, 2.0}, 1.0, 4.0},
      {{4.0, 1.0, 3.0, 2.0}, 0.5, 2.5},
      {{7.0}, 0.0, 7.0},
      {{7.0}, 0.37, 7.0},
      {{7.0}, 1.0, 7.0},
      {{1.0, nan}, 1.0, nan},            // a NaN with its sign clear sorts last
      {{1.0, negative_nan}, 1.0, 1.0},   // with its sign set, first
      {{1.0, negative_nan}, 0.0, negative_nan},
      {{-0.0, 0.0}, 0.0, -0.0},
      {{0.0, -0.0}, 1.0, 0.0},
      {{-inf, 0.0, 1.0}, 0.25, -inf},    // f x -inf + (1 - f) x -inf
      {{1.0, 3.0, inf}, 0.75, inf},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bits(quantile_linear(c.values, c.p)), bits(c.quantile))
        << ::testing::PrintToString(c.values) << " at " << c.p;
    // The in-place form may reorder its argument, so it gets a copy and the table stays as it is.
    std::vector<double> scratch = c.values;
    EXPECT_EQ(bits(quantile_linear_in_place(scratch, c.p)), bits(c.quantile))
        << ::testing::PrintToString(c.values) << " in place at " << c.p;
  }
}

TEST(QuantileLinear, InPlaceAgreesWithTheCopyingFormOnShortAndLongLists) {
  std::vector<double> values = {-0.0, 0.0, nan, negative_nan, inf, -inf, 2.5, 2.5, denormal, -denormal};
  // 71 is prime, so the 70 products give distinct remainders and the values differ from one
  // another. The shuffle below then scatters the special values among them, as each prefix of the
  // result is tested as a list of its own.
  for (int i = 0; i < 70; ++i) values.push_back(static_cast<double>((i * 37) % 71) - 35.0);
  values = permuted(values, 5);
  // Lengths on both sides of where the in-place form stops sorting by insertion.
  for (std::size_t length = 1; length <= values.size(); ++length) {
    const std::span<const double> list(values.data(), length);
    for (const double p : {0.0, 0.25, 0.5, 0.9, 1.0}) {
      std::vector<double> scratch(list.begin(), list.end());
      EXPECT_EQ(bits(quantile_linear_in_place(scratch, p)), bits(quantile_linear(list, p))) << length << " at " << p;
    }
  }
}

TEST(QuantileLinear, SelectionAgreesWithAFullSortAndLeavesTheInputAlone) {
  std::vector<double> values;
  // Only 41 remainders are possible for 97 values, so many ranks fall on ties.
  for (int i = 0; i < 97; ++i) values.push_back(static_cast<double>((i * 37) % 41) - 20.0);
  values.insert(values.end(), {-0.0, 0.0, -0.0, nan, negative_nan, inf, -inf, 2.5, 2.5});
  values = permuted(values, 11);
  const std::vector<double> original = values;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end(), TotalOrderLess{});

  for (int step = 0; step <= 200; ++step) {
    const double p = step / 200.0;
    const double h = p * static_cast<double>(sorted.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(h));
    const auto hi = static_cast<std::size_t>(std::ceil(h));
    const double f = h - static_cast<double>(lo);
    // The whole-position case needs its own branch: f is 0 there, and 0 x inf is NaN, so
    // interpolating would spoil an infinite element. With 106 values, p = 0.5 gives h = 52.5,
    // halfway between elements 52 and 53.
    const double expected = lo == hi ? sorted[hi] : f * sorted[hi] + (1.0 - f) * sorted[lo];
    EXPECT_EQ(bits(quantile_linear(values, p)), bits(expected)) << p;

    // q falls from 1 to 0 as p rises, so the pairs start at the two ends, close up and cross. min
    // and max keep them in the order the pair function requires.
    const double q = 1.0 - p * p;
    const auto pair = quantile_pair_linear(values, std::min(p, q), std::max(p, q));
    ASSERT_TRUE(pair) << p;
    EXPECT_EQ(bits(pair->first), bits(quantile_linear(values, std::min(p, q)))) << p;
    EXPECT_EQ(bits(pair->second), bits(quantile_linear(values, std::max(p, q)))) << p;
  }
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(bits(values[i]), bits(original[i])) << i;
}

TEST(QuantilePairLinear, RequiresOrderedProbabilitiesWithinTheUnitInterval) {
  const std::vector<double> values = {5.0, 1.0, 4.0, 2.0, 3.0};
  const struct {
    double a;
    double b;
    bool present;
  } cases[] = {
      {0.6, 0.4, false}, {nan, 0.5, false}, {0.5, nan, false}, {-0.1, 0.5, false},
      {0.5, 1.1, false}, {0.4, 0.6, true},  {0.3, 0.3, true},  {0.0, 1.0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quantile_pair_linear(values, c.a, c.b).has_value(), c.present) << c.a << " " << c.b;
  }
  // The positions in the sorted list 1 to 5 are 0.4 x 4 = 1.6 and 0.6 x 4 = 2.4, which give 2.6
  // and 3.4.
  EXPECT_EQ(quantile_pair_linear(values, 0.4, 0.6), (std::pair{2.6, 3.4}));
  const auto same = quantile_pair_linear(values, 0.3, 0.3);
  EXPECT_EQ(bits(same->first), bits(same->second));
  EXPECT_EQ(quantile_pair_linear({}, 0.2, 0.8), std::nullopt);
}

// 1/24, 1/6, 1/3, 1/2, 2/3 and 5/6 as binary64 values; the tests compare their bits with the
// returned fractions.
const double summary_fractions[] = {
    0.041666666666666664, 0.16666666666666666, 0.3333333333333333,
    0.5, 0.6666666666666666, 0.8333333333333334,
};

// The index is the floor of n x fraction, with n and not n - 1 as in interpolation. For n = 10 the
// products are about 0.42, 1.67, 3.33, 5, 6.67 and 8.33, giving 0, 1, 3, 5, 6 and 8. Values are
// ten times their index, so a wrong pick is easy to read.
TEST(QuantileSummary, WithoutInterpolationTakesTheFlooredIndex) {
  const struct {
    std::size_t n;
    std::vector<std::size_t> indices;
  } cases[] = {
      {10, {0, 1, 3, 5, 6, 8}},
      {24, {1, 4, 8, 12, 16, 20}},  // 24 x 0.3333333333333333 rounds to 8.0 in binary64
      {1, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<double> ascending;
    for (std::size_t i = 0; i < c.n; ++i) ascending.push_back(10.0 * static_cast<double>(i));
    const auto summary = quantile_summary_at_fractions(permuted(ascending, c.n), false);
    ASSERT_EQ(summary.size(), 6u) << c.n;
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(bits(summary[i].fraction), bits(summary_fractions[i])) << c.n;
      EXPECT_EQ(summary[i].value, ascending[c.indices[i]]) << c.n << " fraction " << i;
    }
  }
  EXPECT_TRUE(quantile_summary_at_fractions({}, false).empty());
  EXPECT_TRUE(quantile_summary_at_fractions({}, true).empty());
}

TEST(QuantileSummary, WithInterpolationMatchesQuantileLinear) {
  const std::vector<std::vector<double>> lists = {
      {3.0},
      {6.0, 0.0, 5.0, 1.0, 4.0, 2.0, 3.0},
      {-0.0, 0.0, nan, negative_nan, 1.5, -2.5, inf, 1.5, 8.0, 1e-300},
  };
  for (const auto& values : lists) {
    const auto summary = quantile_summary_at_fractions(values, true);
    ASSERT_EQ(summary.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(bits(summary[i].fraction), bits(summary_fractions[i]));
      // The quantile can be dereferenced because no list is empty and each fraction lies between 0
      // and 1.
      EXPECT_EQ(bits(summary[i].value), bits(*quantile_linear(values, summary_fractions[i])))
          << ::testing::PrintToString(values) << " fraction " << i;
    }
  }
  // On 0..6 the positions are 0.25, 1, 2, 3, 4, 5.
  const auto summary = quantile_summary_at_fractions({6.0, 0.0, 5.0, 1.0, 4.0, 2.0, 3.0}, true);
  const double expected[] = {0.25, 1.0, 2.0, 3.0, 4.0, 5.0};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(summary[i].value, expected[i]) << i;
}

TEST(ThresholdCandidateQuantiles, KeepsOnlyValuesInTheMetricsDomain) {
  const std::vector<double> values = {100.5, 0.0, nan, -0.0, 100.0, 1e-300, -1.0, denormal,
                                      inf, 50.0, -inf, negative_nan};
  // percent_outliers keeps both zeros and stops at 100, so 100.5 is dropped. The other four
  // metrics need a finite value above zero and have no upper limit here: 100.5 stays, both zeros
  // go. Subnormal values pass for all five.
  const struct {
    QcMetric metric;
    std::vector<double> kept;
  } cases[] = {
      {QcMetric::percent_outliers, {0.0, -0.0, 100.0, 1e-300, denormal, 50.0}},
      {QcMetric::percent_normal, {100.5, 100.0, 1e-300, denormal, 50.0}},
      {QcMetric::mean_p, {100.5, 100.0, 1e-300, denormal, 50.0}},
      {QcMetric::mean_p_variance, {100.5, 100.0, 1e-300, denormal, 50.0}},
      {QcMetric::direct_variance, {100.5, 100.0, 1e-300, denormal, 50.0}},
  };
  for (const auto& c : cases) {
    for (const bool interpolate : {false, true}) {
      EXPECT_EQ(threshold_candidate_quantiles(values, interpolate, c.metric),
                quantile_summary_at_fractions(c.kept, interpolate))
          << qc_metric_name(c.metric) << " interpolate " << interpolate;
    }
  }
  // -0.0 sorts below 0.0, so the smallest kept percentage keeps its sign.
  EXPECT_EQ(bits(threshold_candidate_quantiles(values, false, QcMetric::percent_outliers)[0].value),
            bits(-0.0));
  EXPECT_TRUE(threshold_candidate_quantiles({{0.0, -0.0, -3.0, nan}}, false, QcMetric::mean_p).empty());
  EXPECT_TRUE(threshold_candidate_quantiles({}, true, QcMetric::percent_outliers).empty());
}

TEST(QuantileSummary, ProfileDecidesBetweenIndexRuleAndInterpolation) {
  // Seven values 0..6: the index rule and interpolation give different points at every fraction
  // but 1/2, so a swapped mapping cannot pass.
  const std::vector<double> values = {6.0, 0.0, 5.0, 1.0, 4.0, 2.0, 3.0};
  const struct {
    AnalysisProfile profile;
    bool interpolate;
  } cases[] = {
      {AnalysisProfile::quorvane_compatible_v1, false},
      {AnalysisProfile::scientific_v1, true},
      {AnalysisProfile::scientific_v2, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quantile_summary_at_fractions(values, c.profile), quantile_summary_at_fractions(values, c.interpolate))
        << debug_analysis_profile(c.profile);
    EXPECT_NE(quantile_summary_at_fractions(values, c.profile), quantile_summary_at_fractions(values, !c.interpolate))
        << debug_analysis_profile(c.profile);
    // percent_outliers keeps all seven values, zero included, so the two rules still give
    // different points here.
    EXPECT_EQ(threshold_candidate_quantiles(values, c.profile, QcMetric::percent_outliers),
              threshold_candidate_quantiles(values, c.interpolate, QcMetric::percent_outliers))
        << debug_analysis_profile(c.profile);
  }
}

TEST(QcMetric, NamesRoundTripInDeclaredOrder) {
  const char* names[] = {"percent_normal", "percent_outliers", "mean_p", "mean_p_variance", "direct_variance"};
  for (std::size_t i = 0; i < all_qc_metrics.size(); ++i) {
    // The enum value must equal its place in all_qc_metrics, so reordering one without the other
    // fails.
    EXPECT_EQ(static_cast<std::size_t>(all_qc_metrics[i]), i);
    EXPECT_EQ(qc_metric_name(all_qc_metrics[i]), names[i]);
    EXPECT_EQ(find_qc_metric(names[i]), all_qc_metrics[i]);
  }
  // Lookup is exact: a change of case, a trailing space or a mere prefix finds nothing.
  for (const char* unknown : {"", "PercentNormal", "Mean_P", "mean_p ", "percent"}) {
    EXPECT_EQ(find_qc_metric(unknown), std::nullopt) << unknown;
  }
}

// The variance as first defined: every deviation scanned for the largest, rather than the extremes
// alone, with the mean taken the same way.
std::optional<double> variance_by_every_deviation(const std::vector<double>& values, std::uint8_t ddof) {
  const std::optional<double> mean = compensated_mean(values);
  if (!mean || values.size() <= ddof) return std::nullopt;
  double largest = 0.0;
  for (const double x : values) largest = std::max(largest, std::fabs(x - *mean));
  if (!std::isfinite(largest)) return std::nullopt;
  // Equal values have to return here, since the division by largest below would be 0 / 0.
  if (largest == 0.0) return 0.0;
  CompensatedSum sum;
  for (const double x : values) sum.add(((x - *mean) / largest) * ((x - *mean) / largest));
  // Multiplying by largest twice, rather than by its square, avoids an early overflow: for a
  // factor of 0.5 and a largest of 1.5e154 the square is 2.25e308, past the largest double, while
  // the result 1.125e308 fits.
  const double variance = ((sum.result() / static_cast<double>(values.size() - ddof)) * largest) * largest;
  if (!std::isfinite(variance)) return std::nullopt;
  return variance;
}

// Short lists as the score controls see them, with signed zeros, subnormals, extremes and non-finite
// values, and seeded lists of up to a dozen values across magnitudes.
TEST(MeanAndVariance, TakesTheLargestDeviationFromTheExtremesBitForBit) {
  std::vector<std::vector<double>> lists = {
      {},
      {-0.0},
      {0.0, -0.0},
      {-0.0, 0.0, -0.0},
      {denormal, -denormal},
      {denormal, 0.0, 3 * denormal},
      {1.0, 1.0 + 0x1p-52},
      {0.1, 0.2, 0.3},
      {-3.0, 5.0, -0.0},
      {1e308, -1e308},
      {1.7e308, 1.7e308, -1.7e308},
      {1e-300, 1e300, -1e-300},
      {1.0, nan},
      {inf, 1.0},
      {-inf, inf},
      {negative_nan},
  };
  std::uint64_t state = 11;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
  };
  for (int l = 0; l < 200; ++l) {
    std::vector<double> list(1 + next() % 12);
    for (double& x : list) {
      // The top 53 bits divided by 2^53 give an exact double from 0 up to but not including 1. The
      // next line centres it on zero and scales it by a power of two from 2^-20 to 2^19.
      const double unit = static_cast<double>(next() >> 11) / 9007199254740992.0;
      x = (unit - 0.5) * std::ldexp(1.0, static_cast<int>(next() % 40) - 20);
    }
    lists.push_back(std::move(list));
  }
  for (const auto& values : lists) {
    for (const std::uint8_t ddof : {0, 1}) {
      const MeanAndVariance both = compensated_mean_and_variance(values, ddof);
      // Three routes must agree: the combined function, the separate mean and variance functions,
      // and the reference above.
      EXPECT_EQ(bits(both.mean), bits(compensated_mean(values))) << ::testing::PrintToString(values);
      EXPECT_EQ(bits(both.variance), bits(variance_by_every_deviation(values, ddof)))
          << ::testing::PrintToString(values) << " ddof " << int{ddof};
      EXPECT_EQ(bits(mean_and_variance(values, ddof)), bits(both.variance)) << ::testing::PrintToString(values);
    }
  }
}

// Lists of optional values split from one list: the present forms must give the bits of the one-list
// forms, for one thread and several.
struct SplitList {
  std::vector<std::vector<std::optional<double>>> lists;
  // Joins the lists in order and drops the gaps. The one-list functions run on this, so it
  // supplies the expected values.
  std::vector<double> present() const {
    std::vector<double> all;
    for (const auto& list : lists)
      for (const auto& v : list)
        if (v) all.push_back(*v);
    return all;
  }
  // The spans point into lists, so they are valid only while this object exists.
  std::vector<std::span<const std::optional<double>>> parts() const {
    return {lists.begin(), lists.end()};
  }
};

std::vector<SplitList> split_lists() {
  std::uint64_t state = 7;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  SplitList wide;  // values across many buckets and a run of one bucket, with gaps
  for (int l = 0; l < 40; ++l) {
    std::vector<std::optional<double>> list;
    // Of 3880 slots about a tenth stay empty and four tenths fall between 500 and 501. The rest
    // are scaled by powers of ten from 10^-6 to 10^5, and some are negative because 0.3 is taken
    // off first.
    for (int i = 0; i < 97; ++i) {
      const double u = next();
      if (u < 0.1) {
        list.emplace_back(std::nullopt);
      } else if (u < 0.5) {
        list.emplace_back(500.0 + next());  // one bucket of the selection
      } else {
        list.emplace_back((next() - 0.3) * std::pow(10.0, static_cast<int>(next() * 12) - 6));
      }
    }
    wide.lists.push_back(std::move(list));
  }
  SplitList dense;  // most values in one sub-bucket of one bucket, the rest on the edges of its neighbours
  for (int l = 0; l < 6; ++l) {
    std::vector<std::optional<double>> list;
    // Doubles near 500 are 2^-44 apart, so subtracting 0x1p-44 * l puts every seventh value l
    // steps below a multiple of 1/256, with list 0 exactly on it. The others climb from 500 in
    // steps of 2^-40 and stay within a billionth of it.
    for (int i = 0; i < 500; ++i)
      list.emplace_back(i % 7 == 0 ? 500.0 + (i % 256) / 256.0 - 0x1p-44 * l : 500.0 + i * 0x1p-40);
    dense.lists.push_back(std::move(list));
  }
  SplitList apart{{{1.0}, {std::nullopt, 2.0}}};  // adjacent ranks in buckets far apart
  SplitList special{{{nan, -0.0, std::nullopt, 0.0}, {}, {inf, -inf, negative_nan, denormal, -denormal, 1.0}}};
  SplitList equal{{{2.5, 2.5}, {std::nullopt, 2.5}, {2.5}}};
  SplitList one{{{std::nullopt}, {-4.0}}};
  SplitList none{{{std::nullopt}, {}}};
  return {wide, dense, apart, special, equal, one, none};
}

TEST(PresentValues, QuantileMatchesTheOneListQuantileOnAnyNumberOfThreads) {
  const double probabilities[] = {0.0, 0.1, 0.25, 0.5, 0.6180339887, 0.99, 1.0, -0.1, 1.5, nan};
  for (const SplitList& split : split_lists()) {
    for (const double p : probabilities) {
      const auto expected = bits(quantile_linear(split.present(), p));
      for (const std::size_t threads : {1u, 4u, 8u}) {
        // The call is made inside a pool of the given size. Equal bits are required, so the answer
        // must not depend on how the work is shared out.
        const auto found = testing::run_in_pool(threads, [&] { return quantile_linear_of_present(split.parts(), p); });
        EXPECT_EQ(bits(found), expected) << "p " << p << ", threads " << threads << ", " << split.present().size()
                                         << " values";
      }
    }
  }
}

TEST(PresentValues, MeanAndVarianceMatchTheOneListForms) {
  for (const SplitList& split : split_lists()) {
    const std::vector<double> all = split.present();
    for (const std::uint8_t ddof : {0, 1}) {
      for (const std::size_t threads : {1u, 4u, 8u}) {
        const MeanAndVariance found =
            testing::run_in_pool(threads, [&] { return mean_and_variance_of_present(split.parts(), ddof); });
        EXPECT_EQ(bits(found.mean), bits(compensated_mean(all))) << all.size() << " values";
        EXPECT_EQ(bits(found.variance), bits(mean_and_variance(all, ddof))) << all.size() << " values";
      }
    }
  }
  // A deviation past the largest double has no variance, though the mean exists.
  const SplitList overflow{{{1.7e308}, {-1.7e308, 1.0}}};
  // The mean is near zero and the outer deviations are about 1.7e308, whose squares are far past
  // the largest double. The two results are absent independently, so a caller has to check each
  // one.
  const MeanAndVariance found = mean_and_variance_of_present(overflow.parts(), 0);
  EXPECT_TRUE(found.mean.has_value());
  EXPECT_FALSE(found.variance.has_value());
  EXPECT_FALSE(mean_and_variance(overflow.present(), 0).has_value());
}

}  // namespace
}  // namespace numeric_test
}  // namespace tarvix::core
