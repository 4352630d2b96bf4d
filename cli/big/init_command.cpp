// `big init`: the directory that becomes the project, the measurement column, the analysis profile
// and the optional coordinate policy.
#include "cli/big/big_subcommands.hpp"

namespace tarvix::cli::big {

using platform::ArgumentForm;

// Only the project and the phenotype must be typed. The coordinate policy has neither a default
// nor the required mark: leaving it out parses, and the absence is passed on, though its help text
// says that scientific projects need it.
platform::Command init_command() {
  return {.name = "init",
          .about = "Create a resumable Tarvix Big project",
          .arguments = {
              project_argument("New project directory; it must be absent or empty"),
              {.id = "phenotype", .form = ArgumentForm::Option, .long_flag = "phenotype", .value_name = "NAME",
               .parser = platform::text_values(), .required = true, .help = "RORO measurement column to analyze"},
              {.id = "profile", .form = ArgumentForm::Option, .long_flag = "profile", .value_name = "PROFILE",
               .parser = analysis_profile_values(), .default_value = "quorvane-compatible-v1",
               .help = "Analysis behavior profile recorded by every artifact"},
              {.id = "coordinate_policy", .form = ArgumentForm::Option, .long_flag = "coordinate-policy",
               .value_name = "COORDINATE_POLICY", .parser = coordinate_policy_values(),
               .help = "Required for scientific projects; compatibility defaults to intersection"},
          }};
}

// Stops at the first required argument that is missing and returns its error, so no partly filled
// command gets out.
BigConversion init_from(platform::ArgMatches& m) {
  Init init;
  init.project = TARVIX_TRY(required_argument<take_path_argument>(m, "project"));
  init.phenotype = TARVIX_TRY(required_argument<take_text_argument>(m, "phenotype"));
  // Read as required although the user may omit it, since the definition supplies a default.
  init.profile = TARVIX_TRY(required_argument<take_profile_argument>(m, "profile"));
  // No error for absence here: the policy simply stays unset.
  init.coordinate_policy = take_coordinate_policy_argument(m, "coordinate_policy");
  return init;
}

}  // namespace tarvix::cli::big
