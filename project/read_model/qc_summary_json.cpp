/*
 * Writes a QC result as one JSON object: four components, each wrapped with its state, then the
 * configurations and the source hash. write_qc_state_view_json drives the work and
 * write_component_member wraps each component, handing its value to the matching writer. All
 * functions append to the same JsonWriter, so the order of calls is the order of members, and each
 * must close what it opens. An error returns at once and leaves the open objects unclosed, so the
 * output is usable only after success.
 */
#include "project/read_model/qc_summary_json.hpp"

#include <span>

#include "core/domain/domain_json.hpp"
#include "core/qc_records/qc_record_names.hpp"
#include "core/qc_records/z_audit_json.hpp"
#include "core/settings/settings_enum.hpp"
#include "core/settings/qc_settings.hpp"
#include "project/read_model/snapshot_json.hpp"

namespace tarvix::project {

using platform::JsonWriter;

namespace {

// The condition batch of a variance row; an absent detail is left out, not null.
void write_condition_batch_members(JsonWriter& writer, const std::string& condition,
                                   const std::optional<std::string>& detail, const std::string& batch) {
  // Adds members to an object the caller has already opened; it neither opens nor closes one. Both
  // kinds of variance row go through here, so their leading members stay alike.
  write_text_member(writer, "condition", condition);
  if (detail) write_text_member(writer, "detail", *detail);
  write_text_member(writer, "batch", batch);
}

// Writes the object as a bare value, so the caller must have written the key first. The three U
// values are written as stored; reported_u is not worked out here from the other two.
void write_mann_whitney_json(const core::MannWhitneyResult& statistic, JsonWriter& writer) {
  writer.begin_object();
  write_unsigned_member(writer, "n_a", statistic.n_a);
  write_unsigned_member(writer, "n_b", statistic.n_b);
  write_float_member(writer, "u_a", statistic.u_a);
  write_float_member(writer, "u_b", statistic.u_b);
  write_float_member(writer, "reported_u", statistic.reported_u);
  write_float_member(writer, "p_value", statistic.p_value);
  write_text_member(writer, "alternative", core::mann_whitney_alternative_name(statistic.alternative));
  write_text_member(writer, "method", core::mann_whitney_method_name(statistic.method));
  write_bool_member(writer, "ties", statistic.ties);
  write_bool_member(writer, "continuity_correction", statistic.continuity_correction);
  writer.end_object();
}

Result<void> write_z_normality_json(const core::ZNormalitySummary& summary, JsonWriter& writer) {
  writer.begin_object();
  writer.key("plates");
  writer.begin_array();
  for (const core::PlateZSummary& plate : summary.plates) core::write_plate_z_summary_json(writer, plate);
  writer.end_array();
  // No key is written before this call, so the diagnostics writer has to supply its own member
  // name. The call must stay inside the open object and after the array is closed.
  TARVIX_TRY(write_snapshot_diagnostics_json(summary.diagnostics, writer));
  writer.end_object();
  return {};
}

// Writes the compared pairs and the summaries per replicate as two separate arrays. With no pairs
// or replicates the arrays are still written, empty, so a reader can count on both keys.
Result<void> write_plate_qc_json(const core::PlateQcResult& result, JsonWriter& writer) {
  writer.begin_object();
  writer.key("pairs");
  writer.begin_array();
  for (const core::PlatePairComparison& pair : result.pairs) {
    writer.begin_object();
    writer.key("plate_a");
    core::write_plate_key(writer, pair.plate_a);
    writer.key("plate_b");
    core::write_plate_key(writer, pair.plate_b);
    writer.key("statistic");
    write_mann_whitney_json(pair.statistic, writer);
    writer.end_object();
  }
  writer.end_array();
  writer.key("replicates");
  writer.begin_array();
  for (const core::ReplicateQcSummary& replicate : result.replicates) {
    writer.begin_object();
    writer.key("plate");
    core::write_plate_key(writer, replicate.plate);
    write_unsigned_member(writer, "comparisons", replicate.comparisons);
    // Both means are optional, unlike the comparison count, so they go through the optional writer
    // instead of being given a made-up number.
    write_optional_float_member(writer, "mean_u", replicate.mean_u);
    write_optional_float_member(writer, "mean_p", replicate.mean_p);
    writer.end_object();
  }
  writer.end_array();
  TARVIX_TRY(write_snapshot_diagnostics_json(result.diagnostics, writer));
  writer.end_object();
  return {};
}

// Nothing in here reports an error; the Result return type is there to match what
// write_component_member expects of a value writer. Rows keep the order of the span.
Result<void> write_condition_variance_rows_json(std::span<const core::ConditionMwVarianceSummary> rows,
                                                JsonWriter& writer) {
  writer.begin_array();
  for (const auto& row : rows) {
    writer.begin_object();
    write_condition_batch_members(writer, row.condition, row.detail, row.batch);
    write_optional_float_member(writer, "mean_u_variance", row.mean_u_variance);
    write_optional_float_member(writer, "mean_p_variance", row.mean_p_variance);
    writer.end_object();
  }
  writer.end_array();
  return {};
}

// Has the same shape as the condition rows above, but holds a single variance for each batch
// instead of one for U and one for p.
Result<void> write_direct_variance_rows_json(std::span<const core::DirectVarianceSummary> rows, JsonWriter& writer) {
  writer.begin_array();
  for (const auto& row : rows) {
    writer.begin_object();
    write_condition_batch_members(writer, row.condition, row.detail, row.batch);
    write_optional_float_member(writer, "direct_variance", row.direct_variance);
    writer.end_object();
  }
  writer.end_array();
  return {};
}

// The member `key` as {"state": "computed", "value": ...} or {"state": "disabled", "value": {"reason": ...}}.
template <typename T, typename WriteValue>
Result<void> write_component_member(JsonWriter& writer, std::string_view key, const core::ComponentResult<T>& component,
                                    WriteValue write_value) {
  // Must be called inside an open object. Each component gets its member whether computed or not,
  // so a reader should check the state before reading "value", whose shape depends on it.
  writer.key(key);
  writer.begin_object();
  if (const T* value = component.value()) {
    write_text_member(writer, "state", "computed");
    writer.key("value");
    // The key is already written, so write_value has to produce exactly one complete JSON value.
    TARVIX_TRY(write_value(*value, writer));
  } else {
    write_text_member(writer, "state", "disabled");
    writer.key("value");
    writer.begin_object();
    // The reason is dereferenced without a check: this relies on a component without a value
    // having one.
    write_text_member(writer, "reason", core::disabled_component_reason_name(*component.disabled_reason()));
    writer.end_object();
  }
  writer.end_object();
  return {};
}

// Writes its own key, so it must be called inside an open object and not after a key.
void write_z_configuration_json(const core::ZQcConfig& config, JsonWriter& writer) {
  writer.key("z_configuration");
  writer.begin_object();
  write_bool_member_if_present(writer, "check_all_replicates", config.check_all_replicates);
  write_bool_member_if_present(writer, "use_available_replicates", config.use_available_replicates);
  write_bool_member_if_present(writer, "respect_batch_grouping", config.respect_batch_grouping);
  write_bool_member_if_present(writer, "report_unassessed_z", config.report_unassessed_z);
  write_bool_member_if_present(writer, "require_informative_z", config.require_informative_z);
  // An absent minimum is left out, which keeps "not fixed by the project" distinct from any
  // number, 0 included.
  if (config.minimum_z_coverage_percent)
    write_unsigned_member(writer, "minimum_z_coverage_percent", *config.minimum_z_coverage_percent);
  write_profile_member(writer, "profile", config.profile);
  write_float_member(writer, "threshold", config.threshold);
  // Adds a "grouping" member to this object. The function is defined further down, so this call
  // depends on its declaration in the header.
  write_grouping_json(config.grouping, writer);
  writer.end_object();
}

}  // namespace

// Writes the key here and leaves the value to the core writer, so the caller needs an open object
// and must not write a key itself.
void write_plate_configuration_json(const core::PlateQcConfig& config, JsonWriter& writer) {
  writer.key("plate_configuration");
  core::write_plate_qc_config_json(writer, config);
}

void write_grouping_json(core::ZQcGrouping grouping, JsonWriter& writer) {
  write_text_member(writer, "grouping", core::settings_enum_text(grouping));
}

// Any of the four components can fail, and the ones after it are then not written. The
// configurations follow whether the components were computed or disabled.
Result<void> write_qc_state_view_json(const core::QcComponentsResult& result, JsonWriter& writer) {
  writer.begin_object();
  TARVIX_TRY(write_component_member(writer, "z_normality", result.z_normality, write_z_normality_json));
  TARVIX_TRY(write_component_member(writer, "plate_mann_whitney", result.plate_mann_whitney, write_plate_qc_json));
  // The lambda hands the rows on as a span, so they are not copied.
  TARVIX_TRY(write_component_member(writer, "condition_mw_variance", result.condition_mw_variance,
                                    [](const auto& rows, JsonWriter& w) { return write_condition_variance_rows_json(rows, w); }));
  TARVIX_TRY(write_component_member(writer, "direct_variance", result.direct_variance,
                                    [](const auto& rows, JsonWriter& w) { return write_direct_variance_rows_json(rows, w); }));
  // This key is written here because the core function writes only the value; the two
  // configuration calls that follow bring their own keys.
  writer.key("components");
  core::write_qc_component_config_json(writer, result.components);
  write_z_configuration_json(result.z_configuration, writer);
  write_plate_configuration_json(result.plate_configuration, writer);
  write_text_member(writer, "source_hash", result.source_hash);
  writer.end_object();
  return {};
}

}  // namespace tarvix::project
