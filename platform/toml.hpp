// TOML documents: parses a text into an owned tree whose tables keep their keys in file order and whose
// every value remembers where it stands, and renders the "TOML parse error at line L, column C" report.
// Thread-safety: stateless functions; a parsed document is an immutable value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core_error.hpp"

namespace tarvix::platform {

struct TomlPosition {
  std::uint32_t line = 1;    // counted from 1
  std::uint32_t column = 1;  // counted from 1, in characters
};

struct TomlValue;
using TomlArray = std::vector<TomlValue>;
using TomlTable = std::vector<std::pair<std::string, TomlValue>>;  // in file order

// Dates and times are kept as their TOML text; no settings record holds one.
struct TomlDateTime {
  std::string text;
  friend bool operator==(const TomlDateTime&, const TomlDateTime&) = default;
};

struct TomlValue {
  std::variant<std::string, std::int64_t, double, bool, TomlDateTime, TomlArray, TomlTable> data;
  TomlPosition position;

  bool is_table() const { return std::holds_alternative<TomlTable>(data); }
  bool is_array() const { return std::holds_alternative<TomlArray>(data); }
  // The kind as the reader's messages name it: "string", "integer", "float", "boolean", "datetime",
  // "array", "table".
  std::string_view kind_name() const;
};

struct TomlDocument {
  TomlValue root;  // always a table
  std::shared_ptr<const std::string> text;
};

// Parses the whole text as TOML 1.1.0; a syntax error becomes a Serialization error holding the full
// report. Nesting past kTomlMaxNesting levels (toml_text_check.hpp) is refused before the text is
// parsed, and so are hexadecimal floats, bare keys with other letters than TOML 1.1.0 allows, and
// decimal floats too large for a 64-bit float ("floating-point number overflowed").
Result<TomlDocument> parse_toml(std::string text);

// The report for a failure at `position` of `text`: header line, the offending line with a marker
// under the column, then the message. A line longer than 120 characters is shown as the 120 around
// the column, each cut end marked "...".
std::string toml_error_report(std::string_view text, TomlPosition position, std::string_view message);

}  // namespace tarvix::platform
