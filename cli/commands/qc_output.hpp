// The two files of the flat `qc` command. The compact summary is streamed list by list, each list's
// records turned into text in fixed blocks and written in order, every object's keys in the order its
// record declares its fields; the observations document is built as one
// value (Z-score QC with every observation, plate Mann-Whitney QC with every compared pair, condition
// statistics, source hash) whose keys come out in byte order at every depth. Both forms share one
// description of each QC record, so a record reads alike in both but for the order of its keys:
// "assessment" of a plate without an assessment and "detail" of a condition row without a detail are
// left out, a plate key's absent detail is null, a NaN or infinite real is null.
// Thread-safety: stateless functions over caller-owned records, writers and values; the summary's
// blocks are formatted on the worker pool the calling thread works in.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "core/qc/components.hpp"
#include "platform/core_error.hpp"
#include "platform/json_value.hpp"
#include "platform/json_writer.hpp"

namespace tarvix::cli {

// The summary form by the flat output write (an existing file is refused unless `force`).
Result<void> write_qc_summary_json(const std::filesystem::path& output, bool force, const core::FlatQcSummary& summary);

// Streaming field writers of the summary's settings and suggestions. The settings objects leave absent
// optional switches out; a threshold that is not finite fails with InternalInvariant.
Result<void> write_json_field_z_configuration(platform::JsonWriter& writer, const core::ZQcConfig& config);
void write_json_field_plate_configuration(platform::JsonWriter& writer, const core::PlateQcConfig& config);
void write_json_field_threshold_suggestions(platform::JsonWriter& writer,
                                            std::span<const core::QcThresholdSuggestion> suggestions);

// Value builders of the observations document. They fail only on a diagnostic whose path is not UTF-8.
Result<platform::JsonValue> serialize_z_qc_value(const core::ZQcResult& result);
Result<platform::JsonValue> serialize_plate_mann_whitney_value(const core::PlateQcResult& result);
platform::JsonValue serialize_condition_variance_value(std::span<const core::ConditionStatistics> rows);

// The observations document: "condition", "plate", "source_hash" and "z".
Result<platform::JsonValue> build_qc_observations_document(const core::ZQcResult& z, const core::PlateQcResult& plate,
                                                           std::span<const core::ConditionStatistics> conditions,
                                                           std::string_view source_hash);

}  // namespace tarvix::cli
