// Z-score QC: every measured value of a normalized dataset is tested against the other replicate
// plates of its treatment at the same position (their mean and population standard deviation) and
// classed by its z-score against a threshold. Gives one observation per position of every plate, one
// summary per plate and, when the reporting switches are on, the assessment coverage of each plate
// with a warning for each plate that falls short or holds unassessed values.
// Thread-safety: the replicate groups run on the worker pool the calling thread works in, their results
// gathered in group order; reads the cancel flag, which another thread may raise.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/domain/diagnostic.hpp"
#include "core/domain/plate_key.hpp"
#include "core/domain/event.hpp"
#include "core/settings/qc_settings.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

enum class ZObservationClass : std::uint8_t {
  missing,              // the plate has no value here
  smaller,              // assessed, z < -T
  bigger,               // assessed, z > T
  normal,               // outside reporting mode: within the threshold, or present but never assessed
  no_outlier_detected,  // reporting mode: assessed within the threshold
  not_assessed,         // reporting mode: present but not assessed, with a reason
};

enum class ZNotAssessedReason : std::uint8_t {
  insufficient_replication,
  no_observed_variation,
  threshold_unreachable,
  missing_replicate,
  stopped_after_outlier,
};

// The label coverage warnings print for a reason, e.g. "Insufficient replication".
std::string_view z_not_assessed_reason_label(ZNotAssessedReason reason);

struct ZObservation {
  std::shared_ptr<const PlateKey> plate;  // one copy per plate, shared by its observations
  Coordinate coordinate;
  std::optional<double> z;  // present exactly when the value was assessed
  ZObservationClass class_ = ZObservationClass::missing;
  std::optional<ZNotAssessedReason> not_assessed_reason;  // present exactly for not_assessed
  // Reporting mode only: the number of values observed at the position across the group.
  std::optional<std::uint64_t> observed_replicates;
  // Reporting mode only: |a - b| on both observed values of a position with exactly two.
  std::optional<double> duplicate_absolute_difference;

  friend bool operator==(const ZObservation& a, const ZObservation& b);
};

struct ZAssessmentSummary {
  std::uint32_t schema_version = 1;
  std::uint64_t assessed = 0;  // smaller + bigger + normal
  std::uint64_t not_assessed = 0;
  std::map<ZNotAssessedReason, std::uint64_t> not_assessed_reasons;  // reasons that occur only
  std::optional<double> percent_outliers;  // absent when nothing was assessed
  double coverage_percent = 0.0;
  std::uint8_t minimum_coverage_percent = 100;
  bool qc_incomplete = false;
  std::uint64_t duplicate_positions = 0;
  std::optional<double> mean_duplicate_absolute_difference;

  friend bool operator==(const ZAssessmentSummary&, const ZAssessmentSummary&) = default;
};

struct PlateZSummary {
  PlateKey plate;
  std::uint64_t expected = 0;  // rows x columns
  std::uint64_t missing = 0;
  std::uint64_t smaller = 0;
  std::uint64_t bigger = 0;
  std::uint64_t normal = 0;  // normal and no_outlier_detected
  std::optional<double> percent_normal;         // outside reporting mode only
  std::optional<ZAssessmentSummary> assessment;  // reporting mode only

  friend bool operator==(const PlateZSummary&, const PlateZSummary&) = default;
};

// The Z normality QC component: the plate summaries and coverage warnings without the observations.
struct ZNormalitySummary {
  std::vector<PlateZSummary> plates;
  std::vector<Diagnostic> diagnostics;

  friend bool operator==(const ZNormalitySummary&, const ZNormalitySummary&) = default;
};

struct ZQcResult {
  std::vector<ZObservation> observations;  // plates in dataset order, each plate's in row-major order
  std::vector<PlateZSummary> plates;       // one per plate, in dataset order
  std::vector<Diagnostic> diagnostics;     // in plate order

  friend bool operator==(const ZQcResult&, const ZQcResult&) = default;
};

// Validates the dataset (step validate_dataset), checks the threshold and the coverage, then reports
// the step z_quality_control with one unit per replicate group.
Result<ZQcResult> run_z_score_qc(const NormalizedDataset& dataset, const ZQcConfig& config,
                                 const AnalysisContext& context);
// The same with a flag that nothing raises and no listener.
Result<ZQcResult> run_z_score_qc_uncancellable(const NormalizedDataset& dataset, const ZQcConfig& config);

// The plates and diagnostics of run_z_score_qc, with the same checks and progress, without building
// the observation table.
Result<ZNormalitySummary> run_z_normality_qc(const NormalizedDataset& dataset, const ZQcConfig& config,
                                             const AnalysisContext& context);
// The same for a dataset its caller has validated (validate_dataset_data): without the validation,
// a flag that nothing raises and no listener.
Result<ZNormalitySummary> run_z_normality_qc_of_validated(const NormalizedDataset& dataset, const ZQcConfig& config);

}  // namespace tarvix::core
