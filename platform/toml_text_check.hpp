// A linear look over a TOML text before the parser sees it. It follows the text's structure (table
// headers, dotted keys, inline tables, arrays, the four kinds of string, comments) without building
// anything, and finds
//   - nesting past the limit: the parser and the tree built from it recurse once per level, so a
//     hostile file of a few kilobytes would otherwise exhaust the stack;
//   - what the parser accepts beyond TOML 1.1.0 (hexadecimal floats, '+' or non-ASCII letters in
//     bare keys), and decimal floats too large for a 64-bit float, which the parser misnames.
// The look is exact on well-formed TOML; past the first syntax error it only has to stay linear.
// Thread-safety: stateless function.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::platform {

// Levels of nesting a TOML document may have, counted as the text writes them, the root table being
// the first: each component of a table header and each but the last of a dotted key, the table of a
// "[[...]]" header, an inline table and an array take one. 127 levels are accepted, the 128th is
// refused. (A header that runs through an earlier array of tables nests one level more per such
// array than it writes, so the tree built from a document stays within twice the limit.)
inline constexpr int kTomlMaxNesting = 127;

struct TomlTextFinding {
  std::size_t offset;  // byte offset of the offending text
  std::string message;
};

struct TomlTextCheck {
  // The first place the nesting passes the limit; the text must then not reach the parser.
  std::optional<TomlTextFinding> too_deep;
  // The first construct refused although the parser would take it (before `too_deep` when both).
  std::optional<TomlTextFinding> refused;
};

TomlTextCheck check_toml_text(std::string_view text);

}  // namespace tarvix::platform
