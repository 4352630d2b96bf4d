#include "project/persistence/record_files.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace {

using ::testing::StartsWith;

constexpr const char* kDecisionFields =
    R"("schema_version":1,"mode":"thresholds","criteria":[{"metric":"percent_normal","operator":"less_than","value":50.0}],)"
    R"("profile":"scientific_v1","source_imported_hash":"imp","source_normalized_hash":"norm","source_qc_hash":"qc",)";

std::string decision(const std::string& tail) { return std::string("{") + kDecisionFields + tail + "}"; }

constexpr const char* kDecisionArray =
    R"([1,"approve_all",[],"scientific_v2","imp","norm","qc",null,5)";

// "ok", or the reader's message that must come before " at line L column C".
template <typename T>
void expect_parse(const Result<T>& result, const std::string& expected, const std::string& text) {
  if (expected == "ok") {
    EXPECT_TRUE(result) << result.error().message() << "\n" << text;
    return;
  }
  ASSERT_FALSE(result) << expected << "\n" << text;
  EXPECT_EQ(result.error().kind(), ErrorKind::Serialization) << text;
  EXPECT_THAT(result.error().message(), StartsWith("serialization error: " + expected + " at line ")) << text;
}

TEST(ThresholdDecisionRecordFile, AcceptsTheRecordAndRefusesWhatItsFieldsDoNot) {
  testing::ScratchDir dir;
  const auto read = [&](const std::string& text) { return read_threshold_decision_file(dir.write("decision.json", text)); };

  const auto full = read(decision(R"("decision_file_hash":"h","created_unix_seconds":18446744073709551615)"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->decision_file_hash, "h");
  EXPECT_EQ(full->created_unix_seconds, 18446744073709551615u);
  EXPECT_EQ(full->criteria.size(), 1u);
  for (const char* without_hash : {R"("created_unix_seconds":5)", R"("decision_file_hash":null,"created_unix_seconds":5)"}) {
    const auto absent = read(decision(without_hash));
    ASSERT_TRUE(absent) << without_hash;
    EXPECT_EQ(absent->decision_file_hash, std::nullopt);
  }
  const auto array = read(std::string(kDecisionArray) + "]");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->mode, core::ThresholdDecisionMode::approve_all);
  EXPECT_EQ(array->profile, core::AnalysisProfile::scientific_v2);
  EXPECT_TRUE(read(decision(R"("created_unix_seconds":5)") + " \n\t\r\n"));

  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"schema_version":7,"mode":"approve_all","criteria":[],"profile":"scientific_v1","source_imported_hash":"a",)"
       R"("source_normalized_hash":"b","source_qc_hash":"c","created_unix_seconds":0})",
       "ok"},
      {decision(R"("comment":"x","created_unix_seconds":5)"),
       "unknown field `comment`, expected one of `schema_version`, `mode`, `criteria`, `profile`, "
       "`source_imported_hash`, `source_normalized_hash`, `source_qc_hash`, `decision_file_hash`, "
       "`created_unix_seconds`"},
      {decision(R"("created_unix_seconds":5,"mode":"thresholds")"), "duplicate field `mode`"},
      {decision(R"("decision_file_hash":"h")"), "missing field `created_unix_seconds`"},
      {R"({"schema_version":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"schema_version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"schema_version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {decision(R"("created_unix_seconds":-5)"), "invalid value: integer `-5`, expected u64"},
      {decision(R"("created_unix_seconds":5)").replace(1, 0, R"("mode":"some",)"),
       "unknown variant `some`, expected `thresholds` or `approve_all`"},
      {std::string(kDecisionArray).substr(0, std::string(kDecisionArray).rfind(',')) + "]",
       "invalid length 8, expected struct ThresholdDecision with 9 elements"},
      {std::string(kDecisionArray) + ",6]", "trailing characters"},
      {R"("decision")", "invalid type: string \"decision\", expected struct ThresholdDecision"},
      {decision(R"("created_unix_seconds":5)") + "\n\n{}", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) expect_parse(read(c.text), c.message, c.text);

  // The second value is reported where it starts.
  const auto trailing = read(decision(R"("created_unix_seconds":5)") + "\n\n{}");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "serialization error: trailing characters at line 3 column 1");
}

TEST(RecordFiles, AFileThatCannotBeOpenedIsAnIoErrorAtItsPath) {
  testing::ScratchDir dir;
  const auto missing = dir.path() / "absent.json";
  const auto decision = read_threshold_decision_file(missing);
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error().kind(), ErrorKind::Io);
  EXPECT_THAT(decision.error().message(), StartsWith("I/O error at " + missing.string() + ": "));
  const auto manifest = read_stage_manifest_file(missing);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().kind(), ErrorKind::Io);
}

TEST(RecordFiles, OnlyRegularFilesAreRead) {
  testing::ScratchDir dir;
  // A FIFO would hold a blocking read up for ever; it is refused at once.
  const auto fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto from_fifo = read_stage_manifest_file(fifo);
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error().message(), "parse error at " + fifo.string() + ": not a regular file");
  EXPECT_EQ(read_record_file_bytes(dir.path()).error().message(),
            "parse error at " + dir.path().string() + ": not a regular file");
  EXPECT_EQ(read_record_file_bytes(dir.write("a.json", "[1]")), "[1]");
}

constexpr const char* kRequiredMembers =
    R"("schema_version":2,"stage":"normalize","tarvix_version":"0.1.0","configuration_hash":"c",)"
    R"("inputs":[["a.csv","ha"]],"outputs":[],"compatibility_oracle_passed":false,"executable_sha256":"e",)"
    R"("source_identity":"s")";

std::string manifest(const std::string& extra = "") {
  return std::string("{") + kRequiredMembers + (extra.empty() ? "" : "," + extra) + "}";
}

// The values of the 25 fields in order, through source_identity (the first 22).
constexpr const char* kFirst22 =
    R"(3,2,"score","0.1.0","c",[],[["o.tarvixt","ho"]],false,["z_qc.check_all_replicates"],{"z":"h1"},)"
    R"({"z":["n"]},{"b":[1,{"c":null}]},"size",9,null,10,20,1,2,3,"e","s")";

TEST(StageManifestRecordFile, FillsDefaultsAndKeepsWhatTheFileGives) {
  testing::ScratchDir dir;
  const auto read = [&](const std::string& text) { return read_stage_manifest_file(dir.write("normalize.json", text)); };

  const auto minimal = read(manifest() + "\n");
  ASSERT_TRUE(minimal) << minimal.error().message();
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
  EXPECT_TRUE(full->elapsed_milliseconds == ~static_cast<unsigned __int128>(0));
  EXPECT_EQ(full->effective_configuration,
            platform::JsonValue(platform::JsonObject{{"x", platform::JsonArray{std::uint64_t{1}, 2.5}}}));
  // A key given twice inside a map keeps its last value.
  EXPECT_EQ(full->component_dependencies, (std::map<std::string, std::vector<std::string>>{{"b", {"c"}}}));
  EXPECT_EQ(full->peak_resident_memory_bytes, 7u);
  EXPECT_EQ(full->git_commit, "g");
  ASSERT_EQ(full->input_metadata.size(), 2u);
  EXPECT_TRUE(full->input_metadata[0].modified_unix_nanoseconds == static_cast<unsigned __int128>(1) << 64);
  EXPECT_EQ(full->input_metadata[1], (FileStamp{"b", 4, 5}));
  EXPECT_EQ(full->stage, "normalize");

  const auto array = read(std::string("[") + kFirst22 + "]");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->compatibility_version, 3u);
  EXPECT_EQ(array->outputs, (std::vector<RecordedFile>{{"o.tarvixt", "ho"}}));
  EXPECT_EQ(array->component_configuration_hashes, (std::map<std::string, std::string>{{"z", "h1"}}));
  EXPECT_EQ(array->phenotype, "size");
  EXPECT_EQ(array->random_seed, 9u);
  EXPECT_EQ(array->git_commit, std::nullopt);
  EXPECT_TRUE(array->elapsed_milliseconds == 20u);
  EXPECT_EQ(array->dropped_observation_count, 3u);
  EXPECT_TRUE(array->output_metadata.empty());
}

TEST(StageManifestRecordFile, RefusesWhatTheFieldTypesDoNotAllow) {
  testing::ScratchDir dir;
  const std::string first8 = R"([null,2,"prepare","0.1.0","c",[],[],false)";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"{}", "missing field `schema_version`"},
      {manifest().replace(manifest().find("\"stage\""), 7, "\"Stage\""), "missing field `stage`"},
      {manifest(R"("stage":"score")"), "duplicate field `stage`"},
      {manifest(R"("random_seed":null)"), "invalid type: null, expected u64"},
      {manifest(R"("phenotype":null)"), "invalid type: null, expected a string"},
      {manifest(R"("warning_count":-1)"), "invalid value: integer `-1`, expected usize"},
      {manifest().replace(manifest().find(":2,"), 3, ":2.0,"), "invalid type: floating point `2.0`, expected u32"},
      {manifest(R"("outputs":[["only"]])").replace(manifest().find(R"("outputs":[])"), 13, ""),
       "invalid length 1, expected a tuple of size 2"},
      {manifest().replace(manifest().find(R"(["a.csv","ha"])"), 14, R"(["a","b","c"])"), "trailing characters"},
      {manifest(R"("component_configuration_hashes":[])"), "invalid type: sequence, expected a map"},
      {manifest(R"("input_metadata":[["a",1]])"), "invalid length 2, expected struct FileStamp with 3 elements"},
      {"[]", "invalid length 1, expected struct StageManifest with 25 elements"},
      {first8 + "]", "invalid length 20, expected struct StageManifest with 25 elements"},
      {std::string("[") + kFirst22 + ",null,[],[],0]", "trailing characters"},
      {"42", "invalid type: integer `42`, expected struct StageManifest"},
      {manifest() + " {}", "trailing characters"},
  };
  for (const auto& c : cases) expect_parse(read_stage_manifest_file(dir.write("m.json", c.text)), c.message, c.text);
}

}  // namespace
}  // namespace tarvix::project
