// `big check [--deep]` and `big repair`: the project argument, and for the check one on/off flag.
#include "cli/big/integrity_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/big/big_runner.hpp"
#include "cli/big/big_subcommands.hpp"
#include "cli/big/console.hpp"
#include "cli/big/export_command.hpp"
#include "cli/big/next_command.hpp"
#include "cli/big/outcome_report.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "project/persistence/file_stamps.hpp"
#include "project/persistence/plate_list.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/persistence/stage_states.hpp"
#include "project/persistence/threshold_lineage.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/read_model/read_model_query.hpp"
#include "project/runtime/message_path.hpp"
#include "project/stages/project_dispatcher.hpp"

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

namespace {

// What the stage evaluation found no longer as the stage recorded it.
std::string what_changed(const platform::OpenFolder& root, const project::StageMismatch& mismatch) {
  if (mismatch.cause == project::StageMismatch::Cause::settings) return "its settings changed since it ran";
  // Where the file is now, as the stage evaluation looked for it; one found nowhere is named as recorded.
  const auto located = project::RecordedPaths(root).locate(mismatch.recorded_path,
                                                           project::RecordedPathKind::external_input);
  if (!located || !*located || !platform::entry_exists(**located, true).value_or(false)) {
    // Not read through a link leading out: the link is what changed.
    if (const auto links = project::recorded_input_links_leading_out(root); links && !links->empty())
      return links->front();
    const std::filesystem::path recorded(mismatch.recorded_path);
    return project::canonical_in_message(recorded.is_absolute() ? platform::Location::outside(recorded)
                                                                : root / recorded) +
           " is missing";
  }
  return project::canonical_in_message(**located) + " changed since the stage ran";
}

// "the {stage} stage needs updating: {what changed}; run: {command}" for the first stage found out of
// date, at the depth of the check that failed; none when no stage is (the check failed for another
// reason), or when the project was moved or copied, which the check's own message explains.
std::optional<std::string> outdated_stage_line(const platform::OpenFolder& root, bool deep) {
  const auto config = project::load_project_config(root);
  if (!config) return std::nullopt;
  const auto states = project::evaluate_stage_states(root, *config, deep);
  if (!states) return std::nullopt;
  const auto outdated = std::find_if(states->begin(), states->end(),
                                     [](const project::StageEvaluation& entry) { return entry.mismatch.has_value(); });
  if (outdated == states->end() || outdated->moved_from) return std::nullopt;
  const auto command = rerun_stage_line(root, outdated->stage);
  if (!command) return std::nullopt;
  return "the " + std::string(project::project_stage_text(outdated->stage)) + " stage needs updating: " +
         what_changed(root, *outdated->mismatch) + "; run: " + *command;
}

// A failed check names, on a line of its own before its message, the stage to bring up to date and
// how: the message itself names none.
CoreError naming_outdated_stage(const platform::OpenFolder& root, bool deep, CoreError error) {
  if (error.kind() != ErrorKind::InvalidConfiguration) return error;
  if (const auto line = outdated_stage_line(root, deep)) write_standard_error(*line + "\n");
  return error;
}

// A plan standing without an approved decision is judged as what it is, not as a broken lineage.
void name_stray_exclusion_plan(const platform::OpenFolder& root) {
  const auto config = project::load_project_config(root);
  if (!config || !project::stray_exclusion_plan(*config, root)) return;
  const platform::Location plan = project::registered_artifact_path(root, project::ArtifactKind::ExclusionPlanFile);
  write_standard_error("note: " + project::canonical_in_message(plan) +
                       " is no record of this project: no threshold decision is approved, so nothing reads it; the "
                       "forced approval of the thresholds that `tarvix big next " +
                       project::quoted_canonical(root) + "` leads to replaces it, or your own `rm " +
                       project::quoted_canonical(plan) + "` removes it\n");
}

}  // namespace

Result<void> run_big_check(const Check& check, bool jsonl) {
  auto project = TARVIX_TRY(resolve_project_directory(check.project, jsonl));
  report_interrupted_exports(project, jsonl);
  // The answer (the snapshot of the checked project) is not shown: passing is the whole message.
  const auto checked = project::run_read_model_query(project, project::query::Check{check.deep});
  if (!checked) return std::unexpected(naming_outdated_stage(project.root, check.deep, checked.error()));
  if (check.deep) name_stray_exclusion_plan(project.root);
  write_standard_output("project check passed: " + platform::printed_path(project.root.path().native()) + "\n");
  return {};
}

Result<void> run_big_repair(const Repair& repair, bool force, bool jsonl) {
  const auto resolved = TARVIX_TRY(resolve_project_directory(repair.project, jsonl));
  // Like recovery, under the exclusive lock and outside any transaction: what it puts back or moves
  // into quarantine is never taken for a change of the repair's own.
  TARVIX_TRY(settle_and_say_export_leftovers(resolved.root, jsonl));
  auto outcome = project::run_mutating_operation(resolved, project::request::Repair{},
                                                 new_cli_operation_options(force, jsonl));
  if (!outcome) return std::unexpected(naming_outdated_stage(resolved.root, true, outcome.error()));
  return report_operation_outcome(*std::move(outcome), jsonl);
}

}  // namespace tarvix::cli::big
