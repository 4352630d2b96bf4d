#include "project/read_model/reproducibility_density.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/domain/dataset.hpp"
#include "core/reproducibility/replicate_reproducibility.hpp"

namespace tarvix::project {
namespace {

using core::Plate;

// Both values finite, not negative (-0.0 counts as 0) and not above the axis maximum.
bool plottable(double value, double axis_maximum) {
  return std::isfinite(value) && value >= 0.0 && value <= axis_maximum;
}

std::uint64_t cell_of(double value, double axis_maximum, std::uint64_t bins) {
  const double scaled = value / axis_maximum * static_cast<double>(bins);
  const auto cell = static_cast<std::uint64_t>(std::floor(scaled));
  return std::min(cell, bins - 1);
}

void count_plate_pair(const Plate& a, const Plate& b, double axis_maximum, core::ReproducibilityDensity& density) {
  if (a.dimensions != b.dimensions) return;
  const std::size_t positions = std::min(a.values.size(), b.values.size());
  for (std::size_t k = 0; k < positions; ++k) {
    if (!a.values[k] || !b.values[k]) continue;
    const double x = *a.values[k];
    const double y = *b.values[k];
    if (!plottable(x, axis_maximum) || !plottable(y, axis_maximum)) continue;
    const std::uint64_t column = cell_of(x, axis_maximum, density.bins);
    const std::uint64_t row = cell_of(y, axis_maximum, density.bins);
    ++density.counts[row * density.bins + column];
    ++density.plotted_observation_count;
  }
}

}  // namespace

double reproducibility_axis_maximum(const core::DatasetData& data) {
  double maximum = 0.0;
  for (const Plate& plate : data.plates)
    for (const std::optional<double>& value : plate.values)
      if (value && std::isfinite(*value)) maximum = std::max(maximum, *value);
  return std::max(maximum, std::numeric_limits<double>::epsilon());
}

Result<core::ReproducibilityDensity> build_reproducibility_density(const core::NormalizedDataset& dataset,
                                                                   Branch branch, std::uint64_t bins,
                                                                   double axis_maximum,
                                                                   const core::ReproducibilityStatistics& statistics) {
  if (bins < kMinReproducibilityDensityBins || bins > kMaxReproducibilityDensityBins)
    return std::unexpected(
        CoreError::invalid_configuration("reproducibility-density bins must be between 8 and 128"));
  TARVIX_TRY(core::validate_dataset_data(dataset.data));
  core::ReproducibilityDensity density;
  density.branch = branch;
  density.bins = bins;
  density.statistics = statistics;
  density.counts.assign(bins * bins, 0);

  const core::ReplicatePlateIndex index = core::index_replicate_plates(dataset.data);
  for (std::size_t i = 0; i < index.labels.size(); ++i) {
    for (std::size_t j = i + 1; j < index.labels.size(); ++j) {
      for (const auto& [group, plates_by_label] : index.groups) {
        const auto first = plates_by_label.find(index.labels[i]);
        const auto second = plates_by_label.find(index.labels[j]);
        if (first == plates_by_label.end() || second == plates_by_label.end()) continue;
        for (const Plate* a : first->second)
          for (const Plate* b : second->second) count_plate_pair(*a, *b, axis_maximum, density);
      }
    }
  }
  density.maximum_pixel_count = *std::max_element(density.counts.begin(), density.counts.end());
  return density;
}

Result<core::ReproducibilityDensityView> derive_reproducibility_density(const CacheView& view, std::uint64_t bins) {
  const auto result_path = TARVIX_TRY(resolve_cache_view_record(view, ArtifactId{ArtifactKind::ReproducibilityFile}));
  const core::ReproducibilityResult result = TARVIX_TRY(core::read_reproducibility_result_file(result_path));
  const core::NormalizedDataset original = TARVIX_TRY(read_cache_view_normalized_dataset(view, Branch::original));
  const core::NormalizedDataset curated = TARVIX_TRY(read_cache_view_normalized_dataset(view, Branch::curated));

  core::ReproducibilityDensityView density_view;
  density_view.axis_minimum = 0.0;
  density_view.axis_maximum = reproducibility_axis_maximum(original.data);
  density_view.original = TARVIX_TRY(
      build_reproducibility_density(original, Branch::original, bins, density_view.axis_maximum, result.before));
  density_view.curated = TARVIX_TRY(
      build_reproducibility_density(curated, Branch::curated, bins, density_view.axis_maximum, result.after));
  return density_view;
}

}  // namespace tarvix::project
