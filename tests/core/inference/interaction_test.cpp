/*
 * Checks infer_interactions, which turns each replicate's four measurements into fitness ratios
 * and then tests, per set and condition, whether the double mutant departs from the product of the
 * two single mutants. The tests pin the order of checks: alpha first, then non-finite input,
 * either of which refuses the whole call. Ratios keep input order, whereas group results are
 * sorted by set and condition. A replicate that cannot give its ratios stays in the output as an
 * empty record with a warning and takes no part in the tests.
 */
#include "core/inference/interaction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/diagnostic_messages.hpp"

namespace tarvix::core {
namespace interaction_test {
namespace {

using testing::messages_of;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Both texts are compared whole, so a change of wording in the code under test must be repeated
// here.
constexpr const char* kOracleWarning = "historical interaction inference requires oracle validation";
constexpr const char* kReplicateWarning = "interaction replicate has a missing/zero wild type or missing genotype";

// The measurements are positional: wild type, primary, secondary, double mutant. An empty optional
// stands for a missing measurement, which is not the same as zero.
InteractionReplicate replicate(std::string set, std::string condition, std::string name, std::optional<double> wild_type,
                               std::optional<double> primary, std::optional<double> secondary,
                               std::optional<double> double_mutant) {
  return {std::move(set), std::move(condition), std::move(name), wild_type, primary, secondary, double_mutant};
}

// The default profile adds no oracle warning, so tests that use it see only warnings caused by
// their data.
InteractionConfig config_of(InteractionDesign design, AnalysisProfile profile = AnalysisProfile::scientific_v1) {
  return InteractionConfig{profile, design, 0.05};
}

// The three replicates of set S1, condition C1 whose tests are known.
std::vector<InteractionReplicate> worked_replicates() {
  return {replicate("S1", "C1", "r1", 1.0, 0.8, 0.5, 0.30), replicate("S1", "C1", "r2", 2.0, 1.6, 1.1, 0.70),
          replicate("S1", "C1", "r3", 1.0, 0.9, 0.4, 0.20)};
}

TEST(InteractionInference, RefusesAnAlphaOutsideTheOpenUnitIntervalBeforeLookingAtTheData) {
  // The infinite measurement would fail with UndefinedStatistic on its own. Getting
  // InvalidConfiguration instead shows that alpha is checked first, and the empty list shows that
  // it is checked even with nothing to compute.
  const std::vector<InteractionReplicate> with_infinite = {replicate("S", "C", "r", 1.0, inf, 1.0, 1.0)};
  // Both end points are refused. NaN needs its own case, since its ordered comparisons are false
  // and it would pass a test written as alpha <= 0 or alpha >= 1.
  for (const double alpha : {0.0, 1.0, -0.5, 1.5, nan}) {
    InteractionConfig config;
    config.alpha = alpha;
    for (const auto& replicates : {std::vector<InteractionReplicate>{}, with_infinite}) {
      const auto result = infer_interactions(replicates, config);
      ASSERT_FALSE(result) << alpha;
      EXPECT_EQ(result.error().kind(), ErrorKind::InvalidConfiguration) << alpha;
      EXPECT_EQ(result.error().message(), "invalid configuration: alpha must lie strictly between zero and one");
    }
  }
  EXPECT_TRUE(infer_interactions(worked_replicates(), InteractionConfig{}));
}

TEST(InteractionInference, RefusesAnyNonFiniteMeasurementWithoutAPartialResult) {
  const struct {
    std::optional<double> wild_type, primary, secondary, double_mutant;
  } cases[] = {
      {inf, 1.0, 1.0, 1.0},
      {1.0, -inf, 1.0, 1.0},
      {1.0, 1.0, nan, 1.0},
      {std::nullopt, std::nullopt, std::nullopt, nan},  // another replicate unusable does not hide it
  };
  for (const auto& c : cases) {
    // Three good replicates of another set precede the bad one, so an error means that the whole
    // call is refused, not just the affected set.
    auto replicates = worked_replicates();
    replicates.push_back(replicate("S2", "C1", "bad", c.wild_type, c.primary, c.secondary, c.double_mutant));
    const auto result = infer_interactions(replicates, config_of(InteractionDesign::both));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::UndefinedStatistic);
    EXPECT_EQ(result.error().message(), "undefined statistic: interaction input contains a non-finite measurement");
  }
}

TEST(InteractionInference, WorkedGroupUnderBothDesigns) {
  const auto result = infer_interactions(worked_replicates(), config_of(InteractionDesign::both));
  ASSERT_TRUE(result);
  // Columns are primary, secondary, expected, observed and delta. For r2, division by wild type
  // 2.0 gives 0.8, 0.55 and 0.35; expected is 0.8 * 0.55 = 0.44 and delta is 0.35 - 0.44 = -0.09.
  const double expected_ratios[3][5] = {
      {0.8, 0.5, 0.4, 0.3, -0.1}, {0.8, 0.55, 0.44, 0.35, -0.09}, {0.9, 0.4, 0.36, 0.2, -0.16}};
  ASSERT_EQ(result->ratios.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const InteractionRatio& r = result->ratios[i];
    EXPECT_EQ(r.replicate, "r" + std::to_string(i + 1));
    EXPECT_NEAR(*r.fitness_primary, expected_ratios[i][0], 1e-12) << i;
    EXPECT_NEAR(*r.fitness_secondary, expected_ratios[i][1], 1e-12) << i;
    EXPECT_NEAR(*r.expected, expected_ratios[i][2], 1e-12) << i;
    EXPECT_NEAR(*r.observed, expected_ratios[i][3], 1e-12) << i;
    EXPECT_NEAR(*r.delta, expected_ratios[i][4], 1e-12) << i;
  }

  ASSERT_EQ(result->legacy_inference.size(), 1u);
  const GroupInference& legacy = result->legacy_inference[0];
  EXPECT_EQ(legacy.key, "S1/C1");
  EXPECT_EQ(legacy.labels, (std::vector<std::string>{"expected", "observed"}));
  // The groups are the expected ratios 0.4, 0.44, 0.36 and the observed ones 0.3, 0.35, 0.2. The
  // between-group sum is 1.5 * 0.11667^2 = 0.020417, the residual mean square is 0.014867 / 4 =
  // 0.0037167, and the quotient is 5.4933.
  EXPECT_NEAR(legacy.anova_f, 5.4933, 5e-5);
  EXPECT_NEAR(legacy.anova_p, 0.07905, 5e-6);
  ASSERT_EQ(legacy.comparisons.size(), 1u);
  const GroupComparison& pair = legacy.comparisons[0];
  // Pairs run first label minus second, so this is expected minus observed and has the opposite
  // sign of mean_delta below.
  EXPECT_NEAR(pair.mean_difference, 0.11667, 5e-6);
  EXPECT_NEAR(pair.p_adjusted, 0.07905, 5e-6);
  EXPECT_NEAR(pair.confidence_low, -0.02154, 5e-6);
  EXPECT_NEAR(pair.confidence_high, 0.25487, 5e-6);
  EXPECT_TRUE(pair.involves_reference);

  ASSERT_EQ(result->paired_inference.size(), 1u);
  const PairedInference& paired = result->paired_inference[0];
  EXPECT_EQ(paired.set, "S1");
  EXPECT_EQ(paired.condition, "C1");
  EXPECT_EQ(paired.count, 3u);
  EXPECT_NEAR(*paired.mean_delta, -0.116667, 5e-7);
  // The deltas -0.1, -0.09 and -0.16 have standard deviation 0.03786, so t = -0.116667 / (0.03786
  // / sqrt(3)) = -5.3374 on 2 degrees of freedom. Pairing removes the spread that expected and
  // observed share within a replicate, and p falls below the 0.07905 of the group test.
  EXPECT_NEAR(*paired.t_statistic, -5.3374, 5e-5);
  EXPECT_NEAR(*paired.p_value, 0.03336, 5e-6);
  EXPECT_TRUE(result->diagnostics.empty());
}

TEST(InteractionInference, OnlyTheCompatibilityProfileStartsWithTheOracleWarning) {
  const struct {
    AnalysisProfile profile;
    std::vector<std::string> messages;
  } cases[] = {
      {AnalysisProfile::quorvane_compatible_v1, {kOracleWarning}},
      {AnalysisProfile::scientific_v1, {}},
      {AnalysisProfile::scientific_v2, {}},
  };
  for (const auto& c : cases) {
    // The input is empty, so a warning can come only from the profile. No data is a success, not
    // an error.
    const auto result = infer_interactions({}, config_of(InteractionDesign::both, c.profile));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ratios.empty());
    EXPECT_TRUE(result->legacy_inference.empty());
    EXPECT_TRUE(result->paired_inference.empty());
    EXPECT_EQ(messages_of(result->diagnostics), c.messages);
    for (const Diagnostic& d : result->diagnostics) {
      EXPECT_EQ(d.code, DiagnosticCode::COMPATIBILITY_ORACLE_REQUIRED);
      EXPECT_EQ(d.severity, DiagnosticSeverity::warning);
    }
  }
}

TEST(InteractionInference, UnusableReplicatesWarnKeepTheirRatioAndCountInNoTest) {
  auto replicates = worked_replicates();
  replicates.push_back(replicate("S1", "C1", "no-wt", std::nullopt, 1.0, 1.0, 1.0));
  replicates.push_back(replicate("S1", "C1", "zero-wt", 0.0, 1.0, 1.0, 1.0));
  // Negative zero equals zero in floating point, so it counts as a zero wild type too.
  replicates.push_back(replicate("S1", "C1", "negative-zero-wt", -0.0, 1.0, 1.0, 1.0));
  replicates.push_back(replicate("S1", "C1", "no-double", 1.0, 1.0, 1.0, std::nullopt));
  // All four inputs are finite and the wild type is not zero, but 1e300 / 1e-300 is 1e600, which
  // overflows to infinity. The replicate is then unusable, with the same warning, and does not
  // fail the call.
  replicates.push_back(replicate("S1", "C1", "overflow", 1e-300, 1e300, 1.0, 1.0));
  const auto all = infer_interactions(replicates, config_of(InteractionDesign::both, AnalysisProfile::quorvane_compatible_v1));
  const auto usable = infer_interactions(worked_replicates(), config_of(InteractionDesign::both));
  ASSERT_TRUE(all);
  ASSERT_TRUE(usable);

  ASSERT_EQ(all->ratios.size(), 8u);
  for (std::size_t i = 3; i < 8; ++i) {
    const InteractionRatio& r = all->ratios[i];
    EXPECT_EQ(r.replicate, replicates[i].replicate);
    EXPECT_EQ(r.set, "S1");
    // The condition is true if even one field holds a value, so all five must be empty. That
    // includes no-double, whose two single fitness values could have been computed.
    EXPECT_FALSE(r.fitness_primary || r.fitness_secondary || r.expected || r.observed || r.delta) << r.replicate;
  }
  EXPECT_EQ(messages_of(all->diagnostics), (std::vector<std::string>{kOracleWarning, kReplicateWarning, kReplicateWarning,
                                                                     kReplicateWarning, kReplicateWarning,
                                                                     kReplicateWarning}));
  EXPECT_EQ(all->diagnostics[1].code, DiagnosticCode::INVALID_DENOMINATOR);
  // The unusable replicates change neither test.
  EXPECT_EQ(all->legacy_inference, usable->legacy_inference);
  // The two runs also use different profiles, so equality shows that the profile alters neither
  // result here.
  EXPECT_EQ(all->paired_inference, usable->paired_inference);
}

TEST(InteractionInference, AGroupWithoutUsableReplicatesHasAnEmptyPairedRecordAndNoLegacyWarning) {
  const std::vector<InteractionReplicate> replicates = {replicate("S1", "C1", "r1", std::nullopt, 0.8, 0.5, 0.30),
                                                        replicate("S1", "C1", "r2", 1.0, 0.8, std::nullopt, 0.30)};
  const auto result = infer_interactions(replicates, config_of(InteractionDesign::both));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->legacy_inference.empty());
  EXPECT_EQ(messages_of(result->diagnostics), (std::vector<std::string>{kReplicateWarning, kReplicateWarning}));
  // The paired side still lists the group, with count 0 and empty statistics, while the legacy
  // side leaves it out.
  EXPECT_EQ(result->paired_inference, (std::vector<PairedInference>{{"S1", "C1", 0, std::nullopt, std::nullopt, std::nullopt}}));
}

TEST(InteractionInference, ASingleUsableReplicateGivesNoLegacyTestAndAnUntestedPairedMean) {
  const std::vector<InteractionReplicate> replicates = {replicate("S1", "C1", "r1", 1.0, 0.8, 0.5, 0.30),
                                                        replicate("S1", "C1", "r2", 0.0, 0.8, 0.5, 0.30)};
  const auto result = infer_interactions(replicates, config_of(InteractionDesign::both));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->legacy_inference.empty());
  // One usable replicate gives one expected and one observed value, so 2 values less 2 groups
  // leaves 0 residual degrees of freedom. The replicate warning comes before the one from the
  // test.
  EXPECT_EQ(messages_of(result->diagnostics),
            (std::vector<std::string>{kReplicateWarning, "ANOVA/Tukey skipped for S1/C1: no residual variance"}));
  EXPECT_EQ(result->diagnostics[1].code, DiagnosticCode::INSUFFICIENT_DATA);
  ASSERT_EQ(result->paired_inference.size(), 1u);
  const PairedInference& paired = result->paired_inference[0];
  EXPECT_EQ(paired.count, 1u);
  // The mean of one delta is that delta, so exact equality holds. A single value shows no spread,
  // so t and p stay empty.
  EXPECT_EQ(paired.mean_delta, result->ratios[0].delta);
  EXPECT_FALSE(paired.t_statistic);
  EXPECT_FALSE(paired.p_value);
}

TEST(InteractionInference, PairedTestOfDeltasWithoutSpread) {
  // (wild type, primary, secondary, double mutant) chosen so that every delta is the same.
  const struct {
    const char* name;
    double double_mutant;
    std::optional<double> t_statistic;
    std::optional<double> p_value;
  } cases[] = {
      {"all deltas zero", 0.25, 0.0, 1.0},
      {"all deltas equal and non-zero", 0.5, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::vector<InteractionReplicate> replicates = {replicate("S", "C", "r1", 1.0, 0.5, 0.5, c.double_mutant),
                                                          replicate("S", "C", "r2", 2.0, 1.0, 1.0, 2.0 * c.double_mutant),
                                                          replicate("S", "C", "r3", 4.0, 2.0, 2.0, 4.0 * c.double_mutant)};
    const auto result = infer_interactions(replicates, config_of(InteractionDesign::paired_difference));
    ASSERT_TRUE(result) << c.name;
    ASSERT_EQ(result->paired_inference.size(), 1u) << c.name;
    EXPECT_EQ(result->paired_inference[0].count, 3u) << c.name;
    EXPECT_EQ(result->paired_inference[0].t_statistic, c.t_statistic) << c.name;
    EXPECT_EQ(result->paired_inference[0].p_value, c.p_value) << c.name;
  }
}

TEST(InteractionInference, DesignChoosesTheTestsAndGroupsFollowByteOrder) {
  // Input order S2/C1, S1/Cb, S1/C1, S1/Ca; "S1/C1" holds one usable replicate, the others two.
  const std::vector<InteractionReplicate> replicates = {
      replicate("S2", "C1", "a", 1.0, 0.8, 0.5, 0.30), replicate("S1", "Cb", "a", 1.0, 0.8, 0.5, 0.30),
      replicate("S1", "C1", "a", 1.0, 0.8, 0.5, 0.30), replicate("S1", "Ca", "a", 1.0, 0.8, 0.5, 0.30),
      replicate("S2", "C1", "b", 1.0, 0.9, 0.4, 0.20), replicate("S1", "Cb", "b", 1.0, 0.9, 0.4, 0.20),
      replicate("S1", "Ca", "b", 1.0, 0.9, 0.4, 0.20)};
  // The one warning is for S1/C1, whose single usable replicate leaves the group test no residual
  // variance. The paired design gives no such warning and still lists that group, hence 4 records
  // against 3 keys.
  const struct {
    InteractionDesign design;
    std::vector<std::string> legacy_keys;
    std::size_t paired_count;
    std::size_t warnings;
  } cases[] = {
      {InteractionDesign::legacy_group_anova_tukey, {"S1/Ca", "S1/Cb", "S2/C1"}, 0, 1},
      {InteractionDesign::paired_difference, {}, 4, 0},
      {InteractionDesign::both, {"S1/Ca", "S1/Cb", "S2/C1"}, 4, 1},
  };
  for (const auto& c : cases) {
    const auto result = infer_interactions(replicates, config_of(c.design));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->ratios.size(), replicates.size());
    for (std::size_t i = 0; i < replicates.size(); ++i) {
      EXPECT_EQ(result->ratios[i].set, replicates[i].set);
      EXPECT_EQ(result->ratios[i].condition, replicates[i].condition);
    }
    std::vector<std::string> legacy_keys;
    for (const GroupInference& inference : result->legacy_inference) legacy_keys.push_back(inference.key);
    EXPECT_EQ(legacy_keys, c.legacy_keys);
    ASSERT_EQ(result->paired_inference.size(), c.paired_count);
    if (c.paired_count > 0) {
      // The digit 1 is byte 0x31 and a is 0x61, so C1 sorts before Ca. S2/C1 comes last although
      // it was first in the input.
      const std::vector<std::pair<std::string, std::string>> order = {
          {"S1", "C1"}, {"S1", "Ca"}, {"S1", "Cb"}, {"S2", "C1"}};
      for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(result->paired_inference[i].set, order[i].first);
        EXPECT_EQ(result->paired_inference[i].condition, order[i].second);
      }
    }
    EXPECT_EQ(result->diagnostics.size(), c.warnings);
  }
}

}  // namespace
}  // namespace interaction_test
}  // namespace tarvix::core
