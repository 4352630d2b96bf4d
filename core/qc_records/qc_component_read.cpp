/*
 * Decodes QC components, each a CBOR map whose `state` says whether `value` holds a computed
 * result or the reason it was disabled. The map reader takes its keys in any order: with the state
 * known, the value is decoded straight from the stream; otherwise it is held in memory until the
 * state arrives. Both roads share the field tables and required lists below, and the record
 * readers follow one pattern: claim fields while reading, store each by its position, then check
 * the required ones. A failure ends the whole read, so no partial result is returned.
 */
#include "core/qc_records/qc_component_read.hpp"

#include <array>
#include <functional>
#include <string_view>

#include "core/qc_records/cbor_value_record.hpp"
#include "core/qc_records/qc_field_read.hpp"
#include "core/qc_records/qc_record_names.hpp"
#include "platform/cbor_record.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

using platform::CborDecodeError;
using platform::CborDecoder;
using platform::CborHead;
using platform::CborRead;
using platform::CborValue;

namespace {

// ---- Record layouts, shared by both roads (declaration order decides the first missing field) ----

constexpr std::array<std::string_view, 2> kComponentStates = {"computed", "disabled"};

constexpr std::string_view kDisabledName = "struct variant ComponentResult::Disabled";
constexpr std::array<std::string_view, 1> kDisabledFields = {"reason"};
constexpr std::array<std::size_t, 1> kDisabledRequired = {0};

// In these tables a name's position is the number the readers switch on and the number listed in
// the required array, so a field that is moved or inserted must be changed in all of these places.
// It also fixes the order of the elements in an array form.
constexpr std::array<std::string_view, 2> kZNormalityFields = {"plates", "diagnostics"};
constexpr std::array<std::size_t, 2> kZNormalityRequired = {0, 1};

constexpr std::array<std::string_view, 8> kPlateRowFields = {"plate",  "expected", "missing",        "smaller",
                                                             "bigger", "normal",   "percent_normal", "assessment"};
// `percent_normal` (6) and `assessment` (7) are not in the list, so a map may leave them out.
constexpr std::array<std::size_t, 6> kPlateRowRequired = {0, 1, 2, 3, 4, 5};

constexpr std::array<std::string_view, 10> kAssessmentFields = {"schema_version",
                                                                "assessed",
                                                                "not_assessed",
                                                                "not_assessed_reasons",
                                                                "percent_outliers",
                                                                "coverage_percent",
                                                                "minimum_coverage_percent",
                                                                "qc_incomplete",
                                                                "duplicate_positions",
                                                                "mean_duplicate_absolute_difference"};
// Positions 4 and 9, the two optional floats, are not listed: a map without `percent_outliers` is
// accepted, one without `coverage_percent` (5) is not.
constexpr std::array<std::size_t, 8> kAssessmentRequired = {0, 1, 2, 3, 5, 6, 7, 8};

constexpr std::array<std::string_view, 3> kPlateQcFields = {"pairs", "replicates", "diagnostics"};
constexpr std::array<std::size_t, 3> kPlateQcRequired = {0, 1, 2};

constexpr std::array<std::string_view, 3> kPairFields = {"plate_a", "plate_b", "statistic"};
constexpr std::array<std::size_t, 3> kPairRequired = {0, 1, 2};

constexpr std::array<std::string_view, 10> kMannWhitneyFields = {
    "n_a", "n_b", "u_a", "u_b", "reported_u", "p_value", "alternative", "method", "ties", "continuity_correction"};
constexpr std::array<std::size_t, 10> kMannWhitneyRequired = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

constexpr std::array<std::string_view, 4> kReplicateFields = {"plate", "comparisons", "mean_u", "mean_p"};
constexpr std::array<std::size_t, 2> kReplicateRequired = {0, 1};

// One list serves both row types because condition, detail and batch hold positions 0 to 2 in
// each. The detail (1) and the variance values (3, and 4 where there is one) may be left out of a
// map.
constexpr std::array<std::size_t, 2> kVarianceRowRequired = {0, 2};

// Rows of the two variance components: condition, detail, batch, then the row's variance values.
template <typename Row>
struct VarianceRow;

// There is a single variance value, so the field position is ignored; the parameter is kept so
// that the row readers can call both specialisations alike.
template <>
struct VarianceRow<DirectVarianceSummary> {
  static constexpr std::array<std::string_view, 4> fields = {"condition", "detail", "batch", "direct_variance"};
  static constexpr std::string_view name = "struct DirectVarianceSummary";
  static std::optional<double>& value(DirectVarianceSummary& row, std::size_t) { return row.direct_variance; }
};

template <>
struct VarianceRow<ConditionMwVarianceSummary> {
  static constexpr std::array<std::string_view, 5> fields = {"condition", "detail", "batch", "mean_u_variance",
                                                             "mean_p_variance"};
  static constexpr std::string_view name = "struct ConditionMwVarianceSummary";
  static std::optional<double>& value(ConditionMwVarianceSummary& row, std::size_t field) {
    return field == 3 ? row.mean_u_variance : row.mean_p_variance;
  }
};

// The minimum is the full field count, so an array form must hold every field, even those a map
// may omit. A plate row given as 6 elements fails with "invalid length 6, expected struct
// PlateZSummary with 8 elements", while a map with the same six fields passes. The shape keeps a
// span over `fields`, so the array must outlive it, as the static tables do.
template <std::size_t N>
constexpr value_record::RecordShape strict_shape(std::string_view name, const std::array<std::string_view, N>& fields) {
  return {name, fields, N};
}

constexpr value_record::RecordShape kDisabledShape = strict_shape(kDisabledName, kDisabledFields);
constexpr value_record::RecordShape kZNormalityShape = strict_shape("struct ZNormalitySummary", kZNormalityFields);
constexpr value_record::RecordShape kPlateRowShape = strict_shape("struct PlateZSummary", kPlateRowFields);
constexpr value_record::RecordShape kAssessmentShape = strict_shape("struct ZAssessmentSummary", kAssessmentFields);
constexpr value_record::RecordShape kPlateQcShape = strict_shape("struct PlateQcResult", kPlateQcFields);
constexpr value_record::RecordShape kPairShape = strict_shape("struct PlatePairComparison", kPairFields);
constexpr value_record::RecordShape kMannWhitneyShape = strict_shape("struct MannWhitneyResult", kMannWhitneyFields);
constexpr value_record::RecordShape kReplicateShape = strict_shape("struct ReplicateQcSummary", kReplicateFields);

CborDecodeError duplicate_field(std::string_view name) {
  return CborDecodeError::semantic("duplicate field `" + std::string(name) + "`");
}

// ---- The stream road ----

namespace stream {

using namespace platform::cbor_record;

constexpr auto plate_key = [](CborDecoder& decoder, const CborHead& head) {
  return deserialize_plate_key_cbor(decoder, head);
};
constexpr auto diagnostics = [](CborDecoder& decoder, const CborHead& head) {
  return deserialize_diagnostic_cbor(decoder, head);
};

// Called before the value's head was pulled, and pulls it here. The index found in `names` is cast
// straight to the enum, so the names must stand in the order of the enumerator values: the name at
// index 1 becomes the enumerator with value 1.
template <typename Enum, std::size_t N>
CborRead<void> read_enum_into(CborDecoder& decoder, const std::array<std::string_view, N>& names, Enum& target) {
  auto head = decoder.pull();
  if (!head) return std::unexpected(head.error());
  auto index = read_variant(decoder, *head, names);
  if (!index) return std::unexpected(index.error());
  target = static_cast<Enum>(*index);
  return {};
}

// `bits` must not exceed the width of `target`: the range check in read_narrow_count is what keeps
// the cast from cutting off high bits.
CborRead<void> read_narrow_into(CborDecoder& decoder, unsigned bits, auto& target) {
  auto head = decoder.pull();
  if (!head) return std::unexpected(head.error());
  auto value = read_narrow_count(decoder, *head, bits);
  if (!value) return std::unexpected(value.error());
  target = static_cast<std::remove_reference_t<decltype(target)>>(*value);
  return {};
}

// The record has one field, so the callback ignores the position. `require` then rejects a map
// without `reason`; without that check the value-initialised reason would be returned as if it had
// been read.
CborRead<DisabledComponentReason> disabled_content(CborDecoder& decoder, const CborHead& pulled) {
  DisabledComponentReason reason{};
  FieldSet fields(kDisabledFields);
  TARVIX_TRY(read_record(
      decoder, pulled, fields,
      [&](std::size_t) -> CborRead<void> {
        reason = TARVIX_TRY(read_disabled_reason_cbor(decoder));
        return {};
      },
      kDisabledName));
  TARVIX_TRY(fields.require(kDisabledRequired));
  return reason;
}

// The reason counts, keyed by reason name; a reason met again replaces its count.
CborRead<std::map<ZNotAssessedReason, std::uint64_t>> reason_counts(CborDecoder& decoder, const CborHead& pulled) {
  auto head = skip_tags(decoder, pulled);
  if (!head) return std::unexpected(head.error());
  if (head->kind != CborHead::Kind::map) return std::unexpected(platform::cbor_invalid_type(*head, "map"));
  // Held in a local until the function returns, so the level covers every key and count read by
  // the loop.
  auto level = platform::CborNestingLevel::enter(decoder);
  if (!level) return std::unexpected(level.error());
  std::map<ZNotAssessedReason, std::uint64_t> counts;
  // A definite map declares its number of pairs in `argument`, so 0 gives no pass and an empty
  // result. An indefinite one has no count and runs until a break code is met.
  for (std::uint64_t index = 0; head->indefinite || index < head->argument; ++index) {
    auto key = decoder.pull();
    if (!key) return std::unexpected(key.error());
    // The break stands where a key would, so it is tested before the key is read as a reason name.
    // In a definite map a break code is passed on to read_variant like any other key.
    if (head->indefinite && key->kind == CborHead::Kind::break_code) break;
    const auto reason =
        static_cast<ZNotAssessedReason>(TARVIX_TRY(read_variant(decoder, *key, z_not_assessed_reason_names)));
    counts[reason] = TARVIX_TRY(read_next(decoder, read_count));
  }
  return counts;
}

// The callback must consume exactly one value from the decoder per field, or the next key would be
// read from the wrong place. The `default` branch serves position 9, the last name in
// kAssessmentFields.
CborRead<ZAssessmentSummary> assessment(CborDecoder& decoder, const CborHead& pulled) {
  ZAssessmentSummary record;
  FieldSet fields(kAssessmentFields);
  TARVIX_TRY(read_record(decoder, pulled, fields, [&](std::size_t field) -> CborRead<void> {
    switch (field) {
      case 0: return read_narrow_into(decoder, 32, record.schema_version);
      case 1: return read_into(decoder, read_count, record.assessed);
      case 2: return read_into(decoder, read_count, record.not_assessed);
      case 3: return read_into(decoder, reason_counts, record.not_assessed_reasons);
      case 4: return read_into(decoder, read_optional_float, record.percent_outliers);
      case 5: return read_into(decoder, read_float, record.coverage_percent);
      case 6: return read_narrow_into(decoder, 8, record.minimum_coverage_percent);
      case 7: return read_into(decoder, read_bool, record.qc_incomplete);
      case 8: return read_into(decoder, read_count, record.duplicate_positions);
      default: return read_into(decoder, read_optional_float, record.mean_duplicate_absolute_difference);
    }
  }));
  TARVIX_TRY(fields.require(kAssessmentRequired));
  return record;
}

// `normal` is required whether or not there is an assessment; only the last two fields may be
// missing. The assessment is a nested record with its own required list, so a missing field inside
// it fails the whole row.
CborRead<PlateZSummary> plate_row(CborDecoder& decoder, const CborHead& pulled) {
  PlateZSummary row;
  FieldSet fields(kPlateRowFields);
  TARVIX_TRY(read_record(decoder, pulled, fields, [&](std::size_t field) -> CborRead<void> {
    switch (field) {
      case 0: return read_into(decoder, plate_key, row.plate);
      case 1: return read_into(decoder, read_count, row.expected);
      case 2: return read_into(decoder, read_count, row.missing);
      case 3: return read_into(decoder, read_count, row.smaller);
      case 4: return read_into(decoder, read_count, row.bigger);
      case 5: return read_into(decoder, read_count, row.normal);
      case 6: return read_into(decoder, read_optional_float, row.percent_normal);
      default: return read_nullable_into(decoder, assessment, row.assessment);
    }
  }));
  TARVIX_TRY(fields.require(kPlateRowRequired));
  return row;
}

// read_array_inside deals with the array's head and hands over its length, because
// deserialize_plate_z_summaries_cbor starts at the first element. The rows leave the callback
// through the captured vector, as the callback can only return success or an error.
CborRead<std::vector<PlateZSummary>> plate_rows(CborDecoder& decoder, const CborHead& pulled) {
  std::vector<PlateZSummary> rows;
  TARVIX_TRY(read_array_inside(decoder, pulled, [&](std::optional<std::uint64_t> length) -> CborRead<void> {
    rows = TARVIX_TRY(deserialize_plate_z_summaries_cbor(decoder, length));
    return {};
  }));
  return rows;
}

// Both fields are required, and the check runs last: a map without `diagnostics` fails even after
// every plate row was read.
CborRead<ZNormalitySummary> z_normality(CborDecoder& decoder, const CborHead& pulled) {
  ZNormalitySummary summary;
  FieldSet fields(kZNormalityFields);
  TARVIX_TRY(read_record(decoder, pulled, fields, [&](std::size_t field) -> CborRead<void> {
    if (field == 0) return read_into(decoder, plate_rows, summary.plates);
    return read_into(decoder, diagnostics, summary.diagnostics);
  }));
  TARVIX_TRY(fields.require(kZNormalityRequired));
  return summary;
}

// The U values and the p-value go through read_float here, while the in-memory counterpart,
// read_mann_whitney_result_content, uses read_number, which also takes integers. A change to the
// fields has to be made in both.
CborRead<MannWhitneyResult> mann_whitney(CborDecoder& decoder, const CborHead& pulled) {
  MannWhitneyResult result;
  FieldSet fields(kMannWhitneyFields);
  TARVIX_TRY(read_record(decoder, pulled, fields, [&](std::size_t field) -> CborRead<void> {
    switch (field) {
      case 0: return read_into(decoder, read_count, result.n_a);
      case 1: return read_into(decoder, read_count, result.n_b);
      case 2: return read_into(decoder, read_float, result.u_a);
      case 3: return read_into(decoder, read_float, result.u_b);
      case 4: return read_into(decoder, read_float, result.reported_u);
      case 5: return read_into(decoder, read_float, result.p_value);
      case 6: return read_enum_into(decoder, mann_whitney_alternative_names, result.alternative);
      case 7: return read_enum_into(decoder, mann_whitney_method_names, result.method);
      case 8: return read_into(decoder, read_bool, result.ties);
      default: return read_into(decoder, read_bool, result.continuity_correction);
    }
  }));
  TARVIX_TRY(fields.require(kMannWhitneyRequired));
  return result;
}

// Positions 0 and 1 use the same key reader, so only the position tells `plate_a` from `plate_b`;
// swapping the two names in kPairFields would swap the plates without any error.
CborRead<PlatePairComparison> pair(CborDecoder& decoder, const CborHead& pulled) {
  PlatePairComparison record;
  FieldSet fields(kPairFields);
  TARVIX_TRY(read_record(decoder, pulled, fields, [&](std::size_t field) -> CborRead<void> {
    if (field == 0) return read_into(decoder, plate_key, record.plate_a);
    if (field == 1) return read_into(decoder, plate_key, record.plate_b);
    return read_into(decoder, mann_whitney, record.statistic);
  }));
  TARVIX_TRY(fields.require(kPairRequired));
  return record;
}

CborRead<ReplicateQcSummary> replicate(CborDecoder& decoder, const CborHead& pulled) {
  ReplicateQcSummary record;
  FieldSet fields(kReplicateFields);
  TARVIX_TRY(read_record(decoder, pulled, fields, [&](std::size_t field) -> CborRead<void> {
    switch (field) {
      case 0: return read_into(decoder, plate_key, record.plate);
      case 1: return read_into(decoder, read_count, record.comparisons);
      case 2: return read_into(decoder, read_optional_float, record.mean_u);
      default: return read_into(decoder, read_optional_float, record.mean_p);
    }
  }));
  TARVIX_TRY(fields.require(kReplicateRequired));
  return record;
}

CborRead<PlateQcResult> plate_qc(CborDecoder& decoder, const CborHead& pulled) {
  PlateQcResult result;
  FieldSet fields(kPlateQcFields);
  TARVIX_TRY(read_record(decoder, pulled, fields, [&](std::size_t field) -> CborRead<void> {
    // Handled before the pull below because deserialize_plate_pair_cbor pulls the list's head
    // itself. With that head already taken, it would mistake the first element for the list.
    if (field == 0) {
      result.pairs = TARVIX_TRY(deserialize_plate_pair_cbor(decoder));
      return {};
    }
    auto head = decoder.pull();
    if (!head) return std::unexpected(head.error());
    switch (field) {
      case 1: result.replicates = TARVIX_TRY(read_list(decoder, *head, replicate)); break;
      default: result.diagnostics = TARVIX_TRY(deserialize_diagnostic_cbor(decoder, *head)); break;
    }
    return {};
  }));
  TARVIX_TRY(fields.require(kPlateQcRequired));
  return result;
}

// Reads both kinds of variance row: the first three fields are the same, and a later position is
// passed to VarianceRow<Row>::value, which picks the member to fill. For
// ConditionMwVarianceSummary, position 3 fills `mean_u_variance` and position 4 `mean_p_variance`.
template <typename Row>
CborRead<Row> variance_row(CborDecoder& decoder, const CborHead& pulled) {
  Row row;
  FieldSet fields(VarianceRow<Row>::fields);
  TARVIX_TRY(read_record(decoder, pulled, fields, [&](std::size_t field) -> CborRead<void> {
    switch (field) {
      case 0: return read_into(decoder, read_text, row.condition);
      case 1: return read_into(decoder, read_optional_text, row.detail);
      case 2: return read_into(decoder, read_text, row.batch);
      default: return read_into(decoder, read_optional_float, VarianceRow<Row>::value(row, field));
    }
  }));
  TARVIX_TRY(fields.require(kVarianceRowRequired));
  return row;
}

template <typename Row>
CborRead<std::vector<Row>> variance_rows(CborDecoder& decoder, const CborHead& pulled) {
  return read_list(decoder, pulled, variance_row<Row>);
}

// The value item of a component whose variant is known.
template <typename T, typename ReadComputed>
CborRead<ComponentResult<T>> component_value(ComponentVariant variant, CborDecoder& decoder,
                                             ReadComputed read_computed) {
  // One head is pulled here and given to whichever reader runs, since both expect it already
  // taken. Any variant other than disabled is read as computed.
  auto head = decoder.pull();
  if (!head) return std::unexpected(head.error());
  if (variant == ComponentVariant::disabled) {
    return ComponentResult<T>::disabled(TARVIX_TRY(disabled_content(decoder, *head)));
  }
  return ComponentResult<T>::computed(TARVIX_TRY(read_computed(decoder, *head)));
}

}  // namespace stream

// ---- The in-memory road ----

namespace buffered {

using namespace value_record;

// The count is checked before the cast: with 8 bits, 255 is stored, while 256 fails with "invalid
// value: integer `256`, expected u8" and leaves `target` unchanged.
CborRead<void> read_narrow_into(CborValue value, unsigned bits, auto& target) {
  target =
      static_cast<std::remove_reference_t<decltype(target)>>(TARVIX_TRY(read_narrow_count(std::move(value), bits)));
  return {};
}

CborRead<DisabledComponentReason> disabled_content(CborValue value) {
  // read_record would also take an array form, so the kind is tested first to allow only a map.
  // The tags must come off before the test, or a tagged map would be refused.
  value = untagged(std::move(value));
  if (value.kind() != CborValue::Kind::map) return std::unexpected(invalid_type(value, kDisabledName));
  DisabledComponentReason reason{};
  FieldSet fields(kDisabledFields);
  TARVIX_TRY(read_record(std::move(value), kDisabledShape, fields, [&](std::size_t, CborValue item) -> CborRead<void> {
    return read_into(std::move(item), read_disabled_reason_content, reason);
  }));
  TARVIX_TRY(fields.require(kDisabledRequired));
  return reason;
}

CborRead<PlateZSummary> plate_row(CborValue value) {
  PlateZSummary row;
  FieldSet fields(kPlateRowFields);
  TARVIX_TRY(
      read_record(std::move(value), kPlateRowShape, fields, [&](std::size_t field, CborValue item) -> CborRead<void> {
        switch (field) {
          case 0: return read_into(std::move(item), deserialize_plate_key_content, row.plate);
          case 1: return read_into(std::move(item), read_count, row.expected);
          case 2: return read_into(std::move(item), read_count, row.missing);
          case 3: return read_into(std::move(item), read_count, row.smaller);
          case 4: return read_into(std::move(item), read_count, row.bigger);
          case 5: return read_into(std::move(item), read_count, row.normal);
          case 6: return read_into(std::move(item), read_optional_number, row.percent_normal);
          default:
            // read_optional turns null or undefined into an absent assessment and passes anything
            // else to the record reader, where a value that is neither a map nor an array is an
            // error.
            row.assessment = TARVIX_TRY(read_optional(std::move(item), read_z_assessment_summary_content));
            return {};
        }
      }));
  TARVIX_TRY(fields.require(kPlateRowRequired));
  return row;
}

// In array form both elements must be present: an array holding only the plates fails with
// "invalid length 1, expected struct ZNormalitySummary with 2 elements", after those plates were
// decoded.
CborRead<ZNormalitySummary> z_normality(CborValue value) {
  ZNormalitySummary summary;
  FieldSet fields(kZNormalityFields);
  TARVIX_TRY(
      read_record(std::move(value), kZNormalityShape, fields, [&](std::size_t field, CborValue item) -> CborRead<void> {
        if (field == 0) return read_into(std::move(item), deserialize_plate_z_summaries_buffered, summary.plates);
        return read_into(std::move(item), read_diagnostics_content, summary.diagnostics);
      }));
  TARVIX_TRY(fields.require(kZNormalityRequired));
  return summary;
}

// An array form is read in field order, so its elements are `plate_a`, `plate_b` and `statistic`.
// A fourth element fails with "invalid length 4, expected 3 elements in sequence", but only after
// the first three were decoded.
CborRead<PlatePairComparison> pair(CborValue value) {
  PlatePairComparison record;
  FieldSet fields(kPairFields);
  TARVIX_TRY(
      read_record(std::move(value), kPairShape, fields, [&](std::size_t field, CborValue item) -> CborRead<void> {
        if (field == 0) return read_into(std::move(item), deserialize_plate_key_content, record.plate_a);
        if (field == 1) return read_into(std::move(item), deserialize_plate_key_content, record.plate_b);
        return read_into(std::move(item), read_mann_whitney_result_content, record.statistic);
      }));
  TARVIX_TRY(fields.require(kPairRequired));
  return record;
}

// The map form may leave out the means, but the array form may not: a plate and a count of 3 pass
// as a map and fail as a two-element array. In an array, missing means must be given as null.
CborRead<ReplicateQcSummary> replicate(CborValue value) {
  ReplicateQcSummary record;
  FieldSet fields(kReplicateFields);
  TARVIX_TRY(
      read_record(std::move(value), kReplicateShape, fields, [&](std::size_t field, CborValue item) -> CborRead<void> {
        switch (field) {
          case 0: return read_into(std::move(item), deserialize_plate_key_content, record.plate);
          case 1: return read_into(std::move(item), read_count, record.comparisons);
          case 2: return read_into(std::move(item), read_optional_number, record.mean_u);
          default: return read_into(std::move(item), read_optional_number, record.mean_p);
        }
      }));
  TARVIX_TRY(fields.require(kReplicateRequired));
  return record;
}

CborRead<PlateQcResult> plate_qc(CborValue value) {
  PlateQcResult result;
  FieldSet fields(kPlateQcFields);
  TARVIX_TRY(
      read_record(std::move(value), kPlateQcShape, fields, [&](std::size_t field, CborValue item) -> CborRead<void> {
        switch (field) {
          case 0: return read_into(std::move(item), read_plate_pair_comparisons_content, result.pairs);
          case 1: return read_into(std::move(item), read_replicate_summaries_content, result.replicates);
          default: return read_into(std::move(item), read_diagnostics_content, result.diagnostics);
        }
      }));
  TARVIX_TRY(fields.require(kPlateQcRequired));
  return result;
}

template <typename Row>
CborRead<Row> variance_row(CborValue value) {
  // Built per row type, since name and fields come from VarianceRow<Row>. An array form therefore
  // needs 4 elements for DirectVarianceSummary and 5 for ConditionMwVarianceSummary.
  static constexpr RecordShape shape = strict_shape(VarianceRow<Row>::name, VarianceRow<Row>::fields);
  Row row;
  FieldSet fields(VarianceRow<Row>::fields);
  TARVIX_TRY(read_record(std::move(value), shape, fields, [&](std::size_t field, CborValue item) -> CborRead<void> {
    switch (field) {
      // read_string has a second parameter with a default, and a default is lost when a function
      // is passed as an argument. It is therefore called directly instead of through read_into, as
      // is read_optional_string below.
      case 0: row.condition = TARVIX_TRY(read_string(std::move(item))); return {};
      case 1: row.detail = TARVIX_TRY(read_optional_string(std::move(item))); return {};
      case 2: row.batch = TARVIX_TRY(read_string(std::move(item))); return {};
      default: return read_into(std::move(item), read_optional_number, VarianceRow<Row>::value(row, field));
    }
  }));
  TARVIX_TRY(fields.require(kVarianceRowRequired));
  return row;
}

// The value is moved into exactly one reader, chosen by the variant. A disabled component never
// reaches `read_computed`, so its value must be a reason record whatever `T` is.
template <typename T, typename ReadComputed>
CborRead<ComponentResult<T>> component_value(ComponentVariant variant, CborValue value, ReadComputed read_computed) {
  if (variant == ComponentVariant::disabled) {
    return ComponentResult<T>::disabled(TARVIX_TRY(disabled_content(std::move(value))));
  }
  return ComponentResult<T>::computed(TARVIX_TRY(read_computed(std::move(value))));
}

}  // namespace buffered

// ---- The component map ----

using ReadFromStream = std::function<CborRead<void>(ComponentVariant)>;
using ReadFromMemory = std::function<CborRead<void>(ComponentVariant, CborValue)>;

// The index in kComponentStates is cast to the variant, so that table has to follow the enumerator
// values: "computed" is index 0 and "disabled" index 1.
CborRead<ComponentVariant> read_state(CborDecoder& decoder) {
  auto head = decoder.pull();
  if (!head) return std::unexpected(head.error());
  auto index = platform::cbor_record::read_variant(decoder, *head, kComponentStates);
  if (!index) return std::unexpected(index.error());
  return static_cast<ComponentVariant>(*index);
}

// Keys other than `state` and `value` are skipped with their values. The content is read from the
// stream when `state` came first; a `value` that came first is held until `state` names the variant.
// A repeated `state` or `value` fails as soon as its key is read, even after the content.
CborRead<void> read_component_entries(CborDecoder& decoder, std::optional<std::uint64_t> remaining,
                                      const ReadFromStream& from_stream, const ReadFromMemory& from_memory) {
  // For a map that gives `value` first and then `state` as "disabled", the first pass finds no
  // state, marks the value as seen and stores it in `held`; the second reads index 1, moves the
  // value out of `held` and passes it to `from_memory` with the disabled variant. In the other
  // order `held` stays empty and `from_stream` runs in the second pass.
  std::optional<ComponentVariant> state;
  std::optional<CborValue> held;
  // A flag of its own is needed because `held` is empty both before any value and after one was
  // consumed, so it cannot show a repeat.
  bool value_seen = false;
  while (true) {
    auto key = platform::cbor_record::next_key(decoder, remaining);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == "state") {
      if (state) return std::unexpected(duplicate_field("state"));
      state = TARVIX_TRY(read_state(decoder));
      if (held) {
        CborValue value = std::move(*held);
        held.reset();
        TARVIX_TRY(from_memory(*state, std::move(value)));
      }
    } else if (**key == "value") {
      if (value_seen) return std::unexpected(duplicate_field("value"));
      value_seen = true;
      if (state) {
        TARVIX_TRY(from_stream(*state));
      } else {
        // The whole item is taken off the stream, so the loop can go on to the next key while the
        // value waits. Its content is not matched to a record yet: a wrong shape is reported only
        // once the state is read.
        held = TARVIX_TRY(platform::decode_cbor_value(decoder));
      }
    } else {
      TARVIX_TRY(decoder.skip_item());
    }
  }
  // The state is checked first, so an empty map reports `state`. A map with only `value` also
  // fails here, and the held value is dropped without being decoded into a result.
  if (!state) return std::unexpected(platform::cbor_record::missing_field("state"));
  if (!value_seen) return std::unexpected(platform::cbor_record::missing_field("value"));
  return {};
}

// Wraps the typed readers in callbacks that store into `result`, so that the key loop in
// read_component_entries needs no knowledge of `T` and exists once for all component types. The
// callbacks capture by reference and are used only during that call.
template <typename T>
CborRead<ComponentResult<T>> read_component_in(CborDecoder& decoder, std::optional<std::uint64_t> entries,
                                               CborRead<ComponentResult<T>> (*from_stream)(ComponentVariant,
                                                                                           CborDecoder&),
                                               CborRead<ComponentResult<T>> (*from_memory)(ComponentVariant,
                                                                                           CborValue)) {
  std::optional<ComponentResult<T>> result;
  TARVIX_TRY(read_component_entries(
      decoder, entries,
      [&](ComponentVariant variant) -> CborRead<void> {
        result = TARVIX_TRY(from_stream(variant, decoder));
        return {};
      },
      [&](ComponentVariant variant, CborValue value) -> CborRead<void> {
        result = TARVIX_TRY(from_memory(variant, std::move(value)));
        return {};
      }));
  // `result` is set whenever this line is reached: success means that both keys were seen, and
  // whichever came second ran one of the two callbacks to its end.
  return std::move(*result);
}

// Opens the map for read_component_in: strips tags, requires a map and enters a nesting level,
// which `level` holds until the entries have been read. The map's length is passed on as the entry
// count.
template <typename T>
CborRead<ComponentResult<T>> read_component(CborDecoder& decoder, const CborHead& pulled,
                                            CborRead<ComponentResult<T>> (*from_stream)(ComponentVariant, CborDecoder&),
                                            CborRead<ComponentResult<T>> (*from_memory)(ComponentVariant, CborValue)) {
  auto head = platform::cbor_record::skip_tags(decoder, pulled);
  if (!head) return std::unexpected(head.error());
  if (head->kind != CborHead::Kind::map) return std::unexpected(platform::cbor_invalid_type(*head, "map"));
  auto level = platform::CborNestingLevel::enter(decoder);
  if (!level) return std::unexpected(level.error());
  return read_component_in<T>(decoder, head->length(), from_stream, from_memory);
}

}  // namespace

// ---- Whole component maps ----

CborRead<ComponentResult<ZNormalitySummary>> deserialize_component_state_cbor(CborDecoder& decoder,
                                                                              std::optional<std::uint64_t> entries) {
  // The caller has already taken the map's head, so tags, kind and nesting are not checked here;
  // `entries` takes the place of the length that read_component gets from the head.
  return read_component_in<ZNormalitySummary>(decoder, entries, deserialize_z_normality_cbor,
                                              deserialize_z_normality_buffered);
}

CborRead<ComponentResult<ZNormalitySummary>> read_z_normality_component(CborDecoder& decoder, const CborHead& pulled) {
  return read_component<ZNormalitySummary>(decoder, pulled, deserialize_z_normality_cbor,
                                           deserialize_z_normality_buffered);
}

CborRead<ComponentResult<PlateQcResult>> read_plate_mann_whitney_component(CborDecoder& decoder,
                                                                           const CborHead& pulled) {
  return read_component<PlateQcResult>(decoder, pulled, deserialize_plate_qc_result_cbor,
                                       deserialize_plate_qc_result_buffered);
}

CborRead<ComponentResult<std::vector<ConditionMwVarianceSummary>>> read_condition_mw_variance_component(
    CborDecoder& decoder, const CborHead& pulled) {
  return read_component<std::vector<ConditionMwVarianceSummary>>(
      decoder, pulled, deserialize_variance_rows_cbor<ConditionMwVarianceSummary>,
      deserialize_variance_rows_buffered<ConditionMwVarianceSummary>);
}

CborRead<ComponentResult<std::vector<DirectVarianceSummary>>> read_direct_variance_component(CborDecoder& decoder,
                                                                                             const CborHead& pulled) {
  return read_component<std::vector<DirectVarianceSummary>>(decoder, pulled,
                                                            deserialize_variance_rows_cbor<DirectVarianceSummary>,
                                                            deserialize_variance_rows_buffered<DirectVarianceSummary>);
}

// ---- Component values ----

CborRead<ComponentResult<ZNormalitySummary>> deserialize_z_normality_cbor(ComponentVariant variant,
                                                                          CborDecoder& decoder) {
  return stream::component_value<ZNormalitySummary>(variant, decoder, stream::z_normality);
}

CborRead<ComponentResult<ZNormalitySummary>> deserialize_z_normality_buffered(ComponentVariant variant,
                                                                              CborValue value) {
  return buffered::component_value<ZNormalitySummary>(variant, std::move(value), buffered::z_normality);
}

CborRead<ComponentResult<PlateQcResult>> deserialize_plate_qc_result_cbor(ComponentVariant variant,
                                                                          CborDecoder& decoder) {
  return stream::component_value<PlateQcResult>(variant, decoder, stream::plate_qc);
}

CborRead<ComponentResult<PlateQcResult>> deserialize_plate_qc_result_buffered(ComponentVariant variant,
                                                                              CborValue value) {
  return buffered::component_value<PlateQcResult>(variant, std::move(value), buffered::plate_qc);
}

// The definition is visible only in this source file, so callers elsewhere link against the
// explicit instantiations below. A further row type needs a VarianceRow specialisation and an
// instantiation of both this reader and the buffered one.
template <typename Row>
CborRead<ComponentResult<std::vector<Row>>> deserialize_variance_rows_cbor(ComponentVariant variant,
                                                                           CborDecoder& decoder) {
  return stream::component_value<std::vector<Row>>(variant, decoder, stream::variance_rows<Row>);
}

template <typename Row>
CborRead<ComponentResult<std::vector<Row>>> deserialize_variance_rows_buffered(ComponentVariant variant,
                                                                               CborValue value) {
  // component_value calls its reader with the value alone, while read_list also needs a row
  // reader; the lambda supplies it.
  return buffered::component_value<std::vector<Row>>(variant, std::move(value), [](CborValue rows) {
    return value_record::read_list(std::move(rows), buffered::variance_row<Row>);
  });
}

template CborRead<ComponentResult<std::vector<ConditionMwVarianceSummary>>> deserialize_variance_rows_cbor(
    ComponentVariant, CborDecoder&);
template CborRead<ComponentResult<std::vector<DirectVarianceSummary>>> deserialize_variance_rows_cbor(ComponentVariant,
                                                                                                      CborDecoder&);
template CborRead<ComponentResult<std::vector<ConditionMwVarianceSummary>>> deserialize_variance_rows_buffered(
    ComponentVariant, CborValue);
template CborRead<ComponentResult<std::vector<DirectVarianceSummary>>> deserialize_variance_rows_buffered(
    ComponentVariant, CborValue);

// ---- Records inside the values, from the stream ----

CborRead<std::vector<PlateZSummary>> deserialize_plate_z_summaries_cbor(CborDecoder& decoder,
                                                                        std::optional<std::uint64_t> length) {
  std::vector<PlateZSummary> rows;
  // `length` is only passed on to the element loop; the vector grows row by row, so a huge
  // declared length reserves no memory here. The first bad row ends the read, and the rows before
  // it are dropped.
  TARVIX_TRY(platform::cbor_record::read_array_elements(decoder, length, [&](const CborHead& element) -> CborRead<void> {
    rows.push_back(TARVIX_TRY(stream::plate_row(decoder, element)));
    return {};
  }));
  return rows;
}

CborRead<std::vector<PlatePairComparison>> deserialize_plate_pair_cbor(CborDecoder& decoder) {
  auto head = decoder.pull();
  if (!head) return std::unexpected(head.error());
  return platform::cbor_record::read_list(decoder, *head, stream::pair);
}

// ---- Records inside the values, from memory ----

CborRead<std::vector<PlateZSummary>> deserialize_plate_z_summaries_buffered(CborValue value) {
  // Null is not taken as an empty list: it fails with "invalid type: null, expected a sequence".
  return value_record::read_list(std::move(value), buffered::plate_row);
}

// The in-memory twin of stream::assessment, using the same field table, so the case numbers of the
// two must stay in step. It stands outside `buffered`, hence the local using-directive and the
// qualified read_narrow_into.
CborRead<ZAssessmentSummary> read_z_assessment_summary_content(CborValue value) {
  using namespace value_record;
  ZAssessmentSummary record;
  FieldSet fields(kAssessmentFields);
  TARVIX_TRY(
      read_record(std::move(value), kAssessmentShape, fields, [&](std::size_t field, CborValue item) -> CborRead<void> {
        switch (field) {
          case 0: return buffered::read_narrow_into(std::move(item), 32, record.schema_version);
          case 1: return read_into(std::move(item), read_count, record.assessed);
          case 2: return read_into(std::move(item), read_count, record.not_assessed);
          case 3:
            return read_into(std::move(item), read_not_assessed_reason_counts_content, record.not_assessed_reasons);
          case 4: return read_into(std::move(item), read_optional_number, record.percent_outliers);
          case 5: return read_into(std::move(item), read_number, record.coverage_percent);
          case 6: return buffered::read_narrow_into(std::move(item), 8, record.minimum_coverage_percent);
          case 7: return read_into(std::move(item), read_flag, record.qc_incomplete);
          case 8: return read_into(std::move(item), read_count, record.duplicate_positions);
          default: return read_into(std::move(item), read_optional_number, record.mean_duplicate_absolute_difference);
        }
      }));
  TARVIX_TRY(fields.require(kAssessmentRequired));
  return record;
}

CborRead<std::map<ZNotAssessedReason, std::uint64_t>> read_not_assessed_reason_counts_content(CborValue value) {
  value = value_record::untagged(std::move(value));
  if (value.kind() != CborValue::Kind::map) return std::unexpected(value_record::invalid_type(value, "a map"));
  std::map<ZNotAssessedReason, std::uint64_t> counts;
  // An empty map gives empty counts. A reason met twice keeps the later count, matching
  // stream::reason_counts; unlike with record fields, a repeat is no error.
  for (auto& entry : value.entries()) {
    // read_variant accepts the key as a name or as a one-entry map. The index it gives is cast, so
    // z_not_assessed_reason_names must follow the enumerator values.
    const auto reason = static_cast<ZNotAssessedReason>(
        TARVIX_TRY(value_record::read_variant(std::move(entry.key), z_not_assessed_reason_names)));
    counts[reason] = TARVIX_TRY(value_record::read_count(std::move(entry.value)));
  }
  return counts;
}

CborRead<std::vector<PlatePairComparison>> read_plate_pair_comparisons_content(CborValue value) {
  return value_record::read_list(std::move(value), buffered::pair);
}

CborRead<std::vector<ReplicateQcSummary>> read_replicate_summaries_content(CborValue value) {
  return value_record::read_list(std::move(value), buffered::replicate);
}

CborRead<MannWhitneyResult> read_mann_whitney_result_content(CborValue value) {
  using namespace value_record;
  MannWhitneyResult result;
  FieldSet fields(kMannWhitneyFields);
  TARVIX_TRY(read_record(
      std::move(value), kMannWhitneyShape, fields, [&](std::size_t field, CborValue item) -> CborRead<void> {
        switch (field) {
          case 0: return read_into(std::move(item), read_count, result.n_a);
          case 1: return read_into(std::move(item), read_count, result.n_b);
          case 2: return read_into(std::move(item), read_number, result.u_a);
          case 3: return read_into(std::move(item), read_number, result.u_b);
          case 4: return read_into(std::move(item), read_number, result.reported_u);
          case 5: return read_into(std::move(item), read_number, result.p_value);
          // The readers for the alternative and the method give values that can be assigned to the
          // enum fields, so no index is cast here, unlike in read_enum_into on the stream road.
          case 6: return read_into(std::move(item), read_mann_whitney_alternative_content, result.alternative);
          case 7: return read_into(std::move(item), read_mann_whitney_method_content, result.method);
          // Flags must be booleans; the integers 0 and 1 are refused here.
          case 8: return read_into(std::move(item), read_flag, result.ties);
          default: return read_into(std::move(item), read_flag, result.continuity_correction);
        }
      }));
  TARVIX_TRY(fields.require(kMannWhitneyRequired));
  return result;
}

}  // namespace tarvix::core
