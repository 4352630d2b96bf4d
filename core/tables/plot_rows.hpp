// Row-at-a-time readers of the comparison tables that the figures draw: ROC points and evaluated gene
// pairs. The caller chooses the form by the table's extension: the next row of an open native table,
// the whole list of a JSON array file or of its bytes, or one row of delimited text decoded with its
// header (from open_table_rows / next_table_text_row). Columns other than the row type's are skipped.
// Thread-safety: readers run on the calling thread; a NativeTableReader serves one caller at a time.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tables/table_records.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

struct RocRow {
  std::optional<double> tpr;
  std::optional<double> fpr;
  friend bool operator==(const RocRow&, const RocRow&) = default;
};

struct CosineRow {
  bool same_cluster = false;
  std::optional<double> cosine;  // absent when undefined
  friend bool operator==(const CosineRow&, const CosineRow&) = default;
};

// The next row, none once the declared rows are read and the file ends there.
Result<std::optional<RocRow>> next_native_roc_row(NativeTableReader& table);
Result<std::optional<CosineRow>> next_native_cosine_row(NativeTableReader& table);

// Every row of a JSON array file, in file order, or the error alone.
Result<std::vector<RocRow>> read_roc_rows_json(const platform::Location& path);
Result<std::vector<CosineRow>> read_cosine_rows_json(const platform::Location& path);
// The same over the bytes of such a file, already read whole by the caller.
Result<std::vector<RocRow>> read_roc_rows_json_text(std::string_view text);
Result<std::vector<CosineRow>> read_cosine_rows_json_text(std::string_view text);

// One row of text cells under `header`; the caller turns a failure into a CoreError with
// csv_error_to_serialization_error.
std::expected<RocRow, platform::CsvError> decode_roc_text_row(std::span<const std::string> cells,
                                                              const std::optional<platform::CsvPosition>& position,
                                                              std::span<const std::string> header);
std::expected<CosineRow, platform::CsvError> decode_cosine_text_row(std::span<const std::string> cells,
                                                                    const std::optional<platform::CsvPosition>& position,
                                                                    std::span<const std::string> header);

}  // namespace tarvix::core
