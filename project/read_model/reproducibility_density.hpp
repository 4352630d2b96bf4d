// The reproducibility density view: per branch, the square histogram of the values at one position on
// two replicate plates of one treatment (condition, detail, source plate), on an axis from 0 to the
// largest finite value of the original dataset, with the replicate statistics the thresholds stage
// recorded for the branch.
// Thread-safety: runs on the caller's thread and writes nothing; the datasets are read only.
#pragma once

#include <cstdint>

#include "core/reproducibility/reproducibility_result_file.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/core_error.hpp"
#include "project/read_model/view_cache.hpp"

namespace tarvix::project {

// The upper end of both axes: the largest present finite value of the dataset, at least 2^-52.
double reproducibility_axis_maximum(const core::DatasetData& data);

// Counts every pair of present values at one position of two plates with the same dimensions whose
// replicate labels differ (x from the bytewise smaller label), within each treatment across batches.
// A pair with a value that is not finite, negative or above the axis maximum is left out. Fails only
// with the dataset's validation error.
Result<core::ReproducibilityDensity> build_reproducibility_density(const core::NormalizedDataset& dataset,
                                                                   Branch branch, std::uint64_t bins,
                                                                   double axis_maximum,
                                                                   const core::ReproducibilityStatistics& statistics);

// Reads the reproducibility result and both normalized datasets through the view and builds both
// densities on the original dataset's axis; the revision is left empty.
Result<core::ReproducibilityDensityView> derive_reproducibility_density(const CacheView& view, std::uint64_t bins);

}  // namespace tarvix::project
