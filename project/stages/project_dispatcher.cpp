/*
 * Turns a request variant into the work it names. run_mutating_operation takes the command kind
 * from the request, moves the request into a closure and hands that closure to the executor
 * overload; when the executor calls it, execute_project_command picks the body by the request's
 * type. Two visitors, one for the kind and one for the body, cover the same alternatives, so a new
 * alternative compiles only once both have an overload for it. Two shared slots, the settled
 * evaluations and the exports to publish after the commit, carry results from the body back to the
 * executor.
 */
#include "project/stages/project_dispatcher.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "platform/project_door.hpp"
#include "project/persistence/operation_stage_run.hpp"
#include "project/persistence/project_check.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/stages/compare_stage.hpp"
#include "project/stages/mapping_imports.hpp"
#include "project/stages/normalization_stage.hpp"
#include "project/stages/prepare_stage.hpp"
#include "project/stages/run_possible.hpp"
#include "project/stages/score_stage.hpp"
#include "project/stages/threshold_stage.hpp"

namespace tarvix::project {

namespace {

// A requested comparison mode other than the recorded one is stored before the comparison; once a
// comparison has been committed, only with --force. The executor's rollback restores the old mode
// when the comparison then fails.
Result<void> apply_compare_mode(const platform::OpenFolder& root, CompareMode mode, bool force) {
  ProjectConfig config = TARVIX_TRY(load_project_config(root));
  // Asking for the mode already recorded passes without force even after a committed comparison,
  // and writes nothing.
  if (config.comparison_mode == mode) return {};
  // The manifest of the compare stage is the sign that a comparison was committed; with force it
  // is not even looked up.
  if (!force && platform::entry_exists(stage_manifest_path(root, ProjectStage::compare), true).value_or(false))
    return std::unexpected(
        CoreError::invalid_configuration("changing comparison mode after comparison requires global --force"));
  // Only the mode changes: the rest of the record goes back as it was loaded.
  config.comparison_mode = mode;
  return write_project_config_file(root, config);
}

struct CommandKinds {
  ProjectCommand operator()(const request::Prepare&) const { return ProjectCommand::prepare; }
  ProjectCommand operator()(const request::Normalize&) const { return ProjectCommand::normalize; }
  ProjectCommand operator()(const request::ApproveThresholds&) const { return ProjectCommand::approve_thresholds; }
  // One selection and a list of them run under the same kind; only their bodies differ.
  ProjectCommand operator()(const request::ImportGeneMap&) const { return ProjectCommand::import_gene_maps; }
  ProjectCommand operator()(const request::ImportGeneMaps&) const { return ProjectCommand::import_gene_maps; }
  ProjectCommand operator()(const request::ImportClusters&) const { return ProjectCommand::import_clusters; }
  ProjectCommand operator()(const request::Score&) const { return ProjectCommand::score; }
  ProjectCommand operator()(const request::Compare&) const { return ProjectCommand::compare; }
  ProjectCommand operator()(const request::RunPossible&) const { return ProjectCommand::run_possible; }
  ProjectCommand operator()(const request::Repair&) const { return ProjectCommand::repair; }
  ProjectCommand operator()(const request::ConfigureCalculations&) const {
    return ProjectCommand::configure_calculations;
  }
};

// One body per request; the ones without a body here yet fall to the catch-all.
struct CommandBodies {
  // The visitor is built by position in execute_project_command, so the order of these fields must
  // match the order there. The references make it valid only during that call.
  const platform::OpenFolder& root;
  std::optional<std::uint64_t> threads;
  bool force;
  const std::shared_ptr<OperationContext>& context;
  // This pointer and the next may be null, their default in execute_project_command; the bodies
  // pass them on without reading them.
  std::optional<std::vector<StageEvaluation>>* settled;
  std::vector<CommittedExport>* after_commit;

  // The prepare and import bodies wrap the context in an OperationStageRun of their own; the stage
  // bodies hand the shared context on as it is.
  Result<void> operator()(const request::Prepare& prepare) const {
    OperationStageRun operation(context);
    std::optional<std::filesystem::path> failed_manifest;
    // The callee reports the manifest through the pointer; if it is still empty after a failure,
    // the error goes back with no note added.
    Result<void> prepared = prepare_project_inputs(root, prepare.prepare, force, operation, &failed_manifest);
    // Kept as data in the failure's event: the next step names the manifest the user gave to mend.
    if (!prepared && failed_manifest) {
      FailedInput manifest;
      manifest.file = failed_manifest->native();
      manifest.problem = prepared.error().message();
      note_failed_inputs(*context, {std::move(manifest)});
    }
    // Noting the manifest does not alter the result: the caller gets the error of the preparation
    // itself.
    return prepared;
  }
  Result<void> operator()(const request::Normalize& normalize) const {
    return run_normalize_stage(root, normalize.export_z_audit, threads, force, context, EarlierStages::check,
                               after_commit);
  }
  Result<void> operator()(const request::ApproveThresholds& approve) const {
    return run_thresholds_stage(root, approve.approval, force, context);
  }
  Result<void> operator()(const request::ImportGeneMap& import) const {
    OperationStageRun operation(context);
    return import_gene_map_input(root, import.selection, force, operation);
  }
  Result<void> operator()(const request::ImportGeneMaps& import) const {
    OperationStageRun operation(context);
    return import_gene_map_selection(root, import.selections, force, operation);
  }
  // replace_existing comes from the request and force from the operation's options; both are
  // passed on, and neither stands in for the other here.
  Result<void> operator()(const request::ImportClusters& import) const {
    OperationStageRun operation(context);
    return import_cluster_assignments(root, import.input, import.replace_existing, force, operation);
  }
  Result<void> operator()(const request::Score& score) const {
    return run_score_stage(root, score.export_json, force, context, EarlierStages::check, after_commit);
  }
  Result<void> operator()(const request::Compare& compare) const {
    // This must come first: run_compare_stage takes no mode, so a requested one reaches it only
    // through the stored project settings. Without a requested mode the recorded one stays.
    if (compare.mode) TARVIX_TRY(apply_compare_mode(root, *compare.mode, force));
    return run_compare_stage(root, force, context);
  }
  Result<void> operator()(const request::RunPossible&) const {
    return run_possible_stages(root, threads, force, context, settled);
  }
  // The executor has already rolled back abandoned work, and the command settled what killed exports
  // left; what is left is to prove the last committed state whole, at full depth. No record is
  // written either way.
  Result<void> operator()(const request::Repair&) const { return validate_project_stages(root, true); }
  Result<void> operator()(const request::ConfigureCalculations& configure) const {
    return configure_calculations(root, configure.fixes);
  }
};

}  // namespace

ProjectCommand project_command_kind(const ProjectCommandRequest& request) { return std::visit(CommandKinds{}, request); }

Result<void> execute_project_command(const platform::OpenFolder& root, ProjectCommandRequest request,
                                     std::optional<std::uint64_t> threads, bool force,
                                     const std::shared_ptr<OperationContext>& context,
                                     std::optional<std::vector<StageEvaluation>>* settled,
                                     std::vector<CommittedExport>* after_commit) {
  // The request is this function's own copy and the visitor lasts until the visit returns, so the
  // references the bodies take stay valid while they run.
  return std::visit(CommandBodies{root, threads, force, context, settled, after_commit}, request);
}

Result<OperationOutcome> run_mutating_operation(const ResolvedProject& project, ProjectCommandRequest request,
                                                OperationOptions options) {
  // Read before the request is moved into the closure below, which leaves this one moved from.
  const ProjectCommand command = project_command_kind(request);
  // Shared between the closure and the executor, so the slot lives as long as either needs it. The
  // inner optional tells "no evaluations were left" from an empty list of them.
  const SettledEvaluations settled = std::make_shared<std::optional<std::vector<StageEvaluation>>>();
  const CommittedExports after_commit = std::make_shared<std::vector<CommittedExport>>();
  // The closure is mutable because it moves the request out when it runs, so it can serve one call
  // only. Its options parameter hides the outer one: threads and force come from what the executor
  // passes in.
  CommandBody body = [request = std::move(request), settled, after_commit](
                         const platform::OpenFolder& root, const OperationOptions& options,
                         const std::shared_ptr<OperationContext>& context) mutable {
    // An unset thread count stays unset all the way to the stages; no default is filled in here.
    std::optional<std::uint64_t> threads;
    if (options.threads) threads = *options.threads;
    return execute_project_command(root, std::move(request), threads, options.force, context, settled.get(),
                                   after_commit.get());
  };
  // Calls the overload that takes a command kind and a body, not this function again. Moving the
  // options here is fine for the body, which captured none of them.
  return run_mutating_operation(project, command, std::move(body), std::move(options), settled, after_commit);
}

}  // namespace tarvix::project
