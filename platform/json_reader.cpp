/*
 * Reads JSON from text held in memory and reports failures with a message, line and column. Small
 * peeking and taking methods feed the readers of strings, numbers and literals; above them
 * read_value builds a whole value, check_value only checks it and skip_value passes over it
 * without recursion. Containers follow one order of calls: enter_nested, eat the bracket, has_next
 * before each item, then the closing call. The plain readers are fast paths that accept only
 * simple text and otherwise leave the value to the general readers. All of them share index_,
 * peeked_ and depth_.
 */
#include "platform/json_reader.hpp"

#include "platform/number_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "platform/debug_text.hpp"
#include "platform/utf8.hpp"

namespace tarvix::platform {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Gives -1 for a byte that is no hex digit; read_hex4 relies on the sign to tell it from the digit
// 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first byte carries the length and the top bits, each later byte six more: 0xE9 becomes C3
// A9, 0x20AC becomes E2 82 AC and 0x1F600 becomes F0 9F 98 80. Surrogates are not refused here, so
// read_escape must keep them out.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// The shortest round-trip digits of a float, laid out as the messages show it: "2.0", "0.0001",
// "1e16", "1.5e-7". Used only inside message texts.
// Floats in messages use the flat layout ("2.0", "1e16", "1.5e-7"), with the words of the float text
// for the values that have no number.
std::string message_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return flat_json_number_text(value);
}

// A decimal token that std::from_chars found out of range: true when it is too large (not too small).
bool token_overflows(std::string_view token) {
  // The place of the first nonzero digit decides: the count of integer digits after leading zeros,
  // or minus the zeros that open the fraction, shifted by the exponent. 1e400 gives 1 + 400 = 401
  // and is too large; 0.001e-400 gives -400 - 2 = -402 and is too small.
  std::size_t i = token[0] == '-' ? 1 : 0;
  long long integer_digits = 0;
  long long leading_fraction_zeros = 0;
  bool seen_nonzero = false;
  for (; i < token.size() && is_digit(token[i]); ++i) {
    if (token[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++integer_digits;
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && is_digit(token[i]); ++i) {
      if (token[i] != '0') seen_nonzero = true;
      if (!seen_nonzero) ++leading_fraction_zeros;
    }
  }
  long long exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    const bool negative = token[i] == '-';
    if (token[i] == '+' || token[i] == '-') ++i;
    // Capped so that a very long exponent cannot overflow. scan_number has already checked the
    // grammar, so only digits are left here.
    for (; i < token.size(); ++i) exponent = std::min(exponent * 10 + (token[i] - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  const long long magnitude = integer_digits > 0 ? integer_digits + exponent : exponent - leading_fraction_zeros;
  return magnitude > 0;
}

}  // namespace

// An error without a position, as invalid_type_error makes it, shows its message alone.
std::string JsonError::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

CoreError to_core_error(const JsonError& error) { return CoreError::serialization(error.text()); }

std::string describe_json_number(const JsonNumber& number) {
  if (const auto* unsigned_value = std::get_if<std::uint64_t>(&number)) return fmt::format("integer `{}`", *unsigned_value);
  if (const auto* signed_value = std::get_if<std::int64_t>(&number)) return fmt::format("integer `{}`", *signed_value);
  return fmt::format("floating point `{}`", message_float_text(std::get<double>(number)));
}

// Scalars show their value, while arrays and objects show only their kind, so the text does not
// grow with their contents.
std::string describe_json_value(const JsonValue& value) {
  struct Describe {
    std::string operator()(JsonNull) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::uint64_t v) const { return describe_json_number(v); }
    std::string operator()(std::int64_t v) const { return describe_json_number(v); }
    std::string operator()(double v) const { return describe_json_number(v); }
    std::string operator()(const std::string& s) const { return "string " + debug_quote(s); }
    std::string operator()(const JsonArray&) const { return "sequence"; }
    std::string operator()(const JsonObject&) const { return "map"; }
  };
  return std::visit(Describe{}, value.data);
}

// Leaves the position empty, since only the reader knows it; JsonReader::locate fills it in.
JsonError invalid_type_error(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", found, expected), std::nullopt};
}

JsonError invalid_value_error(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found, expected), std::nullopt};
}

JsonPosition JsonReader::position_of(std::size_t index) const {
  const std::string_view before = input_.substr(0, std::min(index, input_.size()));
  const std::size_t last_break = before.rfind('\n');
  const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  return {1 + lines, before.size() - line_start};
}

// Looks at the byte at index_ without taking it and records the look in peeked_, which next_byte
// and eat clear again. At the end of the input peeked_ is left as it was.
std::optional<char> JsonReader::peek_byte() {
  if (index_ >= input_.size()) return std::nullopt;
  peeked_ = true;
  return input_[index_];
}

std::optional<char> JsonReader::next_byte() {
  peeked_ = false;
  if (index_ >= input_.size()) return std::nullopt;
  return input_[index_++];
}

// Does not check for the end of the input: callers eat only a byte that a peek has shown to exist.
void JsonReader::eat() {
  peeked_ = false;
  ++index_;
}

// Consumes the space it passes but not the byte it gives, so calling it again gives the same byte.
std::optional<char> JsonReader::peek_significant() {
  while (auto c = peek_byte()) {
    if (!is_json_space(*c)) return c;
    eat();
  }
  return std::nullopt;
}

std::string_view json_syntax_text(JsonSyntax syntax) {
  switch (syntax) {
    case JsonSyntax::eof_while_parsing_list: return "EOF while parsing a list";
    case JsonSyntax::eof_while_parsing_object: return "EOF while parsing an object";
    case JsonSyntax::eof_while_parsing_string: return "EOF while parsing a string";
    case JsonSyntax::eof_while_parsing_value: return "EOF while parsing a value";
    case JsonSyntax::expected_colon: return "expected `:`";
    case JsonSyntax::expected_list_comma_or_end: return "expected `,` or `]`";
    case JsonSyntax::expected_object_comma_or_end: return "expected `,` or `}`";
    case JsonSyntax::expected_ident: return "expected ident";
    case JsonSyntax::expected_value: return "expected value";
    case JsonSyntax::invalid_escape: return "invalid escape";
    case JsonSyntax::invalid_number: return "invalid number";
    case JsonSyntax::number_out_of_range: return "number out of range";
    case JsonSyntax::invalid_unicode_code_point: return "invalid unicode code point";
    case JsonSyntax::control_character_in_string: return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonSyntax::key_must_be_a_string: return "key must be a string";
    case JsonSyntax::lone_leading_surrogate: return "lone leading surrogate in hex escape";
    case JsonSyntax::trailing_comma: return "trailing comma";
    case JsonSyntax::trailing_characters: return "trailing characters";
    case JsonSyntax::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case JsonSyntax::recursion_limit_exceeded: return "recursion limit exceeded";
  }
  return "";
}

JsonError JsonReader::error_here(JsonSyntax syntax) const {
  return {std::string(json_syntax_text(syntax)), position_of(consumed())};
}

// Blames a byte that was looked at but not taken. In stream mode the position comes from
// consumed(); otherwise the byte at index_ is counted in, up to the end of the input. With index_
// 4 in a text of 10 bytes, that is the position of index 5.
JsonError JsonReader::error_at_peek(JsonSyntax syntax) const {
  const std::size_t index = mode_ == JsonPositionMode::stream ? consumed() : std::min(input_.size(), index_ + 1);
  return {std::string(json_syntax_text(syntax)), position_of(index)};
}

JsonResult<char> JsonReader::peek_value() {
  const auto peek = peek_significant();
  if (!peek) return std::unexpected(error_at_peek(JsonSyntax::eof_while_parsing_value));
  return *peek;
}

// Keeps a position that is already set, so the place nearest the failure survives while an error
// passes outward through close_container.
JsonError JsonReader::locate(JsonError error) const {
  if (!error.position) error.position = position_of(consumed());
  return error;
}

// The count goes up before the test, so depths 1 to max_depth are allowed. The walks below enter
// before they eat the bracket, which places the error at that bracket; close_container calls
// leave_nested as the counterpart.
JsonResult<void> JsonReader::enter_nested() {
  if (++depth_ > max_depth) return std::unexpected(error_at_peek(JsonSyntax::recursion_limit_exceeded));
  return {};
}

JsonResult<std::uint16_t> JsonReader::read_hex4() {
  // Text mode takes the four bytes as one piece: too few move index_ to the end of the input, and
  // a bad digit is reported only after all four are passed. Stream mode takes them one by one and
  // stops right after the bad one. For 12G4 the errors stand behind the 4 and behind the G.
  if (mode_ == JsonPositionMode::text) {
    if (input_.size() - index_ < 4) {
      index_ = input_.size();
      return std::unexpected(error_here(JsonSyntax::eof_while_parsing_string));
    }
    int value = 0;
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(input_[index_ + static_cast<std::size_t>(i)]);
      valid = valid && digit >= 0;
      value = value * 16 + std::max(digit, 0);
    }
    index_ += 4;
    if (!valid) return std::unexpected(error_here(JsonSyntax::invalid_escape));
    return static_cast<std::uint16_t>(value);
  }
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const auto c = next_byte();
    if (!c) return std::unexpected(error_here(JsonSyntax::eof_while_parsing_string));
    const int digit = hex_value(*c);
    if (digit < 0) return std::unexpected(error_here(JsonSyntax::invalid_escape));
    value = value * 16 + digit;
  }
  return static_cast<std::uint16_t>(value);
}

// Called with the backslash already taken. Surrogates reach append_utf8 only as a joined pair, so
// what is appended is complete UTF-8.
JsonResult<void> JsonReader::read_escape(std::string& out) {
  const auto c = next_byte();
  if (!c) return std::unexpected(error_here(JsonSyntax::eof_while_parsing_string));
  switch (*c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error_here(JsonSyntax::invalid_escape));
  }
  const std::uint16_t unit = TARVIX_TRY(read_hex4());
  if (unit >= 0xDC00 && unit <= 0xDFFF) return std::unexpected(error_here(JsonSyntax::lone_leading_surrogate));
  if (unit < 0xD800 || unit > 0xDBFF) {
    append_utf8(out, unit);
    return {};
  }
  // A leading surrogate must be followed at once by an escaped trailing one.
  for (const char expected : {'\\', 'u'}) {
    const auto next = peek_byte();
    if (!next) return std::unexpected(error_here(JsonSyntax::eof_while_parsing_string));
    eat();
    if (*next != expected) return std::unexpected(error_here(JsonSyntax::unexpected_end_of_hex_escape));
  }
  const std::uint16_t trailing = TARVIX_TRY(read_hex4());
  if (trailing < 0xDC00 || trailing > 0xDFFF) return std::unexpected(error_here(JsonSyntax::lone_leading_surrogate));
  // Each half carries ten bits. For D83D DE00, 0x3D shifted by 10 is 0xF400 and the trailing half
  // adds 0x200, so the sum is 0x10000 + 0xF400 + 0x200 = 0x1F600.
  append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) + (trailing - 0xDC00u));
  return {};
}

// Starts after the opening quote and takes the closing one. Runs of ordinary bytes are appended in
// one piece; only a quote, a backslash, a control byte or the end of the input stops a run.
JsonResult<std::string> JsonReader::read_string_body() {
  std::string out;
  peeked_ = false;
  for (;;) {
    std::size_t run = index_;
    // The cast matters where char is signed: bytes from 0x80 up would be negative, count as below
    // 0x20 and end the run as control characters.
    while (run < input_.size() && input_[run] != '"' && input_[run] != '\\' &&
           static_cast<unsigned char>(input_[run]) >= 0x20)
      ++run;
    out.append(input_.substr(index_, run - index_));
    index_ = run;
    if (index_ == input_.size()) return std::unexpected(error_here(JsonSyntax::eof_while_parsing_string));
    const char c = input_[index_++];
    if (c == '"') break;
    if (c != '\\') return std::unexpected(error_here(JsonSyntax::control_character_in_string));
    TARVIX_TRY(read_escape(out));
  }
  // The bytes are checked together after the closing quote, so this failure is placed behind the
  // string and not at the bad byte.
  if (!is_valid_utf8(out)) return std::unexpected(error_here(JsonSyntax::invalid_unicode_code_point));
  return out;
}

// The string is built and dropped, so that a skipped one meets the same failures as one that is
// read.
JsonResult<void> JsonReader::skip_string_body() {
  TARVIX_TRY(read_string_body());
  return {};
}

// At least one digit must follow. After a point the first byte is only peeked at, after an
// exponent it is taken, so the two failures get their positions by different rules.
JsonResult<void> JsonReader::scan_digits_after(char kind) {
  if (kind == '.') {
    const auto c = peek_byte();
    if (!c) return std::unexpected(error_at_peek(JsonSyntax::eof_while_parsing_value));
    if (!is_digit(*c)) return std::unexpected(error_at_peek(JsonSyntax::invalid_number));
  } else {
    const auto c = next_byte();
    if (!c) return std::unexpected(error_here(JsonSyntax::eof_while_parsing_value));
    if (!is_digit(*c)) return std::unexpected(error_here(JsonSyntax::invalid_number));
  }
  while (auto c = peek_byte()) {
    if (!is_digit(*c)) break;
    eat();
  }
  return {};
}

// Checks the number grammar and consumes the token.
JsonResult<void> JsonReader::scan_number(bool& is_float) {
  if (peek_byte() == '-') eat();
  const auto first = next_byte();
  if (!first) return std::unexpected(error_here(JsonSyntax::eof_while_parsing_value));
  // A leading zero stands alone: 0, 0.5 and 0e1 pass, while 01 fails.
  if (*first == '0') {
    const auto c = peek_byte();
    if (c && is_digit(*c)) return std::unexpected(error_at_peek(JsonSyntax::invalid_number));
  } else if (is_digit(*first)) {
    while (auto c = peek_byte()) {
      if (!is_digit(*c)) break;
      eat();
    }
  } else {
    return std::unexpected(error_here(JsonSyntax::invalid_number));
  }
  is_float = false;
  if (peek_byte() == '.') {
    eat();
    TARVIX_TRY(scan_digits_after('.'));
    is_float = true;
  }
  const auto c = peek_byte();
  if (c == 'e' || c == 'E') {
    eat();
    const auto sign = peek_byte();
    if (sign == '+' || sign == '-') eat();
    TARVIX_TRY(scan_digits_after('e'));
    is_float = true;
  }
  // The token ends at the first byte that does not fit, which is left for the caller: 12x consumes
  // 12.
  return {};
}

// Tries the integer types first and falls back to double: 18446744073709551615 stays unsigned,
// while 18446744073709551616 does not fit 64 bits and becomes a float. index_ must stand on the
// token's first byte, as no space is skipped here.
JsonResult<JsonNumber> JsonReader::read_number() {
  const std::size_t start = index_;
  bool is_float = false;
  TARVIX_TRY(scan_number(is_float));
  const std::string_view token = input_.substr(start, index_ - start);
  const bool negative = token[0] == '-';
  if (!is_float) {
    std::uint64_t magnitude = 0;
    const char* digits = token.data() + (negative ? 1 : 0);
    const auto parsed = std::from_chars(digits, token.data() + token.size(), magnitude);
    if (parsed.ec == std::errc{}) {
      if (!negative) return JsonNumber{magnitude};
      // "-0" is the float negative zero; magnitudes past the i64 range become floats.
      if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63))
        return JsonNumber{static_cast<std::int64_t>(0 - magnitude)};
    }
  }
  double value = 0;
  const auto parsed = std::from_chars(token.data(), token.data() + token.size(), value);
  if (parsed.ec == std::errc::result_out_of_range) {
    if (token_overflows(token)) return std::unexpected(error_here(JsonSyntax::number_out_of_range));
    // A number too small to represent is no failure: 1e-400 reads as 0.0 and -1e-400 as -0.0.
    value = negative ? -0.0 : 0.0;
  }
  return JsonNumber{value};
}

// Takes digits only: a fraction or exponent is left unread, so 1.5 gives 1 with .5 still ahead. A
// minus is refused before it is taken, as out of range and not as a bad number.
JsonResult<unsigned __int128> JsonReader::read_u128() {
  const auto peek = TARVIX_TRY(peek_value());
  if (peek == '-') return std::unexpected(error_at_peek(JsonSyntax::number_out_of_range));
  const auto first = next_byte();
  if (!first || !is_digit(*first)) return std::unexpected(error_here(JsonSyntax::invalid_number));
  unsigned __int128 value = static_cast<unsigned>(*first - '0');
  bool overflow = false;
  if (*first == '0') {
    const auto c = peek_byte();
    if (c && is_digit(*c)) return std::unexpected(error_at_peek(JsonSyntax::invalid_number));
  } else {
    constexpr unsigned __int128 max = ~static_cast<unsigned __int128>(0);
    while (auto c = peek_byte()) {
      if (!is_digit(*c)) break;
      eat();
      const auto digit = static_cast<unsigned>(*c - '0');
      // Tells before multiplying whether value * 10 + digit would pass the maximum,
      // 340282366920938463463374607431768211455. With all but its last digit read, a 5 still fits
      // because (max - 5) / 10 equals value, while a 6 makes the quotient one less and sets the
      // flag. The loop goes on after that, so the whole token is consumed and the failure stands
      // behind it.
      if (value > (max - digit) / 10) overflow = true;
      value = value * 10 + digit;
    }
  }
  if (overflow) return std::unexpected(error_here(JsonSyntax::number_out_of_range));
  return value;
}

// The caller has already eaten the first letter. The byte after the word is not looked at, so
// nullx reads as null and leaves x for whatever comes next.
JsonResult<void> JsonReader::read_literal_rest(std::string_view rest) {
  for (const char expected : rest) {
    const auto c = next_byte();
    if (!c) return std::unexpected(error_here(JsonSyntax::eof_while_parsing_value));
    if (*c != expected) return std::unexpected(error_here(JsonSyntax::expected_ident));
  }
  return {};
}

// Moves to the next item and tells whether there is one. `first` must start true, which lets the
// first item come without a comma. The closing bracket is left unread for end_array or end_object,
// and in an object the key's opening quote is left for read_key.
JsonResult<bool> JsonReader::has_next(bool& first, bool in_object) {
  const char close = in_object ? '}' : ']';
  auto peek = peek_significant();
  if (!peek)
    return std::unexpected(error_at_peek(in_object ? JsonSyntax::eof_while_parsing_object : JsonSyntax::eof_while_parsing_list));
  if (*peek == close) return false;
  if (!first) {
    if (*peek != ',')
      return std::unexpected(
          error_at_peek(in_object ? JsonSyntax::expected_object_comma_or_end : JsonSyntax::expected_list_comma_or_end));
    eat();
    peek = peek_significant();
    if (!peek) return std::unexpected(error_at_peek(JsonSyntax::eof_while_parsing_value));
    // A comma was just taken, so a closing bracket here means [1,] and not a regular end.
    if (*peek == close) return std::unexpected(error_at_peek(JsonSyntax::trailing_comma));
  }
  first = false;
  if (in_object && *peek != '"') return std::unexpected(error_at_peek(JsonSyntax::key_must_be_a_string));
  return true;
}

JsonResult<std::string> JsonReader::read_key() {
  eat();
  return read_string_body();
}

JsonResult<void> JsonReader::read_colon() {
  const auto peek = peek_significant();
  if (!peek) return std::unexpected(error_at_peek(JsonSyntax::eof_while_parsing_object));
  if (*peek != ':') return std::unexpected(error_at_peek(JsonSyntax::expected_colon));
  eat();
  return {};
}

// After has_next gave false the bracket is there. The other branches serve contents that stopped
// early: a comma is taken to see whether a bracket follows, so ,] is a trailing comma and ,2 is
// trailing characters.
JsonResult<void> JsonReader::end_array() {
  const auto peek = peek_significant();
  if (!peek) return std::unexpected(error_at_peek(JsonSyntax::eof_while_parsing_list));
  if (*peek == ']') {
    eat();
    return {};
  }
  if (*peek == ',') {
    eat();
    if (peek_significant() == ']') return std::unexpected(error_at_peek(JsonSyntax::trailing_comma));
  }
  return std::unexpected(error_at_peek(JsonSyntax::trailing_characters));
}

// Unlike end_array this does not look past a comma: one found here is reported as a trailing comma
// whatever follows it.
JsonResult<void> JsonReader::end_object() {
  const auto peek = peek_significant();
  if (!peek) return std::unexpected(error_at_peek(JsonSyntax::eof_while_parsing_object));
  if (*peek == '}') {
    eat();
    return {};
  }
  return std::unexpected(error_at_peek(*peek == ',' ? JsonSyntax::trailing_comma : JsonSyntax::trailing_characters));
}

// The closing is looked for even after the contents failed (it moves the position such a failure
// takes); the contents' failure wins.
JsonResult<void> JsonReader::close_container(JsonResult<void> contents, bool is_array) {
  // Undoes this container's enter_nested whether its contents succeeded or not.
  leave_nested();
  JsonResult<void> closing = is_array ? end_array() : end_object();
  // A failure that already has a position keeps it; only one without, such as a type error, takes
  // the position reached by looking for the bracket.
  if (!contents) return std::unexpected(locate(std::move(contents).error()));
  return closing;
}

// Passes over one value with a stack of its own instead of recursion. Each round of the outer loop
// takes a scalar or opens a container, and the inner loop then takes separators and closings. For
// [1,{"a":2}] the stack holds the array, then array and object, then the array, then nothing, and
// there it returns.
JsonResult<void> JsonReader::skip_value() {
  std::vector<char> open;  // the brackets of the containers being skipped
  for (;;) {
    // One value, or the opening of a container.
    const auto peek = TARVIX_TRY(peek_value());
    bool opened = false;
    switch (peek) {
      case 'n': eat(); TARVIX_TRY(read_literal_rest("ull")); break;
      case 't': eat(); TARVIX_TRY(read_literal_rest("rue")); break;
      case 'f': eat(); TARVIX_TRY(read_literal_rest("alse")); break;
      case '"': eat(); TARVIX_TRY(skip_string_body()); break;
      case '[':
      case '{':
        // The containers being skipped are levels like those being read.
        if (depth_ + static_cast<int>(open.size()) >= max_depth)
          return std::unexpected(error_at_peek(JsonSyntax::recursion_limit_exceeded));
        eat();
        opened = true;
        break;
      default: {
        if (peek != '-' && !is_digit(peek)) return std::unexpected(error_at_peek(JsonSyntax::expected_value));
        bool is_float = false;
        TARVIX_TRY(scan_number(is_float));
      }
    }
    if (opened) {
      const char bracket = peek;
      const auto inside = peek_significant();
      // An empty container counts as a finished value and never reaches the stack, so the
      // separators come next.
      if (inside == (bracket == '[' ? ']' : '}')) {
        eat();
      } else {
        open.push_back(bracket);
        // An array's first element is read by the next round; an object must first pass its key
        // and colon.
        if (bracket == '[') continue;
        if (!inside) return std::unexpected(error_at_peek(JsonSyntax::eof_while_parsing_object));
        if (*inside != '"') return std::unexpected(error_at_peek(JsonSyntax::key_must_be_a_string));
        eat();
        TARVIX_TRY(skip_string_body());
        TARVIX_TRY(read_colon());
        continue;
      }
    }
    // After a value: separators and closings until the next value or the end.
    for (;;) {
      if (open.empty()) return {};
      const char bracket = open.back();
      const auto next = peek_significant();
      if (!next) return std::unexpected(error_at_peek(bracket == '[' ? JsonSyntax::eof_while_parsing_list : JsonSyntax::eof_while_parsing_object));
      if (*next == (bracket == '[' ? ']' : '}')) {
        eat();
        open.pop_back();
        // The closed container is itself an item of the one around it, so separators are looked
        // for again one level up.
        continue;
      }
      if (*next != ',') return std::unexpected(error_at_peek(bracket == '[' ? JsonSyntax::expected_list_comma_or_end : JsonSyntax::expected_object_comma_or_end));
      eat();
      if (bracket == '{') {
        const auto key = peek_significant();
        if (!key) return std::unexpected(error_at_peek(JsonSyntax::eof_while_parsing_object));
        if (*key != '"') return std::unexpected(error_at_peek(JsonSyntax::key_must_be_a_string));
        eat();
        TARVIX_TRY(skip_string_body());
        TARVIX_TRY(read_colon());
      }
      // A comma was taken, so the outer loop must find a value: in [1,] it meets the bracket and
      // fails with expected_value.
      break;
    }
  }
}

namespace {

// A value is read in two passes over its text. The first, on a copy of the reader, counts the elements
// and members of every array and object in the order they open; the second builds the value with each
// container allocated at its exact size. A document held as a value thus costs its nodes and nothing
// more: no spare capacity, and no container copied while it grows. Both passes meet every failure at the
// same place, so the second reports it as a single pass would.
JsonResult<void> count_containers(JsonReader& reader, std::vector<std::size_t>& sizes) {
  const auto peek = TARVIX_TRY(reader.peek_value());
  if (peek != '[' && peek != '{') return reader.skip_value();
  TARVIX_TRY(reader.enter_nested());
  reader.eat();
  // The slot is taken before the elements are read, so the sizes follow the opening order:
  // [[1,2],{"a":3}] gives 2, 2, 1. An index is kept and not a reference, because the recursion may
  // make the vector reallocate.
  const std::size_t slot = sizes.size();
  sizes.push_back(0);
  bool first = true;
  // The lambda catches the early return of TARVIX_TRY, so a failed element still reaches the
  // closing call, which lowers the depth and looks for the bracket.
  JsonResult<void> contents = [&]() -> JsonResult<void> {
    while (TARVIX_TRY(peek == '[' ? reader.has_next_element(first) : reader.has_next_key(first))) {
      if (peek == '{') {
        TARVIX_TRY(reader.read_key());
        TARVIX_TRY(reader.read_colon());
      }
      TARVIX_TRY(count_containers(reader, sizes));
      ++sizes[slot];
    }
    return {};
  }();
  return peek == '[' ? reader.close_array(std::move(contents)) : reader.close_object(std::move(contents));
}

// Opens containers in the same order as count_containers, which is what makes `next` point to the
// right size; a change to the order of one walk needs the same change in the other. After a failed
// count the span is empty, and the containers then grow as they are filled.
JsonResult<JsonValue> build_value(JsonReader& reader, std::span<const std::size_t> sizes, std::size_t& next) {
  // The size counted for the container opening now, when the first pass got that far.
  const auto reserve_counted = [&](auto& container) {
    if (next < sizes.size()) container.reserve(sizes[next]);
    ++next;
  };
  const auto peek = TARVIX_TRY(reader.peek_value());
  switch (peek) {
    case 'n': reader.eat(); TARVIX_TRY(reader.read_literal_rest("ull")); return JsonValue(JsonNull{});
    case 't': reader.eat(); TARVIX_TRY(reader.read_literal_rest("rue")); return JsonValue(true);
    case 'f': reader.eat(); TARVIX_TRY(reader.read_literal_rest("alse")); return JsonValue(false);
    case '"': reader.eat(); return JsonValue(TARVIX_TRY(reader.read_string_body()));
    case '[': {
      TARVIX_TRY(reader.enter_nested());
      reader.eat();
      JsonArray elements;
      reserve_counted(elements);
      bool first = true;
      JsonResult<void> contents = [&]() -> JsonResult<void> {
        while (TARVIX_TRY(reader.has_next_element(first))) {
          elements.push_back(TARVIX_TRY(build_value(reader, sizes, next)));
        }
        return {};
      }();
      TARVIX_TRY(reader.close_array(std::move(contents)));
      return JsonValue(std::move(elements));
    }
    case '{': {
      TARVIX_TRY(reader.enter_nested());
      reader.eat();
      JsonObject members;
      reserve_counted(members);
      bool first = true;
      JsonResult<void> contents = [&]() -> JsonResult<void> {
        while (TARVIX_TRY(reader.has_next_key(first))) {
          std::string key = TARVIX_TRY(reader.read_key());
          TARVIX_TRY(reader.read_colon());
          // Members are appended in text order, and no check is made here for a repeated key.
          members.emplace_back(std::move(key), TARVIX_TRY(build_value(reader, sizes, next)));
        }
        return {};
      }();
      TARVIX_TRY(reader.close_object(std::move(contents)));
      return JsonValue(std::move(members));
    }
    default:
      if (peek == '-' || is_digit(peek)) {
        const JsonNumber number = TARVIX_TRY(reader.read_number());
        // The visit keeps the type that read_number chose, so 1 stays an integer and 1.0 a float.
        return std::visit([](auto v) { return JsonValue(v); }, number);
      }
      return std::unexpected(reader.error_at_peek(JsonSyntax::expected_value));
  }
}

// build_value's walk with nothing built: every check, in the same order, without the values.
JsonResult<void> check_walk(JsonReader& reader) {
  const auto peek = TARVIX_TRY(reader.peek_value());
  switch (peek) {
    case 'n': reader.eat(); return reader.read_literal_rest("ull");
    case 't': reader.eat(); return reader.read_literal_rest("rue");
    case 'f': reader.eat(); return reader.read_literal_rest("alse");
    case '"': reader.eat(); TARVIX_TRY(reader.read_string_body()); return {};
    case '[': {
      TARVIX_TRY(reader.enter_nested());
      reader.eat();
      bool first = true;
      JsonResult<void> contents = [&]() -> JsonResult<void> {
        while (TARVIX_TRY(reader.has_next_element(first))) TARVIX_TRY(check_walk(reader));
        return {};
      }();
      return reader.close_array(std::move(contents));
    }
    case '{': {
      TARVIX_TRY(reader.enter_nested());
      reader.eat();
      bool first = true;
      JsonResult<void> contents = [&]() -> JsonResult<void> {
        while (TARVIX_TRY(reader.has_next_key(first))) {
          TARVIX_TRY(reader.read_key());
          TARVIX_TRY(reader.read_colon());
          TARVIX_TRY(check_walk(reader));
        }
        return {};
      }();
      return reader.close_object(std::move(contents));
    }
    default:
      if (peek == '-' || is_digit(peek)) {
        // The number is read in full and not just scanned, so that 1e400 fails as out of range
        // here as it does in build_value.
        TARVIX_TRY(reader.read_number());
        return {};
      }
      return std::unexpected(reader.error_at_peek(JsonSyntax::expected_value));
  }
}

}  // namespace

JsonResult<void> JsonReader::check_value() { return check_walk(*this); }

// The counting pass runs on a copy with the same position and depth, so this reader does not move
// until the building pass. When the count fails, its sizes are dropped and its error is ignored,
// because build_value meets the failure itself and reports it.
JsonResult<JsonValue> JsonReader::read_value() {
  std::vector<std::size_t> sizes;
  JsonReader counter = *this;
  if (!count_containers(counter, sizes)) sizes.clear();
  std::size_t next = 0;
  return build_value(*this, sizes, next);
}

// Reads the scalar that was found, so that the message can show it and the position falls behind
// it. A scalar that is itself malformed gives its own syntax error instead. Arrays and objects are
// known by their opening bracket, which stays unread.
JsonError JsonReader::invalid_type_here(std::string_view expected) {
  const auto peek = peek_significant();
  if (!peek) return error_at_peek(JsonSyntax::eof_while_parsing_value);
  std::string found;
  switch (*peek) {
    case 'n': {
      eat();
      if (auto r = read_literal_rest("ull"); !r) return r.error();
      found = "null";
      break;
    }
    case 't':
    case 'f': {
      eat();
      if (auto r = read_literal_rest(*peek == 't' ? "rue" : "alse"); !r) return r.error();
      found = *peek == 't' ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      eat();
      auto text = read_string_body();
      if (!text) return text.error();
      found = "string " + debug_quote(*text);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (*peek != '-' && !is_digit(*peek)) return error_at_peek(JsonSyntax::expected_value);
      auto number = read_number();
      if (!number) return number.error();
      found = describe_json_number(*number);
    }
  }
  return locate(invalid_type_error(found, expected));
}

namespace {

constexpr std::size_t not_plain = std::string_view::npos;

std::size_t skip_json_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_json_space(text[at])) ++at;
  return at;
}

// The length of a plain string's text at the start of `text` (just after its opening quote), up to
// its closing quote: not_plain when it holds an escape or a control character, does not close, or
// its bytes are not UTF-8.
std::size_t plain_string_length(std::string_view text) {
  // Collects the bits of the bytes passed, so a text of ASCII alone stays below 0x80 and skips the
  // UTF-8 check.
  unsigned char high_bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"') return high_bits < 0x80 || is_valid_utf8(text.substr(0, i)) ? i : not_plain;
    if (byte == '\\' || byte < 0x20) return not_plain;
    high_bits |= byte;
  }
  return not_plain;
}

// The length of a number token at the start of `text` that read_number reads without a failure and
// without a question of range: an optional minus, at most 18 integer digits (so it fits either
// integer type), an optional fraction, no exponent (so the double can neither overflow nor
// underflow). Zero when the token is anything else.
std::size_t plain_number_length(std::string_view text) {
  // The largest number of 18 digits, 10^18 - 1, lies below 2^63, which is about 9.22 * 10^18.
  constexpr std::size_t max_integer_digits = 18;
  std::size_t at = !text.empty() && text[0] == '-' ? 1 : 0;
  const std::size_t integer_start = at;
  while (at < text.size() && is_digit(text[at])) ++at;
  const std::size_t integer_digits = at - integer_start;
  if (integer_digits == 0 || integer_digits > max_integer_digits) return 0;
  if (text[integer_start] == '0' && integer_digits > 1) return 0;
  if (at < text.size() && text[at] == '.') {
    const std::size_t fraction_start = ++at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == fraction_start) return 0;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) return 0;
  return at;
}

}  // namespace

// Gives a view into the input instead of a copy, so the result is valid only as long as the text
// being read. When it gives nothing, only leading space was consumed, and the general reading can
// start at the same value.
std::optional<std::string_view> JsonReader::read_plain_string() {
  if (peek_significant() != '"') return std::nullopt;
  const std::size_t length = plain_string_length(input_.substr(index_ + 1));
  if (length == not_plain) return std::nullopt;
  const std::string_view text = input_.substr(index_ + 1, length);
  index_ += length + 2;
  peeked_ = false;
  return text;
}

// Gives nothing, with only leading space consumed, for what the general reading must judge: a
// minus, a leading zero as in 01, a fraction or an exponent.
std::optional<std::uint64_t> JsonReader::read_plain_unsigned() {
  const auto first = peek_significant();
  if (!first || !is_digit(*first)) return std::nullopt;
  // Nineteen digits always fit in 64 bits; a twentieth is left to the general reading.
  constexpr std::size_t max_digits = 19;
  std::uint64_t value = 0;
  std::size_t end = index_;
  for (; end < input_.size() && is_digit(input_[end]); ++end) {
    // Tested before the digit is added, so `value` cannot wrap: nineteen nines are still below
    // 2^64, about 1.8 * 10^19.
    if (end - index_ == max_digits) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(input_[end] - '0');
  }
  const std::size_t digits = end - index_;
  if (*first == '0' && digits > 1) return std::nullopt;
  if (end < input_.size() && (input_[end] == '.' || input_[end] == 'e' || input_[end] == 'E')) return std::nullopt;
  index_ = end;
  // As read_number leaves it: the byte after a number was looked at, where there is one.
  peeked_ = end < input_.size();
  return value;
}

// `word` must not be empty, since its first letter is read without a test. As in
// read_literal_rest, the byte after the word is not checked.
bool JsonReader::read_plain_literal(std::string_view word) {
  if (peek_significant() != word.front() || input_.substr(index_, word.size()) != word) return false;
  index_ += word.size();
  peeked_ = false;
  return true;
}

// Walks the text with a position of its own and takes it over only when the whole value is plain.
bool JsonReader::skip_plain_value() {
  const std::string_view text = input_;
  // index_ stays where it is until the whole value has passed, so unlike the other plain readers a
  // refusal consumes nothing, not even space.
  std::size_t at = index_;
  // Room for max_depth brackets is enough, because a container is opened only while depth_ +
  // opened is below that limit.
  std::array<char, max_depth> open{};  // the closing brackets of the containers opened here
  int opened = 0;
  bool number_last = false;  // whether the last token taken is a number
  const auto skip_string = [&] {
    const std::size_t length = plain_string_length(text.substr(at + 1));
    if (length == not_plain) return false;
    at += length + 2;
    return true;
  };
  const auto skip_key_and_colon = [&] {
    at = skip_json_space(text, at);
    if (at == text.size() || text[at] != '"' || !skip_string()) return false;
    at = skip_json_space(text, at);
    if (at == text.size() || text[at] != ':') return false;
    ++at;
    return true;
  };
  const auto skip_word = [&](std::string_view word) {
    if (text.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  };
  for (;;) {
    // One value, or the opening of a container.
    at = skip_json_space(text, at);
    if (at == text.size()) return false;
    const char first = text[at];
    bool scalar = true;
    number_last = false;
    switch (first) {
      case '"':
        if (!skip_string()) return false;
        break;
      case 'n':
        if (!skip_word("null")) return false;
        break;
      case 't':
        if (!skip_word("true")) return false;
        break;
      case 'f':
        if (!skip_word("false")) return false;
        break;
      case '[':
      case '{': {
        if (depth_ + opened >= max_depth) return false;
        const char close = first == '[' ? ']' : '}';
        at = skip_json_space(text, at + 1);
        if (at < text.size() && text[at] == close) {
          ++at;
          // An empty container is a finished value: `scalar` stays true, so the separators come
          // next.
          break;
        }
        open[static_cast<std::size_t>(opened++)] = close;
        // The key is taken here together with its colon, so the outer loop deals with values
        // alone.
        if (close == '}' && !skip_key_and_colon()) return false;
        scalar = false;
        break;
      }
      default: {
        const std::size_t length = plain_number_length(text.substr(at));
        if (length == 0) return false;
        at += length;
        number_last = true;
      }
    }
    if (!scalar) continue;
    // After a value: separators and closings until the next value or the end.
    for (;;) {
      if (opened == 0) {
        index_ = at;
        // As check_value leaves it: the byte after a closing number was looked at, where there is one.
        peeked_ = number_last && at < text.size();
        return true;
      }
      const char close = open[static_cast<std::size_t>(opened - 1)];
      at = skip_json_space(text, at);
      if (at == text.size()) return false;
      if (text[at] == close) {
        ++at;
        --opened;
        // A bracket is now the last token, so in [1] the number inside no longer counts for
        // peeked_.
        number_last = false;
        continue;
      }
      if (text[at] != ',') return false;
      ++at;
      if (close == '}' && !skip_key_and_colon()) return false;
      // The comma demands another value. In [1,] the bracket then gives a number length of 0, and
      // the refusal leaves the failure to the general reader.
      break;
    }
  }
}

// Space after the value is consumed and allowed; any other byte is a failure.
JsonResult<void> JsonReader::finish() {
  if (peek_significant()) return std::unexpected(error_at_peek(JsonSyntax::trailing_characters));
  return {};
}

// The text must hold one value and nothing more: for "1 2" the 1 is read, and finish then fails on
// the 2.
JsonResult<JsonValue> parse_json_value(std::string_view text, JsonPositionMode mode) {
  JsonReader reader(text, mode);
  JsonValue value = TARVIX_TRY(reader.read_value());
  TARVIX_TRY(reader.finish());
  return value;
}

}  // namespace tarvix::platform
