// The threshold suggestions of a project: for each QC metric of the original branch's QC run, six
// candidate thresholds at fixed fractions of the metric's values (the profile's quantile rule), each
// with how many of the values it would exclude, written as the native table
// "qc/threshold-suggestions.tarvixt" that a reviewer chooses thresholds from.
// Thread-safety: stateless functions and a row producer owned by one thread; the write runs on the
// calling thread under a cancellation flag of its own that nothing raises, and reports no progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/analysis/numeric.hpp"
#include "core/qc/components.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/record_rows.hpp"

namespace tarvix::project {

// The rows of one QC run, produced one at a time: metric by metric (the plate metric, mean_p,
// mean_p_variance, direct_variance, each when its component was computed), candidates in fraction
// order. The result must outlive the producer.
class ThresholdSuggestionRows {
 public:
  explicit ThresholdSuggestionRows(const core::QcComponentsResult& result);

  // Six rows per metric at the most.
  std::uint64_t upper_bound() const { return 6 * metrics_.size(); }

 private:
  friend std::optional<ThresholdSuggestion> next_threshold_suggestion_row(ThresholdSuggestionRows& rows);

  core::AnalysisProfile profile_;
  std::vector<core::QcMetricValues> metrics_;
  std::size_t metric_ = 0;
  std::vector<core::QuantilePoint> candidates_;  // of the current metric
  std::size_t candidate_ = 0;
};

// The next row; none after the last.
std::optional<ThresholdSuggestion> next_threshold_suggestion_row(ThresholdSuggestionRows& rows);

// Every row at once (at most 24).
std::vector<ThresholdSuggestion> threshold_suggestion_rows(const core::QcComponentsResult& result);

// Writes the rows to the root's "qc/threshold-suggestions.tarvixt" (an existing file only with
// `replace`) and gives that path.
Result<platform::Location> write_threshold_suggestions(const platform::OpenFolder& root,
                                                          const core::QcComponentsResult& result, bool replace);

}  // namespace tarvix::project
