/*
 * Turns the metric values collected from a QC result into suggestion rows and writes them to the
 * registered artifact path. A cursor over the metrics and their candidates yields one row per
 * call, so the writer pulls rows without a full list being built, while the vector form drains the
 * same kind of cursor. A producer runs through its rows once and is then exhausted.
 */
#include "project/stages/threshold_suggestions.hpp"

#include "core/curation/curation_records.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/project_records.hpp"

namespace tarvix::project {

ThresholdSuggestionRows::ThresholdSuggestionRows(const core::QcComponentsResult& result)
    : profile_(result.z_configuration.profile), metrics_(core::collect_qc_metric_values(result)) {}

std::optional<ThresholdSuggestion> next_threshold_suggestion_row(ThresholdSuggestionRows& rows) {
  // Index and candidate list both start empty, so the first call loads the first metric; a metric
  // that gives no candidates is passed over instead of ending the rows.
  while (rows.candidate_ == rows.candidates_.size()) {
    if (rows.metric_ == rows.metrics_.size()) return std::nullopt;
    const core::QcMetricValues& metric = rows.metrics_[rows.metric_++];
    rows.candidates_ = core::threshold_candidate_quantiles(metric.values, rows.profile_, metric.metric);
    rows.candidate_ = 0;
  }
  // Loading already advanced the metric counter, so the current metric is the one before it.
  const core::QcMetricValues& metric = rows.metrics_[rows.metric_ - 1];
  const core::QuantilePoint& candidate = rows.candidates_[rows.candidate_++];
  const core::ThresholdOperator direction = core::qc_metric_operator(metric.metric);
  // Every collected value counts, also those the candidates were not taken from.
  std::uint64_t affected = 0;
  for (const double value : metric.values)
    if (core::value_fails_threshold(value, direction, candidate.value)) ++affected;
  const double percent =
      metric.values.empty() ? 0.0 : static_cast<double>(affected) * 100.0 / static_cast<double>(metric.values.size());
  return ThresholdSuggestion{metric.metric, candidate.fraction, candidate.value, direction, affected, percent};
}

std::vector<ThresholdSuggestion> threshold_suggestion_rows(const core::QcComponentsResult& result) {
  ThresholdSuggestionRows source(result);
  std::vector<ThresholdSuggestion> rows;
  while (auto row = next_threshold_suggestion_row(source)) rows.push_back(*row);
  return rows;
}

Result<platform::Location> write_threshold_suggestions(const platform::OpenFolder& root,
                                                          const core::QcComponentsResult& result, bool replace) {
  const auto path = registered_artifact_path(root, ArtifactKind::ThresholdSuggestions);
  ThresholdSuggestionRows producer(result);
  // The lambda borrows the producer, which therefore has to outlive the write.
  RecordRowSource<ThresholdSuggestion> rows{[&] { return next_threshold_suggestion_row(producer); },
                                            producer.upper_bound()};
  TARVIX_TRY(write_threshold_suggestion_records(path, rows, replace));
  return path;
}

}  // namespace tarvix::project
