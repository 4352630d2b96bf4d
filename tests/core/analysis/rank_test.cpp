/*
 * Checks the rank statistics against hand-counted and precomputed values: average ranks, the
 * Mann-Whitney U test and its table size, the radix sorts and the rank-sum test. In the
 * Mann-Whitney test the profile, the exact limit and the ties in the data decide between the exact
 * distribution and the normal approximation, and the cases pin down both that choice and the
 * p-value. The sorted-sample variant is held to the pooled ranking and the radix sorts to
 * std::sort.
 */
#include "core/analysis/rank.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/numeric.hpp"

namespace tarvix::core {
namespace rank_test {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr auto quorvane = AnalysisProfile::quorvane_compatible_v1;
constexpr auto scientific = AnalysisProfile::scientific_v1;
constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

// Complete separation: low holds ranks 1 to 3, so u_a is 6 - 3 * 4 / 2 = 0 and u_b is 9.
const std::vector<double> low{1, 2, 3};
const std::vector<double> high{4, 5, 6};

// Fails the test on an error but still returns a default result, so a caller can go on reading
// fields. The message is streamed only when the check fails, which keeps error() from being called
// on a result that holds a value.
MannWhitneyResult test_ok(const std::vector<double>& a, const std::vector<double>& b, AnalysisProfile profile,
                          std::uint64_t exact_limit, bool correction) {
  auto result = mann_whitney_u_test(a, b, profile, exact_limit, correction);
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return result.value_or(MannWhitneyResult{});
}

TEST(AverageRanks, SortsByTotalOrderAndAveragesIeeeEqualRuns) {
  const struct {
    std::vector<double> values;
    std::vector<double> ranks;
    bool ties;
  } cases[] = {
      {{3.0, 1.0, 2.0}, {3, 1, 2}, false},
      {{2.0, 1.0, 2.0}, {2.5, 1, 2.5}, true},
      {{0.0, -0.0}, {1.5, 1.5}, true},  // total order puts -0.0 first, equality joins them
      {{1.0, 1.0, 1.0, 0.0}, {3, 3, 3, 1}, true},
      {{nan, nan, 1.0}, {2, 3, 1}, false},  // a NaN equals nothing, not even itself
      {{-nan, 5.0}, {1, 2}, false},         // a negative NaN sorts before everything
      {{}, {}, false},
  };
  // Ranks count from 1. In {2, 1, 2} the two 2.0 fill places 2 and 3 and both get 2.5; in {1, 1,
  // 1, 0} the three ones fill places 2 to 4 and get 3. Such means are whole or half numbers, which
  // a double holds exactly, so the vectors can be compared with ==.
  for (const auto& c : cases) {
    const RanksWithTies ranked = average_ranks_with_ties(c.values);
    EXPECT_EQ(ranked.ranks, c.ranks) << ::testing::PrintToString(c.values);
    EXPECT_EQ(ranked.ties, c.ties) << ::testing::PrintToString(c.values);
  }
}

TEST(MannWhitney, ExactDistributionForSmallUntiedSamples) {
  // Of the C(6, 3) = 20 ways to pick the ranks of a, one gives U = 0, so p is 2 * 1 / 20 = 0.1.
  // The correction is asked for but reported as false, since the exact method does not use it.
  const MannWhitneyResult r = test_ok(low, high, scientific, 200, true);
  EXPECT_EQ(r, (MannWhitneyResult{.n_a = 3,
                                  .n_b = 3,
                                  .u_a = 0,
                                  .u_b = 9,
                                  .reported_u = 0,
                                  .p_value = 0.1,
                                  .alternative = MannWhitneyAlternative::two_sided,
                                  .method = MannWhitneyMethod::exact,
                                  .ties = false,
                                  .continuity_correction = false}));
  // n_a n_b equal to the limit stays exact.
  EXPECT_EQ(test_ok(low, high, AnalysisProfile::scientific_v2, 9, true).method, MannWhitneyMethod::exact);

  // Counted by hand: 3-subsets of 1..7 with rank sum <= 11 are 15 of 35 (u_a 7, the smaller U 5).
  const MannWhitneyResult middle = test_ok({1, 5, 7}, {2, 3, 4, 6}, scientific, 200, false);
  EXPECT_EQ(middle.u_a, 7.0);
  EXPECT_EQ(middle.u_b, 5.0);
  EXPECT_EQ(middle.p_value, 30.0 / 35.0);
  // 10 against 10 (u_a 31): 15288 of the C(20, 10) = 184756 arrangements lie in the lower tail.
  const MannWhitneyResult ten = test_ok({1, 2, 4, 5, 7, 9, 12, 13, 15, 18}, {3, 6, 8, 10, 11, 14, 16, 17, 19, 20},
                                        scientific, 100, true);
  EXPECT_EQ(ten.method, MannWhitneyMethod::exact);
  EXPECT_EQ(ten.u_a, 31.0);
  EXPECT_EQ(ten.p_value, 2.0 * 15288.0 / 184756.0);
  // Complete separation of 4 against 5: 2 of C(9, 4) = 126 arrangements.
  EXPECT_EQ(test_ok({1, 2, 3, 4}, {5, 6, 7, 8, 9}, scientific, 200, false).p_value, 2.0 / 126.0);
  // At the median 2 tail / total is 4/3 and is lowered to 1.
  EXPECT_EQ(test_ok({1, 4}, {2, 3}, scientific, 200, false).p_value, 1.0);
}

TEST(MannWhitney, NormalApproximationWithTiesAndContinuityCorrection) {
  // The product 3 * 3 = 9 is above the limit of 8. The variance without ties is n_a n_b (N + 1) /
  // 12 = 9 * 7 / 12 = 5.25.
  const MannWhitneyResult over_limit = test_ok(low, high, scientific, 8, true);
  EXPECT_EQ(over_limit.method, MannWhitneyMethod::asymptotic);
  EXPECT_TRUE(over_limit.continuity_correction);
  EXPECT_EQ(over_limit.alternative, MannWhitneyAlternative::two_sided);
  EXPECT_EQ(over_limit.reported_u, 0.0);
  // sigma^2 5.25, d 4.5 - 0.5.
  EXPECT_NEAR(over_limit.p_value, 0.0808555983700522912, 1e-15);

  // Ties force the approximation whatever the limit; tie term 3^3 - 3 = 24 gives sigma^2 4.65.
  const struct {
    bool correction;
    double p;
  } tied[] = {{true, 0.164159728478515175}, {false, 0.104570993064372787}};
  for (const auto& c : tied) {
    // The pooled values 1, 2, 2, 2, 3, 4 get ranks 1, 3, 3, 3, 5, 6, so a sums to 7 and u_a is 1.
    // The variance is 9 / 12 * (7 - 24 / 30) = 4.65, and the distance from 4.5 is 3.5, or 3 with
    // the correction.
    const MannWhitneyResult r = test_ok({1, 2, 2}, {2, 3, 4}, scientific, no_limit, c.correction);
    EXPECT_EQ(r.method, MannWhitneyMethod::asymptotic);
    EXPECT_TRUE(r.ties);
    EXPECT_EQ(r.u_a, 1.0);
    EXPECT_EQ(r.continuity_correction, c.correction);
    EXPECT_NEAR(r.p_value, c.p, 1e-15) << c.correction;
  }

  // u_a at K/2: the correction takes the distance to 0 and p to exactly 1.
  EXPECT_EQ(test_ok({1, 4}, {2, 3}, scientific, 0, true).p_value, 1.0);
}

TEST(MannWhitney, HistoricalCalculationHalvesTheNormalPAtTheLargerU) {
  // This profile takes the approximation although 9 is within the limit of 200. It reports the
  // smaller U, 0, while z comes from the larger: 9 - 4.5 - 0.5 = 4.
  const MannWhitneyResult r = test_ok(low, high, quorvane, 200, true);
  EXPECT_EQ(r.alternative, MannWhitneyAlternative::historical_half_two_sided);
  EXPECT_EQ(r.method, MannWhitneyMethod::asymptotic);
  EXPECT_TRUE(r.continuity_correction);
  EXPECT_EQ(r.reported_u, 0.0);
  EXPECT_NEAR(r.p_value, 0.0404277991850261456, 1e-15);  // z = 4 / sqrt(5.25) = 1.745743

  const MannWhitneyResult swapped = test_ok(high, low, quorvane, 200, true);
  EXPECT_EQ(swapped.reported_u, r.reported_u);
  EXPECT_EQ(swapped.p_value, r.p_value);
  EXPECT_EQ(swapped.u_a, r.u_b);
  EXPECT_EQ(swapped.u_b, r.u_a);

  const MannWhitneyResult uncorrected = test_ok({1, 2, 2}, {2, 3, 4}, quorvane, 200, false);
  EXPECT_FALSE(uncorrected.continuity_correction);
  EXPECT_EQ(uncorrected.reported_u, 1.0);
  EXPECT_NEAR(uncorrected.p_value, 0.0522854965321863933, 1e-15);

  // The correction is applied before the absolute value: at U = K/2, z is 0.5 / sigma, not 0.
  EXPECT_NEAR(test_ok({1, 4}, {2, 3}, quorvane, 200, true).p_value, 0.349267679151669362, 1e-15);
}

TEST(MannWhitney, RefusesUnusableSamplesInCheckOrder) {
  const std::vector<double> empty;
  const struct {
    std::vector<double> a, b;
    AnalysisProfile profile;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {empty, {nan}, scientific, ErrorKind::InsufficientData,
       "insufficient data: Mann-Whitney requires two non-empty samples"},
      {{inf}, empty, quorvane, ErrorKind::InsufficientData,
       "insufficient data: Mann-Whitney requires two non-empty samples"},
      {{1.0}, {2.0, nan}, scientific, ErrorKind::UndefinedStatistic,
       "undefined statistic: Mann-Whitney input is non-finite"},
      {{-inf}, {2.0}, quorvane, ErrorKind::UndefinedStatistic,
       "undefined statistic: Mann-Whitney input is non-finite"},
      {{1, 1}, {1, 1}, scientific, ErrorKind::UndefinedStatistic,
       "undefined statistic: Mann-Whitney variance is zero"},
      {{1, 1}, {1, 1}, quorvane, ErrorKind::UndefinedStatistic,
       "undefined statistic: historical Mann-Whitney variance is zero"},
  };
  // The first two cases pair an empty sample with a NaN or an infinity: emptiness is judged before
  // finiteness. Four equal values give a tie term of 4^3 - 4 = 60 and a variance of 4 / 12 * (5 -
  // 60 / 12) = 0, which z cannot be divided by.
  for (const auto& c : cases) {
    const auto result = mann_whitney_u_test(c.a, c.b, c.profile, 200, true);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().kind(), c.kind) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(MannWhitney, ExactTableTooLargeForTheLimitFailsCleanly) {
  // 600 against 600 untied values: (600 + 1) x (540300 + 1) counts, past the table cap.
  std::vector<double> a(600), b(600);
  // Even numbers against odd ones leave no ties, which would force the approximation and bypass
  // the exact table.
  for (std::size_t i = 0; i < 600; ++i) {
    a[i] = static_cast<double>(2 * i);
    b[i] = static_cast<double>(2 * i + 1);
  }
  const std::string message =
      "invalid configuration: exact Mann-Whitney table for samples of 600 and 600 values is too large; "
      "lower the exact limit";
  const auto result = mann_whitney_u_test(a, b, scientific, no_limit, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), message);
  // The same samples under a limit below n_a n_b take the approximation and succeed.
  EXPECT_EQ(test_ok(a, b, scientific, 359999, true).method, MannWhitneyMethod::asymptotic);

  // One row for each subset size 0 to 3 and one column for each rank sum 0 to 15, the largest
  // being 4 + 5 + 6.
  EXPECT_EQ(exact_mann_whitney_table_size(3, 3).value(), 4u * 16u);  // S = 15
  EXPECT_EQ(exact_mann_whitney_table_size(600, 600).error().message(), message);
  // In 64-bit arithmetic these sizes would wrap: 2^40 * 2^40 is 2^80, and no_limit + 1 is 0. Each
  // pair must come back as an error, not as a small size.
  const std::uint64_t huge = std::uint64_t{1} << 40;
  for (auto [n_a, n_b] : {std::pair{huge, huge}, std::pair{no_limit, std::uint64_t{1}},
                          std::pair{std::uint64_t{1}, no_limit}, std::pair{no_limit / 2, no_limit / 2}}) {
    const auto size = exact_mann_whitney_table_size(n_a, n_b);
    ASSERT_FALSE(size.has_value()) << n_a << " " << n_b;
    EXPECT_EQ(size.error().kind(), ErrorKind::InvalidConfiguration);
  }
}

// Sorting each sample once and merging them must give, bit for bit, what ranking the pooled sample
// gives: ties inside and across the samples, -0.0 beside +0.0, every method and profile, and the
// same failures.
TEST(MannWhitney, SortedSamplesGiveExactlyTheResultOfThePooledRanking) {
  // The steps 37 and 53 share no factor with 101 and 97, so the values come out unsorted and
  // repeat. Both lists are multiples of 0.5, from 0 to 50 and from 3 to 51, so they also tie with
  // each other.
  std::vector<double> many_a, many_b;
  for (int i = 0; i < 900; ++i) many_a.push_back(static_cast<double>((i * 37) % 101) * 0.5);
  for (int i = 0; i < 700; ++i) many_b.push_back(static_cast<double>((i * 53) % 97) * 0.5 + 3.0);
  const struct {
    std::vector<double> a, b;
  } samples[] = {
      {low, high},
      {{3, 1, 2}, {2, 5, 2, 4}},
      {{0.0, -0.0, 1.0}, {-0.0, 2.0, 0.0}},
      {{5, 5, 5}, {5, 1}},
      {{7}, {7}},
      {{1, 1}, {1, 1}},
      {{-1e300, 2.5, 1e-300}, {0.0, -2.5, 1e300, 9}},
      {many_a, many_b},
      {{}, {1.0}},
      {{1.0, nan}, {2.0}},
      {{1.0}, {-inf, 2.0}},
  };
  for (const auto& sample : samples) {
    // The merging variant takes its input already in total order. Plain < would not do: a NaN
    // breaks the ordering std::sort relies on, and -0.0 and 0.0 would count as equal.
    std::vector<double> sorted_a = sample.a, sorted_b = sample.b;
    std::sort(sorted_a.begin(), sorted_a.end(), TotalOrderLess{});
    std::sort(sorted_b.begin(), sorted_b.end(), TotalOrderLess{});
    for (const AnalysisProfile profile : {scientific, quorvane}) {
      // A limit of 0 leads to the approximation; 200 lets the small untied samples reach the exact
      // method under the scientific profile.
      for (const std::uint64_t exact_limit : {std::uint64_t{0}, std::uint64_t{200}}) {
        const auto pooled = mann_whitney_u_test(sample.a, sample.b, profile, exact_limit, true);
        const auto merged = mann_whitney_u_test_of_sorted(sorted_a, sorted_b, profile, exact_limit, true);
        const std::string label = std::to_string(sample.a.size()) + " against " + std::to_string(sample.b.size());
        ASSERT_EQ(pooled.has_value(), merged.has_value()) << label;
        if (!pooled) {
          EXPECT_EQ(pooled.error().message(), merged.error().message()) << label;
          continue;
        }
        EXPECT_EQ(*pooled, *merged) << label;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(pooled->p_value), std::bit_cast<std::uint64_t>(merged->p_value)) << label;
      }
    }
  }
}

// The radix sort gives std::sort's order on keys that stress each byte: the sign, duplicates, the
// extremes, keys apart only in their highest or lowest byte, and the total-order keys of real samples.
TEST(RadixSortKeys, SortsAsStdSortDoes) {
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  std::vector<std::int64_t> doubles_keys;
  std::uint64_t state = 11;
  for (int i = 0; i < 1536; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift keeps the top 53 bits, so the quotient by 2^53 lies in [0, 1) without rounding and
    // value falls between -60 and 140.
    const double value = (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.3) * 200.0;
    doubles_keys.push_back(total_order_key(i % 97 == 0 ? std::round(value) : value));
  }
  for (const double special : {0.0, -0.0, inf, -inf, nan, -nan, 1e-310, -1e-310})
    doubles_keys.push_back(total_order_key(special));
  const std::vector<std::vector<std::int64_t>> cases = {
      {},
      {42},
      {-1, 0, 1},
      {3, -3, 3, -3, 0, 0, 3},
      {highest, lowest, 0, -1, highest, lowest, 1},
      {lowest + 1, highest - 1, lowest, highest},
      {std::int64_t{1} << 56, std::int64_t{2} << 56, -(std::int64_t{1} << 56), 0},  // the highest byte alone
      {0x0102030405060708, 0x0102030405060707, 0x0102030405060709, 0x0102030405060708},
      {7, 7, 7, 7, 7},
      doubles_keys,
  };
  for (const std::vector<std::int64_t>& keys : cases) {
    std::vector<std::int64_t> expected = keys;
    std::sort(expected.begin(), expected.end());
    std::vector<std::int64_t> sorted = keys;
    // The filler -5 would turn up in the result if room that was never written were read back.
    std::vector<std::int64_t> scratch(keys.size() + 3, -5);  // room beyond the keys is allowed
    radix_sort_keys(sorted, scratch);
    EXPECT_EQ(sorted, expected) << "of " << keys.size() << " keys";
  }
}

// Values come back in std::sort's total order to their very bits (signed zeros, NaN payloads,
// subnormals), with the working room reused across lists of other lengths.
TEST(RadixSortKeys, SortsValuesInTheTotalOrderAsStdSortDoes) {
  // Unlike nan, this one carries payload bits; a sort that rebuilt NaNs instead of carrying their
  // bits through would lose them.
  const double payload_nan = std::bit_cast<double>(std::uint64_t{0x7FF8000000000123});
  const std::vector<std::vector<double>> cases = {
      {3.5, -0.0, 0.0, nan, -nan, payload_nan, inf, -inf, 1e-310, -1e-310, 3.5, -2.25, 0.0},
      {},
      {1.0},
      {2.0, 1.0, 2.0, -1.0, 1e300, -1e300, 5e-324},
  };
  std::vector<std::int64_t> keys;
  std::vector<std::int64_t> scratch;
  for (const std::vector<double>& values : cases) {
    std::vector<double> expected = values;
    std::sort(expected.begin(), expected.end(), TotalOrderLess{});
    std::vector<double> sorted = values;
    radix_sort_total_order(sorted, keys, scratch);
    ASSERT_EQ(sorted.size(), expected.size());
    // == would call -0.0 and 0.0 equal and fail for two identical NaNs, so the bits are compared.
    for (std::size_t i = 0; i < sorted.size(); ++i)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(sorted[i]), std::bit_cast<std::uint64_t>(expected[i])) << i;
  }
}

TEST(RankSum, AbsentEntriesRankLastAndCount) {
  using V = std::vector<std::optional<double>>;
  const struct {
    V a, b;
    double p;
  } cases[] = {
      {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}, 0.0495346134356267410},
      {{1.0, std::nullopt}, {2.0}, 1.0},  // ranks 1, 3, 2: W = n_a (N + 1) / 2
      {{std::nullopt}, {std::nullopt}, 0.317310507862914103},
      {{4.0, 5.0, 6.0}, {1.0, 2.0, 3.0}, 0.0495346134356267410},
      {{std::nullopt, 2.0}, {2.0, -0.0, 0.0}, 0.148914673178765703},  // no tie correction
  };
  // In the first case W is 6, its mean 3 * 7 / 2 = 10.5 and its variance 5.25, so z has size 1.964
  // with no continuity correction. Two absent entries are not tied: they take ranks 1 and 2, and z
  // has size 0.5 / 0.5 = 1. In the last case the two 2.0 share rank 3.5 and the absent entry has
  // 5, so W is 8.5 and z is 2.5 / sqrt(3).
  for (const auto& c : cases) {
    const auto p = rank_sum_test(c.a, c.b);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_NEAR(*p, c.p, 1e-15) << ::testing::PrintToString(c.a);
  }
}

TEST(RankSum, RefusesEmptyListsAndNonFiniteValues) {
  using V = std::vector<std::optional<double>>;
  const struct {
    V a, b;
    const char* message;
  } cases[] = {
      {{}, {nan}, "insufficient data: rank-sum requires two non-empty samples"},
      {{std::nullopt}, {}, "insufficient data: rank-sum requires two non-empty samples"},
      {{inf}, {1.0}, "undefined statistic: rank-sum input is non-finite"},
      {{std::nullopt}, {1.0, nan}, "undefined statistic: rank-sum input is non-finite"},
  };
  // An absent entry counts toward the size of its list and is not taken for a non-finite value: in
  // the last case it is the NaN in the other list that fails.
  for (const auto& c : cases) {
    const auto p = rank_sum_test(c.a, c.b);
    ASSERT_FALSE(p.has_value()) << c.message;
    EXPECT_EQ(p.error().message(), c.message);
  }
}

}  // namespace
}  // namespace rank_test
}  // namespace tarvix::core
