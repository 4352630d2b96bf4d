/*
 * Turns TOML text into a `TomlDocument`, or into an error that shows the failing line with a
 * marker under the column. `parse_toml` runs `check_toml_text` ahead of the parser and picks by
 * position which finding to report. The parsed tree is copied by `convert` and `convert_table`,
 * which call each other for nested values, so the document does not depend on the parser's nodes.
 * Positions count from 1, and columns worked out here count UTF-8 characters, not bytes.
 */
#include "platform/toml.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <sstream>

// TOML 1.1.0 (multi-line inline tables with trailing commas, the "\e" and "\xHH" escapes, times
// without seconds) is behind this switch; what else it lets through is refused by check_toml_text.
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#include <toml++/toml.h>

#include "platform/toml_text_check.hpp"

namespace tarvix::platform {
namespace {

// A line or column of 0, as in a region that was never set, is raised to 1.
TomlPosition position_of(const toml::source_region& region) {
  return TomlPosition{std::max<std::uint32_t>(region.begin.line, 1), std::max<std::uint32_t>(region.begin.column, 1)};
}

// The column decides only within one line: 2:9 is earlier than 3:1. Equal positions are not
// earlier either way.
bool earlier(const TomlPosition& a, const TomlPosition& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

TomlValue convert(const toml::node& node);

// The key's position serves only for sorting and is then dropped; the value keeps the position of
// its own node.
TomlTable convert_table(const toml::table& table) {
  struct Entry {
    TomlPosition key_position;
    std::string key;
    TomlValue value;
  };
  std::vector<Entry> entries;
  entries.reserve(table.size());
  for (auto&& [key, node] : table) {
    entries.push_back(Entry{position_of(key.source()), std::string(key.str()), convert(node)});
  }
  // The parser keeps keys sorted by name; restore file order from where each key was written.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return earlier(a.key_position, b.key_position); });
  TomlTable out;
  out.reserve(entries.size());
  for (auto& entry : entries) out.emplace_back(std::move(entry.key), std::move(entry.value));
  return out;
}

// Recurses once per nesting level; `parse_toml` turns away text reported as too deep before any
// tree exists.
TomlValue convert(const toml::node& node) {
  TomlValue value;
  value.position = position_of(node.source());
  switch (node.type()) {
    case toml::node_type::table: value.data = convert_table(*node.as_table()); break;
    case toml::node_type::array: {
      TomlArray items;
      for (const toml::node& item : *node.as_array()) items.push_back(convert(item));
      value.data = std::move(items);
      break;
    }
    case toml::node_type::string: value.data = std::string(node.as_string()->get()); break;
    case toml::node_type::integer: value.data = node.as_integer()->get(); break;
    case toml::node_type::floating_point: value.data = node.as_floating_point()->get(); break;
    case toml::node_type::boolean: value.data = node.as_boolean()->get(); break;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      std::ostringstream text;
      node.visit([&](const auto& typed) {
        // The visitor is instantiated for every node type, so the test is made at compile time and
        // only dates and times are streamed.
        if constexpr (toml::is_date<decltype(typed)> || toml::is_time<decltype(typed)> ||
                      toml::is_date_time<decltype(typed)>)
          text << typed;
      });
      value.data = TomlDateTime{text.str()};
      break;
    }
    case toml::node_type::none: value.data = TomlTable{}; break;
  }
  return value;
}

std::string_view line_at(std::string_view text, std::uint32_t line) {
  std::size_t start = 0;
  for (std::uint32_t current = 1; current < line; ++current) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view found = text.substr(start, end - start);
  if (!found.empty() && found.back() == '\r') found.remove_suffix(1);
  return found;
}

// UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts characters.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offset of the character with index `index` (counted from 0) in `text`, or its size.
std::size_t offset_of_character(std::string_view text, std::size_t index) {
  std::size_t offset = 0;
  for (std::size_t seen = 0; offset < text.size(); ++offset) {
    if (is_continuation_byte(text[offset])) continue;
    // In "éa", index 1 gives offset 2: the first byte of "é" is character 0, its second byte is
    // skipped, and "a" is character 1.
    if (seen++ == index) return offset;
  }
  return text.size();
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += is_continuation_byte(c) ? 0 : 1;
  return count;
}

// Longer lines are shown as this many characters around the column, a cut end marked "...", so a
// failure in a huge one-line file reports a few hundred bytes rather than echo the file.
constexpr std::size_t kShownLineWidth = 120;
constexpr std::string_view kCutMarker = "...";

struct ShownLine {
  std::string text;
  std::size_t marker_column;  // characters before the marker
};

ShownLine shown_line(std::string_view line, std::uint32_t column) {
  const std::size_t before_column = column > 0 ? column - 1 : 0;
  const std::size_t length = character_count(line);
  if (length <= kShownLineWidth) return {std::string(line), before_column};
  // Puts the column mid-window, but moves the window back near the line's end so it stays full.
  // With 300 characters, column 200 starts it at min(139, 180) = 139 and column 290 at min(229,
  // 180) = 180. The length exceeds the width here, so the subtraction cannot wrap.
  const std::size_t start =
      std::min(before_column > kShownLineWidth / 2 ? before_column - kShownLineWidth / 2 : 0, length - kShownLineWidth);
  const std::size_t begin = offset_of_character(line, start);
  const std::size_t end = offset_of_character(line, start + kShownLineWidth);
  std::string text;
  if (start > 0) text += kCutMarker;
  text += line.substr(begin, end - begin);
  if (start + kShownLineWidth < length) text += kCutMarker;
  // The leading "..." shifts the marker too: column 200 of 300 gives 199 - 139 + 3 = 63 characters
  // before it.
  return {std::move(text), before_column - start + (start > 0 ? kCutMarker.size() : 0)};
}

TomlPosition position_at_offset(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t last_break = before.rfind('\n');
  const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  const auto lines = std::count(before.begin(), before.end(), '\n');
  return TomlPosition{static_cast<std::uint32_t>(lines + 1),
                      static_cast<std::uint32_t>(character_count(before.substr(line_start)) + 1)};
}

CoreError report_at(std::string_view text, TomlPosition position, std::string_view message) {
  return CoreError::serialization(toml_error_report(text, position, message));
}

}  // namespace

std::string_view TomlValue::kind_name() const {
  // The numbers are the places of the alternatives in `data`; reordering those means changing this
  // switch as well.
  switch (data.index()) {
    case 0: return "string";
    case 1: return "integer";
    case 2: return "float";
    case 3: return "boolean";
    case 4: return "datetime";
    case 5: return "array";
    default: return "table";
  }
}

std::string toml_error_report(std::string_view text, TomlPosition position, std::string_view message) {
  const std::string line_number = std::to_string(position.line);
  // As wide as the line number, so the bars line up on all three rows.
  const std::string gutter(line_number.size(), ' ');
  const ShownLine line = shown_line(line_at(text, position.line), position.column);
  const std::string marker_pad(line.marker_column, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}\n", position.line,
                     position.column, gutter, line_number, line.text, gutter, marker_pad, message);
}

Result<TomlDocument> parse_toml(std::string text) {
  // The view points into this shared string, which the document later holds as well, so the text
  // is not copied again.
  auto shared = std::make_shared<const std::string>(std::move(text));
  const std::string_view view(*shared);
  // Whatever the check finds comes before the parser's own failure when it stands earlier in the text;
  // text nested too deeply never reaches the parser.
  const TomlTextCheck check = check_toml_text(view);
  std::optional<TomlPosition> refused_at;
  if (check.refused) refused_at = position_at_offset(view, check.refused->offset);
  if (check.too_deep) {
    // With both findings present, the refusal is reported and the depth finding dropped.
    if (check.refused) return std::unexpected(report_at(view, *refused_at, check.refused->message));
    return std::unexpected(report_at(view, position_at_offset(view, check.too_deep->offset), check.too_deep->message));
  }
  try {
    const toml::table table = toml::parse(view);
    // Reached when the parser accepted text the check refuses; the tree is then discarded.
    if (check.refused) return std::unexpected(report_at(view, *refused_at, check.refused->message));
    TomlDocument document;
    document.root.data = convert_table(table);
    document.text = shared;
    return document;
  } catch (const toml::parse_error& error) {
    const TomlPosition failed_at = position_of(error.source());
    // On a tie the check wins. With a refusal at 3:5, a parser failure at 3:5 or 4:1 reports the
    // refusal, and one at 2:7 reports the parser's own words.
    if (check.refused && !earlier(failed_at, *refused_at))
      return std::unexpected(report_at(view, *refused_at, check.refused->message));
    return std::unexpected(report_at(view, failed_at, error.description()));
  }
}

}  // namespace tarvix::platform
