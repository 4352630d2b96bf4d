/*
 * Checks the Mann-Whitney QC between replicate plates: which plates are paired and in what order,
 * what a pair's statistic must equal, how pairs are averaged for each plate, and how warnings,
 * failures and cancellation show. run_ok and run_error wrap the uncancellable call for tests that
 * need just the outcome, while tests of progress or cancellation pass a flag and a recording sink
 * to the other entry point. Expected statistics come from direct_test, which works on the raw
 * values of two plates. The last test holds the variant that returns no pairs to the full
 * analysis.
 */
#include "core/qc/plate_mann_whitney.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/analysis/numeric.hpp"
#include "tests/core/qc/qc_fixtures.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/worker_pool.hpp"

namespace tarvix::core {
namespace plate_mann_whitney_test {
namespace {

using namespace tarvix::testing;

// A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
// and an empty result handed back; the size checks in the callers then stop the test.
PlateQcResult run_ok(const NormalizedDataset& dataset, const PlateQcConfig& config) {
  auto result = run_plate_mann_whitney_qc_uncancellable(dataset, config);
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return result.value_or(PlateQcResult{});
}

// An unexpected success becomes the text "no error", which matches none of the expected messages
// and reads clearly in the output.
std::string run_error(const NormalizedDataset& dataset, const PlateQcConfig& config) {
  auto result = run_plate_mann_whitney_qc_uncancellable(dataset, config);
  return result ? std::string("no error") : result.error().message();
}

// Replicates "1", "2", "3" listed out of order, with distinct spreads of values.
std::vector<Plate> three_replicates() {
  // Listing "3" first makes dataset order differ from key order, so a test can tell which of the
  // two a result follows.
  return {row_plate(replicate_key("3"), {2.5, 7.5, 9.0, 11.0}), row_plate(replicate_key("1"), {1.0, 2.0, 3.0, 4.0}),
          row_plate(replicate_key("2"), {1.5, 3.5, 6.0, na, 8.0})};
}

std::vector<std::pair<std::string, std::string>> pair_names(const PlateQcResult& result) {
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& pair : result.pairs) names.emplace_back(pair.plate_a.replicate.text, pair.plate_b.replicate.text);
  return names;
}

// Missing values are dropped from each plate on its own, so the samples may differ in length and
// positions are not matched. The result is dereferenced at once, so both plates need values that
// can be tested.
MannWhitneyResult direct_test(const Plate& a, const Plate& b, AnalysisProfile profile) {
  std::vector<double> sample_a, sample_b;
  for (const auto& v : a.values) if (v) sample_a.push_back(*v);
  for (const auto& v : b.values) if (v) sample_b.push_back(*v);
  return *mann_whitney_u_test(sample_a, sample_b, profile, 200, true);
}

TEST(PlateMannWhitneyQc, ComparesEveryReplicatePairInKeyOrder) {
  const std::vector<Plate> plates = three_replicates();
  using Names = std::vector<std::pair<std::string, std::string>>;

  const PlateQcResult scientific = run_ok(normalized(plates), plate_config(scientific_v1));
  // Three replicates give 3 * 2 / 2 = 3 pairs, with the lower key first even though the dataset
  // lists "3" first.
  EXPECT_EQ(pair_names(scientific), (Names{{"1", "2"}, {"1", "3"}, {"2", "3"}}));
  // All observed values of each plate, position by position unmatched (the "2" plate has 4).
  EXPECT_EQ(scientific.pairs[0].statistic, direct_test(plates[1], plates[2], scientific_v1));
  EXPECT_EQ(scientific.pairs[0].statistic.n_b, 4u);

  const PlateQcResult historical = run_ok(normalized(plates, quorvane), plate_config(quorvane));
  // Under quorvane each pair is recorded in both directions, the reverse directly after the
  // forward one, which makes six records.
  EXPECT_EQ(pair_names(historical), (Names{{"1", "2"}, {"2", "1"}, {"1", "3"}, {"3", "1"}, {"2", "3"}, {"3", "2"}}));
  // Steps by two: an even index holds the forward record and the next odd one its reverse.
  for (std::size_t i = 0; i < historical.pairs.size(); i += 2) {
    const MannWhitneyResult& forward = historical.pairs[i].statistic;
    const MannWhitneyResult& backward = historical.pairs[i + 1].statistic;
    // Swapping the samples leaves the reported U and the p-value unchanged, while the sizes and
    // the two U values trade places.
    EXPECT_EQ(backward.reported_u, forward.reported_u);
    EXPECT_EQ(backward.p_value, forward.p_value);
    EXPECT_EQ(backward.n_a, forward.n_b);
    EXPECT_EQ(backward.u_a, forward.u_b);
  }

  // Summaries in dataset order; the reverse records do not count twice.
  for (const PlateQcResult* result : {&scientific, &historical}) {
    ASSERT_EQ(result->replicates.size(), 3u);
    EXPECT_EQ(result->replicates[0].plate, replicate_key("3"));
    // Each plate has two partners. Under quorvane it appears in four records, yet the count must
    // still be 2.
    for (const auto& summary : result->replicates) EXPECT_EQ(summary.comparisons, 2u);
  }
  // Plate "1" took part in (1,2) and (1,3).
  const std::vector<double> u = {scientific.pairs[0].statistic.reported_u, scientific.pairs[1].statistic.reported_u};
  const std::vector<double> p = {scientific.pairs[0].statistic.p_value, scientific.pairs[1].statistic.p_value};
  // Index 1 is plate "1", the second in the dataset. The comparison is exact, so the expected mean
  // uses compensated_mean too; a plain sum could differ in the last bit.
  EXPECT_EQ(scientific.replicates[1].mean_u, compensated_mean(u));
  EXPECT_EQ(scientific.replicates[1].mean_p, compensated_mean(p));
}

// Each plate's sample is sorted once for all its pairs: negative values, both zeros and ties inside
// and across plates must still give every pair exactly the test of the raw samples.
TEST(PlateMannWhitneyQc, PairsOfSignedAndTiedValuesMatchTheDirectTest) {
  // 0.0 and -0.0 compare equal and must count as a tie, while -1e-300 is smaller than both. An
  // ordering by bit pattern, or one that rounds tiny values to zero, would change the ranks.
  const std::vector<Plate> plates = {
      row_plate(replicate_key("1"), {-2.5, 0.0, 3.0, -0.0, -1e-300, 7.0, na, -2.5}),
      row_plate(replicate_key("2"), {-0.0, 4.0, -2.5, 1e300, 3.0, -7.25}),
      row_plate(replicate_key("3"), {0.0, -1.0, -1.0, 3.0, na, 2.0, -9.0}),
  };
  for (const AnalysisProfile profile : {scientific_v1, quorvane}) {
    const PlateQcResult result = run_ok(normalized(plates, profile), plate_config(profile));
    // With no pairs the loop below would pass without comparing anything.
    ASSERT_FALSE(result.pairs.empty());
    for (const auto& pair : result.pairs) {
      // Plates are looked up by key because the pairs follow key order, and under quorvane also
      // come reversed, so their index says nothing about the plate's position.
      const auto plate = [&](const PlateKey& key) {
        return *std::find_if(plates.begin(), plates.end(), [&](const Plate& p) { return p.key == key; });
      };
      EXPECT_EQ(pair.statistic, direct_test(plate(pair.plate_a), plate(pair.plate_b), profile))
          << pair.plate_a.replicate.text << " against " << pair.plate_b.replicate.text;
    }
  }
}

TEST(PlateMannWhitneyQc, OnlyPlatesOfOneTreatmentSourcePlateAndBatchAreCompared) {
  // Next to the first plate, the others change one argument besides the replicate: the batch, then
  // the source plate, then the last argument. That single difference must be enough to keep a
  // plate out of the group.
  const std::vector<Plate> plates = {row_plate(plate_key("c", "s1", "b1", "1"), {1, 2}),
                                     row_plate(plate_key("c", "s1", "b2", "2"), {3, 4}),
                                     row_plate(plate_key("c", "s2", "b1", "3"), {5, 6}),
                                     row_plate(plate_key("c", "s1", "b1", "4", "d"), {7, 8}),
                                     row_plate(plate_key("c", "s1", "b1", "5", ""), {9, 10})};
  RecordingSink sink;
  CancelFlag flag;
  const auto result = run_plate_mann_whitney_qc(normalized(plates), plate_config(scientific_v1), {flag, &sink});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->pairs.empty());
  EXPECT_TRUE(result->diagnostics.empty());
  // Plates without a partner are still listed under scientific_v1, which is why all five appear.
  EXPECT_EQ(result->replicates.size(), 5u);
  const auto lines = sink.lines();
  // Only the last two lines are compared, since other steps report before them. With no pair to
  // test the step still starts and finishes, with a total of 0.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"Started mann_whitney_quality_control 0/0",
                                      "Finished mann_whitney_quality_control 0/0"}));
}

TEST(PlateMannWhitneyQc, UntestablePlatesAreReportedByProfileOrSetting) {
  // The third plate is alone on "s9"; the first two form the one testable pair.
  const std::vector<Plate> plates = {row_plate(plate_key("c", "s1", "b1", "1"), {1, 2}),
                                     row_plate(plate_key("c", "s1", "b1", "2"), {3, 5}),
                                     row_plate(plate_key("c", "s9", "b1", "1"), {4, 5})};
  // With retain empty both scientific profiles report the lone plate and quorvane leaves it out;
  // the last two rows turn each default round.
  const struct {
    AnalysisProfile profile;
    std::optional<bool> retain;
    std::size_t reported;
  } cases[] = {
      {scientific_v1, {}, 3}, {scientific_v2, {}, 3}, {quorvane, {}, 2},
      {scientific_v1, false, 2}, {quorvane, true, 3},
  };
  for (const auto& c : cases) {
    const PlateQcResult result = run_ok(normalized(plates, c.profile), plate_config(c.profile, c.retain));
    ASSERT_EQ(result.replicates.size(), c.reported) << static_cast<int>(c.profile);
    if (c.reported == 3) {
      // A plate that was never tested has 0 comparisons and absent means, not means of zero, which
      // would read as a real p-value.
      EXPECT_EQ(result.replicates[2], (ReplicateQcSummary{plates[2].key, 0, std::nullopt, std::nullopt}));
    }
  }
}

TEST(PlateMannWhitneyQc, PairsBelowTheMinimumSampleAreWarnedAboutWithTheFirstPlate) {
  // Plate "2" has a single observed value, so of the three pairs only (1,3) can be tested.
  const std::vector<Plate> plates = {row_plate(replicate_key("1"), {1, 2, 3}),
                                     row_plate(replicate_key("2"), {na, 4, na}),
                                     row_plate(replicate_key("3"), {5, 6, 7})};
  RecordingSink sink;
  CancelFlag flag;
  const auto result = run_plate_mann_whitney_qc(normalized(plates), plate_config(scientific_v1), {flag, &sink});
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->diagnostics.size(), 2u);
  const std::string keys[] = {"1", "2"};  // (1,2): plate 2 short; (2,3): plate 2 first
  for (std::size_t i = 0; i < 2; ++i) {
    const Diagnostic& d = result->diagnostics[i];
    EXPECT_EQ(d.code, DiagnosticCode::INSUFFICIENT_DATA);
    EXPECT_EQ(d.severity, DiagnosticSeverity::warning);
    EXPECT_EQ(d.message, "replicate pair is below the configured minimum sample");
    // The warning names the first plate of the pair, which need not be the short one: for (1,2) it
    // is "1" although "2" lacks the values.
    EXPECT_EQ(d.plate, replicate_key(keys[i]));
    EXPECT_EQ(d.path, std::nullopt);
  }
  ASSERT_EQ(result->pairs.size(), 1u);
  // Skipped pairs do not count as comparisons. Plate "2" is in two pairs, both skipped, so it ends
  // with 0 and no mean.
  EXPECT_EQ(result->replicates[1].comparisons, 0u);
  EXPECT_EQ(result->replicates[1].mean_p, std::nullopt);
  const auto lines = sink.lines();
  // A skipped pair advances the progress as a tested one does; otherwise the count would stop at
  // 1/3.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{
                "Advanced mann_whitney_quality_control 1/3", "Advanced mann_whitney_quality_control 2/3",
                "Advanced mann_whitney_quality_control 3/3", "Finished mann_whitney_quality_control 3/3"}));
}

TEST(PlateMannWhitneyQc, TestFailuresEndTheRun) {
  // All values are tied, so U has zero variance. Both profiles refuse this, each with its own
  // wording.
  const std::vector<Plate> constant = {row_plate(replicate_key("1"), {2, 2}), row_plate(replicate_key("2"), {2, 2})};
  EXPECT_EQ(run_error(normalized(constant), plate_config(scientific_v1)),
            "undefined statistic: Mann-Whitney variance is zero");
  EXPECT_EQ(run_error(normalized(constant, quorvane), plate_config(quorvane)),
            "undefined statistic: historical Mann-Whitney variance is zero");

  PlateQcConfig no_minimum = plate_config(scientific_v1);
  // A minimum of 0 lets the plate without values pass the size check, so the refusal comes from
  // the test itself and ends the run instead of giving a warning.
  no_minimum.minimum_sample = 0;
  const std::vector<Plate> empty = {row_plate(replicate_key("1"), {1, 2}), row_plate(replicate_key("2"), {na, na})};
  EXPECT_EQ(run_error(normalized(empty), no_minimum),
            "insufficient data: Mann-Whitney requires two non-empty samples");

  // The repeated key is an error of the whole dataset, and the message carries the key so that the
  // plate can be found.
  NormalizedDataset duplicate = normalized({row_plate(replicate_key("1"), {1}), row_plate(replicate_key("1"), {2})});
  EXPECT_EQ(run_error(duplicate, plate_config(scientific_v1)),
            "metadata error: duplicate plate key: " + debug_plate_key(replicate_key("1")));
}

TEST(PlateMannWhitneyQc, CancellationStopsAtTheNextPair) {
  const NormalizedDataset dataset = normalized(three_replicates());
  CancelFlag flag;
  // The sink raises the flag as soon as the first pair is reported, that is, while the analysis is
  // running.
  RecordingSink sink(raise_on_advance(flag, AnalysisStep::mann_whitney_quality_control));
  const auto result = run_plate_mann_whitney_qc(dataset, plate_config(scientific_v1), {flag, &sink});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
  // The trace ends at 1/3, without a second advance or a Finished line, so the flag was seen
  // before another pair was reported.
  EXPECT_EQ(sink.lines().back(), "Advanced mann_whitney_quality_control 1/3");

  CancelFlag raised;
  raised.raise();
  RecordingSink silent;
  EXPECT_FALSE(run_plate_mann_whitney_qc(dataset, plate_config(scientific_v1), {raised, &silent}).has_value());
  // With the flag already raised not even a first step is reported.
  EXPECT_TRUE(silent.lines().empty());
}

// Without the pairs the summaries and warnings are those of the full analysis, on one thread and on
// eight, under every profile (the historical one tests each pair both ways), and so are the failures.
TEST(PlateMannWhitneyQc, ReplicateSummariesWithoutPairsMatchTheFullAnalysis) {
  for (const AnalysisProfile profile : {quorvane, scientific_v1, scientific_v2}) {
    const NormalizedDataset dataset = varied_screen(profile, 40);
    PlateQcConfig config = plate_config(profile);
    // The mean and warning checks need both tested and skipped pairs; the two assertions below
    // make sure that this screen gives both.
    config.minimum_sample = 10;  // the mostly missing condition's pairs are skipped
    auto full = run_plate_mann_whitney_qc_uncancellable(dataset, config);
    ASSERT_TRUE(full.has_value()) << full.error().message();
    ASSERT_FALSE(full->pairs.empty());
    ASSERT_FALSE(full->diagnostics.empty());
    // The pairs are removed so that the whole results can be compared, as the variant leaves its
    // own list empty.
    full->pairs.clear();
    const auto replicates = [&] { return run_plate_replicate_qc_uncancellable(dataset, config); };
    // The full result is computed once and serves as the reference for both pool sizes, so a
    // difference between one and eight threads shows here as well.
    EXPECT_EQ(run_in_pool(1, replicates), full);
    EXPECT_EQ(run_in_pool(8, replicates), full);
  }
  const std::vector<Plate> constant = {row_plate(replicate_key("1"), {2, 2}), row_plate(replicate_key("2"), {2, 2})};
  for (const AnalysisProfile profile : {quorvane, scientific_v1}) {
    const auto failed = run_plate_replicate_qc_uncancellable(normalized(constant, profile), plate_config(profile));
    ASSERT_FALSE(failed.has_value());
    // The message is taken from the full analysis because its wording depends on the profile.
    EXPECT_EQ(failed.error().message(),
              run_plate_mann_whitney_qc_uncancellable(normalized(constant, profile), plate_config(profile)).error().message());
  }
}

}  // namespace
}  // namespace plate_mann_whitney_test
}  // namespace tarvix::core
