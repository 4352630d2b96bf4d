// The JSON text of the status snapshot, in the pretty layout of `status --json` or the compact one an
// outcome line embeds: members in record order, absent optional values as null (a diagnostic's path,
// plate and coordinate left out instead), enumerations by their snake_case names.
// Failures: a path that is not valid UTF-8 stops the write with "path contains invalid UTF-8
// characters"; the caller discards the partly written buffer.
// Thread-safety: stateless; a writer belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/domain/diagnostic.hpp"
#include "core/settings/analysis_profile.hpp"
#include "platform/core_error.hpp"
#include "platform/json_writer.hpp"
#include "project/read_model/project_snapshot.hpp"

namespace tarvix::project {

Result<void> write_project_snapshot_json(const ProjectSnapshot& snapshot, platform::JsonWriter& writer);
// The settings object alone: the snapshot's first member, or a whole document of its own.
void write_calculation_settings_json(const CalculationSettings& settings, platform::JsonWriter& writer);

void write_input_summary_json(const InputSummary& summary, platform::JsonWriter& writer);
Result<void> write_stage_statuses_json(std::span<const StageStatus> stages, platform::JsonWriter& writer);
Result<void> write_artifact_statuses_json(std::span<const ArtifactStatus> artifacts, platform::JsonWriter& writer);
Result<void> write_snapshot_diagnostics_json(std::span<const core::Diagnostic> diagnostics, platform::JsonWriter& writer);
Result<void> write_next_actions_json(std::span<const NextAction> actions, platform::JsonWriter& writer);
void write_active_operation_json(const std::optional<OperationEvent>& event, platform::JsonWriter& writer);
void write_component_states_json(const std::map<std::string, std::string>& states, platform::JsonWriter& writer);

// The profile member, by the profile's file text; the other members are the platform's
// (write_text_member and its kin).
void write_profile_member(platform::JsonWriter& writer, std::string_view key, core::AnalysisProfile profile);

}  // namespace tarvix::project
