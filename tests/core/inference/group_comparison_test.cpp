/*
 * Checks the one-way ANOVA and Tukey-Kramer comparison of labelled groups against worked numbers,
 * a published data set and degenerate input. compare_groups_anova_tukey takes the groups, a
 * reference label and alpha, and gives either F, p and one entry per pair of labels, or nothing.
 * Two objects outlive a call: the diagnostics list, to which warnings are appended, and the cache
 * of studentized range quantiles, which later calls reuse. Each test or case starts with its own
 * cache and list, so nothing carries over between them.
 */
#include "core/inference/group_comparison.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarvix::core {
namespace group_comparison_test {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One expected row of the result. The difference is the mean of first minus the mean of second, so
// it and the interval change sign if the labels swap.
struct ExpectedPair {
  const char* first;
  const char* second;
  double mean_difference;
  double p_adjusted;
  double confidence_low;
  double confidence_high;
  std::uint64_t first_n;
  std::uint64_t second_n;
  bool involves_reference;
};

// Values through the distribution functions are numerical approximations: compared to `tolerance`.
void expect_pairs(const GroupInference& result, const std::vector<ExpectedPair>& expected, double tolerance) {
  // The pairs are matched by index, so a size mismatch must stop here. In a helper the assertion
  // ends only the helper, and the calling test goes on.
  ASSERT_EQ(result.comparisons.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const GroupComparison& actual = result.comparisons[i];
    const ExpectedPair& e = expected[i];
    EXPECT_EQ(actual.first, e.first) << i;
    EXPECT_EQ(actual.second, e.second) << i;
    EXPECT_NEAR(actual.mean_difference, e.mean_difference, 1e-12) << i;
    EXPECT_NEAR(actual.p_adjusted, e.p_adjusted, tolerance) << i;
    EXPECT_NEAR(actual.confidence_low, e.confidence_low, tolerance) << i;
    EXPECT_NEAR(actual.confidence_high, e.confidence_high, tolerance) << i;
    EXPECT_EQ(actual.first_n, e.first_n) << i;
    EXPECT_EQ(actual.second_n, e.second_n) << i;
    EXPECT_EQ(actual.involves_reference, e.involves_reference) << i;
  }
}

TEST(GroupComparison, TwoGroupsAgreeWithTheFTest) {
  StudentizedRangeQuantileCache cache;
  std::vector<Diagnostic> diagnostics;
  const auto result = compare_groups_anova_tukey(
      "set1/c1", {{"observed", {0.5, 0.7, 0.6}}, {"expected", {1.0, 1.2, 0.9}}}, "expected", 0.05, diagnostics, cache);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->key, "set1/c1");
  EXPECT_EQ(result->labels, (std::vector<std::string>{"expected", "observed"}));
  // The means are 0.6 and 1.0333, so the between-group sum of squares is 1.5 * 0.43333^2 = 0.28167
  // on 1 degree of freedom. The residual sum is 0.06667 on 4, a mean square of 0.016667, and
  // 0.28167 / 0.016667 = 16.9.
  EXPECT_NEAR(result->anova_f, 16.9, 1e-12);
  EXPECT_NEAR(result->anova_p, 0.01472, 5e-6);
  // The half width is 3.9265 * sqrt(0.016667 / 2 * (1/3 + 1/3)) = 0.29266, taken off and added to
  // 0.43333.
  expect_pairs(*result, {{"expected", "observed", 0.43333333333333, 0.01472, 0.14067, 0.72600, 3, 3, true}}, 5e-6);
  // With two groups the studentized range is Student's t: the pair's p value is the F test's.
  EXPECT_NEAR(result->comparisons[0].p_adjusted, result->anova_p, 1e-12);
  // The cache key holds the number of groups, the residual degrees of freedom (6 values - 2 groups
  // = 4) and the confidence level, not alpha.
  EXPECT_NEAR(cache.at(StudentizedRangeKey::of(2, 4, 1.0 - 0.05)), 3.9265, 5e-5);
  EXPECT_TRUE(diagnostics.empty());
}

TEST(GroupComparison, OrdersLabelsBytewiseAndPairsByPosition) {
  StudentizedRangeQuantileCache cache;
  std::vector<Diagnostic> diagnostics;
  LabelledGroups groups;
  groups["B"] = {2, 3, 4};
  groups["A"] = {1, 2, 3};
  groups["C"] = {5, 6, 7, 8};
  const auto result = compare_groups_anova_tukey("k", std::move(groups), "A", 0.05, diagnostics, cache);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->labels, (std::vector<std::string>{"A", "B", "C"}));
  // Group means 2, 3 and 6.5 around a grand mean of 4.1 give 39.9 / 2 = 19.95 between groups; the
  // residual is 9 / 7 = 1.2857, and the ratio is 15.5167.
  EXPECT_NEAR(result->anova_f, 15.516666666666667, 1e-12);
  EXPECT_NEAR(result->anova_p, 0.002675, 5e-7);
  // Unequal sizes change the width from pair to pair: A-B, with 3 and 3 values, has half width
  // 4.1649 * sqrt(1.2857 / 2 * (1/3 + 1/3)) = 2.7266, while A-C, with 3 and 4, has 2.5505.
  expect_pairs(*result,
               {{"A", "B", -1.0, 0.5549, -3.7266, 1.7266, 3, 3, true},
                {"A", "C", -4.5, 0.003121, -7.0505, -1.9495, 3, 4, true},
                {"B", "C", -3.5, 0.01194, -6.0505, -0.9495, 3, 4, false}},
               5e-5);
  EXPECT_NEAR(cache.at(StudentizedRangeKey::of(3, 7, 0.95)), 4.1649, 5e-5);

  // Labels order by bytes: upper case before lower case, a prefix before its extensions, and
  // bytes above 0x7f after every ASCII byte.
  const auto bytewise = compare_groups_anova_tukey(
      "k", {{"\xc3\xa9", {1, 2}}, {"ab", {1, 3}}, {"a", {2, 4}}, {"Z", {0, 5}}}, "none", 0.05, diagnostics, cache);
  ASSERT_TRUE(bytewise);
  EXPECT_EQ(bytewise->labels, (std::vector<std::string>{"Z", "a", "ab", "\xc3\xa9"}));
  ASSERT_EQ(bytewise->comparisons.size(), 6U);
  const std::pair<std::string, std::string> order[] = {{"Z", "a"},  {"Z", "ab"},       {"Z", "\xc3\xa9"},
                                                       {"a", "ab"}, {"a", "\xc3\xa9"}, {"ab", "\xc3\xa9"}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(bytewise->comparisons[i].first, order[i].first) << i;
    EXPECT_EQ(bytewise->comparisons[i].second, order[i].second) << i;
    EXPECT_FALSE(bytewise->comparisons[i].involves_reference) << i;
  }
}

// The PlantGrowth data (Dobson, An Introduction to Generalized Linear Models, 1983), whose one-way
// ANOVA and Tukey HSD R prints as: F = 4.846, p = 0.01591; trt1-ctrl diff -0.371, p 0.3908711,
// interval [-1.0622161, 0.3202161]; trt2-ctrl 0.494, p 0.1979960, [-0.1972161, 1.1852161];
// trt2-trt1 0.865, p 0.0120064, [0.1737839, 1.5562161]. Our pairs run first minus second.
TEST(GroupComparison, AgreesWithAStatisticsPackageOnATextbookDataSet) {
  StudentizedRangeQuantileCache cache;
  std::vector<Diagnostic> diagnostics;
  const auto result = compare_groups_anova_tukey(
      "PlantGrowth",
      {{"ctrl", {4.17, 5.58, 5.18, 6.11, 4.50, 4.61, 5.17, 4.53, 5.33, 5.14}},
       {"trt1", {4.81, 4.17, 4.41, 3.59, 5.87, 3.83, 6.03, 4.89, 4.32, 4.69}},
       {"trt2", {6.31, 5.12, 5.54, 5.50, 5.37, 5.29, 4.92, 6.15, 5.80, 5.26}}},
      "ctrl", 0.05, diagnostics, cache);
  ASSERT_TRUE(result);
  EXPECT_NEAR(result->anova_f, 4.846, 5e-4);
  EXPECT_NEAR(result->anova_p, 0.01591, 5e-6);
  // R's trt1-ctrl becomes ctrl minus trt1 here, so the sign flips and the two limits trade places.
  expect_pairs(*result,
               {{"ctrl", "trt1", 0.371, 0.3908711, -0.3202161, 1.0622161, 10, 10, true},
                {"ctrl", "trt2", -0.494, 0.1979960, -1.1852161, 0.1972161, 10, 10, true},
                {"trt1", "trt2", -0.865, 0.0120064, -1.5562161, -0.1737839, 10, 10, false}},
               5e-7);
}

// These inputs are turned down silently, with no result, no warning and no cached quantile. One
// non-finite value in one group is enough to reject the whole call.
TEST(GroupComparison, GivesNothingForGroupsThatCannotBeCompared) {
  const struct {
    const char* name;
    LabelledGroups groups;
  } cases[] = {
      {"no group", {}},
      {"one group", {{"a", {1, 2, 3}}}},
      {"an empty group", {{"a", {1, 2, 3}}, {"b", {}}}},
      {"plus infinity", {{"a", {1, 2, 3}}, {"b", {1, inf}}}},
      {"minus infinity", {{"a", {-inf, 2, 3}}, {"b", {1, 2}}}},
      {"NaN", {{"a", {1, 2, 3}}, {"b", {nan, 2}}}},
  };
  for (const auto& c : cases) {
    StudentizedRangeQuantileCache cache;
    std::vector<Diagnostic> diagnostics;
    EXPECT_FALSE(compare_groups_anova_tukey("k", c.groups, "a", 0.05, diagnostics, cache)) << c.name;
    EXPECT_TRUE(diagnostics.empty()) << c.name;
    EXPECT_TRUE(cache.empty()) << c.name;
  }
}

TEST(GroupComparison, WarnsWhenThereIsNoResidualVariance) {
  // With one value per group the residual degrees of freedom are 2 - 2 = 0; constant groups have a
  // residual sum of 0; and 1e200 squared is 1e400, above the double maximum of about 1.8e308. All
  // end in the same warning.
  const struct {
    const char* name;
    LabelledGroups groups;
  } cases[] = {
      {"one value per group", {{"a", {1}}, {"b", {2}}}},
      {"constant groups with different means", {{"a", {1, 1, 1}}, {"b", {2, 2}}, {"c", {5, 5}}}},
      {"identical values everywhere", {{"a", {3, 3}}, {"b", {3, 3}}}},
      {"squares that overflow", {{"a", {-1e200, 1e200}}, {"b", {1, 2}}}},
  };
  for (const auto& c : cases) {
    StudentizedRangeQuantileCache cache;
    // The list starts with an unrelated warning, so the check below also shows that the call
    // appends and keeps earlier entries.
    std::vector<Diagnostic> diagnostics{new_warning_diagnostic(DiagnosticCode::GENE_MAP_MISSING, "earlier")};
    EXPECT_FALSE(compare_groups_anova_tukey("set2/heat", c.groups, "a", 0.05, diagnostics, cache)) << c.name;
    ASSERT_EQ(diagnostics.size(), 2U) << c.name;
    EXPECT_EQ(diagnostics[1], new_warning_diagnostic(DiagnosticCode::INSUFFICIENT_DATA,
                                                     "ANOVA/Tukey skipped for set2/heat: no residual variance"))
        << c.name;
    EXPECT_TRUE(cache.empty()) << c.name;
  }
}

TEST(GroupComparison, EqualMeansGiveNoEvidence) {
  StudentizedRangeQuantileCache cache;
  std::vector<Diagnostic> diagnostics;
  // Each group averages exactly 2 in small integers, so the between-group sum is exactly zero and
  // F and p can be compared without a tolerance.
  const auto result = compare_groups_anova_tukey("k", {{"a", {0, 4}}, {"b", {4, 0, 2}}, {"c", {4, 0, 1, 3}}},
                                                 "elsewhere", 0.05, diagnostics, cache);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->anova_f, 0.0);
  EXPECT_EQ(result->anova_p, 1.0);
  ASSERT_EQ(result->comparisons.size(), 3U);
  for (const GroupComparison& pair : result->comparisons) {
    EXPECT_EQ(pair.p_adjusted, 1.0) << pair.first << pair.second;
    EXPECT_EQ(pair.mean_difference, 0.0);
    EXPECT_GT(pair.confidence_high, 0.0);
    EXPECT_EQ(pair.confidence_low, -pair.confidence_high);
    EXPECT_FALSE(pair.involves_reference);
  }
}

TEST(GroupComparison, SharesOneCriticalValuePerShapeAndLevel) {
  StudentizedRangeQuantileCache cache;
  std::vector<Diagnostic> diagnostics;
  const auto first = compare_groups_anova_tukey("one", {{"a", {1, 2, 3}}, {"b", {2, 3, 5}}, {"c", {4, 4.5, 6}}},
                                                "a", 0.05, diagnostics, cache);
  // Group sizes 2, 3 and 4 differ from the first call's 3, 3 and 3, yet 9 values less 3 groups
  // leaves 6 both times, so the key is the same.
  const auto second = compare_groups_anova_tukey("two", {{"x", {10, 20}}, {"y", {1, 2, 3}}, {"z", {7, 8, 9, 9.5}}},
                                                 "a", 0.05, diagnostics, cache);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(cache.size(), 1U);  // both have 3 groups and 6 residual degrees of freedom

  // The cached value is what the intervals are built on.
  cache.begin()->second = 0.0;
  const auto third = compare_groups_anova_tukey("three", {{"a", {1, 2, 3}}, {"b", {2, 3, 5}}, {"c", {4, 4.5, 6}}},
                                                "a", 0.05, diagnostics, cache);
  ASSERT_TRUE(third);
  for (const GroupComparison& pair : third->comparisons) {
    EXPECT_EQ(pair.confidence_low, pair.mean_difference);
    EXPECT_EQ(pair.confidence_high, pair.mean_difference);
  }

  // The same groups at alpha 0.01 need level 0.99, a different key, so a second entry appears.
  ASSERT_TRUE(compare_groups_anova_tukey("four", {{"a", {1, 2, 3}}, {"b", {2, 3, 5}}, {"c", {4, 4.5, 6}}}, "a", 0.01,
                                         diagnostics, cache));
  EXPECT_EQ(cache.size(), 2U);
  EXPECT_TRUE(diagnostics.empty());
}

// At alpha = 1e-15 the critical value lies beyond double precision: the p values stand, every
// interval is unbounded, and each pair says so in a warning that names it.
TEST(GroupComparison, WarnsOfEachIntervalBeyondDoublePrecision) {
  StudentizedRangeQuantileCache cache;
  std::vector<Diagnostic> diagnostics;
  const auto result = compare_groups_anova_tukey("set", {{"a", {1, 2, 3}}, {"b", {2, 3, 5}}, {"c", {4, 4.5, 6}}}, "a",
                                                 1e-15, diagnostics, cache);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->comparisons.size(), 3U);
  for (const GroupComparison& pair : result->comparisons) {
    EXPECT_EQ(pair.confidence_low, -inf) << pair.first << pair.second;
    EXPECT_EQ(pair.confidence_high, inf) << pair.first << pair.second;
    // The p value needs no critical value, so it stays an ordinary number strictly between 0 and
    // 1.
    EXPECT_GT(pair.p_adjusted, 0.0);
    EXPECT_LT(pair.p_adjusted, 1.0);
  }
  const char* pairs[] = {"a vs b", "a vs c", "b vs c"};
  ASSERT_EQ(diagnostics.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(diagnostics[i].code, DiagnosticCode::INSUFFICIENT_DATA);
    EXPECT_EQ(diagnostics[i].severity, DiagnosticSeverity::warning);
    EXPECT_EQ(diagnostics[i].message, std::string("Tukey-Kramer confidence limits undefined for set: ") + pairs[i] +
                                          ": the critical value lies beyond double precision");
  }
}

}  // namespace
}  // namespace group_comparison_test
}  // namespace tarvix::core
