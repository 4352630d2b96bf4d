#include "core/settings/inference_settings.hpp"

#include "core/settings/settings_json.hpp"

namespace tarvix::core {

using platform::JsonArray;
using platform::JsonObject;
using platform::JsonValue;

namespace {

JsonValue treatment_key_value(const TreatmentKey& key) {
  JsonObject fields{{"condition", json_text(key.condition)}};
  if (key.detail) fields.emplace_back("detail", json_text(*key.detail));
  return fields;
}

JsonValue small_screen_control_value(const SmallScreenControl& control) {
  const auto data = std::visit(
      [](const auto& value) -> JsonValue {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, SmallScreenControl::WildType>) return json_text(value.gene);
        else if constexpr (std::is_same_v<T, SmallScreenControl::ControlCondition>) return json_text(value.condition);
        else return treatment_key_value(value.treatment);
      },
      control.value);
  return JsonObject{{std::string(settings_enum_text(control.kind())), data}};
}

Result<JsonObject> small_screen_config_fields(const SmallScreenConfig& config) {
  auto alpha = json_finite_number(config.alpha, "alpha");
  if (!alpha) return std::unexpected(alpha.error());
  JsonArray genes(config.excluded_genes.begin(), config.excluded_genes.end());
  return JsonObject{
      {"profile", json_enum(config.profile)},
      {"reference", small_screen_control_value(config.reference)},
      {"excluded_genes", std::move(genes)},
      {"alpha", *std::move(alpha)},
  };
}

Result<JsonObject> interaction_config_fields(const InteractionConfig& config) {
  auto alpha = json_finite_number(config.alpha, "alpha");
  if (!alpha) return std::unexpected(alpha.error());
  return JsonObject{
      {"profile", json_enum(config.profile)},
      {"inference", json_enum(config.inference)},
      {"alpha", *std::move(alpha)},
  };
}

JsonObject profile_config_fields(const ProfileConfig& config) {
  return {
      {"profile", json_enum(config.profile)},
      {"seed", json_count(config.seed)},
      {"minimum_overlap", json_count(config.minimum_overlap)},
      {"unique_score_thresholds", config.unique_score_thresholds},
  };
}

}  // namespace

SmallScreenConfig default_small_screen_config() { return SmallScreenConfig{}; }

Result<void> write_small_screen_config_json(platform::JsonWriter& writer, const SmallScreenConfig& config) {
  write_json_fields(writer, TARVIX_TRY(small_screen_config_fields(config)));
  return {};
}

Result<void> write_interaction_config_json(platform::JsonWriter& writer, const InteractionConfig& config) {
  write_json_fields(writer, TARVIX_TRY(interaction_config_fields(config)));
  return {};
}

void write_profile_config_json(platform::JsonWriter& writer, const ProfileConfig& config) {
  write_json_fields(writer, profile_config_fields(config));
}

JsonValue comparison_config_to_json_value(const ProfileConfig& config) {
  return sorted_json_value(profile_config_fields(config));
}

Result<void> check_inference_alpha(double alpha) {
  if (!(alpha > 0.0 && alpha < 1.0))
    return std::unexpected(CoreError::invalid_configuration("alpha must lie strictly between zero and one"));
  return {};
}

}  // namespace tarvix::core
