/*
 * Tests the correlation between replicate plates: how plates are matched into pairs, Pearson's r
 * with its p-value, and the seeded bootstrap interval. Most tests build a small dataset with
 * make_dataset and run the whole computation, while others call the p-value rule or the resampling
 * directly. Exact results are compared as bit patterns, since the order of additions is part of
 * what must hold, whatever the thread count. The resampling is also compared with a plain
 * implementation of the same draws, and the combined run over two datasets with two separate runs,
 * down to the reported progress lines.
 */
#include "core/reproducibility/replicate_reproducibility.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "platform/workers.hpp"
#include "tests/core/score/score_fixtures.hpp"
#include "tools/plain_bootstrap.hpp"
#include "tests/support/recording_sink.hpp"

namespace tarvix::core {
namespace replicate_reproducibility_test {
namespace {

using testing::kNone;
using testing::make_dataset;
using testing::PlateSpec;
using testing::RecordingSink;

// Comparing bit patterns is stricter than ==: it tells 0.0 from -0.0 and shows a difference in the
// last bit.
std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// A failed computation is recorded and a default record returned, so the caller's checks still run
// and may report further mismatches.
ReproducibilityStatistics compute(const NormalizedDataset& dataset, std::uint64_t seed = 7) {
  auto statistics = compute_replicate_reproducibility(dataset, seed, AnalysisContext{});
  EXPECT_TRUE(statistics) << statistics.error().message();
  return statistics.value_or(ReproducibilityStatistics{});
}

// Two replicate plates of 2 x 3 whose pooled values are x and y below; expected values come from an
// independent model of the generator, the draw rule and the sums.
const std::vector<double> kX = {1, 2, 3, 4, 5, 6};
// By hand: the sums of squares about the means are 17.5 for x and 23.333 for y, and the cross sum
// is 93 - 21 * 22 / 6 = 16. So r = 16 / sqrt(17.5 * 23.333), about 0.7918, as the first test
// expects.
const std::vector<double> kY = {2, 1, 4, 3, 7, 5};

// Made as the program makes its pools, so that the draws read the same kind of memory.
std::vector<MatchedPair> pairs_of(std::span<const double> x, std::span<const double> y) {
  std::vector<MatchedPair> pairs = make_matched_pool(x.size());
  // The two spans are walked together by the length of x, so y must be at least as long.
  for (std::size_t i = 0; i < x.size(); ++i) pairs.push_back({x[i], y[i]});
  return pairs;
}

// The plates differ just in replicate label and values, so they form one label pair, and the 2 x 3
// positions give 6 matched pairs.
NormalizedDataset two_replicates() {
  return make_dataset({{"c", std::nullopt, "P1", "b1", "A", 2, 3, kX}, {"c", std::nullopt, "P1", "b1", "B", 2, 3, kY}});
}

TEST(ReplicateReproducibility, WorkedPoolWithSeededBootstrapInterval) {
  const std::uint64_t seed = 0xFFFFFFFFFFFFFFF0ULL;  // the resample seeds wrap around 2^64
  const auto statistics = compute(two_replicates(), seed);
  EXPECT_EQ(statistics.observation_count, 6u);
  ASSERT_TRUE(statistics.pearson_r);
  EXPECT_EQ(bits(*statistics.pearson_r), bits(0.7917946548886297));
  ASSERT_TRUE(statistics.p_value);
  // The p-value gets a small tolerance, unlike r and the interval bounds, which must match to the
  // last bit.
  EXPECT_NEAR(*statistics.p_value, 0.06051140336275673, 1e-12);  // Student t with 4 degrees of freedom
  ASSERT_TRUE(statistics.ci95_low && statistics.ci95_high);
  EXPECT_EQ(bits(*statistics.ci95_low), bits(0.47045313335697403));
  EXPECT_EQ(bits(*statistics.ci95_high), bits(0.9653368646084686));
  EXPECT_EQ(statistics.bootstrap_resamples, 100u);
  EXPECT_EQ(statistics.seed, seed);

  const auto pool = pairs_of(kX, kY);
  const auto resamples = run_bootstrap_resamples(pool, seed, AnalysisContext{});
  ASSERT_TRUE(resamples);
  ASSERT_EQ(resamples->size(), 100u);
  EXPECT_EQ((*resamples)[0], bootstrap_resample_correlation(pool, seed));  // resample 0 uses the seed itself
  EXPECT_EQ(bits(*(*resamples)[0]), bits(0.9375151330497745));
  // Resample 1 is the first to use a wrapped seed: 0xFFFFFFFFFFFFFFF0 + 0x9E3779B97F4A7C15 gives
  // 0x9E3779B97F4A7C05 modulo 2^64.
  EXPECT_EQ(bits(*(*resamples)[1]), bits(0.7142857142857143));
}

// Keeps an absent value distinct from every bit pattern, so two results agree when both are absent
// or both hold the same bits.
std::optional<std::uint64_t> bits(std::optional<double> value) {
  if (!value) return std::nullopt;
  return bits(*value);
}

TEST(ReplicateReproducibility, BatchedResamplesAddInDrawOrderLikeThePlainForm) {
  // Values of very different magnitudes, so that any other order of the additions changes low bits;
  // pool sizes around the draw batches and the keystream's blocks, and one over several huge pages;
  // several seeds; one and eight threads for the whole run of resamples.
  const std::size_t sizes[] = {2, 3, 127, 128, 129, 256, 257, 511, 512, 513, 1000, 4099, 300'007};
  const std::uint64_t seeds[] = {0, 7, 0xFFFFFFFFFFFFFFF0ULL, 0x9E3779B97F4A7C15ULL};
  for (const std::size_t size : sizes) {
    std::vector<double> x, y;
    for (std::size_t i = 0; i < size; ++i) {
      // The exponent runs from -20 to 20 and starts again every 41 values, so neighbouring terms
      // at the wrap differ by a factor of about 2^40. Sums over such terms round differently when
      // their order changes.
      x.push_back(std::ldexp(std::sin(static_cast<double>(i) * 1.3), static_cast<int>(i % 41) - 20));
      y.push_back(x.back() * 0.5 + std::cos(static_cast<double>(i) * 0.7) * 1e-3);
    }
    const auto pool = pairs_of(x, y);
    for (const std::uint64_t seed : seeds) {
      // The reference takes x and y as separate vectors and the tested function takes the pool of
      // pairs, so both must draw the same indices from the seed and add in the same order.
      EXPECT_EQ(bits(bootstrap_resample_correlation(pool, seed)),
                bits(tarvix::tools::plain_bootstrap_resample_correlation(x, y, seed)))
          << size << " " << seed;
    }
    if (size > 5000) continue;  // the large pool's resample runs add nothing the smaller ones miss
    for (const std::size_t threads : {1u, 8u}) {
      auto workers = platform::WorkerPool::create(threads);
      ASSERT_TRUE(workers);
      // run_bootstrap_resamples takes no pool argument, so it is called from inside a job of the
      // pool under test. The job has a single index, so the body runs once. A failing ASSERT
      // leaves just this lambda, and the loops around it go on.
      workers->for_each_index(1, [&](std::size_t) {
        const auto resamples = run_bootstrap_resamples(pool, 11, AnalysisContext{});
        ASSERT_TRUE(resamples);
        ASSERT_EQ(resamples->size(), kBootstrapResamples);
        for (std::uint64_t i = 0; i < kBootstrapResamples; ++i) {
          // Resample i has its own seed, so its result does not depend on which thread takes it or
          // when. The unsigned arithmetic wraps: for i = 2 the seed is 0x3C6EF372FE94F82A + 11 =
          // 0x3C6EF372FE94F835.
          const std::uint64_t resample_seed = 11 + i * 0x9E3779B97F4A7C15ULL;
          EXPECT_EQ(bits((*resamples)[i]),
                    bits(tarvix::tools::plain_bootstrap_resample_correlation(x, y, resample_seed)))
              << size << " threads " << threads << " resample " << i;
        }
      });
    }
  }
}

TEST(ReplicateReproducibility, BranchesGiveWhatEachDatasetGivesAlone) {
  // The curated dataset against the original: the very same plates (its resamples are taken from the
  // original's), and pools that differ only in a value's last bit, in a lost plate, in the sign of a
  // zero, in holding only the original's first pairs, or in holding more pairs than the original's room.
  std::vector<PlateSpec> original;
  // Three labels of 96 wells give 3 label pairs and so 288 matched pairs. Keeping two plates
  // leaves 96 pairs, and adding a fourth label raises the number to 6 * 96 = 576.
  for (int replicate = 0; replicate < 3; ++replicate) {
    std::vector<double> values;
    for (int k = 0; k < 96; ++k) values.push_back(std::sin(k * 0.61 + replicate) * 7 + k * 0.02);
    // Replicate 1 gets an exact 0.0 here so that one case below can turn it into -0.0. The two
    // compare equal with ==, so a test for equal pools based on == would not see the change.
    values[5] = replicate == 1 ? 0.0 : values[5];
    original.push_back({"c", {}, "P", "b", "r" + std::to_string(replicate), 8, 12, values});
  }
  // Works on a copy, so a case does not carry over into the next and the first dataset stays as
  // built.
  const auto changed = [&](auto&& change) {
    std::vector<PlateSpec> plates = original;
    change(plates);
    return plates;
  };
  const struct {
    const char* name;
    std::vector<PlateSpec> curated;
  } cases[] = {
      {"the same plates", original},
      {"one value a bit apart",
       changed([](auto& plates) { plates[2].values[40] = std::nextafter(plates[2].values[40], 100.0); })},
      {"a zero of the other sign", changed([](auto& plates) { plates[1].values[5] = -0.0; })},
      {"a plate excluded", changed([](auto& plates) { plates.pop_back(); })},
      {"the first pairs only", changed([](auto& plates) { plates.resize(2); })},
      {"more pairs than the original's room",
       changed([](auto& plates) { plates.push_back({"c", {}, "P", "b", "r3", 8, 12, plates[0].values}); })},
  };
  const NormalizedDataset original_dataset = make_dataset(original);
  for (const auto& c : cases) {
    const NormalizedDataset curated = make_dataset(c.curated);
    // One sink collects both separate runs, first the uncurated dataset and then the curated one.
    // The combined call must report the same lines in the same order, even where it can reuse
    // resamples.
    RecordingSink alone;
    const auto before = compute_replicate_reproducibility(original_dataset, 21, AnalysisContext{{}, &alone});
    const auto after = compute_replicate_reproducibility(curated, 21, AnalysisContext{{}, &alone});
    ASSERT_TRUE(before && after) << c.name;
    RecordingSink together;
    const auto branches = compute_branch_reproducibility(original_dataset, curated, 21, AnalysisContext{{}, &together});
    ASSERT_TRUE(branches) << c.name;
    EXPECT_EQ(branches->before, *before) << c.name;
    EXPECT_EQ(branches->after, *after) << c.name;
    // Equality of the records would let 0.0 pass for -0.0, so the lower bound is compared again by
    // its bits.
    EXPECT_EQ(bits(branches->after.ci95_low), bits(after->ci95_low)) << c.name;
    EXPECT_EQ(together.lines(), alone.lines()) << c.name;
  }
}

TEST(ReplicateReproducibility, PoolsEveryLabelPairAndBatchButNotOtherShapes) {
  // Worked counts: three labels give 3 label pairs of 2 positions, so 6. In the batch case, r1 of
  // B1 shares 2 positions with r2 and r1 of B2 shares 1, so 3, and the two r1 plates are not
  // paired with each other. In the one-sided case, column 3 alone is observed on both plates, so
  // 1.
  const struct {
    const char* name;
    std::vector<PlateSpec> plates;
    std::uint64_t pairs;
  } cases[] = {
      {"labels 1, 10, 2: three label pairs",
       {{"c", {}, "P", "b", "1", 1, 2, {1, 2}}, {"c", {}, "P", "b", "10", 1, 2, {3, 5}},
        {"c", {}, "P", "b", "2", 1, 2, {4, 4}}},
       6},
      {"two batches of one label both meet the other label",
       {{"c", {}, "P", "B1", "r1", 1, 2, {1, 2}}, {"c", {}, "P", "B2", "r1", 1, 2, {3, kNone}},
        {"c", {}, "P", "B1", "r2", 1, 2, {5, 6}}},
       3},
      {"8 x 12 and 16 x 24 are never paired",
       {{"c", {}, "P", "b", "r1", 8, 12, std::vector<double>(96, 1.0)},
        {"c", {}, "P", "b", "r2", 16, 24, std::vector<double>(384, 2.0)}},
       0},
      {"a position observed on one plate only adds nothing",
       {{"c", {}, "P", "b", "r1", 1, 3, {1, kNone, 3}}, {"c", {}, "P", "b", "r2", 1, 3, {kNone, 2, 4}}},
       1},
      {"other detail or source plate is another group",
       {{"c", {}, "P", "b", "r1", 1, 1, {1}}, {"c", "d", "P", "b", "r2", 1, 1, {2}},
        {"c", {}, "Q", "b", "r2", 1, 1, {3}}},
       0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute(make_dataset(c.plates)).observation_count, c.pairs) << c.name;
  }
}

TEST(ReplicateReproducibility, UndefinedStatisticsAreAbsent) {
  // With x all equal the variance is zero and r has no value, so nothing built on it has one
  // either. With two pairs r exists, but n - 2 = 0 degrees of freedom leave no p-value, and the
  // interval must still be there.
  const struct {
    const char* name;
    std::vector<PlateSpec> plates;
    std::uint64_t pairs;
    bool r, p, interval;
  } cases[] = {
      {"one label", {{"c", {}, "P", "b", "r1", 1, 2, {1, 2}}}, 0, false, false, false},
      {"x all equal",
       {{"c", {}, "P", "b", "r1", 1, 3, {1, 1, 1}}, {"c", {}, "P", "b", "r2", 1, 3, {1, 2, 3}}},
       3, false, false, false},
      {"two pairs: r without p",
       {{"c", {}, "P", "b", "r1", 1, 2, {1, 2}}, {"c", {}, "P", "b", "r2", 1, 2, {5, 3}}},
       2, true, false, true},
  };
  for (const auto& c : cases) {
    const auto statistics = compute(make_dataset(c.plates), 99);
    EXPECT_EQ(statistics.observation_count, c.pairs) << c.name;
    EXPECT_EQ(statistics.pearson_r.has_value(), c.r) << c.name;
    EXPECT_EQ(statistics.p_value.has_value(), c.p) << c.name;
    EXPECT_EQ(statistics.ci95_low.has_value(), c.interval) << c.name;
    EXPECT_EQ(statistics.ci95_high.has_value(), c.interval) << c.name;
    // The resample count and the seed are reported even when no interval could be computed, so a
    // record still tells how it was made.
    EXPECT_EQ(statistics.bootstrap_resamples, 100u) << c.name;
    EXPECT_EQ(statistics.seed, 99u) << c.name;
  }
}

TEST(ReplicateReproducibility, ExactLineHasCorrelationOneAndPValueZero) {
  const auto statistics = compute(make_dataset(
      {{"c", {}, "P", "b", "r1", 1, 3, {1, 2, 3}}, {"c", {}, "P", "b", "r2", 1, 3, {2, 4, 6}}}));
  // Here y = 2x, and r must come out as exactly 1.0, with no rounding error. The t formula would
  // divide by 1 - r * r = 0, so the p-value must be given directly as 0.
  EXPECT_EQ(statistics.pearson_r, 1.0);
  EXPECT_EQ(statistics.p_value, 0.0);
}

TEST(ReplicateReproducibility, PValueRule) {
  // No r or fewer than three pairs gives no p-value, r of 1 or -1 gives exactly 0, and r = 0 gives
  // exactly 1. These results are compared without a tolerance.
  const struct {
    std::optional<double> r;
    std::uint64_t n;
    std::optional<double> p;
  } cases[] = {
      {std::nullopt, 10, std::nullopt}, {0.5, 2, std::nullopt}, {1.0, 3, 0.0}, {-1.0, 5, 0.0}, {0.0, 10, 1.0},
  };
  for (const auto& c : cases) EXPECT_EQ(pearson_p_value(c.r, c.n), c.p) << c.n;
  // r = 0.5 over 10 pairs: t = 1.63299 with 8 degrees of freedom.
  EXPECT_NEAR(*pearson_p_value(0.5, 10), 0.14111, 1e-5);
}

TEST(ReplicateReproducibility, ReportsMatchingPerLabelPairAndGroup) {
  RecordingSink sink;
  // Labels r1, r2, r3 (3 label pairs) and two groups; r3 exists only in group Q.
  const auto dataset = make_dataset({{"c", {}, "P", "b", "r1", 1, 2, {1, 2}},
                                     {"c", {}, "P", "b", "r2", 1, 2, {2, 1}},
                                     {"c", {}, "Q", "b", "r3", 1, 2, {1, 2}}});
  ASSERT_TRUE(compute_replicate_reproducibility(dataset, 1, AnalysisContext{{}, &sink}));
  std::vector<std::string> matching;
  for (const auto& line : sink.lines())
    if (line.find("match_replicates") != std::string::npos) matching.push_back(line);
  // The total is 3 label pairs times 2 groups = 6, and pairs with no plates in a group are counted
  // too: r3 has no partner in Q, yet the count still reaches 6.
  EXPECT_EQ(matching.front(), "Started match_replicates 0/6");
  EXPECT_EQ(matching.back(), "Finished match_replicates 6/6");
  // Eight lines are the start, one for each of the 6 steps, and the finish.
  EXPECT_EQ(matching.size(), 8u);
  const auto lines = sink.lines();
  EXPECT_EQ(lines.back(), "Finished bootstrap_reproducibility 100/100");
}

TEST(ReplicateReproducibility, SameResultOnOneAndEightThreads) {
  std::vector<PlateSpec> plates;
  for (int replicate = 0; replicate < 3; ++replicate) {
    std::vector<double> values;
    for (int k = 0; k < 96; ++k) values.push_back(std::sin(k * 0.37 + replicate) * 10 + k * 0.01);
    plates.push_back({"c", {}, "P", "b", "r" + std::to_string(replicate), 8, 12, values});
  }
  const auto dataset = make_dataset(plates);
  std::vector<ReproducibilityStatistics> results;
  for (const std::size_t threads : {1u, 8u}) {
    auto pool = platform::WorkerPool::create(threads);
    ASSERT_TRUE(pool);
    // The job has one index, so a single call appends to results and the vector needs no lock.
    pool->for_each_index(1, [&](std::size_t) { results.push_back(compute(dataset, 12345)); });
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(bits(*results[0].ci95_low), bits(*results[1].ci95_low));
  EXPECT_EQ(bits(*results[0].ci95_high), bits(*results[1].ci95_high));
  EXPECT_EQ(results[0], results[1]);
  // A neighbouring seed must move the lower bound. Without this check, a computation that ignored
  // its seed would pass the comparisons above.
  EXPECT_NE(compute(dataset, 12346).ci95_low, results[0].ci95_low);
}

TEST(ReplicateReproducibility, CancellationAndValidationFailures) {
  AnalysisContext context;
  // The sink raises the cancel flag of the same context that is passed to the computation, at the
  // moment the bootstrap reports its start. Matching is finished by then, so this checks that the
  // resampling itself notices the flag. The lambda holds the context by reference, so the context
  // is declared first.
  RecordingSink sink([&](const AnalysisEvent& event) {
    if (const auto* started = std::get_if<AnalysisEvent::Started>(&event.value);
        started && started->step == AnalysisStep::bootstrap_reproducibility)
      context.cancel.raise();
  });
  context.sink = &sink;
  const auto cancelled = compute_replicate_reproducibility(two_replicates(), 1, context);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);

  auto duplicate = two_replicates();
  // Two plates with one key cannot be told apart, so the dataset must be refused with a metadata
  // error instead of being paired.
  duplicate.data.plates[1].key = duplicate.data.plates[0].key;
  const auto invalid = compute_replicate_reproducibility(duplicate, 1, AnalysisContext{});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), ErrorKind::Metadata);
}

}  // namespace
}  // namespace replicate_reproducibility_test
}  // namespace tarvix::core
