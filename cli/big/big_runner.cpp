#include "cli/big/big_runner.hpp"

#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/big/checkpoint_command.hpp"
#include "cli/big/compare_command.hpp"
#include "cli/big/console.hpp"
#include "cli/big/event_output.hpp"
#include "cli/big/export_command.hpp"
#include "cli/big/integrity_commands.hpp"
#include "cli/big/mapping_import_runs.hpp"
#include "cli/big/next_command.hpp"
#include "cli/big/normalize_command.hpp"
#include "cli/big/outcome_report.hpp"
#include "cli/big/plot_data_command.hpp"
#include "cli/big/profile_command.hpp"
#include "cli/big/run_stages_command.hpp"
#include "cli/big/status_display.hpp"
#include "cli/big/threshold_command.hpp"
#include "core/domain/domain_json.hpp"
#include "platform/json_writer.hpp"
#include "platform/path_resolution.hpp"
#include "platform/paths.hpp"
#include "project/export/export_leftovers.hpp"
#include "project/persistence/project_file.hpp"
#include "project/runtime/runtime_status.hpp"
#include "project/stages/project_creation.hpp"

namespace tarvix::cli::big {

namespace {

// What the opening recovered, before anything else the command prints: in human format each warning
// as a line on standard error, in jsonl format each RUNTIME_RECOVERY diagnostic as a JSON line on
// standard output. Gives whether every note was written.
bool report_notes(const std::vector<core::Diagnostic>& notes, bool jsonl) {
  bool written = true;
  for (const core::Diagnostic& note : notes) {
    if (!jsonl) {
      written = write_standard_error(note.message + "\n") && written;
      continue;
    }
    platform::JsonWriter writer({platform::JsonLayout::compact});
    // A diagnostic without a path always encodes.
    written = core::write_diagnostic(writer, note) && write_standard_output(writer.take_document() + "\n") && written;
  }
  return written;
}

bool report_recovery(const project::ResolvedProject& project, bool jsonl) {
  return report_notes(project::recovery_diagnostics(project.restored_transactions, project.recovery_warnings), jsonl);
}

// The subcommand bodies, one per BigCommand alternative; `force` goes only where a body uses it.
struct BigBodies {
  bool force;
  bool jsonl;

  Result<void> operator()(const Profile& profile) const { return run_big_profile(profile.args, force, jsonl); }

  Result<void> operator()(const Export& exported) const { return run_big_export(exported.command, force, jsonl); }

  Result<void> operator()(const Init& init) const;
  Result<void> operator()(const Prepare& prepare) const;

  Result<void> operator()(const Normalize& normalize) const { return run_big_normalize(normalize, force, jsonl); }

  Result<void> operator()(const ImportGeneMaps& import) const { return run_import_gene_maps(import, force, jsonl); }
  Result<void> operator()(const ImportClusters& import) const { return run_import_clusters(import, force, jsonl); }

  Result<void> operator()(const Thresholds& thresholds) const { return run_big_thresholds(thresholds.args, force, jsonl); }

  Result<void> operator()(const Score& score) const {
    return run_project_operation(score.project, project::request::Score{score.export_json},
                                 new_cli_operation_options(force, jsonl), jsonl);
  }

  Result<void> operator()(const Compare& compare) const { return run_big_compare(compare, force, jsonl); }

  Result<void> operator()(const PlotData& plot) const { return run_big_plot_data(plot, jsonl); }

  Result<void> operator()(const Status& status) const {
    auto project = TARVIX_TRY(resolve_project_directory(status.project, jsonl));
    report_interrupted_exports(project, jsonl);
    return show_project_status(project, status.watch, status.json, jsonl);
  }

  Result<void> operator()(const Events& events) const {
    const auto project = TARVIX_TRY(resolve_project_directory(events.project, jsonl));
    return list_operation_events(project, events.follow, jsonl || events.jsonl);
  }

  Result<void> operator()(const Next& next) const {
    auto project = TARVIX_TRY(resolve_project_directory(next.project, jsonl));
    report_interrupted_exports(project, jsonl);
    write_standard_output(TARVIX_TRY(build_next_command_line(project)) + "\n");
    return {};
  }

  Result<void> operator()(const Check& check) const { return run_big_check(check, jsonl); }
  Result<void> operator()(const Repair& repair) const { return run_big_repair(repair, force, jsonl); }
  Result<void> operator()(const Run& run) const { return run_big_run(run, force, jsonl); }

  // Reads no project: the fixture and the run are plain folders.
  Result<void> operator()(const Checkpoint& checkpoint) const { return run_checkpoint_command(checkpoint.command, force); }
};

// The directory may not exist yet: creation, not resolution, decides what it accepts.
Result<void> BigBodies::operator()(const Init& init) const {
  project::InitRequest request;
  request.root = init.project;
  request.phenotype = init.phenotype;
  request.profile = init.profile;
  request.coordinate_policy = init.coordinate_policy;
  auto outcome = TARVIX_TRY(project::create_project(std::move(request), new_cli_operation_options(force, jsonl)));
  return report_operation_outcome(std::move(outcome), jsonl);
}

Result<void> BigBodies::operator()(const Prepare& prepare) const {
  PrepareArgs args = prepare.args;
  project::PrepareRequest request;
  request.manifest = std::move(args.manifest);
  request.input = std::move(args.input);
  request.recursive = args.recursive;
  request.extension = std::move(args.extension);
  request.filename_regex = std::move(args.filename_regex);
  request.filename_preset = args.filename_preset;
  return run_project_operation(args.project, project::request::Prepare{std::move(request)},
                               new_cli_operation_options(force, jsonl), jsonl);
}

}  // namespace

Result<project::ResolvedProject> resolve_project_directory(const std::filesystem::path& path, bool jsonl) {
  std::filesystem::path root = TARVIX_TRY(platform::resolved_path(path));
  // Opened once: every file of the project is opened, made, renamed and removed beneath this handle.
  auto entered = project::ResolvedProject::open(root);
  if (!entered) return std::unexpected(CoreError::io(path.native(), entered.error()));
  project::RecoveryReport recovered;
  project::ResolvedProject& project = *entered;
  // Said at once, while the recovery still holds the lock: what was moved stays moved whether the
  // recovery then fails or the project file loads, and only what was said counts as named.
  const Result<void> done =
      project::recover_abandoned_transactions_if_idle(project.root, recovered, [&](const project::RecoveryReport& report) {
        project.restored_transactions = static_cast<std::size_t>(report.rolled_back);
        project.recovery_warnings = project::recovery_warnings(report);
        return report_recovery(project, jsonl);
      });
  TARVIX_TRY(done);
  // A restore an interrupted command made is said by the first command that opens the project.
  project::say_unsaid_export_restores_if_idle(project.root, [&](const std::vector<std::string>& restores) {
    project.recovery_warnings.insert(project.recovery_warnings.end(), restores.begin(), restores.end());
    return report_notes(project::recovery_diagnostics(0, restores), jsonl);
  });
  TARVIX_TRY(project::load_project_config(project.root));
  return *std::move(entered);
}

void report_interrupted_exports(project::ResolvedProject& project, bool jsonl) {
  std::vector<std::string> notes = project::interrupted_export_notes(project.root);
  if (notes.empty()) return;
  (void)report_notes(project::recovery_diagnostics(0, notes), jsonl);
  project.recovery_warnings.insert(project.recovery_warnings.end(), notes.begin(), notes.end());
}

project::OperationOptions new_cli_operation_options(bool force, bool jsonl) {
  project::OperationOptions options;
  options.event_sink = std::make_shared<CliEventSink>(jsonl);
  options.force = force;
  options.origin = project::EventOrigin::cli;
  return options;
}

Result<void> run_project_operation(const std::filesystem::path& project, project::ProjectCommandRequest request,
                                   project::OperationOptions options, bool jsonl) {
  const auto resolved = TARVIX_TRY(resolve_project_directory(project, jsonl));
  auto outcome = TARVIX_TRY(project::run_mutating_operation(resolved, std::move(request), std::move(options)));
  return report_operation_outcome(std::move(outcome), jsonl);
}

Result<void> run_big_command(BigCommand command, bool force, bool jsonl) {
  return std::visit(BigBodies{force, jsonl}, command);
}

}  // namespace tarvix::cli::big
