// Typed rows of the QC tables that the threshold-loss view reads: per-plate and replicate values,
// the two condition-level variances and the threshold suggestions. Each row type declares only the
// columns the view needs; every other column of the table is skipped.
// Thread-safety: reads run on the calling thread and share nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/tables/table_records.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

// One plate of a branch's per-plate QC table.
struct PlateLossRow {
  std::string condition;
  std::string detail;  // empty for a plate without a detail
  std::string source_plate;
  std::optional<double> percent_normal;
  std::optional<double> percent_outliers;
  bool qc_incomplete = false;  // the plate's outlier percentage is not to be used

  friend bool operator==(const PlateLossRow&, const PlateLossRow&) = default;
};

// One plate of a branch's replicate QC table.
struct ReplicateLossRow {
  std::string condition;
  std::string detail;
  std::string source_plate;
  std::optional<double> mean_p;

  friend bool operator==(const ReplicateLossRow&, const ReplicateLossRow&) = default;
};

struct ConditionLossRow {
  std::optional<double> mean_p_variance;
  friend bool operator==(const ConditionLossRow&, const ConditionLossRow&) = default;
};

struct DirectVarianceLossRow {
  std::optional<double> direct_variance;
  friend bool operator==(const DirectVarianceLossRow&, const DirectVarianceLossRow&) = default;
};

struct ThresholdSuggestionRow {
  std::string metric;  // any text: the readers check no metric name
  double suggested_threshold = 0.0;
  friend bool operator==(const ThresholdSuggestionRow&, const ThresholdSuggestionRow&) = default;
};

// Append the rows of the file to `rows`; after a failure `rows` may hold the rows read before it.
Result<void> read_plate_loss_rows(const platform::Location& path, std::vector<PlateLossRow>& rows);
Result<void> read_replicate_loss_rows(const platform::Location& path, std::vector<ReplicateLossRow>& rows);
Result<void> read_threshold_suggestion_rows_into(const platform::Location& path, std::vector<ThresholdSuggestionRow>& rows);

// Every row of the file, or the error alone.
Result<std::vector<ConditionLossRow>> read_condition_loss_rows(const platform::Location& path);
Result<std::vector<DirectVarianceLossRow>> read_direct_variance_loss_rows(const platform::Location& path);
Result<std::vector<ThresholdSuggestionRow>> read_threshold_suggestion_rows(const platform::Location& path);

}  // namespace tarvix::core
