#include "platform/toml.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <sstream>
#include <toml++/toml.h>

namespace tarvix::platform {
namespace {

TomlPosition position_of(const toml::source_region& region) {
  return TomlPosition{std::max<std::uint32_t>(region.begin.line, 1), std::max<std::uint32_t>(region.begin.column, 1)};
}

bool earlier(const TomlPosition& a, const TomlPosition& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

TomlValue convert(const toml::node& node);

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

}  // namespace

std::string_view TomlValue::kind_name() const {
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
  const std::string gutter(line_number.size(), ' ');
  const std::string marker_pad(position.column > 0 ? position.column - 1 : 0, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}\n", position.line,
                     position.column, gutter, line_number, line_at(text, position.line), gutter, marker_pad,
                     message);
}

Result<TomlDocument> parse_toml(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  try {
    const toml::table table = toml::parse(std::string_view(*shared));
    TomlDocument document;
    document.root.data = convert_table(table);
    document.text = shared;
    return document;
  } catch (const toml::parse_error& error) {
    return std::unexpected(CoreError::serialization(
        toml_error_report(*shared, position_of(error.source()), error.description())));
  }
}

}  // namespace tarvix::platform
