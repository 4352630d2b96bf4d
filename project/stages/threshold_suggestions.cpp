#include "project/stages/threshold_suggestions.hpp"

#include "core/native/native_table.hpp"
#include "core/numeric.hpp"
#include "project/artifact/artifact_registry.hpp"

namespace tarvix::project {

void write_table_fields(core::TableFieldSink& sink, const ThresholdSuggestion& row) {
  sink.text("metric", core::qc_metric_name(row.metric));
  sink.floating("fraction", row.fraction);
  sink.floating("suggested_threshold", row.suggested_threshold);
  sink.text("direction", core::settings_enum_text(row.direction));
  sink.unsigned_integer("affected_count", row.affected_count);
  sink.floating("affected_percent", row.affected_percent);
}

std::vector<ThresholdSuggestion> threshold_suggestion_rows(const core::QcComponentsResult& result) {
  std::vector<ThresholdSuggestion> rows;
  for (const core::QcMetricValues& metric : core::collect_qc_metric_values(result)) {
    const core::ThresholdOperator direction = core::qc_metric_operator(metric.metric);
    const auto collected = static_cast<double>(metric.values.size());
    for (const core::QuantilePoint& candidate :
         core::threshold_candidate_quantiles(metric.values, result.z_configuration.profile, metric.metric)) {
      std::uint64_t affected = 0;
      for (const double value : metric.values)
        if (core::value_fails_threshold(value, direction, candidate.value)) ++affected;
      const double percent = metric.values.empty() ? 0.0 : static_cast<double>(affected) * 100.0 / collected;
      rows.push_back({metric.metric, candidate.fraction, candidate.value, direction, affected, percent});
    }
  }
  return rows;
}

Result<std::filesystem::path> write_threshold_suggestions(const std::filesystem::path& root,
                                                          const core::QcComponentsResult& result, bool replace) {
  const auto path = registered_artifact_path(root, ArtifactKind::ThresholdSuggestions);
  const auto rows = threshold_suggestion_rows(result);
  TARVIX_TRY(core::write_table_records<ThresholdSuggestion>(path.string(), rows, replace));
  return path;
}

}  // namespace tarvix::project
