/*
 * Writes a QC result as nested CBOR by pushing heads, keys and values into one encoder in output
 * order. serialize_qc_components_cbor opens the outer map and passes each component to
 * write_component, which wraps what a component-specific writer produces in a state and value
 * pair. Those writers descend through plates, pairs and rows down to the single-entry helpers.
 * Every container announces its number of entries before the first one is written and no call
 * closes it, so each count has to equal the entries that follow.
 */
#include "core/qc_records/qc_payload.hpp"

#include "core/qc_records/qc_field_cbor.hpp"
#include "core/qc_records/qc_record_names.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

using platform::CborEncoder;
using platform::CborWrite;

namespace {

// Adds one entry to a map the caller has opened: the plate key is a nested map, but the caller's
// count goes up by one, not by five.
CborWrite write_key_and_plate_key(CborEncoder& map, std::string_view key, const PlateKey& plate) {
  TARVIX_TRY(map.write_text(key));
  return serialize_plate_key_cbor(map, plate);
}

// The count of 10 is fixed because the two optional floats are written as null when absent instead
// of being left out. The reasons map counts as one entry however many reasons it holds.
CborWrite write_assessment(CborEncoder& encoder, const ZAssessmentSummary& assessment) {
  TARVIX_TRY(encoder.begin_map(10));
  TARVIX_TRY(write_count_field_cbor(encoder, "schema_version", assessment.schema_version));
  TARVIX_TRY(write_count_field_cbor(encoder, "assessed", assessment.assessed));
  TARVIX_TRY(write_count_field_cbor(encoder, "not_assessed", assessment.not_assessed));
  TARVIX_TRY(encoder.write_text("not_assessed_reasons"));
  // std::map keeps the reasons in declaration order.
  TARVIX_TRY(encoder.begin_map(assessment.not_assessed_reasons.size()));
  // Each reason's name serves as a key, so the loop writes as many entries as the size announced
  // above. With no reasons the field is still present, as an empty map.
  for (const auto& [reason, count] : assessment.not_assessed_reasons) {
    TARVIX_TRY(write_count_field_cbor(encoder, z_not_assessed_reason_name(reason), count));
  }
  TARVIX_TRY(write_optional_float_field_cbor(encoder, "percent_outliers", assessment.percent_outliers));
  TARVIX_TRY(write_float_field_cbor(encoder, "coverage_percent", assessment.coverage_percent));
  TARVIX_TRY(serialize_minimum_coverage_percent_cbor_field(encoder, assessment.minimum_coverage_percent));
  TARVIX_TRY(write_bool_field_cbor(encoder, "qc_incomplete", assessment.qc_incomplete));
  TARVIX_TRY(write_count_field_cbor(encoder, "duplicate_positions", assessment.duplicate_positions));
  return write_optional_float_field_cbor(encoder, "mean_duplicate_absolute_difference",
                                         assessment.mean_duplicate_absolute_difference);
}

CborWrite write_plate_summary(CborEncoder& encoder, const PlateZSummary& plate) {
  // Seven entries are always written, percent_normal being null when unknown. The assessment is
  // the one entry that is left out, so this test must stay the same as the one guarding it below:
  // with an assessment the count is 8.
  TARVIX_TRY(encoder.begin_map(plate.assessment ? 8 : 7));
  TARVIX_TRY(write_key_and_plate_key(encoder, "plate", plate.plate));
  TARVIX_TRY(write_count_field_cbor(encoder, "expected", plate.expected));
  TARVIX_TRY(write_count_field_cbor(encoder, "missing", plate.missing));
  TARVIX_TRY(write_count_field_cbor(encoder, "smaller", plate.smaller));
  TARVIX_TRY(write_count_field_cbor(encoder, "bigger", plate.bigger));
  TARVIX_TRY(write_count_field_cbor(encoder, "normal", plate.normal));
  TARVIX_TRY(write_optional_float_field_cbor(encoder, "percent_normal", plate.percent_normal));
  if (plate.assessment) {
    TARVIX_TRY(encoder.write_text("assessment"));
    TARVIX_TRY(write_assessment(encoder, *plate.assessment));
  }
  return {};
}

CborWrite write_z_normality_value(CborEncoder& encoder, const ZNormalitySummary& summary) {
  // The two entries are plates and diagnostics. serialize_diagnostics_cbor writes its own key,
  // which is why no write_text stands before it.
  TARVIX_TRY(encoder.begin_map(2));
  TARVIX_TRY(encoder.write_text("plates"));
  TARVIX_TRY(encoder.begin_array(summary.plates.size()));
  for (const auto& plate : summary.plates) TARVIX_TRY(write_plate_summary(encoder, plate));
  return serialize_diagnostics_cbor(encoder, summary.diagnostics);
}

// Writes ten entries, none of them optional. Alternative and method are stored as names, not
// numbers, so renumbering the enumerators leaves stored results readable, while renaming one does
// not.
CborWrite write_mann_whitney_result(CborEncoder& encoder, const MannWhitneyResult& result) {
  TARVIX_TRY(encoder.begin_map(10));
  TARVIX_TRY(write_count_field_cbor(encoder, "n_a", result.n_a));
  TARVIX_TRY(write_count_field_cbor(encoder, "n_b", result.n_b));
  TARVIX_TRY(write_float_field_cbor(encoder, "u_a", result.u_a));
  TARVIX_TRY(write_float_field_cbor(encoder, "u_b", result.u_b));
  TARVIX_TRY(write_float_field_cbor(encoder, "reported_u", result.reported_u));
  TARVIX_TRY(write_float_field_cbor(encoder, "p_value", result.p_value));
  TARVIX_TRY(write_text_field_cbor(encoder, "alternative", mann_whitney_alternative_name(result.alternative)));
  TARVIX_TRY(write_text_field_cbor(encoder, "method", mann_whitney_method_name(result.method)));
  TARVIX_TRY(write_bool_field_cbor(encoder, "ties", result.ties));
  return write_bool_field_cbor(encoder, "continuity_correction", result.continuity_correction);
}

CborWrite write_plate_pair(CborEncoder& encoder, const PlatePairComparison& pair) {
  // The statistic is a nested map and counts as a single entry beside the two plates.
  TARVIX_TRY(encoder.begin_map(3));
  TARVIX_TRY(write_key_and_plate_key(encoder, "plate_a", pair.plate_a));
  TARVIX_TRY(write_key_and_plate_key(encoder, "plate_b", pair.plate_b));
  TARVIX_TRY(encoder.write_text("statistic"));
  return write_mann_whitney_result(encoder, pair.statistic);
}

// A replicate without a mean U or mean P keeps both keys with null, so the count stays 4.
CborWrite write_replicate_summary(CborEncoder& encoder, const ReplicateQcSummary& replicate) {
  TARVIX_TRY(encoder.begin_map(4));
  TARVIX_TRY(write_key_and_plate_key(encoder, "plate", replicate.plate));
  TARVIX_TRY(write_count_field_cbor(encoder, "comparisons", replicate.comparisons));
  TARVIX_TRY(write_optional_float_field_cbor(encoder, "mean_u", replicate.mean_u));
  return write_optional_float_field_cbor(encoder, "mean_p", replicate.mean_p);
}

// Pairs and replicates are written even when empty, as arrays of length 0, and together with the
// diagnostics they fill the three announced entries.
CborWrite write_plate_qc_value(CborEncoder& encoder, const PlateQcResult& result) {
  TARVIX_TRY(encoder.begin_map(3));
  TARVIX_TRY(encoder.write_text("pairs"));
  TARVIX_TRY(encoder.begin_array(result.pairs.size()));
  for (const auto& pair : result.pairs) TARVIX_TRY(write_plate_pair(encoder, pair));
  TARVIX_TRY(encoder.write_text("replicates"));
  TARVIX_TRY(encoder.begin_array(result.replicates.size()));
  for (const auto& replicate : result.replicates) TARVIX_TRY(write_replicate_summary(encoder, replicate));
  return serialize_diagnostics_cbor(encoder, result.diagnostics);
}

// condition, detail (left out when absent, unlike a plate key's), batch: the start of a variance row.
template <typename Row>
CborWrite begin_variance_row(CborEncoder& encoder, const Row& row, std::uint64_t value_entries) {
  // The caller must write exactly value_entries further entries after this call. A condition row
  // with a detail opens a map of 2 + 1 + 2 = 5, and a direct row without one a map of 2 + 0 + 1 =
  // 3.
  TARVIX_TRY(encoder.begin_map(2 + (row.detail ? 1 : 0) + value_entries));
  TARVIX_TRY(write_text_field_cbor(encoder, "condition", row.condition));
  if (row.detail) TARVIX_TRY(write_text_field_cbor(encoder, "detail", *row.detail));
  return write_text_field_cbor(encoder, "batch", row.batch);
}

// The array itself is the component's value, with no map around it and no diagnostics, unlike the
// z-normality and plate components.
CborWrite write_condition_variance_rows(CborEncoder& encoder, const std::vector<ConditionMwVarianceSummary>& rows) {
  TARVIX_TRY(encoder.begin_array(rows.size()));
  for (const auto& row : rows) {
    // The 2 stands for the two variances written next. Both are written even when absent, as null,
    // so the number does not depend on the row.
    TARVIX_TRY(begin_variance_row(encoder, row, 2));
    TARVIX_TRY(write_optional_float_field_cbor(encoder, "mean_u_variance", row.mean_u_variance));
    TARVIX_TRY(write_optional_float_field_cbor(encoder, "mean_p_variance", row.mean_p_variance));
  }
  return {};
}

CborWrite write_direct_variance_rows(CborEncoder& encoder, const std::vector<DirectVarianceSummary>& rows) {
  TARVIX_TRY(encoder.begin_array(rows.size()));
  for (const auto& row : rows) {
    // Only direct_variance follows the shared start of the row, hence 1.
    TARVIX_TRY(begin_variance_row(encoder, row, 1));
    TARVIX_TRY(write_optional_float_field_cbor(encoder, "direct_variance", row.direct_variance));
  }
  return {};
}

// Adds one entry whose value has the same two keys in both branches, so a reader can look at state
// before it interprets value. write_value has to write exactly one CBOR item, such as a map or an
// array, because it fills the single slot after the value key.
template <typename T, typename WriteValue>
CborWrite write_component(CborEncoder& map, std::string_view key, const ComponentResult<T>& component,
                          WriteValue write_value) {
  TARVIX_TRY(map.write_text(key));
  TARVIX_TRY(map.begin_map(2));
  if (const T* value = component.value()) {
    TARVIX_TRY(write_text_field_cbor(map, "state", "computed"));
    TARVIX_TRY(map.write_text("value"));
    return write_value(map, *value);
  }
  TARVIX_TRY(write_text_field_cbor(map, "state", "disabled"));
  TARVIX_TRY(map.write_text("value"));
  TARVIX_TRY(map.begin_map(1));
  // Reached only when value() gave a null pointer. The dereference relies on a component without a
  // value having a disabled reason.
  return write_text_field_cbor(map, "reason", disabled_component_reason_name(*component.disabled_reason()));
}

// Unlike the component writers, this one writes its own key, so the caller only has to count it as
// one entry. It records which components were switched on, separately from the state stored with
// each component.
CborWrite write_component_switches(CborEncoder& map, const QcComponentConfig& components) {
  TARVIX_TRY(map.write_text("components"));
  TARVIX_TRY(map.begin_map(4));
  TARVIX_TRY(write_bool_field_cbor(map, "z_normality", components.z_normality));
  TARVIX_TRY(write_bool_field_cbor(map, "plate_mann_whitney", components.plate_mann_whitney));
  TARVIX_TRY(write_bool_field_cbor(map, "condition_mw_variance", components.condition_mw_variance));
  return write_bool_field_cbor(map, "direct_variance", components.direct_variance);
}

}  // namespace

CborWrite serialize_qc_components_cbor(const QcComponentsResult& result, CborEncoder& encoder) {
  // Eight entries: four components, the switches, two configurations and the source hash. A new
  // entry needs this count raised and its name added to the reader's field table.
  TARVIX_TRY(encoder.begin_map(8));
  TARVIX_TRY(write_component(encoder, "z_normality", result.z_normality, write_z_normality_value));
  TARVIX_TRY(write_component(encoder, "plate_mann_whitney", result.plate_mann_whitney, write_plate_qc_value));
  TARVIX_TRY(write_component(encoder, "condition_mw_variance", result.condition_mw_variance,
                             write_condition_variance_rows));
  TARVIX_TRY(write_component(encoder, "direct_variance", result.direct_variance, write_direct_variance_rows));
  TARVIX_TRY(write_component_switches(encoder, result.components));
  // From here on the helpers write both key and value, so no write_text is needed between them.
  TARVIX_TRY(write_z_configuration_field_cbor(encoder, result.z_configuration));
  TARVIX_TRY(write_plate_configuration_field_cbor(encoder, result.plate_configuration));
  return serialize_source_hash_cbor_field(encoder, result.source_hash);
}

}  // namespace tarvix::core
