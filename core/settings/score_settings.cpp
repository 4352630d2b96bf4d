/*
 * Reads, writes and resolves the S-score settings. An absent fix stays absent through reading and
 * writing; only the two effective_ functions consult the profile, at the moment they are called.
 * Changing the profile of a record therefore changes what its absent fixes mean, while explicit
 * values stand.
 */
#include "core/settings/score_settings.hpp"

#include "core/settings/settings_json.hpp"
#include "core/settings/settings_read.hpp"

namespace tarvix::core {

using platform::JsonObject;

namespace {

// Both writers start from this list, so they hold the same members and differ only in order. A
// default record gives just profile and iqr_scale, which the generic form turns into iqr_scale,
// profile.
JsonObject s_score_config_fields(const SScoreConfig& config) {
  JsonObject fields;
  add_present(fields, "count_available_replicates", config.count_available_replicates);
  add_present(fields, "minimum_experimental_replicates", config.minimum_experimental_replicates);
  fields.emplace_back("profile", json_enum(config.profile));
  fields.emplace_back("iqr_scale", config.iqr_scale);
  return fields;
}

}  // namespace

platform::JsonResult<SScoreConfig> read_sscore_config(platform::ValueSource& source) {
  constexpr auto defaulted = platform::FieldPresence::defaulted;
  static const auto fields =
      platform::RecordFields<SScoreConfig>(platform::struct_expecting("SScoreConfig"))
          .field("count_available_replicates", &SScoreConfig::count_available_replicates,
                 platform::read_optional<platform::read_bool>, defaulted)
          .field("minimum_experimental_replicates", &SScoreConfig::minimum_experimental_replicates,
                 platform::read_optional<platform::read_usize>, defaulted)
          .field("profile", &SScoreConfig::profile, read_analysis_profile, defaulted)
          .field("iqr_scale", &SScoreConfig::iqr_scale, platform::read_bool, defaulted);
  return fields.read(source);
}

platform::JsonResult<SScoreConfig> read_sscore_config_json(platform::JsonReader& reader) {
  return read_settings_json(reader, &read_sscore_config);
}

platform::JsonResult<SScoreConfig> read_sscore_config_toml(const platform::TomlValue& value) {
  return read_settings_toml(value, &read_sscore_config);
}

void write_s_score_config_json(platform::JsonWriter& writer, const SScoreConfig& config) {
  write_json_fields(writer, s_score_config_fields(config));
}

platform::JsonValue serialize_s_score_config_value(const SScoreConfig& config) {
  return sorted_json_value(s_score_config_fields(config));
}

// An explicit value is returned as it stands, even 0, so a caller that relies on at least 1 must
// run check_s_score_settings first. Under scientific_v2 an absent value gives 2, while an explicit
// 1 stays 1.
std::uint64_t effective_minimum_experimental_replicates(const SScoreConfig& config) {
  if (config.minimum_experimental_replicates) return *config.minimum_experimental_replicates;
  return profile_fix_defaults(config.profile).minimum_experimental_replicates;
}

bool effective_count_available_replicates(const SScoreConfig& config) {
  // Tests presence, not the value: an explicit false is returned and does not fall back to the
  // profile.
  if (config.count_available_replicates) return *config.count_available_replicates;
  return profile_fix_defaults(config.profile).count_available_replicates;
}

Result<void> check_s_score_settings(const SScoreConfig& config) {
  // An empty optional never equals 0, so an absent minimum passes here and is left to the profile.
  if (config.minimum_experimental_replicates == std::uint64_t{0})
    return std::unexpected(CoreError::invalid_configuration(
        "minimum experimental replication must be at least 1 (historical eligibility); use 2 or more to require replication"));
  return {};
}

}  // namespace tarvix::core
