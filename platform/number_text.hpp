// Number text: parsing numbers from text cells, settings and command lines, and writing 64-bit floats
// as the shortest text that reads back as the same value, in each layout the program's files use.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarvix {

// ---- Writing ---------------------------------------------------------------------------------

// The shortest digit string that reads back as a finite value, nearest the exact value among
// equally short candidates: |value| = d1.d2...dn x 10^exponent, with no leading or trailing zeros
// (zero is the single digit 0 with exponent 0).
struct ShortestDigits {
  bool negative = false;
  std::array<char, 17> digits{};
  int count = 0;
  int exponent = 0;

  std::string_view text() const { return {digits.data(), static_cast<std::size_t>(count)}; }
};

// `value` must be finite.
ShortestDigits shortest_digits(double value);

// The two JSON number layouts differ only in how a positive exponent is written.
enum class JsonNumberStyle : std::uint8_t {
  generic,  // "1e+16", "1.5e-6": object members and cells of JSON tables, snapshots, query results
  flat,     // "1e16", "1.5e-7": documents of the flat commands and the settings written with them
};

// Generic JSON number rule: plain notation for decimal exponents -5..15 ("100.0", "0.00012"),
// otherwise "1e+16", "1.5e-6"; zero "0.0", negative zero "-0.0"; NaN and infinities "null".
std::string json_number_text(double value);
// Flat-command JSON encodings: "3.0", "0.00001", "1e16", "1.5e-7" (no plus sign); non-finite "null".
std::string flat_json_number_text(double value);
// Appends the text of `value` in the given JSON layout (non-finite: "null").
void append_json_number(std::string& out, double value, JsonNumberStyle style);

// Positional cells: never an exponent, no fraction for whole values ("2", "0.0000001", "-0");
// "NaN", "inf", "-inf" for the non-finite values.
std::string positional_number_text(double value);
// Appends the same text to `out`, so a table writer can reuse one buffer for every cell.
void append_positional_number(std::string& out, double value);

// Exactly `decimals` digits after the point, rounded to nearest with ties to even on the exact binary
// value ("93.75", "0.12" for 0.125, "-0.00"); "NaN", "inf", "-inf" for the non-finite values. Used for
// the percentages that messages print with two decimals. `decimals` is at most 100.
std::string fixed_decimal_text(double value, int decimals);

// Decimal digits of an unsigned 128-bit integer: no sign, no leading zeros, "0" for zero.
void append_unsigned_decimal(std::string& out, unsigned __int128 value);
std::string unsigned_decimal_text(unsigned __int128 value);

// ---- Parsing ---------------------------------------------------------------------------------

enum class FloatTextError : std::uint8_t {
  empty,    // "cannot parse float from empty string"
  invalid,  // "invalid float literal"
};
std::string_view float_text_error_message(FloatTextError error);

// A decimal floating-point literal: optional "+" or "-", then digits with an optional fraction
// ("12.5", ".5", "5.") and an optional exponent ("1e3", "2E-7"), or one of the words "inf",
// "infinity", "nan" in any letter case. Nothing else: no blanks around it, no hexadecimal, no
// "nan(...)". Rounds to nearest; a magnitude too large gives an infinity, one too small a zero of
// the literal's sign. Non-finite results are returned: callers that need a finite number refuse them.
std::expected<double, FloatTextError> parse_float_text(std::string_view text);

enum class IntegerTextError : std::uint8_t {
  empty,          // "cannot parse integer from empty string"
  invalid_digit,  // "invalid digit found in string"
  too_large,      // "number too large to fit in target type"
  too_small,      // "number too small to fit in target type"
};
std::string_view integer_text_error_message(IntegerTextError error);

// Strict unsigned decimal: an optional leading "+" and one or more ASCII digits (leading zeros
// allowed), the value within the type's range. A minus sign, a lone sign, a blank anywhere, a point,
// an exponent or "0x" is an invalid digit; digits are read left to right, so the first fault found
// decides between an invalid digit and a value too large. Command-line counts, coordinate cells
// (after the caller trims them) and seeds given as text use these.
std::expected<std::uint16_t, IntegerTextError> parse_u16_decimal(std::string_view text);
std::expected<std::uint32_t, IntegerTextError> parse_u32_decimal(std::string_view text);
std::expected<std::uint64_t, IntegerTextError> parse_u64_decimal(std::string_view text);
std::expected<unsigned __int128, IntegerTextError> parse_u128_decimal(std::string_view text);
// The same with an optional "-" in place of the "+": -9223372036854775808 to 9223372036854775807.
std::expected<std::int64_t, IntegerTextError> parse_i64_decimal(std::string_view text);

// Unsigned integer cell of a delimited table: the strict decimal form above, or "0x" followed by
// hexadecimal digits in either letter case with an optional "+" after the "0x" ("0x1F", "0x+1f").
// A bare "0x" is empty; "+0x10" and "0X10" are invalid digits. Nothing is trimmed.
std::expected<std::uint16_t, IntegerTextError> parse_u16_cell(std::string_view text);
std::expected<std::uint64_t, IntegerTextError> parse_u64_cell(std::string_view text);

}  // namespace tarvix
