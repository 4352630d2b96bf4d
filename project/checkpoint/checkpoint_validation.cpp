/*
 * Checks a fixture manifest rule by rule and returns the first violation as a configuration error.
 * validate_comparison_file goes from the schema version and fixture id to the dialect and then to
 * each table, where fields are checked before the key that refers to them. Each table is also
 * compared with the ones before it to catch duplicates. The table reader builds on these results,
 * such as keys that name declared fields and delimiters that fit in a char.
 */
#include "project/checkpoint/checkpoint_validation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace tarvix::project {
namespace {

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Every component between separators, empty ones included.
std::vector<std::string_view> raw_components(std::string_view path) {
  // The loop runs one step past the last character so that the final piece is pushed as well.
  // "a//b" gives "a", "", "b", and an empty path gives one empty part, so the result is never
  // empty. The parts are views into path.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= path.size(); ++at) {
    if (at == path.size() || is_separator(path[at])) {
      parts.push_back(path.substr(start, at - start));
      start = at + 1;
    }
  }
  return parts;
}

// The extension of a name: after its last dot, where a dot at the very start does not count.
std::optional<std::string_view> name_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // ".csv" therefore has no extension and is refused as a table file, while "a.tar.csv" yields
  // "csv" and "a." yields an empty one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// A relative path of plain names that ends in a ".csv" name. A leading separator is a root (or the
// start of a UNC or device path), a letter and a colon open a drive prefix; both are refused, as are
// ".." anywhere and "." at the start.
bool is_safe_csv_path(std::string_view path) {
  // The emptiness test has to come first, since front() needs at least one character.
  if (path.empty() || is_separator(path.front())) return false;
  // Catches "C:a.csv" as well as "C:/a.csv", because a drive prefix needs no separator after it.
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return false;
  const std::vector<std::string_view> parts = raw_components(path);
  // Looks at the raw parts, as checkpoint_path_components would already have dropped the ".". So
  // "./a.csv" is refused while "a/./b.csv" is accepted.
  if (parts.front() == ".") return false;
  // Only a whole component counts, so a name such as "a..b.csv" passes.
  if (std::ranges::any_of(parts, [](std::string_view part) { return part == ".."; })) return false;
  const std::vector<std::string_view> names = checkpoint_path_components(path);
  if (names.empty()) return false;
  // The comparison is case-sensitive: "a.CSV" is refused. The last remaining component is judged,
  // so a trailing separator does not matter.
  return name_extension(names.back()) == "csv";
}

Result<void> invalid(std::string message) { return std::unexpected(CoreError::invalid_configuration(std::move(message))); }

// Makes every special token unambiguous for cell classification, which compares a cell with them
// one after another.
Result<void> validate_dialect(const CsvDialect& csv) {
  if (csv.delimiter >= 128 || csv.quote >= 128 || csv.delimiter == csv.quote)
    return invalid("checkpoint CSV delimiter and quote must be distinct ASCII characters");
  const std::array<const std::string*, 6> tokens = {&csv.null_token, &csv.nan_token, &csv.positive_infinity_token,
                                                    &csv.negative_infinity_token, &csv.true_token, &csv.false_token};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Each token is compared with those before it, which covers every pair once. If null_token
    // equalled true_token, every true cell would be read as missing; an empty null_token would do
    // the same to empty text cells.
    bool distinct = !tokens[i]->empty();
    for (std::size_t j = 0; j < i; ++j) distinct = distinct && *tokens[i] != *tokens[j];
    if (!distinct) return invalid("checkpoint CSV special-value tokens must be nonempty and distinct");
  }
  if (is_blank(csv.float_serialization)) return invalid("checkpoint CSV float_serialization must be named");
  return {};
}

// An absent tolerance passes, since validate_fields decides whether one is required. NaN,
// infinities and negative values fail; 0 is allowed.
bool is_valid_tolerance(const std::optional<double>& tolerance) {
  return !tolerance || (std::isfinite(*tolerance) && *tolerance >= 0.0);
}

Result<void> validate_fields(const TableSpec& table) {
  for (std::size_t index = 0; index < table.fields.size(); ++index) {
    const FieldSpec& field = table.fields[index];
    // The search stops before the current field, so a field is not compared with itself and the
    // second of two equal names is the one that fails.
    const auto earlier = table.fields.begin() + static_cast<std::ptrdiff_t>(index);
    if (is_blank(field.name) ||
        std::any_of(table.fields.begin(), earlier, [&](const FieldSpec& other) { return other.name == field.name; }))
      return invalid(fmt::format("checkpoint table {} field names must be unique and nonempty", table.name));
    // Tests presence, not value: an exact field with an atol of 0.0 still counts as declaring a
    // tolerance.
    const bool has_tolerance = field.atol || field.rtol;
    if (field.comparison == FieldComparison::exact && has_tolerance)
      return invalid(fmt::format("exact field {}.{} cannot declare tolerances", table.name, field.name));
    // Approximate comparison needs a number field and both tolerances; giving only atol is refused
    // rather than taking rtol as 0.
    if (field.comparison == FieldComparison::approximate) {
      if (field.logical_type != CheckpointLogicalType::number)
        return invalid(fmt::format("approximate field {}.{} must be numeric", table.name, field.name));
      if (!field.atol || !field.rtol)
        return invalid(fmt::format("approximate field {}.{} requires atol and rtol", table.name, field.name));
    }
    if (!is_valid_tolerance(field.atol) || !is_valid_tolerance(field.rtol))
      return invalid(fmt::format("field {}.{} tolerances must be finite and nonnegative", table.name, field.name));
  }
  return {};
}

// The pointer refers into table.fields and is valid only while that list is unchanged; null means
// that no field has the name.
const FieldSpec* field_named(const TableSpec& table, std::string_view name) {
  for (const FieldSpec& field : table.fields)
    if (field.name == name) return &field;
  return nullptr;
}

// The first check proves that every key name has a field, which is what allows the second loop to
// dereference field_named without a null test. An empty key passes here, as validate_table refuses
// it beforehand.
Result<void> validate_key(const TableSpec& table) {
  if (table.fields.empty() ||
      std::ranges::any_of(table.key, [&](const std::string& name) { return field_named(table, name) == nullptr; }))
    return invalid(fmt::format("checkpoint table {} keys must name declared fields", table.name));
  // checkpoint_key_value gives no key for a number cell, so with such a key every row would fail
  // while being read.
  for (const std::string& name : table.key)
    if (field_named(table, name)->logical_type == CheckpointLogicalType::number)
      return invalid(fmt::format("checkpoint table {} numeric field {} cannot be a semantic key", table.name, name));
  return {};
}

// Rules on one table; `earlier` are the tables before it, already accepted.
Result<void> validate_table(const TableSpec& table, std::span<const TableSpec> earlier) {
  if (is_blank(table.name) || is_blank(table.component) || is_blank(table.original_observation))
    return invalid("checkpoint table requires name, component, and original_observation");
  if (!is_safe_csv_path(table.file))
    return invalid(fmt::format("checkpoint table path must be a safe relative .csv path: {}", table.file));
  if (table.key.empty()) return invalid(fmt::format("checkpoint table {} requires a semantic key", table.name));
  // Both mismatches fail: a meaningful order aligned by key, and row_order alignment without a
  // meaningful order.
  if (table.order_meaningful != (table.alignment == RowAlignment::row_order))
    return invalid(fmt::format("checkpoint table {} must use row_order alignment exactly when order_meaningful is true",
                               table.name));
  // Works in one direction only: a key not declared unique may still use the reject policy.
  if (table.key_unique && table.duplicate_policy != DuplicatePolicy::reject)
    return invalid(fmt::format("checkpoint table {} declares a unique key but does not reject duplicates", table.name));
  TARVIX_TRY(validate_fields(table));
  TARVIX_TRY(validate_key(table));
  if (std::ranges::any_of(earlier, [&](const TableSpec& other) { return other.name == table.name; }))
    return invalid(fmt::format("duplicate checkpoint table name {}", table.name));
  // Compares components rather than spelling, so "a/b.csv" and "a\.\b.csv" count as the same file.
  // Letter case still distinguishes them.
  const auto components = checkpoint_path_components(table.file);
  if (std::ranges::any_of(earlier,
                          [&](const TableSpec& other) { return checkpoint_path_components(other.file) == components; }))
    return invalid(fmt::format("duplicate checkpoint table file {}", table.file));
  return {};
}

}  // namespace

// Keeps "..", neither resolving nor refusing it; is_safe_csv_path does the refusing. The views
// point into path, so its text must outlive the result.
std::vector<std::string_view> checkpoint_path_components(std::string_view path) {
  std::vector<std::string_view> names = raw_components(path);
  std::erase_if(names, [](std::string_view part) { return part.empty() || part == "."; });
  return names;
}

Result<void> validate_comparison_file(const FixtureManifest& manifest) {
  if (manifest.schema_version != kCheckpointSchemaVersion)
    return invalid(fmt::format("unsupported checkpoint schema {}; expected {}", manifest.schema_version,
                               kCheckpointSchemaVersion));
  if (is_blank(manifest.fixture_id)) return invalid("checkpoint fixture_id must not be empty");
  TARVIX_TRY(validate_dialect(manifest.csv));
  const std::span<const TableSpec> tables(manifest.tables);
  // Each table sees only those before it, all accepted by then, so of two duplicates the later one
  // is reported.
  for (std::size_t index = 0; index < tables.size(); ++index)
    TARVIX_TRY(validate_table(tables[index], tables.first(index)));
  // With no tables the loop above does nothing, so an empty manifest would pass without this
  // check.
  if (tables.empty()) return invalid("checkpoint comparison must declare at least one table");
  return {};
}

}  // namespace tarvix::project
