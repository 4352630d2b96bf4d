/*
 * Holds the settings logic of the quality-control components: reading and writing three configs,
 * merging overrides with profile defaults, and checking the result. Several settings are optional
 * overrides; they are read and written as given, and only the resolve functions replace an unset
 * one with the default of the config's profile. Code that needs an effective value must go through
 * those functions and not through the raw field. The two check functions are separate, one for how
 * components fit together and one for the Z settings' ranges.
 */
#include "core/settings/qc_settings.hpp"

#include <cmath>

#include "core/settings/settings_json.hpp"
#include "core/settings/settings_read.hpp"

namespace tarvix::core {

using platform::JsonObject;
using platform::JsonValue;

namespace {

// Writes the config as it was given, not as it resolves, so a record shows which overrides were
// set. The threshold is converted first because it is the only entry that can fail.
Result<JsonObject> z_qc_config_fields(const ZQcConfig& config) {
  auto threshold = json_finite_number(config.threshold, "threshold");
  if (!threshold) return std::unexpected(threshold.error());
  JsonObject fields;
  add_present(fields, "check_all_replicates", config.check_all_replicates);
  add_present(fields, "use_available_replicates", config.use_available_replicates);
  add_present(fields, "respect_batch_grouping", config.respect_batch_grouping);
  add_present(fields, "report_unassessed_z", config.report_unassessed_z);
  add_present(fields, "require_informative_z", config.require_informative_z);
  // The test is for presence, not value: an explicit 0 is written, while an unset coverage is left
  // out and remains for the profile to decide.
  if (config.minimum_z_coverage_percent)
    fields.emplace_back("minimum_z_coverage_percent", json_count(*config.minimum_z_coverage_percent));
  fields.emplace_back("profile", json_enum(config.profile));
  fields.emplace_back("threshold", *std::move(threshold));
  fields.emplace_back("grouping", json_enum(config.grouping));
  return fields;
}

// Nothing here can fail, so the writer and the value form built on it return no error either.
JsonObject plate_qc_config_fields(const PlateQcConfig& config) {
  JsonObject fields;
  add_present(fields, "retain_untestable_replicates", config.retain_untestable_replicates);
  fields.emplace_back("profile", json_enum(config.profile));
  fields.emplace_back("exact_limit", json_count(config.exact_limit));
  fields.emplace_back("continuity_correction", config.continuity_correction);
  fields.emplace_back("minimum_sample", json_count(config.minimum_sample));
  return fields;
}

JsonObject qc_component_config_fields(const QcComponentConfig& config) {
  return {
      {"z_normality", config.z_normality},
      {"plate_mann_whitney", config.plate_mann_whitney},
      {"condition_mw_variance", config.condition_mw_variance},
      {"direct_variance", config.direct_variance},
  };
}

}  // namespace

namespace {
using platform::JsonResult;
using platform::ValueSource;
using platform::FieldPresence::defaulted;
// Reads a flag that has three states: true, false or unset. Unset has to stay distinct from false,
// because an explicit false must override a profile default of true.
constexpr auto read_optional_bool = platform::read_optional<platform::read_bool>;
}  // namespace

// The overrides are listed before the profile, so no default can be filled in while reading; that
// waits for resolve_z_qc_settings. The coverage is read as an 8-bit number, so 101 to 255 fit the
// type and are refused later by check_z_qc_settings.
JsonResult<ZQcConfig> read_z_qc_config(ValueSource& source) {
  static const auto fields =
      platform::RecordFields<ZQcConfig>(platform::struct_expecting("ZQcConfig"))
          .field("check_all_replicates", &ZQcConfig::check_all_replicates, read_optional_bool, defaulted)
          .field("use_available_replicates", &ZQcConfig::use_available_replicates, read_optional_bool, defaulted)
          .field("respect_batch_grouping", &ZQcConfig::respect_batch_grouping, read_optional_bool, defaulted)
          .field("report_unassessed_z", &ZQcConfig::report_unassessed_z, read_optional_bool, defaulted)
          .field("require_informative_z", &ZQcConfig::require_informative_z, read_optional_bool, defaulted)
          .field("minimum_z_coverage_percent", &ZQcConfig::minimum_z_coverage_percent,
                 platform::read_optional<platform::read_u8>, defaulted)
          .field("profile", &ZQcConfig::profile, read_analysis_profile, defaulted)
          .field("threshold", &ZQcConfig::threshold,
                 [](ValueSource& value) { return read_finite_number(value, "threshold"); }, defaulted)
          .field("grouping", &ZQcConfig::grouping, read_settings_enum<ZQcGrouping>, defaulted);
  return fields.read(source);
}

// Only retain_untestable_replicates takes the optional reader, as it alone falls back on the
// profile; the other entries fall back on the struct's defaults.
JsonResult<PlateQcConfig> read_plate_qc_config(ValueSource& source) {
  static const auto fields =
      platform::RecordFields<PlateQcConfig>(platform::struct_expecting("PlateQcConfig"))
          .field("retain_untestable_replicates", &PlateQcConfig::retain_untestable_replicates, read_optional_bool,
                 defaulted)
          .field("profile", &PlateQcConfig::profile, read_analysis_profile, defaulted)
          .field("exact_limit", &PlateQcConfig::exact_limit, platform::read_usize, defaulted)
          .field("continuity_correction", &PlateQcConfig::continuity_correction, platform::read_bool, defaulted)
          .field("minimum_sample", &PlateQcConfig::minimum_sample, platform::read_usize, defaulted);
  return fields.read(source);
}

// These switches are plain flags without a profile default. That one of them depends on another is
// not tested while reading but in check_qc_component_settings.
JsonResult<QcComponentConfig> read_qc_component_config(ValueSource& source) {
  static const auto fields =
      platform::RecordFields<QcComponentConfig>(platform::struct_expecting("QcComponentConfig"))
          .field("z_normality", &QcComponentConfig::z_normality, platform::read_bool, defaulted)
          .field("plate_mann_whitney", &QcComponentConfig::plate_mann_whitney, platform::read_bool, defaulted)
          .field("condition_mw_variance", &QcComponentConfig::condition_mw_variance, platform::read_bool, defaulted)
          .field("direct_variance", &QcComponentConfig::direct_variance, platform::read_bool, defaulted);
  return fields.read(source);
}

JsonResult<ZQcConfig> read_z_qc_config_json(platform::JsonReader& reader) {
  return read_settings_json(reader, &read_z_qc_config);
}

JsonResult<PlateQcConfig> read_plate_qc_config_json(platform::JsonReader& reader) {
  return read_settings_json(reader, &read_plate_qc_config);
}

JsonResult<QcComponentConfig> read_qc_component_config_json(platform::JsonReader& reader) {
  return read_settings_json(reader, &read_qc_component_config);
}

JsonResult<ZQcGrouping> read_z_qc_grouping_json(platform::JsonReader& reader) {
  return read_settings_json(reader, &read_settings_enum<ZQcGrouping>);
}

// A threshold that is not finite returns its error before the writer is touched.
Result<void> write_z_qc_config_json(platform::JsonWriter& writer, const ZQcConfig& config) {
  write_json_fields(writer, TARVIX_TRY(z_qc_config_fields(config)));
  return {};
}

void write_plate_qc_config_json(platform::JsonWriter& writer, const PlateQcConfig& config) {
  write_json_fields(writer, plate_qc_config_fields(config));
}

void write_qc_component_config_json(platform::JsonWriter& writer, const QcComponentConfig& config) {
  write_json_fields(writer, qc_component_config_fields(config));
}

Result<JsonValue> z_qc_config_to_json_value(const ZQcConfig& config) {
  return sorted_json_value(TARVIX_TRY(z_qc_config_fields(config)));
}

JsonValue plate_qc_config_to_json_value(const PlateQcConfig& config) {
  return sorted_json_value(plate_qc_config_fields(config));
}

JsonValue qc_components_to_json_value(const QcComponentConfig& config) {
  return sorted_json_value(qc_component_config_fields(config));
}

// Resolves a config in which only the profile is set, so every value falls through to the profile.
// This relies on ZQcConfig leaving its overrides unset by default.
ResolvedZQcSettings z_qc_profile_defaults(AnalysisProfile profile) {
  return resolve_z_qc_settings(ZQcConfig{.profile = profile});
}

// Each setting is merged on its own, so overriding one leaves the others on the profile. An
// explicit coverage of 0 stays 0 whatever the profile says. Ranges are not tested here.
ResolvedZQcSettings resolve_z_qc_settings(const ZQcConfig& config) {
  const ProfileFixDefaults defaults = profile_fix_defaults(config.profile);
  return {
      .check_all_replicates = config.check_all_replicates.value_or(defaults.check_all_replicates),
      .use_available_replicates = config.use_available_replicates.value_or(defaults.use_available_replicates),
      .respect_batch_grouping = config.respect_batch_grouping.value_or(defaults.respect_batch_grouping),
      .report_unassessed_z = config.report_unassessed_z.value_or(defaults.report_unassessed_z),
      .require_informative_z = config.require_informative_z.value_or(defaults.require_informative_z),
      .minimum_z_coverage_percent = config.minimum_z_coverage_percent.value_or(defaults.minimum_z_coverage_percent),
  };
}

bool resolve_retain_untestable_replicates(const PlateQcConfig& config) {
  return config.retain_untestable_replicates.value_or(profile_fix_defaults(config.profile).retain_untestable_replicates);
}

// Both conditions are needed: within_batch has no effect when respect_batch_grouping resolves to
// false, whether by override or by profile. The resolved flag is used because the raw one may be
// unset.
bool z_qc_groups_by_batch(const ZQcConfig& config) {
  return config.grouping == ZQcGrouping::within_batch && resolve_z_qc_settings(config).respect_batch_grouping;
}

// Takes resolved settings, so a flag that comes from the profile counts the same as one set
// explicitly. Either flag is enough.
bool z_qc_reports_no_outlier_detected(const ResolvedZQcSettings& settings) {
  return settings.report_unassessed_z || settings.require_informative_z;
}

// Tests the dependency between components before the profiles, so a config that breaks both rules
// reports the dependency. Plate Mann-Whitney alone passes; condition variance alone is refused.
Result<void> check_qc_component_settings(const QcComponentConfig& components, AnalysisProfile dataset_profile,
                                         const ZQcConfig& z_qc, const PlateQcConfig& plate_qc) {
  if (components.condition_mw_variance && !components.plate_mann_whitney)
    return std::unexpected(CoreError::invalid_configuration(
        "condition MW variance requires plate Mann-Whitney QC; enable both or disable condition_mw_variance"));
  // Both profiles are compared whichever components are enabled, so even the config of a disabled
  // component must carry the dataset's profile.
  if (z_qc.profile != dataset_profile || plate_qc.profile != dataset_profile)
    return std::unexpected(
        CoreError::invalid_configuration("QC component profiles must match the normalized dataset profile"));
  return {};
}

// Finiteness is tested explicitly because NaN is not below zero and would pass the second
// comparison. A threshold of 0 is accepted.
Result<void> check_z_qc_settings(const ZQcConfig& config) {
  // Negative zero is not below zero, so it passes.
  if (!std::isfinite(config.threshold) || config.threshold < 0.0)
    return std::unexpected(CoreError::invalid_configuration("Z threshold must be finite and nonnegative"));
  // An unset coverage passes, since the profile supplies it on resolution. 100 is accepted and 101
  // refused.
  if (config.minimum_z_coverage_percent && *config.minimum_z_coverage_percent > 100)
    return std::unexpected(
        CoreError::invalid_configuration("minimum Z-QC coverage must be between 0 and 100 percent"));
  return {};
}

}  // namespace tarvix::core
