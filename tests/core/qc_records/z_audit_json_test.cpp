/*
 * Pins down the JSON text of a Z quality-control audit and the errors returned when it cannot be
 * written. The tests build an audit by hand, pass it to write_z_qc_audit_json with a test sink,
 * and compare whole strings, so key order, number format and the choice between null and a
 * left-out key are all fixed here. Successful small audits go through audit_text, while the
 * failure checks call the writer directly to look at the error's kind and message.
 */
#include "core/qc_records/z_audit_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "tests/core/qc_records/cbor_bytes.hpp"

namespace tarvix::core {
namespace z_audit_json_test {
namespace {

// The text goes to the sink passed beside this location. The path itself matters in the last test,
// which looks for it in the message of a failed flush.
const std::string kTarget = "/project/exports/z-audit.json";
// Must stay in step with shared_plate: the same one-letter values in the same order, with the
// absent detail shown as null instead of being dropped.
constexpr std::string_view kPlateJson =
    R"({"condition":"c","detail":null,"source_plate":"s","batch":"b","replicate":"r"})";

std::shared_ptr<const PlateKey> shared_plate() {
  return std::make_shared<const PlateKey>(
      PlateKey{ConditionId{"c"}, std::nullopt, SourcePlateId{"s"}, BatchId{"b"}, ReplicateId{"r"}});
}

// The EXPECT_TRUE does not end the test, so after a failed write the caller still goes on to
// compare whatever bytes reached the sink.
std::string audit_text(const ZQcAudit& audit) {
  platform::MemorySink sink;
  const auto written = write_z_qc_audit_json(audit, platform::Location::outside(kTarget), sink);
  EXPECT_TRUE(written) << (written ? "" : written.error().message());
  return sink.bytes;
}

TEST(ZAuditJson, EmptyAuditIsFortyEightBytes) {
  const std::string text = audit_text({});
  EXPECT_EQ(text, R"({"observations":[],"plates":[],"diagnostics":[]})");
  EXPECT_EQ(text.size(), 48u);
}

TEST(ZAuditJson, ObservationsWriteOnlyTheirPresentParts) {
  const auto plate = shared_plate();
  const std::string key = std::string(R"({"plate":)") + std::string(kPlateJson);
  // An absent z and a NaN z both come out as null, but an absent reason, replicate count or
  // duplicate difference takes its key away with it. The third case also fixes the number format:
  // a difference of 3.0 keeps its fraction and is not shortened to 3.
  const struct {
    ZObservation observation;
    std::string json;
  } cases[] = {
      {{plate, {1, 1}, std::nullopt, ZObservationClass::missing, std::nullopt, std::nullopt, std::nullopt},
       key + R"(,"coordinate":{"row":1,"column":1},"z":null,"class":"missing"})"},
      {{plate, {2, 7}, std::nullopt, ZObservationClass::not_assessed, ZNotAssessedReason::threshold_unreachable, 2,
        std::nullopt},
       key + R"(,"coordinate":{"row":2,"column":7},"z":null,"class":"not_assessed",)"
             R"("not_assessed_reason":"threshold_unreachable","observed_replicates":2})"},
      {{plate, {16, 24}, std::nan(""), ZObservationClass::no_outlier_detected, std::nullopt, 2, 3.0},
       key + R"(,"coordinate":{"row":16,"column":24},"z":null,"class":"no_outlier_detected",)"
             R"("observed_replicates":2,"duplicate_absolute_difference":3.0})"},
      {{plate, {1, 2}, -2.5, ZObservationClass::smaller, std::nullopt, std::nullopt, std::nullopt},
       key + R"(,"coordinate":{"row":1,"column":2},"z":-2.5,"class":"smaller"})"},
  };
  for (const auto& c : cases) {
    ZQcAudit audit;
    audit.observations.push_back(c.observation);
    EXPECT_EQ(audit_text(audit), R"({"observations":[)" + c.json + R"(],"plates":[],"diagnostics":[]})");
  }
}

TEST(ZAuditJson, PlatesCarryTheirAssessmentOnlyWhenTheyHaveOne) {
  // The numbers stand in the order of the counts string below: 2 missing + 1 smaller + 0 bigger +
  // 381 normal = 384 expected.
  PlateZSummary bare{*shared_plate(), 384, 2, 1, 0, 381, std::nullopt, std::nullopt};
  PlateZSummary assessed = bare;
  // 381 of 384 is 99.21875 percent, which a double holds exactly, so the expected text needs no
  // rounding.
  assessed.percent_normal = 99.21875;
  assessed.assessment = ZAssessmentSummary{
      .schema_version = 1,
      .assessed = 384,
      .not_assessed = 4,
      // Added out of order: written in the reasons' declaration order.
      .not_assessed_reasons = {{ZNotAssessedReason::stopped_after_outlier, 1},
                               {ZNotAssessedReason::insufficient_replication, 3}},
      .percent_outliers = std::nullopt,
      .coverage_percent = 100.0,
      .minimum_coverage_percent = 80,
      .qc_incomplete = true,
      .duplicate_positions = 0,
      .mean_duplicate_absolute_difference = std::nullopt,
  };
  ZQcAudit audit;
  audit.plates = {bare, assessed};
  const std::string counts = R"("expected":384,"missing":2,"smaller":1,"bigger":0,"normal":381,)";
  // Two kinds of absence meet here. A missing assessment drops its key, as on the first plate,
  // while a missing percentage or mean stays in the text as null, both on the plate and inside the
  // assessment.
  EXPECT_EQ(audit_text(audit),
            std::string(R"({"observations":[],"plates":[{"plate":)") + std::string(kPlateJson) + "," + counts +
                R"("percent_normal":null},{"plate":)" + std::string(kPlateJson) + "," + counts +
                R"("percent_normal":99.21875,"assessment":{"schema_version":1,"assessed":384,"not_assessed":4,)"
                R"("not_assessed_reasons":{"insufficient_replication":3,"stopped_after_outlier":1},)"
                R"("percent_outliers":null,"coverage_percent":100.0,"minimum_coverage_percent":80,)"
                R"("qc_incomplete":true,"duplicate_positions":0,"mean_duplicate_absolute_difference":null}}],)"
                R"("diagnostics":[]})");
}

TEST(ZAuditJson, DiagnosticsLeaveOutAbsentFieldsAndRefuseNonUtf8Paths) {
  // The message holds a real tab and real quotation marks. The raw string expected below has the
  // backslash escapes that JSON requires for them.
  Diagnostic diagnostic = new_warning_diagnostic(DiagnosticCode::INSUFFICIENT_DATA, "tab\there \"quoted\"");
  diagnostic.coordinate = Coordinate{3, 12};
  ZQcAudit audit;
  audit.diagnostics = {diagnostic};
  EXPECT_EQ(audit_text(audit),
            R"({"observations":[],"plates":[],"diagnostics":[{"code":"INSUFFICIENT_DATA","severity":"warning",)"
            R"("message":"tab\there \"quoted\"","coordinate":{"row":3,"column":12}}]})");

  // The byte 0xFF cannot occur in UTF-8, so this path has no JSON form. The writer must refuse the
  // audit rather than replace the byte.
  audit.diagnostics[0].path = std::string("bad\xFF");
  platform::MemorySink sink;
  const auto written = write_z_qc_audit_json(audit, platform::Location::outside(kTarget), sink);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(written.error().message(), "serialization error: path contains invalid UTF-8 characters");
}

TEST(ZAuditJson, LargeAuditStreamsInPiecesAndFailuresAreTold) {
  const auto plate = shared_plate();
  ZQcAudit large;
  std::string observations;
  // An entry takes at least 147 bytes, so 200 of them make more than 29,000, well past the two
  // 8192-byte lengths asserted below.
  for (std::uint16_t row = 1; row <= 200; ++row) {
    large.observations.push_back({plate, {row, 1}, 0.5, ZObservationClass::normal, std::nullopt, std::nullopt,
                                  std::nullopt});
    if (row > 1) observations += ",";
    observations += std::string(R"({"plate":)") + std::string(kPlateJson) + R"(,"coordinate":{"row":)" +
                    std::to_string(row) + R"(,"column":1},"z":0.5,"class":"normal"})";
  }
  const std::string expected = R"({"observations":[)" + observations + R"(],"plates":[],"diagnostics":[]})";
  ASSERT_GT(expected.size(), 2u * 8192u);

  // The size given equals the expected text exactly, so the large audit has to succeed without
  // needing room for one more byte.
  testing::FullDiskSink roomy(expected.size());
  ASSERT_TRUE(write_z_qc_audit_json(large, platform::Location::outside(kTarget), roomy));
  EXPECT_EQ(roomy.written, expected);

  // A write failing while the content streams is a serialization error ...
  testing::FullDiskSink full(0);
  const auto streaming = write_z_qc_audit_json(large, platform::Location::outside(kTarget), full);
  ASSERT_FALSE(streaming);
  EXPECT_EQ(streaming.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(streaming.error().message(), "serialization error: No space left on device");

  // ... while the final flush failing is an I/O error at the target.
  testing::FullDiskSink also_full(0);
  // The sink is built like the one before, but the empty audit is just 48 bytes long, so the
  // failure shows up at the flush and the error has another kind and names the target.
  const auto flushing = write_z_qc_audit_json({}, platform::Location::outside(kTarget), also_full);
  ASSERT_FALSE(flushing);
  EXPECT_EQ(flushing.error().kind(), ErrorKind::Io);
  EXPECT_NE(flushing.error().message().find(kTarget), std::string::npos) << flushing.error().message();
}

}  // namespace
}  // namespace z_audit_json_test
}  // namespace tarvix::core
