/*
 * Counts pairs of replicate values into a square grid of cells, by one of two routes that share
 * the pairing, cell and finishing steps. The in-memory route validates a whole dataset and reads
 * values from its plates. The file route first walks each cache, keeping plate keys, dimensions
 * and value positions, and then reads the values back in blocks for one plate pair at a time. The
 * walk has to come first because it also finds the largest original value, which sets the axis
 * both branches are counted on. Either route ends by recording the fullest cell.
 */
#include "project/read_model/reproducibility_density.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/domain/dataset.hpp"
#include "core/native/dataset_cache.hpp"
#include "core/reproducibility/replicate_reproducibility.hpp"

namespace tarvix::project {
namespace {

using core::Plate;

// Both values finite, not negative (-0.0 counts as 0) and not above the axis maximum.
bool plottable(double value, double axis_maximum) {
  return std::isfinite(value) && value >= 0.0 && value <= axis_maximum;
}

// Maps a plottable value to its cell; the axis maximum must be above 0 and `bins` at least 1. With
// maximum 2.0 and 8 bins, 0.5 scales to 2 and lands in cell 2, while 2.0 scales to 8, one past the
// end, and is put in cell 7 by the clamp.
std::uint64_t cell_of(double value, double axis_maximum, std::uint64_t bins) {
  const double scaled = value / axis_maximum * static_cast<double>(bins);
  const auto cell = static_cast<std::uint64_t>(std::floor(scaled));
  return std::min(cell, bins - 1);
}

// Both values must pass before anything is counted, so the sum of all cells stays equal to
// plotted_observation_count.
void count_value_pair(double x, double y, double axis_maximum, core::ReproducibilityDensity& density) {
  if (!plottable(x, axis_maximum) || !plottable(y, axis_maximum)) return;
  const std::uint64_t column = cell_of(x, axis_maximum, density.bins);
  const std::uint64_t row = cell_of(y, axis_maximum, density.bins);
  // The grid is stored row by row, with y choosing the row: with 8 bins, column 2 of row 3 is
  // index 3 * 8 + 2 = 26.
  ++density.counts[row * density.bins + column];
  ++density.plotted_observation_count;
}

// Pairs values by position index, which means the same well on both plates only when the
// dimensions agree; other pairs add nothing and are no error. The shorter value list bounds the
// loop.
void count_plate_pair(const Plate& a, const Plate& b, double axis_maximum, core::ReproducibilityDensity& density) {
  if (a.dimensions != b.dimensions) return;
  const std::size_t positions = std::min(a.values.size(), b.values.size());
  for (std::size_t k = 0; k < positions; ++k) {
    if (!a.values[k] || !b.values[k]) continue;
    count_value_pair(*a.values[k], *b.values[k], axis_maximum, density);
  }
}

// Raises a running maximum and leaves it unchanged for absent, infinite, NaN or smaller values.
// Callers start from 0, so a dataset of negative values yields 0.
double raise_to_largest_value(double maximum, const Plate& plate) {
  for (const std::optional<double>& value : plate.values)
    if (value && std::isfinite(*value)) maximum = std::max(maximum, *value);
  return maximum;
}

// Keeps the division in cell_of defined. A dataset without a positive value would give 0 / 0, and
// converting the NaN to an integer is undefined; with epsilon as the maximum, a value of 0 lands
// in cell 0.
double at_least_epsilon(double maximum) { return std::max(maximum, std::numeric_limits<double>::epsilon()); }

Result<core::ReproducibilityDensity> empty_density(Branch branch, std::uint64_t bins,
                                                   const core::ReproducibilityStatistics& statistics) {
  // The range check precedes the allocation: it keeps bins * bins at 16384 or less, and it
  // guarantees the non-empty grid that finish_density relies on.
  if (bins < kMinReproducibilityDensityBins || bins > kMaxReproducibilityDensityBins)
    return std::unexpected(
        CoreError::invalid_configuration("reproducibility-density bins must be between 8 and 128"));
  core::ReproducibilityDensity density;
  density.branch = branch;
  density.bins = bins;
  density.statistics = statistics;
  density.counts.assign(bins * bins, 0);
  return density;
}

// Every pair of plates whose replicate labels differ (a from the bytewise smaller label) within each
// treatment; stops at the first failure of `count`.
template <typename CountPair>
Result<void> for_each_replicate_pair(const core::DatasetData& data, const CountPair& count) {
  const core::ReplicatePlateIndex index = core::index_replicate_plates(data);
  for (std::size_t i = 0; i < index.labels.size(); ++i) {
    // Starting j after i visits each two labels once and does not pair a label with itself: three
    // labels give (0,1), (0,2) and (1,2). Which plate supplies x follows from the order of
    // index.labels.
    for (std::size_t j = i + 1; j < index.labels.size(); ++j) {
      for (const auto& [group, plates_by_label] : index.groups) {
        const auto first = plates_by_label.find(index.labels[i]);
        const auto second = plates_by_label.find(index.labels[j]);
        // A treatment that lacks one of the two labels has nothing to pair and is passed over.
        if (first == plates_by_label.end() || second == plates_by_label.end()) continue;
        // Every plate of one label meets every plate of the other, so 2 and 3 plates make 6 pairs.
        for (const Plate* a : first->second)
          for (const Plate* b : second->second) TARVIX_TRY(count(*a, *b));
      }
    }
  }
  return {};
}

// Must run after the last pair is counted. The maximum is 0 when no pair was plottable.
void finish_density(core::ReproducibilityDensity& density) {
  density.maximum_pixel_count = *std::max_element(density.counts.begin(), density.counts.end());
}

// ---- Over a dataset cache, plate by plate ----

// A normalized cache met plate by plate: its plates without their values, for pairing, and where each
// plate's values lie in the file, to be read back a pair at a time.
struct WalkedDataset {
  std::unique_ptr<core::CheckedDatasetCache> cache;
  core::DatasetData plates;                  // values left out
  std::vector<std::uint64_t> values_at;      // by plate
  std::vector<std::uint64_t> value_counts;   // by plate
  double largest_value = 0.0;                // of the present finite values, from 0
};

// Opens the cache and records, for each plate handed to the callback, what is needed to find its
// values again. Entry k of `dimensions`, values_at and value_counts must describe the same plate
// as key k.
Result<WalkedDataset> walk_normalized_cache(const platform::Location& path) {
  WalkedDataset walked;
  std::vector<core::PlateDimensions> dimensions;
  // The callback runs while the cache is being opened, before walked.cache is assigned, so it must
  // not use that pointer.
  walked.cache = TARVIX_TRY(core::CheckedDatasetCache::open_normalized(path, [&](const Plate& plate,
                                                                                 std::uint64_t values_position) {
    walked.largest_value = raise_to_largest_value(walked.largest_value, plate);
    dimensions.push_back(plate.dimensions);
    walked.values_at.push_back(values_position);
    walked.value_counts.push_back(plate.values.size());
  }));
  // The outline holds the plates' keys in the order they were met.
  std::vector<core::PlateKey> keys = walked.cache->take_outline().plate_keys;
  // The loop below indexes `dimensions` by key, so unequal counts would read past its end or pair
  // keys with foreign plates.
  if (keys.size() != dimensions.size())
    return std::unexpected(CoreError::internal_invariant("a checked cache's plates differ from its outline"));
  walked.plates.plates.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    walked.plates.plates.push_back(Plate{std::move(keys[i]), dimensions[i], {}, {}, {}, {}});
  walked.cache->rest();
  return walked;
}

// The values of a pair are read side by side this many at a time.
constexpr std::size_t kValuesPerRead = 4096;

// Both plates must be elements of walked.plates.plates: their index is taken from their address,
// and a copy of a plate would give a meaningless index.
Result<void> count_walked_pair(WalkedDataset& walked, const Plate& a, const Plate& b, double axis_maximum,
                               core::ReproducibilityDensity& density) {
  if (a.dimensions != b.dimensions) return {};
  const auto plate_a = static_cast<std::size_t>(&a - walked.plates.plates.data());
  const auto plate_b = static_cast<std::size_t>(&b - walked.plates.plates.data());
  const std::uint64_t positions = std::min(walked.value_counts[plate_a], walked.value_counts[plate_b]);
  std::vector<double> xs(kValuesPerRead), ys(kValuesPerRead);
  // Reads in blocks so that memory stays bounded: 10000 positions are read as 4096, 4096 and 1808.
  for (std::uint64_t first = 0; first < positions; first += kValuesPerRead) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kValuesPerRead, positions - first));
    // Offsets are in bytes, 8 to a value, so the second block starts 32768 bytes after the plate's
    // first value.
    TARVIX_TRY(walked.cache->read_values(walked.values_at[plate_a] + first * 8, std::span(xs).first(count)));
    TARVIX_TRY(walked.cache->read_values(walked.values_at[plate_b] + first * 8, std::span(ys).first(count)));
    // An absent value is stored as NaN, which is never plottable.
    for (std::size_t k = 0; k < count; ++k) count_value_pair(xs[k], ys[k], axis_maximum, density);
  }
  return {};
}

Result<core::ReproducibilityDensity> count_walked_density(WalkedDataset& walked, Branch branch, std::uint64_t bins,
                                                          double axis_maximum,
                                                          const core::ReproducibilityStatistics& statistics) {
  core::ReproducibilityDensity density = TARVIX_TRY(empty_density(branch, bins, statistics));
  TARVIX_TRY(for_each_replicate_pair(walked.plates, [&](const Plate& a, const Plate& b) {
    return count_walked_pair(walked, a, b, axis_maximum, density);
  }));
  walked.cache->rest();
  finish_density(density);
  return density;
}

}  // namespace

// Applies the same raising rule and lower bound as the cache walk, so both routes arrive at the
// same axis for the same values.
double reproducibility_axis_maximum(const core::DatasetData& data) {
  double maximum = 0.0;
  for (const Plate& plate : data.plates) maximum = raise_to_largest_value(maximum, plate);
  return at_least_epsilon(maximum);
}

Result<core::ReproducibilityDensity> build_reproducibility_density(const core::NormalizedDataset& dataset,
                                                                   Branch branch, std::uint64_t bins,
                                                                   double axis_maximum,
                                                                   const core::ReproducibilityStatistics& statistics) {
  // A bin count out of range is reported ahead of any validation error of the dataset.
  core::ReproducibilityDensity density = TARVIX_TRY(empty_density(branch, bins, statistics));
  TARVIX_TRY(core::validate_dataset_data(dataset.data));
  TARVIX_TRY(for_each_replicate_pair(dataset.data, [&](const Plate& a, const Plate& b) -> Result<void> {
    count_plate_pair(a, b, axis_maximum, density);
    return {};
  }));
  finish_density(density);
  return density;
}

Result<core::ReproducibilityDensityView> derive_reproducibility_density(const CacheView& view, std::uint64_t bins) {
  const auto result_path = TARVIX_TRY(resolve_cache_view_record(view, ArtifactId{ArtifactKind::ReproducibilityFile}));
  const core::ReproducibilityResult result = TARVIX_TRY(core::read_reproducibility_result_file(result_path));
  // Each cache is checked as a read checks it, then its pairs are counted from the file, so neither
  // dataset is ever held whole.
  const auto original_path =
      TARVIX_TRY(resolve_cache_view_record(view, ArtifactId{ArtifactKind::NormalizedCache, Branch::original}));
  WalkedDataset original = TARVIX_TRY(walk_normalized_cache(original_path));
  const auto curated_path =
      TARVIX_TRY(resolve_cache_view_record(view, ArtifactId{ArtifactKind::NormalizedCache, Branch::curated}));
  WalkedDataset curated = TARVIX_TRY(walk_normalized_cache(curated_path));

  core::ReproducibilityDensityView density_view;
  density_view.axis_minimum = 0.0;
  // Curated data does not widen the axis: if the original maximum is 3.0, a curated pair holding
  // 3.5 is left out of the curated grid.
  density_view.axis_maximum = at_least_epsilon(original.largest_value);
  density_view.original = TARVIX_TRY(
      count_walked_density(original, Branch::original, bins, density_view.axis_maximum, result.before));
  density_view.curated = TARVIX_TRY(
      count_walked_density(curated, Branch::curated, bins, density_view.axis_maximum, result.after));
  return density_view;
}

}  // namespace tarvix::project
