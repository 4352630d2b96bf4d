/*
 * Pins the exact CBOR bytes that serialize_qc_components_cbor writes for a QcComponentsResult.
 * Fixtures build a result as C++ structs, and the matching document is spelled out by hand as a
 * CborValue tree; both are encoded and compared as hex. Fixture and tree share no data, so a
 * change to one needs the same change in the other. A few byte sequences are also written out
 * directly, so that not everything rests on the generic encoder. The last two tests check the
 * error returned when the sink fails and when a diagnostic path cannot be encoded.
 */
#include "core/qc_records/qc_payload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>

#include "tests/core/qc_records/cbor_bytes.hpp"

namespace tarvix::core {
namespace qc_payload_test {
namespace {

using platform::CborEncoder;
using platform::CborEntry;
using platform::CborValue;
using testing::cbor_encoded;
using testing::encoded_cbor_text;
using testing::hex;
using testing::unhex;

// The expected payload as a generic tree; the generic encoder writes it with the same definite
// lengths and shortest forms, so equal bytes mean equal shape, key order, values and null/omission.
CborValue text(std::string_view value) { return CborValue::text(std::string(value)); }
// Integers and floats have different CBOR heads, so picking count or number is part of the
// expectation: 80 through count is 18 50, while 80.0 through number would be a float and fail the
// comparison.
CborValue count(std::uint64_t value) { return CborValue::unsigned_integer(value); }
CborValue number(double value) { return CborValue::floating(value); }
CborValue flag(bool value) { return CborValue::boolean(value); }
CborValue null() { return CborValue::null(); }
// Entries go out in the order they are listed, so the order in a call is the expected key order.
// The elements of an initializer_list are const, so the values are copied here, not moved.
CborValue map(std::initializer_list<std::pair<std::string_view, CborValue>> entries) {
  std::vector<CborEntry> out;
  for (const auto& [key, value] : entries) out.push_back(CborEntry{text(key), value});
  return CborValue::map(std::move(out));
}
CborValue array(std::vector<CborValue> items) { return CborValue::array(std::move(items)); }

std::string generic_bytes(const CborValue& value) {
  return cbor_encoded([&](CborEncoder& e) { return platform::encode_cbor_value(e, value); });
}

// Uses the same cbor_encoded helper as generic_bytes, so the two strings can differ only through
// what the serializer and the tree encoder write.
std::string payload_bytes(const QcComponentsResult& result) {
  return cbor_encoded([&](CborEncoder& e) { return serialize_qc_components_cbor(result, e); });
}

// Only the replicate and the detail vary between plates. The fixed ids are repeated in
// plate_value, and the two must change together.
PlateKey plate(std::string replicate, std::optional<std::string> detail = std::nullopt) {
  return PlateKey{ConditionId{"drug"}, std::move(detail), SourcePlateId{"p1"}, BatchId{"b1"},
                  ReplicateId{std::move(replicate)}};
}

// The expected form of plate(). A plate without detail still has five entries, with detail written
// as null.
CborValue plate_value(std::string_view replicate, CborValue detail = null()) {
  return map({{"condition", text("drug")},
              {"detail", std::move(detail)},
              {"source_plate", text("p1")},
              {"batch", text("b1")},
              {"replicate", text(replicate)}});
}

// A disabled component keeps the same two-key envelope as a computed one; its value is a one-entry
// map holding the reason.
CborValue disabled(std::string_view reason) {
  return map({{"state", text("disabled")}, {"value", map({{"reason", text(reason)}})}});
}

CborValue default_tail_components() {
  return map({{"z_normality", flag(false)},
              {"plate_mann_whitney", flag(false)},
              {"condition_mw_variance", flag(false)},
              {"direct_variance", flag(false)}});
}

// The base that the other fixtures start from and overwrite. One component has a different reason
// from the other three, so a serializer that wrote a fixed reason would be caught. Both
// configurations stay at their defaults, which default_z_configuration and finish_root spell out.
QcComponentsResult all_disabled() {
  QcComponentsResult result{
      .z_normality = ComponentResult<ZNormalitySummary>::disabled(DisabledComponentReason::user_requested),
      .plate_mann_whitney = ComponentResult<PlateQcResult>::disabled(DisabledComponentReason::user_requested),
      .condition_mw_variance = ComponentResult<std::vector<ConditionMwVarianceSummary>>::disabled(
          DisabledComponentReason::dependency_disabled),
      .direct_variance =
          ComponentResult<std::vector<DirectVarianceSummary>>::disabled(DisabledComponentReason::user_requested),
      .components = {false, false, false, false},
      .z_configuration = {},
      .plate_configuration = {},
      .source_hash = std::string(64, 'f'),
  };
  return result;
}

// Has three keys: report_unassessed_z is not written while it is left at its default.
// ComputedComponentsFollowTheRecordTree covers the case where it is set.
CborValue default_z_configuration() {
  return map({{"profile", text("quorvane_compatible_v1")}, {"threshold", number(1.4)}, {"grouping", text("within_batch")}});
}

// Appends the two configurations (the plate one at its defaults) and the source hash.
CborValue finish_root(std::vector<CborEntry> root, CborValue z_configuration) {
  // Callers pass the four components and the components map, in that order. The three entries
  // added here bring the root to eight, which is the a8 head the tests look for.
  root.push_back({text("z_configuration"), std::move(z_configuration)});
  root.push_back({text("plate_configuration"), map({{"profile", text("quorvane_compatible_v1")},
                                                     {"exact_limit", count(200)},
                                                     {"continuity_correction", flag(true)},
                                                     {"minimum_sample", count(2)}})});
  // Must equal the source_hash set in all_disabled.
  root.push_back({text("source_hash"), text(std::string(64, 'f'))});
  return CborValue::map(std::move(root));
}

TEST(QcPayload, EveryComponentDisabledStillWritesEightRootEntries) {
  const CborValue expected = finish_root(
      {
          {text("z_normality"), disabled("user_requested")},
      {text("plate_mann_whitney"), disabled("user_requested")},
      {text("condition_mw_variance"), disabled("dependency_disabled")},
      {text("direct_variance"), disabled("user_requested")},
          {text("components"), default_tail_components()},
      },
      default_z_configuration());
  const std::string bytes = payload_bytes(all_disabled());
  EXPECT_EQ(hex(bytes), hex(generic_bytes(expected)));
  // In CBOR a small map's head is a0 plus its entry count: a8 for the root, a2 for the envelope,
  // a1 for the reason map. Writing these out catches a wrong length that both encoders might
  // share.
  const std::string opening = unhex("a8") + encoded_cbor_text("z_normality") + unhex("a2") + encoded_cbor_text("state") +
                              encoded_cbor_text("disabled") + encoded_cbor_text("value") + unhex("a1") + encoded_cbor_text("reason") +
                              encoded_cbor_text("user_requested");
  EXPECT_EQ(hex(bytes.substr(0, opening.size())), hex(opening));
}

// Optional fields are filled in some rows and empty in others, so that a value, a null and a
// left-out key all occur. Many of the structs are filled by position, so reordering their fields
// would change what these numbers mean.
QcComponentsResult computed_run() {
  ZAssessmentSummary assessment{.schema_version = 1,
                                .assessed = 380,
                                .not_assessed = 4,
                                .not_assessed_reasons = {{ZNotAssessedReason::stopped_after_outlier, 1},
                                                         {ZNotAssessedReason::insufficient_replication, 3}},
                                .percent_outliers = std::nullopt,
                                .coverage_percent = 97.5,
                                .minimum_coverage_percent = 80,
                                .qc_incomplete = false,
                                .duplicate_positions = 2,
                                .mean_duplicate_absolute_difference = 0.05};
  // Flips the optionals of the first assessment. percent_outliers is now 0.0, which must come out
  // as a number and not as null, and the reasons become an empty map.
  ZAssessmentSummary empty_assessment = assessment;
  empty_assessment.not_assessed_reasons.clear();
  empty_assessment.percent_outliers = 0.0;
  empty_assessment.mean_duplicate_absolute_difference.reset();

  // The counts of each plate add up to 384: r1 has 2 + 1 + 0 + 381, r2 has 0 + 3 + 1 + 376 plus 4
  // not assessed, r3 has 380 plus 4. For r1, 381 / 384 gives 99.21875 percent.
  ZNormalitySummary z{
      .plates = {PlateZSummary{plate("r1"), 384, 2, 1, 0, 381, 99.21875, std::nullopt},
                 PlateZSummary{plate("r2", "48h"), 384, 0, 3, 1, 376, std::nullopt, assessment},
                 PlateZSummary{plate("r3"), 384, 0, 0, 0, 380, std::nullopt, empty_assessment}},
      .diagnostics = {Diagnostic{DiagnosticCode::INSUFFICIENT_DATA, DiagnosticSeverity::warning, "low coverage",
                                 std::nullopt, plate("r2", "48h"), Coordinate{3, 12}}},
  };
  // The two U values add up to n_a times n_b, as they must for this test: 71000.5 + 71879.5 =
  // 142880 = 380 * 376. The r3 replicate has no comparisons and so no means.
  PlateQcResult mw{
      .pairs = {PlatePairComparison{plate("r1"), plate("r2", "48h"),
                                    MannWhitneyResult{380, 376, 71000.5, 71879.5, 71000.5, 0.1,
                                                      MannWhitneyAlternative::historical_half_two_sided,
                                                      MannWhitneyMethod::asymptotic, true, true}}},
      .replicates = {ReplicateQcSummary{plate("r1"), 1, 71000.5, 0.1},
                     ReplicateQcSummary{plate("r3"), 0, std::nullopt, std::nullopt}},
      .diagnostics = {},
  };
  std::vector<ConditionMwVarianceSummary> mw_variance = {
      {"drug", std::nullopt, "b1", 2.25, std::nullopt},
      {"drug", "48h", "b1", std::nullopt, 0.5},
  };
  // Infinity has to survive as a float and must not turn into null.
  std::vector<DirectVarianceSummary> direct = {{"drug", "48h", "b1", std::numeric_limits<double>::infinity()}};

  // The component states and the components flags are separate fields, so both are set here. The
  // plate configuration and the hash carry over from the base.
  QcComponentsResult result = all_disabled();
  result.z_normality = ComponentResult<ZNormalitySummary>::computed(z);
  result.plate_mann_whitney = ComponentResult<PlateQcResult>::computed(mw);
  result.condition_mw_variance = ComponentResult<std::vector<ConditionMwVarianceSummary>>::computed(mw_variance);
  result.direct_variance = ComponentResult<std::vector<DirectVarianceSummary>>::computed(direct);
  result.components = {true, true, true, true};
  result.z_configuration.report_unassessed_z = true;
  return result;
}

TEST(QcPayload, ComputedComponentsFollowTheRecordTree) {
  // The fixture adds the reasons in the opposite order, so this also pins the order in which the
  // reason map is written.
  const CborValue assessment_value = map({{"schema_version", count(1)},
                                          {"assessed", count(380)},
                                          {"not_assessed", count(4)},
                                          {"not_assessed_reasons", map({{"insufficient_replication", count(3)},
                                                                        {"stopped_after_outlier", count(1)}})},
                                          {"percent_outliers", null()},
                                          {"coverage_percent", number(97.5)},
                                          {"minimum_coverage_percent", count(80)},
                                          {"qc_incomplete", flag(false)},
                                          {"duplicate_positions", count(2)},
                                          {"mean_duplicate_absolute_difference", number(0.05)}});
  const CborValue empty_assessment_value = map({{"schema_version", count(1)},
                                                {"assessed", count(380)},
                                                {"not_assessed", count(4)},
                                                {"not_assessed_reasons", map({})},
                                                {"percent_outliers", number(0.0)},
                                                {"coverage_percent", number(97.5)},
                                                {"minimum_coverage_percent", count(80)},
                                                {"qc_incomplete", flag(false)},
                                                {"duplicate_positions", count(2)},
                                                {"mean_duplicate_absolute_difference", null()}});
  // Returns the bare entry list so that with_assessment can still append to it. A plate without an
  // assessment turns the seven entries straight into a map and has no assessment key at all.
  auto plate_summary = [](CborValue key, std::uint64_t missing, std::uint64_t smaller, std::uint64_t bigger,
                          std::uint64_t normal, CborValue percent) {
    return std::vector<CborEntry>{{text("plate"), std::move(key)},     {text("expected"), count(384)},
                                  {text("missing"), count(missing)},   {text("smaller"), count(smaller)},
                                  {text("bigger"), count(bigger)},     {text("normal"), count(normal)},
                                  {text("percent_normal"), std::move(percent)}};
  };
  auto with_assessment = [](std::vector<CborEntry> entries, CborValue assessment) {
    entries.push_back({text("assessment"), std::move(assessment)});
    return CborValue::map(std::move(entries));
  };
  // The diagnostic's fourth field is empty in the fixture and has no key here, whereas an empty
  // percent_normal is written as null. The two kinds of absence must not be mixed up.
  const CborValue z_value = map(
      {{"plates", array({CborValue::map(plate_summary(plate_value("r1"), 2, 1, 0, 381, number(99.21875))),
                         with_assessment(plate_summary(plate_value("r2", text("48h")), 0, 3, 1, 376, null()),
                                         assessment_value),
                         with_assessment(plate_summary(plate_value("r3"), 0, 0, 0, 380, null()),
                                         empty_assessment_value)})},
       {"diagnostics", array({map({{"code", text("INSUFFICIENT_DATA")},
                                   {"severity", text("warning")},
                                   {"message", text("low coverage")},
                                   {"plate", plate_value("r2", text("48h"))},
                                   {"coordinate", map({{"row", count(3)}, {"column", count(12)}})}})})}});
  // An empty diagnostics list keeps its key and is written as an empty array. Means over zero
  // comparisons are null, not 0.
  const CborValue mw_value =
      map({{"pairs", array({map({{"plate_a", plate_value("r1")},
                                 {"plate_b", plate_value("r2", text("48h"))},
                                 {"statistic", map({{"n_a", count(380)},
                                                    {"n_b", count(376)},
                                                    {"u_a", number(71000.5)},
                                                    {"u_b", number(71879.5)},
                                                    {"reported_u", number(71000.5)},
                                                    {"p_value", number(0.1)},
                                                    {"alternative", text("historical_half_two_sided")},
                                                    {"method", text("asymptotic")},
                                                    {"ties", flag(true)},
                                                    {"continuity_correction", flag(true)}})}})})},
           {"replicates", array({map({{"plate", plate_value("r1")},
                                      {"comparisons", count(1)},
                                      {"mean_u", number(71000.5)},
                                      {"mean_p", number(0.1)}}),
                                 map({{"plate", plate_value("r3")},
                                      {"comparisons", count(0)},
                                      {"mean_u", null()},
                                      {"mean_p", null()}})})},
           {"diagnostics", array({})}});
  // A variance row leaves out an absent detail, unlike a plate key.
  const CborValue mw_variance_value =
      array({map({{"condition", text("drug")},
                  {"batch", text("b1")},
                  {"mean_u_variance", number(2.25)},
                  {"mean_p_variance", null()}}),
             map({{"condition", text("drug")},
                  {"detail", text("48h")},
                  {"batch", text("b1")},
                  {"mean_u_variance", null()},
                  {"mean_p_variance", number(0.5)}})});
  const CborValue direct_value = array({map({{"condition", text("drug")},
                                             {"detail", text("48h")},
                                             {"batch", text("b1")},
                                             {"direct_variance", number(std::numeric_limits<double>::infinity())}})});
  // Same envelope as disabled(), but the value is the component's own record or list.
  auto computed = [](CborValue value) { return map({{"state", text("computed")}, {"value", std::move(value)}}); };

  std::vector<CborEntry> root = {
      {text("z_normality"), computed(z_value)},
      {text("plate_mann_whitney"), computed(mw_value)},
      {text("condition_mw_variance"), computed(mw_variance_value)},
      {text("direct_variance"), computed(direct_value)},
      {text("components"), map({{"z_normality", flag(true)},
                                {"plate_mann_whitney", flag(true)},
                                {"condition_mw_variance", flag(true)},
                                {"direct_variance", flag(true)}})},
  };
  // Once set, report_unassessed_z comes before profile, not after the other keys.
  const CborValue expected = finish_root(std::move(root), map({{"report_unassessed_z", flag(true)},
                                                               {"profile", text("quorvane_compatible_v1")},
                                                               {"threshold", number(1.4)},
                                                               {"grouping", text("within_batch")}}));

  const std::string bytes = payload_bytes(computed_run());
  EXPECT_EQ(hex(bytes), hex(generic_bytes(expected)));

  // The listed byte forms, found in place.
  const std::string opening = unhex("a8") + encoded_cbor_text("z_normality") + unhex("a2") + encoded_cbor_text("state") +
                              encoded_cbor_text("computed") + encoded_cbor_text("value") + unhex("a2") + encoded_cbor_text("plates");
  // The value's head is a2 here, for plates and diagnostics, where a disabled component has a1.
  EXPECT_EQ(hex(bytes.substr(0, opening.size())), hex(opening));
  // Integers above 23 need extra bytes: 80 is 18 50 and 384 is 19 01 80. An empty map is a0, and
  // infinity shrinks to the half float f9 7c 00. The key direct_variance also names a root entry
  // and a flag, but only in the variance row is a float next.
  for (const std::string& piece : {encoded_cbor_text("schema_version") + unhex("01"),
                                   encoded_cbor_text("minimum_coverage_percent") + unhex("1850"),
                                   encoded_cbor_text("expected") + unhex("190180"),
                                   encoded_cbor_text("not_assessed_reasons") + unhex("a0"),
                                   encoded_cbor_text("coordinate") + unhex("a263726f770366636f6c756d6e0c"),
                                   encoded_cbor_text("direct_variance") + unhex("f97c00")}) {
    EXPECT_NE(bytes.find(piece), std::string::npos) << hex(piece);
  }
}

// A component that ran and found nothing stays computed, which readers can tell from disabled. The
// components flags are still false here, which does not matter because the test only searches for
// the two fragments.
TEST(QcPayload, EmptyListsAreEmptyArrays) {
  QcComponentsResult result = all_disabled();
  result.z_normality = ComponentResult<ZNormalitySummary>::computed({});
  result.direct_variance = ComponentResult<std::vector<DirectVarianceSummary>>::computed({});
  const std::string bytes = payload_bytes(result);
  const std::string z = encoded_cbor_text("value") + unhex("a2") + encoded_cbor_text("plates") + unhex("80") +
                        encoded_cbor_text("diagnostics") + unhex("80");
  // This component's value is the list itself, so the empty array 80 follows the value key with no
  // map between.
  const std::string direct = encoded_cbor_text("direct_variance") + unhex("a2") + encoded_cbor_text("state") +
                             encoded_cbor_text("computed") + encoded_cbor_text("value") + unhex("80");
  EXPECT_NE(bytes.find(z), std::string::npos);
  EXPECT_NE(bytes.find(direct), std::string::npos);
}

TEST(QcPayload, StopsAtTheFirstFailingWriteWithThatError) {
  const QcComponentsResult result = computed_run();
  const std::string full = payload_bytes(result);
  // Every cut of the sink, a few bytes apart, ends the payload with the sink's error and leaves a prefix.
  for (std::size_t budget = 0; budget < full.size(); budget += 7) {
    testing::FullDiskSink sink(budget);
    CborEncoder encoder(sink);
    const auto written = serialize_qc_components_cbor(result, encoder);
    // Has to end the test on success, because the next lines read the error.
    ASSERT_FALSE(written) << budget;
    EXPECT_EQ(written.error().kind(), platform::CborEncodeError::Kind::io) << budget;
    EXPECT_EQ(written.error().io_error(), std::errc::no_space_on_device);
    // Compares only as many bytes as reached the sink; anything written out of order or altered
    // after the failure would differ from the full payload.
    EXPECT_EQ(full.compare(0, sink.written.size(), sink.written), 0) << budget;
  }
}

TEST(QcPayload, DiagnosticPathThatIsNotUtf8FailsThePayload) {
  QcComponentsResult result = computed_run();
  Diagnostic bad = new_warning_diagnostic(DiagnosticCode::MALFORMED_FILE, "unreadable");
  // C3 opens a two-byte UTF-8 sequence and needs a byte from 80 to BF next, but the parenthesis is
  // 28, so the path is invalid.
  bad.path = std::string("\xC3(.txt");
  // Index 0 is the computed result, so the test needs a fixture in which this component is
  // computed. Its diagnostics list is empty there, and the bad entry becomes its sole element.
  std::get<0>(result.plate_mann_whitney.state).diagnostics.push_back(bad);
  // Encodes by hand instead of through payload_bytes, since the returned error is what gets
  // checked.
  platform::MemorySink sink;
  CborEncoder encoder(sink);
  const auto written = serialize_qc_components_cbor(result, encoder);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "Value(\"path contains invalid UTF-8 characters\")");
}

}  // namespace
}  // namespace qc_payload_test
}  // namespace tarvix::core
