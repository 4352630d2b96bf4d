// Settings of the downstream inference commands: the small-screen inference with its data-carrying
// reference, the interaction inference with its test design, and the gene-profile comparison; their
// defaults, written forms and the significance-level check the inferences make.
// Thread-safety: plain values; stateless functions.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "core/domain/plate_key.hpp"
#include "core/settings/analysis_profile.hpp"
#include "core/settings/settings_enum.hpp"
#include "platform/core_error.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_record.hpp"
#include "platform/json_value.hpp"
#include "platform/json_writer.hpp"
#include "platform/toml.hpp"

namespace tarvix::core {

// The kinds of small-screen reference, in declaration order; each carries data.
enum class SmallScreenControlKind : std::uint8_t { wild_type, control_condition, control_treatment };

template <>
struct SettingsEnumTexts<SmallScreenControlKind> {
  static constexpr std::array<std::string_view, 3> file = {"wild_type", "control_condition", "control_treatment"};
};

// What each observation of a small screen is related to.
struct SmallScreenControl {
  struct WildType {
    std::string gene{};  // identifier of the wild-type gene
    friend bool operator==(const WildType&, const WildType&) = default;
  };
  struct ControlCondition {
    std::string condition{};  // plates of this condition without a detail
    friend bool operator==(const ControlCondition&, const ControlCondition&) = default;
  };
  struct ControlTreatment {
    TreatmentKey treatment{};  // an absent detail matches only plates without one
    friend bool operator==(const ControlTreatment&, const ControlTreatment&) = default;
  };

  std::variant<WildType, ControlCondition, ControlTreatment> value = WildType{"WT"};

  SmallScreenControlKind kind() const { return static_cast<SmallScreenControlKind>(value.index()); }
  friend bool operator==(const SmallScreenControl&, const SmallScreenControl&) = default;
};

struct SmallScreenConfig {
  AnalysisProfile profile = AnalysisProfile::quorvane_compatible_v1;
  SmallScreenControl reference{};
  std::set<std::string> excluded_genes{};  // byte order, no repeats
  double alpha = 0.05;                   // valid strictly between 0 and 1

  friend bool operator==(const SmallScreenConfig&, const SmallScreenConfig&) = default;
};

SmallScreenConfig default_small_screen_config();

enum class InteractionDesign : std::uint8_t { legacy_group_anova_tukey, paired_difference, both };

template <>
struct SettingsEnumTexts<InteractionDesign> {
  static constexpr std::array<std::string_view, 3> file = {"legacy_group_anova_tukey", "paired_difference", "both"};
};

struct InteractionConfig {
  AnalysisProfile profile = AnalysisProfile::quorvane_compatible_v1;
  InteractionDesign inference = InteractionDesign::legacy_group_anova_tukey;
  double alpha = 0.05;  // valid strictly between 0 and 1

  friend bool operator==(const InteractionConfig&, const InteractionConfig&) = default;
};

struct ProfileConfig {
  AnalysisProfile profile = AnalysisProfile::quorvane_compatible_v1;
  std::uint64_t seed = 0;
  std::uint64_t minimum_overlap = 2;
  bool unique_score_thresholds = false;

  friend bool operator==(const ProfileConfig&, const ProfileConfig&) = default;
};

// Readers: map or sequence form, every key optional (defaults of the records above), unknown keys
// skipped. `reference` is always the one-entry form carrying its data; a bare name fails with
// "invalid type: unit variant, expected newtype variant". A treatment key is a map with a required
// `condition`, or an array of one or two strings.
platform::JsonResult<SmallScreenControlKind> identify_small_screen_control_variant(std::string_view text);
platform::JsonResult<TreatmentKey> read_treatment_key(platform::ValueSource& source);
platform::JsonResult<SmallScreenControl> read_small_screen_control(platform::ValueSource& source);
platform::JsonResult<SmallScreenConfig> read_small_screen_config(platform::ValueSource& source);
platform::JsonResult<InteractionDesign> parse_interaction_design(std::string_view text);
platform::JsonResult<InteractionConfig> read_interaction_config(platform::ValueSource& source);
platform::JsonResult<ProfileConfig> read_profile_config(platform::ValueSource& source);

platform::JsonResult<SmallScreenControl> read_small_screen_control_json(platform::JsonReader& reader);
platform::JsonResult<SmallScreenConfig> read_small_screen_config_json(platform::JsonReader& reader);
platform::JsonResult<SmallScreenConfig> read_small_screen_config_toml(const platform::TomlValue& value);
platform::JsonResult<InteractionDesign> read_interaction_design_json(platform::JsonReader& reader);
platform::JsonResult<InteractionConfig> read_interaction_config_json(platform::JsonReader& reader);
platform::JsonResult<InteractionConfig> read_interaction_config_toml(const platform::TomlValue& value);
platform::JsonResult<ProfileConfig> read_profile_config_json(platform::JsonReader& reader);
platform::JsonResult<ProfileConfig> read_profile_config_toml(const platform::TomlValue& value);

// Direct writers, keys in field order. `reference` is a one-member object named after its kind; a
// control treatment without a detail leaves the `detail` member out. A non-finite alpha fails with
// InternalInvariant.
Result<void> write_small_screen_config_json(platform::JsonWriter& writer, const SmallScreenConfig& config);
Result<void> write_interaction_config_json(platform::JsonWriter& writer, const InteractionConfig& config);
void write_profile_config_json(platform::JsonWriter& writer, const ProfileConfig& config);
// The gene-profile comparison settings as a generic value, keys in byte order.
platform::JsonValue comparison_config_to_json_value(const ProfileConfig& config);

// The small-screen and interaction inferences refuse an alpha outside (0, 1), NaN included.
Result<void> check_inference_alpha(double alpha);

}  // namespace tarvix::core
