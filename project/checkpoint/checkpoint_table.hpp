// Checkpoint tables: opens one declared table under a folder (stored plain or zstd-compressed as
// "<file>.zst", never both), holds its bytes to the fixture's line endings, reads it as CSV in the
// fixture's dialect with the header equal to the declared field names, and turns each data row into
// typed cells, a typed semantic key and the row's occurrence number among equal neighbouring keys. A
// table aligned by key must come in non-decreasing key order.
//
// Tables are streamed: a reader holds one record, the previous key and its counters, never the table;
// one record past the CSV reader's byte bound is refused, and zstd keeps its default window limit, so
// neither a hostile line nor a decompression bomb can grow memory without bound.
// Failures: a table missing or present twice, a header unlike the fields, a bad cell, a missing or
// numeric key cell and rows out of key order are CoreError::InvalidConfiguration; opening the file or
// creating the decoder is CoreError::Io at the file's path; everything the CSV reader meets underneath
// (a line-ending violation, a decoder error naming the file, a short record, bytes that are not
// UTF-8, an oversized record) is CoreError::Serialization with its text. After a failure the reader is
// not used again.
// Thread-safety: a reader belongs to one thread; the free functions are stateless.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/csv.hpp"
#include "project/checkpoint/checkpoint_fixture.hpp"

namespace tarvix::project {

struct CheckpointNumber {
  enum class Category : std::uint8_t { finite, nan, positive_infinity, negative_infinity };
  Category category = Category::finite;
  double value = 0.0;  // meaningful for `finite` only

  friend bool operator==(const CheckpointNumber&, const CheckpointNumber&) = default;
};

struct CheckpointMissing {
  friend bool operator==(CheckpointMissing, CheckpointMissing) = default;
};

// One typed cell: missing, text, unsigned, signed, Boolean or number, in this variant order.
using CheckpointValue =
    std::variant<CheckpointMissing, std::string, std::uint64_t, std::int64_t, bool, CheckpointNumber>;

// One semantic-key cell: text, unsigned, signed or Boolean, in this variant order.
using CheckpointKeyValue = std::variant<std::string, std::uint64_t, std::int64_t, bool>;
using CheckpointKey = std::vector<CheckpointKeyValue>;

struct CheckpointRow {
  CheckpointKey key;                  // one value per key name, in key order
  std::vector<CheckpointValue> cells;  // one value per declared field, in field order
  std::uint64_t occurrence = 0;       // rows directly before this one with the same key
};

// A byte filter that passes bytes on unchanged after checking them, quoted or not, against the line
// ending of the fixture: under `lf` no CR at all; under `cr_lf` every CR followed by LF and no LF
// alone. A violation fails the chunk it lies in with its fixed message. Owns the inner source.
class CheckpointLineEndingReader final : public platform::CsvByteSource {
 public:
  CheckpointLineEndingReader(std::unique_ptr<platform::CsvByteSource> inner, LineEndings mode)
      : inner_(std::move(inner)), mode_(mode) {}
  std::expected<std::string_view, std::string> next_chunk() override;

 private:
  std::unique_ptr<platform::CsvByteSource> inner_;
  LineEndings mode_;
  bool pending_cr_ = false;
};

// The decompressed bytes of a zstd file, frame after frame until the file ends, as a CSV byte source.
// A file that cannot be opened, or a decoder that cannot be created, is CoreError::Io at the path; a
// corrupt or truncated frame, or one that asks for a window beyond zstd's default limit, fails the
// reading with the decoder's message naming the file.
Result<std::unique_ptr<platform::CsvByteSource>> open_zstd_csv_source(const std::filesystem::path& path);

// An open table positioned after its header.
class CheckpointTableReader {
 public:
  // Data rows read so far: 0 after opening, and the table's row count once the rows are exhausted.
  std::uint64_t row_count() const { return row_count_; }

 private:
  friend Result<CheckpointTableReader> open_checkpoint_table(const std::filesystem::path&, const TableSpec&,
                                                             const CsvDialect&);
  friend Result<std::optional<CheckpointRow>> read_checkpoint_row(CheckpointTableReader&, const TableSpec&,
                                                                  const CsvDialect&);
  explicit CheckpointTableReader(std::unique_ptr<platform::CsvReader> csv) : csv_(std::move(csv)) {}

  // Kept in place: the CSV reader's window may point into its own members.
  std::unique_ptr<platform::CsvReader> csv_;
  platform::CsvRecord record_;
  std::vector<FieldSpec> columns_;
  std::vector<std::size_t> key_columns_;
  std::optional<CheckpointKey> previous_key_;
  std::uint64_t occurrence_ = 0;
  std::uint64_t row_count_ = 0;
};

// The paths where a table may lie under `directory`: the plain file and the compressed one. Both "/"
// and "\" separate the table path's components, as they did when the path was validated.
struct CheckpointTablePaths {
  std::filesystem::path plain;
  std::filesystem::path compressed;
};
CheckpointTablePaths checkpoint_table_paths(const std::filesystem::path& directory, std::string_view file);

Result<CheckpointTableReader> open_checkpoint_table(const std::filesystem::path& directory, const TableSpec& table,
                                                    const CsvDialect& dialect);
// The next data row, or nothing after the last one.
Result<std::optional<CheckpointRow>> read_checkpoint_row(CheckpointTableReader& reader, const TableSpec& table,
                                                         const CsvDialect& dialect);

// One cell's value by its field's logical type, or the cell error's inner message.
std::expected<CheckpointValue, std::string> classify_checkpoint_cell(std::string_view text, const FieldSpec& field,
                                                                     const CsvDialect& dialect);
// The key form of a cell; nothing for a missing or numeric cell.
std::optional<CheckpointKeyValue> checkpoint_key_value(const CheckpointValue& value);

// Element by element: variants in their order, texts bytewise, integers numerically, false before true;
// a proper prefix first.
std::strong_ordering compare_checkpoint_keys(const CheckpointKey& a, const CheckpointKey& b);
bool checkpoint_keys_equal(const CheckpointKey& a, const CheckpointKey& b);

}  // namespace tarvix::project
