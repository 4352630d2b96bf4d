/*
 * Maps the columns of a CSV header to a caller's list of named fields, and turns single cells into
 * numbers, booleans or variant indexes. The binding is worked out once from the header; faults
 * found then are only stored, and finish reports them later with the position of the record it is
 * given. Cell parsers know neither record nor column, so they return a CsvCellError, which
 * cell_failure turns into a positioned CsvError.
 */
#include "platform/csv_fields.hpp"

#include "platform/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/core_error.hpp"
#include "platform/json_record.hpp"

namespace tarvix::platform {
namespace {

CsvCellError integer_cell_error(IntegerTextError error) {
  return CsvCellError{std::string(integer_text_error_message(error))};
}

}  // namespace

// Sizes column_of_field_ from the member fields_, since the parameter has been moved from by then;
// fields_ must therefore stay declared before it. For header a,b,a and required fields a,c, field
// 0 keeps column 0, duplicate_column_ becomes 2 and missing_field_ becomes 1.
CsvFieldBinding::CsvFieldBinding(const CsvRecord& header, std::vector<CsvFieldSpec> fields)
    : fields_(std::move(fields)), field_of_column_(header.size()), column_of_field_(fields_.size()) {
  for (std::size_t column = 0; column < header.size(); ++column) {
    for (std::size_t field = 0; field < fields_.size(); ++field) {
      if (header[column] != fields_[field].name) continue;
      field_of_column_[column] = field;
      if (column_of_field_[field]) {
        if (!duplicate_column_) duplicate_column_ = column;
      } else {
        column_of_field_[field] = column;
      }
      // The first spec with a matching name takes the column, so a later spec of the same name
      // would never be bound.
      break;
    }
  }
  for (std::size_t field = 0; field < fields_.size(); ++field) {
    if (fields_[field].required && !column_of_field_[field]) {
      missing_field_ = field;
      break;
    }
  }
}

std::optional<std::size_t> CsvFieldBinding::column_of(std::size_t field) const { return column_of_field_[field]; }

CsvError CsvFieldBinding::short_record(const CsvRecord& record) const {
  return CsvError::deserialize(record.position(), std::nullopt, "expected field, but got end of row");
}

CsvError CsvFieldBinding::cell_failure(const CsvRecord& record, std::size_t column, CsvCellError error) const {
  std::optional<std::size_t> field;
  if (error.names_field) field = column;
  return CsvError::deserialize(record.position(), field, std::move(error.text));
}

// A duplicate wins over a missing field when the header has both.
std::expected<void, CsvError> CsvFieldBinding::finish(const CsvRecord& record) const {
  if (duplicate_column_) {
    // duplicate_column_ is set only after field_of_column_ has been filled for that column, so
    // both optionals hold a value here.
    const std::string_view name = fields_[*field_of_column_[*duplicate_column_]].name;
    return std::unexpected(
        CsvError::deserialize(record.position(), std::nullopt, fmt::format("duplicate field `{}`", name)));
  }
  if (missing_field_) {
    return std::unexpected(CsvError::deserialize(record.position(), std::nullopt,
                                                 fmt::format("missing field `{}`", fields_[*missing_field_].name)));
  }
  return {};
}

std::expected<std::uint16_t, CsvCellError> csv_u16_cell(std::string_view cell) {
  const auto value = parse_u16_cell(cell);
  if (!value) return std::unexpected(integer_cell_error(value.error()));
  return *value;
}

std::expected<std::uint64_t, CsvCellError> csv_u64_cell(std::string_view cell) {
  const auto value = parse_u64_cell(cell);
  if (!value) return std::unexpected(integer_cell_error(value.error()));
  return *value;
}

std::expected<double, CsvCellError> csv_f64_cell(std::string_view cell) {
  const auto value = parse_float_text(cell);
  if (!value) return std::unexpected(CsvCellError{std::string(float_text_error_message(value.error()))});
  return *value;
}

std::expected<std::optional<double>, CsvCellError> csv_optional_f64_cell(std::string_view cell) {
  // Only a cell of no bytes counts as absent; a lone space still goes to the number parser.
  if (cell.empty()) return std::optional<double>();
  return std::optional<double>(TARVIX_TRY(csv_f64_cell(cell)));
}

// The match is exact: "True", "1" and an empty cell all fail.
std::expected<bool, CsvCellError> csv_bool_cell(std::string_view cell) {
  if (cell == "true") return true;
  if (cell == "false") return false;
  return std::unexpected(CsvCellError{"provided string was not `true` or `false`"});
}

// Gives the index of the first equal name, so the caller's meaning of the result depends on the
// order of variants: "b" in {"a", "b"} gives 1.
std::expected<std::size_t, CsvCellError> csv_variant_cell(std::string_view cell,
                                                          std::span<const std::string_view> variants) {
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == cell) return i;
  }
  const std::string expected = variants.empty() ? "there are no variants" : expected_names_text(variants);
  // The false clears names_field, so cell_failure leaves the column out of this error.
  return std::unexpected(CsvCellError{fmt::format("unknown variant `{}`, expected {}", cell, expected), false});
}

}  // namespace tarvix::platform
