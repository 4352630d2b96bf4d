/*
 * Checks how one group of replicate plates is scored against a list of control statistics. A test
 * describes its group as a GroupCase; score() turns that into one-row plates and calls
 * compute_score_group_scores, and score_ok() also demands success. The tests then read the record
 * of each position, the group's diagnostics and its mark for a zero interquartile range. Expected
 * scores come from small hand sums, mostly with IQR scaling off so that the sums stay short. The
 * tests share no mutable state, so they can run in any order.
 */
#include "core/score/position_score.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/core/score/score_fixtures.hpp"

namespace tarvix::core {
namespace position_score_test {
namespace {

using testing::kNone;
using testing::make_plate;

// IQR scaling is on in the default config, which the zero-range test below relies on; unscaled()
// turns it off where raw scores are compared.
constexpr SScoreConfig kQuorvane{};
constexpr SScoreConfig kScientificV1{.profile = AnalysisProfile::scientific_v1, .iqr_scale = false};
// With no minimum set, scientific_v2 requires two observed values per position. Under
// scientific_v1 the records carry neither a missing reason nor an observed count.
constexpr SScoreConfig kScientificV2{.profile = AnalysisProfile::scientific_v2, .iqr_scale = false};

SScoreConfig unscaled(SScoreConfig config) {
  config.iqr_scale = false;
  return config;
}

// One group "c1" on source plate "p1" of one-row plates, one plate per list of values.
struct GroupCase {
  // The outer index is the replicate plate and the inner one the column, so {{1, 2}, {3, 4}} gives
  // position 1 the values 1 and 3.
  std::vector<std::vector<double>> plates;
  // One entry per position in column order, control mean first and control variance second. A list
  // shorter than the plate width is refused.
  std::vector<PositionControl> controls;
  double n_cont = 2.0;
  double relative_error = 0.0;
  SScoreConfig config{};
  std::optional<std::string> detail{};
};

// Runs the scorer on plates whose width is the length of their own value list, so lists of unequal
// length arrive as plates of unequal size. The key views the detail text inside c, so c has to
// outlive the call.
Result<ScoreGroupResult> score(const GroupCase& c) {
  std::vector<Plate> plates;
  for (std::size_t i = 0; i < c.plates.size(); ++i)
    plates.push_back(make_plate({"c1", c.detail, "p1", "b1", "r" + std::to_string(i), 1,
                                 static_cast<std::uint16_t>(c.plates[i].size()), c.plates[i]}));
  // Pointers are taken after the last push_back, since a growing vector may move its plates and
  // leave earlier pointers dangling.
  std::vector<const Plate*> refs;
  for (const auto& plate : plates) refs.push_back(&plate);
  const AnalysisContext context;
  AnalysisProgress progress = start_analysis_progress(context, AnalysisStep::score_groups, 1);
  const ScoreGroupKey key{"c1", c.detail ? std::optional<std::string_view>(*c.detail) : std::nullopt, "p1"};
  return compute_score_group_scores(key, refs, c.controls, c.n_cont, c.relative_error, c.config, context, progress);
}

// ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded with its
// message and an empty result is returned.
ScoreGroupResult score_ok(const GroupCase& c) {
  auto result = score(c);
  EXPECT_TRUE(result) << result.error().message();
  return result ? *result : ScoreGroupResult{};
}

// The row is fixed at 1 because score() builds one-row plates; the column alone tells positions
// apart.
Diagnostic warning_at(std::uint16_t column, std::string message) {
  Diagnostic diagnostic = new_warning_diagnostic(DiagnosticCode::INSUFFICIENT_DATA, message);
  diagnostic.coordinate = Coordinate{1, column};
  return diagnostic;
}

TEST(PositionScores, HistoricalDefaultsCountPlatesAndScoreSingleGaps) {
  // Three plates; position 1 has two values (1, 3), position 2 none.
  const auto group = score_ok({.plates = {{1, kNone}, {3, kNone}, {kNone, kNone}},
                               .controls = {{1.0, 0.5}, {1.0, 0.5}},
                               .relative_error = 0.1,
                               .config = unscaled(kQuorvane)});
  ASSERT_EQ(group.scores.size(), 2u);
  const PositionScore& scored = group.scores[0];
  EXPECT_EQ(scored.n_exp, 3u);  // plates, not values
  EXPECT_EQ(scored.u_exp, 2.0);
  // V = 1 (the only deviation), var_exp 1, v_cont 0.5, df 3: pooled 2.5 / 3, se = 5/6.
  ASSERT_TRUE(scored.score);
  // Pooled is (1 x 2 + 0.5 x 1) / 3, weighted by n_exp - 1 and n_cont - 1. Then se^2 = pooled / 3
  // + pooled / 2 = 25 / 36, and s = (2 - 1) / (5 / 6) = 1.2. The relative error gives 0.1 x 1, too
  // small to replace v_cont 0.5.
  EXPECT_DOUBLE_EQ(*scored.score, 1.2);
  EXPECT_EQ(scored.unscaled_score, scored.score);
  EXPECT_FALSE(scored.observed_experimental_replicates);
  EXPECT_FALSE(scored.missing_reason);

  // A position without values still gets a record, with its coordinate, both counts and the
  // control mean, so records stay aligned with positions.
  const PositionScore& empty = group.scores[1];
  EXPECT_EQ(empty.coordinate, (Coordinate{1, 2}));
  EXPECT_FALSE(empty.score);
  EXPECT_FALSE(empty.unscaled_score);
  EXPECT_FALSE(empty.u_exp);
  EXPECT_EQ(empty.u_cont, 1.0);
  EXPECT_EQ(empty.n_exp, 3u);
  EXPECT_EQ(empty.n_cont, 2.0);
  EXPECT_FALSE(empty.observed_experimental_replicates);
  EXPECT_FALSE(empty.missing_reason);
  EXPECT_EQ(group.diagnostics, std::vector<Diagnostic>{warning_at(2, "S-score is undefined for this position")});
  EXPECT_FALSE(group.iqr_zero);
}

TEST(PositionScores, RequiredReplicationGivesReasonsAndCountedWarnings) {
  // scientific_v2: two values required. Position 1 has one value, position 2 two.
  const auto group = score_ok({.plates = {{4, 1}, {kNone, 3}},
                               .controls = {{1.0, 0.5}, {1.0, 0.5}},
                               .config = kScientificV2,
                               .detail = "d1"});
  // With replication required, n_exp counts observed values: two plates cover position 1, yet
  // n_exp is 1. The mean of the lone value is still reported, while the score is withheld.
  const PositionScore& short_one = group.scores[0];
  EXPECT_EQ(short_one.missing_reason, ScoreMissingReason::insufficient_experimental_replication);
  EXPECT_EQ(short_one.observed_experimental_replicates, 1u);
  EXPECT_EQ(short_one.n_exp, 1u);
  EXPECT_EQ(short_one.u_exp, 4.0);
  EXPECT_FALSE(short_one.score);
  const PositionScore& scored = group.scores[1];
  EXPECT_TRUE(scored.score);
  EXPECT_EQ(scored.observed_experimental_replicates, 2u);
  EXPECT_FALSE(scored.missing_reason);
  // Position 2 meets the minimum with 1 and 3, so the list holds position 1's warning alone. The
  // text names the group because the coordinate does not.
  EXPECT_EQ(group.diagnostics,
            std::vector<Diagnostic>{warning_at(1, "Insufficient experimental replication for c1 [d1] on source plate "
                                                  "p1: 1 observed experimental measurements; 2 required")});
}

TEST(PositionScores, UndefinedStatisticFollowsTheEffectiveMinimum) {
  // n_cont below 1 leaves the statistic undefined although both positions are replicated.
  const GroupCase base{.plates = {{1, 2}, {3, 4}}, .controls = {{1.0, 0.5}, {1.0, 0.5}}, .n_cont = 0.5};
  GroupCase required = base;
  required.config = kScientificV2;
  // By the rule df = n_exp + n_cont - 2 this case has df 0.5, which is above zero, so it is n_cont
  // itself that rules the statistic out.
  const auto strict = score_ok(required);
  EXPECT_EQ(strict.scores[0].missing_reason, ScoreMissingReason::undefined_statistic);
  EXPECT_EQ(strict.scores[0].observed_experimental_replicates, 2u);
  ASSERT_EQ(strict.diagnostics.size(), 2u);
  // Without a detail the group is named "c1" with no brackets.
  EXPECT_EQ(strict.diagnostics[1], warning_at(2, "S-score statistic is undefined for c1 on source plate p1: 2 observed "
                                                 "experimental measurements; 2 required"));

  GroupCase historical = base;
  historical.config = kScientificV1;
  const auto lenient = score_ok(historical);
  // With no replication required, the same undefined statistic gives the general warning and
  // leaves the reason and the observed count empty.
  EXPECT_FALSE(lenient.scores[0].missing_reason);
  EXPECT_FALSE(lenient.scores[0].observed_experimental_replicates);
  EXPECT_EQ(lenient.diagnostics[0], warning_at(1, "S-score is undefined for this position"));
}

TEST(PositionScores, StatisticEdgeCases) {
  // One value per position, so var_exp = V = 0; with no relative error the pooled variance is var_cont.
  const struct {
    const char* name;
    std::vector<double> values;
    PositionControl control;
    double n_cont;
    double relative_error;
    // An absent value means that the position must come back without a score.
    std::optional<double> expected;
  } cases[] = {
      {"df zero", {5}, {2.0, 0.6}, 1.0, 0.0, std::nullopt},
      // df 0.5: pooled = 0.6, se^2 = 0.6 / 1.5 + 0.6 / 1 = 1
      {"fractional df", {5}, {2.0, 0.6}, 1.5, 0.0, 3.0},
      {"no control mean", {5}, {std::nullopt, 0.6}, 1.5, 0.0, std::nullopt},
      {"no control variance", {5}, {2.0, std::nullopt}, 1.5, 0.0, std::nullopt},
      {"zero standard error", {5}, {2.0, 0.0}, 1.5, 0.0, std::nullopt},
      // the floor 0.2 x 3 = 0.6 replaces var_cont 0.1: se^2 = 1 again, s = 5 - 3
      {"relative error floor", {5}, {3.0, 0.1}, 1.5, 0.2, 2.0},
  };
  for (const auto& c : cases) {
    const auto group =
        score_ok({.plates = {c.values}, .controls = {c.control}, .n_cont = c.n_cont,
                  .relative_error = c.relative_error, .config = kScientificV1});
    ASSERT_EQ(group.scores.size(), 1u) << c.name;
    if (c.expected) {
      ASSERT_TRUE(group.scores[0].score) << c.name;
      EXPECT_DOUBLE_EQ(*group.scores[0].score, *c.expected) << c.name;
    } else {
      EXPECT_FALSE(group.scores[0].score) << c.name;
    }
  }
}

TEST(PositionScores, ControlFloorIsTheProductAndNegativeProductsKeepTheVariance) {
  // Values 3 and 5: u_exp 4, var_exp = V = 1; n_exp = n_cont = 2, so se^2 = pooled = (v_cont + 1) / 2.
  const struct {
    // The control variance is raised to relative error times control mean when that product is
    // larger. Here 0.4 beats 0.01, while -0.4 does not.
    double relative_error;
    double expected;
  } cases[] = {
      {0.2, 2.0 / std::sqrt(0.7)},    // v_cont = 0.2 x 2 = 0.4, not its square 0.16
      {-0.2, 2.0 / std::sqrt(0.505)}, // v_cont stays 0.01
  };
  for (const auto& c : cases) {
    // n_cont keeps GroupCase's 2.0 and two plates count, so se^2 = pooled / 2 + pooled / 2, which
    // is pooled itself. The numerator is 4 - 2 = 2.
    const auto group = score_ok({.plates = {{3}, {5}}, .controls = {{2.0, 0.01}},
                                 .relative_error = c.relative_error, .config = kScientificV1});
    ASSERT_TRUE(group.scores[0].score) << c.relative_error;
    EXPECT_DOUBLE_EQ(*group.scores[0].score, c.expected) << c.relative_error;
  }
}

TEST(PositionScores, TypicalVarianceReplacesASmallerReplicateVariance) {
  // Deviations 1 and 0 give V = 0.25; position 2's equal replicates take it: pooled = 0.25 / 2, s = 0.5 / sqrt(0.125).
  const auto group = score_ok({.plates = {{3, 4}, {5, 4}}, .controls = {{0.0, 0.0}, {3.5, 0.0}},
                               .config = kScientificV1});
  // Position 2's own variance and its control variance are both 0. Without V the standard error
  // would be zero and there would be no score to compare.
  ASSERT_TRUE(group.scores[1].score);
  EXPECT_DOUBLE_EQ(*group.scores[1].score, std::sqrt(2.0));
}

TEST(PositionScores, IqrScalingDividesByTheInterquartileRange) {
  // One plate and se = 1 make the unscaled scores 1, 2, 3, 4: q25 1.75, q75 3.25.
  SScoreConfig config = kScientificV1;
  config.iqr_scale = true;
  const auto group = score_ok({.plates = {{1, 2, 3, 4}},
                               .controls = std::vector<PositionControl>(4, PositionControl{0.0, 0.6}),
                               .n_cont = 1.5,
                               .config = config});
  // Scaling multiplies by 1.35 / IQR, here 1.35 / 1.5 = 0.9, so 1, 2, 3, 4 become 0.9, 1.8, 2.7,
  // 3.6. The unscaled value stays in the record.
  for (std::size_t i = 0; i < 4; ++i) {
    const double unscaled = static_cast<double>(i + 1);
    EXPECT_EQ(group.scores[i].unscaled_score, unscaled);
    // The comparison is exact, so the parentheses matter: multiplying by 1.35 first and dividing
    // afterwards may round differently.
    EXPECT_EQ(group.scores[i].score, unscaled * (1.35 / 1.5));
  }
  EXPECT_FALSE(group.iqr_zero);
}

TEST(PositionScores, ZeroInterquartileRangeRemovesEveryScore) {
  // Positions 1 and 2 score alike; position 3 has one value of two required.
  SScoreConfig config = kScientificV2;
  config.iqr_scale = true;
  const auto group = score_ok({.plates = {{3, 3, 1}, {5, 5, kNone}}, .controls = std::vector<PositionControl>(3, {2.0, 0.01}),
                               .config = config});
  EXPECT_TRUE(group.iqr_zero);
  // One zero range voids the scores of the whole group, because there is nothing to divide by; the
  // unscaled scores survive.
  for (const auto& record : group.scores) EXPECT_FALSE(record.score);
  EXPECT_TRUE(group.scores[0].unscaled_score);
  EXPECT_EQ(group.scores[0].missing_reason, ScoreMissingReason::undefined_iqr);
  EXPECT_EQ(group.scores[1].missing_reason, ScoreMissingReason::undefined_iqr);
  // A reason found earlier is kept: position 3 had no score before scaling, so undefined_iqr does
  // not replace its cause.
  EXPECT_EQ(group.scores[2].missing_reason, ScoreMissingReason::insufficient_experimental_replication);
  // The group result marks the zero range in iqr_zero and adds no diagnostic for it; the warning
  // appears in the diagnostics of the whole run.
  EXPECT_EQ(group.diagnostics.size(), 1u);  // only position 3's own warning

  // Without required replication the records keep no reason; a group with no score at all is marked too.
  const auto historical = score_ok({.plates = {{kNone}}, .controls = {{2.0, 0.01}}, .config = kQuorvane});
  EXPECT_TRUE(historical.iqr_zero);
  EXPECT_FALSE(historical.scores[0].missing_reason);

  // Without scaling the score is the unscaled one and the group is never marked.
  const auto plain = score_ok({.plates = {{3, 3}, {5, 5}}, .controls = std::vector<PositionControl>(2, {2.0, 0.01}),
                               .config = kScientificV2});
  // Both positions score alike, so scaling would have found a zero range here too. With it off,
  // the range has no effect.
  EXPECT_FALSE(plain.iqr_zero);
  EXPECT_EQ(plain.scores[0].score, plain.scores[0].unscaled_score);
  EXPECT_TRUE(plain.scores[0].score);
}

TEST(PositionScores, RefusesInconsistentDimensionsAndARaisedFlag) {
  const auto mismatch = score({.plates = {{1, 2}, {3}}, .controls = {{1.0, 0.5}, {1.0, 0.5}}});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "coordinate error: score group has inconsistent dimensions");
  // The same error covers the controls: one entry for plates two columns wide.
  const auto short_controls = score({.plates = {{1, 2}}, .controls = {{1.0, 0.5}}});
  ASSERT_FALSE(short_controls);
  EXPECT_EQ(short_controls.error().message(), "coordinate error: score group has inconsistent dimensions");

  // score() makes its own context, so a raised flag needs the call written out here.
  const Plate plate = make_plate({"c1", std::nullopt, "p1", "b1", "r1", 1, 1, {1.0}});
  const Plate* refs[] = {&plate};
  const PositionControl controls[] = {{1.0, 0.5}};
  AnalysisContext context;
  context.cancel.raise();
  AnalysisProgress progress = start_analysis_progress(context, AnalysisStep::score_groups, 1);
  const auto cancelled =
      compute_score_group_scores({"c1", std::nullopt, "p1"}, refs, controls, 2.0, 0.0, kQuorvane, context, progress);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
}

// Names and texts go to different outputs: the native table stores the name, the CSV and the
// position warnings show the text. A change to either alters written results.
TEST(PositionScores, ReasonNamesAndTexts) {
  const struct {
    ScoreMissingReason reason;
    const char* name;
    const char* text;
  } cases[] = {
      {ScoreMissingReason::insufficient_experimental_replication, "insufficient_experimental_replication",
       "Insufficient experimental replication"},
      {ScoreMissingReason::undefined_statistic, "undefined_statistic", "S-score statistic is undefined"},
      {ScoreMissingReason::undefined_iqr, "undefined_iqr", "S-score IQR is zero or undefined"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(score_missing_reason_name(c.reason), c.name);
    EXPECT_EQ(score_missing_reason_text(c.reason), c.text);
  }
}

}  // namespace
}  // namespace position_score_test
}  // namespace tarvix::core
