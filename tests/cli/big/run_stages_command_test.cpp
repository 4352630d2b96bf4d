// `big run`: its command line, the worker count refused before the project is opened, and the guided
// road on the sample screen through the built program: normalize then the threshold stop, score and
// compare after the approval, each stop followed by the next-command line in human format only.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_definition.hpp"
#include "platform/cli_parser.hpp"
#include "project/stages/stage_warnings.hpp"
#include "tests/project/runtime/project_tree.hpp"
#include "tests/project/stages/sample_screen_project.hpp"
#include "tests/support/converted_big_command.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace run_stages_command_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::expect_command_failure;
using tarvix::testing::Finished;
using tarvix::testing::picture_project;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;

const fs::path kExamples = project::testing_support::sample_screen_folder();

// Qualified: inside a test body `Run` names the test's own member.
big::Run converted(const std::vector<std::string>& words) {
  // Runs only the argument conversion, in process: no project folder has to exist for `proj` and
  // nothing is executed.
  return ::tarvix::testing::converted_big_command<big::Run>(words);
}

// An absent `--threads` stays unset, which is distinct from a given 0.
TEST(BigRunCommand, TakesTheProjectAndAnOptionalWorkerCountInAnyOrder) {
  const big::Run plain = converted({"big", "run", "proj"});
  EXPECT_EQ(plain.project, Path("proj"));
  EXPECT_FALSE(plain.threads);
  const big::Run counted = converted({"big", "run", "--threads", "2", "proj"});
  EXPECT_EQ(counted.project, Path("proj"));
  EXPECT_EQ(counted.threads, 2u);
  // Zero passes the parser as an ordinary value. It is turned down later, when the command runs,
  // which ZeroThreadsIsRefusedBeforeTheProjectIsOpened checks.
  EXPECT_EQ(converted({"big", "run", "proj", "--threads", "0"}).threads, 0u);

  const std::string help = platform::render_help(build_cli_command(), std::vector<std::string>{"big", "run"});
  EXPECT_TRUE(help.starts_with("Run all currently possible stages without making human decisions\n")) << help;
  EXPECT_NE(help.find("  Tarvix Big project directory\n"), std::string::npos) << help;
  EXPECT_EQ(help.find("Initialized"), std::string::npos) << help;
  EXPECT_NE(help.find("--threads <N>"), std::string::npos) << help;
}

TEST(BigRunCommand, UsageErrorsExitWithTwo) {
  // The first element spells out its type because the bare braces after it give the loop nothing
  // to deduce from. The cases are: no project, an empty project, an option this command does not
  // take, a negative count, a repeated option and a second project.
  for (const std::vector<std::string>& words : {
           std::vector<std::string>{"big", "run"},
           {"big", "run", ""},
           {"big", "run", "p", "--export-z-audit", "a.json"},
           {"big", "run", "p", "--threads", "-1"},
           {"big", "run", "p", "--threads", "2", "--threads", "2"},
           {"big", "run", "p", "q"},
       }) {
    const Finished run = run_tarvix(words);
    EXPECT_EQ(run.code, 2) << ::testing::PrintToString(words) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
  }
}

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text) {
  // "a\nb\n" gives {"a", "b"}: a final line feed adds no empty entry, while a blank line in the
  // middle is kept as one. For a last line without a line feed, `end` is npos and substr clamps
  // the huge length to the end of the text.
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// GoogleTest builds a new fixture object for each TEST_F, so every test works on projects in a
// scratch folder of its own.
class BigRunProgram : public ::testing::Test {
 protected:
  // `global` goes in front of "big", giving for example `--output-format jsonl big run <project>`.
  // The exit code is checked with EXPECT because ASSERT cannot be used in a function that returns
  // a value; after a failure the test therefore goes on with the output it got.
  Finished big(std::vector<std::string> words, std::vector<std::string> global = {}) {
    words.insert(words.begin(), "big");
    words.insert(words.begin(), global.begin(), global.end());
    Finished run = run_tarvix(words);
    EXPECT_EQ(run.code, 0) << ::testing::PrintToString(words) << run.err;
    return run;
  }

  // Initialised and prepared over the sample screen, with its gene maps and clusters imported.
  fs::path imported_project() {
    const fs::path target = scratch.path() / "screen";
    big({"init", target.string(), "--phenotype", "size"});
    big({"prepare", target.string(), "--manifest", (kExamples / "manifest.csv").string()});
    big({"import-gene-maps", target.string(), "--input-directory", (kExamples / "gene-maps").string(), "--yes"});
    big({"import-clusters", target.string(), (kExamples / "clusters.csv").string()});
    // canonical() throws for a path that does not exist, so it comes after `init`. It resolves
    // links in the scratch path before tests build expected output lines from the root.
    return fs::canonical(target);
  }

  ScratchDir scratch;
};

TEST_F(BigRunProgram, ZeroThreadsIsRefusedBeforeTheProjectIsOpened) {
  // The folder does not exist, yet the error is about the threads, so the count is checked first.
  expect_command_failure(run_tarvix({"big", "run", (scratch.path() / "missing").string(), "--threads", "0"}),
                         "invalid configuration: execution threads must be greater than zero");
  const fs::path root = scratch.path() / "p";
  big({"init", root.string(), "--phenotype", "size"});
  // The same refusal on a project that does exist must leave its tree unchanged and no lock owner
  // file behind.
  const auto before = picture_project(root);
  expect_command_failure(run_tarvix({"big", "run", root.string(), "--threads", "0"}),
                         "invalid configuration: execution threads must be greater than zero");
  EXPECT_EQ(picture_project(root), before);
  EXPECT_FALSE(fs::exists(root / ".tarvix/runtime/lock-owner.json"));
}

TEST_F(BigRunProgram, StopsForTheApprovalThenScoresAndComparesPrintingTheNextStepEachTime) {
  const fs::path root = imported_project();
  // The next-command line carries the path in single quotes; the `results:` line further down
  // carries it bare.
  const std::string project = "'" + root.string() + "'";

  const Finished first = big({"run", root.string(), "--threads", "2"});
  const auto first_lines = lines_of(first.out);
  // Guards the `size() - 2` index below, which would wrap around with fewer than two lines.
  ASSERT_GE(first_lines.size(), 2u) << first.out;
  EXPECT_EQ(first_lines[first_lines.size() - 2],
            "threshold review and explicit approval are required; Tarvix will not choose thresholds automatically");
  EXPECT_EQ(first_lines.back(), "tarvix big thresholds " + project);
  EXPECT_TRUE(fs::exists(root / "provenance/normalize.json"));
  EXPECT_FALSE(fs::exists(root / "provenance/score.json"));

  // Without the approval the second run would stop at the thresholds again instead of going on to
  // score and compare.
  big({"thresholds", root.string(), "--approve-all"});
  const Finished second = big({"run", root.string()});
  const auto second_lines = lines_of(second.out);
  ASSERT_GE(second_lines.size(), 2u) << second.out;
  EXPECT_TRUE(second_lines[second_lines.size() - 2].starts_with("comparison complete: ")) << second.out;
  EXPECT_EQ(second_lines.back(), "results: " + (root / "comparison/summary.tarvixt").string());
  EXPECT_TRUE(fs::exists(root / "provenance/score.json"));
  EXPECT_TRUE(fs::exists(root / "provenance/compare.json"));
  const fs::path transactions = root / ".tarvix/runtime/transactions";
  // Either no transactions folder or an empty one will do. The existence test must come first,
  // since is_empty throws on a missing path.
  EXPECT_TRUE(!fs::exists(transactions) || fs::is_empty(transactions));

  // Everything is complete: nothing runs and nothing changes; the JSON form carries no next line.
  const auto done = picture_project(root);
  const Finished again = big({"run", root.string()}, {"--output-format", "jsonl"});
  for (const std::string& line : lines_of(again.out)) EXPECT_TRUE(line.starts_with("{")) << again.out;
  EXPECT_NE(again.out.find(R"("state":"completed")"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("results: "), std::string::npos) << again.out;
  EXPECT_EQ(picture_project(root), done);
}

// The text after `key":"` in a JSON line, up to the next quote.
std::string json_text_after(const std::string& text, const std::string& key) {
  // For `revision_after` this searches for `"revision_after":"`. The quotes keep a longer key from
  // matching, and a key that is missing or has a non-string value yields an empty string. The
  // first match in the whole text wins, and escaped quotes are not handled.
  const std::string opening = "\"" + key + "\":\"";
  const std::size_t at = text.find(opening);
  if (at == std::string::npos) return {};
  const std::size_t start = at + opening.size();
  return text.substr(start, text.find('"', start) - start);
}

TEST_F(BigRunProgram, ReportsTheRevisionTheStagesItCommittedLeaveTheProjectAt) {
  const fs::path root = imported_project();
  const Finished run = big({"run", root.string(), "--threads", "2"}, {"--output-format", "jsonl"});
  const std::string before = json_text_after(run.out, "revision_before");
  const std::string after = json_text_after(run.out, "revision_after");
  // The length check also proves that the key was found, as json_text_after returns an empty
  // string otherwise.
  ASSERT_EQ(after.size(), 64u) << run.out;
  EXPECT_NE(after, before);
  const Finished status = big({"status", root.string()});
  const std::size_t shown = status.out.find("\nrevision: ");
  ASSERT_NE(shown, std::string::npos) << status.out;
  // 11 is the length of "\nrevision: ", and 64 is the revision length asserted above.
  EXPECT_EQ(status.out.substr(shown + 11, 64), after);

  // A run with nothing to do leaves the revision as it found it.
  const Finished idle = big({"run", root.string()}, {"--output-format", "jsonl"});
  EXPECT_EQ(json_text_after(idle.out, "revision_before"), after);
  EXPECT_EQ(json_text_after(idle.out, "revision_after"), after);
}

// A plate file that leaves one position out: the run counts the intersection policy's warning in its
// summary, which keeps its words, and shows every warning it counts on a line of its own.
TEST_F(BigRunProgram, ShowsEachWarningItCountsBesideTheSummary) {
  std::string manifest = "path,condition,source_plate,batch,replicate\n";
  int seed = 0;
  // Writes four plates of 8 by 12 positions, with `seed` running from 0 to 3. Only the first,
  // control-R1, lacks row 8, column 12, so it has 95 records and the others 96. Sizes are fixed by
  // the formula and lie between 500 and 596: row 1, column 1 gives 520 for seed 0 and 551 for seed
  // 1.
  for (const char* condition : {"control", "drug"}) {
    for (const char* replicate : {"R1", "R2"}) {
      const std::string name = std::string(condition) + "-" + replicate + ".tsv";
      std::string plate = "row\tcolumn\tsize\n";
      for (int row = 1; row <= 8; ++row)
        for (int column = 1; column <= 12; ++column)
          if (seed != 0 || row != 8 || column != 12)
            plate += std::to_string(row) + "\t" + std::to_string(column) + "\t" +
                     std::to_string(500 + (row * 7 + column * 13 + seed * 31) % 97) + "\n";
      scratch.write("screen/" + name, plate);
      // The manifest names each plate by its bare file name, as the plates lie in the same folder
      // as the manifest.
      manifest += name + "," + condition + ",S1,B1," + replicate + "\n";
      ++seed;
    }
  }
  scratch.write("screen/manifest.csv", manifest);
  const fs::path root = scratch.path() / "p";
  big({"init", root.string(), "--phenotype", "size"});
  big({"prepare", root.string(), "--manifest", (scratch.path() / "screen/manifest.csv").string()});

  const Finished run = big({"run", root.string()});
  const std::string summary = "normalization and compact QC complete: ";
  ASSERT_TRUE(run.out.starts_with(summary)) << run.out;
  // stoul stops at the first character that is not a digit, so "(5 warnings), " reads as 5. The
  // next check makes sure that the number in the summary is followed by the word for warnings.
  const std::size_t open = run.out.find(" ("), warnings = std::stoul(run.out.substr(open + 2));
  EXPECT_NE(run.out.find(" warnings), "), std::string::npos) << run.out;
  std::vector<std::string> shown;
  // Lines on the error stream that begin with "[" are left out; every other line counts as a shown
  // warning, so any extra text there would upset the total below.
  for (const std::string& line : lines_of(run.err))
    if (!line.starts_with("[")) shown.push_back(line);
  ASSERT_GE(warnings, 1u);
  const std::size_t limit = project::kShownStageWarnings;
  // Up to the limit each warning has one line; beyond it, one further line follows the shown ones.
  // With a limit of 5, 3 warnings would give 3 lines and 8 would give 6.
  EXPECT_EQ(shown.size(), std::min(warnings, limit) + (warnings > limit ? 1 : 0)) << run.err;
  // The position missing from control-R1 is dropped from the three plates that do have it, hence 3
  // observations.
  EXPECT_NE(std::find(shown.begin(), shown.end(), "COORDINATE_MISMATCH: intersection policy removed 3 observations"),
            shown.end())
      << run.err;
}

}  // namespace
}  // namespace run_stages_command_test
}  // namespace tarvix::cli::big
