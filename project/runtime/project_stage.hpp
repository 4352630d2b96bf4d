// The five guided stages, in the order they run, with the names files and events give them and the
// name messages print them by.
// Thread-safety: constant tables; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvix::project {

enum class ProjectStage : std::uint8_t { prepare, normalize, thresholds, score, compare };

inline constexpr std::array<ProjectStage, 5> all_project_stages = {
    ProjectStage::prepare, ProjectStage::normalize, ProjectStage::thresholds, ProjectStage::score,
    ProjectStage::compare};

// "prepare", "normalize", ...: the stage in events, snapshots and "provenance/{stage}.json".
inline constexpr std::array<std::string_view, 5> project_stage_texts = {"prepare", "normalize", "thresholds",
                                                                         "score", "compare"};
constexpr std::string_view project_stage_text(ProjectStage stage) {
  return project_stage_texts[static_cast<std::size_t>(stage)];
}

// "Prepare", "Normalize", ...: the stage as messages that print its structured form show it.
constexpr std::string_view debug_project_stage(ProjectStage stage) {
  constexpr std::array<std::string_view, 5> names = {"Prepare", "Normalize", "Thresholds", "Score", "Compare"};
  return names[static_cast<std::size_t>(stage)];
}

}  // namespace tarvix::project
