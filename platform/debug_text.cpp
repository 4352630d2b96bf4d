/*
 * Turns text into a double-quoted form for messages. Input is first checked as UTF-8 and converted
 * lossily where that fails, because the decoder reads continuation bytes without checking them.
 * Each code point is then copied unchanged, given a short escape or written in hex, and the two
 * other public functions build on that result.
 */
#include "platform/debug_text.hpp"

#include <cstddef>
#include <cstdint>

#include "platform/unicode_tables.hpp"
#include "platform/utf8.hpp"

namespace tarvix {
namespace {

// Decodes the code point at `at` of valid UTF-8 and moves `at` past it.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length = 1;
  char32_t c = lead;
  if (lead >= 0xF0) {
    length = 4;
    c = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xC0) {
    length = 2;
    c = lead & 0x1F;
  }
  // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
  // The loop trusts the lead byte for the length, so the sequence must be complete.
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (byte(at + i) & 0x3F);
  at += length;
  return c;
}

void append_unicode_escape(std::string& out, char32_t c) {
  static constexpr char digits[] = "0123456789abcdef";
  char hex[8];
  int count = 0;
  do {
    hex[count++] = digits[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (count > 0) out += hex[--count];
  out += '}';
}

void append_quoted(std::string& out, std::string_view valid_text) {
  out += '"';
  std::size_t at = 0;
  while (at < valid_text.size()) {
    const std::size_t start = at;
    const char32_t c = next_code_point(valid_text, at);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (!platform::is_printable(c) || platform::is_grapheme_extend(c)) {
          append_unicode_escape(out, c);
        } else {
          out.append(valid_text.substr(start, at - start));
        }
    }
  }
  out += '"';
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  // Bytes that are not UTF-8 would be misread by the decoder; show them as replacement characters.
  if (is_valid_utf8(text)) {
    append_quoted(out, text);
  } else {
    append_quoted(out, to_lossy_utf8(text));
  }
  return out;
}

std::string debug_quote_if_escaped(std::string_view text) {
  std::string quoted = debug_quote(text);
  // Compares what stands between the quotes with the input, so a single escape or replaced byte
  // makes the quoted form the answer.
  if (std::string_view(quoted).substr(1, quoted.size() - 2) == text) return std::string(text);
  return quoted;
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quote(*text) + ")" : "None";
}

}  // namespace tarvix
