/*
 * Writes the members of the flat commands' JSON documents and builds their key-sorted values, with
 * one set of number options behind both. The streaming functions append a key and its value to the
 * object the caller has open, so the caller's order of calls becomes the order of keys. Value-form
 * objects are instead filled through put_json_member, which keeps them sorted as they grow, and
 * become text in flat_json_value_text. Nested records such as coordinates and diagnostics are
 * handed to the domain and settings writers.
 */
#include "cli/output/flat_json.hpp"

#include <algorithm>
#include <utility>

#include "core/domain/domain_json.hpp"
#include "core/settings/settings_enum.hpp"
#include "core/settings/settings_json.hpp"

namespace tarvix::cli {

using platform::JsonArray;
using platform::JsonObject;
using platform::JsonValue;
using platform::JsonWriter;

namespace {

// Shared by the streaming writer and the value text, so a number is laid out alike in both forms.
constexpr platform::JsonWriterOptions kFlatCompact{platform::JsonLayout::compact, JsonNumberStyle::flat};

// Stops at the first path that fails; a diagnostic without a path passes, and so does an empty
// list.
Result<void> check_diagnostic_paths(std::span<const core::Diagnostic> diagnostics) {
  for (const auto& diagnostic : diagnostics) {
    if (diagnostic.path) TARVIX_TRY(platform::check_json_path(*diagnostic.path));
  }
  return {};
}

template <typename E>
void write_enum_field(JsonWriter& writer, std::string_view key, E value) {
  write_text_member(writer, key, core::settings_enum_text(value));
}

}  // namespace

JsonWriter flat_json_writer() { return JsonWriter(kFlatCompact); }

std::string flat_json_value_text(const JsonValue& value) {
  return platform::json_value_text(value, kFlatCompact, platform::JsonKeyOrder::sorted);
}

// ---- Streaming field writers ------------------------------------------------------------------

void write_json_field_missing_policy(JsonWriter& writer, std::string_view key, core::MissingValuePolicy policy) {
  write_enum_field(writer, key, policy);
}

void write_json_field_plate_key(JsonWriter& writer, std::string_view key, const core::PlateKey& plate) {
  writer.key(key);
  core::write_plate_key(writer, plate);
}

void write_json_field_condition(JsonWriter& writer, std::string_view condition) {
  write_text_member(writer, "condition", condition);
}
void write_json_field_replicate(JsonWriter& writer, std::string_view replicate) {
  write_text_member(writer, "replicate", replicate);
}
void write_json_field_source_plate(JsonWriter& writer, std::string_view source_plate) {
  write_text_member(writer, "source_plate", source_plate);
}
void write_json_field_set(JsonWriter& writer, std::string_view set) { write_text_member(writer, "set", set); }
void write_json_field_stage(JsonWriter& writer, std::string_view stage) { write_text_member(writer, "stage", stage); }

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

// The separate first pass keeps a bad path from leaving a half-written member. If the third of
// three diagnostics has one, the function returns before the key or the first two are written;
// checked one by one inside the loop, the same path would leave the array open.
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

// ---- Value form ---------------------------------------------------------------------------

void put_json_member(JsonObject& object, std::string_view key, JsonValue value) {
  // The binary search needs the object already sorted, which holds as long as its members were put
  // in through this function. With "data" and "message" present, the key "elapsed" gets the place
  // of "message", the first key not below it. Bytes are compared, not letters, so "Z" comes before
  // "a".
  const auto place = std::lower_bound(object.begin(), object.end(), key,
                                      [](const platform::JsonMember& member, std::string_view wanted) {
                                        return std::string_view(member.first) < wanted;
                                      });
  // The end test must come first: an empty object, or a key above all those present, yields a
  // place that cannot be dereferenced. Equality means the key is already there, so its value is
  // replaced and no duplicate member arises.
  if (place != object.end() && place->first == key) {
    place->second = std::move(value);
  } else {
    // Inserting at the found place, not at the back, keeps the order that the next search relies
    // on.
    object.emplace(place, std::string(key), std::move(value));
  }
}

// ---- Whole-record value builders --------------------------------------------------------------

JsonValue serialize_analysis_profile_value(core::AnalysisProfile profile) { return core::json_enum(profile); }

}  // namespace tarvix::cli
