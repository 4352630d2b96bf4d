/*
 * Turns the threshold-loss QC tables into typed rows. Each row type has a function that builds its
 * column binding once, on first use, and the public readers pass that binding with the path to the
 * shared table reader. The plate and replicate readers append to the caller's vector, the variance
 * readers return a fresh list, and threshold suggestions have both forms, the second built on the
 * first.
 */
#include "core/tables/loss_rows.hpp"

#include "platform/open_folder.hpp"

namespace tarvix::core {
namespace {

using enum TableFieldPresence;

// Without a `qc_incomplete` column a plate reads as false, so its outlier percentage counts as
// usable. `condition` and `source_plate` are required; if a native or delimited row lacks both,
// the error names `condition`, the first declared.
const TableRowType<PlateLossRow>& plate_loss_row_type() {
  static const TableRowType<PlateLossRow> type = TableRowType<PlateLossRow>("PlateLossRow")
                                                     .field("condition", &PlateLossRow::condition, required)
                                                     .field("detail", &PlateLossRow::detail, defaulted)
                                                     .field("source_plate", &PlateLossRow::source_plate, required)
                                                     .field("percent_normal", &PlateLossRow::percent_normal, optional)
                                                     .field("percent_outliers", &PlateLossRow::percent_outliers, defaulted)
                                                     .field("qc_incomplete", &PlateLossRow::qc_incomplete, defaulted);
  return type;
}

const TableRowType<ReplicateLossRow>& replicate_loss_row_type() {
  static const TableRowType<ReplicateLossRow> type = TableRowType<ReplicateLossRow>("ReplicateLossRow")
                                                         .field("condition", &ReplicateLossRow::condition, required)
                                                         .field("detail", &ReplicateLossRow::detail, defaulted)
                                                         .field("source_plate", &ReplicateLossRow::source_plate, required)
                                                         .field("mean_p", &ReplicateLossRow::mean_p, optional);
  return type;
}

// The only column is optional, so a row without it is still kept: three such rows give three
// entries with no value, not an empty list.
const TableRowType<ConditionLossRow>& condition_loss_row_type() {
  static const TableRowType<ConditionLossRow> type =
      TableRowType<ConditionLossRow>("ConditionLossRow").field("mean_p_variance", &ConditionLossRow::mean_p_variance, optional);
  return type;
}

const TableRowType<DirectVarianceLossRow>& direct_variance_loss_row_type() {
  static const TableRowType<DirectVarianceLossRow> type =
      TableRowType<DirectVarianceLossRow>("DirectVarianceLossRow")
          .field("direct_variance", &DirectVarianceLossRow::direct_variance, optional);
  return type;
}

// Both columns are required and the threshold is a plain number: a native row holding null or the
// integer 1 there is refused, while the float 1.0 is read.
const TableRowType<ThresholdSuggestionRow>& threshold_suggestion_row_type() {
  static const TableRowType<ThresholdSuggestionRow> type =
      TableRowType<ThresholdSuggestionRow>("ThresholdSuggestionRow")
          .field("metric", &ThresholdSuggestionRow::metric, required)
          .field("suggested_threshold", &ThresholdSuggestionRow::suggested_threshold, required);
  return type;
}

}  // namespace

// Rows already in the vector stay: 3 held and 5 read leave 8.
Result<void> read_plate_loss_rows(const platform::Location& path, std::vector<PlateLossRow>& rows) {
  return read_table_records(plate_loss_row_type(), path, rows);
}

Result<void> read_replicate_loss_rows(const platform::Location& path, std::vector<ReplicateLossRow>& rows) {
  return read_table_records(replicate_loss_row_type(), path, rows);
}

Result<void> read_threshold_suggestion_rows_into(const platform::Location& path, std::vector<ThresholdSuggestionRow>& rows) {
  return read_table_records(threshold_suggestion_row_type(), path, rows);
}

Result<std::vector<ConditionLossRow>> read_condition_loss_rows(const platform::Location& path) {
  return read_table_record_list(condition_loss_row_type(), path);
}

Result<std::vector<DirectVarianceLossRow>> read_direct_variance_loss_rows(const platform::Location& path) {
  return read_table_record_list(direct_variance_loss_row_type(), path);
}

Result<std::vector<ThresholdSuggestionRow>> read_threshold_suggestion_rows(const platform::Location& path) {
  std::vector<ThresholdSuggestionRow> rows;
  // A failure returns here, and the rows read before it are dropped with the local vector.
  TARVIX_TRY(read_threshold_suggestion_rows_into(path, rows));
  return rows;
}

}  // namespace tarvix::core
