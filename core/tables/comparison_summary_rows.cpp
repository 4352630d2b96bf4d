/*
 * Binds the columns of a comparison summary table to row members and leaves opening, decoding and
 * appending to the shared table reader.
 */
#include "core/tables/comparison_summary_rows.hpp"

namespace tarvix::core {

Result<void> read_comparison_summary_rows(const platform::Location& path, std::vector<ComparisonSummaryRow>& rows) {
  using enum TableFieldPresence;
  // A row with no `auc` or `delta_auc`, or a null there, is still read with that value absent; a
  // missing `branch` fails the read.
  static const TableRowType<ComparisonSummaryRow> type =
      TableRowType<ComparisonSummaryRow>("ComparisonSummaryRow")
          .field("branch", &ComparisonSummaryRow::branch, required)
          .field("auc", &ComparisonSummaryRow::auc, optional)
          .field("positive_count", &ComparisonSummaryRow::positive_count, required)
          .field("negative_count", &ComparisonSummaryRow::negative_count, required)
          .field("delta_auc", &ComparisonSummaryRow::delta_auc, optional);
  return read_table_records(type, path, rows);
}

}  // namespace tarvix::core
