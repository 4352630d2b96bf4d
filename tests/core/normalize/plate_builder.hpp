// Builds plates for the normalization tests from a function of (row, column).
// Thread-safety: plain functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/domain/dataset.hpp"

namespace tarvix::testing {

using ValueAt = std::function<std::optional<double>(int row, int column)>;

// Plates meant as replicates of one group differ here in batch or replicate, while condition,
// detail and source plate stay equal.
inline core::PlateKey plate_key(std::string condition, std::string source_plate = "p1", std::string batch = "b1",
                                std::string replicate = "r1", std::optional<std::string> detail = std::nullopt) {
  return core::PlateKey{{std::move(condition)}, std::move(detail), {std::move(source_plate)}, {std::move(batch)},
                        {std::move(replicate)}};
}

// Calls value_at once per well with 1-based coordinates, row by row, so a callback that counts its
// calls can rely on row-major order.
inline core::Plate build_plate(core::PlateKey key, std::uint16_t rows, std::uint16_t columns, const ValueAt& value_at) {
  core::Plate plate{std::move(key), {rows, columns}, "size", {}, {}, std::nullopt};
  for (int row = 1; row <= rows; ++row)
    for (int column = 1; column <= columns; ++column) plate.values.push_back(value_at(row, column));
  return plate;
}

// Leaves out two lines on each side: 8 x 12 keeps rows 3 to 6 and columns 3 to 10, 32 wells.
inline bool is_interior(const core::Plate& plate, int row, int column) {
  return row >= 3 && row <= plate.dimensions.rows - 2 && column >= 3 && column <= plate.dimensions.columns - 2;
}

// Coordinates are 1-based and not range-checked; (2, 1) with 12 columns reads index 12.
inline std::optional<double> value_of(const core::Plate& plate, int row, int column) {
  return plate.values[static_cast<std::size_t>((row - 1) * plate.dimensions.columns + (column - 1))];
}

}  // namespace tarvix::testing
