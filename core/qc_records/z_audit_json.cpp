/*
 * Turns a Z-score audit into JSON text piece by piece, so a long run never has to sit in memory as
 * one document. A single JsonWriter builds the document; after each array element its text moves
 * into a pending string, which goes to the sink once it is large enough. The remainder leaves with
 * the closing brackets in one last write. The object writers emit only a value, so inside an
 * object the caller must have written the key first.
 */
#include "core/qc_records/z_audit_json.hpp"

#include <cstddef>
#include <span>
#include <string_view>

#include "core/domain/domain_json.hpp"
#include "core/qc_records/qc_record_names.hpp"
#include "platform/codec_failure.hpp"
#include "platform/json_writer.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

using platform::JsonWriter;

namespace {

// A threshold in bytes, not a cap: the size is tested only after a whole element was appended.
// With 8100 bytes pending, an element of 300 leads to one write of 8400.
constexpr std::size_t kAuditBuffer = 8192;

std::error_code write_bytes(platform::ByteSink& file, std::string_view bytes) {
  if (bytes.empty()) return {};
  return file.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Hands the writer's text to the file whenever a buffer's worth has gathered.
Result<void> pass_full_buffer(JsonWriter& writer, std::string& pending, platform::ByteSink& file) {
  // Appending on every call, even below the threshold, keeps the pending text in document order.
  pending += writer.take_output();
  if (pending.size() < kAuditBuffer) return {};
  if (const auto error = write_bytes(file, pending)) {
    return std::unexpected(platform::io_error_to_serialization_error(error));
  }
  // Without this the next write would send the same text again.
  pending.clear();
  return {};
}

void write_optional_number(JsonWriter& writer, const std::optional<double>& value) {
  if (value) {
    writer.number(*value);
  } else {
    writer.null();
  }
}

void write_observation(JsonWriter& writer, const ZObservation& observation) {
  if (!observation.plate) fault("Z-score QC observation without its plate");
  writer.begin_object();
  writer.key("plate");
  write_plate_key(writer, *observation.plate);
  writer.key("coordinate");
  write_coordinate(writer, observation.coordinate);
  writer.key("z");
  // An absent z still gets its key, with null as the value, whereas the three optional fields
  // below lose their key altogether.
  write_optional_number(writer, observation.z);
  writer.key("class");
  writer.string(z_observation_class_name(observation.class_));
  if (observation.not_assessed_reason) {
    writer.key("not_assessed_reason");
    writer.string(z_not_assessed_reason_name(*observation.not_assessed_reason));
  }
  if (observation.observed_replicates) {
    writer.key("observed_replicates");
    writer.unsigned_integer(*observation.observed_replicates);
  }
  if (observation.duplicate_absolute_difference) {
    writer.key("duplicate_absolute_difference");
    writer.number(*observation.duplicate_absolute_difference);
  }
  writer.end_object();
}


}  // namespace

void write_z_assessment_json(JsonWriter& writer, const ZAssessmentSummary& assessment) {
  writer.begin_object();
  writer.key("schema_version");
  writer.unsigned_integer(assessment.schema_version);
  writer.key("assessed");
  writer.unsigned_integer(assessment.assessed);
  writer.key("not_assessed");
  writer.unsigned_integer(assessment.not_assessed);
  writer.key("not_assessed_reasons");
  writer.begin_object();
  // Only reasons present in the container appear, in its iteration order; with none, the result is
  // an empty object.
  for (const auto& [reason, count] : assessment.not_assessed_reasons) {
    writer.key(z_not_assessed_reason_name(reason));
    writer.unsigned_integer(count);
  }
  writer.end_object();
  writer.key("percent_outliers");
  write_optional_number(writer, assessment.percent_outliers);
  writer.key("coverage_percent");
  writer.number(assessment.coverage_percent);
  writer.key("minimum_coverage_percent");
  writer.unsigned_integer(assessment.minimum_coverage_percent);
  writer.key("qc_incomplete");
  writer.boolean(assessment.qc_incomplete);
  writer.key("duplicate_positions");
  writer.unsigned_integer(assessment.duplicate_positions);
  writer.key("mean_duplicate_absolute_difference");
  write_optional_number(writer, assessment.mean_duplicate_absolute_difference);
  writer.end_object();
}

void write_plate_z_summary_json(JsonWriter& writer, const PlateZSummary& plate) {
  writer.begin_object();
  writer.key("plate");
  write_plate_key(writer, plate.plate);
  writer.key("expected");
  writer.unsigned_integer(plate.expected);
  writer.key("missing");
  writer.unsigned_integer(plate.missing);
  writer.key("smaller");
  writer.unsigned_integer(plate.smaller);
  writer.key("bigger");
  writer.unsigned_integer(plate.bigger);
  writer.key("normal");
  writer.unsigned_integer(plate.normal);
  writer.key("percent_normal");
  write_optional_number(writer, plate.percent_normal);
  if (plate.assessment) {
    writer.key("assessment");
    write_z_assessment_json(writer, *plate.assessment);
  }
  writer.end_object();
}

Result<void> write_z_qc_audit_json(const ZQcAudit& audit, const platform::Location& target, platform::ByteSink& file) {
  JsonWriter writer;
  std::string pending;
  writer.begin_object();
  writer.key("observations");
  writer.begin_array();
  for (const auto& observation : audit.observations) {
    write_observation(writer, observation);
    TARVIX_TRY(pass_full_buffer(writer, pending, file));
  }
  writer.end_array();
  writer.key("plates");
  writer.begin_array();
  for (const auto& plate : audit.plates) {
    write_plate_z_summary_json(writer, plate);
    TARVIX_TRY(pass_full_buffer(writer, pending, file));
  }
  writer.end_array();
  writer.key("diagnostics");
  writer.begin_array();
  for (const auto& diagnostic : audit.diagnostics) {
    // Unlike the other element writers this one can fail, which ends the audit with part of the
    // document possibly already in the file.
    TARVIX_TRY(write_diagnostic(writer, diagnostic));
    TARVIX_TRY(pass_full_buffer(writer, pending, file));
  }
  writer.end_array();
  writer.end_object();
  // Must follow the outermost end_object and be appended, since up to 8191 bytes may still be
  // pending from the last element. An audit with three empty lists reaches the file through this
  // write alone.
  pending += writer.take_document();
  if (const auto error = write_bytes(file, pending)) return std::unexpected(CoreError::io(target.shown_string(), error));
  return {};
}

}  // namespace tarvix::core
