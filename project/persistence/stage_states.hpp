// The state of each guided stage, derived on demand from the stage manifests and the project file
// and never stored; the constant definition of each stage (the records it reads, the phase and label
// that announce it); and whether a stage has left output records on disk.
// Evaluation reads manifests and, by stamps or under the deep flag by content, the files they record;
// it writes nothing, and any error ends it without a partial list.
// Thread-safety: stateless; the stamp checks use the shared worker pool.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/runtime/project_stage.hpp"
#include "project/persistence/project_config.hpp"
#include "project/persistence/stage_currency.hpp"

namespace tarvix::project {

enum class StageState : std::uint8_t { not_ready, ready, complete, stale, failed };

// "not_ready", "ready", "complete", "stale", "failed".
std::string_view stage_state_text(StageState state);

struct StageDefinition {
  std::span<const ArtifactId> records;  // what the stage reads, in the order its commit records them
  std::string_view phase;               // of the step event that opens the stage
  std::string_view label;               // that event's message
  ProjectStage stage;
};

const StageDefinition& stage_definition(ProjectStage stage);

struct StageEvaluation {
  std::optional<LoadedStageManifest> manifest;  // none when the stage has no manifest
  StageState state;
  ProjectStage stage;
  // Prepare only, when stale because the project was moved or copied after an older version prepared
  // it: the root its plate list still names the plate files under (find_moved_project_origin).
  std::optional<std::filesystem::path> moved_from{};
  // When examined and found stale: the first thing found no longer as recorded.
  std::optional<StageMismatch> mismatch{};
};

using StageStateList = std::vector<std::pair<ProjectStage, StageState>>;

// The five stages in order: not_ready without a manifest (ready when the stage before is complete),
// complete while the manifest still describes the project and every earlier stage is complete, stale
// otherwise (without examining it when an earlier stage is not complete). Prepare is never made ready
// here. Errors of loading or checking a manifest end the evaluation.
Result<std::vector<StageEvaluation>> evaluate_stage_states(const platform::OpenFolder& root,
                                                           const ProjectConfig& config, bool deep);
Result<StageStateList> list_stage_states(const platform::OpenFolder& root, const ProjectConfig& config, bool deep);
// The state of each evaluated stage, in their order.
StageStateList stage_states_of(const std::vector<StageEvaluation>& evaluations);
// The state paired with `stage`, or InternalInvariant "project stage {Debug name} has no calculated state".
Result<StageState> find_stage_state(const StageStateList& states, ProjectStage stage);

// Whether running `stage` again would replace results. Prepare: "inputs/plates.json" exists and is not
// an empty JSON array (a file that cannot be read or parsed as an array counts). Other stages: any
// registered record the stage owns exists. Never fails: other file-system errors count as absent.
bool stage_outputs_present(const platform::OpenFolder& root, ProjectStage stage);

}  // namespace tarvix::project
