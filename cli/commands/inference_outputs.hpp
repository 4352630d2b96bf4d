// The result files of the downstream inference commands: the small-screen result with the settings it
// was computed with, and the interaction result; both compact JSON written by the flat output write,
// members in declaration order, reals that are absent or not finite as null. The group-comparison
// list they share is written by one field writer.
// Thread-safety: stateless functions; each call owns its file and writer.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "core/inference/group_comparison.hpp"
#include "core/inference/interaction.hpp"
#include "core/inference/small_screen.hpp"
#include "platform/core_error.hpp"
#include "platform/json_writer.hpp"

namespace tarvix::cli {

// One member `key` of the open object: an array of the group inferences, each with its comparisons.
void write_json_field_group_inferences(platform::JsonWriter& writer, std::string_view key,
                                       std::span<const core::GroupInference> inferences);

Result<void> write_small_screen_result_json(const std::filesystem::path& output, bool force,
                                            const core::SmallScreenResult& result);

Result<void> write_interaction_result_json(const std::filesystem::path& output, bool force,
                                           const core::InteractionResult& result);

}  // namespace tarvix::cli
