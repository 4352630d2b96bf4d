// `big score`: the project and whether the profiles are also exported as JSON.
#include "cli/big/big_subcommands.hpp"

namespace tarvix::cli::big {

// The first argument's help names what the stage expects to find in the project; score_from only
// takes the two values.
platform::Command score_command() {
  return {.name = "score",
          .about = "Score original and curated branches and build gene profiles",
          .arguments = {
              project_argument("Project with approved thresholds and inputs/gene-map.json"),
              flag_argument("export_json", "export-json",
                            "Also export bulk gene and position profiles as JSON; native cache remains authoritative"),
          }};
}

// The flag goes through required_argument like the project, so a missing value ends the conversion
// with an error instead of being read as false.
BigConversion score_from(platform::ArgMatches& m) {
  Score score;
  score.project = TARVIX_TRY(required_argument<take_path_argument>(m, "project"));
  score.export_json = TARVIX_TRY(required_argument<take_bool_argument>(m, "export_json"));
  return score;
}

}  // namespace tarvix::cli::big
