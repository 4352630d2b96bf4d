// The JSON form of the domain's small records: plate keys and the smaller keys, coordinates, plate
// dimensions and diagnostics. Readers accept the map and the sequence form from any value source;
// writers write the keys in field order.
// Thread-safety: stateless functions.
#pragma once

#include <span>

#include "core/domain/dataset.hpp"
#include "core/domain/diagnostic.hpp"
#include "core/domain/plate_key.hpp"
#include "platform/json_record.hpp"
#include "platform/json_value.hpp"
#include "platform/json_writer.hpp"

namespace tarvix::core {

platform::JsonResult<PlateKey> read_plate_key(platform::ValueSource& source);
platform::JsonResult<ConditionBatchKey> read_condition_batch_key(platform::ValueSource& source);
platform::JsonResult<TreatmentKey> read_treatment_key(platform::ValueSource& source);
platform::JsonResult<Coordinate> read_coordinate(platform::ValueSource& source);
platform::JsonResult<PlateDimensions> read_plate_dimensions(platform::ValueSource& source);
platform::JsonResult<DiagnosticCode> read_diagnostic_code(platform::ValueSource& source);
platform::JsonResult<DiagnosticSeverity> read_diagnostic_severity(platform::ValueSource& source);
platform::JsonResult<Diagnostic> read_diagnostic(platform::ValueSource& source);

// A text, or null when absent.
void write_optional_text(platform::JsonWriter& writer, const std::optional<std::string>& text);
// An absent detail is written as null.
void write_plate_key(platform::JsonWriter& writer, const PlateKey& key);
void write_condition_batch_key(platform::JsonWriter& writer, const ConditionBatchKey& key);
void write_treatment_key(platform::JsonWriter& writer, const TreatmentKey& key);
void write_coordinate(platform::JsonWriter& writer, const Coordinate& coordinate);
void write_plate_dimensions(platform::JsonWriter& writer, const PlateDimensions& dimensions);
// Absent path, plate and coordinate are left out; a path that is not UTF-8 cannot be written.
Result<void> write_diagnostic(platform::JsonWriter& writer, const Diagnostic& diagnostic);

// The same records as generic values, their members in ascending byte order of the key, the order
// configuration hashes digest them in.
platform::JsonValue plate_key_to_json_value(const PlateKey& key);
platform::JsonValue coordinate_to_json_value(Coordinate coordinate);
// One object per diagnostic in list order; a path that is not UTF-8 fails the whole list with
// "path contains invalid UTF-8 characters".
Result<platform::JsonValue> diagnostic_to_json_value(const Diagnostic& diagnostic);
Result<platform::JsonValue> diagnostics_to_json_value(std::span<const Diagnostic> diagnostics);

}  // namespace tarvix::core
