// The records of curation: a reviewer's threshold decision, the exclusion plan one QC run yields for
// it, their parts, and the lineage a caller expects a plan to derive from. Also the fixed facts of
// each QC metric (its threshold domain, its comparison, the QC component producing it) and the one
// strict exclusion rule: a value fails only strictly past its threshold, so equality, an absent value
// and NaN always pass.
// Thread-safety: plain values and pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/plate_key.hpp"
#include "core/domain/qc_metric.hpp"
#include "core/settings/analysis_profile.hpp"
#include "core/settings/settings_enum.hpp"

namespace tarvix::core {

enum class ThresholdDecisionMode : std::uint8_t { thresholds = 0, approve_all = 1 };
enum class ThresholdOperator : std::uint8_t { less_than = 0, greater_than = 1 };

template <>
struct SettingsEnumTexts<ThresholdDecisionMode> {
  static constexpr std::array<std::string_view, 2> file = {"thresholds", "approve_all"};
};
template <>
struct SettingsEnumTexts<ThresholdOperator> {
  static constexpr std::array<std::string_view, 2> file = {"less_than", "greater_than"};
};
template <>
struct SettingsEnumTexts<QcMetric> {
  static constexpr std::array<std::string_view, 5> file = {"percent_normal", "percent_outliers", "mean_p",
                                                           "mean_p_variance", "direct_variance"};
};

// The name messages print for a metric ("MeanPVariance").
std::string_view debug_qc_metric(QcMetric metric);
// The one comparison a threshold on the metric may use.
ThresholdOperator qc_metric_operator(QcMetric metric);
// Whether a finite threshold lies in the metric's domain (percentages 0..100, mean_p 0..1, variances
// not below zero; both ends included, -0.0 counts as zero).
bool threshold_in_domain(QcMetric metric, double threshold);

// The strict exclusion rule.
bool value_fails_threshold(double value, ThresholdOperator op, double threshold);

struct ThresholdCriterion {
  QcMetric metric = QcMetric::percent_normal;
  ThresholdOperator op = ThresholdOperator::less_than;
  double value = 0.0;

  friend bool operator==(const ThresholdCriterion&, const ThresholdCriterion&) = default;
};

struct ThresholdDecision {
  std::uint32_t schema_version = 1;
  ThresholdDecisionMode mode = ThresholdDecisionMode::thresholds;
  std::vector<ThresholdCriterion> criteria;  // at most one per metric; empty exactly for approve_all
  AnalysisProfile profile = AnalysisProfile::quorvane_compatible_v1;
  std::string source_imported_hash;
  std::string source_normalized_hash;
  std::string source_qc_hash;
  std::optional<std::string> decision_file_hash;  // carried; no rule reads it
  std::uint64_t created_unix_seconds = 0;

  friend bool operator==(const ThresholdDecision&, const ThresholdDecision&) = default;
};

// One criterion one observed value failed.
struct ExclusionReason {
  QcMetric metric = QcMetric::percent_normal;
  double value = 0.0;
  double threshold = 0.0;
  ThresholdOperator op = ThresholdOperator::less_than;

  friend bool operator==(const ExclusionReason&, const ExclusionReason&) = default;
};

struct PlateExclusion {
  PlateKey plate;
  std::vector<ExclusionReason> reasons;

  friend bool operator==(const PlateExclusion&, const PlateExclusion&) = default;
};

// Removes every plate whose condition, detail and batch equal the key.
struct ConditionExclusion {
  ConditionBatchKey key;
  std::vector<ExclusionReason> reasons;

  friend bool operator==(const ConditionExclusion&, const ConditionExclusion&) = default;
};

// Informative only: neither validation nor application looks at it.
struct IncompletePlateQc {
  PlateKey plate;
  QcMetric metric = QcMetric::percent_normal;
  std::uint64_t assessed_positions = 0;
  std::uint64_t expected_positions = 0;
  std::uint8_t minimum_coverage_percent = 0;

  friend bool operator==(const IncompletePlateQc&, const IncompletePlateQc&) = default;
};

struct ExclusionPlan {
  std::vector<PlateExclusion> plates;          // PlateKey order when derived
  std::vector<ConditionExclusion> conditions;  // ConditionBatchKey order when derived
  std::vector<IncompletePlateQc> incomplete_z_qc;
  AnalysisProfile profile = AnalysisProfile::quorvane_compatible_v1;
  std::string source_imported_hash;
  std::string source_normalized_hash;
  std::string source_qc_hash;
  std::string threshold_decision_hash;
  std::uint64_t created_unix_seconds = 0;

  friend bool operator==(const ExclusionPlan&, const ExclusionPlan&) = default;
};

// What the caller of plan validation and application expects the plan to derive from.
struct ExclusionPlanLineage {
  std::string source_imported_hash;
  std::string source_normalized_hash;
  std::string source_qc_hash;
  std::string threshold_decision_hash;
  AnalysisProfile profile = AnalysisProfile::quorvane_compatible_v1;

  friend bool operator==(const ExclusionPlanLineage&, const ExclusionPlanLineage&) = default;
};

// The condition key of a plate: its condition, detail and batch.
ConditionBatchKey condition_batch_key_of(const PlateKey& key);

}  // namespace tarvix::core
