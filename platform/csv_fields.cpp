#include "platform/csv_fields.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/core_error.hpp"

namespace tarvix::platform {
namespace {

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char byte = text[i];
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
    if (byte != lower_word[i]) return false;
  }
  return true;
}

bool is_digit(char byte) { return byte >= '0' && byte <= '9'; }

int digit_value(char byte, unsigned radix) {
  if (is_digit(byte)) return byte - '0';
  if (radix == 16 && byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (radix == 16 && byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

// Reads digits left to right, so a bad digit or an overflow is reported where it is met first.
std::expected<std::uint64_t, CsvCellError> parse_unsigned(std::string_view cell, std::uint64_t max) {
  unsigned radix = 10;
  if (cell.starts_with("0x")) {
    radix = 16;
    cell.remove_prefix(2);
  }
  if (cell.empty()) return std::unexpected(CsvCellError{"cannot parse integer from empty string"});
  if (cell.front() == '+') {
    if (cell.size() == 1) return std::unexpected(CsvCellError{"invalid digit found in string"});
    cell.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char byte : cell) {
    const int digit = digit_value(byte, radix);
    if (digit < 0) return std::unexpected(CsvCellError{"invalid digit found in string"});
    if (value > (max - static_cast<std::uint64_t>(digit)) / radix) {
      return std::unexpected(CsvCellError{"number too large to fit in target type"});
    }
    value = value * radix + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Digits with an optional point (a digit on at least one side) and an optional exponent.
bool is_decimal_literal(std::string_view text) {
  std::size_t at = 0, digits = 0;
  while (at < text.size() && is_digit(text[at])) ++at, ++digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && is_digit(text[at])) ++at, ++digits;
  }
  if (digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t exponent_start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == exponent_start) return false;
  }
  return at == text.size();
}

// For a literal out of the double range: true when it is too large, false when too small. Both lie
// hundreds of decades away from 1, so the place of the first non-zero digit plus the exponent decides.
bool literal_overflows(std::string_view text) {
  const std::size_t mantissa_end = std::min(text.find_first_of("eE"), text.size());
  const std::string_view mantissa = text.substr(0, mantissa_end);
  const auto integer_digits = static_cast<std::int64_t>(std::min(mantissa.find('.'), mantissa.size()));
  std::int64_t place = 0, index = 0;  // index counts digits only
  for (const char byte : mantissa) {
    if (byte == '.') continue;
    if (byte != '0') {
      place = integer_digits - index - 1;
      break;
    }
    ++index;
  }
  std::int64_t exponent = 0;
  if (mantissa_end < text.size()) {
    std::string_view digits = text.substr(mantissa_end + 1);
    const bool negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    for (const char byte : digits) exponent = std::min<std::int64_t>(exponent * 10 + (byte - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  return place + exponent >= 0;
}

}  // namespace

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

std::expected<void, CsvError> CsvFieldBinding::finish(const CsvRecord& record) const {
  if (duplicate_column_) {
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
  const std::uint64_t value = TARVIX_TRY(parse_unsigned(cell, std::numeric_limits<std::uint16_t>::max()));
  return static_cast<std::uint16_t>(value);
}

std::expected<std::uint64_t, CsvCellError> csv_u64_cell(std::string_view cell) {
  return parse_unsigned(cell, std::numeric_limits<std::uint64_t>::max());
}

std::expected<double, CsvCellError> csv_f64_cell(std::string_view cell) {
  if (cell.empty()) return std::unexpected(CsvCellError{"cannot parse float from empty string"});
  bool negative = false;
  std::string_view text = cell;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_ascii_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (!is_decimal_literal(text)) return std::unexpected(CsvCellError{"invalid float literal"});
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    value = literal_overflows(text) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(CsvCellError{"invalid float literal"});
  }
  return sign * value;
}

std::expected<std::optional<double>, CsvCellError> csv_optional_f64_cell(std::string_view cell) {
  if (cell.empty()) return std::optional<double>();
  return std::optional<double>(TARVIX_TRY(csv_f64_cell(cell)));
}

std::expected<bool, CsvCellError> csv_bool_cell(std::string_view cell) {
  if (cell == "true") return true;
  if (cell == "false") return false;
  return std::unexpected(CsvCellError{"provided string was not `true` or `false`"});
}

std::expected<std::size_t, CsvCellError> csv_variant_cell(std::string_view cell,
                                                          std::span<const std::string_view> variants) {
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == cell) return i;
  }
  std::string expected;
  if (variants.empty()) {
    expected = "there are no variants";
  } else if (variants.size() == 1) {
    expected = fmt::format("`{}`", variants[0]);
  } else if (variants.size() == 2) {
    expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", variants[i]);
  }
  return std::unexpected(CsvCellError{fmt::format("unknown variant `{}`, expected {}", cell, expected), false});
}

}  // namespace tarvix::platform
