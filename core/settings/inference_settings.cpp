/*
 * Reads the small-screen, interaction and profile-comparison settings from JSON or TOML and writes
 * them as JSON. Each config has one reader over a ValueSource, and the JSON and TOML entry points
 * are thin wrappers around it, so both formats share the same keys and defaults. Writing first
 * builds a field list; for the two configs that carry an alpha this step can fail, which is why
 * their writers return a Result. The range of alpha is tested separately by check_inference_alpha,
 * which the readers and writers do not call.
 */
#include "core/settings/inference_settings.hpp"

#include "core/settings/settings_json.hpp"
#include "core/settings/settings_read.hpp"

namespace tarvix::core {

using platform::JsonArray;
using platform::JsonObject;
using platform::JsonValue;

namespace {

// An absent detail leaves its key out instead of writing null, so the object has one or two
// entries.
JsonValue treatment_key_value(const TreatmentKey& key) {
  JsonObject fields{{"condition", json_text(key.condition)}};
  if (key.detail) fields.emplace_back("detail", json_text(*key.detail));
  return fields;
}

// Gives an object with a single entry: the key is the file text of the control's kind, the value
// its payload, a plain string for a gene or a condition and an object for a treatment.
JsonValue small_screen_control_value(const SmallScreenControl& control) {
  const auto data = std::visit(
      [](const auto& value) -> JsonValue {
        using T = std::decay_t<decltype(value)>;
        // The last branch takes whatever is not one of the two named types. A new alternative
        // needs a branch of its own here, a variant in read_small_screen_control and a kind text.
        if constexpr (std::is_same_v<T, SmallScreenControl::WildType>) return json_text(value.gene);
        else if constexpr (std::is_same_v<T, SmallScreenControl::ControlCondition>) return json_text(value.condition);
        else return treatment_key_value(value.treatment);
      },
      control.value);
  return JsonObject{{std::string(settings_enum_text(control.kind())), data}};
}

Result<JsonObject> small_screen_config_fields(const SmallScreenConfig& config) {
  // JSON has no form for NaN or infinity, so alpha is converted first and a failure ends the
  // function before the other fields are built.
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

// No field here can fail to convert, so the writer and the generic value for this config need no
// Result.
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

namespace {

using platform::JsonResult;
using platform::ValueSource;
using platform::FieldPresence::defaulted;

JsonResult<std::set<std::string>> read_gene_set(ValueSource& source) {
  std::set<std::string> genes;
  TARVIX_TRY(platform::read_sequence(source, [&](ValueSource& element) -> JsonResult<void> {
    // A repeated gene is accepted and kept once: the list B, A, B gives the set A, B. An element
    // that is not a string ends the reading with its error.
    genes.insert(TARVIX_TRY(platform::read_string(element)));
    return {};
  }));
  return genes;
}

}  // namespace

JsonResult<SmallScreenControlKind> identify_small_screen_control_variant(std::string_view text) {
  return identify_settings_variant<SmallScreenControlKind>(text);
}

JsonResult<InteractionDesign> parse_interaction_design(std::string_view text) {
  return identify_settings_variant<InteractionDesign>(text);
}

JsonResult<SmallScreenControl> read_small_screen_control(ValueSource& source) {
  // The position in this list is cast straight to SmallScreenControlKind, so the order must follow
  // the enum's values. The first two both carry a string, so swapping them would read a gene as a
  // condition without an error.
  static constexpr std::array<platform::VariantInfo, 3> variants = {{
      {"wild_type", true},
      {"control_condition", true},
      {"control_treatment", true},
  }};
  SmallScreenControl control;
  TARVIX_TRY(platform::read_enum(source, variants, [&](std::size_t index, ValueSource& payload) -> JsonResult<void> {
    switch (static_cast<SmallScreenControlKind>(index)) {
      case SmallScreenControlKind::wild_type:
        control.value = SmallScreenControl::WildType{TARVIX_TRY(platform::read_string(payload))};
        break;
      case SmallScreenControlKind::control_condition:
        control.value = SmallScreenControl::ControlCondition{TARVIX_TRY(platform::read_string(payload))};
        break;
      case SmallScreenControlKind::control_treatment:
        control.value = SmallScreenControl::ControlTreatment{TARVIX_TRY(read_treatment_key(payload))};
        break;
    }
    return {};
  }));
  return control;
}

// Every key may be left out and then keeps the default. Alpha's place between zero and one is not
// tested here; a caller that needs it must use check_inference_alpha.
JsonResult<SmallScreenConfig> read_small_screen_config(ValueSource& source) {
  static const auto fields =
      platform::RecordFields<SmallScreenConfig>(platform::struct_expecting("SmallScreenConfig"))
          .field("profile", &SmallScreenConfig::profile, read_analysis_profile, defaulted)
          .field("reference", &SmallScreenConfig::reference, read_small_screen_control, defaulted)
          .field("excluded_genes", &SmallScreenConfig::excluded_genes, read_gene_set, defaulted)
          .field("alpha", &SmallScreenConfig::alpha,
                 [](ValueSource& value) { return read_finite_number(value, "alpha"); }, defaulted);
  return fields.read(source);
}

JsonResult<InteractionConfig> read_interaction_config(ValueSource& source) {
  static const auto fields =
      platform::RecordFields<InteractionConfig>(platform::struct_expecting("InteractionConfig"))
          .field("profile", &InteractionConfig::profile, read_analysis_profile, defaulted)
          .field("inference", &InteractionConfig::inference, read_settings_enum<InteractionDesign>, defaulted)
          .field("alpha", &InteractionConfig::alpha,
                 [](ValueSource& value) { return read_finite_number(value, "alpha"); }, defaulted);
  return fields.read(source);
}

JsonResult<ProfileConfig> read_profile_config(ValueSource& source) {
  static const auto fields =
      platform::RecordFields<ProfileConfig>(platform::struct_expecting("ProfileConfig"))
          .field("profile", &ProfileConfig::profile, read_analysis_profile, defaulted)
          .field("seed", &ProfileConfig::seed, platform::read_u64, defaulted)
          .field("minimum_overlap", &ProfileConfig::minimum_overlap, platform::read_usize, defaulted)
          .field("unique_score_thresholds", &ProfileConfig::unique_score_thresholds, platform::read_bool, defaulted);
  return fields.read(source);
}

JsonResult<SmallScreenControl> read_small_screen_control_json(platform::JsonReader& reader) {
  return read_settings_json(reader, &read_small_screen_control);
}

JsonResult<SmallScreenConfig> read_small_screen_config_json(platform::JsonReader& reader) {
  return read_settings_json(reader, &read_small_screen_config);
}

JsonResult<SmallScreenConfig> read_small_screen_config_toml(const platform::TomlValue& value) {
  return read_settings_toml(value, &read_small_screen_config);
}

// A design is a bare enum value and not a record, so it goes straight to the enum reader with no
// field table.
JsonResult<InteractionDesign> read_interaction_design_json(platform::JsonReader& reader) {
  return read_settings_json(reader, &read_settings_enum<InteractionDesign>);
}

JsonResult<InteractionConfig> read_interaction_config_json(platform::JsonReader& reader) {
  return read_settings_json(reader, &read_interaction_config);
}

JsonResult<InteractionConfig> read_interaction_config_toml(const platform::TomlValue& value) {
  return read_settings_toml(value, &read_interaction_config);
}

JsonResult<ProfileConfig> read_profile_config_json(platform::JsonReader& reader) {
  return read_settings_json(reader, &read_profile_config);
}

JsonResult<ProfileConfig> read_profile_config_toml(const platform::TomlValue& value) {
  return read_settings_toml(value, &read_profile_config);
}

Result<void> write_small_screen_config_json(platform::JsonWriter& writer, const SmallScreenConfig& config) {
  // The field list is complete before the writer is touched, so a bad alpha returns its error with
  // nothing written.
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

// The keys come out sorted, unlike in write_profile_config_json: minimum_overlap, profile, seed,
// unique_score_thresholds instead of profile first and seed second.
JsonValue comparison_config_to_json_value(const ProfileConfig& config) {
  return sorted_json_value(profile_config_fields(config));
}

Result<void> check_inference_alpha(double alpha) {
  // The test is written as a negated range so that NaN is refused too: comparisons with NaN are
  // false, and `alpha <= 0.0 || alpha >= 1.0` would let it through. 0.05 passes; 0 and 1
  // themselves do not.
  if (!(alpha > 0.0 && alpha < 1.0))
    return std::unexpected(CoreError::invalid_configuration("alpha must lie strictly between zero and one"));
  return {};
}

}  // namespace tarvix::core
