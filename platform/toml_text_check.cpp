#include "platform/toml_text_check.hpp"

#include <cmath>
#include <vector>

#include "platform/number_text.hpp"

namespace tarvix::platform {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}

// Letters the parser would also take in a bare key, which TOML 1.1.0 does not.
bool is_foreign_bare_key_char(char c) { return c == '+' || static_cast<unsigned char>(c) >= 0x80; }

// digit *( ["_"] digit ) from `i`, moving `i` past it.
bool scan_digits(std::string_view token, std::size_t& i) {
  if (i >= token.size() || !is_digit(token[i])) return false;
  ++i;
  while (i < token.size()) {
    if (is_digit(token[i])) {
      ++i;
    } else if (token[i] == '_' && i + 1 < token.size() && is_digit(token[i + 1])) {
      i += 2;
    } else {
      break;
    }
  }
  return true;
}

// A TOML decimal float: a decimal integer followed by a fraction, an exponent or both.
bool is_decimal_float(std::string_view token) {
  std::size_t i = token.starts_with('+') || token.starts_with('-') ? 1 : 0;
  const std::size_t integer_start = i;
  if (!scan_digits(token, i)) return false;
  if (token[integer_start] == '0' && i - integer_start > 1) return false;
  bool fraction = false;
  bool exponent = false;
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!scan_digits(token, i)) return false;
    fraction = true;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!scan_digits(token, i)) return false;
    exponent = true;
  }
  return i == token.size() && (fraction || exponent);
}

bool decimal_float_overflows(std::string_view token) {
  if (!is_decimal_float(token)) return false;
  std::string digits;
  for (const char c : token)
    if (c != '_') digits += c;
  const auto value = parse_float_text(digits);
  return value && std::isinf(*value);
}

// The parser reads a value beginning "0x", "+0x" or "-0x" (either letter case) that holds a "p" as
// a hexadecimal float.
bool is_hexadecimal_float(std::string_view token) {
  if (token.starts_with('+') || token.starts_with('-')) token.remove_prefix(1);
  if (token.size() < 2 || token[0] != '0' || (token[1] != 'x' && token[1] != 'X')) return false;
  return token.find_first_of("pP") != std::string_view::npos;
}

class TomlTextScanner {
 public:
  explicit TomlTextScanner(std::string_view text) : text_(text) {}

  TomlTextCheck run() {
    while (!done()) {
      skip_blank();
      if (at_end()) break;
      const std::size_t start = pos_;
      if (peek() == '[') {
        table_header();
      } else {
        key_value();
      }
      rest_of_line();
      if (pos_ == start) ++pos_;  // malformed: the parser reports it; the look only moves on
    }
    return std::move(result_);
  }

 private:
  struct KeyScan {
    int components = 0;
    std::size_t crossing = std::string_view::npos;  // start of the component that passes the limit
    std::size_t last = 0;                            // start of the last component
  };
  struct Open {
    char closer;
    int level;
  };

  bool at_end() const { return pos_ >= text_.size(); }
  bool done() const { return at_end() || result_.too_deep.has_value(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  void too_deep(std::size_t offset) {
    result_.too_deep = TomlTextFinding{offset, "too deeply nested: more than 127 levels of tables and arrays"};
  }
  void refuse(std::size_t offset, std::string message) {
    if (!result_.refused) result_.refused = TomlTextFinding{offset, std::move(message)};
  }

  void skip_spaces() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }
  void skip_comment() {
    while (!at_end() && peek() != '\n') ++pos_;
  }
  // Blanks, line breaks and comments: between statements, and inside arrays and inline tables.
  void skip_blank() {
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#') {
        skip_comment();
      } else {
        return;
      }
    }
  }
  // After a statement only blanks and a comment may follow; anything else is left to the parser.
  void rest_of_line() {
    while (!at_end() && peek() != '\n') ++pos_;
  }

  // At a quote: a basic or literal string, on one line or on several.
  void skip_string() {
    const char quote = peek();
    const bool escapes = quote == '"';
    if (peek(1) == quote && peek(2) == quote) {
      pos_ += 3;
      while (!at_end()) {
        if (escapes && peek() == '\\') {
          pos_ += 2;
        } else if (peek() == quote && peek(1) == quote && peek(2) == quote) {
          pos_ += 3;
          // Up to two quotes of the content may stand right before the closing three.
          while (peek() == quote) ++pos_;
          return;
        } else {
          ++pos_;
        }
      }
      return;
    }
    ++pos_;
    while (!at_end() && peek() != '\n') {
      const char c = peek();
      pos_ += escapes && c == '\\' ? 2 : 1;
      if (c == quote) return;
    }
  }

  // A simple or dotted key, up to the first character that belongs to no key. The component with
  // index `crossing_index` (counted from 1) is noted: it would be the level past the limit.
  KeyScan scan_key(int crossing_index) {
    KeyScan key;
    while (true) {
      skip_spaces();
      const std::size_t start = pos_;
      if (peek() == '"' || peek() == '\'') {
        skip_string();
      } else {
        while (!at_end() && (is_bare_key_char(peek()) || is_foreign_bare_key_char(peek()))) {
          if (is_foreign_bare_key_char(peek()))
            refuse(pos_, "bare keys may contain only ASCII letters, ASCII digits, '_' and '-'");
          ++pos_;
        }
      }
      if (pos_ == start) return key;
      ++key.components;
      key.last = start;
      if (key.components == crossing_index) key.crossing = start;
      skip_spaces();
      if (peek() != '.') return key;
      ++pos_;
    }
  }

  // "[a.b]" names tables at levels 2, 3, ...; "[[a.b]]" adds the level of the array's table.
  void table_header() {
    const bool array = peek(1) == '[';
    pos_ += array ? 2 : 1;
    const KeyScan key = scan_key(kTomlMaxNesting);
    if (key.crossing != std::string_view::npos) {
      too_deep(key.crossing);
      return;
    }
    table_level_ = 1 + key.components + (array ? 1 : 0);
    if (table_level_ > kTomlMaxNesting) {
      too_deep(key.last);
      return;
    }
    skip_spaces();
    while (peek() == ']') ++pos_;
    skip_spaces();
  }

  // Reads a member's key, in the table at `level`, and its "="; false when there is none. Every
  // component but the last names a table; `holder` becomes the level of the one holding the value.
  bool member_key(int level, int& holder) {
    const KeyScan key = scan_key(kTomlMaxNesting - level + 1);
    if (key.crossing != std::string_view::npos && key.crossing != key.last) {
      too_deep(key.crossing);
      return false;
    }
    skip_spaces();
    if (key.components == 0 || peek() != '=') return false;
    ++pos_;
    holder = level + key.components - 1;
    return true;
  }

  void key_value() {
    int holder = 0;
    if (member_key(table_level_, holder)) value(holder);
  }

  // A number, boolean, date or time: up to where a value ends.
  void scalar() {
    const std::size_t start = pos_;
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == '#') break;
      ++pos_;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    if (is_hexadecimal_float(token))
      refuse(start, "hexadecimal floating-point values are not supported in TOML 1.1.0");
    else if (decimal_float_overflows(token))
      refuse(start, "floating-point number overflowed");
  }

  // One value held by the table or array at level `holder`, with everything nested in it. Arrays
  // and inline tables are followed with a stack instead of recursion; the stack never passes the
  // nesting limit.
  void value(int holder) {
    std::vector<Open> open;
    bool after_value = false;
    while (!done()) {
      if (open.empty()) {
        skip_spaces();
      } else {
        skip_blank();
      }
      if (at_end()) return;
      const char c = peek();
      if (!open.empty() && (c == ']' || c == '}')) {
        ++pos_;
        open.pop_back();
        if (open.empty()) return;
        after_value = true;
        continue;
      }
      if (after_value) {
        if (open.empty()) return;
        ++pos_;
        if (c != ',') continue;  // malformed: stepped over
        after_value = false;
        if (open.back().closer == ']') {
          holder = open.back().level;
          continue;
        }
        skip_blank();
        if (peek() == '}') continue;  // a trailing comma
        if (!member_key(open.back().level, holder)) return;
        continue;
      }
      if (c == '[' || c == '{') {
        const int level = holder + 1;
        if (level > kTomlMaxNesting) {
          too_deep(pos_);
          return;
        }
        ++pos_;
        open.push_back({c == '[' ? ']' : '}', level});
        holder = level;
        if (c == '{') {
          skip_blank();
          if (peek() != '}' && !member_key(level, holder)) return;
        }
        continue;
      }
      if (c == '"' || c == '\'') {
        skip_string();
      } else if (open.empty() && (c == '\r' || c == '\n' || c == '#')) {
        return;  // no value: the parser reports it
      } else {
        scalar();
      }
      if (open.empty()) return;
      after_value = true;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int table_level_ = 1;  // the table that statements fill: the root until a header names another
  TomlTextCheck result_;
};

}  // namespace

TomlTextCheck check_toml_text(std::string_view text) { return TomlTextScanner(text).run(); }

}  // namespace tarvix::platform
