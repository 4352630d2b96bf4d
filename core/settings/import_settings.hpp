// Settings of the RORO plate-file import: the phenotype and coordinate column names, missing-value
// tokens, an optional fixed plate size, the coordinate and missing-value policies, strictness and the
// resource limits; their defaults, written forms and the checks the import makes before any file.
// Thread-safety: plain values; stateless functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/dataset.hpp"
#include "core/domain/domain_json.hpp"
#include "core/settings/settings_enum.hpp"
#include "platform/core_error.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_record.hpp"
#include "platform/json_value.hpp"
#include "platform/json_writer.hpp"

namespace tarvix::core {

enum class CoordinatePolicy : std::uint8_t { strict, union_missing, intersection, per_plate };
enum class MissingValuePolicy : std::uint8_t { explicit_only, empty_and_na_n_tokens };

template <>
struct SettingsEnumTexts<CoordinatePolicy> {
  static constexpr std::array<std::string_view, 4> file = {"strict", "union_missing", "intersection", "per_plate"};
};
template <>
struct SettingsEnumTexts<MissingValuePolicy> {
  static constexpr std::array<std::string_view, 2> file = {"explicit_only", "empty_and_na_n_tokens"};
};

constexpr std::string_view coordinate_policy_file_text(CoordinatePolicy policy) { return settings_enum_text(policy); }
constexpr std::optional<CoordinatePolicy> find_coordinate_policy_file_text(std::string_view text) {
  return find_settings_enum_text<CoordinatePolicy>(text);
}
constexpr std::optional<MissingValuePolicy> find_missing_value_policy_file_text(std::string_view text) {
  return find_settings_enum_text<MissingValuePolicy>(text);
}

// Each limit lets a count equal to it pass.
struct ImportLimits {
  std::uint64_t max_files = 20000;
  std::uint64_t max_file_bytes = 16777216;
  std::uint64_t max_rows = 2000;
  std::uint64_t max_columns = 256;

  friend bool operator==(const ImportLimits&, const ImportLimits&) = default;
};

struct RoroConfig {
  std::string phenotype = "size";
  std::vector<std::string> row_aliases = {"row"};
  std::vector<std::string> column_aliases = {"column", "col"};
  std::vector<std::string> missing_tokens = {"", "NA", "NaN"};
  std::optional<PlateDimensions> dimensions{};  // absent: each file's size is inferred
  CoordinatePolicy coordinate_policy = CoordinatePolicy::strict;
  MissingValuePolicy missing_policy = MissingValuePolicy::empty_and_na_n_tokens;
  bool strict = true;  // a failing plate file ends the import, instead of becoming a diagnostic
  ImportLimits limits{};

  friend bool operator==(const RoroConfig&, const RoroConfig&) = default;
};

RoroConfig default_roro_config();

// Readers: map or sequence form, every key optional (defaults from default_roro_config), unknown keys
// skipped, enumerations by file text. `dimensions` needs both numbers once present; JSON null
// stands for absent.
platform::JsonResult<ImportLimits> read_import_limits(platform::ValueSource& source);
platform::JsonResult<RoroConfig> read_roro_config(platform::ValueSource& source);
platform::JsonResult<RoroConfig> read_roro_config_json(platform::JsonReader& reader);
// From a stored dataset's `import_configuration`, already parsed.
platform::JsonResult<RoroConfig> read_roro_config_content(const platform::JsonValue& value);

// A coordinate policy name already read as a string.
platform::JsonResult<CoordinatePolicy> match_coordinate_policy_name(std::string_view name);

// Written forms: the keys in field order; `dimensions` null when absent.
void write_import_limits_json(platform::JsonWriter& writer, const ImportLimits& limits);
void write_roro_config_json(platform::JsonWriter& writer, const RoroConfig& config);
// Generic values: the same entries, keys in byte order.
platform::JsonValue import_limits_to_json_value(const ImportLimits& limits);
platform::JsonValue roro_config_to_json_value(const RoroConfig& config);

// What the import refuses before any plate file is read, in this order: an empty phenotype, limits
// too small to hold a plate, more manifest records than `max_files`, a thread count of 0.
Result<void> check_import_settings(const RoroConfig& config, std::uint64_t manifest_records,
                                   std::optional<std::uint64_t> threads);
// The parts of that check which need no manifest: the phenotype and the limits' least values.
Result<void> check_import_values(const RoroConfig& config);
// "threads must be positive" for a count of 0; no count is the shared pool.
Result<void> check_import_threads(std::optional<std::uint64_t> threads);

// A stored dataset keeps `max_files`, `max_rows` and `max_columns` in 32 bits: a larger limit cannot
// be stored and is refused, naming the first such limit, instead of being cut short.
inline constexpr std::uint64_t kLargestStoredImportLimit = 4294967295;
Result<void> check_import_limits_storable(const ImportLimits& limits);

}  // namespace tarvix::core
