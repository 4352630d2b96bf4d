// The JSON encodings of the flat commands' documents, in their two forms:
//   - streaming: a record is written field by field straight into a JsonWriter, keys in the order the
//     record declares its fields (the `write_json_field_*` writers below; whole records through the
//     domain and settings writers they call);
//   - value: the document is first built as a JsonValue whose objects hold their keys in ascending byte
//     order (the `serialize_value_field_*` builders), then written compact or pretty.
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
// Each writes one member (key, then value) of the object the writer has open.

void write_json_field_str(platform::JsonWriter& writer, std::string_view key, std::string_view text);
// An absent text is null.
void write_json_field_optional_string(platform::JsonWriter& writer, std::string_view key,
                                      const std::optional<std::string>& text);
void write_json_field_bool(platform::JsonWriter& writer, std::string_view key, bool value);
void write_json_field_u64(platform::JsonWriter& writer, std::string_view key, std::uint64_t value);
// NaN and the infinities are null; so is an absent real.
void write_json_field_f64(platform::JsonWriter& writer, std::string_view key, double value);
void write_json_field_optional_f64(platform::JsonWriter& writer, std::string_view key, std::optional<double> value);
void write_json_field_u32(platform::JsonWriter& writer, std::string_view key, std::uint32_t value);
void write_json_field_u16(platform::JsonWriter& writer, std::string_view key, std::uint16_t value);
// `path_bytes` as the operating system gives them (a std::filesystem::path's native()).
Result<void> write_json_field_path(platform::JsonWriter& writer, std::string_view key, std::string_view path_bytes);
void write_json_field_string_list(platform::JsonWriter& writer, std::string_view key,
                                  const std::vector<std::string>& texts);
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

// ---- Value field builders ---------------------------------------------------------------------
// Each puts one member into an object built for the value form, at its place in byte order; a key
// already present has its value replaced.

void put_json_member(platform::JsonObject& object, std::string_view key, platform::JsonValue value);

void serialize_value_field_str(platform::JsonObject& object, std::string_view key, std::string_view text);
void serialize_value_field_optional_string(platform::JsonObject& object, std::string_view key,
                                           const std::optional<std::string>& text);
void serialize_value_field_bool(platform::JsonObject& object, std::string_view key, bool value);
// NaN and the infinities are null.
void serialize_value_field_f64(platform::JsonObject& object, std::string_view key, double value);
void serialize_value_field_optional_f64(platform::JsonObject& object, std::string_view key,
                                        std::optional<double> value);
void serialize_value_field_u64(platform::JsonObject& object, std::string_view key, std::uint64_t value);
void serialize_value_field_optional_u64(platform::JsonObject& object, std::string_view key,
                                        std::optional<std::uint64_t> value);
void serialize_value_field_u32(platform::JsonObject& object, std::string_view key, std::uint32_t value);
void serialize_value_field_u16(platform::JsonObject& object, std::string_view key, std::uint16_t value);
Result<void> serialize_value_field_path(platform::JsonObject& object, std::string_view key,
                                        std::string_view path_bytes);
void serialize_value_field_string_list(platform::JsonObject& object, std::string_view key,
                                       const std::vector<std::string>& texts);
void serialize_value_field_missing_policy(platform::JsonObject& object, std::string_view key,
                                          core::MissingValuePolicy policy);
void serialize_value_field_plate_key(platform::JsonObject& object, std::string_view key, const core::PlateKey& plate);

void serialize_value_field_condition(platform::JsonObject& object, std::string_view condition);
void serialize_value_field_batch(platform::JsonObject& object, std::string_view batch);
void serialize_value_field_kind(platform::JsonObject& object, std::string_view kind);
void serialize_value_field_profile(platform::JsonObject& object, core::AnalysisProfile profile);
void serialize_value_field_coordinate_policy(platform::JsonObject& object, core::CoordinatePolicy policy);
void serialize_value_field_undefined_edge(platform::JsonObject& object, core::UndefinedEdgePolicy policy);
void serialize_value_field_edge_intersection(platform::JsonObject& object, core::EdgeIntersection intersection);
void serialize_value_field_limits(platform::JsonObject& object, const core::ImportLimits& limits);
Result<void> serialize_value_field_diagnostics(platform::JsonObject& object,
                                               std::span<const core::Diagnostic> diagnostics);

// ---- Whole-record value builders --------------------------------------------------------------
// The settings records have theirs beside them: roro_config_to_json_value,
// serialize_normalization_config_value, serialize_s_score_config_value.

// Plate keys, coordinates and diagnostics have theirs in core/domain/domain_json.
platform::JsonValue serialize_analysis_profile_value(core::AnalysisProfile profile);

}  // namespace tarvix::cli
