#include "cli/output/flat_json.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/domain/domain_json.hpp"
#include "core/settings/settings_enum.hpp"
#include "core/settings/settings_json.hpp"
#include "platform/utf8.hpp"

namespace tarvix::cli {

using platform::JsonArray;
using platform::JsonObject;
using platform::JsonValue;
using platform::JsonWriter;

namespace {

constexpr platform::JsonWriterOptions kFlatCompact{platform::JsonLayout::compact, JsonNumberStyle::flat};

Result<void> check_path_text(std::string_view path_bytes) {
  if (!is_valid_utf8(path_bytes)) return std::unexpected(CoreError::serialization(std::string(kPathNotUtf8Message)));
  return {};
}

Result<void> check_diagnostic_paths(std::span<const core::Diagnostic> diagnostics) {
  for (const auto& diagnostic : diagnostics) {
    if (diagnostic.path) TARVIX_TRY(check_path_text(*diagnostic.path));
  }
  return {};
}

template <typename E>
void write_enum_field(JsonWriter& writer, std::string_view key, E value) {
  write_json_field_str(writer, key, core::settings_enum_text(value));
}

template <typename E>
void put_enum_member(JsonObject& object, std::string_view key, E value) {
  put_json_member(object, key, core::json_enum(value));
}

// A value never holds a NaN or an infinity: they are null.
JsonValue finite_or_null(double value) { return std::isfinite(value) ? JsonValue(value) : JsonValue(); }

JsonValue optional_text_value(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue();
}

}  // namespace

JsonWriter flat_json_writer() { return JsonWriter(kFlatCompact); }

std::string flat_json_value_text(const JsonValue& value) {
  return platform::json_value_text(value, kFlatCompact, platform::JsonKeyOrder::sorted);
}

// ---- Streaming field writers ------------------------------------------------------------------

void write_json_field_str(JsonWriter& writer, std::string_view key, std::string_view text) {
  writer.key(key);
  writer.string(text);
}

void write_json_field_optional_string(JsonWriter& writer, std::string_view key, const std::optional<std::string>& text) {
  writer.key(key);
  if (text) {
    writer.string(*text);
  } else {
    writer.null();
  }
}

void write_json_field_bool(JsonWriter& writer, std::string_view key, bool value) {
  writer.key(key);
  writer.boolean(value);
}

void write_json_field_u64(JsonWriter& writer, std::string_view key, std::uint64_t value) {
  writer.key(key);
  writer.unsigned_integer(value);
}

void write_json_field_f64(JsonWriter& writer, std::string_view key, double value) {
  writer.key(key);
  writer.number(value);
}

void write_json_field_optional_f64(JsonWriter& writer, std::string_view key, std::optional<double> value) {
  writer.key(key);
  if (value) {
    writer.number(*value);
  } else {
    writer.null();
  }
}

void write_json_field_u32(JsonWriter& writer, std::string_view key, std::uint32_t value) {
  write_json_field_u64(writer, key, value);
}

void write_json_field_u16(JsonWriter& writer, std::string_view key, std::uint16_t value) {
  write_json_field_u64(writer, key, value);
}

Result<void> write_json_field_path(JsonWriter& writer, std::string_view key, std::string_view path_bytes) {
  TARVIX_TRY(check_path_text(path_bytes));
  write_json_field_str(writer, key, path_bytes);
  return {};
}

void write_json_field_string_list(JsonWriter& writer, std::string_view key, const std::vector<std::string>& texts) {
  writer.key(key);
  writer.begin_array();
  for (const auto& text : texts) writer.string(text);
  writer.end_array();
}

void write_json_field_missing_policy(JsonWriter& writer, std::string_view key, core::MissingValuePolicy policy) {
  write_enum_field(writer, key, policy);
}

void write_json_field_plate_key(JsonWriter& writer, std::string_view key, const core::PlateKey& plate) {
  writer.key(key);
  core::write_plate_key(writer, plate);
}

void write_json_field_condition(JsonWriter& writer, std::string_view condition) {
  write_json_field_str(writer, "condition", condition);
}
void write_json_field_replicate(JsonWriter& writer, std::string_view replicate) {
  write_json_field_str(writer, "replicate", replicate);
}
void write_json_field_source_plate(JsonWriter& writer, std::string_view source_plate) {
  write_json_field_str(writer, "source_plate", source_plate);
}
void write_json_field_set(JsonWriter& writer, std::string_view set) { write_json_field_str(writer, "set", set); }
void write_json_field_stage(JsonWriter& writer, std::string_view stage) { write_json_field_str(writer, "stage", stage); }

void write_json_field_profile(JsonWriter& writer, core::AnalysisProfile profile) {
  write_enum_field(writer, "profile", profile);
}
void write_json_field_coordinate_policy(JsonWriter& writer, core::CoordinatePolicy policy) {
  write_enum_field(writer, "coordinate_policy", policy);
}
void write_json_field_undefined_edge(JsonWriter& writer, core::UndefinedEdgePolicy policy) {
  write_enum_field(writer, "undefined_edge", policy);
}
void write_json_field_edge_intersection(JsonWriter& writer, core::EdgeIntersection intersection) {
  write_enum_field(writer, "edge_intersection", intersection);
}

void write_json_field_coordinate(JsonWriter& writer, core::Coordinate coordinate) {
  writer.key("coordinate");
  core::write_coordinate(writer, coordinate);
}

void write_json_field_dimensions(JsonWriter& writer, const std::optional<core::PlateDimensions>& dimensions) {
  writer.key("dimensions");
  if (dimensions) {
    core::write_plate_dimensions(writer, *dimensions);
  } else {
    writer.null();
  }
}

void write_json_field_import_configuration(JsonWriter& writer, const std::optional<core::RoroConfig>& configuration) {
  writer.key("import_configuration");
  if (configuration) {
    core::write_roro_config_json(writer, *configuration);
  } else {
    writer.null();
  }
}

Result<void> write_json_field_diagnostics(JsonWriter& writer, std::span<const core::Diagnostic> diagnostics) {
  TARVIX_TRY(check_diagnostic_paths(diagnostics));
  writer.key("diagnostics");
  writer.begin_array();
  for (const auto& diagnostic : diagnostics) TARVIX_TRY(core::write_diagnostic(writer, diagnostic));
  writer.end_array();
  return {};
}

void write_json_field_elapsed_milliseconds(JsonWriter& writer, unsigned __int128 milliseconds) {
  writer.key("elapsed_milliseconds");
  writer.unsigned_integer_128(milliseconds);
}

// ---- Value field builders ---------------------------------------------------------------------

void put_json_member(JsonObject& object, std::string_view key, JsonValue value) {
  const auto place = std::lower_bound(object.begin(), object.end(), key,
                                      [](const platform::JsonMember& member, std::string_view wanted) {
                                        return std::string_view(member.first) < wanted;
                                      });
  if (place != object.end() && place->first == key) {
    place->second = std::move(value);
  } else {
    object.emplace(place, std::string(key), std::move(value));
  }
}

void serialize_value_field_str(JsonObject& object, std::string_view key, std::string_view text) {
  put_json_member(object, key, std::string(text));
}

void serialize_value_field_optional_string(JsonObject& object, std::string_view key,
                                           const std::optional<std::string>& text) {
  put_json_member(object, key, optional_text_value(text));
}

void serialize_value_field_bool(JsonObject& object, std::string_view key, bool value) {
  put_json_member(object, key, value);
}

void serialize_value_field_f64(JsonObject& object, std::string_view key, double value) {
  put_json_member(object, key, finite_or_null(value));
}

void serialize_value_field_optional_f64(JsonObject& object, std::string_view key, std::optional<double> value) {
  put_json_member(object, key, value ? finite_or_null(*value) : JsonValue());
}

void serialize_value_field_u64(JsonObject& object, std::string_view key, std::uint64_t value) {
  put_json_member(object, key, value);
}

void serialize_value_field_optional_u64(JsonObject& object, std::string_view key, std::optional<std::uint64_t> value) {
  put_json_member(object, key, value ? JsonValue(*value) : JsonValue());
}

void serialize_value_field_u32(JsonObject& object, std::string_view key, std::uint32_t value) {
  serialize_value_field_u64(object, key, value);
}

void serialize_value_field_u16(JsonObject& object, std::string_view key, std::uint16_t value) {
  serialize_value_field_u64(object, key, value);
}

Result<void> serialize_value_field_path(JsonObject& object, std::string_view key, std::string_view path_bytes) {
  TARVIX_TRY(check_path_text(path_bytes));
  serialize_value_field_str(object, key, path_bytes);
  return {};
}

void serialize_value_field_string_list(JsonObject& object, std::string_view key, const std::vector<std::string>& texts) {
  put_json_member(object, key, core::json_text_list(texts));
}

void serialize_value_field_missing_policy(JsonObject& object, std::string_view key, core::MissingValuePolicy policy) {
  put_enum_member(object, key, policy);
}

void serialize_value_field_plate_key(JsonObject& object, std::string_view key, const core::PlateKey& plate) {
  put_json_member(object, key, core::plate_key_to_json_value(plate));
}

void serialize_value_field_condition(JsonObject& object, std::string_view condition) {
  serialize_value_field_str(object, "condition", condition);
}
void serialize_value_field_batch(JsonObject& object, std::string_view batch) {
  serialize_value_field_str(object, "batch", batch);
}
void serialize_value_field_kind(JsonObject& object, std::string_view kind) {
  serialize_value_field_str(object, "kind", kind);
}
void serialize_value_field_profile(JsonObject& object, core::AnalysisProfile profile) {
  put_enum_member(object, "profile", profile);
}
void serialize_value_field_coordinate_policy(JsonObject& object, core::CoordinatePolicy policy) {
  put_enum_member(object, "coordinate_policy", policy);
}
void serialize_value_field_undefined_edge(JsonObject& object, core::UndefinedEdgePolicy policy) {
  put_enum_member(object, "undefined_edge", policy);
}
void serialize_value_field_edge_intersection(JsonObject& object, core::EdgeIntersection intersection) {
  put_enum_member(object, "edge_intersection", intersection);
}

void serialize_value_field_limits(JsonObject& object, const core::ImportLimits& limits) {
  put_json_member(object, "limits", core::import_limits_to_json_value(limits));
}

Result<void> serialize_value_field_diagnostics(JsonObject& object, std::span<const core::Diagnostic> diagnostics) {
  put_json_member(object, "diagnostics", TARVIX_TRY(core::diagnostics_to_json_value(diagnostics)));
  return {};
}

// ---- Whole-record value builders --------------------------------------------------------------

JsonValue serialize_analysis_profile_value(core::AnalysisProfile profile) { return core::json_enum(profile); }

}  // namespace tarvix::cli
