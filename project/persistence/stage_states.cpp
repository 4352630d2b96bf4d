/*
 * Works out the state of each stage in one forward pass over the manifests, carrying along whether
 * every earlier stage was complete. A manifest is compared with the project only while that holds;
 * a short second pass then promotes the stage that can run next. The other functions reduce the
 * evaluations to stage and state pairs, look one up, give the fixed definition of a stage, or test
 * for output records on disk.
 */
#include "project/persistence/stage_states.hpp"

#include <string>
#include <variant>

#include <fmt/format.h>

#include "platform/json_reader.hpp"
#include "platform/project_door.hpp"
#include "project/persistence/plate_list.hpp"
#include "project/persistence/record_files.hpp"

namespace tarvix::project {

namespace {

using K = ArtifactKind;

constexpr std::array<ArtifactId, 1> kNormalizeReads = {{{K::PlateInputs}}};
constexpr std::array<ArtifactId, 3> kThresholdsReads = {
    {{K::ImportedCache}, {K::NormalizedCache, Branch::original}, {K::QcSummary, Branch::original}}};
constexpr std::array<ArtifactId, 3> kScoreReads = {
    {{K::NormalizedCache, Branch::original}, {K::NormalizedCache, Branch::curated}, {K::GeneMapInput}}};
constexpr std::array<ArtifactId, 3> kCompareReads = {
    {{K::ProfileCache, Branch::original}, {K::ProfileCache, Branch::curated}, {K::ClusterInput}}};

// Indexed by the numeric value of the stage, so the rows have to follow the enumerators of
// ProjectStage. The spans point into the arrays above, which therefore need static storage.
// Prepare has an empty span: it reads no registered records.
const std::array<StageDefinition, 5> kDefinitions = {{
    {{}, "discover", "checking plate file details", ProjectStage::prepare},
    {kNormalizeReads, "validate", "validating prepared inputs and lineage", ProjectStage::normalize},
    {kThresholdsReads, "preview", "loading quality-control summaries", ProjectStage::thresholds},
    {kScoreReads, "validate", "checking curated data and gene maps", ProjectStage::score},
    {kCompareReads, "validate", "validating profiles and cluster assignments", ProjectStage::compare},
}};

// The plate list counts as output unless it is there and reads as an empty array.
bool plate_list_present(const platform::OpenFolder& root) {
  const auto path = registered_artifact_path(root, ArtifactKind::PlateInputs);
  // A missing list, or one whose existence cannot be determined, counts as no output. From here on
  // the file exists, and a failure to read or parse it counts as output.
  if (!platform::entry_exists(path, true).value_or(false)) return false;
  const auto bytes = read_record_file_bytes(path);
  if (!bytes) return true;
  const auto value = platform::parse_json_value(*bytes);
  if (!value) return true;
  const auto* elements = std::get_if<platform::JsonArray>(&value->data);
  // JSON that is not an array counts as output, as does an array with elements; only [] gives
  // false.
  return elements == nullptr || !elements->empty();
}

}  // namespace

std::string_view stage_state_text(StageState state) {
  // In the order of the StageState enumerators, whose numeric value is the index.
  constexpr std::array<std::string_view, 5> texts = {"not_ready", "ready", "complete", "stale", "failed"};
  return texts[static_cast<std::size_t>(state)];
}

const StageDefinition& stage_definition(ProjectStage stage) { return kDefinitions[static_cast<std::size_t>(stage)]; }

Result<std::vector<StageEvaluation>> evaluate_stage_states(const platform::OpenFolder& root,
                                                           const ProjectConfig& config, bool deep) {
  std::vector<StageEvaluation> evaluations;
  evaluations.reserve(all_project_stages.size());
  bool earlier_complete = true;
  // One collection is handed to the checks of all stages in this pass.
  MatchedStamps matched;
  for (const ProjectStage stage : all_project_stages) {
    // A stage after one that is not complete is stale without being examined, its recorded paths too.
    auto manifest = TARVIX_TRY(load_stage_manifest(
        root, stage, earlier_complete ? RecordedPathCheck::refuse_leading_out : RecordedPathCheck::skip));
    StageState state = StageState::not_ready;
    std::optional<StageMismatch> mismatch;
    if (manifest && earlier_complete) {
      mismatch = TARVIX_TRY(find_stage_manifest_mismatch(root, stage, config, deep, manifest->manifest, &matched));
      state = mismatch ? StageState::stale : StageState::complete;
    } else if (manifest) {
      state = StageState::stale;
    }
    // Once false it stays false: if normalize is stale, each later stage is stale with a manifest
    // and not_ready without one.
    earlier_complete = earlier_complete && state == StageState::complete;
    std::optional<std::filesystem::path> moved_from;
    // Stale is set only where a manifest was loaded, so the dereference holds. It has to come
    // before the manifest is moved into the evaluation below.
    if (stage == ProjectStage::prepare && state == StageState::stale)
      moved_from = TARVIX_TRY(compare_plate_list(root, manifest->manifest)).original_root;
    evaluations.push_back(StageEvaluation{std::move(manifest), state, stage, std::move(moved_from), std::move(mismatch)});
  }
  // Looking at the direct predecessor is enough, because a complete stage implies that all before
  // it are complete. Promotion does not cascade, as ready is not complete: with only prepare
  // complete and no other manifests, normalize becomes ready and the rest stay not_ready.
  for (std::size_t i = 1; i < evaluations.size(); ++i)
    if (evaluations[i].state == StageState::not_ready && evaluations[i - 1].state == StageState::complete)
      evaluations[i].state = StageState::ready;
  return evaluations;
}

Result<StageStateList> list_stage_states(const platform::OpenFolder& root, const ProjectConfig& config, bool deep) {
  return stage_states_of(TARVIX_TRY(evaluate_stage_states(root, config, deep)));
}

StageStateList stage_states_of(const std::vector<StageEvaluation>& evaluations) {
  StageStateList states;
  states.reserve(evaluations.size());
  for (const auto& evaluation : evaluations) states.emplace_back(evaluation.stage, evaluation.state);
  return states;
}

Result<StageState> find_stage_state(const StageStateList& states, ProjectStage stage) {
  for (const auto& [listed, state] : states)
    if (listed == stage) return state;
  return std::unexpected(CoreError::internal_invariant(
      fmt::format("project stage {} has no calculated state", debug_project_stage(stage))));
}

bool stage_outputs_present(const platform::OpenFolder& root, ProjectStage stage) {
  // Prepare is judged by the content of its plate list, since an empty list holds no result to
  // replace.
  if (stage == ProjectStage::prepare) return plate_list_present(root);
  for (const auto& row : registered_artifacts())
    if (row.stage == stage && platform::entry_exists((root / std::string(row.path)), true).value_or(false))
      return true;
  return false;
}

}  // namespace tarvix::project
