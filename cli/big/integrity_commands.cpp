// `big check [--deep]` and `big repair`: the project argument, and for the check one on/off flag.
#include "cli/big/integrity_commands.hpp"

#include "cli/big/big_runner.hpp"
#include "cli/big/big_subcommands.hpp"
#include "cli/big/console.hpp"
#include "project/read_model/read_model_query.hpp"

namespace tarvix::cli::big {

platform::Command check_command() {
  return {.name = "check",
          .about = "Validate project configuration, lineage, and hashes",
          .arguments = {
              project_argument(kProjectHelp),
              flag_argument("deep", "deep", "Rehash files and validate cache, map, configuration, and lineage contents"),
          }};
}

BigConversion check_from(platform::ArgMatches& m) {
  Check check;
  check.project = TARVIX_TRY(required_argument<take_path_argument>(m, "project"));
  check.deep = TARVIX_TRY(required_argument<take_bool_argument>(m, "deep"));
  return check;
}

platform::Command repair_command() {
  return {.name = "repair",
          .about = "Recover abandoned transient work and deeply validate the last committed project state",
          .arguments = {project_argument(kProjectHelp)}};
}

BigConversion repair_from(platform::ArgMatches& m) {
  return Repair{.project = TARVIX_TRY(required_argument<take_path_argument>(m, "project"))};
}

Result<void> run_big_check(const Check& check, bool jsonl) {
  auto project = TARVIX_TRY(resolve_project_directory(check.project, jsonl));
  report_interrupted_exports(project, jsonl);
  // The answer (the snapshot of the checked project) is not shown: passing is the whole message.
  TARVIX_TRY(project::run_read_model_query(project, project::query::Check{check.deep}));
  write_standard_output("project check passed: " + project.root.path().string() + "\n");
  return {};
}

Result<void> run_big_repair(const Repair& repair, bool force, bool jsonl) {
  return run_project_operation(repair.project, project::request::Repair{}, new_cli_operation_options(force, jsonl),
                               jsonl);
}

}  // namespace tarvix::cli::big
