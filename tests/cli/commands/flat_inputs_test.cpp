/*
 * Checks how file names and contents decide what the input loaders accept, and pins the exact
 * error text of what they refuse. Datasets and settings are chosen by extension, with the same
 * dataset stored in several forms and read back. QC results are built byte by byte as a prefix, a
 * kind and a CBOR payload, then turned into generic JSON values. The refusal table sends the same
 * bytes through the file loader and the in-memory decoder, which must agree on the error.
 */
#include "cli/commands/flat_inputs.hpp"

#include <gtest/gtest.h>

#include "core/native/dataset_cache.hpp"
#include "core/stored_dataset/stored_dataset_json.hpp"
#include "platform/sha256.hpp"
#include "tests/core/reproducibility/cbor_test_support.hpp"
#include "tests/support/dataset_samples.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::cli {
namespace flat_inputs_test {
namespace {

using tarvix::testing::ScratchDir;

// Turns success into a word and failure into its message, so that one table column can hold both.
std::string outcome(const Result<void>& result) { return result ? "ok" : result.error().message(); }

// The last extension counts, as std::filesystem defines it: scores.csv.json ends in .json, while
// .csv and .json as whole names are stems without an extension. A path ending in a double dot has
// none either, so it is refused.
TEST(FlatOutputExtension, FollowsTheFormatFlagIgnoringAsciiCase) {
  const std::string native_csv =
      "invalid configuration: output must use .csv; slow JSON export requires --export-json and a .json path";
  const std::string needs_json = "invalid configuration: --export-json requires a .json output path";
  const struct {
    const char* path;
    bool export_json;
    std::string outcome;
  } cases[] = {
      {"out/scores.CSV", false, "ok"},      {"scores.Csv", false, "ok"},  {"scores.json", false, native_csv},
      {"scores.csv.json", false, native_csv}, {"scores", false, native_csv}, {".csv", false, native_csv},
      {"scores.JSON", true, "ok"},          {"scores.csv", true, needs_json}, {".json", true, needs_json},
      {"scores.json/..", true, needs_json},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(check_flat_output_extension(c.path, c.export_json, "csv")), c.outcome) << c.path;
  }
}

// The extension alone chooses the reader, and the hash is that of the file as it lies on disk.
TEST(DatasetInputs, ChooseTheReaderByExtensionAndHashTheBytesRead) {
  ScratchDir dir;
  core::ImportedDataset dataset;
  dataset.data.phenotype = "size";
  dataset.data.plates.push_back(tarvix::testing::plate_of("c1", 2, 3));
  const auto stored = core::build_imported_stored_dataset(dataset, core::AnalysisProfile::scientific_v1,
                                                          std::nullopt, core::ArtifactProvenance{});
  // These four names all lead to the JSON reader. A bare .tarvix has no extension, and
  // a.tarvix.json ends in .json.
  for (const char* name : {"a.json", ".tarvix", "a.tarvix.json", "a"}) {
    ASSERT_TRUE(core::write_stored_dataset_json(platform::Location::outside((dir.path() / name).native()), stored, false)) << name;
  }
  // The native form is recognised in capitals as well.
  ASSERT_TRUE(core::write_dataset_cache(platform::Location::outside((dir.path() / "b.TARVIX").native()), stored, false));

  for (const char* name : {"a.json", ".tarvix", "a.tarvix.json", "a", "b.TARVIX"}) {
    const auto input = load_imported_dataset_input(dir.path() / name);
    ASSERT_TRUE(input) << name << ": " << input.error().message();
    EXPECT_EQ(input->dataset, dataset) << name;
    EXPECT_EQ(input->profile, core::AnalysisProfile::scientific_v1);
    // The dataset is equal under each name, but the digest follows the stored bytes, so it is
    // compared with the file just read.
    EXPECT_EQ(input->file_sha256, platform::sha256_hex(dir.read(name))) << name;
  }

  // A normalized dataset's hash, whether taken at once or waited for after the dataset is in use.
  const auto normalized = core::build_normalized_stored_dataset(
      core::NormalizedDataset{dataset.data, core::NormalizationConfig{}, core::NormalizedOrigin::direct},
      core::ArtifactProvenance{});
  ASSERT_TRUE(core::write_stored_dataset_json(platform::Location::outside((dir.path() / "n.json").native()), normalized, false));
  ASSERT_TRUE(core::write_dataset_cache(platform::Location::outside((dir.path() / "n.tarvix").native()), normalized, false));
  for (const char* name : {"n.json", "n.tarvix"}) {
    const auto at_once = load_normalized_dataset_input(dir.path() / name);
    ASSERT_TRUE(at_once) << name << ": " << at_once.error().message();
    EXPECT_EQ(at_once->file_sha256, platform::sha256_hex(dir.read(name))) << name;
    // Both moments for starting the hash must give the same dataset and digest as the plain
    // loader; only the timing may differ.
    for (const auto start : {core::HashingStart::with_read, core::HashingStart::after_read}) {
      auto waited = load_normalized_dataset_input_hashing(dir.path() / name, start);
      ASSERT_TRUE(waited) << name << ": " << waited.error().message();
      EXPECT_EQ(waited->dataset, at_once->dataset) << name;
      // Taken after the dataset comparison, so the dataset is used before the digest is asked for.
      EXPECT_EQ(waited->file_sha256.take(), at_once->file_sha256) << name;
    }
  }

  // JSON bytes under the native extension: the reader does not look at the content to choose
  // another format, so the file is refused.
  std::filesystem::copy_file(dir.path() / "a.json", dir.path() / "json.tarvix");
  const auto misnamed = load_imported_dataset_input(dir.path() / "json.tarvix");
  ASSERT_FALSE(misnamed);
  EXPECT_EQ(misnamed.error().message(),
            "serialization error: not a Tarvix dataset cache or unsupported cache version; re-import the source data");

  dir.write("trailing.json", dir.read("a.json") + "\n\n {}");
  const auto trailing = load_imported_dataset_input(dir.path() / "trailing.json");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "serialization error: trailing characters at line 3 column 2");
}

TEST(SettingsInputs, TomlOnlyForTheTomlExtension) {
  ScratchDir dir;
  dir.write("score.TOML", "profile = \"scientific_v2\"\n");
  // Any extension other than TOML is read as JSON, and the blank lines after the document are
  // allowed.
  dir.write("score.cfg", "{\"profile\":\"scientific_v1\"}\n\n");
  EXPECT_EQ(load_replicate_settings_file(dir.path() / "score.TOML")->profile, core::AnalysisProfile::scientific_v2);
  EXPECT_EQ(load_replicate_settings_file(dir.path() / "score.cfg")->profile, core::AnalysisProfile::scientific_v1);
  // The first object takes 27 characters and a space follows, so the second one starts at column
  // 29.
  dir.write("norm.json", "{\"profile\":\"scientific_v1\"} {}");
  const auto twice = load_normalization_settings_file(dir.path() / "norm.json");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "serialization error: trailing characters at line 1 column 29");
}

using platform::CborEntry;
using platform::CborValue;
using platform::JsonArray;
using platform::JsonNull;
using platform::JsonObject;
using platform::JsonValue;
using tarvix::testing::cbor_bytes;
using tarvix::testing::cbor_map;
using tarvix::testing::cbor_text;
using tarvix::testing::cbor_uint;

// Lays out a result file: an eight-byte prefix, the kind as CBOR text, then the payload. The
// payload is not checked, so tests can pass broken bytes.
std::string qc_result_bytes(const std::string& payload, const std::string& kind = "qc") {
  return std::string("ZUZIROV\x01", 8) + cbor_bytes(cbor_text(kind)) + payload;
}

TEST(QcResultValue, PayloadBecomesAGenericJsonValue) {
  ScratchDir dir;
  // Covers the values that JSON lacks. CBOR stores a negative integer as -1 - n, so 4 becomes -5.
  // Infinity and undefined turn into null, and a tag is dropped while its content stays. The key
  // count appears twice on purpose.
  const CborValue payload = CborValue::map({
      {cbor_text("source_hash"), cbor_text("abc")},
      {cbor_text("count"), cbor_uint(7)},
      {cbor_text("negative"), CborValue::negative_integer(4)},
      {cbor_text("ratio"), CborValue::floating(1.5)},
      {cbor_text("infinite"), CborValue::floating(std::numeric_limits<double>::infinity())},
      {cbor_text("flags"), CborValue::array({CborValue::boolean(true), CborValue::null(), CborValue::undefined()})},
      {cbor_text("tagged"), CborValue::tagged(1, cbor_map({{"k", cbor_text("v")}}))},
      {cbor_text("count"), cbor_uint(8)},
  });
  const auto value = load_qc_result_value_file(dir.write("qc.TARVIXB", qc_result_bytes(cbor_bytes(payload))));
  ASSERT_TRUE(value) << value.error().message();
  // Both count members stay in the object in their original order; choosing between them is left
  // to the lookup.
  const JsonValue expected = JsonObject{
      {"source_hash", std::string("abc")},
      {"count", std::uint64_t{7}},
      {"negative", std::int64_t{-5}},
      {"ratio", 1.5},
      {"infinite", JsonNull{}},
      {"flags", JsonArray{true, JsonNull{}, JsonNull{}}},
      {"tagged", JsonObject{{"k", std::string("v")}}},
      {"count", std::uint64_t{8}},
  };
  EXPECT_EQ(*value, expected);
  // A repeated key keeps its last value.
  EXPECT_EQ(*find_json_member(*value, "count"), JsonValue(std::uint64_t{8}));
  EXPECT_EQ(find_json_member(*value, "absent"), nullptr);
  // Looking up a key in something other than an object gives null, not an error.
  EXPECT_EQ(find_json_member(JsonArray{}, "count"), nullptr);
}

TEST(QcResultValue, Refusals) {
  ScratchDir dir;
  // Byte 0x81 opens an array of one element and 0x80 is an empty array, so nested(3) is [[[]]].
  // The argument must be at least 1.
  const auto nested = [](int levels) { return std::string(levels - 1, '\x81') + "\x80"; };
  const std::string semantic = "serialization error: Semantic(None, ";
  // The kind is checked before the payload is decoded: the case of another kind has a payload byte
  // that is no valid item, yet the error names the kind. For the integer case, -1 - 2^63 is one
  // below the lowest signed 64-bit value. In the trailing-byte case the length 2 is given because
  // the null byte would otherwise end the string.
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"five bytes", "ZUZIR", "serialization error: failed to fill whole buffer"},
      {"another magic", qc_result_bytes("\xa0").replace(0, 1, "X"), "serialization error: unsupported Tarvix result format"},
      {"another kind", qc_result_bytes("\xff", "reproducibility"),
       "serialization error: expected qc result, found reproducibility"},
      {"byte string", qc_result_bytes(cbor_bytes(cbor_map({{"b", CborValue::bytes("x")}}))),
       semantic + "\"invalid type: bytes, expected any valid JSON value\")"},
      {"integer key", qc_result_bytes(cbor_bytes(CborValue::map({{cbor_uint(1), cbor_uint(2)}}))),
       semantic + "\"invalid type: integer `1`, expected a string\")"},
      {"integer below the signed range", qc_result_bytes(cbor_bytes(CborValue::negative_integer(1ULL << 63))),
       semantic + "\"invalid type: integer `-9223372036854775809`, expected any valid JSON value\")"},
      {"257 nested arrays", qc_result_bytes(nested(257)), "serialization error: RecursionLimitExceeded"},
      // Tags take levels of the same budget: a long run of them cannot exhaust the stack.
      {"7,400 tags", qc_result_bytes(std::string(7400, '\xc1') + "\xa0"), "serialization error: RecursionLimitExceeded"},
      {"256 tags around an empty map", qc_result_bytes(std::string(256, '\xc1') + "\xa0"),
       "serialization error: RecursionLimitExceeded"},
      {"cut payload", qc_result_bytes("\xa1\x61"),
       "serialization error: Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {"trailing byte", qc_result_bytes(std::string("\xa0\x00", 2)), "serialization error: trailing data in Tarvix result"},
  };
  for (const auto& c : cases) {
    // The same file is rewritten for each case, so a message can depend only on the bytes.
    const auto value = load_qc_result_value_file(dir.write("qc.tarvixb", c.bytes));
    ASSERT_FALSE(value) << c.name;
    EXPECT_EQ(value.error().message(), c.message) << c.name;
    const auto from_bytes = decode_qc_result_value(c.bytes);
    ASSERT_FALSE(from_bytes) << c.name;
    EXPECT_EQ(from_bytes.error(), value.error()) << c.name;
  }
  EXPECT_TRUE(load_qc_result_value_file(dir.write("deep.tarvixb", qc_result_bytes(nested(256)))));
  EXPECT_TRUE(decode_qc_result_value(qc_result_bytes(std::string(255, '\xc1') + "\xa0")));
  const auto missing = load_qc_result_value_file(dir.path() / "missing.tarvixb");
  ASSERT_FALSE(missing);
  // A missing binary result is reported without its path, unlike a missing JSON file, whose I/O
  // error names it.
  EXPECT_EQ(missing.error().message(), "serialization error: No such file or directory");
}

TEST(JsonValueFile, AnyDocumentFollowedOnlyByWhitespace) {
  ScratchDir dir;
  // The name has no extension, and this loader parses it as JSON all the same.
  const auto value = load_json_value_file(dir.write("qc", "[1, {\"a\": null}]\n\t \r\n"));
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(*value, JsonValue(JsonArray{std::uint64_t{1}, JsonObject{{"a", JsonNull{}}}}));

  const auto second = load_json_value_file(dir.write("two.json", "{}\n{}"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "serialization error: trailing characters at line 2 column 1");
  const auto missing = load_json_value_file(dir.path() / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "I/O error at " + (dir.path() / "missing.json").string() +
                                           ": No such file or directory");
}

}  // namespace
}  // namespace flat_inputs_test
}  // namespace tarvix::cli
