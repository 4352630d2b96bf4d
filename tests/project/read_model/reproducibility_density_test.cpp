#include "project/read_model/reproducibility_density.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "tests/core/score/score_fixtures.hpp"

namespace tarvix::project {
namespace reproducibility_density_test {
namespace {

using testing::kNone;
using testing::make_dataset;

constexpr std::uint64_t kBins = 8;

core::ReproducibilityDensity build(const core::NormalizedDataset& dataset, double axis_maximum,
                                   std::uint64_t bins = kBins) {
  auto density = build_reproducibility_density(dataset, Branch::curated, bins, axis_maximum, {});
  EXPECT_TRUE(density) << density.error().message();
  return density.value_or(core::ReproducibilityDensity{});
}

std::uint64_t cell(const core::ReproducibilityDensity& density, std::uint64_t x, std::uint64_t y) {
  return density.counts.at(y * density.bins + x);
}

TEST(ReproducibilityDensity, PairsLabelsInTextOrderWithinTreatmentsAcrossBatches) {
  // Labels "1", "10", "2" pair as (1, 10), (1, 2), (10, 2); x always from the earlier label. Each plate
  // holds one value that names its label, so every count lands in a distinct cell.
  const auto dataset = make_dataset({{"c", std::nullopt, "P1", "b1", "1", 1, 1, {1}},
                                     {"c", std::nullopt, "P1", "b2", "1", 1, 1, {1}},  // second batch, same label
                                     {"c", std::nullopt, "P1", "b1", "10", 1, 1, {7}},
                                     {"c", std::nullopt, "P1", "b1", "2", 1, 1, {4}},
                                     {"c", std::nullopt, "P2", "b1", "2", 1, 1, {4}},  // no partner in P2
                                     {"d", std::nullopt, "P1", "b1", "10", 1, 1, {7}}});
  const auto density = build(dataset, 8.0);
  EXPECT_EQ(density.counts.size(), 64u);
  EXPECT_EQ(cell(density, 1, 7), 2u);  // (1, 10): two batches of label 1 against one plate
  EXPECT_EQ(cell(density, 1, 4), 2u);  // (1, 2)
  EXPECT_EQ(cell(density, 7, 4), 1u);  // (10, 2)
  EXPECT_EQ(density.plotted_observation_count, 5u);
  EXPECT_EQ(std::accumulate(density.counts.begin(), density.counts.end(), std::uint64_t{0}), 5u);
  EXPECT_EQ(density.maximum_pixel_count, 2u);
  EXPECT_EQ(density.branch, Branch::curated);
  EXPECT_EQ(density.bins, kBins);
}

TEST(ReproducibilityDensity, CellRuleAndDroppedValues) {
  // Two replicate plates, one position per case; the axis maximum is 4.
  const struct {
    double x;
    double y;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> cell;
  } cases[] = {
      {4.0, 0.0, std::pair{7u, 0u}},   // the axis maximum falls into the last cell
      {-0.0, 0.5, std::pair{0u, 1u}},  // negative zero counts as 0
      {3.9999, 2.0, std::pair{7u, 4u}},
      {4.0000001, 1.0, std::nullopt},  // above the axis maximum
      {-0.5, 1.0, std::nullopt},
      {1.0, kNone, std::nullopt},      // absent on one plate
  };
  for (const auto& c : cases) {
    const auto dataset = make_dataset({{"c", std::nullopt, "P1", "b1", "A", 1, 1, {c.x}},
                                       {"c", std::nullopt, "P1", "b1", "B", 1, 1, {c.y}}});
    const auto density = build(dataset, 4.0);
    SCOPED_TRACE(::testing::Message() << c.x << ", " << c.y);
    if (c.cell) {
      EXPECT_EQ(cell(density, c.cell->first, c.cell->second), 1u);
      EXPECT_EQ(density.plotted_observation_count, 1u);
    } else {
      EXPECT_EQ(density.plotted_observation_count, 0u);
      EXPECT_EQ(density.maximum_pixel_count, 0u);
    }
  }
}

TEST(ReproducibilityDensity, PairsOnlyPlatesOfEqualDimensions) {
  const auto dataset = make_dataset({{"c", std::nullopt, "P1", "b1", "A", 1, 2, {1, 2}},
                                     {"c", std::nullopt, "P1", "b1", "B", 2, 1, {1, 2}},
                                     {"c", std::nullopt, "P1", "b2", "B", 1, 2, {1, kNone}}});
  const auto density = build(dataset, 2.0);
  EXPECT_EQ(density.plotted_observation_count, 1u);  // only the 1 x 2 pair, only its first position
  EXPECT_EQ(cell(density, 4, 4), 1u);
}

TEST(ReproducibilityDensity, SingleLabelPlotsNothingButKeepsTheStatistics) {
  core::ReproducibilityStatistics statistics;
  statistics.observation_count = 12;
  statistics.pearson_r = 0.5;
  const auto dataset = make_dataset({{"c", std::nullopt, "P1", "b1", "A", 1, 1, {1}},
                                     {"c", std::nullopt, "P1", "b2", "A", 1, 1, {1}}});
  const auto density = build_reproducibility_density(dataset, Branch::original, 128, 1.0, statistics);
  ASSERT_TRUE(density);
  EXPECT_EQ(density->counts, std::vector<std::uint64_t>(128 * 128, 0));
  EXPECT_EQ(density->maximum_pixel_count, 0u);
  EXPECT_EQ(density->statistics, statistics);
}

TEST(ReproducibilityDensity, AxisMaximumIsTheLargestFiniteValueAtLeastEpsilon) {
  constexpr double kEpsilon = 2.220446049250313e-16;
  EXPECT_EQ(reproducibility_axis_maximum(make_dataset({}).data), kEpsilon);
  EXPECT_EQ(reproducibility_axis_maximum(make_dataset({{"c", std::nullopt, "P1", "b", "A", 1, 2, {-3, kNone}}}).data),
            kEpsilon);
  EXPECT_EQ(reproducibility_axis_maximum(
                make_dataset({{"c", std::nullopt, "P1", "b", "A", 1, 2, {2.5, -9}},
                              {"c", std::nullopt, "P1", "b", "B", 1, 2, {kNone, 0.25}}})
                    .data),
            2.5);
}

TEST(ReproducibilityDensity, RefusesGridsOutsideTheRangeAndInvalidDatasets) {
  const auto dataset = make_dataset({{"c", std::nullopt, "P1", "b1", "A", 1, 1, {1}}});
  for (const std::uint64_t bins : {std::uint64_t{7}, std::uint64_t{129}, std::numeric_limits<std::uint64_t>::max()}) {
    const auto density = build_reproducibility_density(dataset, Branch::original, bins, 1.0, {});
    ASSERT_FALSE(density);
    EXPECT_EQ(density.error().message(),
              "invalid configuration: reproducibility-density bins must be between 8 and 128");
  }
  auto duplicated = make_dataset({{"c", std::nullopt, "P1", "b1", "A", 1, 1, {1}},
                                  {"c", std::nullopt, "P1", "b1", "A", 1, 1, {1}}});
  EXPECT_FALSE(build_reproducibility_density(duplicated, Branch::original, kBins, 1.0, {}));
}

}  // namespace
}  // namespace reproducibility_density_test
}  // namespace tarvix::project
