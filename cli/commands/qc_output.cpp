/*
 * Turns quality-control results into JSON in two ways that share the same record functions. The
 * summary is streamed: its three record lists are formatted in blocks on the worker pool, and the
 * finished texts are passed to the file in order, followed by diagnostics, settings, source hash
 * and suggestions. The observations document is instead built whole in memory as nested values,
 * which the caller then writes. A change to a shared record function therefore shows in both
 * outputs.
 */
#include "cli/commands/qc_output.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands/flat_outputs.hpp"
#include "cli/output/flat_json.hpp"
#include "core/domain/domain_json.hpp"
#include "core/qc_records/qc_record_names.hpp"
#include "platform/workers.hpp"

namespace tarvix::cli {

using platform::JsonArray;
using platform::JsonObject;
using platform::JsonValue;
using platform::JsonWriter;

namespace {

// Each record below is described once as its members in declaration order. The summary streams that
// object as it stands; the observations document is written with sorted keys, which reorders it.

JsonValue real_or_null(double value) { return std::isfinite(value) ? JsonValue(value) : JsonValue(); }

// An absent value and a present NaN or infinity both become null, so a reader of the output can't
// tell them apart.
JsonValue optional_real(std::optional<double> value) { return value ? real_or_null(*value) : JsonValue(); }

// Copies the viewed characters into a string, so the JSON value doesn't lean on the record they
// came from.
JsonValue text(std::string_view value) { return JsonValue(std::string(value)); }

// An absent detail is written as null, so a plate object has the same five members whatever the
// plate.
JsonValue plate_key_fields(const core::PlateKey& plate) {
  return JsonObject{
      {"condition", text(plate.condition.text)},
      {"detail", plate.detail ? text(*plate.detail) : JsonValue()},
      {"source_plate", text(plate.source_plate.text)},
      {"batch", text(plate.batch.text)},
      {"replicate", text(plate.replicate.text)},
  };
}

// The braces widen each index to 64 bits and would refuse to compile if the field became a signed
// or floating type.
JsonValue coordinate_fields(core::Coordinate coordinate) {
  return JsonObject{{"row", std::uint64_t{coordinate.row}}, {"column", std::uint64_t{coordinate.column}}};
}

// Members in the reasons' ordinal order, which the map keeps.
JsonValue not_assessed_reason_counts(const core::ZAssessmentSummary& assessment) {
  // Only reasons present in the map get a member; an empty map gives an object without members.
  JsonObject counts;
  for (const auto& [reason, count] : assessment.not_assessed_reasons)
    counts.emplace_back(std::string(core::z_not_assessed_reason_name(reason)), count);
  return counts;
}

// The optional percentages stay in the object as null when absent, so the set of members is the
// same for every assessment.
JsonValue assessment_fields(const core::ZAssessmentSummary& assessment) {
  return JsonObject{
      {"schema_version", std::uint64_t{assessment.schema_version}},
      {"assessed", assessment.assessed},
      {"not_assessed", assessment.not_assessed},
      {"not_assessed_reasons", not_assessed_reason_counts(assessment)},
      {"percent_outliers", optional_real(assessment.percent_outliers)},
      {"coverage_percent", real_or_null(assessment.coverage_percent)},
      {"minimum_coverage_percent", std::uint64_t{assessment.minimum_coverage_percent}},
      {"qc_incomplete", assessment.qc_incomplete},
      {"duplicate_positions", assessment.duplicate_positions},
      {"mean_duplicate_absolute_difference", optional_real(assessment.mean_duplicate_absolute_difference)},
  };
}

JsonValue plate_z_summary_fields(const core::PlateZSummary& summary) {
  JsonObject fields{
      {"plate", plate_key_fields(summary.plate)},
      {"expected", summary.expected},
      {"missing", summary.missing},
      {"smaller", summary.smaller},
      {"bigger", summary.bigger},
      {"normal", summary.normal},
      {"percent_normal", optional_real(summary.percent_normal)},
  };
  // Left out altogether when absent, unlike percent_normal above, which stays as null. It must be
  // appended last to keep its place in the streamed summary.
  if (summary.assessment) fields.emplace_back("assessment", assessment_fields(*summary.assessment));
  return fields;
}

// The means are null when the record holds none, while the comparison count is written in either
// case.
JsonValue replicate_summary_fields(const core::ReplicateQcSummary& summary) {
  return JsonObject{
      {"plate", plate_key_fields(summary.plate)},
      {"comparisons", summary.comparisons},
      {"mean_u", optional_real(summary.mean_u)},
      {"mean_p", optional_real(summary.mean_p)},
  };
}

// Unlike a plate key, a condition row leaves an absent detail out.
JsonValue condition_row_fields(const core::ConditionStatistics& row) {
  JsonObject fields{{"condition", text(row.condition)}};
  // Appended between condition and batch because the streamed summary keeps insertion order. A row
  // without detail goes straight from condition to batch.
  if (row.detail) fields.emplace_back("detail", text(*row.detail));
  fields.emplace_back("batch", text(row.batch));
  fields.emplace_back("mean_u_variance", optional_real(row.mean_u_variance));
  fields.emplace_back("mean_p_variance", optional_real(row.mean_p_variance));
  fields.emplace_back("direct_variance", optional_real(row.direct_variance));
  return fields;
}

JsonValue observation_fields(const core::ZObservation& observation) {
  // A missing plate counts as a broken internal rule, not as an error for the caller to handle,
  // and has to be caught before the plate is dereferenced below.
  if (!observation.plate) fault("Z-score QC observation without its plate");
  JsonObject fields{
      {"plate", plate_key_fields(*observation.plate)},
      {"coordinate", coordinate_fields(observation.coordinate)},
      {"z", optional_real(observation.z)},
      {"class", text(core::z_observation_class_name(observation.class_))},
  };
  // The three members from here on appear only when set. A duplicate difference that is set but
  // not finite still appears, as null, so here absence and null mean different things.
  if (observation.not_assessed_reason)
    fields.emplace_back("not_assessed_reason", text(core::z_not_assessed_reason_name(*observation.not_assessed_reason)));
  if (observation.observed_replicates) fields.emplace_back("observed_replicates", *observation.observed_replicates);
  if (observation.duplicate_absolute_difference)
    fields.emplace_back("duplicate_absolute_difference", real_or_null(*observation.duplicate_absolute_difference));
  return fields;
}

// The four real values go through real_or_null, since JSON has no form for NaN or infinity. Both
// enumerations are written by name, so reordering their values doesn't change the output as long
// as the names stay.
JsonValue mann_whitney_fields(const core::MannWhitneyResult& statistic) {
  return JsonObject{
      {"n_a", statistic.n_a},
      {"n_b", statistic.n_b},
      {"u_a", real_or_null(statistic.u_a)},
      {"u_b", real_or_null(statistic.u_b)},
      {"reported_u", real_or_null(statistic.reported_u)},
      {"p_value", real_or_null(statistic.p_value)},
      {"alternative", text(core::mann_whitney_alternative_name(statistic.alternative))},
      {"method", text(core::mann_whitney_method_name(statistic.method))},
      {"ties", statistic.ties},
      {"continuity_correction", statistic.continuity_correction},
  };
}

// Both plates are written out in full, so a pair can be read without looking up another list.
JsonValue pair_fields(const core::PlatePairComparison& pair) {
  return JsonObject{
      {"plate_a", plate_key_fields(pair.plate_a)},
      {"plate_b", plate_key_fields(pair.plate_b)},
      {"statistic", mann_whitney_fields(pair.statistic)},
  };
}

// Builds the array on the calling thread, in record order, as values and not as text. Callers name
// Record explicitly because it can't be deduced from a vector passed where a span is expected.
template <typename Record>
JsonValue array_of(std::span<const Record> records, JsonValue (*fields)(const Record&)) {
  JsonArray array;
  array.reserve(records.size());
  for (const Record& record : records) array.push_back(fields(record));
  return array;
}

// Fixed, so the blocks never depend on the number of threads.
constexpr std::size_t kRecordBlockSize = 64;

// The records' compact texts in fixed blocks, formatted on the workers: each block's text is its
// records joined by commas, after a comma for every block but the first, so that the texts written in
// block order are the array's contents.
template <typename Record>
std::vector<std::string> record_block_texts(std::span<const Record> records, JsonValue (*fields)(const Record&)) {
  // Rounds up: 130 records give (130 + 63) / 64 = 3 blocks, of 64, 64 and 2 records. An empty list
  // gives no blocks, so the formatting below can count on at least one record per block.
  const std::size_t block_count = (records.size() + kRecordBlockSize - 1) / kRecordBlockSize;
  return platform::WorkerPool::shared_default().map<std::string>(block_count, [&](std::size_t b) {
    const std::size_t first = b * kRecordBlockSize;
    // Each block has a writer of its own, so the workers share no formatting state and only read
    // the records.
    JsonWriter writer = flat_json_writer();
    writer.begin_array();
    for (const Record& record : records.subspan(first, std::min(kRecordBlockSize, records.size() - first)))
      writer.value(fields(record));
    writer.end_array();
    std::string text = writer.take_document();
    text.pop_back();  // the closing bracket
    // With records a and b the text is now "[a,b". The first block drops the bracket and gives
    // "a,b"; a later one turns the bracket into a comma and gives ",a,b". Joined in order, the
    // blocks need nothing between them.
    if (b == 0) return text.substr(1);
    text.front() = ',';
    return text;
  });
}

// A list written as an array of records, its blocks handed to the file one by one.
template <typename Record>
Result<void> stream_record_list(FlatJsonStream& stream, std::string_view key, std::span<const Record> records,
                                JsonValue (*fields)(const Record&)) {
  // All blocks are formatted before the key is written, so the text of the whole list is held in
  // memory until this function returns.
  const std::vector<std::string> blocks = record_block_texts(records, fields);
  JsonWriter& writer = stream.json();
  writer.key(key);
  writer.begin_array();
  // The blocks bring their own commas, and the writer adds only the brackets around them. Writing
  // them in another order would put the first block, which has no leading comma, in the wrong
  // place.
  for (const std::string& block : blocks) TARVIX_TRY(stream.write_text(block));
  writer.end_array();
  return {};
}

}  // namespace

// The settings records write themselves, absent switches left out; a threshold that is not finite
// fails the write rather than produce a file whose settings no reader takes back.
Result<void> write_json_field_z_configuration(JsonWriter& writer, const core::ZQcConfig& config) {
  // The key is already written if the settings then fail, so on an error the caller has to give up
  // the document instead of adding more members.
  writer.key("z_configuration");
  return core::write_z_qc_config_json(writer, config);
}

// Has no error to return, unlike its counterpart for the Z-score settings, so callers use it
// without a check.
void write_json_field_plate_configuration(JsonWriter& writer, const core::PlateQcConfig& config) {
  writer.key("plate_configuration");
  core::write_plate_qc_config_json(writer, config);
}

// The member is written even when there are no suggestions, as an empty array.
void write_json_field_threshold_suggestions(JsonWriter& writer,
                                            std::span<const core::QcThresholdSuggestion> suggestions) {
  writer.key("threshold_suggestions");
  writer.begin_array();
  for (const core::QcThresholdSuggestion& suggestion : suggestions) {
    writer.begin_object();
    write_text_member(writer, "metric", core::qc_metric_name(suggestion.metric));
    write_float_member(writer, "fraction", suggestion.fraction);
    write_float_member(writer, "threshold", suggestion.threshold);
    writer.end_object();
  }
  writer.end_array();
}

// The calls below fix the member order of the file, as nothing sorts it afterwards. Any failing
// step returns from the callback at once and leaves the object unclosed, so the error must reach
// write_flat_json_file and not be swallowed here.
Result<void> write_qc_summary_json(const std::filesystem::path& output, bool force, const core::FlatQcSummary& summary) {
  return write_flat_json_file(output, force, [&](FlatJsonStream& stream) -> Result<void> {
    JsonWriter& writer = stream.json();
    writer.begin_object();
    // The three lists use the pool one after another: each is formatted and written before the
    // next one starts, so only one list's block texts are in memory at a time.
    TARVIX_TRY(stream_record_list<core::PlateZSummary>(stream, "plate_normality", summary.plate_normality,
                                                       plate_z_summary_fields));
    TARVIX_TRY(stream_record_list<core::ReplicateQcSummary>(stream, "replicate_mean_p", summary.replicate_mean_p,
                                                            replicate_summary_fields));
    TARVIX_TRY(stream_record_list<core::ConditionStatistics>(stream, "condition_variance", summary.condition_variance,
                                                             condition_row_fields));
    TARVIX_TRY(write_json_field_diagnostics(writer, summary.diagnostics));
    TARVIX_TRY(write_json_field_z_configuration(writer, summary.z_configuration));
    write_json_field_plate_configuration(writer, summary.plate_configuration);
    write_text_member(writer, "source_hash", summary.source_hash);
    write_json_field_threshold_suggestions(writer, summary.threshold_suggestions);
    writer.end_object();
    return {};
  });
}

// Keeps observations and plates in the order of the result. Only the diagnostics can return an
// error here, and the arrays built before them are then dropped.
Result<JsonValue> serialize_z_qc_value(const core::ZQcResult& result) {
  JsonObject object;
  put_json_member(object, "observations",
                  array_of<core::ZObservation>(result.observations, observation_fields));
  put_json_member(object, "plates", array_of<core::PlateZSummary>(result.plates, plate_z_summary_fields));
  put_json_member(object, "diagnostics", TARVIX_TRY(core::diagnostics_to_json_value(result.diagnostics)));
  return object;
}

// Has the same shape as the Z-score part: record arrays first, then diagnostics as the one step
// that can return an error.
Result<JsonValue> serialize_plate_mann_whitney_value(const core::PlateQcResult& result) {
  JsonObject object;
  put_json_member(object, "pairs", array_of<core::PlatePairComparison>(result.pairs, pair_fields));
  put_json_member(object, "replicates",
                  array_of<core::ReplicateQcSummary>(result.replicates, replicate_summary_fields));
  put_json_member(object, "diagnostics", TARVIX_TRY(core::diagnostics_to_json_value(result.diagnostics)));
  return object;
}

// Carries no diagnostics and so can't fail, which is why it returns a plain value. The rows are
// wrapped in an object, like the other two parts of the document.
JsonValue serialize_condition_variance_value(std::span<const core::ConditionStatistics> rows) {
  JsonObject object;
  put_json_member(object, "summaries", array_of<core::ConditionStatistics>(rows, condition_row_fields));
  return object;
}

// Nests the three parts under their own keys, so both "diagnostics" members stay apart. The
// Z-score part is built first, and its error wins if both parts would fail.
Result<JsonValue> build_qc_observations_document(const core::ZQcResult& z, const core::PlateQcResult& plate,
                                                 std::span<const core::ConditionStatistics> conditions,
                                                 std::string_view source_hash) {
  JsonObject document;
  put_json_member(document, "z", TARVIX_TRY(serialize_z_qc_value(z)));
  put_json_member(document, "plate", TARVIX_TRY(serialize_plate_mann_whitney_value(plate)));
  put_json_member(document, "condition", serialize_condition_variance_value(conditions));
  // Copied out of the view, so the caller has to keep the hash alive only for the length of this
  // call.
  put_json_member(document, "source_hash", std::string(source_hash));
  return document;
}

}  // namespace tarvix::cli
