/*
 * Refuses a settings entry whose profile differs from the project's, in display names rather than
 * file texts: "scoring.profile ScientificV1 does not match project profile ScientificV2".
 */
#include "core/settings/analysis_profile.hpp"

#include <fmt/format.h>

namespace tarvix::core {

Result<void> check_profile_matches_project(std::string_view entry, AnalysisProfile record_profile,
                                           AnalysisProfile project_profile) {
  if (record_profile == project_profile) return {};
  return std::unexpected(CoreError::invalid_configuration(
      fmt::format("{}.profile {} does not match project profile {}", entry, debug_analysis_profile(record_profile),
                  debug_analysis_profile(project_profile))));
}

}  // namespace tarvix::core
