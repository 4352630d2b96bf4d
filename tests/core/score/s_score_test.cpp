/*
 * Checks a whole scoring run, from a normalized dataset to ordered records and diagnostics. A run
 * validates the dataset, computes control statistics for each source plate, then scores each group
 * against the controls of its source, and several tests follow these steps through the recorded
 * progress events. Small datasets are worked out by hand, while a seeded random screen compares
 * runs on one and eight threads bit by bit. Others cover refusals, cancellation and reuse of an
 * earlier run's records. The tests share builder functions but no mutable state.
 */
#include "core/score/s_score.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <bit>
#include <string>
#include <vector>

#include "platform/chacha.hpp"
#include "tests/core/score/score_fixtures.hpp"
#include "tests/support/recording_sink.hpp"

namespace tarvix::core {
namespace s_score_test {
namespace {

using testing::kNone;
using testing::make_dataset;
using testing::make_plate;
using testing::PlateSpec;
using testing::RecordingSink;

constexpr SScoreConfig kScientificV1{.profile = AnalysisProfile::scientific_v1, .iqr_scale = false};

// The work runs inside an arena of the given size, which limits how many threads its parallel
// loops can use. The storage is records of an earlier run, moved in so that the new run can write
// over them.
Result<ScoreRun> run_on_threads(int threads, const NormalizedDataset& dataset, const SScoreConfig& config,
                                const AnalysisContext& context = {}, std::vector<PositionScore> storage = {}) {
  tbb::task_arena arena(threads);
  return arena.execute([&] { return compute_s_scores(dataset, config, context, std::move(storage)); });
}

// One source plate, one position: c1 on batch b1 (2, 4); c2 on b1 (6) and b2 (8, 10).
NormalizedDataset one_source_screen() {
  // The plates are listed out of group order on purpose: grouping has to go by key and not by
  // neighbouring entries.
  return make_dataset({
      {"c1", std::nullopt, "p1", "b1", "r1", 1, 1, {2}},
      {"c2", std::nullopt, "p1", "b2", "r1", 1, 1, {8}},
      {"c1", std::nullopt, "p1", "b1", "r2", 1, 1, {4}},
      {"c2", std::nullopt, "p1", "b1", "r1", 1, 1, {6}},
      {"c2", std::nullopt, "p1", "b2", "r2", 1, 1, {10}},
  });
}

TEST(SScores, HandComputedScreen) {
  auto run = compute_s_scores_with_fresh_cancellation(one_source_screen(), kScientificV1);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->scores.size(), 2u);
  // Groups of 2 and 3 plates: n_cont 2.5. The control mean is the median of all five plates (6); the
  // control variance the median of the batch sets' variances (1, 0, 1), below the floor of relative error
  // sqrt(8) / 6 times 6.
  const PositionScore& c1 = run->scores[0];
  EXPECT_EQ(c1.condition, "c1");
  EXPECT_EQ(c1.n_cont, 2.5);
  EXPECT_EQ(c1.u_cont, 6.0);
  EXPECT_EQ(c1.u_exp, 3.0);
  EXPECT_EQ(c1.n_exp, 2u);
  ASSERT_TRUE(c1.score);
  // The dataset variance is 40 / 5 = 8, so the floor is sqrt(8) / 6 x 6 = 2.828. Pooled is (1 x 1
  // + 2.828 x 1.5) / 2.5 = 2.097, se^2 = 2.097 x (1 / 2 + 1 / 2.5) = 1.887, and s = (3 - 6) /
  // 1.374 = -2.184.
  EXPECT_NEAR(*c1.score, -2.1837099729047478, 1e-14);
  const PositionScore& c2 = run->scores[1];
  EXPECT_EQ(c2.condition, "c2");
  EXPECT_EQ(c2.n_exp, 3u);
  ASSERT_TRUE(c2.score);
  // Values 6, 8, 10 have variance 8 / 3. Pooled is (2.667 x 2 + 2.828 x 1.5) / 3.5 = 2.736, se^2 =
  // 2.736 x (1 / 3 + 1 / 2.5) = 2.006, and s = (8 - 6) / 1.416 = 1.412.
  EXPECT_NEAR(*c2.score, 1.411958152124428, 1e-14);
  EXPECT_TRUE(run->diagnostics.empty());
  EXPECT_EQ(run->config, kScientificV1);
}

TEST(SScores, SourceControlsUseEveryPlateAndBatchReplicateSets) {
  // The dataset needs a name here, because the pointers collected below refer to plates inside it.
  const NormalizedDataset screen = one_source_screen();
  std::vector<const Plate*> plates;
  for (const auto& plate : screen.data.plates) plates.push_back(&plate);
  const AnalysisContext context;
  AnalysisProgress progress = start_analysis_progress(context, AnalysisStep::score_controls, 1);
  auto controls = compute_score_source_controls("p1", plates, context, progress);
  ASSERT_TRUE(controls);
  EXPECT_EQ(controls->source_plate, "p1");
  // The mean is the median of 2, 4, 6, 8, 10. The variance is the median over sets of one
  // condition and batch: 1 for (2, 4), 0 for (6) and 1 for (8, 10). The floor by relative error is
  // not applied yet, so 1.0 is reported.
  EXPECT_EQ(controls->controls, (std::vector<PositionControl>{{6.0, 1.0}}));

  // A position without any value has neither statistic; a set without values is skipped.
  const NormalizedDataset sparse = make_dataset({
      {"c1", std::nullopt, "p1", "b1", "r1", 1, 2, {kNone, 1}},
      {"c1", std::nullopt, "p1", "b2", "r1", 1, 2, {kNone, kNone}},
      {"c1", std::nullopt, "p1", "b2", "r2", 1, 2, {kNone, kNone}},
  });
  // The old pointers are dropped first; otherwise the five plates of the other screen would be
  // mixed into this source.
  plates.clear();
  for (const auto& plate : sparse.data.plates) plates.push_back(&plate);
  AnalysisProgress sparse_progress = start_analysis_progress(context, AnalysisStep::score_controls, 1);
  controls = compute_score_source_controls("p1", plates, context, sparse_progress);
  ASSERT_TRUE(controls);
  // Position 2 has the single value 1 in batch b1, whose variance is 0. Batch b2 adds nothing, so
  // the median is taken over one set.
  EXPECT_EQ(controls->controls, (std::vector<PositionControl>{{std::nullopt, std::nullopt}, {1.0, 0.0}}));
}

TEST(SScores, ControlReplicateCountIsTheMedianGroupSize) {
  const struct {
    std::vector<int> group_sizes;
    // In the last case the median of 1, 1, 1, 3 is 1 while the mean would be 1.5, which tells the
    // two apart. An even number of groups takes the midpoint, so 2 and 3 give 2.5.
    double n_cont;
  } cases[] = {{{2, 3}, 2.5}, {{1, 2, 3}, 2.0}, {{3, 1, 1, 1}, 1.0}};
  for (const auto& c : cases) {
    std::vector<PlateSpec> specs;
    // The index g makes one condition per group and r numbers its replicates, so no plate key
    // repeats; a repeated key would be refused.
    for (std::size_t g = 0; g < c.group_sizes.size(); ++g)
      for (int r = 0; r < c.group_sizes[g]; ++r)
        specs.push_back({"c" + std::to_string(g), std::nullopt, "p1", "b1", "r" + std::to_string(r), 1, 1, {1.0 + r}});
    auto run = compute_s_scores_with_fresh_cancellation(make_dataset(specs), kScientificV1);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->scores.front().n_cont, c.n_cont);
  }
}

TEST(SScores, ScoresFollowGroupKeyOrderNotDatasetOrder) {
  // Batches do not split a group: the two "b" plates form one group.
  const NormalizedDataset dataset = make_dataset({
      {"b", std::nullopt, "p1", "b1", "r1", 1, 2, {1, 2}},
      {"a", "", "p1", "b1", "r1", 1, 2, {3, 4}},
      {"a", std::nullopt, "p2", "b1", "r1", 1, 2, {5, 6}},
      {"b", std::nullopt, "p1", "b2", "r1", 1, 2, {7, 8}},
      {"a", std::nullopt, "p1", "b1", "r1", 1, 2, {9, 10}},
  });
  auto run = compute_s_scores_with_fresh_cancellation(dataset, kScientificV1);
  ASSERT_TRUE(run) << run.error().message();
  std::vector<std::string> order;
  // The label shows an absent detail as "-" and an empty one as "[]", and ends with n_exp, so
  // merged or split groups would show.
  for (const auto& score : run->scores)
    order.push_back(score.condition + "/" + (score.detail ? "[" + *score.detail + "]" : "-") + "/" + score.source_plate +
                    "/" + std::to_string(score.coordinate.column) + "/" + std::to_string(score.n_exp));
  // Keys sort by condition, then detail, then source plate. An absent detail comes before an empty
  // one, so a/-/p2 precedes a/[]/p1. Within a group the columns ascend, and b's two plates give
  // n_exp 2.
  EXPECT_EQ(order, (std::vector<std::string>{"a/-/p1/1/1", "a/-/p1/2/1", "a/-/p2/1/1", "a/-/p2/2/1", "a/[]/p1/1/1",
                                             "a/[]/p1/2/1", "b/-/p1/1/2", "b/-/p1/2/2"}));
}

TEST(SScores, DiagnosticsComeInRunOrder) {
  // Historical profile with scaling: the oracle warning first, then group c1's position warning and its
  // IQR warning (nothing scored), then group c2's IQR warning (one score only).
  const NormalizedDataset dataset = make_dataset({
      {"c2", std::nullopt, "p1", "b1", "r1", 1, 1, {5}},
      {"c1", std::nullopt, "p1", "b1", "r1", 1, 1, {kNone}},
      {"c2", std::nullopt, "p1", "b1", "r2", 1, 1, {6}},
  });
  auto run = compute_s_scores_with_fresh_cancellation(dataset, SScoreConfig{});
  ASSERT_TRUE(run) << run.error().message();
  std::vector<std::string> seen;
  // Code and text are joined because the two IQR warnings read alike; the order shown here is what
  // is being tested.
  for (const auto& d : run->diagnostics) seen.push_back(std::string(diagnostic_code_name(d.code)) + ": " + d.message);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "COMPATIBILITY_ORACLE_REQUIRED: historical S-score conventions require oracle validation",
                      "INSUFFICIENT_DATA: S-score is undefined for this position",
                      "SCORE_IQR_ZERO: S-score IQR is zero or undefined",
                      "SCORE_IQR_ZERO: S-score IQR is zero or undefined",
                  }));
  for (const auto& d : run->diagnostics) EXPECT_EQ(d.severity, DiagnosticSeverity::warning);
  // Each IQR warning found by its index with the group it stands for, since the warning names none;
  // group c1's position warning stands between the oracle warning and its IQR warning.
  EXPECT_EQ(run->iqr_zero_warnings, (std::vector<IqrZeroWarning>{{2, {"c1", std::nullopt, "p1"}},
                                                                 {3, {"c2", std::nullopt, "p1"}}}));
  for (const IqrZeroWarning& warning : run->iqr_zero_warnings)
    EXPECT_EQ(run->diagnostics.at(warning.diagnostic).code, DiagnosticCode::SCORE_IQR_ZERO);

  // The oracle warning belongs to the historical profile, so the same data under scientific_v2
  // must not raise it.
  SScoreConfig v2{.profile = AnalysisProfile::scientific_v2, .iqr_scale = false};
  auto scientific = compute_s_scores_with_fresh_cancellation(dataset, v2);
  ASSERT_TRUE(scientific);
  for (const auto& d : scientific->diagnostics) EXPECT_NE(d.code, DiagnosticCode::COMPATIBILITY_ORACLE_REQUIRED);
}

TEST(SScores, NegativeDatasetMeanGivesNegativeRelativeError) {
  // Relative error -sqrt(2/3) / 2: its product with the negative control mean floors the control variance.
  const NormalizedDataset dataset = make_dataset({
      {"c1", std::nullopt, "p1", "b1", "r1", 1, 1, {-1}},
      {"c1", std::nullopt, "p1", "b1", "r2", 1, 1, {-3}},
      {"c2", std::nullopt, "p1", "b1", "r1", 1, 1, {-2}},
  });
  auto run = compute_s_scores_with_fresh_cancellation(dataset, kScientificV1);
  ASSERT_TRUE(run) << run.error().message();
  // The mean is -2, and -0.408 x -2 = 0.816 exceeds the control variance 0.5, the median of 1 and
  // 0. The score is 0, as c1's mean equals the control mean; the check asks whether the optional
  // is filled, not whether it is nonzero.
  EXPECT_TRUE(run->scores[0].score);
}

TEST(SScores, RefusesWhatCannotBeScored) {
  // Calling this twice gives two plates with the same key, which the "repeated key" case uses.
  const auto one = [](double value) { return PlateSpec{"c1", std::nullopt, "p1", "b1", "r1", 1, 1, {value}}; };
  const struct {
    const char* name;
    NormalizedDataset dataset;
    SScoreConfig config;
    // Messages are compared in full, so their wording is part of what is tested. A plate with no
    // value and a dataset with no plate give the same one.
    const char* message;
  } cases[] = {
      {"no value", make_dataset({one(kNone)}), {}, "insufficient data: cannot score an empty dataset"},
      {"no plates", make_dataset({}), {}, "insufficient data: cannot score an empty dataset"},
      {"zero mean", make_dataset({one(0.0), {"c2", std::nullopt, "p1", "b1", "r1", 1, 1, {-0.0}}}), {},
       "undefined statistic: dataset mean is zero, so relative error is undefined"},
      {"minimum zero", make_dataset({one(1.0)}), {.minimum_experimental_replicates = 0},
       "invalid configuration: minimum experimental replication must be at least 1 (historical eligibility); use 2 "
       "or more to require replication"},
      {"mixed sizes", make_dataset({one(1.0), {"c2", std::nullopt, "p1", "b1", "r1", 1, 2, {1, 2}}}), {},
       "coordinate error: score source has inconsistent dimensions"},
      {"repeated key", make_dataset({one(1.0), one(2.0)}), {},
       "metadata error: duplicate plate key: PlateKey { condition: ConditionId(\"c1\"), detail: None, source_plate: "
       "SourcePlateId(\"p1\"), batch: BatchId(\"b1\"), replicate: ReplicateId(\"r1\") }"},
  };
  for (const auto& c : cases) {
    auto run = compute_s_scores_with_fresh_cancellation(c.dataset, c.config);
    ASSERT_FALSE(run) << c.name;
    EXPECT_EQ(run.error().message(), c.message) << c.name;
  }
}

TEST(SScores, InvalidMinimumFailsAfterValidationAndBeforeScoring) {
  RecordingSink sink;
  const AnalysisContext context{CancelFlag{}, &sink};
  auto run = compute_s_scores(one_source_screen(), SScoreConfig{.minimum_experimental_replicates = 0}, context);
  ASSERT_FALSE(run);
  // The five plates are validated to the end and no score_controls event follows, so the minimum
  // is checked between these two steps.
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"Started validate_dataset 0/5", "Advanced validate_dataset 5/5",
                                                    "Finished validate_dataset 5/5"}));
}

TEST(SScores, ReportsEachStep) {
  NormalizedDataset dataset = one_source_screen();
  // A second source plate brings the totals to six plates, two sources and three groups: c1 and c2
  // on p1, and c1 on p2.
  dataset.data.plates.push_back(make_plate({"c1", std::nullopt, "p2", "b1", "r1", 1, 1, {3}}));
  RecordingSink sink;
  // One thread keeps the Advanced events in a single predictable order.
  auto run = run_on_threads(1, dataset, kScientificV1, AnalysisContext{CancelFlag{}, &sink});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{
                              "Started validate_dataset 0/6", "Advanced validate_dataset 6/6",
                              "Finished validate_dataset 6/6", "Started score_controls 0/2",
                              "Advanced score_controls 1/2", "Advanced score_controls 2/2",
                              "Finished score_controls 2/2", "Started score_groups 0/3", "Advanced score_groups 1/3",
                              "Advanced score_groups 2/3", "Advanced score_groups 3/3", "Finished score_groups 3/3",
                          }));
}

TEST(SScores, CancellationEndsTheRun) {
  const NormalizedDataset dataset = one_source_screen();
  {
    RecordingSink sink;
    AnalysisContext context{CancelFlag{}, &sink};
    context.cancel.raise();
    auto run = compute_s_scores(dataset, kScientificV1, context);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind(), ErrorKind::Cancelled);
    // With the flag raised beforehand, not even the first step is announced.
    EXPECT_TRUE(sink.events().empty());
  }
  // Raised while a step runs: that step never finishes and the next never starts.
  for (const std::string at : {"Advanced score_controls 1/1", "Advanced score_groups 1/2", "Started score_groups 0/2"}) {
    // The context gets a copy of this flag, and raising the original from the callback still
    // cancels the run, so copies share one state.
    CancelFlag flag;
    RecordingSink sink([&](const AnalysisEvent& event) {
      if (RecordingSink::describe(event) == at) flag.raise();
    });
    // With a single thread no other worker can report an event after the flag is raised, so the
    // last line is exactly the chosen one.
    auto run = run_on_threads(1, dataset, kScientificV1, AnalysisContext{flag, &sink});
    ASSERT_FALSE(run) << at;
    EXPECT_EQ(run.error().kind(), ErrorKind::Cancelled) << at;
    const auto lines = sink.lines();
    EXPECT_EQ(lines.back(), at);
  }
}

// A screen of 6 source plates, 5 conditions (one with a detail) in 3 replicates over 2 batches, 8 x 12
// positions, with about 5% of values missing.
NormalizedDataset random_screen() {
  // The fixed seed makes the screen the same on each call, so expected and actual runs see equal
  // data.
  auto generator = platform::ChaCha20::from_seed(7);
  std::vector<PlateSpec> specs;
  for (int source = 0; source < 6; ++source)
    for (int condition = 0; condition < 5; ++condition)
      for (int replicate = 0; replicate < 3; ++replicate) {
        // Two replicates lie on batch b1 and one on b2, so the control variance has sets of two
        // and sets of one to take its median over.
        PlateSpec spec{"c" + std::to_string(condition), condition == 4 ? std::optional<std::string>("d") : std::nullopt,
                       "p" + std::to_string(source), replicate < 2 ? "b1" : "b2", "r" + std::to_string(replicate),
                       8, 12, {}};
        for (int i = 0; i < 96; ++i)
          spec.values.push_back(generator.uniform_index(20) == 0
                                    ? kNone
                                    : 1.0 + condition * 0.05 + static_cast<double>(generator.next_u32()) / 4294967296.0);
        specs.push_back(std::move(spec));
      }
  return make_dataset(specs);
}

// Comparing bits is stricter than ==, which treats 0.0 and -0.0 as equal. Each record adds four
// entries, and an absent value adds a fixed marker instead of being skipped, so the entries of two
// runs stay aligned.
std::vector<std::uint64_t> score_bits(const ScoreRun& run) {
  std::vector<std::uint64_t> bits;
  const auto add = [&](const std::optional<double>& value) {
    bits.push_back(value ? std::bit_cast<std::uint64_t>(*value) : 0x7ff8dead0000beefULL);
  };
  for (const auto& score : run.scores) {
    add(score.score);
    add(score.unscaled_score);
    add(score.u_exp);
    add(score.u_cont);
  }
  return bits;
}

TEST(SScores, SameBitsOnOneAndEightThreads) {
  const NormalizedDataset dataset = random_screen();
  // Both configs leave IQR scaling at its default of on, so the quartiles and the final scaling
  // are part of the comparison.
  for (const SScoreConfig& config :
       {SScoreConfig{}, SScoreConfig{.profile = AnalysisProfile::scientific_v2}}) {
    auto single = run_on_threads(1, dataset, config);
    auto eight = run_on_threads(8, dataset, config);
    ASSERT_TRUE(single) << single.error().message();
    ASSERT_TRUE(eight) << eight.error().message();
    // Six sources times five conditions give 30 groups, each with one record for the 96 positions:
    // 2,880 in all.
    EXPECT_EQ(single->scores.size(), 6u * 5u * 96u);
    EXPECT_TRUE(*single == *eight);
    EXPECT_EQ(score_bits(*single), score_bits(*eight));
  }
}

TEST(SScores, RecordsOfAnEarlierRunAreOverwrittenWhole) {
  const NormalizedDataset large = random_screen();
  const NormalizedDataset small = one_source_screen();
  // The copy has its own values, so doubling them leaves the large screen as it was. Records match
  // in number and keys but hold other numbers, so a field left over from the earlier run would
  // show.
  NormalizedDataset doubled = large;
  for (Plate& plate : doubled.data.plates)
    for (auto& value : plate.values)
      if (value) *value *= 2.0;
  const auto fresh_run = [](const NormalizedDataset& dataset) {
    auto run = compute_s_scores_with_fresh_cancellation(dataset, SScoreConfig{});
    EXPECT_TRUE(run) << run.error().message();
    return std::move(*run);
  };
  const struct {
    const char* name;
    // The cases refer to the datasets above instead of copying them, so those have to stay alive
    // until the loop ends.
    const NormalizedDataset& earlier;
    const NormalizedDataset& later;
  } cases[] = {
      {"as many records", large, doubled},
      {"fewer records", large, small},
      {"more records", small, large},
  };
  // Large gives 2,880 records and small gives 2, so the storage has to shrink in one case and grow
  // in another. The expected run starts without storage, and the result must equal it field by
  // field and bit by bit.
  for (const auto& c : cases) {
    const ScoreRun expected = fresh_run(c.later);
    for (const int threads : {1, 8}) {
      // The earlier scores come from a temporary run, so they are moved into the call and not
      // copied.
      auto run = run_on_threads(threads, c.later, SScoreConfig{}, {}, fresh_run(c.earlier).scores);
      ASSERT_TRUE(run) << c.name << ": " << run.error().message();
      EXPECT_TRUE(*run == expected) << c.name << " on " << threads;
      EXPECT_EQ(score_bits(*run), score_bits(expected)) << c.name << " on " << threads;
    }
  }
}

}  // namespace
}  // namespace s_score_test
}  // namespace tarvix::core
