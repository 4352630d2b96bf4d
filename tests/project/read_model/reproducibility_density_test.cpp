/*
 * Checks how replicate plates are paired and counted into a square density grid. The first tests
 * build small datasets in memory whose values are chosen so that the target cell can be worked out
 * by hand. The last one writes normalized caches to a project folder and requires the view derived
 * from them to equal the grids built from the whole datasets. In both cases the axis runs from 0
 * to a maximum passed in or taken from the original branch, and pairs with a value off the axis
 * are not counted.
 */
#include "project/read_model/reproducibility_density.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>

#include "core/native/dataset_cache.hpp"
#include "tests/core/score/score_fixtures.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace reproducibility_density_test {
namespace {

using testing::kNone;
using testing::make_dataset;

// The smallest grid allowed. With an axis maximum of 8.0 each cell is one unit wide, so a whole
// value below 8 is also its cell's index.
constexpr std::uint64_t kBins = 8;

// On failure the test is marked failed and a default density comes back, so the caller can go on
// without reading the value of a failed result.
core::ReproducibilityDensity build(const core::NormalizedDataset& dataset, double axis_maximum,
                                   std::uint64_t bins = kBins) {
  auto density = build_reproducibility_density(dataset, Branch::curated, bins, axis_maximum, {});
  EXPECT_TRUE(density) << density.error().message();
  return density.value_or(core::ReproducibilityDensity{});
}

// Cells are stored row by row with y as the row: x = 1, y = 7 on 8 bins is element 7 * 8 + 1 = 57.
// The at call throws if the grid is smaller than expected.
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
  // As text, "1" < "10" < "2", so label 10 supplies y here and x in the pair (10, 2).
  EXPECT_EQ(cell(density, 1, 7), 2u);  // (1, 10): two batches of label 1 against one plate
  EXPECT_EQ(cell(density, 1, 4), 2u);  // (1, 2)
  EXPECT_EQ(cell(density, 7, 4), 1u);  // (10, 2)
  // 2 + 2 + 1 = 5. Label 2 in P2 and the plate of treatment "d" have no partner and add nothing.
  EXPECT_EQ(density.plotted_observation_count, 5u);
  EXPECT_EQ(std::accumulate(density.counts.begin(), density.counts.end(), std::uint64_t{0}), 5u);
  EXPECT_EQ(density.maximum_pixel_count, 2u);
  EXPECT_EQ(density.branch, Branch::curated);
  EXPECT_EQ(density.bins, kBins);
}

TEST(ReproducibilityDensity, CellRuleAndDroppedValues) {
  // Two replicate plates, one position per case; the axis maximum is 4.
  const struct {
    // A value's cell is value / 4 * 8, rounded down: 2.0 gives 4, and 3.9999 gives 7.9998 and so
    // 7. The maximum itself would give 8, one past the end, and is put into cell 7. An empty cell
    // means that the pair is dropped.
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
    // Label A sorts before B, so the first plate supplies x and the second y.
    const auto dataset = make_dataset({{"c", std::nullopt, "P1", "b1", "A", 1, 1, {c.x}},
                                       {"c", std::nullopt, "P1", "b1", "B", 1, 1, {c.y}}});
    const auto density = build(dataset, 4.0);
    SCOPED_TRACE(::testing::Message() << c.x << ", " << c.y);
    if (c.cell) {
      EXPECT_EQ(cell(density, c.cell->first, c.cell->second), 1u);
      EXPECT_EQ(density.plotted_observation_count, 1u);
    } else {
      // One unusable value drops the whole pair, even when the other coordinate would fit.
      EXPECT_EQ(density.plotted_observation_count, 0u);
      EXPECT_EQ(density.maximum_pixel_count, 0u);
    }
  }
}

TEST(ReproducibilityDensity, PairsOnlyPlatesOfEqualDimensions) {
  // The 1 x 2 and 2 x 1 plates hold the same number of values, so comparing sizes alone would pair
  // them. The 1 x 2 plate of label B is in another batch and still matches.
  const auto dataset = make_dataset({{"c", std::nullopt, "P1", "b1", "A", 1, 2, {1, 2}},
                                     {"c", std::nullopt, "P1", "b1", "B", 2, 1, {1, 2}},
                                     {"c", std::nullopt, "P1", "b2", "B", 1, 2, {1, kNone}}});
  const auto density = build(dataset, 2.0);
  EXPECT_EQ(density.plotted_observation_count, 1u);  // only the 1 x 2 pair, only its first position
  // The value 1 on an axis of 2 gives 1 / 2 * 8 = 4 in both directions. Had the 2 x 1 plate been
  // paired as well, this cell would hold 2.
  EXPECT_EQ(cell(density, 4, 4), 1u);
}

TEST(ReproducibilityDensity, SingleLabelPlotsNothingButKeepsTheStatistics) {
  core::ReproducibilityStatistics statistics;
  statistics.observation_count = 12;
  statistics.pearson_r = 0.5;
  // Plates with the same label do not pair with each other, even across batches, so nothing is
  // plotted.
  const auto dataset = make_dataset({{"c", std::nullopt, "P1", "b1", "A", 1, 1, {1}},
                                     {"c", std::nullopt, "P1", "b2", "A", 1, 1, {1}}});
  const auto density = build_reproducibility_density(dataset, Branch::original, 128, 1.0, statistics);
  ASSERT_TRUE(density);
  // The grid keeps its full size of 128 * 128 cells when empty, and the statistics are passed
  // through unchanged.
  EXPECT_EQ(density->counts, std::vector<std::uint64_t>(128 * 128, 0));
  EXPECT_EQ(density->maximum_pixel_count, 0u);
  EXPECT_EQ(density->statistics, statistics);
}

TEST(ReproducibilityDensity, AxisMaximumIsTheLargestFiniteValueAtLeastEpsilon) {
  // This is the double machine epsilon. As a lower limit it keeps the axis longer than zero when
  // the dataset is empty or has no positive value.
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
  // 7 and 129 are the nearest values outside the range. The largest 64-bit value would overflow
  // when squared for the grid size, so the range has to be checked before anything is allocated.
  for (const std::uint64_t bins : {std::uint64_t{7}, std::uint64_t{129}, std::numeric_limits<std::uint64_t>::max()}) {
    const auto density = build_reproducibility_density(dataset, Branch::original, bins, 1.0, {});
    ASSERT_FALSE(density);
    EXPECT_EQ(density.error().message(),
              "invalid configuration: reproducibility-density bins must be between 8 and 128");
  }
  // Two plates share the same key, which makes the dataset invalid whatever the grid.
  auto duplicated = make_dataset({{"c", std::nullopt, "P1", "b1", "A", 1, 1, {1}},
                                  {"c", std::nullopt, "P1", "b1", "A", 1, 1, {1}}});
  EXPECT_FALSE(build_reproducibility_density(duplicated, Branch::original, kBins, 1.0, {}));
}

// Plates of 72 x 72 positions, more than a pair's values read at once, so every pair is counted across
// a read boundary; labels in three batches and two sources, values absent, negative and above the
// original's largest value here and there.
core::NormalizedDataset wide_screen(double scale, bool keys_in_order) {
  std::vector<testing::PlateSpec> specs;
  for (const char* source : {"P1", "P2"}) {
    for (const char* batch : {"b1", "b2", "b3"}) {
      for (const char* label : {"1", "10", "2"}) {
        std::vector<double> values(72 * 72);
        for (std::size_t k = 0; k < values.size(); ++k) {
          // The number of specs so far is the index of the current plate, from 0 to 17, so it
          // shifts the pattern and no two plates line up value for value.
          const std::size_t seed = k * 31 + specs.size() * 17;
          // The order of the tests matters: a multiple of both 11 and 13 is absent, not -1. The
          // rest lie between 0 and 96 times scale; seed 124, for example, gives 27 * scale.
          values[k] = seed % 11 == 0 ? kNone : seed % 13 == 0 ? -1.0 : scale * static_cast<double>(seed % 97);
        }
        specs.push_back({"c", std::nullopt, source, batch, label, 72, 72, values});
      }
    }
  }
  auto dataset = make_dataset(specs);
  const auto by_key = [](const core::Plate& a, const core::Plate& b) { return a.key < b.key; };
  // Sorting first gives a known order, so swapping the first and last plate below is certain to
  // break it.
  std::sort(dataset.data.plates.begin(), dataset.data.plates.end(), by_key);
  if (!keys_in_order) std::swap(dataset.data.plates.front(), dataset.data.plates.back());
  return dataset;
}

// A temporary project that holds just the files the density view reads. The folder goes away
// together with the object.
struct DensityProject {
  testing::ScratchDir dir;

  std::filesystem::path cache(const char* branch) const {
    return dir.path() / "artifacts" / (std::string(branch) + "-normalized.tarvix");
  }
  void write(const char* branch, const core::StoredDataset& stored) const {
    std::filesystem::create_directories(cache(branch).parent_path());
    ASSERT_TRUE(core::write_dataset_cache(platform::Location::outside(cache(branch).string()), stored, true));
  }
  Result<core::ReproducibilityDensityView> derive(std::uint64_t bins) const {
    return derive_reproducibility_density(reproducibility_density_cache_view(tarvix::testing::opened_root(dir.path())),
                                          bins);
  }
};

TEST(ReproducibilityDensity, TheViewOfAProjectCountsWhatTheWholeDatasetsGive) {
  core::ReproducibilityResult result;
  // The two halves are given different values, so mixing up before (original) and after (curated)
  // would show in the comparisons below.
  result.before.observation_count = 9;
  result.after.pearson_r = 0.5;
  // Plates stored out of key order must give the same counts as the in-memory build.
  for (const bool keys_in_order : {true, false}) {
    SCOPED_TRACE(keys_in_order ? "keys in order" : "keys out of order");
    DensityProject project;
    std::filesystem::create_directories(project.dir.path() / "qc");
    ASSERT_TRUE(core::write_reproducibility_result_file(
        platform::Location::outside((project.dir.path() / "qc/reproducibility.tarvixb").string()), result, false));
    const core::NormalizedDataset original = wide_screen(1.0, keys_in_order);
    // Scaled by 1.5, the curated values reach up to 144, beyond the original's 96, so some curated
    // pairs must fall off the shared axis.
    const core::NormalizedDataset curated = wide_screen(1.5, keys_in_order);
    project.write("original", core::build_normalized_stored_dataset(original, core::ArtifactProvenance{}));
    project.write("curated", core::build_normalized_stored_dataset(curated, core::ArtifactProvenance{}));
    const auto view = project.derive(64);
    ASSERT_TRUE(view) << view.error().message();

    // The maximum comes from the original dataset alone and is used for both branches, so that
    // their grids can be compared cell by cell.
    const double axis_maximum = reproducibility_axis_maximum(original.data);
    EXPECT_EQ(view->axis_maximum, axis_maximum);
    // The largest remainder of a division by 97 is 96, times the scale of 1.0.
    EXPECT_EQ(view->axis_maximum, 96.0);
    const auto whole_original = build_reproducibility_density(original, Branch::original, 64, axis_maximum, result.before);
    const auto whole_curated = build_reproducibility_density(curated, Branch::curated, 64, axis_maximum, result.after);
    ASSERT_TRUE(whole_original && whole_curated);
    // Two empty grids would also be equal, so there must be something to count.
    EXPECT_GT(whole_original->plotted_observation_count, 0u);
    EXPECT_EQ(view->original, *whole_original);
    EXPECT_EQ(view->curated, *whole_curated);

    // A cache a read refuses is refused with the read's error.
    project.write("curated", core::build_imported_stored_dataset(core::ImportedDataset{curated.data},
                                                                 core::AnalysisProfile::quorvane_compatible_v1,
                                                                 std::nullopt, core::ArtifactProvenance{}));
    const auto refused = project.derive(64);
    // Reading the same cache directly supplies the expected message, so the test does not depend
    // on its wording.
    const auto read = core::read_normalized_dataset_cache(platform::Location::outside(project.cache("curated").string()));
    ASSERT_FALSE(refused.has_value());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(refused.error().message(), read.error().message());
  }
}

}  // namespace
}  // namespace reproducibility_density_test
}  // namespace tarvix::project
