/*
 * Lays out the results of the small-screen and interaction analyses as JSON documents. Each
 * top-level function passes a body to the flat output write; the body opens one object, streams
 * the long record lists and writes the smaller parts straight into the same writer. The record
 * functions each write one complete object and leave the writer ready for the next. Text that no
 * streamed array has spilled is handed on by a later spill, at the latest the one that follows the
 * body.
 */
#include "cli/commands/inference_outputs.hpp"

#include <string_view>
#include <vector>

#include "cli/commands/flat_outputs.hpp"
#include "cli/output/flat_json.hpp"
#include "core/settings/inference_settings.hpp"

namespace tarvix::cli {

namespace {

using platform::JsonWriter;

// Writes one array element, so the caller must have an array open. Members appear in the order of
// these calls; moving a line changes the layout of the file.
void write_group_comparison(JsonWriter& writer, const core::GroupComparison& comparison) {
  writer.begin_object();
  write_text_member(writer, "first", comparison.first);
  write_text_member(writer, "second", comparison.second);
  write_float_member(writer, "p_adjusted", comparison.p_adjusted);
  write_float_member(writer, "mean_difference", comparison.mean_difference);
  write_float_member(writer, "confidence_low", comparison.confidence_low);
  write_float_member(writer, "confidence_high", comparison.confidence_high);
  write_unsigned_member(writer, "first_n", comparison.first_n);
  write_unsigned_member(writer, "second_n", comparison.second_n);
  write_bool_member(writer, "involves_reference", comparison.involves_reference);
  writer.end_object();
}

void write_group_inference(JsonWriter& writer, const core::GroupInference& inference) {
  writer.begin_object();
  write_text_member(writer, "key", inference.key);
  write_text_list_member(writer, "labels", inference.labels);
  write_float_member(writer, "anova_f", inference.anova_f);
  write_float_member(writer, "anova_p", inference.anova_p);
  writer.key("comparisons");
  writer.begin_array();
  // Comparisons are nested in their group and are not spilled one by one, because this function
  // has the writer but not the stream. A group's whole text is held until its caller's stream next
  // spills.
  for (const core::GroupComparison& comparison : inference.comparisons) write_group_comparison(writer, comparison);
  writer.end_array();
  writer.end_object();
}

void write_aggregate_ratio(JsonWriter& writer, const core::SmallScreenAggregateRatio& ratio) {
  writer.begin_object();
  write_json_field_plate_key(writer, "plate", ratio.plate);
  write_text_member(writer, "gene", ratio.gene);
  // An absent ratio still yields the member, with null as its value, so each record has the same
  // members whether or not a ratio could be given.
  write_optional_float_member(writer, "ratio", ratio.ratio);
  writer.end_object();
}

void write_observation_ratio(JsonWriter& writer, const core::SmallScreenObservationRatio& ratio) {
  writer.begin_object();
  write_json_field_plate_key(writer, "plate", ratio.plate);
  write_text_member(writer, "gene", ratio.gene);
  // Unlike the plate, the coordinate is passed without a key: the naming is left to the field
  // writer. This position is what sets an observation record apart from an aggregate one, which
  // has only plate and gene.
  write_json_field_coordinate(writer, ratio.coordinate);
  write_optional_float_member(writer, "ratio", ratio.ratio);
  writer.end_object();
}

// One record per replicate: set, condition and replicate identify it, and the five measurements
// that follow may each be null independently of the others.
void write_interaction_ratio(JsonWriter& writer, const core::InteractionRatio& ratio) {
  writer.begin_object();
  write_json_field_set(writer, ratio.set);
  write_json_field_condition(writer, ratio.condition);
  write_json_field_replicate(writer, ratio.replicate);
  write_optional_float_member(writer, "fitness_primary", ratio.fitness_primary);
  write_optional_float_member(writer, "fitness_secondary", ratio.fitness_secondary);
  write_optional_float_member(writer, "expected", ratio.expected);
  write_optional_float_member(writer, "observed", ratio.observed);
  write_optional_float_member(writer, "delta", ratio.delta);
  writer.end_object();
}

// Has the set and condition of the ratio records but no replicate, since it sums up `count` of
// them. The count is always a number, while the mean and the test values may be null.
void write_paired_inference(JsonWriter& writer, const core::PairedInference& inference) {
  writer.begin_object();
  write_json_field_set(writer, inference.set);
  write_json_field_condition(writer, inference.condition);
  write_unsigned_member(writer, "count", inference.count);
  write_optional_float_member(writer, "mean_delta", inference.mean_delta);
  write_optional_float_member(writer, "t_statistic", inference.t_statistic);
  write_optional_float_member(writer, "p_value", inference.p_value);
  writer.end_object();
}

// One member `key` holding an array of `records`, handed on to the file record by record so that a
// long list is never held whole in memory.
template <typename Record, typename WriteRecord>
Result<void> write_streamed_array(FlatJsonStream& stream, std::string_view key, const std::vector<Record>& records,
                                  WriteRecord write_record) {
  // The key and opening bracket wait in the writer until the first record is spilled, and the
  // closing bracket waits for whatever spill comes next. Three records therefore cause three
  // spills; an empty list causes none and still leaves a complete empty array in the writer.
  JsonWriter& writer = stream.json();
  writer.key(key);
  writer.begin_array();
  for (const Record& record : records) {
    write_record(writer, record);
    // On failure this returns with the array and its enclosing object still open. That is harmless
    // to the target, because the error leaves the body and the temporary file is dropped
    // uncommitted.
    TARVIX_TRY(stream.spill());
  }
  writer.end_array();
  return {};
}

}  // namespace

// Needs an open object and leaves it open. Nothing is spilled here, so the whole list stays in
// memory as text; an empty span gives an empty array, not a missing member.
void write_json_field_group_inferences(JsonWriter& writer, std::string_view key,
                                       std::span<const core::GroupInference> inferences) {
  writer.key(key);
  writer.begin_array();
  for (const core::GroupInference& inference : inferences) write_group_inference(writer, inference);
  writer.end_array();
}

Result<void> write_small_screen_result_json(const std::filesystem::path& output, bool force,
                                            const core::SmallScreenResult& result) {
  return write_flat_json_file(output, force, [&](FlatJsonStream& stream) -> Result<void> {
    JsonWriter& writer = stream.json();
    writer.begin_object();
    TARVIX_TRY(write_streamed_array(stream, "aggregate_ratios", result.aggregate_ratios, write_aggregate_ratio));
    TARVIX_TRY(write_streamed_array(stream, "observation_ratios", result.observation_ratios, write_observation_ratio));
    write_json_field_group_inferences(writer, "inference", result.inference);
    TARVIX_TRY(write_json_field_diagnostics(writer, result.diagnostics));
    // The settings writer supplies only the value, so the key must come directly before it with no
    // other member in between.
    writer.key("config");
    TARVIX_TRY(core::write_small_screen_config_json(writer, result.config));
    writer.end_object();
    return {};
  });
}

// Shares the group-inference writer with the small-screen result but files the list under a
// different key. That list's text leaves memory with the first paired record, or with the final
// spill when there are no paired records.
Result<void> write_interaction_result_json(const std::filesystem::path& output, bool force,
                                           const core::InteractionResult& result) {
  return write_flat_json_file(output, force, [&](FlatJsonStream& stream) -> Result<void> {
    JsonWriter& writer = stream.json();
    writer.begin_object();
    TARVIX_TRY(write_streamed_array(stream, "ratios", result.ratios, write_interaction_ratio));
    write_json_field_group_inferences(writer, "legacy_inference", result.legacy_inference);
    TARVIX_TRY(write_streamed_array(stream, "paired_inference", result.paired_inference, write_paired_inference));
    TARVIX_TRY(write_json_field_diagnostics(writer, result.diagnostics));
    writer.end_object();
    return {};
  });
}

}  // namespace tarvix::cli
