// The zero policy: within a replicate group (plates sharing condition, detail and source plate,
// whatever their batch and replicate), a zero at a position where another replicate holds a non-zero
// value is taken for a failed measurement and reclassified as missing. Replicates are matched by
// (row, column), so plates of different sizes never compare different wells.
// Thread-safety: pure functions over read-only plates; the replicate groups run on the worker pool.
#pragma once

#include <span>
#include <vector>

#include "core/domain/dataset.hpp"
#include "core/domain/diagnostic.hpp"
#include "core/settings/normalization_settings.hpp"

namespace tarvix::core {

struct ZeroPolicyOutcome {
  // One mask per plate in dataset order: under mixed_replicate_zeros_are_missing one entry per value,
  // true for a reclassified zero; under keep every mask is empty.
  std::vector<std::vector<bool>> masks;
  // One MIXED_ZERO_MISSING warning per reclassified zero: groups in key order, positions in row-major
  // order, plates in dataset order.
  std::vector<Diagnostic> diagnostics;
};

// Changes no plate. A position keeps its zeros when every replicate with a value there is zero.
ZeroPolicyOutcome apply_zero_policy(std::span<const Plate> plates, ZeroPolicy zero_policy);


}  // namespace tarvix::core
