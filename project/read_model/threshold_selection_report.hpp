// What selected thresholds will remove, told before anything is curated: one info message per
// selected threshold with how many values of its metric lie strictly beyond it, and the number of
// physical plates an exclusion plan drops.
// Thread-safety: runs on the operation's thread; the counting is a pure function.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>

#include "core/curation/curation_records.hpp"
#include "core/domain/dataset.hpp"
#include "core/qc/components.hpp"
#include "platform/core_error.hpp"
#include "project/persistence/stage_operation.hpp"
#include "project/read_model/threshold_values.hpp"

namespace tarvix::project {

// part x 100 / whole with two decimals ("66.67"), "0.00" when whole is 0.
std::string share_percent_text(std::uint64_t part, std::uint64_t whole);

// For each selected value in metric order: "selected {key}={threshold}: excludes {N} of {n} {entities}
// ({percent:.2}%); equality passes", n counting the metric's present values (a disabled component has
// none; percent_outliers only over plates whose Z assessment is not QC-incomplete), N those strictly
// below a minimum or above a maximum (never a NaN), the percent 0 when n is 0. The first emission
// that fails ends the report with its error.
Result<void> report_threshold_selection_losses(const ThresholdValues& values, const core::QcComponentsResult& qc,
                                               StageOperation& operation);

// The plates whose key is among `plate_keys`, or else whose condition, detail and batch are among
// `condition_keys` (source plate and replicate play no part there); each counted once.
std::uint64_t count_matching_rows(std::span<const core::Plate> plates, const std::set<core::PlateKey>& plate_keys,
                                  const std::set<core::ConditionBatchKey>& condition_keys);

// The plates excluded by their own key or by the condition, detail and batch of a condition
// exclusion; each counted once.
std::uint64_t count_excluded_physical_plates(std::span<const core::Plate> plates, const core::ExclusionPlan& plan);

}  // namespace tarvix::project
