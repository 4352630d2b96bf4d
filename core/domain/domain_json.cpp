/*
 * Reads and writes the domain's small records as JSON. Reading is table-driven: a function per
 * record builds a static RecordFields table that ties field names to members and their readers,
 * and the public read function runs that table over the source. Writing is spelled out by hand in
 * two forms, a stream through JsonWriter in field order and a generic JsonValue with sorted keys.
 * A field added to a record therefore has to be added to its table and to each written form.
 * Diagnostics nest the plate key and coordinate forms, and are the only records here whose writing
 * can fail, because of their path.
 */
#include "core/domain/domain_json.hpp"

#include "platform/utf8.hpp"

namespace tarvix::core {
namespace {

using platform::FieldPresence;
using platform::JsonResult;
using platform::RecordFields;
using platform::ValueSource;

// Wraps one JSON string in an id type. A failed string read is returned as this function's own
// error, so no id is built from it.
template <typename Id>
JsonResult<Id> read_id(ValueSource& source) {
  return Id{TARVIX_TRY(platform::read_string(source))};
}

constexpr auto read_detail = platform::read_optional<platform::read_string>;

// The table is built on the first call and shared afterwards; C++ makes that first initialisation
// of a local static thread-safe. The order of the field calls is the order of the sequence form,
// so swapping two of them would put array elements into the wrong members without any compile
// error, as most fields are strings.
const RecordFields<PlateKey>& plate_key_fields() {
  static const auto fields = RecordFields<PlateKey>(platform::struct_expecting("PlateKey"))
                                 .field("condition", &PlateKey::condition, read_id<ConditionId>)
                                 .field("detail", &PlateKey::detail, read_detail, FieldPresence::optional)
                                 .field("source_plate", &PlateKey::source_plate, read_id<SourcePlateId>)
                                 .field("batch", &PlateKey::batch, read_id<BatchId>)
                                 .field("replicate", &PlateKey::replicate, read_id<ReplicateId>);
  return fields;
}

const RecordFields<ConditionBatchKey>& condition_batch_key_fields() {
  static const auto fields = RecordFields<ConditionBatchKey>(platform::struct_expecting("ConditionBatchKey"))
                                 .field("condition", &ConditionBatchKey::condition, read_id<ConditionId>)
                                 .field("detail", &ConditionBatchKey::detail, read_detail, FieldPresence::optional)
                                 .field("batch", &ConditionBatchKey::batch, read_id<BatchId>);
  return fields;
}

// Here the condition is a plain string rather than a ConditionId, so it is read with read_string
// directly. The detail is marked defaulted where the other keys mark it optional, which is what
// lets the one-element array ["x"] be read as a key.
const RecordFields<TreatmentKey>& treatment_key_fields() {
  static const auto fields = RecordFields<TreatmentKey>(platform::struct_expecting("TreatmentKey"))
                                 .field("condition", &TreatmentKey::condition, platform::read_string)
                                 // The array form may stop after the condition.
                                 .field("detail", &TreatmentKey::detail, read_detail, FieldPresence::defaulted);
  return fields;
}

const RecordFields<Coordinate>& coordinate_fields() {
  static const auto fields = RecordFields<Coordinate>(platform::struct_expecting("Coordinate"))
                                 .field("row", &Coordinate::row, platform::read_u16)
                                 .field("column", &Coordinate::column, platform::read_u16);
  return fields;
}

const RecordFields<PlateDimensions>& plate_dimensions_fields() {
  static const auto fields = RecordFields<PlateDimensions>(platform::struct_expecting("PlateDimensions"))
                                 .field("rows", &PlateDimensions::rows, platform::read_u16)
                                 .field("columns", &PlateDimensions::columns, platform::read_u16);
  return fields;
}

// The names and their order must stay equal to diagnostic_field_names in the header; nothing here
// checks that. The last three fields are optional because write_diagnostic leaves them out when
// they are absent.
const RecordFields<Diagnostic>& diagnostic_fields() {
  static const auto fields =
      RecordFields<Diagnostic>(platform::struct_expecting("Diagnostic"))
          .field("code", &Diagnostic::code, read_diagnostic_code)
          .field("severity", &Diagnostic::severity, read_diagnostic_severity)
          .field("message", &Diagnostic::message, platform::read_string)
          .field("path", &Diagnostic::path, platform::read_optional<platform::read_string>, FieldPresence::optional)
          .field("plate", &Diagnostic::plate, platform::read_optional<read_plate_key>, FieldPresence::optional)
          .field("coordinate", &Diagnostic::coordinate, platform::read_optional<read_coordinate>,
                 FieldPresence::optional);
  return fields;
}

}  // namespace

void write_optional_text(platform::JsonWriter& writer, const std::optional<std::string>& text) {
  if (text) {
    writer.string(*text);
  } else {
    writer.null();
  }
}

JsonResult<PlateKey> read_plate_key(ValueSource& source) { return plate_key_fields().read(source); }
JsonResult<ConditionBatchKey> read_condition_batch_key(ValueSource& source) {
  return condition_batch_key_fields().read(source);
}
JsonResult<TreatmentKey> read_treatment_key(ValueSource& source) { return treatment_key_fields().read(source); }
JsonResult<Coordinate> read_coordinate(ValueSource& source) { return coordinate_fields().read(source); }
JsonResult<PlateDimensions> read_plate_dimensions(ValueSource& source) {
  return plate_dimensions_fields().read(source);
}

// The index is a position in diagnostic_code_names, the very table whose size diagnostic_code_at
// checks against, so the result holds a value and can be dereferenced without a test.
JsonResult<DiagnosticCode> read_diagnostic_code(ValueSource& source) {
  const std::size_t index = TARVIX_TRY(platform::read_unit_enum(source, diagnostic_code_names));
  return *diagnostic_code_at(index);
}

// Works as read_diagnostic_code does, with the severity table: "warning" gives index 1 and so
// DiagnosticSeverity::warning.
JsonResult<DiagnosticSeverity> read_diagnostic_severity(ValueSource& source) {
  const std::size_t index = TARVIX_TRY(platform::read_unit_enum(source, diagnostic_severity_names));
  return *diagnostic_severity_at(index);
}

JsonResult<Diagnostic> read_diagnostic(ValueSource& source) { return diagnostic_fields().read(source); }

void write_plate_key(platform::JsonWriter& writer, const PlateKey& key) {
  writer.begin_object();
  writer.key("condition");
  writer.string(key.condition.text);
  // The key is written even without a detail, with null as its value, so a plate key has the same
  // five members in every case.
  writer.key("detail");
  write_optional_text(writer, key.detail);
  writer.key("source_plate");
  writer.string(key.source_plate.text);
  writer.key("batch");
  writer.string(key.batch.text);
  writer.key("replicate");
  writer.string(key.replicate.text);
  writer.end_object();
}

void write_condition_batch_key(platform::JsonWriter& writer, const ConditionBatchKey& key) {
  writer.begin_object();
  writer.key("condition");
  writer.string(key.condition.text);
  writer.key("detail");
  write_optional_text(writer, key.detail);
  writer.key("batch");
  writer.string(key.batch.text);
  writer.end_object();
}

void write_treatment_key(platform::JsonWriter& writer, const TreatmentKey& key) {
  writer.begin_object();
  writer.key("condition");
  writer.string(key.condition);
  writer.key("detail");
  write_optional_text(writer, key.detail);
  writer.end_object();
}

void write_coordinate(platform::JsonWriter& writer, const Coordinate& coordinate) {
  writer.begin_object();
  writer.key("row");
  writer.unsigned_integer(coordinate.row);
  writer.key("column");
  writer.unsigned_integer(coordinate.column);
  writer.end_object();
}

void write_plate_dimensions(platform::JsonWriter& writer, const PlateDimensions& dimensions) {
  writer.begin_object();
  writer.key("rows");
  writer.unsigned_integer(dimensions.rows);
  writer.key("columns");
  writer.unsigned_integer(dimensions.columns);
  writer.end_object();
}

// Unlike the keys, a diagnostic omits its absent members instead of writing null: with only a
// plate set, the members are code, severity, message and plate.
Result<void> write_diagnostic(platform::JsonWriter& writer, const Diagnostic& diagnostic) {
  // Checked before anything is written, so a refused diagnostic leaves no half-written object.
  if (diagnostic.path && !is_valid_utf8(*diagnostic.path)) {
    return std::unexpected(CoreError::serialization(std::string(kPathNotUtf8Message)));
  }
  writer.begin_object();
  writer.key("code");
  writer.string(diagnostic_code_name(diagnostic.code));
  writer.key("severity");
  writer.string(diagnostic_severity_name(diagnostic.severity));
  writer.key("message");
  writer.string(diagnostic.message);
  if (diagnostic.path) {
    writer.key("path");
    // The writer's path call reports a result of its own, which is passed on even though the
    // encoding was checked above.
    TARVIX_TRY(writer.path(*diagnostic.path));
  }
  if (diagnostic.plate) {
    writer.key("plate");
    write_plate_key(writer, *diagnostic.plate);
  }
  if (diagnostic.coordinate) {
    writer.key("coordinate");
    write_coordinate(writer, *diagnostic.coordinate);
  }
  writer.end_object();
  return {};
}

// ---- Generic values -------------------------------------------------------------------------------
// Members are added in ascending key order, so no sorting pass is needed.

platform::JsonValue plate_key_to_json_value(const PlateKey& key) {
  // The sorted order differs from the field order used by write_plate_key: source_plate moves from
  // third place to last. A new member has to be inserted at its alphabetical place, since nothing
  // sorts the object later.
  platform::JsonObject object;
  object.emplace_back("batch", key.batch.text);
  object.emplace_back("condition", key.condition.text);
  // An absent detail becomes a default-constructed JsonValue, so the member is present either way.
  object.emplace_back("detail", key.detail ? platform::JsonValue(*key.detail) : platform::JsonValue());
  object.emplace_back("replicate", key.replicate.text);
  object.emplace_back("source_plate", key.source_plate.text);
  return object;
}

platform::JsonValue coordinate_to_json_value(Coordinate coordinate) {
  platform::JsonObject object;
  // Row and column are widened to 64 bits explicitly, and the braces reject any narrowing at
  // compile time. Column comes first here, the reverse of write_coordinate.
  object.emplace_back("column", std::uint64_t{coordinate.column});
  object.emplace_back("row", std::uint64_t{coordinate.row});
  return object;
}

Result<platform::JsonValue> diagnostic_to_json_value(const Diagnostic& diagnostic) {
  // The path is stored below as an ordinary string, without the writer's path call, so this test
  // is the one place in this function that refuses bytes that are not UTF-8.
  if (diagnostic.path && !is_valid_utf8(*diagnostic.path)) {
    return std::unexpected(CoreError::serialization(std::string(kPathNotUtf8Message)));
  }
  platform::JsonObject object;
  object.emplace_back("code", std::string(diagnostic_code_name(diagnostic.code)));
  // The optional members are tested at their sorted positions, not grouped at the end. A
  // diagnostic with a coordinate and a path gives code, coordinate, message, path, severity.
  if (diagnostic.coordinate) object.emplace_back("coordinate", coordinate_to_json_value(*diagnostic.coordinate));
  object.emplace_back("message", diagnostic.message);
  if (diagnostic.path) object.emplace_back("path", *diagnostic.path);
  if (diagnostic.plate) object.emplace_back("plate", plate_key_to_json_value(*diagnostic.plate));
  object.emplace_back("severity", std::string(diagnostic_severity_name(diagnostic.severity)));
  return object;
}

// Stops at the first diagnostic that cannot be converted and drops the values gathered so far, so
// a caller gets the complete list or an error. An empty list gives an empty array.
Result<platform::JsonValue> diagnostics_to_json_value(std::span<const Diagnostic> diagnostics) {
  platform::JsonArray array;
  array.reserve(diagnostics.size());
  for (const auto& diagnostic : diagnostics) array.push_back(TARVIX_TRY(diagnostic_to_json_value(diagnostic)));
  return array;
}

}  // namespace tarvix::core
