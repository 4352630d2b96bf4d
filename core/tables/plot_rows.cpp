/*
 * Decodes ROC points and gene-pair cosines from native, JSON and delimited tables with one column
 * binding per row type, so the same columns are required whichever form a row comes from. Each
 * public function pairs a binding with the shared decoder for its form. Progress between calls is
 * held by the caller's native reader; the JSON and text functions keep none.
 */
#include "core/tables/plot_rows.hpp"

namespace tarvix::core {
namespace {

using enum TableFieldPresence;

// A row naming neither rate still decodes, as a point with both absent, so callers must test each
// value before using it.
const TableRowType<RocRow>& roc_row_type() {
  static const TableRowType<RocRow> type =
      TableRowType<RocRow>("RocRow").field("tpr", &RocRow::tpr, optional).field("fpr", &RocRow::fpr, optional);
  return type;
}

const TableRowType<CosineRow>& cosine_row_type() {
  static const TableRowType<CosineRow> type = TableRowType<CosineRow>("CosineRow")
                                                  .field("same_cluster", &CosineRow::same_cluster, required)
                                                  .field("cosine", &CosineRow::cosine, optional);
  return type;
}

}  // namespace

// With two declared rows, the first two calls give them and the third checks the end of the file
// and gives none.
Result<std::optional<RocRow>> next_native_roc_row(NativeTableReader& table) {
  return next_native_table_record(roc_row_type(), table);
}

Result<std::optional<CosineRow>> next_native_cosine_row(NativeTableReader& table) {
  return next_native_table_record(cosine_row_type(), table);
}

Result<std::vector<RocRow>> read_roc_rows_json(const platform::Location& path) {
  return read_json_table_records(roc_row_type(), path);
}

Result<std::vector<CosineRow>> read_cosine_rows_json(const platform::Location& path) {
  return read_json_table_records(cosine_row_type(), path);
}

Result<std::vector<RocRow>> read_roc_rows_json_text(std::string_view text) {
  return read_json_table_records_from_text(roc_row_type(), text);
}

Result<std::vector<CosineRow>> read_cosine_rows_json_text(std::string_view text) {
  return read_json_table_records_from_text(cosine_row_type(), text);
}

// Cells are matched to members by header name. Under `tpr,fpr` the single cell `0.5` gives a point
// without `fpr`; under `tpr,fpr,seed` two cells fail, since a skipped column still needs its cell.
std::expected<RocRow, platform::CsvError> decode_roc_text_row(std::span<const std::string> cells,
                                                              const std::optional<platform::CsvPosition>& position,
                                                              std::span<const std::string> header) {
  return decode_text_table_record(roc_row_type(), cells, position, header);
}

// Under `same_cluster,cosine` a lone first cell leaves `cosine` absent, but a row with no cells
// fails because the flag is required.
std::expected<CosineRow, platform::CsvError> decode_cosine_text_row(std::span<const std::string> cells,
                                                                    const std::optional<platform::CsvPosition>& position,
                                                                    std::span<const std::string> header) {
  return decode_text_table_record(cosine_row_type(), cells, position, header);
}

}  // namespace tarvix::core
