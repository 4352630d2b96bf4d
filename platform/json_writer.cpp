/*
 * Builds JSON text by appending to one string, while a stack with an entry per open container
 * remembers whether a comma is due and whether a key awaits its value. Scalars and opening
 * brackets pass through before_value, which writes the separator in arrays; in objects key writes
 * it instead. A caller must therefore alternate key and value inside an object and close
 * containers in reverse order of opening, and calls out of turn go to fault. Whole JsonValue trees
 * are walked recursively onto the same calls, and the free member functions pair a key with its
 * value.
 */
#include "platform/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <utility>

#include "platform/utf8.hpp"

namespace tarvix::platform {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the bytes not yet copied. For a, newline, b the loop copies "a" at index 1, sets this
  // to 2 and writes the escape; the tail "b" is copied after the loop.
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Bytes of 0x80 and above pass through unchanged, so multi-byte characters stay as they are
    // and the text's encoding is not checked here.
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text.substr(run_start, i - run_start));
    run_start = i + 1;
    switch (byte) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(hex_digits[byte >> 4]);
        out.push_back(hex_digits[byte & 0xF]);
    }
  }
  // When the last byte was escaped, run_start equals the size, which substr accepts and answers
  // with an empty view.
  out.append(text.substr(run_start));
  out.push_back('"');
}

void JsonWriter::new_line(std::size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

// Writes what separates the coming value from what precedes it, and checks that a value is due here.
void JsonWriter::before_value() {
  if (stack_.empty()) {
    // The flag is not cleared when output is taken, so one writer produces a single top-level
    // value.
    if (wrote_top_level_) fault("JsonWriter: a second top-level value");
    wrote_top_level_ = true;
    return;
  }
  Level& level = stack_.back();
  if (level.scope == Scope::object) {
    if (!level.key_written) fault("JsonWriter: an object member without a key");
    // Clearing the flag makes the next member need its own key, and lets close accept the object.
    level.key_written = false;
    return;  // the key wrote the separator
  }
  if (level.has_items) out_.push_back(',');
  level.has_items = true;
  // The array itself is already on the stack, so its elements are indented one step deeper than
  // its brackets.
  if (options_.layout == JsonLayout::pretty) new_line(stack_.size());
}

void JsonWriter::key(std::string_view key) {
  if (stack_.empty() || stack_.back().scope != Scope::object || stack_.back().key_written) {
    fault("JsonWriter: a key outside an object or after another key");
  }
  Level& level = stack_.back();
  if (level.has_items) out_.push_back(',');
  level.has_items = true;
  level.key_written = true;
  const bool pretty = options_.layout == JsonLayout::pretty;
  if (pretty) new_line(stack_.size());
  append_json_string(out_, key);
  out_.append(pretty ? ": " : ":");
}

void JsonWriter::open(Scope scope, char bracket) {
  // Must run before the push: the separator and the key check belong to the parent level, not to
  // the new one.
  before_value();
  out_.push_back(bracket);
  stack_.push_back(Level{scope});
}

void JsonWriter::close(Scope scope, char bracket) {
  // A key still waiting for its value also blocks the closing bracket.
  if (stack_.empty() || stack_.back().scope != scope || stack_.back().key_written) {
    fault("JsonWriter: an end that matches no open container");
  }
  // Read before the pop, which destroys the level.
  const bool had_items = stack_.back().has_items;
  stack_.pop_back();
  // After the pop the size is the parent's depth, which lines the bracket up with the line that
  // opened it. An empty container stays on one line, as [] or {}.
  if (had_items && options_.layout == JsonLayout::pretty) new_line(stack_.size());
  out_.push_back(bracket);
}

void JsonWriter::begin_object() { open(Scope::object, '{'); }
void JsonWriter::end_object() { close(Scope::object, '}'); }
void JsonWriter::begin_array() { open(Scope::array, '['); }
void JsonWriter::end_array() { close(Scope::array, ']'); }

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

Result<void> check_json_path(std::string_view path_bytes) {
  if (!is_valid_utf8(path_bytes)) return std::unexpected(CoreError::serialization(std::string(kPathNotUtf8Message)));
  return {};
}

Result<void> JsonWriter::path(std::string_view path_bytes) {
  TARVIX_TRY(check_json_path(path_bytes));
  string(path_bytes);
  return {};
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  // Exactly enough for the largest value, 18446744073709551615, which has 20 digits; to_chars adds
  // no terminator and cannot run out of room.
  char buffer[20];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void JsonWriter::unsigned_integer_128(unsigned __int128 value) {
  before_value();
  append_unsigned_decimal(out_, value);
}

void JsonWriter::signed_integer(std::int64_t value) {
  before_value();
  // The longest case is -9223372036854775808: 19 digits and the sign.
  char buffer[20];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void JsonWriter::number(double value) {
  before_value();
  append_json_number(out_, value, options_.numbers);
}

// Stored order writes repeated keys as often as they occur. The other order sorts by key bytes and
// writes each key once, so b:1, a:2, b:3 comes out as a:2, b:3. The order is handed down to nested
// objects.
void JsonWriter::write_object(const JsonObject& object, JsonKeyOrder order) {
  begin_object();
  if (order == JsonKeyOrder::stored) {
    for (const auto& [name, member] : object) {
      key(name);
      value(member, order);
    }
  } else {
    // Pointers are sorted so that the const object stays untouched and no member values are
    // copied.
    std::vector<const JsonMember*> members;
    members.reserve(object.size());
    for (const auto& member : object) members.push_back(&member);
    // Stable, so that among equal keys the last one of the object stays last and wins.
    std::stable_sort(members.begin(), members.end(),
                     [](const JsonMember* a, const JsonMember* b) { return a->first < b->first; });
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Equal keys are neighbours after sorting; an entry is skipped while the next one has the
      // same key.
      if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
      key(members[i]->first);
      value(members[i]->second, order);
    }
  }
  end_object();
}

void JsonWriter::value(const JsonValue& value, JsonKeyOrder order) {
  std::visit(
      [&](const auto& data) {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, JsonNull>) {
          null();
        } else if constexpr (std::is_same_v<T, bool>) {
          boolean(data);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          unsigned_integer(data);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          signed_integer(data);
        } else if constexpr (std::is_same_v<T, double>) {
          number(data);
        } else if constexpr (std::is_same_v<T, std::string>) {
          string(data);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          begin_array();
          // The parameter hides the method of the same name, hence the explicit this.
          for (const auto& element : data) this->value(element, order);
          end_array();
        } else {
          // Stops compilation if the variant gains an alternative that has no branch above.
          static_assert(std::is_same_v<T, JsonObject>);
          write_object(data, order);
        }
      },
      value.data);
}

// Leaves an empty string but keeps the stack and flags, so text can be drained in the middle of a
// document and later calls still place commas and indentation correctly.
std::string JsonWriter::take_output() { return std::exchange(out_, std::string()); }

std::string JsonWriter::take_document() {
  if (!complete()) fault("JsonWriter: the document is not complete");
  return take_output();
}

std::string json_value_text(const JsonValue& value, JsonWriterOptions options, JsonKeyOrder order) {
  JsonWriter writer(options);
  writer.value(value, order);
  return writer.take_document();
}

namespace {

template <typename T, typename WritePresent>
void write_member_or_null(JsonWriter& writer, std::string_view key, const std::optional<T>& value,
                          WritePresent write_present) {
  // write_present writes the key itself, so this branch must return before the key call below.
  if (value) return write_present(writer, key, *value);
  writer.key(key);
  writer.null();
}

}  // namespace

void write_text_member(JsonWriter& writer, std::string_view key, std::string_view text) {
  writer.key(key);
  writer.string(text);
}

void write_optional_text_member(JsonWriter& writer, std::string_view key, const std::optional<std::string>& text) {
  write_member_or_null(writer, key, text, write_text_member);
}

void write_bool_member(JsonWriter& writer, std::string_view key, bool value) {
  writer.key(key);
  writer.boolean(value);
}

// An absent value leaves out the whole member, unlike the optional writers that put null under the
// key.
void write_bool_member_if_present(JsonWriter& writer, std::string_view key, const std::optional<bool>& value) {
  if (value) write_bool_member(writer, key, *value);
}

void write_unsigned_member(JsonWriter& writer, std::string_view key, std::uint64_t value) {
  writer.key(key);
  writer.unsigned_integer(value);
}

void write_optional_unsigned_member(JsonWriter& writer, std::string_view key, const std::optional<std::uint64_t>& value) {
  write_member_or_null(writer, key, value, write_unsigned_member);
}

void write_float_member(JsonWriter& writer, std::string_view key, double value) {
  writer.key(key);
  writer.number(value);
}

void write_optional_float_member(JsonWriter& writer, std::string_view key, const std::optional<double>& value) {
  write_member_or_null(writer, key, value, write_float_member);
}

void write_text_list_member(JsonWriter& writer, std::string_view key, std::span<const std::string> texts) {
  writer.key(key);
  writer.begin_array();
  for (const auto& text : texts) writer.string(text);
  writer.end_array();
}

Result<void> write_path_member(JsonWriter& writer, std::string_view key, std::string_view path_bytes) {
  // Checked before the key is written, so a refused path leaves the output unchanged and no key
  // waiting for a value.
  TARVIX_TRY(check_json_path(path_bytes));
  write_text_member(writer, key, path_bytes);
  return {};
}

}  // namespace tarvix::platform
