// The threshold suggestions of a project: for each QC metric of the original branch's QC run, six
// candidate thresholds at fixed fractions of the metric's values (the profile's quantile rule), each
// with how many of the values it would exclude, written as the native table
// "qc/threshold-suggestions.tarvixt" that a reviewer chooses thresholds from.
// Thread-safety: stateless; the write runs on the calling thread under a cancellation flag of its own
// that nothing raises, and reports no progress.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/curation/curation_records.hpp"
#include "core/domain/qc_metric.hpp"
#include "core/qc/components.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {
class TableFieldSink;
}

namespace tarvix::project {

struct ThresholdSuggestion {
  core::QcMetric metric;
  double fraction;
  double suggested_threshold;
  core::ThresholdOperator direction;  // the metric's operator
  std::uint64_t affected_count;       // collected values strictly beyond the threshold in its direction
  double affected_percent;            // of all collected values; 0 when there are none

  friend bool operator==(const ThresholdSuggestion&, const ThresholdSuggestion&) = default;
};

// The six columns in order: metric, fraction, suggested_threshold, direction, affected_count,
// affected_percent.
void write_table_fields(core::TableFieldSink& sink, const ThresholdSuggestion& row);

// At most six rows per computed metric (24 in all), metric by metric, in fraction order.
std::vector<ThresholdSuggestion> threshold_suggestion_rows(const core::QcComponentsResult& result);

// Writes the rows to the root's "qc/threshold-suggestions.tarvixt" (an existing file only with
// `replace`) and gives that path.
Result<std::filesystem::path> write_threshold_suggestions(const std::filesystem::path& root,
                                                          const core::QcComponentsResult& result, bool replace);

}  // namespace tarvix::project
