// The JSON encodings of the flat commands' documents, in their two forms:
//   - streaming: a record is written member by member straight into a JsonWriter, keys in the order the
//     record declares its fields (the platform's member writers, write_text_member and its kin, and the
//     `write_json_field_*` writers below for the flat commands' own fields; whole records through the
//     domain and settings writers they call);
//   - value: the document is first built as a JsonValue whose objects hold their keys in ascending byte
//     order (put_json_member, with the values of the domain and settings builders), then written
//     compact or pretty.
// Both forms write the same scalars and enumeration words with the flat number layout ("0.0", "-0.0",
// "2.0", "0.00001", "1e16", "1.5e-7"; NaN and the infinities as null). A path whose bytes are not
// UTF-8 fails the write with "path contains invalid UTF-8 characters" before its key is written.
// Thread-safety: stateless functions over caller-owned writers and values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/dataset.hpp"
#include "core/domain/diagnostic.hpp"
#include "core/domain/plate_key.hpp"
#include "core/settings/analysis_profile.hpp"
#include "core/settings/import_settings.hpp"
#include "core/settings/normalization_settings.hpp"
#include "platform/core_error.hpp"
#include "platform/json_value.hpp"
#include "platform/json_writer.hpp"

namespace tarvix::cli {

// Compact, flat number layout: every streamed document of the flat commands starts from this writer.
platform::JsonWriter flat_json_writer();
// The compact text of a value-form document, keys in ascending byte order at every depth.
std::string flat_json_value_text(const platform::JsonValue& value);

// ---- Streaming field writers ------------------------------------------------------------------
// Each writes one member (key, then value) of the object the writer has open; the members of plain
// texts, numbers, flags, lists and paths are the platform's (write_text_member and its kin).

void write_json_field_missing_policy(platform::JsonWriter& writer, std::string_view key,
                                     core::MissingValuePolicy policy);
void write_json_field_plate_key(platform::JsonWriter& writer, std::string_view key, const core::PlateKey& plate);

void write_json_field_condition(platform::JsonWriter& writer, std::string_view condition);
void write_json_field_replicate(platform::JsonWriter& writer, std::string_view replicate);
void write_json_field_source_plate(platform::JsonWriter& writer, std::string_view source_plate);
void write_json_field_set(platform::JsonWriter& writer, std::string_view set);
void write_json_field_stage(platform::JsonWriter& writer, std::string_view stage);
void write_json_field_profile(platform::JsonWriter& writer, core::AnalysisProfile profile);
void write_json_field_coordinate_policy(platform::JsonWriter& writer, core::CoordinatePolicy policy);
void write_json_field_undefined_edge(platform::JsonWriter& writer, core::UndefinedEdgePolicy policy);
void write_json_field_edge_intersection(platform::JsonWriter& writer, core::EdgeIntersection intersection);
void write_json_field_coordinate(platform::JsonWriter& writer, core::Coordinate coordinate);
// Absent dimensions are null.
void write_json_field_dimensions(platform::JsonWriter& writer, const std::optional<core::PlateDimensions>& dimensions);
// An absent configuration is null.
void write_json_field_import_configuration(platform::JsonWriter& writer,
                                           const std::optional<core::RoroConfig>& configuration);
// Every diagnostic's path is checked before the field is begun.
Result<void> write_json_field_diagnostics(platform::JsonWriter& writer, std::span<const core::Diagnostic> diagnostics);
void write_json_field_elapsed_milliseconds(platform::JsonWriter& writer, unsigned __int128 milliseconds);

// ---- Value form --------------------------------------------------------------------------------

// Puts one member into an object built for the value form, at its place in byte order; a key already
// present has its value replaced.
void put_json_member(platform::JsonObject& object, std::string_view key, platform::JsonValue value);

// ---- Whole-record value builders --------------------------------------------------------------
// The settings records have theirs beside them: roro_config_to_json_value,
// serialize_normalization_config_value, serialize_s_score_config_value.

// Plate keys, coordinates and diagnostics have theirs in core/domain/domain_json.
platform::JsonValue serialize_analysis_profile_value(core::AnalysisProfile profile);

}  // namespace tarvix::cli
