// Per-condition variance statistics: for every condition, detail and batch of a normalized dataset,
// how much its replicate plates disagree, averaged over its source plates: in their plate
// Mann-Whitney results (mean U and mean p per plate) and position by position in their values.
// Thread-safety: the conditions run on the worker pool the calling thread works in, their rows gathered
// in condition order; reads the plates and the plate QC result without copying them and reads the cancel
// flag, which another thread may raise.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/domain/dataset.hpp"
#include "core/domain/event.hpp"
#include "core/qc/plate_mann_whitney.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

// One row per condition group (ConditionBatchKey).
struct ConditionStatistics {
  std::string condition;
  std::optional<std::string> detail;
  std::string batch;
  // Mean over the source plates of the population variance of the replicates' mean_u / mean_p.
  std::optional<double> mean_u_variance;
  std::optional<double> mean_p_variance;
  // Mean over the source plates of the mean over positions of the replicates' population variance.
  std::optional<double> direct_variance;

  friend bool operator==(const ConditionStatistics&, const ConditionStatistics&) = default;
};

// Rows in ConditionBatchKey order. `plate_qc` may be null: the Mann-Whitney variances are then absent.
// Reports the step variance_quality_control, one unit per source plate of every condition group.
// Fails only with Cancelled.
Result<std::vector<ConditionStatistics>> compute_condition_statistics(std::span<const Plate> plates,
                                                                      const PlateQcResult* plate_qc,
                                                                      const AnalysisContext& context);
// The same rows in two passes for a caller that runs the plate QC beside the first: the direct
// variances (Mann-Whitney variances absent), then the Mann-Whitney variances added from the plate QC
// of the same plates. Neither reports progress nor fails.
std::vector<ConditionStatistics> compute_direct_condition_statistics(std::span<const Plate> plates);
void add_condition_mann_whitney_variances(std::span<const Plate> plates, const PlateQcResult& plate_qc,
                                          std::span<ConditionStatistics> rows);
// The same with a flag that nothing raises and no listener; it cannot fail.
std::vector<ConditionStatistics> compute_condition_statistics_uncancellable(const NormalizedDataset& dataset,
                                                                            const PlateQcResult* plate_qc);

}  // namespace tarvix::core
