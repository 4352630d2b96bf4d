// `big thresholds`: the project, the five reviewed thresholds, a decision input file or the
// approve-all choice. The three requests exclude each other, and so do the two plate percentages.
#include "cli/big/threshold_command.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "cli/big/big_runner.hpp"
#include "cli/big/big_subcommands.hpp"
#include "core/domain/qc_metric.hpp"
#include "project/read_model/threshold_values.hpp"
#include "project/runtime/message_path.hpp"
#include "project/stages/threshold_stage.hpp"

namespace tarvix::cli::big {

using platform::ArgumentForm;

namespace {

// The argument is not marked as required and has no default, so a threshold the user leaves out
// reaches thresholds_from as no value rather than as a number.
platform::Argument threshold_argument(const char* id, const char* long_flag, const char* help) {
  return {.id = id, .form = ArgumentForm::Option, .long_flag = long_flag, .value_name = "VALUE",
          .parser = platform::real_values(), .help = help};
}

}  // namespace

platform::Command thresholds_command() {
  // Built apart from the list below because the helper has no parameter for conflicts. The
  // exclusion between the two plate percentages is declared on this argument alone.
  platform::Argument percent_outliers_max = threshold_argument(
      "percent_outliers_max", "percent-outliers-max",
      "Exclude plates above the outlier percentage among assessed positions, only with sufficient recorded Z-QC "
      "coverage");
  percent_outliers_max.conflicts_with = {"percent_normal_min"};
  // The apply and approve_all arguments each name the other and all five thresholds as conflicts,
  // so a new threshold option has to be added to both lists as well as to the arguments.
  return {.name = "thresholds",
          .about = "Review QC and approve an immutable exclusion plan",
          .arguments = {
              project_argument("Project with completed original normalization and QC"),
              threshold_argument("percent_normal_min", "percent-normal-min",
                                 "Exclude plates below percent normal; equality passes"),
              std::move(percent_outliers_max),
              threshold_argument("mean_p_min", "mean-p-min", "Exclude plates below replicate mean p; equality passes"),
              threshold_argument("mean_p_variance_max", "mean-p-variance-max",
                                 "Exclude conditions above mean-p variance; equality passes"),
              threshold_argument("direct_variance_max", "direct-variance-max",
                                 "Exclude conditions above direct variance; equality passes"),
              {.id = "apply", .form = ArgumentForm::Option, .long_flag = "apply", .value_name = "PATH",
               .parser = platform::path_values(), .help = "Apply explicit threshold decisions from TOML or JSON",
               .conflicts_with = {"approve_all", "percent_normal_min", "percent_outliers_max", "mean_p_min",
                                  "mean_p_variance_max", "direct_variance_max"}},
              {.id = "approve_all", .form = ArgumentForm::Flag, .long_flag = "approve-all",
               .help = "Approve an explicit no-exclusion plan",
               .conflicts_with = {"apply", "percent_normal_min", "percent_outliers_max", "mean_p_min",
                                  "mean_p_variance_max", "direct_variance_max"}},
          }};
}

// The thresholds and the decision file are stored as taken, present or not; only the project and
// the approve_all flag must have a value. Which combinations are allowed is left to the conflicts
// declared above.
BigConversion thresholds_from(platform::ArgMatches& m) {
  ThresholdArgs args;
  args.project = TARVIX_TRY(required_argument<take_path_argument>(m, "project"));
  args.percent_normal_min = take_real_argument(m, "percent_normal_min");
  args.percent_outliers_max = take_real_argument(m, "percent_outliers_max");
  args.mean_p_min = take_real_argument(m, "mean_p_min");
  args.mean_p_variance_max = take_real_argument(m, "mean_p_variance_max");
  args.direct_variance_max = take_real_argument(m, "direct_variance_max");
  args.apply = take_path_argument(m, "apply");
  args.approve_all = TARVIX_TRY(required_argument<take_bool_argument>(m, "approve_all"));
  return Thresholds{std::move(args)};
}

namespace {

// Resolves links and relative parts to an absolute path. The error_code overload reports a path
// that cannot be resolved without throwing, and the path is then returned as the user gave it, so
// building a hint does not replace the error it explains.
std::filesystem::path canonical_or_given(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  return error ? path : canonical;
}

// A decision file that selects nothing (the blank the review wrote, approved untouched) is refused in
// the stage's words; the line after them says what would be approved instead: a key of the file
// filled in, or every plate approved.
CoreError with_decision_hint(CoreError error, const ThresholdArgs& args, bool force) {
  // The hint is added only if a decision file was given and both the kind and the exact text match
  // the stage's refusal; any other error is returned unchanged. As the text is compared whole,
  // extra words around the stage's message would stop the hint.
  if (!args.apply || error.kind() != ErrorKind::InvalidConfiguration || error.text() != project::kNoSelectedThresholds)
    return error;
  // Lists the keys in the order of all_qc_metrics, separated by commas, using the names
  // threshold_values_key gives them.
  std::string keys;
  for (const core::QcMetric metric : core::all_qc_metrics)
    keys += (keys.empty() ? "" : ", ") + std::string(project::threshold_values_key(metric));
  // The suggested command repeats the user's --force, placed before "big" because it belongs to
  // the root command.
  const std::string program = force ? "tarvix --force big" : "tarvix big";
  // The original message stays as the first line. The project path is made absolute where possible
  // and quoted for the shell, so the command can be pasted from another directory.
  return CoreError::invalid_configuration(
      error.text() + "\nfill one or more of " + keys + " in " + project::shown_in_message(*args.apply) +
      ", or approve every plate with: " + program + " thresholds " +
      project::quote_shell_argument(canonical_or_given(args.project).native()) + " --approve-all");
}

}  // namespace

Result<void> run_big_thresholds(const ThresholdArgs& args, bool force, bool jsonl) {
  project::ThresholdApproval approval;
  // Filled by position: the order must match the fields of approval.values, and swapping two
  // thresholds would still compile.
  approval.values = {args.percent_normal_min, args.percent_outliers_max, args.mean_p_min, args.mean_p_variance_max,
                     args.direct_variance_max};
  approval.apply = args.apply;
  approval.approve_all = args.approve_all;
  // Read now because approval is moved into the request by the next statement.
  const bool applied = approval.apply.has_value();
  Result<void> ran = run_project_operation(args.project, project::request::ApproveThresholds{std::move(approval)},
                                           new_cli_operation_options(force, jsonl), jsonl);
  // Only a failed run with a decision file goes through the hint; success and other failures are
  // returned as they are.
  if (!ran && applied) return std::unexpected(with_decision_hint(std::move(ran).error(), args, force));
  return ran;
}

}  // namespace tarvix::cli::big
