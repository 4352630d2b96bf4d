/*
 * Pins down the CBOR bytes that the QC field writers produce. Most tests run a writer through
 * cbor_encoded and compare its output, as hex, with bytes put together from literal item heads and
 * encoded_cbor_text. A field writer emits a key followed by its value with no map around them, so
 * those expectations begin with the key's text. Maps have a definite length: the head states the
 * number of entries, and optional entries must be counted before anything is written. The last
 * test goes the other way and decodes random floats to compare their bits.
 */
#include "core/qc_records/qc_field_cbor.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "tests/core/qc_records/cbor_bytes.hpp"

namespace tarvix::core {
namespace qc_field_cbor_test {
namespace {

using platform::CborEncoder;
using testing::cbor_encoded;
using testing::encoded_cbor_text;
using testing::hex;
using testing::unhex;

// One-letter parts make each text item two bytes long, a head and a letter.
PlateKey key_without_detail() {
  return PlateKey{ConditionId{"c"}, std::nullopt, SourcePlateId{"s"}, BatchId{"b"}, ReplicateId{"r"}};
}

// Takes the detail as an already encoded item, so that a caller can pass null (f6) or an empty
// text (60). The head a5 announces five entries in both cases.
std::string plate_key_bytes(std::string_view detail_item) {
  return unhex("a5") + encoded_cbor_text("condition") + encoded_cbor_text("c") + encoded_cbor_text("detail") + std::string(detail_item) +
         encoded_cbor_text("source_plate") + encoded_cbor_text("s") + encoded_cbor_text("batch") + encoded_cbor_text("b") + encoded_cbor_text("replicate") +
         encoded_cbor_text("r");
}

TEST(QcFieldCbor, PlateKeyAlwaysCarriesFiveEntriesWithANullDetail) {
  // The two keys differ only in whether the detail is set, so their encodings may differ in a
  // single byte.
  const PlateKey bare = key_without_detail();
  PlateKey detailed = bare;
  detailed.detail = "";
  EXPECT_EQ(hex(cbor_encoded([&](CborEncoder& e) { return serialize_plate_key_cbor(e, bare); })),
            hex(plate_key_bytes(unhex("f6"))));
  // An empty detail is a value, not an absence.
  EXPECT_EQ(hex(cbor_encoded([&](CborEncoder& e) { return serialize_plate_key_cbor(e, detailed); })),
            hex(plate_key_bytes(unhex("60"))));
}

TEST(QcFieldCbor, DiagnosticsMatchTheirListedBytes) {
  const Diagnostic plain = new_warning_diagnostic(DiagnosticCode::PMM_ZERO, "x");
  // Written out in full without encoded_cbor_text, so a mistake in that helper could not hide the
  // same mistake in the encoder.
  const std::string plain_bytes =
      "a364636f64656850 4d4d5f5a45524f6873657665726974796777 61726e696e67676d657373616765 6178";

  // An empty list still writes its key, followed by an empty array (80).
  EXPECT_EQ(hex(cbor_encoded([](CborEncoder& e) { return serialize_diagnostics_cbor(e, {}); })),
            "6b646961676e6f737469637380");
  const std::vector<Diagnostic> one{plain};
  const std::string encoded = cbor_encoded([&](CborEncoder& e) { return serialize_diagnostics_cbor(e, one); });
  EXPECT_EQ(hex(encoded), hex(encoded_cbor_text("diagnostics") + unhex("81") + unhex(plain_bytes)));

  // Numbers below 24 fit into the head itself, so 12 is the single byte 0c.
  EXPECT_EQ(hex(cbor_encoded([](CborEncoder& e) { return serialize_coordinate_cbor(e, Coordinate{1, 12}); })),
            "a263726f770166636f6c756d6e0c");
}

TEST(QcFieldCbor, DiagnosticWritesOnlyThePresentOptionalFields) {
  Diagnostic full{DiagnosticCode::RUNTIME_RECOVERY, DiagnosticSeverity::error, "m", "in/p.txt", key_without_detail(),
                  Coordinate{3, 12}};
  Diagnostic with_plate = full;
  // Clears the optional fields on either side of the plate. The head must then be a4, three fixed
  // entries plus one, where the full diagnostic has a6.
  with_plate.path.reset();
  with_plate.coordinate.reset();
  const std::string head = encoded_cbor_text("code") + encoded_cbor_text("RUNTIME_RECOVERY") + encoded_cbor_text("severity") +
                           encoded_cbor_text("error") + encoded_cbor_text("message") + encoded_cbor_text("m");
  const std::string path = encoded_cbor_text("path") + encoded_cbor_text("in/p.txt");
  // Absence is handled in two ways here: a diagnostic leaves out an unset path, plate or
  // coordinate, while the plate key nested in it keeps its unset detail as null.
  const std::string plate = encoded_cbor_text("plate") + plate_key_bytes(unhex("f6"));
  const std::string coordinate = encoded_cbor_text("coordinate") + unhex("a263726f7703 66636f6c756d6e0c");
  const struct {
    Diagnostic diagnostic;
    std::string bytes;
  } cases[] = {
      {full, unhex("a6") + head + path + plate + coordinate},
      {with_plate, unhex("a4") + head + plate},
  };
  for (const auto& c : cases) {
    const std::vector<Diagnostic> list{c.diagnostic};
    EXPECT_EQ(hex(cbor_encoded([&](CborEncoder& e) { return serialize_diagnostics_cbor(e, list); })),
              hex(encoded_cbor_text("diagnostics") + unhex("81") + c.bytes));
  }
}

TEST(QcFieldCbor, PathThatIsNotUtf8FailsTheDiagnostics) {
  Diagnostic bad = new_warning_diagnostic(DiagnosticCode::IGNORED_FILE, "skipped");
  // The byte 0xFF occurs nowhere in valid UTF-8.
  bad.path = std::string("plate\xFF.txt");
  // The valid diagnostic comes first, so the error has to come through from a later element of the
  // list.
  const std::vector<Diagnostic> list{new_warning_diagnostic(DiagnosticCode::PMM_ZERO, "x"), bad};
  // The encoder is set up by hand because cbor_encoded expects its writer to succeed. What the
  // sink holds after the failure is not checked.
  platform::MemorySink sink;
  CborEncoder encoder(sink);
  const auto written = serialize_diagnostics_cbor(encoder, list);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "Value(\"path contains invalid UTF-8 characters\")");
}

TEST(QcFieldCbor, ZConfigurationCountsOnlyThePresentFixes) {
  // These three entries are present in each configuration and follow the optional ones. The
  // threshold 3.0 is exact in half precision, so it takes the form f9 with the two bytes 4200.
  const std::string tail = encoded_cbor_text("profile") + encoded_cbor_text("scientific_v2") + encoded_cbor_text("threshold") +
                           unhex("f94200") + encoded_cbor_text("grouping") + encoded_cbor_text("within_batch");
  ZQcConfig bare;
  bare.profile = AnalysisProfile::scientific_v2;
  bare.threshold = 3.0;
  ZQcConfig two_fixes = bare;
  // A fix set to false is present all the same: it is counted and written as f4. Only an unset one
  // is left out, so two_fixes has 2 + 3 = 5 entries (a5).
  two_fixes.require_informative_z = false;
  two_fixes.minimum_z_coverage_percent = 80;
  // All six fixes are set, which gives 6 + 3 = 9 entries (a9). They are expected in the order of
  // the byte list below, not in the order of these assignments.
  ZQcConfig every_fix = two_fixes;
  every_fix.check_all_replicates = true;
  every_fix.use_available_replicates = false;
  every_fix.respect_batch_grouping = true;
  every_fix.report_unassessed_z = true;
  every_fix.grouping = ZQcGrouping::across_batches;
  every_fix.profile = AnalysisProfile::quorvane_compatible_v1;
  // 0.1 has no exact half or single form, so all eight bytes must be written after fb.
  every_fix.threshold = 0.1;

  const struct {
    ZQcConfig config;
    std::string map;
  } cases[] = {
      {bare, unhex("a3") + tail},
      {two_fixes,
       unhex("a5") + encoded_cbor_text("require_informative_z") + unhex("f4") + encoded_cbor_text("minimum_z_coverage_percent") +
           unhex("1850") + tail},
      {every_fix, unhex("a9") + encoded_cbor_text("check_all_replicates") + unhex("f5") +
                      encoded_cbor_text("use_available_replicates") + unhex("f4") + encoded_cbor_text("respect_batch_grouping") +
                      unhex("f5") + encoded_cbor_text("report_unassessed_z") + unhex("f5") +
                      encoded_cbor_text("require_informative_z") + unhex("f4") + encoded_cbor_text("minimum_z_coverage_percent") +
                      unhex("1850") + encoded_cbor_text("profile") + encoded_cbor_text("quorvane_compatible_v1") +
                      encoded_cbor_text("threshold") + unhex("fb3fb999999999999a") + encoded_cbor_text("grouping") +
                      encoded_cbor_text("across_batches")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(cbor_encoded([&](CborEncoder& e) { return write_z_configuration_field_cbor(e, c.config); })),
              hex(encoded_cbor_text("z_configuration") + c.map));
  }
}

TEST(QcFieldCbor, PlateConfigurationLeavesOutAnUnsetRetainChoice) {
  PlateQcConfig config;
  config.profile = AnalysisProfile::scientific_v1;
  config.exact_limit = 400;
  config.continuity_correction = false;
  config.minimum_sample = 3;
  // 400 is 0x0190, too large for one byte, and is written as 19 with two bytes. 3 fits into its
  // head.
  const std::string tail = encoded_cbor_text("profile") + encoded_cbor_text("scientific_v1") + encoded_cbor_text("exact_limit") +
                           unhex("190190") + encoded_cbor_text("continuity_correction") + unhex("f4") +
                           encoded_cbor_text("minimum_sample") + unhex("03");
  EXPECT_EQ(hex(cbor_encoded([&](CborEncoder& e) { return write_plate_configuration_field_cbor(e, config); })),
            hex(encoded_cbor_text("plate_configuration") + unhex("a4") + tail));
  // Setting the choice raises the head from a4 to a5 and puts the new entry before the profile.
  // The other entries keep their bytes.
  config.retain_untestable_replicates = true;
  EXPECT_EQ(hex(cbor_encoded([&](CborEncoder& e) { return write_plate_configuration_field_cbor(e, config); })),
            hex(encoded_cbor_text("plate_configuration") + unhex("a5") + encoded_cbor_text("retain_untestable_replicates") +
                unhex("f5") + tail));
}

TEST(QcFieldCbor, SingleEntriesTakeTheShortestForms) {
  // The integers cover three head sizes: 5 is the byte 05, 100 needs 18 and one byte, 384 needs 19
  // and two bytes (0x0180). 97.5 is exact in half precision, and an unset float keeps its key with
  // a null value. The 64-character hash is past the 23-byte limit of a short text head.
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {cbor_encoded([](CborEncoder& e) { return serialize_minimum_coverage_percent_cbor_field(e, 5); }),
       encoded_cbor_text("minimum_coverage_percent") + unhex("05")},
      {cbor_encoded([](CborEncoder& e) { return serialize_minimum_coverage_percent_cbor_field(e, 100); }),
       encoded_cbor_text("minimum_coverage_percent") + unhex("1864")},
      {cbor_encoded([](CborEncoder& e) { return write_count_field_cbor(e, "expected", 384); }),
       encoded_cbor_text("expected") + unhex("190180")},
      {cbor_encoded([](CborEncoder& e) { return write_optional_float_field_cbor(e, "mean_u", std::nullopt); }),
       encoded_cbor_text("mean_u") + unhex("f6")},
      {cbor_encoded([](CborEncoder& e) { return write_optional_float_field_cbor(e, "mean_u", 97.5); }),
       encoded_cbor_text("mean_u") + unhex("f95618")},
      {cbor_encoded([](CborEncoder& e) { return serialize_source_hash_cbor_field(e, std::string(64, 'a')); }),
       encoded_cbor_text("source_hash") + encoded_cbor_text(std::string(64, 'a'))},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.bytes), hex(c.expected));
}

TEST(QcFieldCbor, EveryFloatReadsBackWithTheSameBits) {
  // A fixed seed gives the same patterns on each run, so a failure can be repeated.
  std::mt19937_64 bits(20240611);
  for (int i = 0; i < 20000; ++i) {
    // Half of the patterns are short floats widened, so that all three widths occur.
    const std::uint64_t pattern = bits();
    // Even rounds take all 64 bits as a double, which can also yield NaNs and infinities. Odd
    // rounds use the low 32 bits as a float.
    const double value = i % 2 == 0 ? std::bit_cast<double>(pattern)
                                    : static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(pattern)));
    const std::string bytes = cbor_encoded([&](CborEncoder& e) { return write_float_field_cbor(e, "u_a", value); });
    platform::MemorySource source(bytes);
    platform::CborDecoder decoder(source);
    // Steps over the key, since the field is a key item followed by the value item.
    ASSERT_TRUE(decoder.skip_item());
    auto head = decoder.pull();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->kind, platform::CborHead::Kind::float_value);
    // Compares bits instead of values, because a NaN is unequal to itself and -0.0 equals 0.0. The
    // decoder hands back a double whichever width was written.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(head->float_value), std::bit_cast<std::uint64_t>(value)) << hex(bytes);
    // The key takes four bytes, a head and three letters. What remains is the head byte plus 2, 4
    // or 8 bytes of float, so a width of 9 means double precision. Shorter forms need no further
    // check for lost precision, as the bits have just compared equal.
    const std::size_t width = bytes.size() - encoded_cbor_text("u_a").size();
    if (width == 9) {
      // Only a value that no single-precision float holds takes the 8-byte form.
      EXPECT_NE(std::bit_cast<std::uint64_t>(static_cast<double>(static_cast<float>(value))),
                std::bit_cast<std::uint64_t>(value));
    }
  }
}

}  // namespace
}  // namespace qc_field_cbor_test
}  // namespace tarvix::core
