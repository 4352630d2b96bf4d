// The quality control of a normalized dataset put together in two ways: one QC run as four switchable
// components (Z normality, plate Mann-Whitney, condition MW variance, direct variance), each either
// computed or disabled with a reason; and the compact summary of the flat `qc` command, which runs all
// three analyses and adds threshold suggestions (quantiles of each QC metric).
// Thread-safety: each component spreads its groups over the worker pool the calling thread works in
// and gathers them in their fixed order (the flat summary, which reports no events, validates the
// dataset once, then runs the Z-score QC, the plate Mann-Whitney and the direct variances side by side); a QC run reads the cancel flag,
// which another thread may raise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/domain/diagnostic.hpp"
#include "core/domain/qc_metric.hpp"
#include "core/domain/event.hpp"
#include "core/qc/plate_mann_whitney.hpp"
#include "core/qc/variance.hpp"
#include "core/qc/z_score.hpp"
#include "core/settings/qc_settings.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

enum class DisabledComponentReason : std::uint8_t {
  user_requested,
  dependency_disabled,  // a prerequisite is off; a QC run refuses that configuration instead
};

// A component's value, or why it was not computed.
template <typename T>
struct ComponentResult {
  std::variant<T, DisabledComponentReason> state;

  static ComponentResult computed(T value) { return {std::variant<T, DisabledComponentReason>(std::in_place_index<0>, std::move(value))}; }
  static ComponentResult disabled(DisabledComponentReason reason) {
    return {std::variant<T, DisabledComponentReason>(std::in_place_index<1>, reason)};
  }

  bool is_computed() const { return state.index() == 0; }
  // The value of a computed component, null for a disabled one.
  const T* value() const { return std::get_if<0>(&state); }
  std::optional<DisabledComponentReason> disabled_reason() const {
    if (const auto* reason = std::get_if<1>(&state)) return *reason;
    return std::nullopt;
  }

  friend bool operator==(const ComponentResult&, const ComponentResult&) = default;
};

struct ConditionMwVarianceSummary {
  std::string condition;
  std::optional<std::string> detail;
  std::string batch;
  std::optional<double> mean_u_variance;
  std::optional<double> mean_p_variance;

  friend bool operator==(const ConditionMwVarianceSummary&, const ConditionMwVarianceSummary&) = default;
};

struct DirectVarianceSummary {
  std::string condition;
  std::optional<std::string> detail;
  std::string batch;
  std::optional<double> direct_variance;

  friend bool operator==(const DirectVarianceSummary&, const DirectVarianceSummary&) = default;
};

struct QcComponentsResult {
  ComponentResult<ZNormalitySummary> z_normality;
  ComponentResult<PlateQcResult> plate_mann_whitney;
  ComponentResult<std::vector<ConditionMwVarianceSummary>> condition_mw_variance;  // ConditionBatchKey order
  ComponentResult<std::vector<DirectVarianceSummary>> direct_variance;             // ConditionBatchKey order
  QcComponentConfig components;
  ZQcConfig z_configuration;
  PlateQcConfig plate_configuration;
  std::string source_hash;  // carried, never examined

  friend bool operator==(const QcComponentsResult&, const QcComponentsResult&) = default;
};

struct QcThresholdSuggestion {
  QcMetric metric;
  double fraction;   // 1/24, 1/6, 1/3, 1/2, 2/3 or 5/6
  double threshold;  // the metric's quantile at the fraction

  friend bool operator==(const QcThresholdSuggestion&, const QcThresholdSuggestion&) = default;
};

struct CompactQcSummary {
  std::vector<PlateZSummary> plate_normality;
  std::vector<ReplicateQcSummary> replicate_mean_p;
  std::vector<ConditionStatistics> condition_variance;
  std::vector<Diagnostic> diagnostics;  // those of Z-score QC, then those of the plate QC
  ZQcConfig z_configuration;
  PlateQcConfig plate_configuration;
  std::string source_hash;
  std::vector<QcThresholdSuggestion> threshold_suggestions;

  friend bool operator==(const CompactQcSummary&, const CompactQcSummary&) = default;
};
using FlatQcSummary = CompactQcSummary;

// One QC metric and the values its rows hold, in the order of those rows.
struct QcMetricValues {
  QcMetric metric;
  std::vector<double> values;

  friend bool operator==(const QcMetricValues&, const QcMetricValues&) = default;
};

// The metrics a threshold can be set on, one entry per computed component (also when it holds no
// values), in this order: the plate metric of Z-score QC (percent_outliers of the plates assessed with
// full coverage when the settings report unassessed positions or require informative Z, else
// percent_normal), mean_p, mean_p_variance, direct_variance. Absent values are left out.
std::vector<QcMetricValues> collect_qc_metric_values(const QcComponentsResult& result);

// Checks the component dependency, then that both settings profiles equal the dataset's, before
// anything runs; then runs the enabled analyses in order under the context.
Result<QcComponentsResult> run_qc_components(const NormalizedDataset& dataset, const ZQcConfig& z_config,
                                             const PlateQcConfig& plate_config, const QcComponentConfig& components,
                                             std::string source_hash, const AnalysisContext& context);

// All three analyses without cancellation or progress, and six quantiles of each QC metric that has
// values. Makes neither check of run_qc_components.
Result<CompactQcSummary> run_flat_qc_summary(const NormalizedDataset& dataset, const ZQcConfig& z_config,
                                             const PlateQcConfig& plate_config, std::string source_hash);

}  // namespace tarvix::core
