/*
 * Writes result records to files and reads them back, checking the exact bytes on disk and the
 * exact text of the errors. A file is the magic, a CBOR text naming the kind, then the CBOR
 * payload, and nothing may follow. The sample builders supply records, encoded_view_payload and
 * framed assemble the same bytes by hand, and read_view_bytes sends such bytes through the generic
 * reader without touching the disk. That way damaged input can be built in memory, while the tests
 * of writers use a scratch folder and also look for leftover temporary files.
 */
#include "core/native/result_file.hpp"

#include <gtest/gtest.h>

#include "core/qc_records/qc_payload.hpp"
#include "core/qc_records/qc_result_file.hpp"
#include "core/reproducibility/reproducibility_result_file.hpp"
#include "tests/core/qc/qc_fixtures.hpp"
#include "tests/core/reproducibility/cbor_test_support.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::core {
namespace result_file_test {
namespace {

using platform::CborValue;
using tarvix::testing::cbor_bytes;
using tarvix::testing::cbor_erase;
using tarvix::testing::cbor_set;
using tarvix::testing::cbor_text;
using tarvix::testing::cbor_uint;
using tarvix::testing::ScratchDir;

// Seven letters and a version byte, eight bytes in all. A file that differs in the last byte alone
// is refused as an unsupported format, so a new version must change this constant together with
// the writer.
const std::string kMagic("ZUZIROV\x01", 8);
// Before the CBOR items the I/O error's own text; inside them the decoder's form of it.
const std::string kShortFile = "serialization error: failed to fill whole buffer";
const std::string kEndOfFile =
    "serialization error: Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })";

// Two bins give a 2 x 2 grid, hence four counts. The totals are constants and are not computed
// from the counts, so a changed count leaves them as they are. The branch and first_count vary, so
// that swapping the two densities of a view would show up in a comparison.
ReproducibilityDensity sample_density(Branch branch, std::uint64_t first_count) {
  ReproducibilityDensity density;
  density.branch = branch;
  density.bins = 2;
  density.counts = {first_count, 0, 1, 2};
  density.maximum_pixel_count = 2;
  density.plotted_observation_count = 4;
  density.statistics = ReproducibilityStatistics{4, 0.5, 0.25, -0.125, 0.875, 100, 7};
  return density;
}

CachedViewValue sample_view() {
  return CachedViewValue{"view-key", ReproducibilityDensityView{"rev-3", -2.5, 4.0, sample_density(Branch::original, 3),
                                                                sample_density(Branch::curated, 1)}};
}

// The statistics before carry a value in each optional and those after carry none, so one round
// trip covers both the present and the absent form. The pair likewise has a treatment whose second
// part is absent.
ReproducibilityResult sample_result() {
  ReproducibilityResult result;
  result.before = ReproducibilityStatistics{10, 0.9, 0.001, 0.8, 0.95, 100, 42};
  result.after = ReproducibilityStatistics{0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 100, 42};
  ScientificReplicatePair pair;
  pair.treatment = TreatmentKey{"drug", std::nullopt};
  pair.source_plate = "p1";
  pair.batch = "b1";
  pair.valid_count = 5;
  pair.pearson_r = 0.75;
  result.scientific_before.pairs.push_back(pair);
  result.scientific_before.aggregate_r = 0.75;
  result.scientific_before.aggregate_weight = 2;
  return result;
}

// Gives the payload alone, with no magic and no kind. Tests put it behind framed or decode it
// again as a generic value to edit it.
std::string encoded_view_payload(const CachedViewValue& value) {
  return tarvix::testing::encoded(
      [&](platform::CborEncoder& encoder) { return encode_reproducibility_density_payload(encoder, value); });
}

// The framed file as the payload decoder sees it, from bytes in memory.
Result<CachedViewValue> read_view_bytes(const std::string& bytes) {
  platform::MemorySource source(bytes);
  return read_result<CachedViewValue>(source, kReproducibilityDensityResultKind,
                                      decode_reproducibility_density_payload);
}

// The payload is appended as it is, without a check, which lets a test place bytes there that are
// not CBOR.
std::string framed(std::string_view kind, const std::string& payload) {
  return kMagic + cbor_bytes(cbor_text(std::string(kind))) + payload;
}

TEST(ResultFile, RecordsOfEveryKindReadBackEqual) {
  ScratchDir dir;
  ASSERT_TRUE(write_reproducibility_result_file(platform::Location::outside(dir.path() / "qc/reproducibility.tarvixb"), sample_result(), false));
  // Comparing the returned result with a plain value also covers failure, because a result holding
  // an error is unequal to any record.
  EXPECT_EQ(read_reproducibility_result_file(platform::Location::outside(dir.path() / "qc/reproducibility.tarvixb")), sample_result());

  ASSERT_TRUE(write_reproducibility_density_result(platform::Location::outside(dir.path() / "value.tarvixb"), kReproducibilityDensityResultKind,
                                                   sample_view()));
  EXPECT_EQ(read_reproducibility_density_result(platform::Location::outside(dir.path() / "value.tarvixb")), sample_view());
  // Compares the disk with bytes assembled independently. A round trip alone would still pass if
  // the writer and the reader shared the same mistake in the framing.
  EXPECT_EQ(dir.read("value.tarvixb"), framed("reproducibility-density", encoded_view_payload(sample_view())));

  QcComponentsResult qc;
  qc.source_hash = "abc";
  ASSERT_TRUE(write_qc_result_file(platform::Location::outside(dir.path() / "qc.tarvixb"), qc, false));
  const std::string qc_payload =
      tarvix::testing::encoded([&](platform::CborEncoder& encoder) { return serialize_qc_components_cbor(qc, encoder); });
  // The byte 0x62 is the CBOR head of a text of two bytes (0x60 + 2), followed by the letters
  // themselves. The kind thus takes three bytes and the payload starts at offset 8 + 3 = 11.
  EXPECT_EQ(dir.read("qc.tarvixb"), kMagic + "\x62qc" + qc_payload);
  EXPECT_TRUE(dir.temporaries().empty());
}

TEST(ResultFile, FramingFailures) {
  const std::string payload = encoded_view_payload(sample_view());
  const std::string whole = framed("reproducibility-density", payload);
  // The cases follow the reader through the file: magic, kind, payload, end. The five bytes ZUZIR
  // agree with the magic as far as they go, yet count as a short file and not as a foreign format.
  // A cut in the payload is reported in the decoder's wording instead, which is why two constants
  // exist for the same condition.
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"empty", "", kShortFile},
      {"shorter than the magic", "ZUZIR", kShortFile},
      {"another version byte", std::string("ZUZIROV\x02", 8) + whole.substr(8),
       "serialization error: unsupported Tarvix result format"},
      {"kind is not a text", kMagic + cbor_bytes(cbor_uint(1)) + payload,
       "serialization error: Semantic(None, \"invalid type: integer `1`, expected string\")"},
      // The payload after the kind is not CBOR at all: the kind alone decides.
      {"another kind", framed("reproducibility", "\xff\xff"),
       "serialization error: expected reproducibility-density result, found reproducibility"},
      {"kind differing in case only", framed("Reproducibility-Density", payload),
       "serialization error: expected reproducibility-density result, found Reproducibility-Density"},
      {"cut inside the payload", whole.substr(0, whole.size() - 3), kEndOfFile},
      {"one byte after the payload", whole + std::string(1, '\0'), "serialization error: trailing data in Tarvix result"},
  };
  for (const auto& c : cases) {
    const auto read = read_view_bytes(c.bytes);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind(), ErrorKind::Serialization) << c.name;
    EXPECT_EQ(read.error().message(), c.message) << c.name;
  }

  ScratchDir dir;
  // The expected message carries neither the path nor an I/O prefix: a file that cannot be opened
  // for reading is reported as a serialization error.
  const auto missing = read_reproducibility_density_result(platform::Location::outside(dir.path() / "missing.tarvixb"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "serialization error: No such file or directory");
}

// A QC run of a small screen, written and read back whole; every cut of the file fails and never
// yields a partial record.
TEST(ResultFile, QcRunReadsBackEqualAndEveryCutFails) {
  using namespace tarvix::testing;
  const NormalizedDataset dataset =
      normalized({row_plate(replicate_key("1"), {1, 2, 3}), row_plate(replicate_key("2"), {2, 3, 5}),
                  row_plate(replicate_key("3"), {3, 5, 4})},
                 scientific_v1);
  CancelFlag flag;
  const auto qc = run_qc_components(dataset, z_config(scientific_v1), plate_config(scientific_v1),
                                    QcComponentConfig{true, true, true, true}, std::string(64, 'f'), {flag, nullptr});
  ASSERT_TRUE(qc) << qc.error().message();

  ScratchDir dir;
  ASSERT_TRUE(write_qc_result_file(platform::Location::outside(dir.path() / "qc.tarvixb"), *qc, false));
  EXPECT_EQ(read_qc_result_file(platform::Location::outside(dir.path() / "qc.tarvixb")), *qc);

  const std::string whole = dir.read("qc.tarvixb");
  // Starts with an empty file and stops one byte short of the whole, which would read
  // successfully. The error kind is checked but not the text, since the wording depends on whether
  // the cut falls in the magic or in the CBOR items.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    dir.write("cut.tarvixb", whole.substr(0, size));
    const auto read = read_qc_result_file(platform::Location::outside(dir.path() / "cut.tarvixb"));
    ASSERT_FALSE(read) << "cut at " << size;
    EXPECT_EQ(read.error().kind(), ErrorKind::Serialization) << "cut at " << size;
  }
  // Dropping the first 11 bytes removes the magic and the three-byte kind, leaving an intact QC
  // payload under another kind. The kind is then the one thing wrong with the file.
  dir.write("other.tarvixb", framed("reproducibility", whole.substr(11)));
  EXPECT_EQ(read_qc_result_file(platform::Location::outside(dir.path() / "other.tarvixb")).error().message(),
            "serialization error: expected qc result, found reproducibility");
}

// Unknown keys are skipped, every field is required, floats accept only floats.
TEST(ResultFile, DensityPayloadFieldRules) {
  const std::string payload = encoded_view_payload(sample_view());
  platform::MemorySource source(payload);
  platform::CborDecoder decoder(source);
  // Decoding the valid payload into a generic value lets the cases below alter one entry at a
  // time. In that map entry 0 is the key and entry 1 the value, whose own map holds the revision
  // and the axis; the index-based edits rely on this order.
  const CborValue valid = *platform::decode_cbor_value(decoder);

  CborValue extra = valid;
  cbor_set(extra.entries()[1].value, "note", cbor_text("ignored"));
  EXPECT_EQ(read_view_bytes(framed("reproducibility-density", cbor_bytes(extra))), sample_view());

  CborValue no_revision = valid;
  cbor_erase(no_revision.entries()[1].value, "revision");
  // Zero could be converted to a float without loss, but the decoder goes by the encoded type, so
  // the integer form is refused.
  CborValue integer_axis = valid;
  cbor_set(integer_axis.entries()[1].value, "axis_minimum", cbor_uint(0));
  const CborValue empty = tarvix::testing::cbor_map({});
  // The second key entry is identical to the first, so the refusal is for the repetition itself
  // and not for conflicting values. In the empty map both fields are missing and the key is the
  // one reported.
  CborValue twice = valid;
  twice.entries().push_back(valid.entries()[0]);
  const struct {
    const char* name;
    CborValue payload;
    std::string message;
  } cases[] = {
      {"no revision", no_revision, "serialization error: Semantic(None, \"missing field `revision`\")"},
      {"integer axis", integer_axis,
       "serialization error: Semantic(None, \"invalid type: integer `0`, expected float\")"},
      {"neither key nor value", empty, "serialization error: Semantic(None, \"missing field `key`\")"},
      {"key twice", twice, "serialization error: Semantic(None, \"duplicate field `key`\")"},
      {"not a map", cbor_text("x"), "serialization error: Semantic(None, \"invalid type: string, expected map\")"},
  };
  for (const auto& c : cases) {
    const auto read = read_view_bytes(framed("reproducibility-density", cbor_bytes(c.payload)));
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message(), c.message) << c.name;
  }
}

TEST(ResultFile, RefusingWriterKeepsTheOldFileReplacingWriterReplacesIt) {
  ScratchDir dir;
  const auto path = dir.write("qc/reproducibility.tarvixb", "old");
  // The last argument decides what happens to an existing target: false refuses and leaves its
  // bytes alone, true replaces it.
  const auto refused = write_reproducibility_result_file(platform::Location::outside(path), sample_result(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "I/O error at " + path.string() + ": output exists");
  EXPECT_EQ(dir.read("qc/reproducibility.tarvixb"), "old");

  ASSERT_TRUE(write_reproducibility_result_file(platform::Location::outside(path), sample_result(), true));
  EXPECT_EQ(read_reproducibility_result_file(platform::Location::outside(path)), sample_result());

  // The density writer takes no such argument and replaces an existing file unasked.
  dir.write("value.tarvixb", "old");
  ASSERT_TRUE(write_reproducibility_density_result(platform::Location::outside(dir.path() / "value.tarvixb"), kReproducibilityDensityResultKind,
                                                   sample_view()));
  EXPECT_EQ(read_reproducibility_density_result(platform::Location::outside(dir.path() / "value.tarvixb")), sample_view());
  EXPECT_TRUE(dir.temporaries().empty());
}

// A payload writer that fails leaves neither the target nor a temporary file.
TEST(ResultFile, FailedPayloadWriteLeavesNothing) {
  ScratchDir dir;
  // The callback reports an error without encoding anything, so the write fails after it has been
  // started by the caller. The error's text must come back wrapped as a serialization error, and
  // the target name must stay free.
  const auto written = write_result_file(platform::Location::outside(dir.path() / "r.tarvixb"), "qc", false, [](platform::CborEncoder&) {
    return platform::CborWrite(std::unexpected(platform::CborEncodeError::value("path contains invalid UTF-8 characters")));
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "serialization error: Value(\"path contains invalid UTF-8 characters\")");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "r.tarvixb"));
  EXPECT_TRUE(dir.temporaries().empty());
}

}  // namespace
}  // namespace result_file_test
}  // namespace tarvix::core
