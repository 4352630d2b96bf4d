/*
 * Fixes the exact JSON text of a checkpoint comparison report and the rules for putting it into a
 * file. One report built by hand and one literal holding its expected text serve both halves, so a
 * change to either needs the matching change in the other. The JSON tests write through a writer
 * in memory, and the file tests write the same report into a scratch folder and read it back.
 * Failures are provoked by spoiling one path in a fresh copy of the report, or by blocking the
 * target folder.
 */
#include "cli/big/checkpoint_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "cli/big/checkpoint_command.hpp"
#include "tests/project/checkpoint/checkpoint_test_support.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::cli::big {
namespace checkpoint_report_test {
namespace {

using namespace project::checkpoint_testing;
using project::CheckpointDifference;
using project::CheckpointDifferenceKind;
using project::CheckpointNumber;
using project::CheckpointStage;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Sets only what every sample difference needs. Members left alone keep their defaults, which show
// in the expected JSON as occurrence 0, null values and errors, and branch_controlling true.
CheckpointDifference difference(CheckpointStage stage, CheckpointDifferenceKind kind, project::CheckpointKey key) {
  CheckpointDifference d;
  d.stage = stage;
  d.table = "flags";
  d.component = "plate flags";
  d.kind = kind;
  d.key = std::move(key);
  return d;
}

// Built to exercise the JSON form, not to be a possible comparison: the mismatch counts do not
// agree with the listed differences. They run from 1 to 7 in order, so two members written in each
// other's place would show.
project::CheckpointComparisonReport sample_report() {
  project::CheckpointComparisonReport report;
  report.fixture_id = "fx-1";
  report.expected_fixture = "fix";
  report.actual_run = "run";
  report.equivalent = false;
  project::CheckpointTableSummary table;
  table.stage = CheckpointStage::quality_control;
  table.table = "flags";
  table.component = "plate flags";
  table.expected_rows = 2;
  table.actual_rows = 3;
  table.exact_mismatches = 1;
  table.numerical_mismatches = 2;
  table.missingness_mismatches = 3;
  table.missing_rows = 4;
  table.unexpected_rows = 5;
  table.ordering_mismatches = 6;
  table.duplicate_mismatches = 7;
  table.maximum_absolute_error = 2.0;
  report.tables.push_back(table);

  // The key has one part of each kind. The quote in the text must be escaped, and the largest
  // 64-bit unsigned value must keep all its digits; passing through a double would round it to
  // 2^64.
  report.differences.push_back(difference(
      CheckpointStage::quality_control, CheckpointDifferenceKind::missing_row,
      {std::string("p\"1"), std::int64_t{-3}, std::numeric_limits<std::uint64_t>::max(), true}));
  // Differs from the default of 0, so the test notices if the member is not written from the
  // report.
  report.differences.back().occurrence = 1;

  // A complete numerical difference: 0.75 - 0.5 gives the absolute error 0.25, and 0.25 / 0.5 the
  // relative error 0.5. The rtol of 0.0 is a set value and must come out as 0.0, unlike an unset
  // one, which is null.
  CheckpointDifference numerical =
      difference(CheckpointStage::scoring, CheckpointDifferenceKind::numerical, {std::string("g")});
  numerical.field = "score";
  numerical.expected = number(0.5);
  numerical.actual = number(0.75);
  numerical.absolute_error = 0.25;
  numerical.relative_error = 0.5;
  numerical.atol = 0.001;
  numerical.rtol = 0.0;
  numerical.branch_controlling = false;
  report.differences.push_back(numerical);

  // NaN and the infinities have no JSON number, so as cell values they are written by category
  // alone, without a value member.
  CheckpointDifference specials = difference(CheckpointStage::import, CheckpointDifferenceKind::exact, {false});
  specials.field = "v";
  specials.expected = special(CheckpointNumber::Category::nan);
  specials.actual = special(CheckpointNumber::Category::negative_infinity);
  // An infinite error is written as null, so in the JSON it looks the same as an error that was
  // not set.
  specials.absolute_error = kInfinity;
  report.differences.push_back(specials);

  // A missing cell becomes a kind without a value, which keeps it apart from the false on the
  // other side. The empty key must give an empty array, not null.
  CheckpointDifference cells = difference(CheckpointStage::comparison, CheckpointDifferenceKind::missingness, {});
  cells.field = "w";
  cells.expected = project::CheckpointValue(project::CheckpointMissing{});
  cells.actual = boolean(false);
  report.differences.push_back(cells);

  // The same magnitude with and without a sign shows that the two integer kinds stay distinct in
  // the output.
  CheckpointDifference integers = difference(CheckpointStage::curation, CheckpointDifferenceKind::exact, {});
  integers.field = "n";
  integers.expected = unsigned_value(7);
  integers.actual = signed_value(-7);
  // This and the next value fix the exponent form: 1e-7 without padding, and 1e+20 with a plus
  // sign.
  integers.absolute_error = 1e-7;
  integers.relative_error = 1e20;
  report.differences.push_back(integers);
  report.differences_truncated = 4;
  return report;
}

// Adjacent literals join without any separator, so the comma at the end of a piece belongs to the
// JSON. The text is compared whole: member order, spacing and number form all count.
constexpr std::string_view kSampleJson =
    R"({"schema_version":2,"fixture_id":"fx-1","expected_fixture":"fix","actual_run":"run","equivalent":false,)"
    R"("tables":[{"stage":"quality-control","table":"flags","component":"plate flags","expected_rows":2,)"
    R"("actual_rows":3,"exact_mismatches":1,"numerical_mismatches":2,"missingness_mismatches":3,"missing_rows":4,)"
    R"("unexpected_rows":5,"ordering_mismatches":6,"duplicate_mismatches":7,"maximum_absolute_error":2.0,)"
    R"("maximum_relative_error":null}],"differences":[)"
    R"({"stage":"quality-control","table":"flags","component":"plate flags","kind":"missing_row","key":[)"
    R"({"kind":"text","value":"p\"1"},{"kind":"signed","value":-3},{"kind":"unsigned","value":18446744073709551615},)"
    R"({"kind":"boolean","value":true}],"occurrence":1,"field":null,"expected":null,"actual":null,)"
    R"("absolute_error":null,"relative_error":null,"atol":null,"rtol":null,"branch_controlling":true},)"
    R"({"stage":"scoring","table":"flags","component":"plate flags","kind":"numerical","key":[)"
    R"({"kind":"text","value":"g"}],"occurrence":0,"field":"score",)"
    R"("expected":{"kind":"number","value":{"category":"finite","value":0.5}},)"
    R"("actual":{"kind":"number","value":{"category":"finite","value":0.75}},)"
    R"("absolute_error":0.25,"relative_error":0.5,"atol":0.001,"rtol":0.0,"branch_controlling":false},)"
    R"({"stage":"import","table":"flags","component":"plate flags","kind":"exact","key":[)"
    R"({"kind":"boolean","value":false}],"occurrence":0,"field":"v",)"
    R"("expected":{"kind":"number","value":{"category":"nan"}},)"
    R"("actual":{"kind":"number","value":{"category":"negative_infinity"}},)"
    R"("absolute_error":null,"relative_error":null,"atol":null,"rtol":null,"branch_controlling":true},)"
    R"({"stage":"comparison","table":"flags","component":"plate flags","kind":"missingness","key":[],)"
    R"("occurrence":0,"field":"w","expected":{"kind":"missing"},"actual":{"kind":"boolean","value":false},)"
    R"("absolute_error":null,"relative_error":null,"atol":null,"rtol":null,"branch_controlling":true},)"
    R"({"stage":"curation","table":"flags","component":"plate flags","kind":"exact","key":[],"occurrence":0,)"
    R"("field":"n","expected":{"kind":"unsigned","value":7},"actual":{"kind":"signed","value":-7},)"
    R"("absolute_error":1e-7,"relative_error":1e+20,"atol":null,"rtol":null,"branch_controlling":true}],)"
    R"("differences_truncated":4})";

TEST(CheckpointReportJson, WritesEveryMemberInItsOrderAndForm) {
  platform::JsonWriter writer;
  int spills = 0;
  // The callback is handed the writer during writing. This one only counts and leaves the text in
  // place, so take_document still returns the complete report. One table and five differences give
  // six calls.
  const auto written = write_checkpoint_report_json(writer, sample_report(), [&](platform::JsonWriter&) -> Result<void> {
    ++spills;
    return {};
  });
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(writer.take_document(), kSampleJson);
  EXPECT_EQ(spills, 6);  // after each table and each difference
}

// The byte 0xFF cannot occur in UTF-8. Each round spoils one path and leaves the other valid, so
// both are shown to be checked, and the error is returned instead of the bytes being replaced.
TEST(CheckpointReportJson, RefusesAPathThatIsNotUtf8) {
  for (const bool expected_side : {true, false}) {
    project::CheckpointComparisonReport report = sample_report();
    (expected_side ? report.expected_fixture : report.actual_run) = "run\xff";
    platform::JsonWriter writer;
    const auto written = write_checkpoint_report_json(writer, report);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "serialization error: path contains invalid UTF-8 characters");
  }
}

// Neither reports nor reports/new exists at first, so the write has to create the missing parent
// folders.
TEST(CheckpointReportFile, WritesAtomicallyAndReplacesOnlyWhenForced) {
  testing::ScratchDir dir;
  const std::filesystem::path file = dir.path() / "reports/new/report.json";
  ASSERT_TRUE(write_checkpoint_report_file(file, sample_report(), false));
  EXPECT_EQ(dir.read("reports/new/report.json"), kSampleJson);

  // The changed identity tells the two reports apart: after the refused write the file must still
  // be the first one, and after the forced write it must be the second.
  project::CheckpointComparisonReport other = sample_report();
  other.fixture_id = "fx-2";
  const auto refused = write_checkpoint_report_file(file, other, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "I/O error at " + file.string() + ": output exists");
  EXPECT_EQ(dir.read("reports/new/report.json"), kSampleJson);

  ASSERT_TRUE(write_checkpoint_report_file(file, other, true));
  EXPECT_NE(dir.read("reports/new/report.json").find(R"("fixture_id":"fx-2")"), std::string::npos);
  EXPECT_TRUE(dir.temporaries().empty());
}

// Covers two failures: a report that cannot be serialized and a target that cannot be created.
// After the first, even the parent folder must be absent, not just the report.
TEST(CheckpointReportFile, LeavesNothingBehindAFailedWrite) {
  testing::ScratchDir dir;
  project::CheckpointComparisonReport report = sample_report();
  report.actual_run = "run\xff";
  const auto failed = write_checkpoint_report_file(dir.path() / "made/report.json", report, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "serialization error: path contains invalid UTF-8 characters");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "made"));

  // A regular file stands where the parent folder is needed, so the folder cannot be made. Only
  // the error kind is checked, not its wording.
  dir.write("blocked", "a file where the folder should be");
  const auto unwritable = write_checkpoint_report_file(dir.path() / "blocked/report.json", sample_report(), false);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(dir.temporaries().empty());
}

}  // namespace
}  // namespace checkpoint_report_test
}  // namespace tarvix::cli::big
