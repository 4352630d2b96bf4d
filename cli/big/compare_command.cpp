// `big compare`: the project and the optional comparison mode.
#include "cli/big/compare_command.hpp"

#include <utility>

#include "cli/big/big_runner.hpp"
#include "cli/big/big_subcommands.hpp"
#include "project/stages/project_dispatcher.hpp"

namespace tarvix::cli::big {

using platform::ArgumentForm;

platform::Command compare_command() {
  return {.name = "compare",
          .about = "Compare original and curated gene profiles",
          .arguments = {
              project_argument("Project with completed scores and inputs/clusters.json"),
              {.id = "mode", .form = ArgumentForm::Option, .long_flag = "mode", .value_name = "MODE",
               .parser = compare_mode_values(),
               .help = "Compare averaged genes or identity-preserving mapped positions"},
          }};
}

// An absent --mode leaves `mode` empty and picks no default, so that run_big_compare can tell a
// requested mode from none.
BigConversion compare_from(platform::ArgMatches& m) {
  Compare compare;
  compare.project = TARVIX_TRY(required_argument<take_path_argument>(m, "project"));
  compare.mode = take_mode_argument(m, "mode");
  return compare;
}

Result<void> run_big_compare(const Compare& compare, bool force, bool jsonl) {
  project::request::Compare request;
  // The command-line values list the modes in the project file's order.
  if (compare.mode) request.mode = *compare.mode;
  // `jsonl` is passed twice: the options need it for the event sink, and the runner needs it for
  // recovery messages and the outcome, which are printed outside the operation.
  return run_project_operation(compare.project, std::move(request), new_cli_operation_options(force, jsonl), jsonl);
}

}  // namespace tarvix::cli::big
