// JSON pull reader over an in-memory buffer: whitespace, strings (every escape, surrogate pairs,
// control characters refused), numbers (u64 / i64 / double, a 128-bit unsigned read on request),
// literals, nesting with a depth limit (127 levels accepted, whether read or skipped), skipping and
// whole-value parsing.
// Failures carry the reader's text and the line (from 1) and column (bytes consumed on that line)
// where it stopped; the texts and positions follow the widely used serde_json family so that users
// meet the same messages as with files written for it.
// Thread-safety: a reader is single-threaded state over a buffer it does not own; separate readers
// may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core_error.hpp"
#include "platform/json_value.hpp"

namespace tarvix::platform {

struct JsonPosition {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const JsonPosition&, const JsonPosition&) = default;
};

// A reader failure: the reader's own text and, where the reader knows it, its position.
struct JsonError {
  std::string message;
  std::optional<JsonPosition> position;

  // "{message} at line {L} column {C}", or the bare message without a position.
  std::string text() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

template <typename T>
using JsonResult = std::expected<T, JsonError>;

// The serialization error the rest of the program reports for a reader failure.
CoreError to_core_error(const JsonError& error);

// The reader's own failures, each with one fixed text (json_syntax_text).
enum class JsonSyntax : std::uint8_t {
  eof_while_parsing_list,
  eof_while_parsing_object,
  eof_while_parsing_string,
  eof_while_parsing_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character_in_string,
  key_must_be_a_string,
  lone_leading_surrogate,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit_exceeded,
};
std::string_view json_syntax_text(JsonSyntax syntax);

// Integer tokens keep their sign class: non-negative as u64, negative as i64. A token with a fraction
// or an exponent, an integer beyond the 64-bit ranges, and "-0" are doubles.
using JsonNumber = std::variant<std::uint64_t, std::int64_t, double>;

// How positions count a byte that was looked at but not yet consumed: `text` for a buffer read as a
// whole (the byte does not count), `stream` for input read as a byte stream (a looked-at byte counts).
enum class JsonPositionMode : std::uint8_t { text, stream };

class JsonReader {
 public:
  // Nesting deeper than this many open arrays and objects fails with "recursion limit exceeded".
  static constexpr int max_depth = 127;

  explicit JsonReader(std::string_view input, JsonPositionMode mode = JsonPositionMode::text)
      : input_(input), mode_(mode) {}

  // The index in the input of the first byte not yet consumed (a peeked byte is not).
  std::size_t offset() const { return index_; }

  // Skips whitespace and returns the next byte without consuming it; absent at the end.
  std::optional<char> peek_significant();
  // As peek_significant, where a value must follow ("EOF while parsing a value" at the end).
  JsonResult<char> peek_value();
  // Consumes the byte last returned by peek_significant.
  void eat();

  // Errors positioned where the reader stands (`error_here`) or just past the next byte (`error_at_peek`).
  JsonError error_here(JsonSyntax syntax) const;
  JsonError error_at_peek(JsonSyntax syntax) const;
  // Gives a position to an error that has none yet (the position where the reader stands).
  JsonError locate(JsonError error) const;

  // Opening of an array or object: counts one level; refuses the level past the limit.
  JsonResult<void> enter_nested();
  void leave_nested() { --depth_; }

  // After the opening quote was consumed: the string's UTF-8 text, escapes resolved.
  JsonResult<std::string> read_string_body();
  // At the first byte of a number ("-" or a digit).
  JsonResult<JsonNumber> read_number();
  // At the first byte of a non-negative integer, for a field that holds a 128-bit unsigned value.
  JsonResult<unsigned __int128> read_u128();
  // After the first letter of a literal was consumed: the remaining letters ("ull", "rue", "alse").
  JsonResult<void> read_literal_rest(std::string_view rest);

  // Array and object walking (the opening bracket consumed): whether another element / key follows,
  // consuming the separating comma. `first` is the caller's flag for the current container.
  JsonResult<bool> has_next_element(bool& first) { return has_next(first, false); }
  JsonResult<bool> has_next_key(bool& first) { return has_next(first, true); }
  // At a key's opening quote: the key. Then the colon before the member's value.
  JsonResult<std::string> read_key();
  JsonResult<void> read_colon();
  // Closing of the current container, called whether or not its contents read well; the first
  // failure wins and a failure without a position takes the one reached.
  JsonResult<void> close_array(JsonResult<void> contents) { return close_container(std::move(contents), true); }
  JsonResult<void> close_object(JsonResult<void> contents) { return close_container(std::move(contents), false); }

  // The next value, whatever it is, without keeping it. Skipping does not recurse, but its levels
  // count against the same limit as those being read, so every road through a document takes the
  // same nesting.
  JsonResult<void> skip_value();
  // The next value as a JsonValue.
  JsonResult<JsonValue> read_value();
  // The next value read exactly as read_value reads it, failing where it fails, but not kept.
  JsonResult<void> check_value();
  // After the document: only whitespace may follow ("trailing characters").
  JsonResult<void> finish();

  // The error for a value of the wrong kind: reads the offending value and names it
  // ("invalid type: string \"x\", expected u16"); brackets are named without being consumed.
  JsonError invalid_type_here(std::string_view expected);

  // ---- Plain shapes ----
  // Quick readings of the shapes nearly every file holds throughout, for callers that read large
  // files. Each one either finds its shape, consumes it and gives just what the general reading gives
  // for it, or finds anything unusual (an escape, a control character, bytes that are not UTF-8, a
  // number that is not a short integer, a failure of any kind) and then consumes nothing but leading
  // whitespace and gives nothing. The general reading then meets the same text, so every failure keeps
  // its text and position.

  // A string without escapes or control characters whose bytes are UTF-8: its text, a view of the
  // input.
  std::optional<std::string_view> read_plain_string();
  // An integer token of at most 19 digits, without sign, fraction or exponent.
  std::optional<std::uint64_t> read_plain_unsigned();
  // The literal `word` ("null", "true", "false") as a whole token.
  bool read_plain_literal(std::string_view word);
  // One value as check_value reads it, when every part of it is plain: strings as above, integers of
  // at most 18 digits and decimals without an exponent (either signed), literals, and arrays and
  // objects of them within the nesting limit.
  bool skip_plain_value();

 private:
  JsonPosition position_of(std::size_t index) const;
  std::size_t consumed() const { return index_ + (mode_ == JsonPositionMode::stream && peeked_ ? 1 : 0); }
  std::optional<char> peek_byte();
  std::optional<char> next_byte();
  JsonResult<void> read_escape(std::string& out);
  JsonResult<std::uint16_t> read_hex4();
  JsonResult<void> skip_string_body();
  JsonResult<void> scan_number(bool& is_float);
  JsonResult<void> scan_digits_after(char kind);
  JsonResult<bool> has_next(bool& first, bool in_object);
  JsonResult<void> end_array();
  JsonResult<void> end_object();
  JsonResult<void> close_container(JsonResult<void> contents, bool is_array);

  std::string_view input_;
  JsonPositionMode mode_;
  std::size_t index_ = 0;
  bool peeked_ = false;
  int depth_ = 0;
};

// How the reader's messages name a value found where another was expected: "integer `5`",
// "floating point `2.5`", "string \"abc\"", "boolean `true`", "null", "sequence", "map".
std::string describe_json_number(const JsonNumber& number);
std::string describe_json_value(const JsonValue& value);
// "invalid type: {found}, expected {expected}" and "invalid value: {found}, expected {expected}",
// without a position.
JsonError invalid_type_error(std::string_view found, std::string_view expected);
JsonError invalid_value_error(std::string_view found, std::string_view expected);

// Parses a whole text as one JSON value with nothing but whitespace after it.
JsonResult<JsonValue> parse_json_value(std::string_view text, JsonPositionMode mode = JsonPositionMode::text);

}  // namespace tarvix::platform
