/*
 * Reads, writes, checks and interprets the settings of a plate normalization. One field table
 * drives every reader, so the JSON, TOML, generic-value and file entry points differ only in the
 * adapter that hands the source over. Both writers share one field list, emitted either in field
 * order or as a sorted generic value. Range limits are applied by check_normalization_settings,
 * and resolve_normalization_conventions then tells which configured choices the profile overrides.
 */
#include "core/settings/normalization_settings.hpp"

#include <cmath>

#include "core/settings/settings_file.hpp"
#include "core/settings/settings_json.hpp"
#include "core/settings/settings_read.hpp"

namespace tarvix::core {

using platform::JsonObject;
using platform::JsonValue;

namespace {

// Resolves the two parts that can fail, the nested numeric record and edge_alpha, before building
// the object, so an error never leaves a partial record. A new setting needs an entry here and in
// the reader table under the same key.
Result<JsonObject> normalization_config_fields(const NormalizationConfig& config) {
  auto numeric = numeric_policy_fields(config.numeric);
  if (!numeric) return std::unexpected(numeric.error());
  auto edge_alpha = json_finite_number(config.edge_alpha, "edge_alpha");
  if (!edge_alpha) return std::unexpected(edge_alpha.error());
  // A non-finite cap would be refused before any normalization; null reads back as no cap.
  const bool has_cap = config.max_value && std::isfinite(*config.max_value);
  return JsonObject{
      {"profile", json_enum(config.profile)},
      {"numeric", *std::move(numeric)},
      {"zero_policy", json_enum(config.zero_policy)},
      {"edge_effect_method", json_enum(config.edge_effect_method)},
      {"edge_alpha", *std::move(edge_alpha)},
      {"edge_intersection", json_enum(config.edge_intersection)},
      {"undefined_edge", json_enum(config.undefined_edge)},
      {"max_value", has_cap ? JsonValue(*config.max_value) : JsonValue()},
  };
}

}  // namespace

namespace {

using platform::JsonResult;
using platform::ValueSource;

const platform::RecordFields<NormalizationConfig>& normalization_config_reader() {
  constexpr auto defaulted = platform::FieldPresence::defaulted;
  // Built once, on the first call, and only read afterwards; initialization of a function-local
  // static is thread-safe. The sequence form carries no keys, so the entries stay in the order of
  // the struct members. The lambdas bind the field name that the number readers take besides the
  // source.
  static const auto fields =
      platform::RecordFields<NormalizationConfig>(platform::struct_expecting("NormalizationConfig"))
          .field("profile", &NormalizationConfig::profile, read_analysis_profile, defaulted)
          .field("numeric", &NormalizationConfig::numeric, read_numeric_policy, defaulted)
          .field("zero_policy", &NormalizationConfig::zero_policy, read_settings_enum<ZeroPolicy>, defaulted)
          .field("edge_effect_method", &NormalizationConfig::edge_effect_method, read_settings_enum<EdgeEffectMethod>,
                 defaulted)
          .field("edge_alpha", &NormalizationConfig::edge_alpha,
                 [](ValueSource& source) { return read_finite_number(source, "edge_alpha"); }, defaulted)
          .field("edge_intersection", &NormalizationConfig::edge_intersection, read_settings_enum<EdgeIntersection>,
                 defaulted)
          .field("undefined_edge", &NormalizationConfig::undefined_edge, read_settings_enum<UndefinedEdgePolicy>,
                 defaulted)
          .field("max_value", &NormalizationConfig::max_value,
                 [](ValueSource& source) { return read_optional_finite_number(source, "max_value"); }, defaulted);
  return fields;
}

}  // namespace

JsonResult<NormalizationConfig> read_normalization_config(ValueSource& source) {
  return normalization_config_reader().read(source);
}

JsonResult<NormalizationConfig> read_normalization_config_json(platform::JsonReader& reader) {
  return read_settings_json(reader, &read_normalization_config);
}

JsonResult<NormalizationConfig> read_normalization_config_toml(const platform::TomlValue& value) {
  return read_settings_toml(value, &read_normalization_config);
}

JsonResult<NormalizationConfig> read_normalization_config_content(const JsonValue& value) {
  return read_settings_content(value, &read_normalization_config);
}

Result<NormalizationConfig> load_normalization_settings_file(const std::filesystem::path& path) {
  return load_settings_file(path, &read_normalization_config);
}

// The field list is complete before the first write, so a refused number returns its error with
// nothing sent to the writer.
Result<void> write_normalization_config_json(platform::JsonWriter& writer, const NormalizationConfig& config) {
  write_json_fields(writer, TARVIX_TRY(normalization_config_fields(config)));
  return {};
}

Result<JsonValue> serialize_normalization_config_value(const NormalizationConfig& config) {
  return sorted_json_value(TARVIX_TRY(normalization_config_fields(config)));
}

Result<void> check_normalization_settings(const NormalizationConfig& config) {
  // NaN makes both comparisons false, so the negated range test refuses it; testing for below 0 or
  // above 1 would let it through. The bounds 0 and 1 themselves pass.
  if (!(config.edge_alpha >= 0.0 && config.edge_alpha <= 1.0))
    return std::unexpected(CoreError::invalid_configuration("edge_alpha must be in [0,1]"));
  // A config filled in by code has not passed the readers, so finiteness is tested here too. An
  // absent cap passes.
  if (config.max_value && !std::isfinite(*config.max_value))
    return std::unexpected(CoreError::invalid_configuration("max_value must be finite"));
  return {};
}

// Under the compatible profile a configured nearest_boundary is ignored and published_precedence
// comes out; under any other profile nearest_boundary stays. Callers should therefore take the
// edge rule from this result and not from the config.
NormalizationConventions resolve_normalization_conventions(const NormalizationConfig& config) {
  const bool compatible = config.profile == AnalysisProfile::quorvane_compatible_v1;
  return {
      .zero_policy_first = !compatible,
      .edge_intersection = compatible ? EdgeIntersection::published_precedence : config.edge_intersection,
      .historical_edge_test = compatible,
  };
}

}  // namespace tarvix::core
