// The normalization table of one branch: one row per plate report of a normalization run (plate key,
// plate middle mean, reference median, edge test and correction, capped count), in the reports'
// order, written to the branch's registered table by the atomic write.
// Thread-safety: runs on the calling stage's thread; never cancelled and never reports progress.
// On failure the target is unchanged.
#pragma once

#include <filesystem>
#include <span>

#include "core/domain/branch.hpp"
#include "core/normalize/plate_normalization.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {
class TableFieldSink;
}

namespace tarvix::project {

// condition, detail (null when absent), source_plate, batch, replicate, pmm, dataset_median,
// edge_p_value (null when absent), edge_corrected, capped_count.
void write_normalization_table_fields(core::TableFieldSink& sink, const core::PlateNormalizationReport& report);

// An existing table is replaced only with `replace` ("output exists" otherwise).
Result<void> write_normalization_table(const platform::OpenFolder& root, core::Branch branch,
                                       std::span<const core::PlateNormalizationReport> reports, bool replace);

}  // namespace tarvix::project
