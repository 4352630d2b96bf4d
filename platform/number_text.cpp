#include "platform/number_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/core_error.hpp"

namespace tarvix {

namespace {

void append_zeros(std::string& out, int count) {
  if (count > 0) out.append(static_cast<std::size_t>(count), '0');
}

// Positive exponents carry "+" in the generic layout and nothing in the flat one.
void append_scientific(std::string& out, const ShortestDigits& d, bool plus_on_positive_exponent) {
  const std::string_view digits = d.text();
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits.substr(1));
  }
  out.push_back('e');
  if (d.exponent < 0) {
    out.push_back('-');
  } else if (plus_on_positive_exponent) {
    out.push_back('+');
  }
  append_unsigned_decimal(out, static_cast<unsigned>(d.exponent < 0 ? -d.exponent : d.exponent));
}

// Plain notation of nonzero digits: the point after the first `exponent + 1` digits, zeros filling in
// on either side. A whole value gets ".0" when `whole_suffix` asks for it, nothing otherwise.
void append_positional(std::string& out, const ShortestDigits& d, bool whole_suffix) {
  const std::string_view digits = d.text();
  const int integer_digits = d.exponent + 1;
  if (integer_digits <= 0) {
    out.append("0.");
    append_zeros(out, -integer_digits);
    out.append(digits);
  } else if (integer_digits < d.count) {
    out.append(digits.substr(0, static_cast<std::size_t>(integer_digits)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(integer_digits)));
  } else {
    out.append(digits);
    append_zeros(out, integer_digits - d.count);
    if (whole_suffix) out.append(".0");
  }
}

bool append_non_finite_word(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
  } else {
    return false;
  }
  return true;
}

}  // namespace

ShortestDigits shortest_digits(double value) {
  if (!std::isfinite(value)) fault("shortest_digits called with a non-finite value");
  // Without a precision, to_chars gives the shortest round-trip digits, nearest the value on ties;
  // its scientific form puts them as d[.ddd]e<sign><exponent>.
  char buffer[32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc{}) fault("to_chars failed on a finite double");

  ShortestDigits result;
  const char* p = buffer;
  if (*p == '-') {
    result.negative = true;
    ++p;
  }
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') result.digits[static_cast<std::size_t>(result.count++)] = *p;
  }
  while (result.count > 1 && result.digits[static_cast<std::size_t>(result.count - 1)] == '0') --result.count;
  ++p;  // past 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // past the exponent's sign, always written
  int exponent = 0;
  std::from_chars(p, end, exponent);
  result.exponent = negative_exponent ? -exponent : exponent;
  return result;
}

void append_json_number(std::string& out, double value, JsonNumberStyle style) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  const ShortestDigits d = shortest_digits(value);
  if (d.negative) out.push_back('-');
  if (value == 0) {
    out.append("0.0");
  } else if (d.exponent >= -5 && d.exponent <= 15) {
    append_positional(out, d, true);
  } else {
    append_scientific(out, d, style == JsonNumberStyle::generic);
  }
}

std::string json_number_text(double value) {
  std::string out;
  append_json_number(out, value, JsonNumberStyle::generic);
  return out;
}

std::string flat_json_number_text(double value) {
  std::string out;
  append_json_number(out, value, JsonNumberStyle::flat);
  return out;
}

namespace {

// Below 2^53 every whole double is exact and its neighbours lie at most 1 away, so no other digit string
// reads back as it: its shortest digits are its integer's own, written here without the float
// conversion. Most plate values and counts are such values.
bool append_small_whole_number(std::string& out, double value) {
  constexpr double kExactWholeLimit = 9007199254740992.0;  // 2^53
  if (!(value > -kExactWholeLimit && value < kExactWholeLimit)) return false;
  const auto whole = static_cast<std::int64_t>(value);
  if (static_cast<double>(whole) != value || whole == 0) return false;
  if (whole < 0) out.push_back('-');
  append_unsigned_decimal(out, static_cast<std::uint64_t>(whole < 0 ? -whole : whole));
  return true;
}

}  // namespace

void append_positional_number(std::string& out, double value) {
  if (append_non_finite_word(out, value)) return;
  if (append_small_whole_number(out, value)) return;
  const ShortestDigits d = shortest_digits(value);
  if (d.negative) out.push_back('-');
  if (value == 0) {
    out.push_back('0');
  } else {
    append_positional(out, d, false);
  }
}

std::string positional_number_text(double value) {
  std::string out;
  append_positional_number(out, value);
  return out;
}

std::string fixed_decimal_text(double value, int decimals) {
  if (decimals < 0 || decimals > 100) fault("fixed_decimal_text takes 0 to 100 decimals");
  std::string out;
  if (append_non_finite_word(out, value)) return out;
  // 309 integer digits at most, the point, the decimals and a sign.
  char buffer[420];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (error != std::errc{}) fault("to_chars failed on a finite double with fixed decimals");
  out.assign(buffer, end);
  return out;
}

void append_unsigned_decimal(std::string& out, unsigned __int128 value) {
  char buffer[40];  // 2^128 - 1 has 39 digits
  char* p = buffer + sizeof buffer;
  // Most values fit 64 bits, whose division is far cheaper than the 128-bit one.
  if (value <= std::numeric_limits<std::uint64_t>::max()) {
    auto narrow = static_cast<std::uint64_t>(value);
    do {
      *--p = static_cast<char>('0' + static_cast<int>(narrow % 10));
      narrow /= 10;
    } while (narrow != 0);
    out.append(p, buffer + sizeof buffer);
    return;
  }
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  out.append(p, buffer + sizeof buffer);
}

std::string unsigned_decimal_text(unsigned __int128 value) {
  std::string out;
  append_unsigned_decimal(out, value);
  return out;
}

// ---- Parsing ---------------------------------------------------------------------------------

std::string_view float_text_error_message(FloatTextError error) {
  switch (error) {
    case FloatTextError::empty:
      return "cannot parse float from empty string";
    case FloatTextError::invalid:
      return "invalid float literal";
  }
  fault("unknown FloatTextError");
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Called only when from_chars found the literal out of range: decides between a magnitude too large
// and one too small from the decimal exponent of the first nonzero digit. Such literals lie hundreds
// of orders away from 1, so the sign of that exponent is enough.
bool literal_overflows(std::string_view literal) {
  long long first_digit_exponent = 0;
  bool seen_nonzero = false;
  bool after_point = false;
  std::size_t i = 0;
  for (; i < literal.size() && (is_digit(literal[i]) || literal[i] == '.'); ++i) {
    const char c = literal[i];
    if (c == '.') {
      after_point = true;
    } else if (!seen_nonzero && c != '0') {
      seen_nonzero = true;
      if (after_point) --first_digit_exponent;
    } else if (seen_nonzero && !after_point) {
      ++first_digit_exponent;
    } else if (!seen_nonzero && after_point) {
      --first_digit_exponent;
    }
  }
  long long exponent = 0;
  if (i < literal.size()) {  // 'e' or 'E', then an optional sign and digits
    ++i;
    bool negative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) negative = literal[i++] == '-';
    for (; i < literal.size() && exponent < 1'000'000'000; ++i) exponent = exponent * 10 + (literal[i] - '0');
    if (negative) exponent = -exponent;
  }
  return first_digit_exponent + exponent >= 0;
}

}  // namespace

std::expected<double, FloatTextError> parse_float_text(std::string_view text) {
  if (text.empty()) return std::unexpected(FloatTextError::empty);
  bool negative = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // from_chars would take a second sign, and the "nan(...)" form, neither of which is a literal here.
  if (body.empty() || body.front() == '+' || body.front() == '-' || body.find('(') != std::string_view::npos) {
    return std::unexpected(FloatTextError::invalid);
  }
  double value = 0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (end != body.data() + body.size()) return std::unexpected(FloatTextError::invalid);
  if (error == std::errc::result_out_of_range) {
    value = literal_overflows(body) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc{}) {
    return std::unexpected(FloatTextError::invalid);
  }
  return negative ? -value : value;
}

std::string_view integer_text_error_message(IntegerTextError error) {
  switch (error) {
    case IntegerTextError::empty:
      return "cannot parse integer from empty string";
    case IntegerTextError::invalid_digit:
      return "invalid digit found in string";
    case IntegerTextError::too_large:
      return "number too large to fit in target type";
    case IntegerTextError::too_small:
      return "number too small to fit in target type";
  }
  fault("unknown IntegerTextError");
}

namespace {

int digit_value(char c, unsigned radix) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'z') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'Z') v = c - 'A' + 10;
  return v >= 0 && static_cast<unsigned>(v) < radix ? v : -1;
}

// An optional "+", then digits of `radix`, read left to right; the first fault decides the error.
// `Wide` holds every value up to `max`.
template <typename Wide>
std::expected<Wide, IntegerTextError> parse_unsigned(std::string_view text, unsigned radix, Wide max) {
  if (text.empty()) return std::unexpected(IntegerTextError::empty);
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(IntegerTextError::invalid_digit);
  }
  // value * radix + digit stays within max exactly when value < max / radix, or value == max / radix
  // and digit <= max % radix; dividing once keeps divisions out of the loop.
  const Wide last_whole = max / radix;
  const Wide last_digit = max % radix;
  Wide value = 0;
  for (const char c : text) {
    const int digit = digit_value(c, radix);
    if (digit < 0) return std::unexpected(IntegerTextError::invalid_digit);
    if (value > last_whole || (value == last_whole && static_cast<unsigned>(digit) > last_digit)) {
      return std::unexpected(IntegerTextError::too_large);
    }
    value = value * radix + static_cast<unsigned>(digit);
  }
  return value;
}

// Reads in 64 bits with the target's maximum, then narrows the value that fits.
template <typename T>
std::expected<T, IntegerTextError> parse_unsigned_as(std::string_view text, unsigned radix) {
  static_assert(sizeof(T) <= sizeof(std::uint64_t));
  const auto value = parse_unsigned<std::uint64_t>(text, radix, std::numeric_limits<T>::max());
  if (!value) return std::unexpected(value.error());
  return static_cast<T>(*value);
}

template <typename T>
std::expected<T, IntegerTextError> parse_decimal_as(std::string_view text) {
  return parse_unsigned_as<T>(text, 10);
}

// "0x" selects hexadecimal digits; the "+" that parse_unsigned allows then follows the "0x".
template <typename T>
std::expected<T, IntegerTextError> parse_cell_as(std::string_view text) {
  if (text.starts_with("0x")) return parse_unsigned_as<T>(text.substr(2), 16);
  return parse_unsigned_as<T>(text, 10);
}

}  // namespace

std::expected<std::uint16_t, IntegerTextError> parse_u16_decimal(std::string_view text) {
  return parse_decimal_as<std::uint16_t>(text);
}
std::expected<std::uint32_t, IntegerTextError> parse_u32_decimal(std::string_view text) {
  return parse_decimal_as<std::uint32_t>(text);
}
std::expected<std::uint64_t, IntegerTextError> parse_u64_decimal(std::string_view text) {
  return parse_decimal_as<std::uint64_t>(text);
}
std::expected<unsigned __int128, IntegerTextError> parse_u128_decimal(std::string_view text) {
  return parse_unsigned<unsigned __int128>(text, 10, ~static_cast<unsigned __int128>(0));
}
std::expected<std::int64_t, IntegerTextError> parse_i64_decimal(std::string_view text) {
  constexpr auto magnitude_of_min = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  if (!text.starts_with('-')) return parse_decimal_as<std::int64_t>(text);
  text.remove_prefix(1);
  // After the "-" a second sign is no digit; parse_unsigned alone would take a "+".
  if (text.starts_with('+')) return std::unexpected(IntegerTextError::invalid_digit);
  const auto magnitude = parse_unsigned<std::uint64_t>(text, 10, magnitude_of_min);
  if (!magnitude) {
    if (magnitude.error() == IntegerTextError::empty) return std::unexpected(IntegerTextError::invalid_digit);
    if (magnitude.error() == IntegerTextError::too_large) return std::unexpected(IntegerTextError::too_small);
    return std::unexpected(magnitude.error());
  }
  return static_cast<std::int64_t>(-static_cast<std::uint64_t>(*magnitude));
}
std::expected<std::uint16_t, IntegerTextError> parse_u16_cell(std::string_view text) {
  return parse_cell_as<std::uint16_t>(text);
}
std::expected<std::uint64_t, IntegerTextError> parse_u64_cell(std::string_view text) {
  return parse_cell_as<std::uint64_t>(text);
}

}  // namespace tarvix
