/*
 * Tests the readers that load a project's record files from disk. Most of the work is on the
 * threshold decision: its text is accepted as an object with named fields or as an array in field
 * order, and malformed input must give an exact message. The remaining tests concern the file
 * itself and expect distinct errors for one that is absent, not valid UTF-8 or not a regular file.
 */
#include "project/persistence/record_files.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace record_files_test {
namespace {

using testing_support::expect_parse;

using ::testing::StartsWith;

// Holds every required field except created_unix_seconds and ends with a comma, so whatever is
// passed to decision() must begin with a field.
constexpr const char* kDecisionFields =
    R"("schema_version":1,"mode":"thresholds","criteria":[{"metric":"percent_normal","operator":"less_than","value":50.0}],)"
    R"("profile":"scientific_v1","source_imported_hash":"imp","source_normalized_hash":"norm","source_qc_hash":"qc",)";

std::string decision(const std::string& tail) { return std::string("{") + kDecisionFields + tail + "}"; }

// The same record by position. The closing bracket is left off so that tests can end it, extend it
// or cut it; the null in eighth place is the decision file hash.
constexpr const char* kDecisionArray =
    R"([1,"approve_all",[],"scientific_v2","imp","norm","qc",null,5)";

TEST(ThresholdDecisionRecordFile, AcceptsTheRecordAndRefusesWhatItsFieldsDoNot) {
  testing::ScratchDir dir;
  // Each call overwrites the same file and reads it back, so inputs go through the disk like real
  // records.
  const auto read = [&](const std::string& text) { return read_threshold_decision_file(platform::Location::outside(dir.write("decision.json", text))); };

  // The time is 2^64 - 1, the largest value the field can hold.
  const auto full = read(decision(R"("decision_file_hash":"h","created_unix_seconds":18446744073709551615)"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->decision_file_hash, "h");
  EXPECT_EQ(full->created_unix_seconds, 18446744073709551615u);
  EXPECT_EQ(full->criteria.size(), 1u);
  // A key left out and an explicit null must give the same result.
  for (const char* without_hash : {R"("created_unix_seconds":5)", R"("decision_file_hash":null,"created_unix_seconds":5)"}) {
    const auto absent = read(decision(without_hash));
    ASSERT_TRUE(absent) << without_hash;
    EXPECT_EQ(absent->decision_file_hash, std::nullopt);
  }
  const auto array = read(std::string(kDecisionArray) + "]");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->mode, core::ThresholdDecisionMode::approve_all);
  EXPECT_EQ(array->profile, core::AnalysisProfile::scientific_v2);
  // Whitespace after the record is allowed; any other text there is refused in the cases below.
  EXPECT_TRUE(read(decision(R"("created_unix_seconds":5)") + " \n\t\r\n"));

  // Some inputs are built by editing. Inserting the unknown mode right after the opening brace
  // makes it the first one met, ahead of the valid mode that would otherwise be reported as a
  // duplicate. Cutting the array at its last comma leaves 8 of 9 values. The number 4294967296 is
  // 2^32, one past the largest u32.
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
  const auto decision = read_threshold_decision_file(platform::Location::outside(missing));
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error().kind(), ErrorKind::Io);
  // Only the start is compared, because the rest of the message describes the system's own error.
  EXPECT_THAT(decision.error().message(), StartsWith("I/O error at " + missing.string() + ": "));
  const auto manifest = read_stage_manifest_file(platform::Location::outside(missing));
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().kind(), ErrorKind::Io);

  // A decision or plan that is not UTF-8 text cannot be read as text at all.
  const auto latin1 = dir.write("latin1.json", "{\"comment\":\"caf\xe9\"}");
  for (const auto& refused : {read_threshold_decision_file(platform::Location::outside(latin1)).error(), read_exclusion_plan_record_file(platform::Location::outside(latin1)).error()}) {
    EXPECT_EQ(refused.kind(), ErrorKind::Io);
    EXPECT_THAT(refused.message(), StartsWith("I/O error at " + latin1.string() + ": "));
  }
}

TEST(RecordFiles, OnlyRegularFilesAreRead) {
  testing::ScratchDir dir;
  // A FIFO would hold a blocking read up for ever; it is refused at once.
  const auto fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto from_fifo = read_stage_manifest_file(platform::Location::outside(fifo));
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error().message(), "parse error at " + fifo.string() + ": not a regular file");
  // A directory gets the same refusal as the FIFO.
  EXPECT_EQ(read_record_file_bytes(platform::Location::outside(dir.path())).error().message(),
            "parse error at " + dir.path().string() + ": not a regular file");
  // An ordinary file comes back byte for byte, without being parsed.
  EXPECT_EQ(read_record_file_bytes(platform::Location::outside(dir.write("a.json", "[1]"))), "[1]");
}

}  // namespace
}  // namespace record_files_test
}  // namespace tarvix::project
