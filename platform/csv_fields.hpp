// Turning delimited-text records into typed records: the header's columns are bound to a record
// type's fields by their exact names, each data record is walked in header order, and cells are read
// as integers, floats, flags or enumeration texts, with the failure texts users see inside
// "CSV deserialize error: record {} (line: {}, byte: {}): ...".
// Thread-safety: a binding is immutable once built and may be shared; the cell readers are stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/csv.hpp"

namespace tarvix::platform {

// A cell that cannot become its field's value. With `names_field` the column index is put before the
// text ("field 3: invalid float literal"); enumeration texts are reported without it.
struct CsvCellError {
  std::string text;
  bool names_field = true;
};

// One field of a record type, found as the header column whose text equals `name` byte for byte.
struct CsvFieldSpec {
  std::string_view name;
  // A header without the column fails every data record with "missing field `name`"; otherwise the
  // field keeps whatever the caller gave it before the walk.
  bool required = true;
};

class CsvFieldBinding {
 public:
  // `fields` in declared order: the first required field without a column is the one reported.
  CsvFieldBinding(const CsvRecord& header, std::vector<CsvFieldSpec> fields);

  // The column of a field (by its index in the declared fields), if the header has one.
  std::optional<std::size_t> column_of(std::size_t field) const;

  // Calls decode(field index, cell) -> std::expected<void, CsvCellError> for each column that names a
  // field, left to right. Fails at the record's position with the first failing cell, with
  // "duplicate field `{}`" on reaching a second column of one field, or after the walk with
  // "missing field `{}`".
  template <typename Decode>
  std::expected<void, CsvError> walk(const CsvRecord& record, Decode&& decode) const {
    if (record.size() != field_of_column_.size()) return std::unexpected(short_record(record));
    const std::size_t stop = duplicate_column_.value_or(field_of_column_.size());
    for (std::size_t column = 0; column < stop; ++column) {
      const std::optional<std::size_t> field = field_of_column_[column];
      if (!field) continue;
      std::expected<void, CsvCellError> decoded = decode(*field, record[column]);
      if (!decoded) return std::unexpected(cell_failure(record, column, std::move(decoded).error()));
    }
    return finish(record);
  }

 private:
  CsvError short_record(const CsvRecord& record) const;
  CsvError cell_failure(const CsvRecord& record, std::size_t column, CsvCellError error) const;
  std::expected<void, CsvError> finish(const CsvRecord& record) const;

  std::vector<CsvFieldSpec> fields_;
  std::vector<std::optional<std::size_t>> field_of_column_;
  std::vector<std::optional<std::size_t>> column_of_field_;
  std::optional<std::size_t> duplicate_column_;
  std::optional<std::size_t> missing_field_;
};

// Unsigned integers: decimal with an optional leading "+", or hexadecimal after "0x"; no blanks.
// Failures: "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::expected<std::uint16_t, CsvCellError> csv_u16_cell(std::string_view cell);
std::expected<std::uint64_t, CsvCellError> csv_u64_cell(std::string_view cell);

// A decimal float: optional sign, digits with an optional point and fraction, optional exponent, or
// inf, infinity, nan in any letter case; overflow gives an infinity and underflow zero. Failures:
// "cannot parse float from empty string", "invalid float literal".
std::expected<double, CsvCellError> csv_f64_cell(std::string_view cell);
// An empty cell is absent; anything else reads as csv_f64_cell.
std::expected<std::optional<double>, CsvCellError> csv_optional_f64_cell(std::string_view cell);

// Exactly "true" or "false"; otherwise "provided string was not `true` or `false`".
std::expected<bool, CsvCellError> csv_bool_cell(std::string_view cell);

// The index of the variant whose text equals the cell; otherwise "unknown variant `{}`, expected {}"
// with the variants listed ("`a`", "`a` or `b`", "one of `a`, `b`, `c`").
std::expected<std::size_t, CsvCellError> csv_variant_cell(std::string_view cell,
                                                          std::span<const std::string_view> variants);

}  // namespace tarvix::platform
