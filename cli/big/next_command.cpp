#include "cli/big/next_command.hpp"

#include <algorithm>
#include <system_error>

#include "cli/arguments/cli_values.hpp"
#include "platform/project_door.hpp"
#include "platform/paths.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/plate_list.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/read_model/command_lines.hpp"
#include "project/read_model/threshold_offer.hpp"
#include "project/runtime/runtime_status.hpp"
#include "project/runtime/message_path.hpp"

namespace tarvix::cli::big {

namespace {

// A path named for reading, not quoted unless it holds what the terminal must not be sent.
std::string shown_path(const platform::Location& file) {
  return project::shown_in_message(project::canonical_place_path(file));
}

// Paths named in a fill instruction are shown for reading: the user writes that file by hand before
// running the command that follows.
std::string fill_line(const platform::Location& file, std::string_view program, std::string_view subcommand,
                      std::string_view project_argument) {
  return "fill " + shown_path(file) + " then run: " + std::string(program) + " " +
         std::string(subcommand) + " " + std::string(project_argument);
}

std::string quoted_path(const platform::Location& path) { return project::quoted_canonical(path); }

// A recorded failed input where it lies now: below the root as the project stands for a file inside it,
// an absolute path (outside, or as records written before inputs were recorded relative to the root name
// every file), or one that climbs, as it is.
platform::Location failed_input_place(const platform::OpenFolder& root, const std::filesystem::path& recorded) {
  const bool climbs = std::any_of(recorded.begin(), recorded.end(), [](const auto& part) { return part == ".."; });
  if (recorded.is_relative() && !climbs) return platform::Location(root, recorded);
  return platform::Location::outside(recorded);
}

// The manifest the last prepare failed on, by the records it lists (none, a plate file missing, a key
// twice), where it lies now; none when the last operation ended otherwise.
std::optional<platform::Location> manifest_to_mend(const platform::OpenFolder& root) {
  const auto runtime = project::read_runtime_status(root, 0);
  if (!runtime || !runtime->last_operation_event) return std::nullopt;
  const project::OperationEvent& last = *runtime->last_operation_event;
  if (last.command != project::ProjectCommand::prepare || last.state != project::OperationState::failed ||
      last.failed_inputs.size() != 1)
    return std::nullopt;
  // The template the project began with is still to be filled, as the step says of it.
  const std::filesystem::path& recorded = last.failed_inputs.front().file;
  if (recorded == project::registered_artifact_path(root, project::ArtifactKind::PlateInputs).path()) return std::nullopt;
  return failed_input_place(root, recorded);
}

Result<std::string> prepare_line(const platform::OpenFolder& root, std::string_view program,
                                 std::string_view project_argument) {
  const project::ProjectConfig config = TARVIX_TRY(project::load_project_config(root));
  if (!config.prepare_request) return plates_manifest_next_line(root, program, project_argument);
  const project::PrepareRequest request = project::prepare_request_in_root(
      root, *config.prepare_request, TARVIX_TRY(project::find_moved_project_origin(root)));
  // A path still relative names a file only from the folder an older version ran in: the manifest
  // has to be given anew.
  const bool unplaced = std::any_of(request.input.begin(), request.input.end(),
                                    [](const std::filesystem::path& folder) { return folder.is_relative(); });
  if ((request.manifest && request.manifest->is_relative()) || unplaced)
    return plates_manifest_next_line(root, program, project_argument);
  std::string line = std::string(program) + " prepare " + std::string(project_argument);
  if (request.manifest) return line + " --manifest " + quoted_path(platform::Location::outside(*request.manifest));
  for (const auto& folder : request.input) line += " --input " + quoted_path(platform::Location::outside(folder));
  if (request.recursive) line += " --recursive";
  for (const auto& extension : request.extension) line += " --extension " + quote_shell_argument(extension);
  if (request.filename_regex) line += " --filename-regex " + quote_shell_argument(*request.filename_regex);
  if (request.filename_preset) line += " --filename-preset " + std::string(filename_preset_word(*request.filename_preset));
  return line;
}

// The prepare step: after a prepare that failed on the manifest the user gave, that manifest to mend
// and read again, not the one recorded before it nor the blank template.
Result<std::string> prepare_step_line(const platform::OpenFolder& root, std::string_view program,
                                      std::string_view project_argument) {
  const std::optional<platform::Location> manifest = manifest_to_mend(root);
  if (!manifest) return prepare_line(root, program, project_argument);
  const std::string quoted = quoted_path(*manifest);
  return "mend " + quoted + " then run: " + std::string(program) + " prepare " + std::string(project_argument) +
         " --manifest " + quoted;
}

// The plate files the last operation failed on, as its failure's event names them: the file that
// could not be read, or, of plates of several sizes, the files of every size but the one most plates
// share (all of them when no size stands out). None when it ended otherwise, so that a mended project
// reads as usual.
std::vector<std::string> plate_files_to_mend(const platform::OpenFolder& root) {
  const auto runtime = project::read_runtime_status(root, 0);
  if (!runtime || !runtime->last_operation_event || runtime->last_operation_event->state != project::OperationState::failed)
    return {};
  const std::vector<project::FailedInput>& named = runtime->last_operation_event->failed_inputs;
  std::uint64_t most = 0, sizes_with_most = 0;
  for (const project::FailedInput& failed : named) {
    const std::uint64_t plates = failed.share ? failed.share->plates : 0;
    if (plates > most) {
      most = plates;
      sizes_with_most = 0;
    }
    if (plates == most) ++sizes_with_most;
  }
  std::vector<std::string> files;
  for (const project::FailedInput& failed : named)
    if (!failed.share || failed.share->plates < most || sizes_with_most > 1)
      files.push_back(project::quoted_canonical(failed_input_place(root, failed.file)));
  return files;
}

// The columns the plates have when the last operation failed because none has the project's phenotype.
std::optional<std::vector<std::string>> plate_columns_without_phenotype(const platform::OpenFolder& root) {
  const auto runtime = project::read_runtime_status(root, 0);
  if (!runtime || !runtime->last_operation_event || runtime->last_operation_event->state != project::OperationState::failed)
    return std::nullopt;
  for (const project::FailedInput& failed : runtime->last_operation_event->failed_inputs)
    if (!failed.plate_columns.empty()) {
      std::vector<std::string> shown;
      for (const std::string& column : failed.plate_columns) shown.push_back(project::escaped_for_terminal(column));
      return shown;
    }
  return std::nullopt;
}

// "mend {file} then run: {line}", the files joined by " or " where any of them may be the one to mend.
std::string mend_line(std::span<const std::string> files, std::string_view line) {
  std::string text = "mend ";
  for (std::size_t i = 0; i < files.size(); ++i) text += (i == 0 ? "" : " or ") + files[i];
  return text + " then run: " + std::string(line);
}

// The normalize step, or, when its last run failed on plate files that cannot be read, the files to
// mend first: the normalize as it stands would fail the same way. A mended plate file is taken in by
// the prepare again, so that is the command that follows.
Result<std::string> normalize_line(const platform::OpenFolder& root, std::string_view program,
                                   std::string_view project_argument) {
  if (const auto columns = plate_columns_without_phenotype(root)) {
    const project::ProjectConfig config = TARVIX_TRY(project::load_project_config(root));
    std::string named;
    for (const std::string& column : *columns) named += (named.empty() ? "" : ", ") + column;
    return "set the phenotype in " + quoted_path(project::registered_artifact_path(root, project::ArtifactKind::ProjectFile)) +
           " (\"phenotype\", and \"phenotype\" under \"import\"; now " + quote_shell_argument(config.phenotype) +
           ", a column no plate has) to one of the plates' columns (" + named + ") then run: " +
           TARVIX_TRY(prepare_line(root, "tarvix --force big", project_argument));
  }
  const std::vector<std::string> files = plate_files_to_mend(root);
  if (files.empty()) return std::string(program) + " normalize " + std::string(project_argument);
  return mend_line(files, TARVIX_TRY(prepare_line(root, "tarvix --force big", project_argument)));
}

// After a comparison that failed for what the data lacks, that, instead of the comparison that would
// fail the same way again: the results cannot be reached until the data changes.
std::optional<std::string> comparison_beyond_mending(const platform::OpenFolder& root) {
  const auto runtime = project::read_runtime_status(root, 0);
  if (!runtime || !runtime->last_operation_event || runtime->last_operation_event->state != project::OperationState::failed)
    return std::nullopt;
  for (const project::FailedInput& failed : runtime->last_operation_event->failed_inputs)
    if (failed.beyond_mending)
      return "results cannot be reached until the data changes: " + project::escaped_for_terminal(failed.problem);
  return std::nullopt;
}

// Whether the last operation was an approval of the thresholds that failed.
bool approval_just_failed(const platform::OpenFolder& root) {
  const auto runtime = project::read_runtime_status(root, 0);
  if (!runtime || !runtime->last_operation_event) return false;
  const project::OperationEvent& last = *runtime->last_operation_event;
  return last.command == project::ProjectCommand::approve_thresholds && last.state == project::OperationState::failed;
}

// Until the review has written its decision file the step is the review; from then on it is the
// approval of that file, so that following the line from the review reaches an approved project
// instead of asking for the review again. A file still blank after an earlier approval is reviewed
// again, which fills it with the recorded decision, or, when that decision approved every plate, that
// approval is offered, since no decision file holds it. A blank whose approval has just failed is no
// approval to offer again: the user is asked to fill it first.
Result<std::string> thresholds_line(const platform::OpenFolder& root, std::string_view program,
                                    std::string_view project_argument) {
  const auto selection = project::registered_artifact_path(root, project::ArtifactKind::ThresholdSelection);
  const std::string review = std::string(program) + " thresholds " + std::string(project_argument);
  if (!platform::entry_exists(selection, true).value_or(false)) return review;
  const std::string approval = project::threshold_approval_line(root, program);
  if (!TARVIX_TRY(project::holds_blank_decision(selection))) return approval;
  if (const auto offer = project::recorded_threshold_offer(root))
    return offer->approve_all ? project::threshold_approve_all_line(root, program) : review;
  if (approval_just_failed(root))
    return fill_line(selection, program, "thresholds", project_argument) + " --apply " + quoted_path(selection);
  return approval;
}

}  // namespace

std::string plates_manifest_next_line(const platform::OpenFolder& root, std::string_view program,
                                      std::string_view project_argument) {
  const platform::Location manifest = project::registered_artifact_path(root, project::ArtifactKind::PlateInputs);
  return fill_line(manifest, program, "prepare", project_argument) + " --manifest " + quoted_path(manifest);
}

Result<std::string> rerun_stage_line(const platform::OpenFolder& root, project::ProjectStage stage) {
  constexpr std::string_view program = "tarvix --force big";
  const std::string project_argument = quoted_path(root);
  switch (stage) {
    case project::ProjectStage::prepare: return prepare_line(root, program, project_argument);
    case project::ProjectStage::thresholds: return thresholds_line(root, program, project_argument);
    default:
      return std::string(program) + " " + std::string(project::project_stage_text(stage)) + " " + project_argument;
  }
}

Result<std::string> build_next_command_line(const project::ResolvedProject& project) {
  const std::vector<project::NextAction> actions = TARVIX_TRY(project::build_next_actions(project.root));
  return next_command_line_of(actions, project.root);
}

Result<std::string> next_command_line_of(std::span<const project::NextAction> actions,
                                         const platform::OpenFolder& root) {
  if (actions.empty())
    return "results: " + shown_path(project::registered_artifact_path(root, project::ArtifactKind::ComparisonSummary));
  const project::NextAction& action = actions.front();
  const std::string_view program = action.requires_force ? "tarvix --force big" : "tarvix big";
  const std::string project_argument = quoted_path(root);
  switch (action.command) {
    case project::ProjectCommand::prepare: return prepare_step_line(root, program, project_argument);
    case project::ProjectCommand::normalize: return normalize_line(root, program, project_argument);
    case project::ProjectCommand::approve_thresholds: return thresholds_line(root, program, project_argument);
    case project::ProjectCommand::score:
      return fill_line(project::registered_artifact_path(root, project::ArtifactKind::GeneMapInput), program, "score",
                       project_argument);
    case project::ProjectCommand::compare:
      if (const auto lacking = comparison_beyond_mending(root)) return *lacking;
      return fill_line(project::registered_artifact_path(root, project::ArtifactKind::ClusterInput), program,
                       "compare", project_argument);
    default: return action.label;
  }
}

}  // namespace tarvix::cli::big
