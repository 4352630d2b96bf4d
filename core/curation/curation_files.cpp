/*
 * Converts threshold decisions and exclusion plans between text and records. Each record type has
 * one static field table that binds a key to a member and a value reader; the public read
 * functions wrap those tables, and list fields name the wrappers again, so a plan is read down
 * through its exclusions to their reasons. Whole texts and files pass through one template that
 * picks the TOML or JSON parser. Writing goes the other way through a local JSON writer, in the
 * order of the field tables, and stops at the first non-finite number.
 */
#include "core/curation/curation_files.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/domain/domain_json.hpp"
#include "core/settings/settings_read.hpp"
#include "platform/json_writer.hpp"
#include "platform/toml.hpp"
#include "platform/toml_record.hpp"

namespace tarvix::core {
namespace {

using platform::FieldPresence;
using platform::JsonResult;
using platform::JsonWriter;
using platform::RecordFields;
using platform::ValueSource;

// The table is built on the first call and shared after that; a function-local static is
// initialized once even when several threads arrive together. The other tables below work the same
// way.
const RecordFields<ThresholdCriterion>& criterion_fields() {
  // The order of the field calls is part of the format, because a record may also come as an array
  // of values: a criterion is then metric, operator, value. Reordering the calls would misread
  // such arrays.
  static const auto fields = RecordFields<ThresholdCriterion>(platform::struct_expecting("ThresholdCriterion"))
                                 .field("metric", &ThresholdCriterion::metric, read_qc_metric)
                                 .field("operator", &ThresholdCriterion::op, read_threshold_operator)
                                 .field("value", &ThresholdCriterion::value, platform::read_f64)
                                 .refuse_unknown_fields();
  return fields;
}

const RecordFields<ThresholdDecision>& decision_fields() {
  using D = ThresholdDecision;
  // decision_file_hash has two separate allowances: read_optional admits a value that is none, and
  // the defaulted presence lets the key be left out, which is what the writer does for an absent
  // hash.
  static const auto fields =
      RecordFields<D>(platform::struct_expecting("ThresholdDecision"))
          .field("schema_version", &D::schema_version, platform::read_u32)
          .field("mode", &D::mode, read_decision_mode)
          .field("criteria", &D::criteria, platform::read_vector<read_threshold_criterion>)
          .field("profile", &D::profile, read_analysis_profile)
          .field("source_imported_hash", &D::source_imported_hash, platform::read_string)
          .field("source_normalized_hash", &D::source_normalized_hash, platform::read_string)
          .field("source_qc_hash", &D::source_qc_hash, platform::read_string)
          // An array that stops before it still reads the hash as none.
          .field("decision_file_hash", &D::decision_file_hash, platform::read_optional<platform::read_string>,
                 FieldPresence::defaulted)
          .field("created_unix_seconds", &D::created_unix_seconds, platform::read_u64)
          .refuse_unknown_fields();
  return fields;
}

const RecordFields<ExclusionReason>& reason_fields() {
  // The order here is metric, value, threshold, operator, unlike a criterion, which puts the
  // operator second. Unknown keys are not refused, so an extra key in a reason does not stop this
  // reader.
  static const auto fields = RecordFields<ExclusionReason>(platform::struct_expecting("ExclusionReason"))
                                 .field("metric", &ExclusionReason::metric, read_qc_metric)
                                 .field("value", &ExclusionReason::value, platform::read_f64)
                                 .field("threshold", &ExclusionReason::threshold, platform::read_f64)
                                 .field("operator", &ExclusionReason::op, read_threshold_operator);
  return fields;
}

const RecordFields<IncompletePlateQc>& incomplete_fields() {
  using I = IncompletePlateQc;
  static const auto fields = RecordFields<I>(platform::struct_expecting("IncompletePlateQc"))
                                 .field("plate", &I::plate, read_plate_key)
                                 .field("metric", &I::metric, read_qc_metric)
                                 .field("assessed_positions", &I::assessed_positions, platform::read_u64)
                                 .field("expected_positions", &I::expected_positions, platform::read_u64)
                                 .field("minimum_coverage_percent", &I::minimum_coverage_percent, platform::read_u8);
  return fields;
}

// Plate and condition exclusions share this list reader, so a reason has the same form in both. It
// can name read_exclusion_reason before its definition below because the header declares it.
constexpr auto read_reasons = platform::read_vector<read_exclusion_reason>;

const RecordFields<PlateExclusion>& plate_exclusion_fields() {
  static const auto fields = RecordFields<PlateExclusion>(platform::struct_expecting("PlateExclusion"))
                                 .field("plate", &PlateExclusion::plate, read_plate_key)
                                 .field("reasons", &PlateExclusion::reasons, read_reasons);
  return fields;
}

const RecordFields<ConditionExclusion>& condition_exclusion_fields() {
  static const auto fields = RecordFields<ConditionExclusion>(platform::struct_expecting("ConditionExclusion"))
                                 .field("key", &ConditionExclusion::key, read_condition_batch_key)
                                 .field("reasons", &ConditionExclusion::reasons, read_reasons);
  return fields;
}

const RecordFields<ExclusionPlan>& plan_fields() {
  using P = ExclusionPlan;
  // The two exclusion lists must be present even when empty, while incomplete_z_qc may be missing
  // and then keeps its default, an empty list.
  static const auto fields =
      RecordFields<P>(platform::struct_expecting("ExclusionPlan"))
          .field("plates", &P::plates, platform::read_vector<read_plate_exclusion>)
          .field("conditions", &P::conditions, platform::read_vector<read_condition_exclusion>)
          .field("incomplete_z_qc", &P::incomplete_z_qc, platform::read_vector<read_incomplete_plate_qc>,
                 FieldPresence::defaulted)
          .field("profile", &P::profile, read_analysis_profile)
          .field("source_imported_hash", &P::source_imported_hash, platform::read_string)
          .field("source_normalized_hash", &P::source_normalized_hash, platform::read_string)
          .field("source_qc_hash", &P::source_qc_hash, platform::read_string)
          .field("threshold_decision_hash", &P::threshold_decision_hash, platform::read_string)
          .field("created_unix_seconds", &P::created_unix_seconds, platform::read_u64);
  return fields;
}

// One record from a whole text in the given form, with the failure framing of settings files.
template <typename T>
Result<T> read_curation_text(SettingsFormat format, std::string text, JsonResult<T> (*read)(ValueSource&)) {
  // The parsed document is a local that outlives the read, since the record is taken from it. The
  // same read function serves both branches because it sees just a ValueSource.
  if (format == SettingsFormat::toml) {
    const platform::TomlDocument document = TARVIX_TRY(platform::parse_toml(std::move(text)));
    return platform::read_toml_record(document, read);
  }
  // The JSON reader has its own error type, so its failure is converted here; the TOML branch
  // already returns a Result and passes straight through. On success the record is moved out, not
  // copied.
  auto record = platform::read_json_text(text, read);
  if (!record) return std::unexpected(platform::to_core_error(record.error()));
  return *std::move(record);
}

// ---- Writing ------------------------------------------------------------------------------------

JsonWriter pretty_writer() { return JsonWriter({.layout = platform::JsonLayout::pretty}); }

// A NaN or an infinity would come out as null, which no reader takes back as a number.
Result<void> write_finite_number(JsonWriter& writer, double value, std::string_view field) {
  // The field text serves the message alone: a NaN criterion value gives "cannot write non-finite
  // threshold nan to a curation file". The caller has already written the key by now, so after a
  // failure the writer's text must not be used.
  if (!std::isfinite(value))
    return std::unexpected(
        CoreError::internal_invariant(fmt::format("cannot write non-finite {} {} to a curation file", field, value)));
  writer.number(value);
  return {};
}

// Used for criteria, reasons and incomplete entries, so the key and the metric's spelling stay the
// same in all three, as their tables expect.
void write_threshold_metric_field_json(JsonWriter& writer, QcMetric metric) {
  writer.key("metric");
  writer.string(settings_enum_text(metric));
}

void write_exclusion_key_field_json(JsonWriter& writer, const PlateKey& plate) {
  writer.key("plate");
  write_plate_key(writer, plate);
}

// An exclusion with no reasons still gets an empty array, since both exclusion tables require the
// member. The first non-finite value or threshold ends the writing with the array and an object
// still open, so callers must pass the error on.
Result<void> write_exclusion_reasons_field_json(JsonWriter& writer, const std::vector<ExclusionReason>& reasons) {
  writer.key("reasons");
  writer.begin_array();
  for (const ExclusionReason& reason : reasons) {
    writer.begin_object();
    write_threshold_metric_field_json(writer, reason.metric);
    writer.key("value");
    TARVIX_TRY(write_finite_number(writer, reason.value, "exclusion value"));
    writer.key("threshold");
    TARVIX_TRY(write_finite_number(writer, reason.threshold, "exclusion threshold"));
    writer.key("operator");
    writer.string(settings_enum_text(reason.op));
    writer.end_object();
  }
  writer.end_array();
  return {};
}

// Unlike a plate key, a condition key leaves an absent detail out.
void write_condition_key_field_json(JsonWriter& writer, const ConditionBatchKey& key) {
  writer.key("key");
  writer.begin_object();
  writer.key("condition");
  writer.string(key.condition.text);
  // Presence is what counts: a detail that is present but empty is written as "", so it stays
  // distinct from an absent one.
  if (key.detail) {
    writer.key("detail");
    writer.string(*key.detail);
  }
  writer.key("batch");
  writer.string(key.batch.text);
  writer.end_object();
}

// A list of plate or condition exclusions: each entry's key member, then its reasons.
template <typename Exclusion, typename WriteKey>
Result<void> write_exclusion_list(JsonWriter& writer, std::string_view key, const std::vector<Exclusion>& exclusions,
                                  WriteKey write_key) {
  writer.key(key);
  writer.begin_array();
  for (const Exclusion& exclusion : exclusions) {
    writer.begin_object();
    // write_key runs inside the object opened here and must write exactly one member, key and
    // value, before the reasons follow. Its result is ignored, so it has no way to report a
    // failure; the reasons can, and theirs ends the list.
    write_key(exclusion);
    TARVIX_TRY(write_exclusion_reasons_field_json(writer, exclusion.reasons));
    writer.end_object();
  }
  writer.end_array();
  return {};
}

// Holds no floating-point number, so unlike the exclusion writers it has no failure to return and
// its caller needs no check.
void write_incomplete_plate_qc(JsonWriter& writer, const IncompletePlateQc& entry) {
  writer.begin_object();
  write_exclusion_key_field_json(writer, entry.plate);
  write_threshold_metric_field_json(writer, entry.metric);
  writer.key("assessed_positions");
  writer.unsigned_integer(entry.assessed_positions);
  writer.key("expected_positions");
  writer.unsigned_integer(entry.expected_positions);
  writer.key("minimum_coverage_percent");
  writer.unsigned_integer(entry.minimum_coverage_percent);
  writer.end_object();
}

}  // namespace

// ---- Reading ------------------------------------------------------------------------------------

JsonResult<QcMetric> identify_qc_metric_variant(std::string_view name) { return identify_settings_variant<QcMetric>(name); }
// The identify functions take a name already in hand, the read functions below take the value from
// a source; in both, the enum type given to the template selects the set of names.
JsonResult<ThresholdOperator> identify_threshold_operator_variant(std::string_view name) {
  return identify_settings_variant<ThresholdOperator>(name);
}
JsonResult<ThresholdDecisionMode> identify_decision_mode_variant(std::string_view name) {
  return identify_settings_variant<ThresholdDecisionMode>(name);
}
JsonResult<QcMetric> read_qc_metric(ValueSource& source) { return read_settings_enum<QcMetric>(source); }
JsonResult<ThresholdOperator> read_threshold_operator(ValueSource& source) {
  return read_settings_enum<ThresholdOperator>(source);
}
JsonResult<ThresholdDecisionMode> read_decision_mode(ValueSource& source) {
  return read_settings_enum<ThresholdDecisionMode>(source);
}

// These wrappers give each static table the plain function form that read_vector takes as a
// template argument and read_curation_text as a function pointer. Nested calls follow the data:
// read_exclusion_plan reaches read_plate_exclusion, which reaches read_exclusion_reason.
JsonResult<ThresholdCriterion> read_threshold_criterion(ValueSource& source) { return criterion_fields().read(source); }
JsonResult<ThresholdDecision> read_threshold_decision(ValueSource& source) { return decision_fields().read(source); }
JsonResult<ExclusionReason> read_exclusion_reason(ValueSource& source) { return reason_fields().read(source); }
JsonResult<IncompletePlateQc> read_incomplete_plate_qc(ValueSource& source) { return incomplete_fields().read(source); }
JsonResult<PlateExclusion> read_plate_exclusion(ValueSource& source) { return plate_exclusion_fields().read(source); }
JsonResult<ConditionExclusion> read_condition_exclusion(ValueSource& source) {
  return condition_exclusion_fields().read(source);
}
JsonResult<ExclusionPlan> read_exclusion_plan(ValueSource& source) { return plan_fields().read(source); }

Result<ThresholdDecision> read_threshold_decision_text(SettingsFormat format, std::string text) {
  return read_curation_text(format, std::move(text), read_threshold_decision);
}

Result<ThresholdDecision> read_threshold_decision_json(std::string_view text) {
  return read_threshold_decision_text(SettingsFormat::json, std::string(text));
}

// The form comes from the path alone, not from the content. If the file cannot be read, its error
// returns before any parsing starts.
Result<ThresholdDecision> load_threshold_decision_file(const platform::Location& path) {
  return read_threshold_decision_text(settings_file_format(path), TARVIX_TRY(read_settings_text(path)));
}

Result<ExclusionPlan> read_exclusion_plan_text(SettingsFormat format, std::string text) {
  return read_curation_text(format, std::move(text), read_exclusion_plan);
}

Result<ExclusionPlan> read_exclusion_plan_json(std::string_view text) {
  return read_exclusion_plan_text(SettingsFormat::json, std::string(text));
}

Result<ExclusionPlan> read_exclusion_plan_toml(std::string text) {
  return read_exclusion_plan_text(SettingsFormat::toml, std::move(text));
}

Result<ExclusionPlan> read_exclusion_plan_file(const platform::Location& path) {
  return read_exclusion_plan_text(settings_file_format(path), TARVIX_TRY(read_settings_text(path)));
}

// ---- Writing ------------------------------------------------------------------------------------

Result<std::string> write_threshold_decision_json(const ThresholdDecision& decision) {
  // The writer is local, so an error return discards the unfinished document and callers get
  // either the complete text or an error.
  JsonWriter writer = pretty_writer();
  writer.begin_object();
  writer.key("schema_version");
  writer.unsigned_integer(decision.schema_version);
  write_text_member(writer, "mode", settings_enum_text(decision.mode));
  writer.key("criteria");
  writer.begin_array();
  // A decision without criteria, as approve_all has, still writes an empty array, because the
  // reader requires the member.
  for (const ThresholdCriterion& criterion : decision.criteria) {
    writer.begin_object();
    write_threshold_metric_field_json(writer, criterion.metric);
    write_text_member(writer, "operator", settings_enum_text(criterion.op));
    writer.key("value");
    TARVIX_TRY(write_finite_number(writer, criterion.value, "threshold"));
    writer.end_object();
  }
  writer.end_array();
  write_text_member(writer, "profile", analysis_profile_file_text(decision.profile));
  write_text_member(writer, "source_imported_hash", decision.source_imported_hash);
  write_text_member(writer, "source_normalized_hash", decision.source_normalized_hash);
  write_text_member(writer, "source_qc_hash", decision.source_qc_hash);
  if (decision.decision_file_hash) write_text_member(writer, "decision_file_hash", *decision.decision_file_hash);
  writer.key("created_unix_seconds");
  writer.unsigned_integer(decision.created_unix_seconds);
  writer.end_object();
  return writer.take_document();
}

Result<std::string> write_exclusion_plan_json(const ExclusionPlan& plan) {
  JsonWriter writer = pretty_writer();
  writer.begin_object();
  // The two lists differ in the member that names the target, "plate" here and "key" below, as
  // their tables expect. Both are written even when empty.
  TARVIX_TRY(write_exclusion_list(writer, "plates", plan.plates,
                                  [&](const PlateExclusion& e) { write_exclusion_key_field_json(writer, e.plate); }));
  TARVIX_TRY(write_exclusion_list(writer, "conditions", plan.conditions,
                                  [&](const ConditionExclusion& e) { write_condition_key_field_json(writer, e.key); }));
  // Reading fills a missing list with the empty default, so a plan written without it gets the
  // same empty list back.
  if (!plan.incomplete_z_qc.empty()) {
    writer.key("incomplete_z_qc");
    writer.begin_array();
    for (const IncompletePlateQc& entry : plan.incomplete_z_qc) write_incomplete_plate_qc(writer, entry);
    writer.end_array();
  }
  write_text_member(writer, "profile", analysis_profile_file_text(plan.profile));
  write_text_member(writer, "source_imported_hash", plan.source_imported_hash);
  write_text_member(writer, "source_normalized_hash", plan.source_normalized_hash);
  write_text_member(writer, "source_qc_hash", plan.source_qc_hash);
  write_text_member(writer, "threshold_decision_hash", plan.threshold_decision_hash);
  writer.key("created_unix_seconds");
  writer.unsigned_integer(plan.created_unix_seconds);
  writer.end_object();
  return writer.take_document();
}

}  // namespace tarvix::core
