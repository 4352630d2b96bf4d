/*
 * Pins down the JSON form of a stage manifest: the exact bytes written, what each of the two
 * decoders accepts, and the order of the keys. One decoder reads a file's text directly, the other
 * takes a JSON value that has already been parsed. They are run over shared texts, since they
 * agree on most input but differ on repeated keys, integers beyond 64 bits and surplus array
 * elements. The small builders and text constants at the top and middle supply both the inputs and
 * the expected records.
 */
#include "project/persistence/stage_manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/sha256.hpp"
#include "project/persistence/record_files.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace stage_manifest_test {
namespace {

using testing_support::expect_parse;

namespace fs = std::filesystem;
using platform::JsonArray;
using platform::JsonObject;
using platform::JsonValue;

// Sets only a few fields and leaves the others at their defaults; `kMinimalText` is the exact JSON
// for this record, so the two must change together.
StageManifest minimal_manifest() {
  StageManifest manifest;
  manifest.schema_version = 2;
  manifest.stage = "prepare";
  manifest.tarvix_version = "0.1.0";
  manifest.configuration_hash = "c";
  manifest.executable_sha256 = "e";
  manifest.source_identity = "s";
  return manifest;
}

// Fills the record with values that are hard to encode, so that a round trip shows any loss: a
// quote, a tab and a control character in a path, non-ASCII text, map keys given out of order, and
// numbers at the edge of their range.
StageManifest full_manifest() {
  StageManifest manifest = minimal_manifest();
  manifest.compatibility_version = 3;
  manifest.stage = "normalize";
  manifest.inputs = {{"inputs/plates.json", "h1"}, {"/data/p\"late\t\x1f.txt", "h2"}};
  manifest.outputs = {{"artifacts/imported.tarvix", "h3"}};
  manifest.compatibility_deviations = {"z_qc.check_all_replicates=false", "qc.direct_variance=disabled"};
  manifest.component_configuration_hashes = {{"z_normality", "a"}, {"direct_variance", "b"}};
  manifest.component_dependencies = {{"z_normality", {"normalized_data"}}, {"condition_mw_variance", {"plate_mann_whitney"}}};
  manifest.effective_configuration =
      JsonValue(JsonObject{{"normalization", JsonArray{JsonValue(2.0), JsonValue(1e-12)}},
                           {"z_qc", JsonValue(JsonObject{{"grouping", std::string("within_batch")}, {"threshold", 1.4}})}});
  // The literal is split before the `e` because a hex escape takes in every hex digit that
  // follows; unsplit, `\x9fe` would be read as one escape too large for a char.
  manifest.phenotype = "gr\xc3\xb6\xc3\x9f" "e";
  manifest.random_seed = 42;
  manifest.git_commit = "abc";
  manifest.started_unix_seconds = 1700000000;
  manifest.elapsed_milliseconds = 5;
  manifest.warning_count = 1;
  manifest.diagnostic_count = 2;
  manifest.dropped_observation_count = 3;
  manifest.peak_resident_memory_bytes = 123456;
  manifest.input_metadata = {{"inputs/plates.json", 3, 7}, {"/data/p\"late\t\x1f.txt", 9, 0}};
  // 18446744073709551615 is 2^64 - 1, the largest integer that a 64-bit JSON number can hold, so
  // this record still survives both decoders.
  manifest.output_metadata = {{"artifacts/imported.tarvix", 100, 18446744073709551615u}};
  return manifest;
}

constexpr const char* kMinimalText =
    R"({"compatibility_version":null,"schema_version":2,"stage":"prepare","tarvix_version":"0.1.0",)"
    R"("configuration_hash":"c","inputs":[],"outputs":[],"compatibility_oracle_passed":false,)"
    R"("compatibility_deviations":[],"component_configuration_hashes":{},"component_dependencies":{},)"
    R"("effective_configuration":null,"phenotype":"","random_seed":0,"git_commit":null,"started_unix_seconds":0,)"
    R"("elapsed_milliseconds":0,"warning_count":0,"diagnostic_count":0,"dropped_observation_count":0,)"
    R"("executable_sha256":"e","source_identity":"s","peak_resident_memory_bytes":null,"input_metadata":[],)"
    R"("output_metadata":[]})";

TEST(StageManifestWriting, WritesAll25KeysCompactWithNoLineEnd) {
  testing::ScratchDir dir;
  const fs::path target = dir.path() / "provenance" / "prepare.json";
  const auto minimal = write_stage_manifest(platform::Location::outside(target), false, minimal_manifest());
  ASSERT_TRUE(minimal);
  EXPECT_EQ(dir.read("provenance/prepare.json"), kMinimalText);
  // The call returns the digest of what it wrote, so a caller can refer to the file's content
  // without reading it back.
  EXPECT_EQ(*minimal, platform::sha256_hex(kMinimalText));  // the digest of the bytes written

  const auto full = write_stage_manifest(platform::Location::outside(target), true, full_manifest());
  ASSERT_TRUE(full);
  const std::string text = dir.read("provenance/prepare.json");
  EXPECT_EQ(*full, platform::sha256_hex(text));
  // Maps come out sorted by key, whatever order they were given in: `z_normality` was listed first
  // above but follows `direct_variance` here. The float 2.0 keeps its fraction, so it reads back
  // as a float and not as an integer.
  for (const char* part : {
           R"("inputs":[["inputs/plates.json","h1"],["/data/p\"late\t\u001f.txt","h2"]],)",
           R"("component_configuration_hashes":{"direct_variance":"b","z_normality":"a"},)",
           R"("component_dependencies":{"condition_mw_variance":["plate_mann_whitney"],"z_normality":["normalized_data"]},)",
           R"("effective_configuration":{"normalization":[2.0,1e-12],"z_qc":{"grouping":"within_batch","threshold":1.4}},)",
           "\"phenotype\":\"gr\xc3\xb6\xc3\x9f" "e\",",
           R"("elapsed_milliseconds":5,)",
           R"("output_metadata":[{"path":"artifacts/imported.tarvix","size":100,"modified_unix_nanoseconds":18446744073709551615}]})",
       })
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  // This search works only while no value in `full_manifest` holds a space; the tab in the path
  // does not matter, as it is written as an escape.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);

  // Both decoders give the record back, and writing it again reproduces the bytes.
  const auto from_text = read_stage_manifest_file(platform::Location::outside(target));
  ASSERT_TRUE(from_text) << from_text.error().message();
  EXPECT_EQ(*from_text, full_manifest());
  const auto from_value = read_stage_manifest_value(*platform::parse_json_value(text));
  ASSERT_TRUE(from_value) << from_value.error().message;
  EXPECT_EQ(*from_value, full_manifest());
  const fs::path again = dir.path() / "again.json";
  ASSERT_TRUE(write_stage_manifest(platform::Location::outside(again), false, *from_text));
  EXPECT_EQ(dir.read("again.json"), text);
  // No temporary file may be left beside the target once the writes are done.
  EXPECT_TRUE(dir.temporaries().empty());

  // Times beyond 64 bits are written in full and read back from text.
  StageManifest long_run = minimal_manifest();
  // 2^64 + 5 is 18446744073709551621, the number looked for in the text below. Only the text
  // decoder reads this record back, because a parsed JSON value turns an integer of that size into
  // a float.
  long_run.elapsed_milliseconds = (static_cast<unsigned __int128>(1) << 64) + 5;
  long_run.output_metadata = {{"o", 1, static_cast<unsigned __int128>(1) << 100}};
  ASSERT_TRUE(write_stage_manifest(platform::Location::outside(target), true, long_run));
  EXPECT_NE(dir.read("provenance/prepare.json").find(R"("elapsed_milliseconds":18446744073709551621,)"), std::string::npos);
  EXPECT_EQ(read_stage_manifest_file(platform::Location::outside(target)), long_run);
}

TEST(StageManifestWriting, RefusesAnExistingManifestUnlessReplacing) {
  testing::ScratchDir dir;
  const fs::path target = dir.write("provenance/score.json", "old");
  const auto refused = write_stage_manifest(platform::Location::outside(target), false, minimal_manifest());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "I/O error at " + target.string() + ": output exists");
  // A refused write must leave the old bytes in place and no temporary file behind.
  EXPECT_EQ(dir.read("provenance/score.json"), "old");
  EXPECT_TRUE(dir.temporaries().empty());
  ASSERT_TRUE(write_stage_manifest(platform::Location::outside(target), true, minimal_manifest()));
  EXPECT_EQ(dir.read("provenance/score.json"), kMinimalText);

  // A bare file name has no directory part, and the write must still work, landing in the current
  // directory. That is outside the scratch directory, so the test deletes the file itself; a
  // leftover would make the next run fail, since replacing is off.
  const auto bare = write_stage_manifest(platform::Location::outside("tarvix-manifest-in-cwd.json"), false, minimal_manifest());
  ASSERT_TRUE(bare) << bare.error().message();
  fs::remove("tarvix-manifest-in-cwd.json");
}

// Parses first and decodes second. Both steps report the same error type, so a syntax error
// reaches the caller in the same way as a field of the wrong type.
platform::JsonResult<StageManifest> decode_value(std::string_view text) {
  auto value = platform::parse_json_value(text);
  if (!value) return std::unexpected(value.error());
  return read_stage_manifest_value(*std::move(value));
}

// Nine members without the braces, so that `manifest` can add more. Tests edit this text by
// searching for pieces such as `:2,` and by fixed lengths, so a change in its wording or order can
// break them.
constexpr const char* kRequiredMembers =
    R"("schema_version":2,"stage":"normalize","tarvix_version":"0.1.0","configuration_hash":"c",)"
    R"("inputs":[["a.csv","ha"]],"outputs":[],"compatibility_oracle_passed":false,"executable_sha256":"e",)"
    R"("source_identity":"s")";

// Extra members go at the end. A required key given again in `extra` is therefore the second
// occurrence, which the tests of repeated keys rely on.
std::string manifest(const std::string& extra = "") {
  return std::string("{") + kRequiredMembers + (extra.empty() ? "" : "," + extra) + "}";
}

// The values of the 25 fields in order, through source_identity (the first 22).
constexpr const char* kFirst22 =
    R"(3,2,"score","0.1.0","c",[],[["o.tarvixt","ho"]],false,["z_qc.check_all_replicates"],{"z":"h1"},)"
    R"({"z":["n"]},{"b":[1,{"c":null}]},"size",9,null,10,20,1,2,3,"e","s")";

TEST(StageManifestRecordFile, FillsDefaultsAndKeepsWhatTheFileGives) {
  testing::ScratchDir dir;
  const auto read = [&](const std::string& text) { return read_stage_manifest_file(platform::Location::outside(dir.write("normalize.json", text))); };

  // A line break after the closing brace is accepted, although the writer does not add one.
  const auto minimal = read(manifest() + "\n");
  ASSERT_TRUE(minimal) << minimal.error().message();
  // Fields absent from the text must equal those of a default-built record, so only the given ones
  // are set here.
  StageManifest expected;
  expected.schema_version = 2;
  expected.stage = "normalize";
  expected.tarvix_version = "0.1.0";
  expected.configuration_hash = "c";
  expected.inputs = {{"a.csv", "ha"}};
  expected.executable_sha256 = "e";
  expected.source_identity = "s";
  EXPECT_EQ(*minimal, expected);

  const auto full = read(manifest(
      R"("elapsed_milliseconds":340282366920938463463374607431768211455,"effective_configuration":{"x":[1,2.5]},)"
      R"("component_dependencies":{"b":["a"],"b":["c"]},"peak_resident_memory_bytes":7,"git_commit":"g",)"
      R"("input_metadata":[{"path":"a.csv","size":3,"modified_unix_nanoseconds":18446744073709551616},["b",4,5]],)"
      R"("Stage":"ignored","extra":{"nested":[{}]})"));
  ASSERT_TRUE(full) << full.error().message();
  // The number in the text is 2^128 - 1, the largest the field can hold, which is the same as all
  // bits set.
  EXPECT_TRUE(full->elapsed_milliseconds == ~static_cast<unsigned __int128>(0));
  // Numbers inside the free-form configuration keep their kind: 1 stays an unsigned integer and
  // 2.5 a float.
  EXPECT_EQ(full->effective_configuration,
            platform::JsonValue(platform::JsonObject{{"x", platform::JsonArray{std::uint64_t{1}, 2.5}}}));
  // A key given twice inside a map keeps its last value.
  EXPECT_EQ(full->component_dependencies, (std::map<std::string, std::vector<std::string>>{{"b", {"c"}}}));
  EXPECT_EQ(full->peak_resident_memory_bytes, 7u);
  EXPECT_EQ(full->git_commit, "g");
  ASSERT_EQ(full->input_metadata.size(), 2u);
  // One more than the largest 64-bit integer, read from text without rounding.
  EXPECT_TRUE(full->input_metadata[0].modified_unix_nanoseconds == static_cast<unsigned __int128>(1) << 64);
  // The second stamp was given as an array, whose elements are taken by position: path, size,
  // modification time.
  EXPECT_EQ(full->input_metadata[1], (FileStamp{"b", 4, 5}));
  // `Stage` with a capital is an unknown key and is skipped, so it neither replaces the real stage
  // nor counts as its duplicate.
  EXPECT_EQ(full->stage, "normalize");

  // A whole record may also come as an array. This one stops after 22 values, so the last three
  // fields take their defaults.
  const auto array = read(std::string("[") + kFirst22 + "]");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->compatibility_version, 3u);
  EXPECT_EQ(array->outputs, (std::vector<RecordedFile>{{"o.tarvixt", "ho"}}));
  EXPECT_EQ(array->component_configuration_hashes, (std::map<std::string, std::string>{{"z", "h1"}}));
  EXPECT_EQ(array->phenotype, "size");
  EXPECT_EQ(array->random_seed, 9u);
  EXPECT_EQ(array->git_commit, std::nullopt);
  EXPECT_TRUE(array->elapsed_milliseconds == 20u);
  // The three counts before it in the text are 1, 2 and 3 in field order, so a slip by one
  // position would show here.
  EXPECT_EQ(array->dropped_observation_count, 3u);
  EXPECT_TRUE(array->output_metadata.empty());
}

TEST(StageManifestValueDecoding, ReadsWhatTheTextDecoderReads) {
  const auto minimal = decode_value(manifest());
  ASSERT_TRUE(minimal) << minimal.error().message;
  StageManifest expected = minimal_manifest();
  expected.stage = "normalize";
  expected.inputs = {{"a.csv", "ha"}};
  EXPECT_EQ(*minimal, expected);

  // A repeated key keeps its last value, also inside the configuration and the maps.
  const auto repeated = decode_value(manifest(
      R"("stage":"score","effective_configuration":{"x":1,"x":{"y":2}},"component_configuration_hashes":{"a":"1","a":"2"},)"
      R"("input_metadata":[{"path":"p","size":1,"size":2,"modified_unix_nanoseconds":3}],"Stage":"ignored")"));
  ASSERT_TRUE(repeated) << repeated.error().message;
  // The same repeat is an error for the text decoder. Here parsing has already reduced the two
  // members to the last one before the record is decoded.
  EXPECT_EQ(repeated->stage, "score");
  // The later value replaces the earlier one whole: `x` goes from 1 to an object, and nothing is
  // merged.
  EXPECT_EQ(repeated->effective_configuration, JsonValue(JsonObject{{"x", JsonValue(JsonObject{{"y", std::uint64_t{2}}})}}));
  EXPECT_EQ(repeated->component_configuration_hashes, (std::map<std::string, std::string>{{"a", "2"}}));
  EXPECT_EQ(repeated->input_metadata, (std::vector<FileStamp>{{"p", 2, 3}}));

  const auto array = decode_value(std::string("[") + kFirst22 + "]");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->effective_configuration,
            JsonValue(JsonObject{{"b", JsonArray{std::uint64_t{1}, JsonValue(JsonObject{{"c", JsonValue()}})}}}));
  EXPECT_TRUE(array->elapsed_milliseconds == 20u);
  EXPECT_EQ(array->peak_resident_memory_bytes, std::nullopt);

  // Swaps the schema number 2 for 1. The position comes from a second call to `manifest`, which is
  // fine because both calls build the same text.
  const auto old_schema = decode_value(manifest().replace(manifest().find(":2,"), 3, ":1,"));
  ASSERT_TRUE(old_schema);
  // Decoding accepts any schema number of the right type; refusing an obsolete one is left to the
  // loading step.
  EXPECT_EQ(old_schema->schema_version, 1u);
}

TEST(StageManifestDecoding, BothDecodersRefuseWhatTheFieldTypesDoNotAllow) {
  testing::ScratchDir dir;
  // Eight values, left open for the caller to close. Closed here, the error says length 20, not 8:
  // positions 8 to 19 may be absent, and the first one that may not is `executable_sha256` at
  // position 20. In the same way `[]` gives length 1, because the field at position 0 is optional.
  const std::string first8 = R"([null,2,"prepare","0.1.0","c",[],[],false)";
  // The 22 values plus four more make 26, one beyond the 25 fields.
  const std::string too_long = std::string("[") + kFirst22 + ",null,[],[],0]";
  // One row per text, with `ok` meaning that the decoder accepts it. Some rows cut a piece out of
  // the base text by length: the `outputs` row removes the 13 characters of the empty list and its
  // comma, or the added member would fail as a duplicate before its own fault was reached. An
  // elapsed time of 2^64 passes as text but fails as a value, where it has become a float.
  const struct {
    std::string text;
    std::string from_text;   // before " at line L column C"
    std::string from_value;  // no position; empty when it is the text's message
  } cases[] = {
      {"{}", "missing field `schema_version`", ""},
      {manifest().replace(manifest().find("\"stage\""), 7, "\"Stage\""), "missing field `stage`", ""},
      {manifest(R"("stage":"score")"), "duplicate field `stage`", "ok"},
      {manifest(R"("random_seed":null)"), "invalid type: null, expected u64", ""},
      {manifest(R"("phenotype":null)"), "invalid type: null, expected a string", ""},
      {manifest(R"("warning_count":-1)"), "invalid value: integer `-1`, expected usize", ""},
      {manifest(R"("compatibility_version":4294967296)"), "invalid value: integer `4294967296`, expected u32", ""},
      {manifest().replace(manifest().find(":2,"), 3, ":2.0,"), "invalid type: floating point `2.0`, expected u32", ""},
      {manifest(R"("elapsed_milliseconds":18446744073709551616)"), "ok",
       "invalid type: floating point `1.8446744073709552e19`, expected u128"},
      {manifest(R"("outputs":[["only"]])").replace(manifest().find(R"("outputs":[])"), 13, ""),
       "invalid length 1, expected a tuple of size 2", ""},
      {manifest().replace(manifest().find(R"(["a.csv","ha"])"), 14, R"(["a","b","c"])"), "trailing characters",
       "invalid length 3, expected fewer elements in array"},
      {manifest(R"("component_configuration_hashes":[])"), "invalid type: sequence, expected a map", ""},
      {manifest(R"("component_dependencies":{"a":"b"})"), "invalid type: string \"b\", expected a sequence", ""},
      {manifest(R"("input_metadata":[["a",1]])"), "invalid length 2, expected struct FileStamp with 3 elements", ""},
      {"[]", "invalid length 1, expected struct StageManifest with 25 elements", ""},
      {first8 + "]", "invalid length 20, expected struct StageManifest with 25 elements", ""},
      {too_long, "trailing characters", "invalid length 26, expected fewer elements in array"},
      {R"("manifest")", "invalid type: string \"manifest\", expected struct StageManifest", ""},
      {"42", "invalid type: integer `42`, expected struct StageManifest", ""},
  };
  for (const auto& c : cases) {
    // The same file is overwritten for each row, so the text decoder sees exactly this row's
    // bytes.
    expect_parse(read_stage_manifest_file(platform::Location::outside(dir.write("m.json", c.text))), c.from_text, c.text);
    const std::string expected = c.from_value.empty() ? c.from_text : c.from_value;
    const auto decoded = decode_value(c.text);
    // Leaves the row here, since a successful result has no error to inspect.
    if (expected == "ok") {
      EXPECT_TRUE(decoded) << c.text;
      continue;
    }
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message, expected) << c.text;
    // A parsed value no longer knows where in the text it stood, so its errors carry no position.
    EXPECT_EQ(decoded.error().position, std::nullopt) << c.text;
  }
  // A second JSON value after the record is refused, while the plain line break tested earlier is
  // not.
  expect_parse(read_stage_manifest_file(platform::Location::outside(dir.write("m.json", manifest() + " {}"))), "trailing characters", "");
}

TEST(StageManifestTextDecoding, DeepConfigurationsFailCleanly) {
  testing::ScratchDir dir;
  // The 200 brackets are balanced, so depth is the only thing wrong with this text. The decoder
  // has to stop with an ordinary error and not recurse until the stack runs out.
  const auto path = dir.write("m.json", manifest(R"("effective_configuration":)" + std::string(200, '[') + std::string(200, ']')));
  const auto decoded = read_stage_manifest_file(platform::Location::outside(path));
  ASSERT_FALSE(decoded);
  // Only the start of the message is compared, which leaves the column open.
  EXPECT_TRUE(decoded.error().message().starts_with("serialization error: recursion limit exceeded at line 1"))
      << decoded.error().message();
}

TEST(StageManifestFields, KeysAreMatchedExactly) {
  const char* keys[] = {"compatibility_version", "schema_version", "stage", "tarvix_version", "configuration_hash",
                        "inputs", "outputs", "compatibility_oracle_passed", "compatibility_deviations",
                        "component_configuration_hashes", "component_dependencies", "effective_configuration",
                        "phenotype", "random_seed", "git_commit", "started_unix_seconds", "elapsed_milliseconds",
                        "warning_count", "diagnostic_count", "dropped_observation_count", "executable_sha256",
                        "source_identity", "peak_resident_memory_bytes", "input_metadata", "output_metadata"};
  // The lookup returns the field's position, the same numbering that the array form of a record
  // follows. Moving a key in this list without moving the field would break this check.
  for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(visit_stage_manifest_field(keys[i]), i) << keys[i];
  // A different case, a trailing space, an empty name and a mere prefix all yield no field.
  for (const char* other : {"Stage", "stage ", "", "schema"}) EXPECT_EQ(visit_stage_manifest_field(other), std::nullopt);
  // The written object lists the keys in the same order.
  std::string previous;
  std::size_t at = 0;
  for (const char* key : keys) {
    // The quotes and the colon are part of the search, so a key is not found inside a longer one:
    // `stage` does not match anywhere but at its own member.
    const auto found = std::string(kMinimalText).find(std::string("\"") + key + "\":");
    ASSERT_NE(found, std::string::npos) << key;
    // Positions must not go backwards from one key to the next, which proves the written order
    // without comparing the whole text again.
    EXPECT_GE(found, at) << key << " after " << previous;
    at = found;
    previous = key;
  }
}

}  // namespace
}  // namespace stage_manifest_test
}  // namespace tarvix::project
