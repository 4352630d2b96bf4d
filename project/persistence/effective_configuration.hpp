// What each stage's results depend on among the project's settings: the stage's effective
// configuration and its hash (which the currency check compares), a hash per result component with
// the constant table of which component is derived from which, and the compatibility deviations
// (calculation fixes whose values differ from what the project's profile prescribes).
// Hashes are the lower-case hexadecimal SHA-256 of the canonical compact text (canonical_json), so a
// hash changes exactly when a setting the stage or component depends on changes, whatever the order
// of the keys in the project file.
// Thread-safety: stateless functions of their arguments.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/json_value.hpp"
#include "project/persistence/project_config.hpp"
#include "project/runtime/project_stage.hpp"

namespace tarvix::project {

// The resampling count of the thresholds stage's reproducibility intervals; recorded, not configurable.
inline constexpr std::uint64_t kBootstrapResamples = 100;

// The settings `stage` depends on, as one object with its keys in byte order. A recorded prepare
// request's path that is not UTF-8 fails with "path contains invalid UTF-8 characters"; a setting
// that is not finite with InternalInvariant (a loaded project never holds either).
Result<platform::JsonValue> effective_configuration_for_stage(const ProjectConfig& config, ProjectStage stage);
Result<std::string> stage_configuration_hash(const ProjectConfig& config, ProjectStage stage);

// Component name to the hash of its settings; empty for prepare.
Result<std::map<std::string, std::string>> compute_component_configuration_hashes(const ProjectConfig& config,
                                                                                  ProjectStage stage);
// Component name to the names of what it is derived from, in the table's order; empty for prepare.
std::map<std::string, std::vector<std::string>> component_dependencies_for_stage(ProjectStage stage);

// "{setting}={value}" for each deviation, in the order the checks run.
std::vector<std::string> list_compatibility_deviations(const ProjectConfig& config);

}  // namespace tarvix::project
