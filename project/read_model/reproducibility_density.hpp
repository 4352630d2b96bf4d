// The reproducibility density view: per branch, the square histogram of the values at one position on
// two replicate plates of one treatment (condition, detail, source plate), on an axis from 0 to the
// largest finite value of the original dataset, with the replicate statistics the thresholds stage
// recorded for the branch. The view of a project counts its pairs over the dataset caches read plate by
// plate, so its memory does not grow with the screen.
// Thread-safety: runs on the caller's thread and writes nothing; the datasets are read only.
#pragma once

#include <cstdint>

#include "core/reproducibility/reproducibility_result_file.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/core_error.hpp"
#include "project/read_model/view_cache.hpp"

namespace tarvix::project {

inline constexpr std::uint64_t kMinReproducibilityDensityBins = 8;
inline constexpr std::uint64_t kMaxReproducibilityDensityBins = 128;

// The upper end of both axes: the largest present finite value of the dataset, at least 2^-52.
double reproducibility_axis_maximum(const core::DatasetData& data);

// Counts every pair of present values at one position of two plates with the same dimensions whose
// replicate labels differ (x from the bytewise smaller label), within each treatment across batches.
// A pair with a value that is not finite, negative or above the axis maximum is left out. Fails with
// InvalidConfiguration "reproducibility-density bins must be between 8 and 128" or the dataset's
// validation error.
Result<core::ReproducibilityDensity> build_reproducibility_density(const core::NormalizedDataset& dataset,
                                                                   Branch branch, std::uint64_t bins,
                                                                   double axis_maximum,
                                                                   const core::ReproducibilityStatistics& statistics);

// Reads the reproducibility result and both normalized datasets through the view and builds both
// densities on the original dataset's axis, as build_reproducibility_density builds them over the
// datasets read whole; the revision is left empty. Each cache is checked as a read checks it, with the
// same failures, one plate at a time, and a pair's values are then read back from the file.
Result<core::ReproducibilityDensityView> derive_reproducibility_density(const CacheView& view, std::uint64_t bins);

}  // namespace tarvix::project
