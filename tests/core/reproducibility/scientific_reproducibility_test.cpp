/*
 * Tests how replicate plates are paired, how each pair is measured and how the pairs are pooled
 * into one correlation. Most tests build a small dataset from plate specs and run the whole
 * computation, while the pooling test fills in pairs by hand and calls the aggregation step
 * directly. The last two tests watch the progress events through a recording sink, for an empty
 * dataset and for a run cancelled midway.
 */
#include "core/reproducibility/scientific_reproducibility.hpp"

#include <gtest/gtest.h>

#include <bit>

#include "tests/core/score/score_fixtures.hpp"
#include "tests/support/recording_sink.hpp"

namespace tarvix::core {
namespace scientific_reproducibility_test {
namespace {

using testing::kNone;
using testing::make_dataset;
using testing::PlateSpec;
using testing::RecordingSink;

// Compares doubles by representation, so that even a difference in the last bit shows.
std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. On failure
// the caller gets an empty result, so its own checks fail as well.
ScientificReproducibility compute(const std::vector<PlateSpec>& plates) {
  auto result = compute_scientific_reproducibility(make_dataset(plates), AnalysisContext{});
  EXPECT_TRUE(result) << result.error().message();
  return result.value_or(ScientificReproducibility{});
}

// Labels read condition, an optional "/detail", batch, then the two replicates, as in "c/d:b:x-y".
// All but the second replicate come from the pair's first plate key.
std::vector<std::string> pair_names(const ScientificReproducibility& result) {
  std::vector<std::string> names;
  for (const auto& pair : result.pairs) {
    names.push_back(pair.first.condition.text + (pair.first.detail ? "/" + *pair.first.detail : "") + ":" +
                    pair.first.batch.text + ":" + pair.first.replicate.text + "-" + pair.second.replicate.text);
  }
  return names;
}

TEST(ScientificReproducibility, PairsFollowGroupAndReplicateOrder) {
  const auto result = compute({
      {"c", "d", "P", "b", "y", 1, 1, {1}},
      {"c", "d", "P", "b", "x", 1, 1, {1}},
      {"c", {}, "P", "b", "C", 1, 1, {1}},
      {"c", {}, "P", "b", "A", 1, 1, {1}},
      {"c", {}, "P", "b", "B", 1, 1, {1}},
      {"c", {}, "P", "b2", "10", 1, 1, {1}},   // another batch: its own group
      {"c", {}, "P", "b2", "2", 1, 1, {1}},
      {"c", {}, "P", "b3", "solo", 1, 1, {1}},  // a group of one gives no pair
  });
  // The plates go in unsorted. Groups come out with the absent detail before "d" and batch b
  // before b2; three replicates give A-B, A-C and B-C. Replicates sort as text, so "10" precedes
  // "2".
  EXPECT_EQ(pair_names(result), (std::vector<std::string>{"c:b:A-B", "c:b:A-C", "c:b:B-C", "c:b2:10-2", "c/d:b:x-y"}));
  const auto& first = result.pairs.front();
  EXPECT_EQ(first.treatment, (TreatmentKey{"c", std::nullopt}));
  EXPECT_EQ(first.source_plate, "P");
  EXPECT_EQ(first.batch, "b");
}

TEST(ScientificReproducibility, PairStatistics) {
  // Only positions present on both plates count: {1, none, 3, none} against {1, 2, none, 4} leaves
  // one. A flat plate has no variance and so no r. The points (1, 4) and (2, 2) give r = -1, but
  // two points leave no degrees of freedom for a p-value. The last case lies on y = 2x + 1, hence
  // r = 1 and p = 0.
  const struct {
    const char* name;
    std::vector<double> a, b;
    std::uint16_t b_columns;
    std::uint64_t valid;
    std::optional<double> r, p;
  } cases[] = {
      {"different dimensions", {1, 2, 3, 4}, {1, 2, 3}, 3, 0, std::nullopt, std::nullopt},
      {"one matched position", {1, kNone, 3, kNone}, {1, 2, kNone, 4}, 4, 1, std::nullopt, std::nullopt},
      {"one plate flat", {5, 5, 5, 5}, {1, 2, 3, 4}, 4, 4, std::nullopt, std::nullopt},
      {"two positions: r only", {1, 2, kNone, kNone}, {4, 2, kNone, kNone}, 4, 2, -1.0, std::nullopt},
      {"exact line of three", {1, 2, 3, kNone}, {3, 5, 7, kNone}, 4, 3, 1.0, 0.0},
  };
  for (const auto& c : cases) {
    const auto result = compute({{"c", {}, "P", "b", "1", 1, 4, c.a}, {"c", {}, "P", "b", "2", 1, c.b_columns, c.b}});
    ASSERT_EQ(result.pairs.size(), 1u) << c.name;
    EXPECT_EQ(result.pairs[0].valid_count, c.valid) << c.name;
    EXPECT_EQ(result.pairs[0].pearson_r, c.r) << c.name;
    EXPECT_EQ(result.pairs[0].p_value, c.p) << c.name;
    // None of these qualifies for the aggregate (n >= 4 with an r).
    EXPECT_EQ(result.aggregate_r, std::nullopt) << c.name;
    EXPECT_EQ(result.aggregate_weight, 0u) << c.name;
  }
}

ScientificReplicatePair pair_with(std::optional<double> r, std::uint64_t n) {
  ScientificReplicatePair pair;
  pair.pearson_r = r;
  pair.valid_count = n;
  return pair;
}

TEST(ScientificReproducibility, FisherZAggregate) {
  // First case: the weights are 10 - 3 = 7 and 5 - 3 = 2, so the mean of the atanh values is (7 *
  // 0.5493 - 2 * 0.2027) / 9, about 0.3822, and its tanh is about 0.3646. An r of 1 would have an
  // infinite atanh, hence the clamp. A pair with n = 3 would weigh nothing.
  const struct {
    const char* name;
    std::vector<ScientificReplicatePair> pairs;
    std::optional<double> r;
    std::uint64_t weight;
  } cases[] = {
      {"weighted by n - 3", {pair_with(0.5, 10), pair_with(-0.2, 5)}, 0.3646047535181294, 9},
      {"r = 1 is clamped below 1", {pair_with(1.0, 4)}, 0.9999999999999998, 1},
      {"n = 3 and absent r stay out", {pair_with(0.9, 3), pair_with(std::nullopt, 50), pair_with(0.5, 10)}, 0.5, 7},
      {"nothing qualifies", {pair_with(0.9, 3)}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    ScientificReproducibility result{c.pairs, std::nullopt, 0};
    aggregate_scientific_pairs(result);
    EXPECT_EQ(result.aggregate_weight, c.weight) << c.name;
    ASSERT_EQ(result.aggregate_r.has_value(), c.r.has_value()) << c.name;
    if (c.r) {
      // A tolerance of 0.0 demands the exact value. The case of weight 7 gets a little room
      // because 0.5 need not survive atanh and tanh without rounding.
      EXPECT_NEAR(*result.aggregate_r, *c.r, c.weight == 7 ? 1e-15 : 0.0) << c.name;
    }
  }
  ScientificReproducibility exact{{pair_with(0.5, 10), pair_with(-0.2, 5)}, std::nullopt, 0};
  aggregate_scientific_pairs(exact);
  EXPECT_EQ(bits(*exact.aggregate_r), bits(0.3646047535181294));
}

TEST(ScientificReproducibility, EmptyDatasetReportsAnEmptyStep) {
  RecordingSink sink;
  const auto result = compute_scientific_reproducibility(make_dataset({}), AnalysisContext{{}, &sink});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->pairs.empty());
  EXPECT_EQ(result->aggregate_r, std::nullopt);
  const auto lines = sink.lines();
  // Guards the index size() - 2 below against wrapping round. Only the last two lines are checked,
  // so earlier events do not matter.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Started scientific_reproducibility 0/0");
  EXPECT_EQ(lines.back(), "Finished scientific_reproducibility 0/0");
}

TEST(ScientificReproducibility, CancellationDuringPairsSendsNoFinished) {
  AnalysisContext context;
  RecordingSink sink([&](const AnalysisEvent& event) {
    // Raises the cancel flag at the first advance of this step only; progress of other steps does
    // not trigger it.
    if (const auto* advanced = std::get_if<AnalysisEvent::Advanced>(&event.value);
        advanced && advanced->step == AnalysisStep::scientific_reproducibility)
      context.cancel.raise();
  });
  // Set after construction because the sink's callback refers to the context, which must therefore
  // exist first.
  context.sink = &sink;
  const auto result = compute_scientific_reproducibility(
      make_dataset({{"c", {}, "P", "b", "1", 1, 1, {1}}, {"c", {}, "P", "b", "2", 1, 1, {1}},
                    {"c", {}, "P", "b", "3", 1, 1, {1}}}),
      context);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
  // Three replicates make three pairs. The flag goes up after the first, so two are still open and
  // no Finished line may follow.
  EXPECT_EQ(sink.lines().back(), "Advanced scientific_reproducibility 1/3");
}

}  // namespace
}  // namespace scientific_reproducibility_test
}  // namespace tarvix::core
