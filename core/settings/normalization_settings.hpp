// Settings of the plate normalization: profile, numeric policy, zero policy, edge-effect test and
// correction, and an optional cap; their written forms, the conventions the profile settles, and the
// checks a normalization makes before it touches a plate.
// Thread-safety: plain values; stateless functions.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/settings/analysis_profile.hpp"
#include "core/settings/numeric_policy.hpp"
#include "core/settings/settings_enum.hpp"
#include "platform/core_error.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_record.hpp"
#include "platform/json_value.hpp"
#include "platform/json_writer.hpp"
#include "platform/toml.hpp"

namespace tarvix::core {

enum class ZeroPolicy : std::uint8_t { keep, mixed_replicate_zeros_are_missing };
enum class EdgeEffectMethod : std::uint8_t { historical_mann_whitney, disabled_no_correction };
enum class EdgeIntersection : std::uint8_t { nearest_boundary, geometric_blend, published_precedence };
enum class UndefinedEdgePolicy : std::uint8_t { skip_correction, fail };

template <>
struct SettingsEnumTexts<ZeroPolicy> {
  static constexpr std::array<std::string_view, 2> file = {"keep", "mixed_replicate_zeros_are_missing"};
};
template <>
struct SettingsEnumTexts<EdgeEffectMethod> {
  static constexpr std::array<std::string_view, 2> file = {"historical_mann_whitney", "disabled_no_correction"};
};
template <>
struct SettingsEnumTexts<EdgeIntersection> {
  static constexpr std::array<std::string_view, 3> file = {"nearest_boundary", "geometric_blend",
                                                           "published_precedence"};
};
template <>
struct SettingsEnumTexts<UndefinedEdgePolicy> {
  static constexpr std::array<std::string_view, 2> file = {"skip_correction", "fail"};
};

// No field is left open: an absent key takes its default when read, whatever data it is applied to.
struct NormalizationConfig {
  AnalysisProfile profile = AnalysisProfile::quorvane_compatible_v1;
  NumericPolicy numeric{};
  ZeroPolicy zero_policy = ZeroPolicy::mixed_replicate_zeros_are_missing;
  EdgeEffectMethod edge_effect_method = EdgeEffectMethod::historical_mann_whitney;
  double edge_alpha = 0.05;
  EdgeIntersection edge_intersection = EdgeIntersection::published_precedence;
  UndefinedEdgePolicy undefined_edge = UndefinedEdgePolicy::skip_correction;
  std::optional<double> max_value{};  // absent: no cap

  friend bool operator==(const NormalizationConfig&, const NormalizationConfig&) = default;
};

// Readers: map or sequence form, every key optional, unknown keys skipped; `max_value` null (JSON) is
// no cap; non-finite `edge_alpha` or `max_value` is refused. In TOML an array longer than eight
// values keeps its first eight.
platform::JsonResult<NormalizationConfig> read_normalization_config(platform::ValueSource& source);
platform::JsonResult<NormalizationConfig> read_normalization_config_json(platform::JsonReader& reader);
platform::JsonResult<NormalizationConfig> read_normalization_config_toml(const platform::TomlValue& value);
platform::JsonResult<NormalizationConfig> read_normalization_config_content(const platform::JsonValue& value);

// A normalization settings file (TOML by extension, JSON otherwise), read whole.
Result<NormalizationConfig> load_normalization_settings_file(const std::filesystem::path& path);

// All eight keys in field order, `max_value` null when absent or not finite. A non-finite
// `edge_alpha` or tolerance fails with InternalInvariant.
Result<void> write_normalization_config_json(platform::JsonWriter& writer, const NormalizationConfig& config);
// The same eight entries as a generic value, keys in byte order at every depth.
Result<platform::JsonValue> serialize_normalization_config_value(const NormalizationConfig& config);

// Before any plate: `edge_alpha` within [0, 1] (NaN refused), then a present `max_value` finite.
Result<void> check_normalization_settings(const NormalizationConfig& config);

// The exact-distribution limit of the edge test under the scientific profiles.
inline constexpr std::uint64_t scientific_edge_test_exact_limit = 200;

// What the profile settles for a normalization.
struct NormalizationConventions {
  // Scientific profiles apply the zero policy before the reference median, and its zeros stay
  // missing for the plate statistics; the compatible profile decides it afterwards and drops those
  // zeros from the normalized values only.
  bool zero_policy_first;
  // The edge line of a position on both an edge row and an edge column: the compatible profile
  // always takes the published precedence.
  EdgeIntersection edge_intersection;
  // Historical rank-sum edge test and plain-mean PMM; otherwise the Mann-Whitney test (exact limit
  // 200, continuity correction) and the scaled compensated mean.
  bool historical_edge_test;
};

NormalizationConventions resolve_normalization_conventions(const NormalizationConfig& config);

}  // namespace tarvix::core
