// The project command dispatcher: the body of every mutating project operation except creation. One
// request names the stage, input import or settings change to run; the executor overload below runs
// it as one locked operation (inside one transaction over the project, so a failed body leaves the
// project as it was).
// Thread-safety: runs on the operation's thread under its exclusive lock; keeps no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/project_config.hpp"
#include "project/stages/mutating_operation.hpp"
#include "project/runtime/operation_context.hpp"
#include "project/stages/calculation_settings.hpp"
#include "project/stages/gene_map_selection.hpp"
#include "project/read_model/threshold_values.hpp"

namespace tarvix::project {

namespace request {

struct Prepare {
  PrepareRequest prepare;
};
struct Normalize {
  std::optional<std::filesystem::path> export_z_audit;
};
struct ApproveThresholds {
  ThresholdApproval approval;
};
struct ImportGeneMap {
  GeneMapSelection selection;
};
struct ImportGeneMaps {
  std::vector<GeneMapSelection> selections;
};
struct ImportClusters {
  std::filesystem::path input;
  bool replace_existing = false;
};
struct Score {
  bool export_json = false;
};
struct Compare {
  std::optional<CompareMode> mode;
};
struct RunPossible {};
struct Repair {};
struct ConfigureCalculations {
  CalculationFixes fixes;
};

}  // namespace request

// In this order; each variant runs under the command kind of project_command_kind.
using ProjectCommandRequest =
    std::variant<request::Prepare, request::Normalize, request::ApproveThresholds, request::ImportGeneMap,
                 request::ImportGeneMaps, request::ImportClusters, request::Score, request::Compare,
                 request::RunPossible, request::Repair, request::ConfigureCalculations>;

// The command under which the executor runs and reports the request.
ProjectCommand project_command_kind(const ProjectCommandRequest& request);

// Runs the request's body. `force` goes unchanged to every body; `threads` only to the bodies that
// normalize (Normalize, RunPossible). Every error of a body is returned unchanged. RunPossible leaves
// in `settled`, when given, the stage evaluations it made after its last stage. Normalize and Score
// leave their exports (the Z audit, the score's JSON) in `after_commit`, to be published once the
// body's changes are committed; without it such a request fails before it runs.
Result<void> execute_project_command(const platform::OpenFolder& root, ProjectCommandRequest request,
                                     std::optional<std::uint64_t> threads, bool force,
                                     const std::shared_ptr<OperationContext>& context,
                                     std::optional<std::vector<StageEvaluation>>* settled = nullptr,
                                     std::vector<CommittedExport>* after_commit = nullptr);

// The executor over a request: run_mutating_operation under the request's command kind, with
// execute_project_command as the body and its exports published after the commit.
Result<OperationOutcome> run_mutating_operation(const ResolvedProject& project, ProjectCommandRequest request,
                                                OperationOptions options);

}  // namespace tarvix::project
