/*
 * Runs the quality control analyses of a normalized dataset in two ways. The configurable run
 * computes the components that are switched on and marks the others disabled; the flat run
 * computes all of them side by side and adds threshold suggestions. In both, the Mann-Whitney
 * variances of a condition are derived from the plate replicates, so the plate QC has to finish
 * before them. Metric values are then gathered from the result rows, leaving out undefined
 * numbers.
 */
#include "core/qc/components.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "core/analysis/numeric.hpp"
#include "platform/workers.hpp"

namespace tarvix::core {
namespace {

// One reason serves every disabled component, because a component is left out only when its switch
// is off; an analysis that fails returns its error instead.
constexpr DisabledComponentReason kOff = DisabledComponentReason::user_requested;

// Only condition, detail and batch are compared, so several replicate plates can match the same
// row.
bool same_condition_batch(const ConditionStatistics& row, const PlateKey& plate) {
  return row.condition == plate.condition.text && row.detail == plate.detail && row.batch == plate.batch.text;
}

// Untestable replicates left out of the plate QC take their conditions' rows with them.
std::vector<ConditionMwVarianceSummary> condition_mw_rows(const std::vector<ConditionStatistics>& rows,
                                                          const PlateQcResult& plate_qc, bool retain_untestable) {
  std::vector<ConditionMwVarianceSummary> kept;
  for (const ConditionStatistics& row : rows) {
    // One matching replicate is enough: a condition with two replicates, one of them left out of
    // the plate QC, keeps its row. With retain_untestable set, the search is skipped and every row
    // stays.
    const bool reported =
        retain_untestable || std::any_of(plate_qc.replicates.begin(), plate_qc.replicates.end(),
                                         [&](const ReplicateQcSummary& r) { return same_condition_batch(row, r.plate); });
    if (reported) kept.push_back({row.condition, row.detail, row.batch, row.mean_u_variance, row.mean_p_variance});
  }
  return kept;
}

// Rows with an undefined variance are kept, so the output matches the statistics one to one and in
// order; present_values drops the undefined ones later.
std::vector<DirectVarianceSummary> direct_variance_rows(const std::vector<ConditionStatistics>& rows) {
  std::vector<DirectVarianceSummary> kept;
  kept.reserve(rows.size());
  for (const ConditionStatistics& row : rows) kept.push_back({row.condition, row.detail, row.batch, row.direct_variance});
  return kept;
}

// The resolved Z settings decide which metric stands for normality, and the returned tag tells the
// reader which one it is. The two percentages are never mixed in one list.
QcMetricValues z_metric_values(const std::vector<PlateZSummary>& plates, const ZQcConfig& config) {
  if (z_qc_reports_no_outlier_detected(resolve_z_qc_settings(config))) {
    QcMetricValues outliers{QcMetric::percent_outliers, {}};
    for (const PlateZSummary& plate : plates) {
      const auto& assessment = plate.assessment;
      // An incomplete assessment is passed over even if it has a percentage. Plates with 2.0
      // (complete), 5.0 (incomplete) and no assessment give just {2.0}.
      if (assessment && assessment->percent_outliers && !assessment->qc_incomplete)
        outliers.values.push_back(*assessment->percent_outliers);
    }
    return outliers;
  }
  QcMetricValues normal{QcMetric::percent_normal, {}};
  for (const PlateZSummary& plate : plates) {
    if (plate.percent_normal) normal.values.push_back(*plate.percent_normal);
  }
  return normal;
}

// The member pointer picks the column, so one function serves several row types. Skipping
// undefined entries means a value's index no longer identifies its row: {0.2, none, 0.4} becomes
// {0.2, 0.4}.
template <typename Row>
QcMetricValues present_values(QcMetric metric, const std::vector<Row>& rows, std::optional<double> Row::*field) {
  QcMetricValues metric_values{metric, {}};
  for (const Row& row : rows) {
    if (row.*field) metric_values.values.push_back(*(row.*field));
  }
  return metric_values;
}

// Suggestions follow the order of the metrics and, within a metric, the order of its candidate
// quantiles.
std::vector<QcThresholdSuggestion> threshold_suggestions(std::span<const QcMetricValues> metrics,
                                                         AnalysisProfile profile) {
  std::vector<QcThresholdSuggestion> suggestions;
  for (const QcMetricValues& metric : metrics) {
    for (const QuantilePoint& point : threshold_candidate_quantiles(metric.values, profile, metric.metric))
      suggestions.push_back({metric.metric, point.fraction, point.value});
  }
  return suggestions;
}

}  // namespace

// A component without a value adds no entry, while one that ran but has no defined numbers adds an
// entry with an empty list.
std::vector<QcMetricValues> collect_qc_metric_values(const QcComponentsResult& result) {
  std::vector<QcMetricValues> metrics;
  if (const auto* z = result.z_normality.value()) metrics.push_back(z_metric_values(z->plates, result.z_configuration));
  if (const auto* plate_qc = result.plate_mann_whitney.value())
    metrics.push_back(present_values(QcMetric::mean_p, plate_qc->replicates, &ReplicateQcSummary::mean_p));
  if (const auto* rows = result.condition_mw_variance.value())
    metrics.push_back(present_values(QcMetric::mean_p_variance, *rows, &ConditionMwVarianceSummary::mean_p_variance));
  if (const auto* rows = result.direct_variance.value())
    metrics.push_back(present_values(QcMetric::direct_variance, *rows, &DirectVarianceSummary::direct_variance));
  return metrics;
}

Result<QcComponentsResult> run_qc_components(const NormalizedDataset& dataset, const ZQcConfig& z_config,
                                             const PlateQcConfig& plate_config, const QcComponentConfig& components,
                                             std::string source_hash, const AnalysisContext& context) {
  // Checked before any analysis, so a rejected combination of settings costs no computation.
  TARVIX_TRY(check_qc_component_settings(components, dataset.normalization.profile, z_config, plate_config));

  auto z_normality = ComponentResult<ZNormalitySummary>::disabled(kOff);
  if (components.z_normality)
    z_normality = ComponentResult<ZNormalitySummary>::computed(TARVIX_TRY(run_z_normality_qc(dataset, z_config, context)));

  // Held as a plain optional for now, because the condition statistics and the Mann-Whitney rows
  // still read it before it is wrapped as a component.
  std::optional<PlateQcResult> plate_qc;
  if (components.plate_mann_whitney) plate_qc = TARVIX_TRY(run_plate_mann_whitney_qc(dataset, plate_config, context));

  std::vector<ConditionStatistics> statistics;
  // One computation serves both components. With direct variances alone there may be no plate QC,
  // and a null pointer is passed in its place.
  if (components.condition_mw_variance || components.direct_variance) {
    statistics = TARVIX_TRY(
        compute_condition_statistics(dataset.data.plates, plate_qc ? &*plate_qc : nullptr, context));
  }

  auto condition_mw = ComponentResult<std::vector<ConditionMwVarianceSummary>>::disabled(kOff);
  if (components.condition_mw_variance) {
    // The dependency check guarantees the plate QC ran.
    condition_mw = ComponentResult<std::vector<ConditionMwVarianceSummary>>::computed(
        condition_mw_rows(statistics, *plate_qc, resolve_retain_untestable_replicates(plate_config)));
  }
  auto direct = ComponentResult<std::vector<DirectVarianceSummary>>::disabled(kOff);
  if (components.direct_variance)
    direct = ComponentResult<std::vector<DirectVarianceSummary>>::computed(direct_variance_rows(statistics));

  // Moves the plate QC out, so this has to stay below its last reader, condition_mw_rows.
  auto plate_component = plate_qc ? ComponentResult<PlateQcResult>::computed(std::move(*plate_qc))
                                  : ComponentResult<PlateQcResult>::disabled(kOff);
  // The settings travel with the result; collect_qc_metric_values later reads the Z configuration
  // back to choose its normality metric.
  return QcComponentsResult{std::move(z_normality), std::move(plate_component), std::move(condition_mw),
                            std::move(direct),      components,                 z_config,
                            plate_config,           std::move(source_hash)};
}

Result<CompactQcSummary> run_flat_qc_summary(const NormalizedDataset& dataset, const ZQcConfig& z_config,
                                             const PlateQcConfig& plate_config, std::string source_hash) {
  // Validated once for all three; the plate analyses and the direct variances then only read the
  // dataset and report nothing, so they run side by side, each filling the others' idle workers; the
  // Z-score QC's failure still comes first.
  TARVIX_TRY(validate_dataset_data(dataset.data));
  // Each task writes only its own variable, so no lock is needed. The optionals stay empty until a
  // task constructs its result in place.
  std::optional<Result<ZNormalitySummary>> z_run;
  std::optional<Result<PlateQcResult>> plate_run;
  std::vector<ConditionStatistics> statistics;
  // The direct variances, the longest of the three, are begun first so that they do not end alone.
  platform::WorkerPool::shared_default().for_each_index(3, [&](std::size_t i) {
    if (i == 0) {
      statistics = compute_direct_condition_statistics(dataset.data.plates);
    } else if (i == 1) {
      z_run.emplace(run_z_normality_qc_of_validated(dataset, z_config));
    } else {
      plate_run.emplace(run_plate_replicate_qc_uncancellable(dataset, plate_config));
    }
  });
  ZNormalitySummary z = TARVIX_TRY(std::move(*z_run));
  PlateQcResult plate_qc = TARVIX_TRY(std::move(*plate_run));
  // Needs the output of two tasks, the replicates and the direct rows, so it runs after the
  // parallel section. It must also precede the metric list, which reads mean_p_variance from these
  // rows.
  add_condition_mann_whitney_variances(dataset.data.plates, plate_qc, statistics);

  // Z-score diagnostics come first, then those of the plate QC. Only this member of z is moved
  // from; its plates are still read below.
  std::vector<Diagnostic> diagnostics = std::move(z.diagnostics);
  diagnostics.insert(diagnostics.end(), plate_qc.diagnostics.begin(), plate_qc.diagnostics.end());
  const QcMetricValues metrics[] = {
      z_metric_values(z.plates, z_config),
      present_values(QcMetric::mean_p, plate_qc.replicates, &ReplicateQcSummary::mean_p),
      present_values(QcMetric::mean_p_variance, statistics, &ConditionStatistics::mean_p_variance),
      present_values(QcMetric::direct_variance, statistics, &ConditionStatistics::direct_variance),
  };
  // The metrics hold copies of the numbers, so the plates, replicates and statistics can be moved
  // into the summary afterwards.
  std::vector<QcThresholdSuggestion> suggestions = threshold_suggestions(metrics, z_config.profile);
  return CompactQcSummary{std::move(z.plates), std::move(plate_qc.replicates), std::move(statistics),
                          std::move(diagnostics), z_config, plate_config, std::move(source_hash),
                          std::move(suggestions)};
}

}  // namespace tarvix::core
