/*
 * Checks how a checkpoint fixture is read at three levels: the TOML text alone, the small JSON
 * identity alone, and a whole folder that joins the two. The text tests edit fragments of a valid
 * input, or supply short JSON strings, and check the parsed record or the wording of the refusal.
 * The folder tests start from the valid fixture written by `SetUp`, damage it on disk and read it
 * again. They also pin which fault is reported when several are present, with missing table
 * folders coming after faults in the manifest.
 */
#include "project/checkpoint/checkpoint_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "tests/project/checkpoint/checkpoint_test_support.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace checkpoint_fixture_test {
namespace {

using checkpoint_testing::kComparisonToml;
using checkpoint_testing::replaced;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(FixtureManifestToml, ReadsEveryRecordWithItsOptionalKeys) {
  const auto manifest = read_fixture_manifest_toml(std::string(kComparisonToml));
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->schema_version, 2u);
  EXPECT_EQ(manifest->fixture_id, "fx-1");
  EXPECT_EQ(manifest->csv.delimiter, U',');
  EXPECT_EQ(manifest->csv.quote, U'"');
  EXPECT_EQ(manifest->csv.line_endings, LineEndings::lf);
  EXPECT_EQ(manifest->csv.negative_infinity_token, "-Inf");
  ASSERT_EQ(manifest->tables.size(), 1u);
  const TableSpec& table = manifest->tables[0];
  EXPECT_EQ(table.stage, CheckpointStage::scoring);
  EXPECT_EQ(table.file, "scores/coordinate.csv");
  EXPECT_EQ(table.key, (std::vector<std::string>{"gene", "row"}));
  EXPECT_EQ(table.coordinate_base, CoordinateBase::one);
  ASSERT_EQ(table.fields.size(), 3u);
  const FieldSpec& gene = table.fields[0];
  // An absent unit or tolerance has to stay nullopt. Were it read as zero, it could not be told
  // from the explicit `atol = 0` of the score field below.
  EXPECT_EQ(gene.unit, std::nullopt);
  EXPECT_EQ(gene.atol, std::nullopt);
  EXPECT_EQ(gene.rtol, std::nullopt);
  EXPECT_FALSE(gene.signed_zero_exact);
  EXPECT_EQ(table.fields[1].logical_type, CheckpointLogicalType::unsigned_integer);
  EXPECT_EQ(table.fields[1].unit, "position");
  const FieldSpec& score = table.fields[2];
  EXPECT_EQ(score.comparison, FieldComparison::approximate);
  ASSERT_TRUE(score.atol);  // a TOML integer
  EXPECT_EQ(*score.atol, 0.0);
  EXPECT_EQ(score.rtol, 1e-9);
  EXPECT_TRUE(score.signed_zero_exact);
  EXPECT_TRUE(score.branch_controlling);
}

TEST(FixtureManifestToml, ReadsHyphenatedValuesNonAsciiCharactersAndNonFiniteTolerances) {
  std::string text = replaced(kComparisonToml, R"(stage = "scoring")", R"(stage = "quality-control")");
  // § takes two bytes in UTF-8 but is one code point, so the delimiter has to be read as a single
  // char32_t and not judged by its byte length.
  text = replaced(text, R"(delimiter = ",")", R"(delimiter = "§")");
  text = replaced(text, R"(line_endings = "lf")", R"(line_endings = "cr_lf")");
  // This reader does not judge tolerances: inf and nan arrive in the record as they were written.
  text = replaced(text, "atol = 0", "atol = inf");
  text = replaced(text, "rtol = 1e-9", "rtol = nan");
  const auto manifest = read_fixture_manifest_toml(text);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->tables[0].stage, CheckpointStage::quality_control);
  EXPECT_EQ(manifest->tables[0].origin, TableOrigin::exported_artifact);
  EXPECT_EQ(manifest->csv.delimiter, U'\u00A7');
  EXPECT_EQ(manifest->csv.line_endings, LineEndings::cr_lf);
  EXPECT_TRUE(std::isinf(*manifest->tables[0].fields[2].atol));
  EXPECT_TRUE(std::isnan(*manifest->tables[0].fields[2].rtol));
}

// Each case makes one edit to an otherwise valid text, so the refusal stems from that edit. The
// cases cover unknown and missing keys, unknown variants, wrong types, integers out of range,
// strings that are not exactly one character, and a syntax error.
TEST(FixtureManifestToml, RefusesWhatTheRecordsDoNotDeclare) {
  // `message` is a fragment, so a case may stop before the full list of accepted names. The
  // integer bounds are tight: 4294967296 is 2^32, one above the largest u32, and -1 is one below
  // the smallest.
  const struct {
    std::string from;
    std::string to;
    std::string message;
  } cases[] = {
      {"fixture_id = \"fx-1\"", "fixture_id = \"fx-1\"\ncomment = \"x\"",
       "unknown field `comment`, expected one of `schema_version`, `fixture_id`, `csv`, `tables`"},
      {"float_serialization", "escape = \"x\"\nfloat_serialization",
       "unknown field `escape`, expected one of `delimiter`, `quote`, `line_endings`, `null_token`, `nan_token`, "
       "`positive_infinity_token`, `negative_infinity_token`, `true_token`, `false_token`, `float_serialization`"},
      {"unexpected_rows = \"error\"", "unexpected_rows = \"error\"\nsorted = true", "unknown field `sorted`"},
      {"rtol = 1e-9", "rtol = 1e-9\ntolerance = 1", "unknown field `tolerance`, expected one of `name`, `logical_type`"},
      {"missing_rows = \"error\"\n", "", "missing field `missing_rows`"},
      {"comparison = \"exact\"\nbranch_controlling = false\n", "comparison = \"exact\"\n",
       "missing field `branch_controlling`"},
      {"duplicate_policy = \"preserve\"", "duplicate_policy = \"error\"",
       "unknown variant `error`, expected `preserve` or `reject`"},
      {"stage = \"scoring\"", "stage = \"quality_control\"",
       "unknown variant `quality_control`, expected one of `import`, `normalization`, `quality-control`, `curation`, "
       "`reproducibility`, `scoring`, `comparison`"},
      {"origin = \"exported-artifact\"", "origin = \"exported_artifact\"", "unknown variant `exported_artifact`"},
      {"line_endings = \"lf\"", "line_endings = \"crlf\"", "unknown variant `crlf`, expected `lf` or `cr_lf`"},
      {"missing_rows = \"error\"", "missing_rows = \"Error\"", "unknown variant `Error`, expected `error`"},
      {"stage = \"scoring\"", "stage = { scoring = {} }", "invalid type: map, expected a string"},
      {"delimiter = \",\"", "delimiter = \"\"", "invalid value: string \"\", expected a character"},
      {"delimiter = \",\"", "delimiter = \";;\"", "invalid value: string \";;\", expected a character"},
      {"schema_version = 2", "schema_version = -1", "invalid value: integer `-1`, expected u32"},
      {"schema_version = 2", "schema_version = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"schema_version = 2", "schema_version = \"2\"", "invalid type: string \"2\", expected u32"},
      {"key_unique = false", "key_unique = \"no\"", "invalid type: string \"no\", expected a boolean"},
      {"key = [\"gene\", \"row\"]", "key = \"gene\"", "invalid type: string \"gene\", expected a sequence"},
      {"fixture_id = \"fx-1\"", "fixture_id = ", "TOML parse error at line 2"},
  };
  for (const auto& c : cases) {
    const auto manifest = read_fixture_manifest_toml(replaced(kComparisonToml, c.from, c.to));
    ASSERT_FALSE(manifest) << c.to;
    EXPECT_EQ(manifest.error().kind(), ErrorKind::Serialization) << c.to;
    EXPECT_THAT(manifest.error().message(), HasSubstr(c.message)) << c.to;
    // Type and range errors must carry a position just as syntax errors do, so this prefix is
    // required in every case.
    EXPECT_THAT(manifest.error().message(), StartsWith("serialization error: TOML parse error at line ")) << c.to;
  }
}

// Unlike the TOML reader, this one skips unknown members, even nested or repeated ones: `note`
// occurs twice here with different types. A repeated `schema_version` is refused. A blank after
// the closing brace is accepted, while other text there is an error.
TEST(FixtureIdentityJson, ReadsTheTwoMembersIgnoresOthersAndRefusesRepeats) {
  const auto identity =
      read_fixture_identity_json(R"({"note":{"a":[1,null]},"schema_version":2,"fixture_id":"fx","note":7} )");
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->schema_version, 2u);
  EXPECT_EQ(identity->fixture_id, "fx");

  // Two cases report column 20 for different reasons. `{"schema_version":2}` is 20 characters long
  // and the missing member is noticed at its closing brace; `{"schema_version":2,` is also 20
  // long, and there the input simply ends.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"schema_version":2,"schema_version":2,"fixture_id":"fx"})", "duplicate field `schema_version` at line 1 column"},
      {R"({"schema_version":2})", "missing field `fixture_id` at line 1 column 20"},
      {R"({"schema_version":-1,"fixture_id":"fx"})", "invalid value: integer `-1`, expected u32 at line 1"},
      {R"({"schema_version":4294967296,"fixture_id":"fx"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema_version":2,"fixture_id":5})", "invalid type: integer `5`, expected a string at line 1"},
      {R"([2,"fx"])", "invalid type: sequence, expected struct FixtureIdentity at line 1 column 1"},
      {R"({"schema_version":2,"fixture_id":"fx"} x)", "trailing characters at line 1 column"},
      {R"({"schema_version":2,)", "EOF while parsing a value at line 1 column 20"},
  };
  for (const auto& c : cases) {
    const auto refused = read_fixture_identity_json(c.text);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Serialization) << c.text;
    EXPECT_THAT(refused.error().message(), StartsWith(std::string("serialization error: ") + c.message)) << c.text;
  }
}

class CheckpointFixtureFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("fixture/manifest.json", R"({"schema_version":2,"fixture_id":"fx-1","created_by":"sealed"})");
    dir.write("fixture/comparison.toml", kComparisonToml);
    // Both folders stay empty: reading a fixture requires them to exist but does not look for the
    // tables they would hold.
    std::filesystem::create_directories(dir.path() / "fixture/expected");
    std::filesystem::create_directories(dir.path() / "run");
  }
  Result<FixtureManifest> read() const { return read_checkpoint_fixture(dir.path() / "fixture", dir.path() / "run"); }
  // Compares the complete message, prefix included. A failed ASSERT returns from this helper only,
  // not from the calling test, which then goes on to its next step.
  void expect_invalid(const std::string& message) const {
    const auto manifest = read();
    ASSERT_FALSE(manifest) << message;
    EXPECT_EQ(manifest.error().kind(), ErrorKind::InvalidConfiguration);
    EXPECT_EQ(manifest.error().message(), "invalid configuration: " + message);
  }

  testing::ScratchDir dir;
};

TEST_F(CheckpointFixtureFolder, ReadsAValidFixture) {
  const auto manifest = read();
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->tables.size(), 1u);
}

TEST_F(CheckpointFixtureFolder, ReportsAMissingIdentityFileBeforeLookingAtTheComparisonFile) {
  // With both files gone, the path in the error is what shows which one was looked for first.
  std::filesystem::remove(dir.path() / "fixture/manifest.json");
  std::filesystem::remove(dir.path() / "fixture/comparison.toml");
  const auto manifest = read();
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().kind(), ErrorKind::Io);
  EXPECT_EQ(manifest.error().path(), (dir.path() / "fixture/manifest.json").native());

  dir.write("fixture/manifest.json", R"({"schema_version":2,"fixture_id":"fx-1"})");
  const auto without_comparison_file = read();
  ASSERT_FALSE(without_comparison_file);
  EXPECT_EQ(without_comparison_file.error().path(), (dir.path() / "fixture/comparison.toml").native());
}

TEST_F(CheckpointFixtureFolder, RefusesAComparisonFileThatIsNotUtf8AsAnUnreadableFile) {
  // The bad byte sits inside a TOML comment, where it affects no value. The file is refused all
  // the same, as an Io error with a path and not as a Serialization error, so the encoding is
  // judged for the file as a whole.
  dir.write("fixture/comparison.toml", std::string(kComparisonToml) + "# \xFF\n");
  const auto manifest = read();
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().kind(), ErrorKind::Io);
  EXPECT_EQ(manifest.error().path(), (dir.path() / "fixture/comparison.toml").native());
}

TEST_F(CheckpointFixtureFolder, ValidatesBeforeComparingTheIdentities) {
  // Both files say version 3, so their identities agree and the refusal comes from the schema
  // check on the manifest.
  dir.write("fixture/manifest.json", R"({"schema_version":3,"fixture_id":"fx-1"})");
  dir.write("fixture/comparison.toml", replaced(kComparisonToml, "schema_version = 2", "schema_version = 3"));
  expect_invalid("unsupported checkpoint schema 3; expected 2");
}

TEST_F(CheckpointFixtureFolder, RequiresTheSameVersionAndTheExactSameId) {
  dir.write("fixture/manifest.json", R"({"schema_version":1,"fixture_id":"fx-1"})");
  expect_invalid("checkpoint manifest identity/version does not match comparison.toml: fx-1/1 versus fx-1/2");
  // Ids are compared without case folding or trimming: a different case, a leading blank and a
  // trailing blank each count as a mismatch, and the message keeps the blanks.
  for (const char* id : {"FX-1", " fx-1", "fx-1 "}) {
    dir.write("fixture/manifest.json", std::string(R"({"schema_version":2,"fixture_id":")") + id + "\"}");
    expect_invalid(std::string("checkpoint manifest identity/version does not match comparison.toml: ") + id +
                   "/2 versus fx-1/2");
  }
}

TEST_F(CheckpointFixtureFolder, RequiresBothTableFoldersLast) {
  std::filesystem::remove(dir.path() / "run");
  expect_invalid("checkpoint comparison requires fixture/expected and an actual-run directory");
  // A plain file under the folder's name must fail just as a missing folder does, so existence
  // alone is not enough.
  dir.write("run", "a file, not a folder");
  expect_invalid("checkpoint comparison requires fixture/expected and an actual-run directory");
  // The file has to go first, since a directory cannot be created over it. With `run` restored,
  // the missing `expected` folder is the only fault left.
  std::filesystem::remove(dir.path() / "run");
  std::filesystem::create_directories(dir.path() / "run");
  std::filesystem::remove(dir.path() / "fixture/expected");
  expect_invalid("checkpoint comparison requires fixture/expected and an actual-run directory");
  // A broken comparison file is reported before the missing folder.
  dir.write("fixture/comparison.toml", replaced(kComparisonToml, "fixture_id = \"fx-1\"", "fixture_id = \"  \""));
  // Three faults are present by now: the blank id, its mismatch with `fx-1` in manifest.json, and
  // the missing folder. The blank id is the one reported, which puts validation ahead of both
  // other checks. An id of two spaces counts as empty.
  expect_invalid("checkpoint fixture_id must not be empty");
}

}  // namespace
}  // namespace checkpoint_fixture_test
}  // namespace tarvix::project
