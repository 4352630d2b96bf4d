// `big run`: the project and the optional worker count.
#include "cli/big/run_stages_command.hpp"

#include <utility>

#include "cli/big/big_runner.hpp"
#include "cli/big/big_subcommands.hpp"
#include "cli/big/console.hpp"
#include "cli/big/next_command.hpp"
#include "cli/big/normalize_command.hpp"
#include "cli/big/outcome_report.hpp"

namespace tarvix::cli::big {

// The ids behind these arguments, "project" and "threads", are the ones run_from looks up, so an
// id has to change in both places.
platform::Command run_command() {
  return {.name = "run",
          .about = "Run all currently possible stages without making human decisions",
          .arguments = {
              project_argument("Tarvix Big project directory"),
              threads_argument(),
          }};
}

// Only the project is mandatory here. The worker count is stored as taken, so its absence is no
// error at this point; zero is refused later, in run_big_run.
BigConversion run_from(platform::ArgMatches& m) {
  Run run;
  run.project = TARVIX_TRY(required_argument<take_path_argument>(m, "project"));
  run.threads = take_count_argument(m, "threads");
  return run;
}

Result<void> run_big_run(const Run& run, bool force, bool jsonl) {
  TARVIX_TRY(refuse_zero_threads(run.threads));
  const auto resolved = TARVIX_TRY(resolve_project_directory(run.project, jsonl));
  project::OperationOptions options = new_cli_operation_options(force, jsonl);
  options.threads = run.threads;
  auto outcome =
      TARVIX_TRY(project::run_mutating_operation(resolved, project::request::RunPossible{}, std::move(options)));
  // The outcome's snapshot already holds the state the run left, and with it the next step.
  const std::vector<project::NextAction> next_actions = outcome.snapshot.next_actions;
  // The outcome is moved away by this call, which is why the next actions were copied out before
  // it.
  TARVIX_TRY(report_operation_outcome(std::move(outcome), jsonl));
  // The next-command line is plain text, so it is left out of JSON Lines output.
  if (jsonl) return {};
  write_standard_output(TARVIX_TRY(next_command_line_of(next_actions, resolved.root)) + "\n");
  return {};
}

}  // namespace tarvix::cli::big
