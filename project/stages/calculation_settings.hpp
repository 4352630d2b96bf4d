// The project's calculation fixes as a change request: the profile to set and the fixes to store in
// "tarvix.json", each kept absent there while it matches the profile's own default so that the file
// only records real departures.
// A failed change (unreadable or invalid project file, a value the validation refuses, a failed
// write) leaves "tarvix.json" as it was.
// Thread-safety: plain values and stateless functions; a change runs under the project's operation
// lock like every other project write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/settings/analysis_profile.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/read_model/project_snapshot.hpp"

namespace tarvix::project {

// The request to reset the fixes to `profile` and store the given ones; an absent fix follows the
// profile.
struct CalculationFixes {
  core::AnalysisProfile profile = core::AnalysisProfile::quorvane_compatible_v1;
  std::optional<bool> check_all_replicates{};
  std::optional<bool> use_available_replicates{};
  std::optional<bool> respect_batch_grouping{};
  std::optional<bool> retain_untestable_replicates{};
  std::optional<bool> count_available_replicates{};
  std::optional<bool> report_unassessed_z{};
  std::optional<bool> require_informative_z{};
  std::uint8_t minimum_z_coverage_percent = 100;
  std::uint64_t minimum_experimental_replicates = 1;

  friend bool operator==(const CalculationFixes&, const CalculationFixes&) = default;
};

// Every field of `settings` as a given fix.
CalculationFixes calculation_fixes_of(const CalculationSettings& settings);

// Loads the project file, sets the project's and the five profiled sections' profile, stores each
// fix (absent when equal to the profile's default, a coverage of 100 absent), validates the whole
// record and replaces "tarvix.json". The load and validation errors are returned unchanged. Writes
// no other file and no stage manifest: the stages whose configuration the change touches turn stale
// by their own evaluation.
Result<void> configure_calculations(const platform::OpenFolder& root, const CalculationFixes& fixes);

}  // namespace tarvix::project
