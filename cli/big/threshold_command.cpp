// `big thresholds`: the project, the five reviewed thresholds, a decision input file or the
// approve-all choice. The three requests exclude each other, and so do the two plate percentages.
#include "cli/big/threshold_command.hpp"

#include <utility>

#include "cli/big/big_runner.hpp"
#include "cli/big/big_subcommands.hpp"

namespace tarvix::cli::big {

using platform::ArgumentForm;

namespace {

platform::Argument threshold_argument(const char* id, const char* long_flag, const char* help) {
  return {.id = id, .form = ArgumentForm::Option, .long_flag = long_flag, .value_name = "VALUE",
          .parser = platform::real_values(), .help = help};
}

}  // namespace

platform::Command thresholds_command() {
  platform::Argument percent_outliers_max = threshold_argument(
      "percent_outliers_max", "percent-outliers-max",
      "Exclude plates above the outlier percentage among assessed positions, only with sufficient recorded Z-QC "
      "coverage");
  percent_outliers_max.conflicts_with = {"percent_normal_min"};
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

Result<void> run_big_thresholds(const ThresholdArgs& args, bool force, bool jsonl) {
  project::ThresholdApproval approval;
  approval.values = {args.percent_normal_min, args.percent_outliers_max, args.mean_p_min, args.mean_p_variance_max,
                     args.direct_variance_max};
  approval.apply = args.apply;
  approval.approve_all = args.approve_all;
  return run_project_operation(args.project, project::request::ApproveThresholds{std::move(approval)},
                               new_cli_operation_options(force, jsonl), jsonl);
}

}  // namespace tarvix::cli::big
