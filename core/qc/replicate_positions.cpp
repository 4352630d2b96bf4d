/*
 * Turns one shared position number into an index in each replicate plate's own value list,
 * directly for equal plates and through row and column for unequal ones.
 */
#include "core/qc/replicate_positions.hpp"

#include <algorithm>

namespace tarvix::core {

ReplicatePositions::ReplicatePositions(std::span<const Plate* const> members) : members_(members) {
  std::size_t longest = 0;
  std::size_t grid_rows = 0;
  for (const Plate* plate : members) {
    same_dimensions_ = same_dimensions_ && plate->dimensions == members.front()->dimensions;
    longest = std::max(longest, plate->values.size());
    grid_rows = std::max<std::size_t>(grid_rows, plate->dimensions.rows);
    grid_columns_ = std::max<std::size_t>(grid_columns_, plate->dimensions.columns);
  }
  // A 2x3 and a 3x2 plate share a 3x3 grid, so 9 positions.
  position_count_ = same_dimensions_ ? longest : grid_rows * grid_columns_;
}

std::optional<std::size_t> ReplicatePositions::index_in(std::size_t member, std::size_t position) const {
  const Plate& plate = *members_[member];
  std::size_t index = position;
  if (!same_dimensions_) {
    // On that 3x3 grid position 4 is row 1, column 1: index 4 in the 2x3 plate, index 3 in the 3x2
    // one.
    const std::size_t row = position / grid_columns_;
    const std::size_t column = position % grid_columns_;
    if (row >= plate.dimensions.rows || column >= plate.dimensions.columns) return std::nullopt;
    index = row * plate.dimensions.columns + column;
  }
  if (index >= plate.values.size()) return std::nullopt;
  return index;
}

}  // namespace tarvix::core
