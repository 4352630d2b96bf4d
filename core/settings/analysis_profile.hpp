// The analysis behaviour profile: which family of calculation conventions a record follows, with its
// file and display texts and what each calculation fix means under it when nothing sets the fix.
// Thread-safety: plain value; stateless functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/settings/settings_enum.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

enum class AnalysisProfile : std::uint8_t {
  quorvane_compatible_v1 = 0,
  scientific_v1 = 1,
  scientific_v2 = 2,
};

inline constexpr std::array<AnalysisProfile, 3> all_analysis_profiles = {
    AnalysisProfile::quorvane_compatible_v1, AnalysisProfile::scientific_v1, AnalysisProfile::scientific_v2};

template <>
struct SettingsEnumTexts<AnalysisProfile> {
  static constexpr std::array<std::string_view, 3> file = {"quorvane_compatible_v1", "scientific_v1",
                                                           "scientific_v2"};
};

constexpr std::string_view analysis_profile_file_text(AnalysisProfile profile) {
  return settings_enum_text(profile);
}

// The name messages print for a profile.
constexpr std::string_view debug_analysis_profile(AnalysisProfile profile) {
  switch (profile) {
    case AnalysisProfile::quorvane_compatible_v1: return "QuorvaneCompatibleV1";
    case AnalysisProfile::scientific_v1: return "ScientificV1";
    case AnalysisProfile::scientific_v2: return "ScientificV2";
  }
  return "";
}

constexpr std::optional<AnalysisProfile> find_analysis_profile_file_text(std::string_view text) {
  return find_settings_enum_text<AnalysisProfile>(text);
}

// The value of each calculation fix that the settings leave unset, the one source of them all.
struct ProfileFixDefaults {
  bool check_all_replicates;
  bool use_available_replicates;
  bool respect_batch_grouping;
  bool retain_untestable_replicates;
  bool count_available_replicates;
  bool report_unassessed_z;
  bool require_informative_z;
  std::uint8_t minimum_z_coverage_percent;
  std::uint64_t minimum_experimental_replicates;
};

// Sets those fields of `fixes` (a ProfileFixDefaults, or any record with fields of the same names) to
// the profile's values: the five replicate fixes on under both scientific profiles, the two
// Z-reporting fixes only under scientific_v2, full Z-QC coverage, and a minimum of two experimental
// measurements under scientific_v2, one otherwise.
template <typename Fixes>
constexpr void set_profile_fix_defaults(AnalysisProfile profile, Fixes& fixes) {
  const bool scientific = profile != AnalysisProfile::quorvane_compatible_v1;
  const bool v2 = profile == AnalysisProfile::scientific_v2;
  fixes.check_all_replicates = scientific;
  fixes.use_available_replicates = scientific;
  fixes.respect_batch_grouping = scientific;
  fixes.retain_untestable_replicates = scientific;
  fixes.count_available_replicates = scientific;
  fixes.report_unassessed_z = v2;
  fixes.require_informative_z = v2;
  fixes.minimum_z_coverage_percent = 100;
  fixes.minimum_experimental_replicates = v2 ? std::uint64_t{2} : std::uint64_t{1};
}

constexpr ProfileFixDefaults profile_fix_defaults(AnalysisProfile profile) {
  ProfileFixDefaults defaults{};
  set_profile_fix_defaults(profile, defaults);
  return defaults;
}

// The project file check of one settings entry (`normalization`, `z_qc`, `plate_qc`, `scoring`,
// `comparison`): its profile must be the project's, else the message names both by display name.
Result<void> check_profile_matches_project(std::string_view entry, AnalysisProfile record_profile,
                                           AnalysisProfile project_profile);

}  // namespace tarvix::core
