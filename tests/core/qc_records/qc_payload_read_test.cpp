/*
 * Checks that a serialized QcComponentsResult reads back equal and that altered payloads are
 * refused with an exact message. sample_result builds a value, payload_bytes writes it, and tests
 * edit the parsed tree or the raw bytes before decoding them again. The order of keys inside a
 * component picks the road: with `state` first the value is read straight from the stream, with
 * `value` first it is held in memory until the state is known. expect_edits runs each edit through
 * both orders, so most refusals are pinned twice. The last test cuts and corrupts payloads byte by
 * byte instead.
 */
#include "core/qc_records/qc_payload_read.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/qc_records/qc_payload.hpp"
#include "tests/core/qc_records/cbor_tree.hpp"
#include "tests/support/hex.hpp"

namespace tarvix::core {
namespace qc_payload_read_test {
namespace {

using platform::CborDecodeError;
using platform::CborValue;
using testing::TreePath;

// Only the replicate and the detail vary, which is enough to tell the plates of the sample apart.
PlateKey plate(std::string replicate, std::optional<std::string> detail = std::nullopt) {
  return PlateKey{ConditionId{"drug"}, std::move(detail), SourcePlateId{"p1"}, BatchId{"b1"},
                  ReplicateId{std::move(replicate)}};
}

// The counts agree with each other: in the first row 2 + 1 + 0 + 381 = 384 and 381 / 384 is
// 99.21875 percent, and in the assessment 380 + 4 = 384 with reasons 3 + 1 = 4. Only the second
// row has an assessment, so tests that edit one must use index 1. The located diagnostic fills all
// its optional fields, while the other one fills none.
ZNormalitySummary z_value() {
  const ZAssessmentSummary assessment{.schema_version = 1,
                                      .assessed = 380,
                                      .not_assessed = 4,
                                      .not_assessed_reasons = {{ZNotAssessedReason::insufficient_replication, 3},
                                                               {ZNotAssessedReason::stopped_after_outlier, 1}},
                                      .percent_outliers = std::nullopt,
                                      .coverage_percent = 97.5,
                                      .minimum_coverage_percent = 80,
                                      .qc_incomplete = true,
                                      .duplicate_positions = 2,
                                      .mean_duplicate_absolute_difference = 0.05};
  Diagnostic located{DiagnosticCode::INSUFFICIENT_DATA,
                     DiagnosticSeverity::warning,
                     "low coverage",
                     "plates/p1.txt",
                     plate("r2", "48h"),
                     Coordinate{3, 12}};
  return ZNormalitySummary{
      .plates = {PlateZSummary{plate("r1"), 384, 2, 1, 0, 381, 99.21875, std::nullopt},
                 PlateZSummary{plate("r2", "48h"), 384, 0, 3, 1, 376, std::nullopt, assessment}},
      .diagnostics = {located, new_warning_diagnostic(DiagnosticCode::PMM_ZERO, "x")},
  };
}

// The second count is the largest 64-bit integer, so a reader that went through a double or a
// signed type would lose it. One replicate has both optional numbers and the other has neither,
// and the diagnostic has a plate but no path or coordinate.
PlateQcResult plate_qc_value() {
  return PlateQcResult{
      .pairs = {PlatePairComparison{plate("r1"), plate("r2", "48h"),
                                    MannWhitneyResult{380, std::numeric_limits<std::uint64_t>::max(), 71000.5, 71879.5,
                                                      71000.5, 0.1, MannWhitneyAlternative::historical_half_two_sided,
                                                      MannWhitneyMethod::asymptotic, true, false}}},
      .replicates = {ReplicateQcSummary{plate("r1"), 1, 71000.5, 0.1},
                     ReplicateQcSummary{plate("r3"), 0, std::nullopt, std::nullopt}},
      .diagnostics = {Diagnostic{DiagnosticCode::EDGE_TEST_UNDEFINED, DiagnosticSeverity::info, "pair skipped",
                                 std::nullopt, plate("r3"), std::nullopt}},
  };
}

// Every component computed when the bit of `computed` is set (z, plate MW, condition MW, direct),
// otherwise disabled with one of the two reasons.
QcComponentsResult sample_result(unsigned computed = 0xF) {
  using Reason = DisabledComponentReason;
  // Starts with all four components disabled; the bits then replace single ones. The switches in
  // `components` follow the same bits. With computed = 5 (binary 0101), for example, the Z-scores
  // and the condition variance are computed and the other two stay disabled.
  QcComponentsResult result{
      .z_normality = ComponentResult<ZNormalitySummary>::disabled(Reason::user_requested),
      .plate_mann_whitney = ComponentResult<PlateQcResult>::disabled(Reason::user_requested),
      .condition_mw_variance =
          ComponentResult<std::vector<ConditionMwVarianceSummary>>::disabled(Reason::dependency_disabled),
      .direct_variance = ComponentResult<std::vector<DirectVarianceSummary>>::disabled(Reason::user_requested),
      .components = {(computed & 1) != 0, (computed & 2) != 0, (computed & 4) != 0, (computed & 8) != 0},
      .z_configuration = {},
      .plate_configuration = {},
      .source_hash = std::string(64, 'a'),
  };
  if (computed & 1) result.z_normality = ComponentResult<ZNormalitySummary>::computed(z_value());
  if (computed & 2) result.plate_mann_whitney = ComponentResult<PlateQcResult>::computed(plate_qc_value());
  if (computed & 4) {
    // Each row leaves out a different one of the two optional numbers, so a reader that swapped
    // them would fail the comparison.
    result.condition_mw_variance = ComponentResult<std::vector<ConditionMwVarianceSummary>>::computed(
        {{"drug", std::nullopt, "b1", 2.25, std::nullopt}, {"drug", "48h", "b1", std::nullopt, -0.0}});
  }
  if (computed & 8) {
    // Infinity is a legal CBOR float and must survive the round trip like any finite number.
    result.direct_variance = ComponentResult<std::vector<DirectVarianceSummary>>::computed(
        {{"drug", "48h", "b1", std::numeric_limits<double>::infinity()}});
  }
  result.z_configuration.check_all_replicates = false;
  result.z_configuration.minimum_z_coverage_percent = 90;
  // The two configurations get different profiles, scientific_v2 here and scientific_v1 below, so
  // a reader that mixed them up would fail the equality check.
  result.z_configuration.profile = AnalysisProfile::scientific_v2;
  result.z_configuration.threshold = 2.5;
  result.z_configuration.grouping = ZQcGrouping::across_batches;
  result.plate_configuration.retain_untestable_replicates = true;
  result.plate_configuration.profile = AnalysisProfile::scientific_v1;
  result.plate_configuration.exact_limit = 50;
  result.plate_configuration.continuity_correction = false;
  result.plate_configuration.minimum_sample = 3;
  return result;
}

// EXPECT is used because ASSERT cannot stand in a function that returns a value. A failed write is
// therefore reported, but the bytes written so far are still returned.
std::string payload_bytes(const QcComponentsResult& result) {
  platform::MemorySink sink;
  platform::CborEncoder encoder(sink);
  EXPECT_TRUE(serialize_qc_components_cbor(result, encoder).has_value());
  return sink.bytes;
}

// Decodes one payload and, on success, checks that nothing was left over or overrun. Use it for
// input that is one complete item.
platform::CborRead<QcComponentsResult> decode(std::string_view bytes) {
  return testing::decode_bytes(bytes, [&](platform::CborDecoder& decoder) {
    auto result = decode_qc_result_payload(decoder);
    // The payload item is consumed exactly: the caller tests what follows for trailing data.
    if (result) {
      EXPECT_EQ(decoder.offset(), bytes.size());
    }
    return result;
  });
}

// Leaves out the offset check, since a corrupted payload may still read but end before the last
// byte, for instance when a changed length makes a container shorter.
platform::CborRead<QcComponentsResult> decode_any(std::string_view bytes) {
  return testing::decode_bytes(bytes, [](platform::CborDecoder& decoder) { return decode_qc_result_payload(decoder); });
}

// The top-level keys whose values have the form {state, value}. The other entries of the payload
// have no such form and no second road.
constexpr std::string_view kComponents[] = {"z_normality", "plate_mann_whitney", "condition_mw_variance",
                                            "direct_variance"};

// Names read as enumerations must stay whole texts; every other text may come in chunks.
const std::vector<std::string_view> kEnumKeys = {"state",       "reason", "code",    "severity",
                                                 "alternative", "method", "profile", "grouping"};

// Runs the 16 combinations of computed and disabled components through seven encodings of the same
// data, 112 reads in all, and expects the original value from each one.
TEST(QcPayloadRead, EveryWrittenPayloadReadsBackEqualInEveryForm) {
  for (unsigned computed = 0; computed < 16; ++computed) {
    const QcComponentsResult result = sample_result(computed);
    const std::string written = payload_bytes(result);
    CborValue tree = testing::tree_of(written);

    CborValue reversed = tree;
    // Reversal reaches the nested maps as well. As the writer puts the state first, it also moves
    // each component's value ahead of its state.
    testing::reverse_all_maps(reversed);
    CborValue value_first = tree;
    // Changes only the order inside the four components, so a failure here and not in the reversed
    // form points to how a held value is read.
    for (std::string_view component : kComponents) testing::value_first(testing::node_at(value_first, {component}));
    CborValue tagged = tree;
    // Puts a tag in front of a plain text and in front of an enumeration name, because the two are
    // read by different rules; tags have to be passed over in both places.
    testing::node_at(tagged, {"source_hash"}) = CborValue::tagged(32, testing::node_at(tagged, {"source_hash"}));
    testing::node_at(tagged, {"z_configuration", "profile"}) =
        CborValue::tagged(7, testing::node_at(tagged, {"z_configuration", "profile"}));
    CborValue extra = tree;
    // Unknown keys are added at the top level and inside a settings map. The first one holds
    // nested containers, which the reader must step over as a whole to find the next key.
    testing::append_entry(extra, "notes", CborValue::array({CborValue::map({})}));
    testing::append_entry(testing::node_at(extra, {"components"}), "later", CborValue::null());

    const struct {
      const char* form;
      std::string bytes;
    } forms[] = {
        {"as written", written},
        {"keys reversed", testing::bytes_of(reversed)},
        {"indefinite lengths", testing::indefinite_bytes(tree, kEnumKeys)},
        {"value before state", testing::bytes_of(value_first)},
        {"value before state, indefinite", testing::indefinite_bytes(value_first, kEnumKeys)},
        {"tags in front", testing::bytes_of(tagged)},
        {"unknown keys", testing::bytes_of(extra)},
    };
    for (const auto& form : forms) {
      const auto read = decode(form.bytes);
      // ASSERT stops before a failed read is dereferenced, and the printed mask and form name
      // identify the failing combination.
      ASSERT_TRUE(read) << computed << " " << form.form << ": " << read.error().text();
      EXPECT_EQ(*read, result) << computed << " " << form.form;
    }
  }
}

// A test that edits the written payload and expects the reader's message on the stream (state first)
// and on the in-memory road (value first in the component the path starts with); an empty message
// means the payload reads.
struct Edit {
  const char* name;
  // Must not be empty: the first step selects the node that is reordered for the in-memory road,
  // and the last step is the key that gets removed when there is no replacement.
  TreePath path;
  std::optional<CborValue> replacement;  // none: the key at the end of the path is removed
  std::string stream_message;
  std::string memory_message;
};

// Works in place on the caller's tree. A replacement goes to a node that is already there, so this
// sets values but does not add keys. A removal goes through the parent map, so the last step must
// be a key and not a list index.
void apply(CborValue& tree, const Edit& edit) {
  if (edit.replacement) {
    testing::node_at(tree, edit.path) = *edit.replacement;
    return;
  }
  TreePath parent(edit.path.begin(), edit.path.end() - 1);
  testing::erase_key(testing::node_at(tree, parent), edit.path.back().key);
}

// Applies each edit to a new copy of the fully computed sample, once per road, so edits do not
// build on one another. Settings and the source hash have no `value` to move ahead; for them both
// passes read the same way and the two expected messages are equal.
void expect_edits(const std::vector<Edit>& edits) {
  const CborValue written = testing::tree_of(payload_bytes(sample_result()));
  for (const Edit& edit : edits) {
    for (const bool memory : {false, true}) {
      CborValue tree = written;
      apply(tree, edit);
      // Reordering comes after the edit, because an edit may replace the whole component and would
      // undo an earlier reordering.
      if (memory) testing::value_first(testing::node_at(tree, {edit.path.front()}));
      const std::string& expected = memory ? edit.memory_message : edit.stream_message;
      const auto read = decode(testing::bytes_of(tree));
      const char* road = memory ? " (in memory)" : " (stream)";
      // An empty expectation asks only that the payload reads to its end. The decoded value is not
      // compared, so a test that cares about the result has to check it separately.
      if (expected.empty()) {
        EXPECT_TRUE(read) << edit.name << road << ": " << read.error().text();
        continue;
      }
      // A failure here leaves expect_edits, so the later edits of that table are not run; the
      // calling test goes on.
      ASSERT_FALSE(read) << edit.name << road;
      // The kind is checked as well as the text: semantic means the bytes were well-formed CBOR of
      // the wrong shape, as opposed to input that ran out.
      EXPECT_EQ(read.error().kind(), CborDecodeError::Kind::semantic) << edit.name << road;
      EXPECT_EQ(read.error().message(), expected) << edit.name << road;
    }
  }
}

CborValue text(std::string_view value) { return CborValue::text(std::string(value)); }
CborValue count(std::uint64_t value) { return CborValue::unsigned_integer(value); }
// Takes the raw CBOR argument n of the number -1 - n: negative(0) is -1 and negative(4) is -5.
CborValue negative(std::uint64_t argument) { return CborValue::negative_integer(argument); }

TEST(QcPayloadRead, ZScoreRecordsRefuseWrongFormsOnBothRoads) {
  // Row 1 is the one with an assessment, so a single row can reach all the fields edited here.
  const TreePath row = {"z_normality", "value", "plates", 1};
  auto at = [&](std::initializer_list<testing::TreeStep> tail) {
    TreePath path = row;
    path.insert(path.end(), tail);
    return path;
  };
  const TreePath assessment = at({"assessment"});
  auto in_assessment = [&](std::string_view key) {
    TreePath path = assessment;
    path.push_back(key);
    return path;
  };
  // Integers are bounded by their type and not by their meaning: a minimum coverage of 250 reads
  // and 256 does not fit a u8, and 2^32 = 4294967296 is one more than a u32 holds. The stream
  // wants a float where one is declared, while in memory the integer 95 will do. Optional fields
  // (assessment, percent_normal) may be missing, and a null assessment reads too; the other fields
  // removed here are reported by name.
  expect_edits({
      {"plates missing",
       {"z_normality", "value", "plates"},
       std::nullopt,
       "missing field `plates`",
       "missing field `plates`"},
      {"diagnostics not a list",
       {"z_normality", "value", "diagnostics"},
       CborValue::map({}),
       "invalid type: map, expected array",
       "invalid type: map, expected a sequence"},
      {"row without bigger", at({"bigger"}), std::nullopt, "missing field `bigger`", "missing field `bigger`"},
      {"row without assessment", at({"assessment"}), std::nullopt, "", ""},
      {"null assessment", at({"assessment"}), CborValue::null(), "", ""},
      {"row without percent_normal", at({"percent_normal"}), std::nullopt, "", ""},
      {"row as an array", row, CborValue::array({}), "invalid type: sequence, expected map",
       "invalid length 0, expected struct PlateZSummary with 8 elements"},
      {"coverage as an integer", in_assessment("coverage_percent"), count(95),
       "invalid type: integer `95`, expected float", ""},
      {"schema version 7", in_assessment("schema_version"), count(7), "", ""},
      {"schema version 2^32", in_assessment("schema_version"), count(std::uint64_t{1} << 32),
       "invalid value: integer `4294967296`, expected u32", "invalid value: integer `4294967296`, expected u32"},
      {"minimum coverage 250", in_assessment("minimum_coverage_percent"), count(250), "", ""},
      {"minimum coverage 256", in_assessment("minimum_coverage_percent"), count(256),
       "invalid value: integer `256`, expected u8", "invalid value: integer `256`, expected u8"},
      {"minimum coverage as a float", in_assessment("minimum_coverage_percent"), CborValue::floating(80.0),
       "invalid type: floating point `80.0`, expected integer", "invalid type: floating point `80.0`, expected u8"},
      {"qc_incomplete as 0", in_assessment("qc_incomplete"), count(0), "expected bool",
       "invalid type: integer `0`, expected a boolean"},
      {"assessment without duplicate_positions", in_assessment("duplicate_positions"), std::nullopt,
       "missing field `duplicate_positions`", "missing field `duplicate_positions`"},
      {"expected negative", at({"expected"}), negative(0), "unexpected negative integer",
       "invalid value: integer `-1`, expected u64"},
      {"reasons as an array", in_assessment("not_assessed_reasons"), CborValue::array({}),
       "invalid type: sequence, expected map", "invalid type: sequence, expected a map"},
      {"reason capitalised", in_assessment("not_assessed_reasons"),
       CborValue::map({{text("Missing_replicate"), count(2)}}),
       "unknown variant `Missing_replicate`, expected one of `insufficient_replication`, `no_observed_variation`, "
       "`threshold_unreachable`, `missing_replicate`, `stopped_after_outlier`",
       "unknown variant `Missing_replicate`, expected one of `insufficient_replication`, `no_observed_variation`, "
       "`threshold_unreachable`, `missing_replicate`, `stopped_after_outlier`"},
      {"reason as an index key", in_assessment("not_assessed_reasons"), CborValue::map({{count(1), count(2)}}),
       "invalid type: integer `1`, expected enum", "invalid type: integer `1`, expected string or map"},
      {"plate key without batch", at({"plate", "batch"}), std::nullopt, "missing field `batch`",
       "missing field `batch`"},
  });
}

// The reason counts are a map and not a record, so a repeated key is no error as it is for fields.
// The input lists missing_replicate 2, insufficient_replication 1, missing_replicate 5; the result
// is insufficient_replication 1, then missing_replicate 5, ordered by reason and not by arrival.
TEST(QcPayloadRead, ReasonCountsFollowReasonOrderAndTheLaterCountWins) {
  for (const bool memory : {false, true}) {
    CborValue tree = testing::tree_of(payload_bytes(sample_result()));
    testing::node_at(tree, {"z_normality", "value", "plates", 1, "assessment", "not_assessed_reasons"}) =
        CborValue::map({{text("missing_replicate"), count(2)},
                        {text("insufficient_replication"), count(1)},
                        {text("missing_replicate"), count(5)}});
    if (memory) testing::value_first(testing::node_at(tree, {"z_normality"}));
    const auto read = decode(testing::bytes_of(tree));
    ASSERT_TRUE(read) << read.error().text();
    const auto& reasons = read->z_normality.value()->plates[1].assessment->not_assessed_reasons;
    const std::vector<std::pair<ZNotAssessedReason, std::uint64_t>> expected = {
        {ZNotAssessedReason::insufficient_replication, 1}, {ZNotAssessedReason::missing_replicate, 5}};
    // Copying the entries into a vector makes the comparison cover their order as well as their
    // content.
    const std::vector<std::pair<ZNotAssessedReason, std::uint64_t>> read_counts(reasons.begin(), reasons.end());
    EXPECT_EQ(read_counts, expected) << memory;
  }
}

TEST(QcPayloadRead, PlateComparisonRecordsRefuseWrongFormsOnBothRoads) {
  // The path of the only pair in the sample; its statistic holds the counts, the two enumerations
  // and the flags edited below.
  const TreePath statistic = {"plate_mann_whitney", "value", "pairs", 0, "statistic"};
  auto in_statistic = [&](std::string_view key) {
    TreePath path = statistic;
    path.push_back(key);
    return path;
  };
  // Replicate 0 is the one whose optional numbers are filled in, so removing mean_u really takes a
  // value away.
  const TreePath replicate = {"plate_mann_whitney", "value", "replicates", 0};
  auto in_replicate = [&](std::string_view key) {
    TreePath path = replicate;
    path.push_back(key);
    return path;
  };
  // When several fields are missing, the first one in field order is named: a replicate with only
  // mean_u reports `plate`, not `comparisons`. A pair with the key "Plate_a" reports `plate_a` as
  // missing, because names are compared with their case and the misspelt key is merely skipped.
  // The method may be a map with one key on both roads.
  expect_edits({
      {"replicate mean_u integer", in_replicate("mean_u"), count(2), "invalid type: integer `2`, expected float", ""},
      {"replicate without mean_u", in_replicate("mean_u"), std::nullopt, "", ""},
      {"replicate without plate and comparisons", replicate, CborValue::map({{text("mean_u"), CborValue::null()}}),
       "missing field `plate`", "missing field `plate`"},
      {"replicate without comparisons", in_replicate("comparisons"), std::nullopt, "missing field `comparisons`",
       "missing field `comparisons`"},
      {"comparisons as a float", in_replicate("comparisons"), CborValue::floating(2.0),
       "invalid type: floating point `2.0`, expected integer", "invalid type: floating point `2.0`, expected u64"},
      {"statistic without n_b", in_statistic("n_b"), std::nullopt, "missing field `n_b`", "missing field `n_b`"},
      {"alternative in upper case", in_statistic("alternative"), text("TWO_SIDED"),
       "unknown variant `TWO_SIDED`, expected one of `two_sided`, `less`, `greater`, `historical_half_two_sided`",
       "unknown variant `TWO_SIDED`, expected one of `two_sided`, `less`, `greater`, `historical_half_two_sided`"},
      {"method with a hyphen", in_statistic("method"), text("a-symptotic"),
       "unknown variant `a-symptotic`, expected `exact` or `asymptotic`",
       "unknown variant `a-symptotic`, expected `exact` or `asymptotic`"},
      {"method as a one-entry map", in_statistic("method"), CborValue::map({{text("exact"), CborValue::map({})}}), "",
       ""},
      {"ties as 1", in_statistic("ties"), count(1), "expected bool", "invalid type: integer `1`, expected a boolean"},
      {"n_a of -1", in_statistic("n_a"), negative(0), "unexpected negative integer",
       "invalid value: integer `-1`, expected u64"},
      {"u_a as an integer", in_statistic("u_a"), count(7), "invalid type: integer `7`, expected float", ""},
      {"pairs as a map",
       {"plate_mann_whitney", "value", "pairs"},
       CborValue::map({}),
       "invalid type: map, expected array",
       "invalid type: map, expected a sequence"},
      {"pair key in another case",
       {"plate_mann_whitney", "value", "pairs", 0},
       CborValue::map({{text("Plate_a"), CborValue::map({})}}),
       "missing field `plate_a`",
       "missing field `plate_a`"},
  });
}

TEST(QcPayloadRead, VarianceRowsRefuseWrongFormsOnBothRoads) {
  // For the variance components the value is the list of rows itself, so the row index follows
  // `value` directly, with no field name between them.
  const TreePath direct_row = {"direct_variance", "value", 0};
  auto in_direct = [&](std::string_view key) {
    TreePath path = direct_row;
    path.push_back(key);
    return path;
  };
  // An empty list of rows is a valid result. Detail and the variance may be absent or null,
  // condition and batch may not, and condition is named first when both are gone. In memory a row
  // may also be an array, so a short one is refused for its length, 1 instead of 4, while the
  // stream refuses the array as such.
  expect_edits({
      {"rows empty", {"direct_variance", "value"}, CborValue::array({}), "", ""},
      {"row without detail", in_direct("detail"), std::nullopt, "", ""},
      {"row with null variance", in_direct("direct_variance"), CborValue::null(), "", ""},
      {"row without batch", in_direct("batch"), std::nullopt, "missing field `batch`", "missing field `batch`"},
      {"row without condition and batch", direct_row, CborValue::map({{text("detail"), text("x")}}),
       "missing field `condition`", "missing field `condition`"},
      {"variance as an integer", in_direct("direct_variance"), count(2), "invalid type: integer `2`, expected float",
       ""},
      {"row as an array", direct_row, CborValue::array({text("drug")}), "invalid type: sequence, expected map",
       "invalid length 1, expected struct DirectVarianceSummary with 4 elements"},
      {"condition variance as text",
       {"condition_mw_variance", "value", 0, "mean_p_variance"},
       text("x"),
       "invalid type: string, expected float",
       "invalid type: string \"x\", expected f64"},
  });
}

// Runs the same table over the four components, since the rules for state and value must not
// depend on what a component holds.
TEST(QcPayloadRead, ComponentMapsNeedStateAndValueOnce) {
  // A complete value of a disabled component, shared by the cases where the fault lies elsewhere
  // in the map.
  const CborValue user = CborValue::map({{text("reason"), text("user_requested")}});
  for (std::string_view component : kComponents) {
    // The reason belongs inside `value`; next to `state` it counts as an unknown key, and the
    // value is then missing. Unknown keys inside the disabled value are skipped. A second state or
    // value is refused even after a complete pair, and its content, the integer 0, is not what
    // gets reported. The disabled value has no array form on either road, unlike the records
    // inside computed components.
    expect_edits({
        {"empty map", {component}, CborValue::map({}), "missing field `state`", "missing field `state`"},
        {"only state", {component, "value"}, std::nullopt, "missing field `value`", "missing field `value`"},
        {"state capitalised",
         {component, "state"},
         text("Computed"),
         "unknown variant `Computed`, expected `computed` or `disabled`",
         "unknown variant `Computed`, expected `computed` or `disabled`"},
        {"reason beside state",
         {component},
         CborValue::map({{text("state"), text("disabled")}, {text("reason"), text("user_requested")}}),
         "missing field `value`",
         "missing field `value`"},
        {"disabled with an extra key",
         {component},
         CborValue::map({{text("state"), text("disabled")},
                         {text("value"), CborValue::map({{text("reason"), text("dependency_disabled")},
                                                         {text("why"), CborValue::array({})}})}}),
         "",
         ""},
        {"disabled value empty",
         {component},
         CborValue::map({{text("state"), text("disabled")}, {text("value"), CborValue::map({})}}),
         "missing field `reason`",
         "missing field `reason`"},
        {"disabled value an array",
         {component},
         CborValue::map(
             {{text("state"), text("disabled")}, {text("value"), CborValue::array({text("user_requested")})}}),
         "invalid type: sequence, expected struct variant ComponentResult::Disabled",
         "invalid type: sequence, expected struct variant ComponentResult::Disabled"},
        {"reason twice",
         {component},
         CborValue::map({{text("state"), text("disabled")},
                         {text("value"), CborValue::map({{text("reason"), text("user_requested")},
                                                         {text("reason"), text("user_requested")}})}}),
         "duplicate field `reason`",
         "duplicate field `reason`"},
        {"state twice after the content",
         {component},
         CborValue::map({{text("state"), text("disabled")}, {text("value"), user}, {text("state"), count(0)}}),
         "duplicate field `state`",
         "duplicate field `state`"},
        {"value twice",
         {component},
         CborValue::map({{text("state"), text("disabled")}, {text("value"), user}, {text("value"), count(0)}}),
         "duplicate field `value`",
         "duplicate field `value`"},
    });
  }
}

TEST(QcPayloadRead, ComponentValueAheadOfStateReadsLikeTheWrittenOrder) {
  // A computed Z-score value with nothing in it, then its state.
  CborValue tree = testing::tree_of(payload_bytes(sample_result(0)));
  // The switch for this component is still off in the sample, yet the computed state reads: the
  // reader takes the state as written and does not compare it with the switches.
  testing::node_at(tree, {"z_normality"}) = CborValue::map(
      {{text("value"),
        CborValue::map({{text("plates"), CborValue::array({})}, {text("diagnostics"), CborValue::array({})}})},
       {text("state"), text("computed")}});
  const auto read = decode(testing::bytes_of(tree));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->z_normality, ComponentResult<ZNormalitySummary>::computed({}));
}

TEST(QcPayloadRead, SettingsTakeDefaultsAndRefuseWrongForms) {
  CborValue tree = testing::tree_of(payload_bytes(sample_result(0)));
  for (const char* key : {"components", "z_configuration", "plate_configuration"}) {
    // An empty settings map stands for a default-constructed struct, so changing a default in one
    // of the three types also changes how such payloads read. The map itself must still be there.
    testing::node_at(tree, {key}) = CborValue::map({});
  }
  const auto defaults = decode(testing::bytes_of(tree));
  ASSERT_TRUE(defaults) << defaults.error().text();
  EXPECT_EQ(defaults->components, QcComponentConfig{});
  EXPECT_EQ(defaults->z_configuration, ZQcConfig{});
  EXPECT_EQ(defaults->plate_configuration, PlateQcConfig{});

  // Settings come from the stream on both passes, hence the equal messages. Null is accepted for
  // check_all_replicates but not for a component switch. Values are held only to their type: a
  // threshold of -1.5, a coverage of 150 and an empty source hash all read, while 300 does not fit
  // a u8 and -5 is refused for its sign.
  expect_edits({
      {"check_all_replicates null", {"z_configuration", "check_all_replicates"}, CborValue::null(), "", ""},
      {"threshold as half float", {"z_configuration", "threshold"}, CborValue::floating(-1.5), "", ""},
      {"threshold as an integer",
       {"z_configuration", "threshold"},
       count(2),
       "invalid type: integer `2`, expected float",
       "invalid type: integer `2`, expected float"},
      {"grouping per_plate",
       {"z_configuration", "grouping"},
       text("per_plate"),
       "unknown variant `per_plate`, expected `within_batch` or `across_batches`",
       "unknown variant `per_plate`, expected `within_batch` or `across_batches`"},
      {"coverage 150", {"z_configuration", "minimum_z_coverage_percent"}, count(150), "", ""},
      {"coverage 300",
       {"z_configuration", "minimum_z_coverage_percent"},
       count(300),
       "invalid value: integer `300`, expected u8",
       "invalid value: integer `300`, expected u8"},
      {"coverage negative",
       {"z_configuration", "minimum_z_coverage_percent"},
       negative(4),
       "unexpected negative integer",
       "unexpected negative integer"},
      {"profile unknown",
       {"plate_configuration", "profile"},
       text("scientific_v3"),
       "unknown variant `scientific_v3`, expected one of `quorvane_compatible_v1`, `scientific_v1`, `scientific_v2`",
       "unknown variant `scientific_v3`, expected one of `quorvane_compatible_v1`, `scientific_v1`, `scientific_v2`"},
      {"switch as null", {"components", "direct_variance"}, CborValue::null(), "expected bool", "expected bool"},
      {"source hash as an integer",
       {"source_hash"},
       count(7),
       "invalid type: integer `7`, expected string",
       "invalid type: integer `7`, expected string"},
      {"source hash empty", {"source_hash"}, text(""), "", ""},
  });
}

// Pins the position in the error: it is the start of the refused item, not the byte after it.
TEST(QcPayloadRead, BooleanRefusalCarriesTheItemOffset) {
  CborValue tree = testing::tree_of(payload_bytes(sample_result(0)));
  testing::node_at(tree, {"z_configuration", "check_all_replicates"}) = count(1);
  const std::string bytes = testing::bytes_of(tree);
  // 0x74 is the header of a text of 20 bytes (0x60 + 20), the length of this key. The literal is
  // split because the "c" that follows is a hex digit and would otherwise be taken into the
  // escape.
  const std::string key = std::string("\x74") + "check_all_replicates";
  const std::size_t offset = bytes.find(key) + key.size();
  // Confirms that the computed offset points at the edited value: the integer 1 is encoded as the
  // single byte 0x01.
  ASSERT_EQ(bytes[offset], '\x01');
  const auto read = decode(bytes);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "Semantic(Some(" + std::to_string(offset) + "), \"expected bool\")");
}

// Compares the full error text. None in place of an offset shows that these refusals concern the
// map as a whole and not one item in it.
TEST(QcPayloadRead, PayloadMapNeedsEveryEntryOnce) {
  const CborValue written = testing::tree_of(payload_bytes(sample_result(0)));
  CborValue without_tail = written;
  // With two entries gone only `components` is reported, because the missing entry that comes
  // first in field order is named. The empty map reports `z_normality` for the same reason.
  testing::erase_key(without_tail, "components");
  testing::erase_key(without_tail, "source_hash");
  CborValue twice = written;
  testing::append_entry(twice, "source_hash", testing::node_at(twice, {"source_hash"}));
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"array", testing::bytes_of(CborValue::array({})), "Semantic(None, \"invalid type: sequence, expected map\")"},
      {"empty map", testing::bytes_of(CborValue::map({})), "Semantic(None, \"missing field `z_normality`\")"},
      {"no components, no hash", testing::bytes_of(without_tail), "Semantic(None, \"missing field `components`\")"},
      {"hash twice", testing::bytes_of(twice), "Semantic(None, \"duplicate field `source_hash`\")"},
  };
  for (const auto& c : cases) {
    const auto read = decode(c.bytes);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().text(), c.text) << c.name;
  }
}

// Every cut of a payload fails, and every byte changed to a few telling values either reads or fails
// with a decoder error: never a crash, an overrun or an allocation sized by a corrupted length (the
// sanitizers watch this test).
TEST(QcPayloadRead, CutOrCorruptedPayloadsFailCleanly) {
  // One record of each kind is enough to reach every reader.
  QcComponentsResult small = sample_result();
  // Alternative 0 is the computed one; std::get would throw on a disabled component, so the sample
  // has to be built with all bits set.
  auto& z = std::get<0>(small.z_normality.state);
  // Drops the row without an assessment and keeps the one that has it. The erasures below likewise
  // keep the fuller entry: the diagnostic with a path, plate and coordinate, and the replicate
  // with its numbers.
  z.plates.erase(z.plates.begin());
  z.diagnostics.pop_back();
  std::get<0>(small.plate_mann_whitney.state).replicates.pop_back();
  std::get<0>(small.condition_mw_variance.state).pop_back();
  CborValue tree = testing::tree_of(payload_bytes(small));
  testing::value_first(testing::node_at(tree, {"plate_mann_whitney"}));
  // Cuts both the payload as written and the one with a held component, so the input also runs out
  // while a value is being collected in memory.
  for (const std::string& bytes : {payload_bytes(small), testing::bytes_of(tree)}) {
    // Starts at the empty input and stops one byte short of the full payload, which would read.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
      const auto read = decode_any(bytes.substr(0, length));
      ASSERT_FALSE(read) << length;
      // A cut must show up as input that ended and not as a semantic error; a missing field may be
      // reported only once its map is complete.
      EXPECT_EQ(read.error().kind(), CborDecodeError::Kind::io) << length << ": " << read.error().text();
    }
  }
  // Flipped bits, huge declared lengths (integer, text, array, map), a break and an indefinite array, on
  // a payload that takes both roads (plate Mann-Whitney held in memory, the rest streamed).
  const std::string bytes = testing::bytes_of(tree);
  for (std::size_t position = 0; position < bytes.size(); ++position) {
    // A new copy for each position keeps the damage to one byte at a time.
    std::string corrupted = bytes;
    // 0x55 is binary 01010101, so four bits flip and the byte is sure to change.
    corrupted[position] = static_cast<char>(corrupted[position] ^ 0x55);
    (void)decode_any(corrupted);
    // The first four announce an eight-byte number, so the eight payload bytes after them are
    // taken as the value or the length, which is usually far larger than the input. The results
    // are dropped, since reading and refusing are both acceptable here.
    for (const char replacement : {'\x1B', '\x7B', '\x9B', '\xBB', '\xFF', '\x9F'}) {
      corrupted[position] = replacement;
      (void)decode_any(corrupted);
    }
  }
}

}  // namespace
}  // namespace qc_payload_read_test
}  // namespace tarvix::core
