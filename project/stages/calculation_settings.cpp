/*
 * Turns calculation settings into a change request, and writes such a request into the project
 * file. A write loads the present record, sets the requested profile in it, then replaces the
 * fixes one by one with what departs from that profile. Validation sees the finished record, and
 * the write comes last.
 */
#include "project/stages/calculation_settings.hpp"

#include "project/persistence/project_config.hpp"
#include "project/persistence/project_file.hpp"

namespace tarvix::project {

namespace {

// What the file keeps for a fix: nothing while it agrees with the profile.
template <typename T>
std::optional<T> departure_from(const std::optional<T>& requested, const T& profile_default) {
  // An absent request and one equal to the default end up alike. With a default of true, a request
  // of true gives nothing and a request of false gives false.
  if (!requested || *requested == profile_default) return std::nullopt;
  return requested;
}

}  // namespace

CalculationFixes calculation_fixes_of(const CalculationSettings& settings) {
  // Filled by position, so the order must follow the fields of CalculationFixes: seven neighbours
  // share one type, and two of them swapped would still compile.
  return {settings.profile,
          settings.check_all_replicates,
          settings.use_available_replicates,
          settings.respect_batch_grouping,
          settings.retain_untestable_replicates,
          settings.count_available_replicates,
          settings.report_unassessed_z,
          settings.require_informative_z,
          settings.minimum_z_coverage_percent,
          settings.minimum_experimental_replicates};
}

Result<void> configure_calculations(const platform::OpenFolder& root, const CalculationFixes& fixes) {
  ProjectConfig config = TARVIX_TRY(load_project_config(root));
  set_project_profile(config, fixes.profile);
  // The defaults are those of the requested profile, not of the one the file held before.
  const CalculationSettings defaults = default_calculation_settings(fixes.profile);
  config.z_qc.check_all_replicates = departure_from(fixes.check_all_replicates, defaults.check_all_replicates);
  config.z_qc.use_available_replicates =
      departure_from(fixes.use_available_replicates, defaults.use_available_replicates);
  config.z_qc.respect_batch_grouping = departure_from(fixes.respect_batch_grouping, defaults.respect_batch_grouping);
  config.plate_qc.retain_untestable_replicates =
      departure_from(fixes.retain_untestable_replicates, defaults.retain_untestable_replicates);
  config.scoring.count_available_replicates =
      departure_from(fixes.count_available_replicates, defaults.count_available_replicates);
  config.z_qc.report_unassessed_z = departure_from(fixes.report_unassessed_z, defaults.report_unassessed_z);
  config.z_qc.require_informative_z = departure_from(fixes.require_informative_z, defaults.require_informative_z);
  // The two numbers are not optional in the request, so they are wrapped to pass through the same
  // comparison. With a default of 100, a request of 100 leaves the field absent and 80 is stored
  // as 80.
  config.z_qc.minimum_z_coverage_percent =
      departure_from(std::optional(fixes.minimum_z_coverage_percent), defaults.minimum_z_coverage_percent);
  config.scoring.minimum_experimental_replicates = departure_from(std::optional(fixes.minimum_experimental_replicates),
                                                                  defaults.minimum_experimental_replicates);
  TARVIX_TRY(validate_project_config(config));
  return write_project_config_file(root, config);
}

}  // namespace tarvix::project
