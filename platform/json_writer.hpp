// Streaming JSON writer into an in-memory buffer, compact or pretty, plus the writing of a whole
// JsonValue with its keys in stored order or in ascending byte order, and the member writers every
// document shares (one key and its value).
// Compact: no whitespace at all. Pretty: two spaces of indentation per level, each member or element
// on its own line, ": " after a key, "{}" and "[]" for empty containers, no line end after the last
// brace. Texts escape only the quotation mark, the backslash and bytes below 0x20.
// Misuse (a value where a key is due, an unbalanced end, reading the text of an unfinished document)
// is a program fault.
// Thread-safety: a writer is a plain value used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/json_value.hpp"
#include "platform/number_text.hpp"

namespace tarvix::platform {

enum class JsonLayout : std::uint8_t { compact, pretty };

// How object members of a JsonValue are ordered when it is written.
enum class JsonKeyOrder : std::uint8_t {
  stored,  // as the object holds them
  sorted,  // ascending byte order at every depth; of a repeated key the last member alone is written
};

struct JsonWriterOptions {
  JsonLayout layout = JsonLayout::compact;
  JsonNumberStyle numbers = JsonNumberStyle::generic;
};

class JsonWriter {
 public:
  explicit JsonWriter(JsonWriterOptions options = {}) : options_(options) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the open object.
  void key(std::string_view key);

  void string(std::string_view text);
  // A path given as its bytes: written as a text when they are valid UTF-8; otherwise nothing is
  // written and the serialization error "path contains invalid UTF-8 characters" is returned, which
  // fails the whole document.
  Result<void> path(std::string_view path_bytes);
  void boolean(bool value);
  void null();
  void unsigned_integer(std::uint64_t value);
  void unsigned_integer_128(unsigned __int128 value);
  void signed_integer(std::int64_t value);
  // In the writer's number style; NaN and the infinities are written as null.
  void number(double value);
  void value(const JsonValue& value, JsonKeyOrder order = JsonKeyOrder::stored);

  // Whether a whole top-level value has been written.
  bool complete() const { return stack_.empty() && wrote_top_level_; }
  // The bytes written so far; writing may go on, so a caller may flush a long document in pieces.
  std::string take_output();
  // The finished document; a program fault unless complete().
  std::string take_document();

 private:
  enum class Scope : std::uint8_t { object, array };
  struct Level {
    Scope scope;
    bool has_items = false;
    bool key_written = false;
  };

  void before_value();
  void open(Scope scope, char bracket);
  void close(Scope scope, char bracket);
  void new_line(std::size_t depth);
  void write_object(const JsonObject& object, JsonKeyOrder order);

  JsonWriterOptions options_;
  std::string out_;
  std::vector<Level> stack_;
  bool wrote_top_level_ = false;
};

// The whole JSON text of `value`.
std::string json_value_text(const JsonValue& value, JsonWriterOptions options, JsonKeyOrder order);

// ---- Members ----------------------------------------------------------------------------------
// Each writes one member (its key, then its value) of the object the writer has open; an absent
// optional value is null, except in a writer whose name ends in _if_present, which then writes
// nothing, not even the key (for the documents in which a missing member is how an unset value shows).

void write_text_member(JsonWriter& writer, std::string_view key, std::string_view text);
void write_optional_text_member(JsonWriter& writer, std::string_view key, const std::optional<std::string>& text);
void write_bool_member(JsonWriter& writer, std::string_view key, bool value);
void write_bool_member_if_present(JsonWriter& writer, std::string_view key, const std::optional<bool>& value);
void write_unsigned_member(JsonWriter& writer, std::string_view key, std::uint64_t value);
void write_optional_unsigned_member(JsonWriter& writer, std::string_view key, const std::optional<std::uint64_t>& value);
// In the writer's number style; NaN and the infinities are null.
void write_float_member(JsonWriter& writer, std::string_view key, double value);
void write_optional_float_member(JsonWriter& writer, std::string_view key, const std::optional<double>& value);
void write_text_list_member(JsonWriter& writer, std::string_view key, std::span<const std::string> texts);
// A path given as its bytes: bytes that are not UTF-8 fail with "path contains invalid UTF-8
// characters" before the key is written.
Result<void> write_path_member(JsonWriter& writer, std::string_view key, std::string_view path_bytes);

// Whether a path given as its bytes can be written: the serialization error "path contains invalid
// UTF-8 characters" when they are not UTF-8.
Result<void> check_json_path(std::string_view path_bytes);

// Appends `text` as a JSON string with the escapes above.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tarvix::platform
