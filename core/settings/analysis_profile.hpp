// The analysis behaviour profile: which family of calculation conventions a record follows, with its
// file, command-line and display texts.
// Thread-safety: plain value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvix::core {

enum class AnalysisProfile : std::uint8_t {
  quorvane_compatible_v1 = 0,
  scientific_v1 = 1,
  scientific_v2 = 2,
};

inline constexpr std::array<AnalysisProfile, 3> all_analysis_profiles = {
    AnalysisProfile::quorvane_compatible_v1, AnalysisProfile::scientific_v1, AnalysisProfile::scientific_v2};

constexpr std::string_view analysis_profile_file_text(AnalysisProfile profile) {
  switch (profile) {
    case AnalysisProfile::quorvane_compatible_v1: return "quorvane_compatible_v1";
    case AnalysisProfile::scientific_v1: return "scientific_v1";
    case AnalysisProfile::scientific_v2: return "scientific_v2";
  }
  return "";
}

constexpr std::string_view analysis_profile_cli_text(AnalysisProfile profile) {
  switch (profile) {
    case AnalysisProfile::quorvane_compatible_v1: return "quorvane-compatible-v1";
    case AnalysisProfile::scientific_v1: return "scientific-v1";
    case AnalysisProfile::scientific_v2: return "scientific-v2";
  }
  return "";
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
  for (AnalysisProfile profile : all_analysis_profiles)
    if (analysis_profile_file_text(profile) == text) return profile;
  return std::nullopt;
}

}  // namespace tarvix::core
