#include "project/stages/run_possible.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include "core/gene_map/gene_map.hpp"
#include "platform/project_door.hpp"
#include "platform/paths.hpp"
#include "platform/workers.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/persistence/stage_states.hpp"
#include "project/runtime/message_path.hpp"
#include "project/runtime/transaction.hpp"
#include "project/stages/compare_stage.hpp"
#include "project/stages/mutating_operation.hpp"
#include "project/stages/normalization_stage.hpp"
#include "project/stages/run_possible_plan.hpp"
#include "project/stages/score_stage.hpp"
#include "project/stages/stage_adapters.hpp"

namespace tarvix::project {

namespace {

namespace fs = std::filesystem;

// "[]" and a line feed, the placeholder project creation writes, is far below this; any real
// assignment of one gene to one cluster is above it.
constexpr std::uint64_t smallest_cluster_file = 14;

// The states of the stages; the evaluations they come from are kept in `settled`, when given.
Result<StageStateList> read_stage_states(const platform::OpenFolder& root,
                                         std::optional<std::vector<StageEvaluation>>* settled) {
  const ProjectConfig config = TARVIX_TRY(load_project_config(root));
  std::vector<StageEvaluation> evaluations = TARVIX_TRY(evaluate_stage_states(root, config, /*deep=*/false));
  StageStateList states = stage_states_of(evaluations);
  if (settled != nullptr) *settled = std::move(evaluations);
  return states;
}

// Each stage gets a folder of its own, so a leftover of one stage's commit can never stand in the way
// of the next stage's commit and roll that stage back. A stage that fails or is cancelled is rolled
// back here, before the operation's terminal event, so that what the rollback moved into quarantine,
// or its own error, reaches the user.
Result<void> run_stage_in_transaction(const platform::OpenFolder& root, OperationContext& context, ProjectStage stage,
                                      const std::function<Result<void>()>& run_stage,
                                      std::optional<std::vector<StageEvaluation>>* settled) {
  // What was evaluated before the stage no longer describes the project.
  if (settled != nullptr) settled->reset();
  const std::string name = fmt::format("{}-{}", context.operation_id(), project_stage_text(stage));
  OperationTransaction transaction = TARVIX_TRY(begin_operation_transaction(root, name));
  Result<void> ran = run_stage();
  if (ran) ran = commit_or_keep_operation_transaction(transaction);
  if (!ran) (void)roll_back_and_report(context, std::move(transaction));
  return ran;
}

// The gene map the score stage will use, read once here: none when it is unreadable or empty, which
// calls for the gene-map notice. A map only the hashing read refuses (it holds the file whole, within
// a bound) is left for the stage to read, so the stage reports that failure as before.
struct GeneMapCheck {
  bool has_entries = false;
  std::optional<core::HashedGeneMap> read;
};

GeneMapCheck check_gene_map(const platform::Location& path) {
  auto hashed = core::read_gene_map_with_hash(path, core::AnalysisContext{core::CancelFlag(), nullptr});
  if (hashed) {
    const bool has_entries = !hashed->entries.empty();
    return GeneMapCheck{has_entries, std::move(*hashed)};
  }
  const auto entries = core::read_gene_map_uncancellable(path);
  return GeneMapCheck{entries && !entries->empty(), std::nullopt};
}

bool cluster_file_holds_assignments(const platform::Location& path) {
  const auto status = platform::status_through_door(path, true);
  if (!status || !S_ISREG(status->st_mode)) return false;
  return static_cast<std::uint64_t>(status->st_size) >= smallest_cluster_file;
}

Result<void> notice_at(OperationContext& context, std::string text) {
  return emit_operation_message(context, EventSeverity::info, std::move(text));
}


// The stages that can run, each committed in turn; `committed` ends naming those that were.
Result<void> run_stages_in_order(const platform::OpenFolder& root, std::optional<std::uint64_t> threads, bool force,
                                 const std::shared_ptr<OperationContext>& context,
                                 std::optional<std::vector<StageEvaluation>>* settled,
                                 std::vector<ProjectStage>& committed) {
  const auto outputs_present = [&](ProjectStage stage) { return stage_outputs_present(root, stage); };
  const platform::Location gene_map = registered_artifact_path(root, ArtifactKind::GeneMapInput);

  // Score can only be due with a thresholds manifest in place; then the gene map it needs is read
  // beside the first judgement of the stages, which does not read it. Once score has a manifest it is
  // seldom due again (a compare run follows it), and a map of a whole screen is not read for nothing:
  // it is read when the judgement finds score due.
  const auto manifest_present = [&](ProjectStage stage) {
    return platform::entry_exists(stage_manifest_path(root, stage), true).value_or(false);
  };
  const bool score_may_be_due = manifest_present(ProjectStage::thresholds) && !manifest_present(ProjectStage::score);
  std::optional<Result<StageStateList>> first_states;
  std::optional<GeneMapCheck> gene_map_read_early;
  platform::WorkerPool::shared_default().for_each_index(score_may_be_due ? 2 : 1, [&](std::size_t task) {
    if (task == 0)
      first_states.emplace(read_stage_states(root, settled));
    else
      gene_map_read_early.emplace(check_gene_map(gene_map));
  });
  StageStateList states = TARVIX_TRY(std::move(*first_states));
  switch (TARVIX_TRY(decide_run_step(states, RunReading::start, outputs_present))) {
    case RunStep::stop_outputs_need_updating:
      return emit_operation_info_message(*context,
                                         "project outputs need updating before automatic execution can continue");
    case RunStep::stop_prepare_required:
      return emit_operation_info_message(*context,
                                         "prepared inputs are required before automatic execution can continue");
    case RunStep::run_normalize:
      // The states just read judged prepare current, and nothing has been written since.
      TARVIX_TRY(run_stage_in_transaction(root, *context, ProjectStage::normalize, [&] {
        return run_normalize_stage(root, std::nullopt, threads, force, context, EarlierStages::judged_current);
      }, settled));
      committed.push_back(ProjectStage::normalize);
      // Only a stage that ran can have changed the states; the operation's lock keeps other mutations out.
      states = TARVIX_TRY(read_stage_states(root, settled));
      gene_map_read_early.reset();
      break;
    default:
      break;
  }

  const RunStep after_normalize = TARVIX_TRY(decide_run_step(states, RunReading::after_normalize, outputs_present));
  if (after_normalize == RunStep::stop_thresholds_not_approved) {
    return emit_operation_info_message(
        *context, "threshold review and explicit approval are required; Tarvix will not choose thresholds automatically");
  }
  if (after_normalize == RunStep::score_due) {
    GeneMapCheck checked = gene_map_read_early ? std::move(*gene_map_read_early) : check_gene_map(gene_map);
    if (!checked.has_entries) {
      return notice_at(*context, fmt::format("a nonempty gene map is required at {}", canonical_in_message(gene_map)));
    }
    TARVIX_TRY(run_stage_in_transaction(root, *context, ProjectStage::score, [&]() -> Result<void> {
      if (!checked.read) return run_score_stage(root, /*export_json=*/false, force, context, EarlierStages::judged_current);
      return run_score_stage(root, /*export_json=*/false, force, context, *std::move(checked.read),
                             EarlierStages::judged_current);
    }, settled));
    committed.push_back(ProjectStage::score);
    states = TARVIX_TRY(read_stage_states(root, settled));
  }

  if (TARVIX_TRY(decide_run_step(states, RunReading::after_score, outputs_present)) == RunStep::finished) return {};
  const platform::Location clusters = registered_artifact_path(root, ArtifactKind::ClusterInput);
  if (!cluster_file_holds_assignments(clusters)) {
    return notice_at(*context, fmt::format("cluster assignments are required at {}", canonical_in_message(clusters)));
  }
  // Compare is due whenever it is not complete; only a score judged complete vouches for the stages before.
  const EarlierStages earlier = TARVIX_TRY(find_stage_state(states, ProjectStage::score)) == StageState::complete
                                    ? EarlierStages::judged_current
                                    : EarlierStages::check;
  return run_stage_in_transaction(root, *context, ProjectStage::compare,
                                  [&] { return run_compare_stage(root, force, context, earlier); }, settled);
}

}  // namespace

// A stop after a stage committed keeps that stage: the error says which stages' changes stand.
Result<void> run_possible_stages(const platform::OpenFolder& root, std::optional<std::uint64_t> threads, bool force,
                                 const std::shared_ptr<OperationContext>& context,
                                 std::optional<std::vector<StageEvaluation>>* settled) {
  std::vector<ProjectStage> committed;
  Result<void> ran = run_stages_in_order(root, threads, force, context, settled, committed);
  if (!ran) return std::unexpected(stages_changes_kept(ran.error(), committed));
  return ran;
}

}  // namespace tarvix::project
