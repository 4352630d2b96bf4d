#include "core/domain/dataset.hpp"

#include <cmath>
#include <fmt/format.h>

namespace tarvix::core {

Result<void> validate_plate_shape(const Plate& plate) {
  const std::uint64_t positions = plate.dimensions.positions();
  if (plate.values.size() != positions) {
    return std::unexpected(CoreError::internal_invariant(fmt::format(
        "plate {} has {} values for {} positions", debug_plate_key(plate.key), plate.values.size(), positions)));
  }
  if (!plate.coordinate_present.empty() && plate.coordinate_present.size() != plate.values.size()) {
    return std::unexpected(CoreError::internal_invariant(
        fmt::format("plate {} has an invalid coordinate-presence mask", debug_plate_key(plate.key))));
  }
  for (const auto& value : plate.values) {
    if (value && !std::isfinite(*value)) {
      return std::unexpected(CoreError::undefined_statistic(
          fmt::format("plate {} contains a non-finite value", debug_plate_key(plate.key))));
    }
  }
  return {};
}

std::uint64_t count_observed_values(const DatasetData& data) {
  std::uint64_t count = 0;
  for (const Plate& plate : data.plates)
    for (const auto& value : plate.values) count += value.has_value() ? 1 : 0;
  return count;
}

std::uint64_t count_observed_values_imported(const ImportedDataset& dataset) {
  return count_observed_values(dataset.data);
}

}  // namespace tarvix::core
