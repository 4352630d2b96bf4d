// Row sources: any table file the program accepts, read row by row as text cells lined up with a
// header. The source follows the file's extension: "tarvixt" a native table, "json" a JSON array of
// objects (case-sensitive), anything else delimited text. Native and delimited sources stream one
// row at a time; the JSON source reads the whole array when it is opened.
// Thread-safety: a reader belongs to one thread at a time; separate readers share nothing. A batch of
// rows read ahead may be turned into cells from several threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/native/delimited_rows.hpp"
#include "core/native/native_table.hpp"
#include "platform/cbor.hpp"
#include "platform/core_error.hpp"
#include "platform/json_value.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

// The elements of the top-level array of a JSON file, in file order. A file that cannot be opened
// fails with CoreError::Io at the path; any parse failure (top level not an array, more than 127
// nested levels, text after the array) with CoreError::Serialization "{message} at line L column C".
Result<std::vector<platform::JsonValue>> read_json_array_file(const platform::Location& path);
// The number of those elements, with the same failures, without holding them: each element is read
// and dropped in turn, the file read a bounded window at a time (a failure is located by reading the
// text whole).
Result<std::uint64_t> count_json_array_file_elements(const platform::Location& path);
// The bytes of a JSON file that is parsed whole: failing to open or read it is CoreError::Io at the
// path; what the bytes hold is the parser's concern (no UTF-8 check here).
Result<std::string> read_json_file_bytes(const platform::Location& path);

// Rows read ahead in a batch, to be turned into cells on other threads: a native row of the usual
// shape is held as its bytes, checked as they were read, any other row as its cells.
struct TextRowBatch {
  static constexpr std::size_t kPlain = static_cast<std::size_t>(-1);
  struct Row {
    std::size_t begin = 0;  // the row's bytes [begin, end) when its cells are kPlain
    std::size_t end = 0;
    std::size_t cells = kPlain;  // else its index in `cells`
  };
  std::vector<std::uint8_t> bytes;
  std::vector<Row> rows;
  std::vector<std::vector<std::string>> cells;
};

class TableRowReader {
 public:
  struct JsonRows {
    std::vector<platform::JsonValue> elements;
    std::size_t next = 0;
  };

  explicit TableRowReader(NativeTableReader table);
  explicit TableRowReader(std::vector<platform::JsonValue> elements);
  explicit TableRowReader(DelimitedRows rows);

  // The column names; every row has one cell per column.
  const std::vector<std::string>& header() const { return header_; }

 private:
  friend Result<std::optional<std::vector<std::string>>> next_table_text_row(TableRowReader& reader);
  friend Result<bool> read_text_row_batch(TableRowReader& reader, std::size_t most, TextRowBatch& batch);

  std::vector<std::string> header_;
  std::variant<NativeTableReader, JsonRows, DelimitedRows> source_;
};

Result<TableRowReader> open_table_rows(const platform::Location& path);

// A table file opened once for reading more than once: every open_table_rows_from_start over it reads
// this very file, even when its path names another file by then. A file that cannot be opened as a
// regular file fails with CoreError::Serialization and the system's text.
Result<platform::InputFile> open_table_file(const platform::Location& path);
// The rows of `file` from its first byte, through a second descriptor of it; the reader before, over
// the same file, must not be read from afterwards. `name` is the file's name as messages show it, never
// opened: its extension picks the source as open_table_rows does, and a JSON file that cannot be read
// fails with CoreError::Io at it.
Result<TableRowReader> open_table_rows_from_start(const platform::InputFile& file, const std::filesystem::path& name);

// The next row, none at the end of the table. After a failure the reader must not be used further.
Result<std::optional<std::vector<std::string>>> next_table_text_row(TableRowReader& reader);

// Up to `most` next rows into `batch` (emptied first), the table's end checked as next_table_text_row
// checks it; true once the table has ended, after which the reader must not be read further. On a
// failure `batch` holds the rows read before it, which reading row by row would have given.
Result<bool> read_text_row_batch(TableRowReader& reader, std::size_t most, TextRowBatch& batch);
// The cells of row `row` of `batch`, as next_table_text_row gave them. Only reads `batch` and `header`
// (the reader's header): call from any number of threads at once.
void text_row_batch_cells(const TextRowBatch& batch, std::size_t row, const std::vector<std::string>& header,
                          std::vector<std::string>& cells);

// The text of one native cell: integers in decimal, floats in plain notation without exponent ("1",
// "0.0000001", "-0", "NaN", "inf"), texts unchanged, "true"/"false", null empty, and any other value
// in CBOR diagnostic notation (h'0102', [1, "a"], {"k": 2}, 1("x")).
std::string native_cell_text(const platform::CborValue& value);

// The text of one JSON cell: null empty, a string unchanged, any other value as compact JSON with
// object members in ascending key order and numbers by the JSON number rule ("2.0", "1e+16").
std::string json_cell_text(const platform::JsonValue& value);

}  // namespace tarvix::core
