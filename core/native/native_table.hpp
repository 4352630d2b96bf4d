// The native table ".tarvixt": a 16-byte header (magic, row count), a CBOR array of column names
// taken from the first row, then one CBOR map per row. The writer streams the rows through the atomic
// write and patches the row count in at the end (and can hash the file's bytes as they go); a ".json"
// target gets one compact JSON array of objects instead. The opener checks the header and leaves a reader at the first row.
// A row type describes its fields once, through a TableFieldSink; the writer derives from that the
// first row's generic value, the direct CBOR encoding of later rows and the JSON objects.
// Thread-safety: a list's rows after the first are encoded in blocks on the worker pool, read from several
// threads at once, and written in order; everything else runs on the calling thread. Cancel from any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/domain/event.hpp"
#include "platform/buffered_file.hpp"
#include "platform/cbor.hpp"
#include "platform/core_error.hpp"
#include "platform/file_read.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

// "TARVIXT" and the format version 1, compared as one little-endian 64-bit value.
inline constexpr std::uint64_t kNativeTableMagic = 0x0154584956524154ULL;
inline constexpr std::size_t kNativeTableHeaderSize = 16;

// Receives the fields of one row in the row type's order, each a key and its value. A field that
// cannot be stored (a path that is not valid UTF-8) fails the row; the sink keeps the first failure
// and the writer reports it once the row is done.
class TableFieldSink {
 public:
  virtual ~TableFieldSink() = default;
  virtual void text(std::string_view key, std::string_view value) = 0;
  virtual void unsigned_integer(std::string_view key, std::uint64_t value) = 0;
  virtual void signed_integer(std::string_view key, std::int64_t value) = 0;
  // Non-finite values are kept in CBOR and written as null in JSON.
  virtual void floating(std::string_view key, double value) = 0;
  virtual void boolean(std::string_view key, bool value) = 0;
  virtual void null(std::string_view key) = 0;
  // A file path given as its bytes; it is stored as text.
  virtual void path(std::string_view key, std::string_view bytes) = 0;

  // Null when absent.
  void optional_float(std::string_view key, const std::optional<double>& value);
};

// A row type: `write_table_fields(sink, row)` reports the row's fields, leaving out the optional
// fields its type leaves out.
template <typename Row>
concept TableRecord = requires(TableFieldSink& sink, const Row& row) { write_table_fields(sink, row); };

// Row types whose rows after the first are written as indefinite-length maps specialise this.
template <typename Row>
inline constexpr bool kIndefiniteLaterTableRows = false;

// The rows handed to the writer, whatever their type; `write_fields` runs on several threads at once.
class TableRows {
 public:
  virtual ~TableRows() = default;
  virtual std::size_t size() const = 0;
  virtual void write_fields(std::size_t index, TableFieldSink& sink) const = 0;
  virtual bool indefinite_later_rows() const = 0;
  // The header of a table without rows; a table with rows takes its columns from the first row.
  virtual std::span<const std::string_view> columns_without_rows() const { return {}; }
};

// Rows pulled one at a time, for sources that produce them as they go; each is written as soon as it
// is produced.
class TableRowSource {
 public:
  virtual ~TableRowSource() = default;
  // The number of rows, or an exact upper bound of it, when known beforehand: the progress total.
  virtual std::optional<std::uint64_t> total() const = 0;
  // Moves to the next row; false once there are no more. The first call moves to the first row.
  virtual bool next() = 0;
  // The fields of the current row.
  virtual void write_fields(TableFieldSink& sink) const = 0;
  virtual bool indefinite_later_rows() const = 0;
  // The header of a table without rows; a table with rows takes its columns from the first row.
  virtual std::span<const std::string_view> columns_without_rows() const { return {}; }
};

// Writes `rows` to `target`: a native table for the extension "tarvixt", a compact JSON array for
// "json"; any other target fails with CoreError::InvalidConfiguration before any file is touched.
// An existing target is refused with "output exists" unless `replace`. Reports `write_table` with
// the row count as total in batches of 256 rows (the JSON form: `write_cache`, indeterminate). The
// cancellation flag is tested before the start, between blocks of rows (between rows for a source) and
// before the rename; once the file carries the target's name the write has succeeded.
Result<void> write_table_rows(const platform::Location& target, const TableRows& rows, bool replace,
                              const AnalysisContext& context);
// The same, giving the SHA-256 of the bytes of the file as committed (the row count patched in),
// taken while they were written.
Result<std::string> write_hashed_table_rows(const platform::Location& target, const TableRows& rows, bool replace,
                                            const AnalysisContext& context);
// The same for rows pulled from a source, which is run once, to its end unless the write fails.
Result<void> write_table_row_source(const platform::Location& target, TableRowSource& rows, bool replace,
                                    const AnalysisContext& context);

template <TableRecord Row>
Result<void> write_table_records(const platform::Location& target, std::span<const Row> rows, bool replace,
                                 const AnalysisContext& context) {
  class Rows final : public TableRows {
   public:
    explicit Rows(std::span<const Row> rows) : rows_(rows) {}
    std::size_t size() const override { return rows_.size(); }
    void write_fields(std::size_t index, TableFieldSink& sink) const override { write_table_fields(sink, rows_[index]); }
    bool indefinite_later_rows() const override { return kIndefiniteLaterTableRows<Row>; }

   private:
    std::span<const Row> rows_;
  };
  return write_table_rows(target, Rows(rows), replace, context);
}

// The same for writers that are given no context: never cancelled, no events.
template <TableRecord Row>
Result<void> write_table_records(const platform::Location& target, std::span<const Row> rows, bool replace) {
  return write_table_records(target, rows, replace, AnalysisContext{});
}

// The current row of a source as a generic CBOR value: a map of its fields in order. A path that is
// not valid UTF-8 fails with CoreError::Serialization "Custom(\"path contains invalid UTF-8 characters\")".
Result<platform::CborValue> table_row_value(const TableRowSource& rows);

// The column names of a first row's generic value: its keys in order. A value that is not a map
// fails with "table rows must be named records".
Result<std::vector<std::string>> table_columns(const platform::CborValue& first_row);

// One step over the entries of a map: the next key, none at the end. A key that is not a text fails
// with "table field must be text".
Result<std::optional<std::string>> next_table_column_name(std::span<const platform::CborEntry>& entries);

// Flushes the writer and moves the file position to byte 8, where the row count lives.
std::expected<std::uint64_t, std::error_code> seek_native_table_row_count(platform::BufferedFileWriter& writer);

// An open native table positioned at its first row. Owns its file.
struct NativeTableReader {
  std::vector<std::string> columns;
  platform::BufferedFileReader reader;
  std::uint64_t declared_rows = 0;
  std::uint64_t rows_remaining = 0;
  // The file's path as messages show it; empty when the table was opened from a file already open.
  std::string path;
};

// `error`, met while reading `table`: where the system refused a read of its file, CoreError::Io at
// the file's path (when known) with the system's error, so that the message names the file; any other
// failure as it is.
CoreError naming_failed_read(const NativeTableReader& table, CoreError error);

// Opens a native table and checks its header. Failures are CoreError::Serialization: the I/O error's
// text (without the path) for a file that cannot be opened or is shorter than 16 bytes (a read the
// system refuses is CoreError::Io at the path), "unsupported
// Tarvix table format" for another magic, the CBOR decoder's text for a bad column list.
Result<NativeTableReader> open_native_table(const platform::Location& path);
// The same over a file already open, read from its present position; takes over its descriptor.
Result<NativeTableReader> open_native_table(platform::InputFile file);

// The end check after the declared rows: one more byte is read through the reader. The end of the
// file gives nothing; a byte fails with "trailing data in Tarvix table", a read failure with the I/O
// error's text.
Result<void> check_native_table_end(NativeTableReader& table);

}  // namespace tarvix::core
