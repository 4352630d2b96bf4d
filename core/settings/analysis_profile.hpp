// The analysis behaviour profile: which family of calculation conventions a record follows, with its
// file and display texts.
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

// The project file check of one settings entry (`normalization`, `z_qc`, `plate_qc`, `scoring`,
// `comparison`): its profile must be the project's, else the message names both by display name.
Result<void> check_profile_matches_project(std::string_view entry, AnalysisProfile record_profile,
                                           AnalysisProfile project_profile);

}  // namespace tarvix::core
