// Plate Mann-Whitney replicate QC: the replicate plates of one treatment, source plate and batch are
// compared pairwise with the Mann-Whitney U test on all of their observed values, and every plate is
// summarized by the number of its comparisons and the means of their U statistics and p values. Pairs
// with too few observed values are skipped with a warning.
// Thread-safety: the replicate groups run on the worker pool the calling thread works in, their results
// gathered in group order; reads the cancel flag, which another thread may raise.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/domain/diagnostic.hpp"
#include "core/domain/plate_key.hpp"
#include "core/domain/event.hpp"
#include "core/analysis/rank.hpp"
#include "core/settings/qc_settings.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

struct PlatePairComparison {
  PlateKey plate_a;  // its observed values were the first sample
  PlateKey plate_b;
  MannWhitneyResult statistic;

  friend bool operator==(const PlatePairComparison&, const PlatePairComparison&) = default;
};

struct ReplicateQcSummary {
  PlateKey plate;
  std::uint64_t comparisons = 0;  // tested pairs holding the plate, each pair once
  std::optional<double> mean_u;   // absent without comparisons
  std::optional<double> mean_p;

  friend bool operator==(const ReplicateQcSummary&, const ReplicateQcSummary&) = default;
};

struct PlateQcResult {
  std::vector<PlatePairComparison> pairs;        // every test run, in test order
  std::vector<ReplicateQcSummary> replicates;    // reported plates, in dataset order
  std::vector<Diagnostic> diagnostics;           // one warning per skipped pair, in pair order

  friend bool operator==(const PlateQcResult&, const PlateQcResult&) = default;
};

// Validates the dataset (step validate_dataset), then reports the step mann_whitney_quality_control
// with one unit per pair of replicate plates.
Result<PlateQcResult> run_plate_mann_whitney_qc(const NormalizedDataset& dataset, const PlateQcConfig& config,
                                                const AnalysisContext& context);
// The same with a flag that nothing raises and no listener.
Result<PlateQcResult> run_plate_mann_whitney_qc_uncancellable(const NormalizedDataset& dataset,
                                                              const PlateQcConfig& config);
// The replicates and diagnostics of the same, for a caller that has validated the dataset
// (validate_dataset_data) and does not keep the compared pairs: no validation, `pairs` stays empty.
Result<PlateQcResult> run_plate_replicate_qc_uncancellable(const NormalizedDataset& dataset,
                                                           const PlateQcConfig& config);

}  // namespace tarvix::core
