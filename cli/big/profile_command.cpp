// `big profile`: the project, a preset and nine overrides of the calculation fixes.
#include "cli/big/profile_command.hpp"

#include <utility>

#include "cli/big/big_runner.hpp"
#include "cli/big/big_subcommands.hpp"
#include "cli/big/console.hpp"
#include "cli/big/outcome_report.hpp"
#include "platform/json_writer.hpp"
#include "project/read_model/snapshot_json.hpp"
#include "project/stages/calculation_settings.hpp"

namespace tarvix::cli::big {

using platform::ArgumentForm;

namespace {

// Shows or changes the calculation settings of a project. Each override travels as an optional, so
// that an option not typed differs from a typed false: profile_from fills the optionals,
// asks_for_calculation_change looks for any that is set, and requested_calculation_settings lays
// them over the preset or the current settings. A new override therefore needs an entry in the
// definition, the conversion, the question and the merge; if the question misses it, the command
// prints the settings instead of changing them.
platform::Argument bool_override(const char* id, const char* long_flag, const char* help) {
  return {.id = id, .form = ArgumentForm::Option, .long_flag = long_flag, .value_name = "BOOL",
          .parser = platform::bool_word_values(), .help = help};
}

// Tests whether a value is present, not what it is: a typed false or 0 replaces the field, and an
// empty optional leaves it alone. T is deduced from both parameters, so the field and the optional
// must have exactly the same type.
template <typename T>
void override_with(T& field, const std::optional<T>& typed) {
  if (typed) field = *typed;
}

}  // namespace

// The switches take a BOOL word instead of being flags, because a flag could not tell false from
// not typed. No option here has a default value; one default would make a plain `big profile`
// count as a request for change.
platform::Command profile_command() {
  return {.name = "profile",
          .about = "View or customize project calculation fixes",
          .arguments = {
              project_argument(""),
              {.id = "preset", .form = ArgumentForm::Option, .long_flag = "preset", .value_name = "PRESET",
               .parser = analysis_profile_values(), .help = "Reset fixes to this preset before applying overrides"},
              bool_override("check_all_replicates", "check-all-replicates", "Check every replicate for Z-score outliers"),
              bool_override("use_available_replicates", "use-available-replicates",
                            "Use observed measurements for Z-score QC when a replicate is missing"),
              bool_override("respect_batch_grouping", "respect-batch-grouping",
                            "Honor the configured batch grouping for Z-score QC only"),
              bool_override("retain_untestable_replicates", "retain-untestable-replicates",
                            "Retain rows for replicates with no eligible Mann\u2013Whitney comparisons; attempted-test "
                            "errors still stop QC"),
              bool_override("count_available_replicates", "count-available-replicates",
                            "Use observed experimental replicate counts in S-scores; control counts remain the global "
                            "median plate count"),
              bool_override("report_unassessed_z", "report-unassessed-z",
                            "Report undefined Z values and skipped checks as not assessed (v1 policy)"),
              bool_override("require_informative_z", "require-informative-z",
                            "Require at least 3 observed replicates and a reachable Z threshold (v1 policy)"),
              {.id = "minimum_z_coverage_percent", .form = ArgumentForm::Option,
               .long_flag = "minimum-z-coverage-percent", .value_name = "PERCENT", .parser = platform::u8_values(),
               .help = "Minimum assessed/expected Z-QC coverage for exclusions, 0\u2013100; default 100"},
              {.id = "minimum_experimental_replicates", .form = ArgumentForm::Option,
               .long_flag = "minimum-experimental-replicates", .value_name = "COUNT",
               .parser = platform::count_values(),
               .help = "Minimum observed experimental measurements for S-scores; 1 restores historical eligibility, "
                       "Scientific v2 uses 2"},
          }};
}

// Only the project is required. The others are stored as they come, and an empty optional has to
// survive up to the merge.
BigConversion profile_from(platform::ArgMatches& m) {
  CalculationArgs args;
  args.project = TARVIX_TRY(required_argument<take_path_argument>(m, "project"));
  args.preset = take_profile_argument(m, "preset");
  args.check_all_replicates = take_bool_argument(m, "check_all_replicates");
  args.use_available_replicates = take_bool_argument(m, "use_available_replicates");
  args.respect_batch_grouping = take_bool_argument(m, "respect_batch_grouping");
  args.retain_untestable_replicates = take_bool_argument(m, "retain_untestable_replicates");
  args.count_available_replicates = take_bool_argument(m, "count_available_replicates");
  args.report_unassessed_z = take_bool_argument(m, "report_unassessed_z");
  args.require_informative_z = take_bool_argument(m, "require_informative_z");
  // The type named here has to fit the u8_values() parser of the definition and, through
  // override_with, the field in the settings.
  args.minimum_z_coverage_percent = take_typed_argument<std::uint8_t>(m, "minimum_z_coverage_percent");
  args.minimum_experimental_replicates = take_count_argument(m, "minimum_experimental_replicates");
  return Profile{std::move(args)};
}

// The optionals are tested for presence, so `--require-informative-z false` or a minimum of 0
// counts as a change too.
bool asks_for_calculation_change(const CalculationArgs& args) {
  return args.preset || args.check_all_replicates || args.use_available_replicates || args.respect_batch_grouping ||
         args.retain_untestable_replicates || args.count_available_replicates || args.report_unassessed_z ||
         args.require_informative_z || args.minimum_z_coverage_percent || args.minimum_experimental_replicates;
}

project::CalculationSettings requested_calculation_settings(const CalculationArgs& args,
                                                            const project::CalculationSettings& current) {
  // The base has to be complete before the overrides, since it sets all fields at once and would
  // wipe out anything applied earlier. With a preset and `--check-all-replicates false`, all
  // fields come from the preset except that one. Without a preset, the copy of the current
  // settings keeps each field that was not typed.
  project::CalculationSettings settings =
      args.preset ? project::default_calculation_settings(*args.preset) : current;
  override_with(settings.check_all_replicates, args.check_all_replicates);
  override_with(settings.use_available_replicates, args.use_available_replicates);
  override_with(settings.respect_batch_grouping, args.respect_batch_grouping);
  override_with(settings.retain_untestable_replicates, args.retain_untestable_replicates);
  override_with(settings.count_available_replicates, args.count_available_replicates);
  override_with(settings.report_unassessed_z, args.report_unassessed_z);
  override_with(settings.require_informative_z, args.require_informative_z);
  override_with(settings.minimum_z_coverage_percent, args.minimum_z_coverage_percent);
  override_with(settings.minimum_experimental_replicates, args.minimum_experimental_replicates);
  return settings;
}

std::string calculation_settings_text(const project::CalculationSettings& settings) {
  platform::JsonWriter writer({platform::JsonLayout::pretty});
  project::write_calculation_settings_json(settings, writer);
  return writer.take_document() + "\n";
}

// Takes the revision as a parameter instead of reading it, so the caller decides which state the
// settings were derived from. It must be the revision of the snapshot they were merged with, or
// the check for a stale draft loses its meaning.
Result<void> apply_calculation_settings(const project::ResolvedProject& resolved,
                                        const project::CalculationSettings& settings, std::string revision,
                                        bool force, bool jsonl) {
  project::OperationOptions options = new_cli_operation_options(force, jsonl);
  options.expected_revision = std::move(revision);
  // A refused or failed operation returns from here with its error, so the report below is made
  // for a completed outcome only.
  auto outcome = TARVIX_TRY(project::run_mutating_operation(
      resolved, project::request::ConfigureCalculations{project::calculation_fixes_of(settings)}, std::move(options)));
  return report_operation_outcome(std::move(outcome), jsonl);
}

// The current settings and the revision come from one snapshot. Reading the revision later could
// pick up another process's commit, and the merge with older settings would then overwrite it
// unnoticed.
Result<void> run_big_profile(const CalculationArgs& args, bool force, bool jsonl) {
  const auto resolved = TARVIX_TRY(resolve_project_directory(args.project, jsonl));
  auto snapshot = TARVIX_TRY(project::build_project_snapshot_with_recovery_note(resolved));
  // Viewing ends here without starting an operation, so force has no effect on it.
  if (!asks_for_calculation_change(args)) {
    write_standard_output(calculation_settings_text(snapshot.calculation_settings));
    return {};
  }
  // Moving the revision leaves calculation_settings of the snapshot untouched, so the order in
  // which the arguments are evaluated does not matter.
  return apply_calculation_settings(resolved, requested_calculation_settings(args, snapshot.calculation_settings),
                                    std::move(snapshot.revision), force, jsonl);
}

}  // namespace tarvix::cli::big
