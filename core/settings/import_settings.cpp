/*
 * Turns the import settings into JSON and back, and holds the checks made on them before an
 * import. One field list per record feeds both written forms: the writers emit it in the listed
 * order, the generic values pass it through a sorting step. Reading goes through one field table
 * per record, shared by the JSON-reader and stored-content entry points. The readers do not run
 * the checks, so whoever reads settings must call them. check_import_settings chains the value and
 * thread checks, while the 32-bit storage check stands apart and needs its own call.
 */
#include "core/settings/import_settings.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/settings/settings_json.hpp"
#include "core/settings/settings_read.hpp"

namespace tarvix::core {

using platform::JsonObject;
using platform::JsonValue;

namespace {

JsonObject import_limits_fields(const ImportLimits& limits) {
  return {
      {"max_files", json_count(limits.max_files)},
      {"max_file_bytes", json_count(limits.max_file_bytes)},
      {"max_rows", json_count(limits.max_rows)},
      {"max_columns", json_count(limits.max_columns)},
  };
}

JsonObject plate_dimensions_fields(const PlateDimensions& dimensions) {
  return {{"rows", json_count(dimensions.rows)}, {"columns", json_count(dimensions.columns)}};
}

// These keys must stay the same as those in roro_config_fields_read. Unknown keys are skipped on
// reading and missing ones take their defaults, so a key renamed on one side alone would lose its
// value without an error.
JsonObject roro_config_fields(const RoroConfig& config) {
  return {
      {"phenotype", json_text(config.phenotype)},
      {"row_aliases", json_text_list(config.row_aliases)},
      {"column_aliases", json_text_list(config.column_aliases)},
      {"missing_tokens", json_text_list(config.missing_tokens)},
      {"dimensions", config.dimensions ? JsonValue(plate_dimensions_fields(*config.dimensions)) : JsonValue()},
      {"coordinate_policy", json_enum(config.coordinate_policy)},
      {"missing_policy", json_enum(config.missing_policy)},
      {"strict", config.strict},
      {"limits", import_limits_fields(config.limits)},
  };
}

}  // namespace

RoroConfig default_roro_config() { return RoroConfig{}; }

namespace {

using platform::FieldPresence;
using platform::JsonResult;
using platform::RecordFields;
using platform::ValueSource;

using FieldPresence::defaulted;

// The table is a function-local static: it is built on the first call, once even when several
// threads arrive together, and the returned reference stays good for later reads.
const RecordFields<ImportLimits>& import_limits_fields_read() {
  static const auto fields = RecordFields<ImportLimits>(platform::struct_expecting("ImportLimits"))
                                 .field("max_files", &ImportLimits::max_files, platform::read_usize, defaulted)
                                 .field("max_file_bytes", &ImportLimits::max_file_bytes, platform::read_u64, defaulted)
                                 .field("max_rows", &ImportLimits::max_rows, platform::read_usize, defaulted)
                                 .field("max_columns", &ImportLimits::max_columns, platform::read_usize, defaulted);
  return fields;
}

// `limits` is read through its own table, so its keys are optional one by one: a `limits` object
// that holds just max_rows 10 still gets 256 for max_columns.
const RecordFields<RoroConfig>& roro_config_fields_read() {
  static const auto fields =
      RecordFields<RoroConfig>(platform::struct_expecting("RoroConfig"))
          .field("phenotype", &RoroConfig::phenotype, platform::read_string, defaulted)
          .field("row_aliases", &RoroConfig::row_aliases, platform::read_vector<platform::read_string>, defaulted)
          .field("column_aliases", &RoroConfig::column_aliases, platform::read_vector<platform::read_string>, defaulted)
          .field("missing_tokens", &RoroConfig::missing_tokens, platform::read_vector<platform::read_string>, defaulted)
          .field("dimensions", &RoroConfig::dimensions, platform::read_optional<read_plate_dimensions>, defaulted)
          .field("coordinate_policy", &RoroConfig::coordinate_policy, read_settings_enum<CoordinatePolicy>, defaulted)
          .field("missing_policy", &RoroConfig::missing_policy, read_settings_enum<MissingValuePolicy>, defaulted)
          .field("strict", &RoroConfig::strict, platform::read_bool, defaulted)
          .field("limits", &RoroConfig::limits, read_import_limits, defaulted);
  return fields;
}

}  // namespace

JsonResult<ImportLimits> read_import_limits(ValueSource& source) { return import_limits_fields_read().read(source); }

JsonResult<RoroConfig> read_roro_config(ValueSource& source) { return roro_config_fields_read().read(source); }

JsonResult<RoroConfig> read_roro_config_json(platform::JsonReader& reader) {
  return read_settings_json(reader, &read_roro_config);
}

JsonResult<RoroConfig> read_roro_config_content(const JsonValue& value) {
  return read_settings_content(value, &read_roro_config);
}

JsonResult<CoordinatePolicy> match_coordinate_policy_name(std::string_view name) {
  return identify_settings_variant<CoordinatePolicy>(name);
}

void write_import_limits_json(platform::JsonWriter& writer, const ImportLimits& limits) {
  write_json_fields(writer, import_limits_fields(limits));
}

void write_roro_config_json(platform::JsonWriter& writer, const RoroConfig& config) {
  write_json_fields(writer, roro_config_fields(config));
}

JsonValue import_limits_to_json_value(const ImportLimits& limits) {
  return sorted_json_value(import_limits_fields(limits));
}

JsonValue roro_config_to_json_value(const RoroConfig& config) { return sorted_json_value(roro_config_fields(config)); }

Result<void> check_import_values(const RoroConfig& config) {
  if (config.phenotype.empty()) return std::unexpected(CoreError::invalid_configuration("phenotype cannot be empty"));
  // One row and three columns are the least that pass; two columns are refused. The other two
  // limits are not looked at here, so a max_files of 0 passes and then fails in
  // check_import_settings as soon as the manifest has a record.
  if (config.limits.max_rows == 0 || config.limits.max_columns < 3)
    return std::unexpected(CoreError::invalid_configuration("import limits are too small"));
  return {};
}

Result<void> check_import_threads(std::optional<std::uint64_t> threads) {
  if (threads && *threads == 0) return std::unexpected(CoreError::invalid_configuration("threads must be positive"));
  return {};
}

Result<void> check_import_settings(const RoroConfig& config, std::uint64_t manifest_records,
                                   std::optional<std::uint64_t> threads) {
  // An error returns at once, so the caller gets the first problem in this order and not a list of
  // them.
  TARVIX_TRY(check_import_values(config));
  // With the default limit, 20000 records pass and 20001 are refused.
  if (manifest_records > config.limits.max_files)
    return std::unexpected(CoreError::invalid_configuration("manifest exceeds file limit"));
  return check_import_threads(threads);
}

Result<void> check_import_limits_storable(const ImportLimits& limits) {
  // The order of this list decides which limit the message names when several are too large.
  // max_file_bytes is left out because it is not among the values stored in 32 bits.
  const std::pair<std::string_view, std::uint64_t> stored_in_32_bits[] = {
      {"max_files", limits.max_files}, {"max_rows", limits.max_rows}, {"max_columns", limits.max_columns}};
  for (const auto& [name, value] : stored_in_32_bits) {
    // 4294967295 itself passes and 4294967296 is refused. The message below spells the number out,
    // so it must change together with the constant.
    if (value > kLargestStoredImportLimit)
      return std::unexpected(
          CoreError::invalid_configuration(fmt::format("import limit {} must not exceed 4294967295", name)));
  }
  return {};
}

}  // namespace tarvix::core
