// The JSON text of the status snapshot, in the pretty layout of `status --json` or the compact one an
// outcome line embeds: members in record order, absent optional values as null (a diagnostic's path,
// plate and coordinate left out instead), enumerations by their snake_case names. The member writers
// each write one key and its value into the object being written.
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

// One member of each value form.
void write_text_member(platform::JsonWriter& writer, std::string_view key, std::string_view text);
void write_optional_text_member(platform::JsonWriter& writer, std::string_view key,
                                const std::optional<std::string>& text);
Result<void> write_path_member(platform::JsonWriter& writer, std::string_view key, const std::filesystem::path& path);
Result<void> write_optional_path_member(platform::JsonWriter& writer, std::string_view key,
                                        const std::optional<std::filesystem::path>& path);
void write_bool_member(platform::JsonWriter& writer, std::string_view key, bool value);
void write_unsigned_member(platform::JsonWriter& writer, std::string_view key, std::uint64_t value);
void write_optional_unsigned_member(platform::JsonWriter& writer, std::string_view key,
                                    const std::optional<std::uint64_t>& value);
void write_timestamp_member(platform::JsonWriter& writer, std::string_view key, unsigned __int128 value);
void write_text_list_member(platform::JsonWriter& writer, std::string_view key, std::span<const std::string> texts);
void write_profile_member(platform::JsonWriter& writer, std::string_view key, core::AnalysisProfile profile);

}  // namespace tarvix::project
