// The normalization metadata of the pipeline's bundle as compact JSON text: {"config": the
// normalization settings, "diagnostics": every diagnostic of the run, "summaries": one object per plate
// (capped_count, dataset_median, edge_corrected, edge_p_value, plate, pmm)}, keys in byte order at
// every depth. A screen has thousands of plates and diagnostics, so the two arrays are turned into text
// in blocks of a fixed size on the workers and joined in their order; the text is the same for any
// number of threads.
// Thread-safety: reads the run only; runs its blocks on the worker pool the calling thread works in.
#pragma once

#include <string>

#include "core/normalize/dataset_normalization.hpp"
#include "platform/core_error.hpp"

namespace tarvix::cli {

// Fails with "path contains invalid UTF-8 characters" when a diagnostic's path is not UTF-8 (the first
// such diagnostic in the run's order), and with the settings' own errors.
Result<std::string> normalization_metadata_text(const core::NormalizationRun& run);

}  // namespace tarvix::cli
