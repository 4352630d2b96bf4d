/*
 * Reads the value kinds that several settings records share: finite numbers and the analysis
 * profile. Refusals of non-finite numbers are located through the source and name the field.
 */
#include "core/settings/settings_read.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tarvix::core {

platform::JsonResult<double> read_finite_number(platform::ValueSource& source, std::string_view field) {
  const double value = TARVIX_TRY(platform::read_f64(source));
  // TOML can spell nan and inf, so a successful read does not yet prove the number finite.
  if (std::isfinite(value)) return value;
  return std::unexpected(source.locate(platform::invalid_value_error(
      platform::describe_json_number(value), fmt::format("a finite number for field `{}`", field))));
}

platform::JsonResult<std::optional<double>> read_optional_finite_number(platform::ValueSource& source,
                                                                        std::string_view field) {
  // Null is tried first; otherwise the same source goes on to read_finite_number, so a present
  // value meets the same rule and message as a required one.
  if (TARVIX_TRY(source.read_null())) return std::nullopt;
  return read_finite_number(source, field);
}

platform::JsonResult<AnalysisProfile> identify_analysis_profile_variant(std::string_view text) {
  return identify_settings_variant<AnalysisProfile>(text);
}

// The JSON, TOML and content forms below all pass this function on, so a change here reaches each
// of them.
platform::JsonResult<AnalysisProfile> read_analysis_profile(platform::ValueSource& source) {
  return read_settings_enum<AnalysisProfile>(source);
}

platform::JsonResult<AnalysisProfile> read_analysis_profile_json(platform::JsonReader& reader) {
  return read_settings_json(reader, &read_analysis_profile);
}

platform::JsonResult<AnalysisProfile> read_analysis_profile_toml(const platform::TomlValue& value) {
  return read_settings_toml(value, &read_analysis_profile);
}

platform::JsonResult<AnalysisProfile> read_analysis_profile_content(const platform::JsonValue& value) {
  return read_settings_content(value, &read_analysis_profile);
}

}  // namespace tarvix::core
