// `big checkpoint compare`: its command line, and the built program on real fixture folders.
#include "cli/big/checkpoint_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/project/checkpoint/checkpoint_test_support.hpp"
#include "tests/support/converted_cli.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace checkpoint_command_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::Finished;
using tarvix::testing::run_tarvix;
using Compare = CheckpointCommand::Compare;

// Puts the three command words in front of the given ones, then unwraps the nested variants from
// Big through Checkpoint to Compare. std::get throws if the words convert to some other command,
// so use this only for `compare` lines. A refusal keeps just the first line of its message; when
// there is no newline, find returns npos and substr keeps the whole text.
std::expected<Compare, std::string> converted(std::vector<std::string> words) {
  words.insert(words.begin(), {"big", "checkpoint", "compare"});
  auto cli = tarvix::testing::convert_words(std::move(words));
  if (!cli) return std::unexpected(cli.error().substr(0, cli.error().find('\n')));
  return std::get<Compare>(std::get<Checkpoint>(std::get<Big>(cli->command).command).command.value);
}

// The plain line fixes what the optional flags give when absent: no report and a limit of 100.
TEST(CheckpointCommandLine, TakesTwoRequiredFoldersAReportAndALimit) {
  const auto plain = converted({"--expected", "fx", "--actual", "run"});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->expected, Path("fx"));
  EXPECT_EQ(plain->actual, Path("run"));
  EXPECT_EQ(plain->report, std::nullopt);
  EXPECT_EQ(plain->max_differences, 100u);

  // Flags may come in any order, and a value may follow either a space or an equals sign. A limit
  // of 0 is a real value, distinct from leaving the flag out.
  const auto full = converted({"--max-differences", "0", "--report", "out.txt", "--actual=run", "--expected", "fx"});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->report, Path("out.txt"));
  EXPECT_EQ(full->max_differences, 0u);
  EXPECT_EQ(full->expected, Path("fx"));

  // The limit is read as an unsigned decimal that may carry a plus sign or leading zeros. The last
  // case is 2^64 - 1, the largest value that std::uint64_t holds.
  const struct {
    const char* limit;
    std::uint64_t value;
  } limits[] = {{"+7", 7}, {"007", 7}, {"18446744073709551615", 18446744073709551615u}};
  for (const auto& c : limits) {
    const auto parsed = converted({"--expected", "fx", "--actual", "run", "--max-differences", c.limit});
    ASSERT_TRUE(parsed) << c.limit << ": " << parsed.error();
    EXPECT_EQ(parsed->max_differences, c.value) << c.limit;
  }
}

// Each refusal is checked through converted(), so only the first line of a message is compared.
// The two cases with missing folders therefore share one expected text, although one lacks both
// folders and the other only --actual.
TEST(CheckpointCommandLine, RefusesWhatTheCommandDoesNotTake) {
  const std::vector<std::string> folders = {"--expected", "fx", "--actual", "run"};
  // Appends to a copy of a line that is valid by itself, so the extra words alone cause the
  // refusal.
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> words = folders;
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  };
  const struct {
    std::vector<std::string> words;
    std::string first_line;
  } cases[] = {
      {{"fx", "run"}, "error: unexpected argument 'fx' found"},
      {{}, "error: the following required arguments were not provided:"},
      {{"--expected", "fx"}, "error: the following required arguments were not provided:"},
      {{"--expected", "", "--actual", "run"}, "error: a value is required for '--expected <FIXTURE>' but none was supplied"},
      {with({"--report", ""}), "error: a value is required for '--report <FILE.json>' but none was supplied"},
      {with({"--expected", "fx2"}), "error: the argument '--expected <FIXTURE>' cannot be used multiple times"},
      {with({"extra"}), "error: unexpected argument 'extra' found"},
  };
  for (const auto& c : cases) {
    const auto refused = converted(c.words);
    ASSERT_FALSE(refused) << ::testing::PrintToString(c.words);
    EXPECT_EQ(refused.error(), c.first_line) << ::testing::PrintToString(c.words);
  }
  // 18446744073709551616 is 2^64, one past the largest accepted limit: it must be refused, not
  // wrapped to 0 or clamped. Signs without digits, exponents, trailing letters and leading spaces
  // are refused too. Only the error prefix is pinned for these.
  for (const char* limit : {"-1", "1e3", "5x", " 5", "", "+", "18446744073709551616"}) {
    const auto refused = converted(with({"--max-differences", limit}));
    ASSERT_FALSE(refused) << limit;
    EXPECT_TRUE(refused.error().starts_with("error: ")) << limit;
  }
}

// Builds the matches by hand, without the parser, to reach conversion errors that a parsed command
// line would not normally produce.
TEST(CheckpointCommandLine, ConversionNamesWhatTheMatchesLack) {
  platform::ArgMatches none;
  EXPECT_EQ(checkpoint_command_from_arg_matches(none).error().message,
            "a subcommand is required but one was not provided");
  platform::ArgMatches other;
  // Subcommand names are matched with case, so "Compare" is not "compare".
  other.set_subcommand("Compare", platform::ArgMatches{});
  EXPECT_EQ(checkpoint_command_from_arg_matches(other).error().message, "the subcommand 'Compare' wasn't recognized");
  // Both folders are present and only the limit is absent. The conversion reports it as missing
  // instead of falling back to 100, so that default has to be in the matches before conversion.
  platform::ArgMatches without_limit;
  platform::ArgMatches compare;
  compare.add_value("expected", Path("fx"));
  compare.add_value("actual", Path("run"));
  without_limit.set_subcommand("compare", std::move(compare));
  EXPECT_EQ(checkpoint_command_from_arg_matches(without_limit).error().message,
            "the following required argument was not provided: max_differences");
}

// Leaving out the subcommand prints the same text as --help, but on stderr and with code 2, so a
// script reading stdout gets nothing.
TEST(CheckpointProgram, CheckpointAloneShowsItsHelpAsAUsageError) {
  const Finished empty = run_tarvix({"big", "checkpoint"});
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, run_tarvix({"big", "checkpoint", "--help"}).out);
  EXPECT_TRUE(empty.err.starts_with("Compare Tarvix audit checkpoints with sealed Quorvane fixtures\n")) << empty.err;

  const Finished help = run_tarvix({"big", "checkpoint", "compare", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--max-differences <N>"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("[default: 100]"), std::string::npos) << help.out;
  EXPECT_EQ(run_tarvix({"big", "checkpoint", "compare"}).code, 2);
}

// A fixture of one table, "scores", and a run that reproduces it.
class CheckpointProgramRun : public ::testing::Test {
 protected:
  // Expected tables lie under expected/ in the fixture, while the run holds its tables directly
  // below its root. Both start with the same bytes, so a test creates a mismatch by overwriting
  // one side. GoogleTest builds a new fixture object for each test, so those edits do not carry
  // over.
  void SetUp() override {
    dir.write("fixture/manifest.json", R"({"schema_version":2,"fixture_id":"fx-1"})");
    dir.write("fixture/comparison.toml", project::checkpoint_testing::kComparisonToml);
    dir.write("fixture/expected/scores/coordinate.csv", kScores);
    dir.write("run/scores/coordinate.csv", kScores);
  }
  Finished compare(std::vector<std::string> extra) const {
    std::vector<std::string> words = {"big", "checkpoint", "compare", "--expected", fixture().string(), "--actual",
                                      (dir.path() / "run").string()};
    words.insert(words.end(), extra.begin(), extra.end());
    return run_tarvix(words);
  }
  fs::path fixture() const { return dir.path() / "fixture"; }
  // SetUp does not create the reports folder, so a test can tell from its absence that nothing was
  // written.
  fs::path report() const { return dir.path() / "reports/report.json"; }
  // fs::canonical throws when the file does not exist, so call this only after a run that has
  // written the report.
  std::string report_line() const { return "checkpoint report: " + fs::canonical(report()).string() + "\n"; }

  // The three data rows are the source of expected_rows=3 in the expected output; adding a row
  // here means changing those lines as well.
  static constexpr std::string_view kScores = "gene,row,score\nalpha,1,0.5\nalpha,2,-0.25\nbeta,1,2\n";
  tarvix::testing::ScratchDir dir;
};

// Both output formats must give the same plain lines for this command.
TEST_F(CheckpointProgramRun, PassesARunThatReproducesTheFixture) {
  for (const char* format : {"human", "jsonl"}) {
    // The second pass finds the report left by the first, so without --force it would be refused.
    const Finished run = compare({"--report", report().string(), "--force", "--output-format", format});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "Scoring scores: expected_rows=3, actual_rows=3, exact=0, numerical=0, missingness=0, missing_rows=0, "
              "unexpected_rows=0, ordering=0, duplicates=0\n" +
                  report_line() + "checkpoint fixture passed: fx-1\n")
        << format;
  }
  // The report holds both folder paths as they were given on the command line, whereas the printed
  // report line shows the canonical path of the report file.
  const std::string json = dir.read("reports/report.json");
  EXPECT_TRUE(json.starts_with(R"({"schema_version":2,"fixture_id":"fx-1","expected_fixture":")" + fixture().string() +
                               "\",\"actual_run\":\"" + (dir.path() / "run").string() + "\",\"equivalent\":true,"))
      << json;
  // With no differing number, both maximum errors are null, not 0.
  EXPECT_TRUE(json.ends_with(R"("maximum_absolute_error":null,"maximum_relative_error":null}],"differences":[],)"
                             R"("differences_truncated":0})"))
      << json;
}

TEST_F(CheckpointProgramRun, FailsADifferingRunAfterItsLinesAndReport) {
  // A value beyond its tolerance, a missing row and an extra row.
  dir.write("run/scores/coordinate.csv", "gene,row,score\nalpha,1,0.5000001\nbeta,1,2\ngamma,1,0\n");
  // Against kScores, alpha 1 moves from 0.5 to 0.5000001, alpha 2 is gone, beta 1 agrees and gamma
  // 1 is new. Both sides still have three rows, so equal row counts do not mean that the tables
  // match.
  const std::string line =
      "Scoring scores: expected_rows=3, actual_rows=3, exact=0, numerical=1, missingness=0, missing_rows=1, "
      "unexpected_rows=1, ordering=0, duplicates=0\n";

  // Without --report there is no report line, and the table line still reaches stdout although the
  // command fails.
  const Finished all = compare({});
  EXPECT_EQ(all.code, 1);
  EXPECT_EQ(all.out, line);
  EXPECT_EQ(all.err, "invalid configuration: checkpoint fixture fx-1 does not match the Tarvix run: 3 recorded "
                     "differences\n");

  // A limit of 1 keeps one of the three differences and counts the other two as additional. The
  // mismatch fails the command only after the report has been written.
  const Finished limited = compare({"--max-differences", "1", "--report", report().string()});
  EXPECT_EQ(limited.code, 1);
  EXPECT_EQ(limited.out, line + report_line());
  EXPECT_EQ(limited.err, "invalid configuration: checkpoint fixture fx-1 does not match the Tarvix run: 1 recorded "
                         "differences and 2 additional differences\n");
  const std::string json = dir.read("reports/report.json");
  EXPECT_NE(json.find(R"("equivalent":false,)"), std::string::npos) << json;
  // The table counts cover every difference, including those beyond the limit: the missing and the
  // unexpected row are counted here though neither is recorded below.
  EXPECT_NE(json.find(R"("numerical_mismatches":1,"missingness_mismatches":0,"missing_rows":1,"unexpected_rows":1,)"),
            std::string::npos)
      << json;
  // The one recorded difference is the numerical one. Its key carries a type for each part: the
  // gene is text and the row an unsigned number.
  EXPECT_NE(json.find(R"(,"differences":[{"stage":"scoring","table":"scores","component":"coordinate scores",)"
                      R"("kind":"numerical","key":[{"kind":"text","value":"alpha"},{"kind":"unsigned","value":1}],)"),
            std::string::npos)
      << json;
  EXPECT_TRUE(json.ends_with(R"("branch_controlling":true}],"differences_truncated":2})")) << json;

  // Keeping no differences must not turn a mismatch into a pass: 0 recorded plus 3 additional
  // still fails.
  const Finished none_kept = compare({"--max-differences", "0"});
  EXPECT_EQ(none_kept.err, "invalid configuration: checkpoint fixture fx-1 does not match the Tarvix run: 0 recorded "
                           "differences and 3 additional differences\n");
}

// The run matches here, so the existing report file is the only cause of failure. The table line
// comes out before the report is attempted, but the passing message must not appear when the
// report could not be written.
TEST_F(CheckpointProgramRun, KeepsAnExistingReportUnlessForced) {
  dir.write("reports/report.json", "earlier report");
  const Finished refused = compare({"--report", report().string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.out.starts_with("Scoring scores: expected_rows=3,")) << refused.out;
  EXPECT_EQ(refused.out.find("checkpoint fixture passed"), std::string::npos);
  EXPECT_EQ(refused.err, "I/O error at " + report().string() + ": output exists\n");
  EXPECT_EQ(dir.read("reports/report.json"), "earlier report");
  EXPECT_TRUE(dir.temporaries().empty());

  const Finished forced = compare({"--report", report().string(), "--force"});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_TRUE(dir.read("reports/report.json").starts_with(R"({"schema_version":2,)"));
  EXPECT_TRUE(dir.temporaries().empty());
}

// Tables are parsed before anything is printed or written. In the message row 1 is the first data
// row, as the header is not counted.
TEST_F(CheckpointProgramRun, ABrokenFixtureOrTableEndsBeforeAnyLine) {
  dir.write("run/scores/coordinate.csv", "gene,row,score\nalpha,1,high\n");
  const Finished bad_cell = compare({"--report", report().string()});
  tarvix::testing::expect_command_failure(
      bad_cell, "invalid configuration: checkpoint table scores row 1 field score: invalid number \"high\"");
  EXPECT_FALSE(fs::exists(dir.path() / "reports"));

  // Only the manifest changes, so its fx-2 disagrees with the fx-1 of comparison.toml; each side
  // is shown as identity/version. The run still holds the bad cell, so this error also shows that
  // the fixture's identity is checked before the run's table is parsed.
  dir.write("fixture/manifest.json", R"({"schema_version":2,"fixture_id":"fx-2"})");
  tarvix::testing::expect_command_failure(
      compare({}), "invalid configuration: checkpoint manifest identity/version does not match comparison.toml: "
                   "fx-2/2 versus fx-1/2");
}

}  // namespace
}  // namespace checkpoint_command_test
}  // namespace tarvix::cli::big
