#include "core/settings/normalization_settings.hpp"

#include <cmath>

#include "core/settings/settings_json.hpp"

namespace tarvix::core {

using platform::JsonObject;
using platform::JsonValue;

namespace {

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

Result<void> write_normalization_config_json(platform::JsonWriter& writer, const NormalizationConfig& config) {
  write_json_fields(writer, TARVIX_TRY(normalization_config_fields(config)));
  return {};
}

Result<JsonValue> serialize_normalization_config_value(const NormalizationConfig& config) {
  return sorted_json_value(TARVIX_TRY(normalization_config_fields(config)));
}

Result<void> check_normalization_settings(const NormalizationConfig& config) {
  if (!(config.edge_alpha >= 0.0 && config.edge_alpha <= 1.0))
    return std::unexpected(CoreError::invalid_configuration("edge_alpha must be in [0,1]"));
  if (config.max_value && !std::isfinite(*config.max_value))
    return std::unexpected(CoreError::invalid_configuration("max_value must be finite"));
  return {};
}

NormalizationConventions resolve_normalization_conventions(const NormalizationConfig& config) {
  const bool compatible = config.profile == AnalysisProfile::quorvane_compatible_v1;
  return {
      .zero_policy_first = !compatible,
      .edge_intersection = compatible ? EdgeIntersection::published_precedence : config.edge_intersection,
      .historical_edge_test = compatible,
  };
}

}  // namespace tarvix::core
