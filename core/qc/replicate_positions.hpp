// Matches the positions of replicate plates: the same well is the same (row, column) on every plate,
// also when the plates differ in size, so a value is never compared with a different well that happens
// to share its index in another plate's row-major list. Plates of one size match index by index.
// Thread-safety: a built matcher is read-only and refers to the caller's plates, which must outlive it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/domain/dataset.hpp"

namespace tarvix::core {

class ReplicatePositions {
 public:
  // `members` are the replicate plates in the caller's order; member k below is members[k].
  explicit ReplicatePositions(std::span<const Plate* const> members);

  // Positions run from 0 in row-major order: over the longest value list when the plates share their
  // dimensions, otherwise over the smallest grid holding every plate.
  std::size_t position_count() const { return position_count_; }

  // The index into member k's value list of the given position; absent when the member's plate does
  // not reach it.
  std::optional<std::size_t> index_in(std::size_t member, std::size_t position) const;

 private:
  std::span<const Plate* const> members_;
  bool same_dimensions_ = true;
  std::size_t grid_columns_ = 0;
  std::size_t position_count_ = 0;
};

}  // namespace tarvix::core
