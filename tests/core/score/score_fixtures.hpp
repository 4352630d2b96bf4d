// Small plates and datasets for the scoring tests: plates built from a key's parts and a row-major list
// of values, where NaN stands for a position without a value.
// Thread-safety: plain builders.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/domain/dataset.hpp"
#include "core/stored_dataset/stored_dataset.hpp"

namespace tarvix::testing {

struct PlateSpec {
  std::string condition;
  std::optional<std::string> detail;
  std::string source_plate;
  std::string batch;
  std::string replicate;
  std::uint16_t rows = 1;
  std::uint16_t columns = 1;
  std::vector<double> values;  // NaN: no value
};

inline core::Plate make_plate(const PlateSpec& spec) {
  core::Plate plate;
  plate.key = core::PlateKey{{spec.condition}, spec.detail, {spec.source_plate}, {spec.batch}, {spec.replicate}};
  plate.dimensions = core::PlateDimensions{spec.rows, spec.columns};
  plate.phenotype = "growth";
  for (const double value : spec.values) {
    if (std::isnan(value)) {
      plate.values.emplace_back(std::nullopt);
    } else {
      plate.values.emplace_back(value);
    }
  }
  return plate;
}

inline core::NormalizedDataset make_dataset(const std::vector<PlateSpec>& specs) {
  core::NormalizedDataset dataset;
  dataset.data.phenotype = "growth";
  for (const auto& spec : specs) dataset.data.plates.push_back(make_plate(spec));
  return dataset;
}

inline constexpr double kNone = NAN;

}  // namespace tarvix::testing
