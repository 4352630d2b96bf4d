// The checks of a dataset's plates for a reader that meets them one at a time and never holds them
// all: the same checks, in the same order, with the same first failure as validate_dataset_data.
// Thread-safety: a walk belongs to one thread.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "core/domain/dataset.hpp"

namespace tarvix::core {

// The plates are met in the dataset's order; their keys, in the same order, are given beforehand and must
// outlive the walk. The first failure of check() is the one validate_dataset_data would give.
class DatasetPlateWalk {
 public:
  DatasetPlateWalk(std::string_view phenotype, std::span<const PlateKey> keys);
  ~DatasetPlateWalk();
  DatasetPlateWalk(const DatasetPlateWalk&) = delete;
  DatasetPlateWalk& operator=(const DatasetPlateWalk&) = delete;

  // The next plate, whose key is the next of the keys.
  Result<void> check(const Plate& plate);

 private:
  struct Seen;
  std::string_view phenotype_;
  std::span<const PlateKey> keys_;
  std::size_t next_ = 0;
  std::unique_ptr<Seen> seen_;  // the keys met so far, unless they are known to be distinct
};

}  // namespace tarvix::core
