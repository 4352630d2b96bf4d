// `big thresholds`: its command line, and the built program on a copy of the normalized sample project.
#include <signal.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/big/big_tree.hpp"
#include "cli/cli_conversion.hpp"
#include "platform/door_testing.hpp"
#include "project/persistence/record_files.hpp"
#include "project/persistence/stage_manifest.hpp"
#include "tests/project/stages/normalized_sample_project.hpp"
#include "tests/cli/big/forked_command.hpp"
#include "tests/support/converted_big_command.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace thresholds_command_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::Finished;
using tarvix::testing::read_whole_file;
using tarvix::testing::run_tarvix;
using tarvix::testing::RunOptions;
using tarvix::testing::ScratchDir;
using project::testing_support::project_files;

ThresholdArgs converted(const std::vector<std::string>& words) {
  return ::tarvix::testing::converted_big_command<Thresholds>(words).args;
}

std::string refusal(std::vector<std::string> words) {
  auto cli = ::tarvix::testing::convert_words(words);
  EXPECT_FALSE(cli) << ::testing::PrintToString(words);
  return cli ? std::string() : cli.error().substr(0, cli.error().find('\n'));
}

TEST(BigThresholdsCommand, ConvertsEachShapeOfRequest) {
  const ThresholdArgs plain = converted({"big", "thresholds", "P"});
  EXPECT_EQ(plain.project, Path("P"));
  EXPECT_FALSE(plain.percent_normal_min || plain.percent_outliers_max || plain.mean_p_min ||
               plain.mean_p_variance_max || plain.direct_variance_max || plain.apply);
  EXPECT_FALSE(plain.approve_all);

  const ThresholdArgs four = converted({"big", "thresholds", "--percent-normal-min", "80", "P", "--mean-p-min", "0.05",
                                        "--mean-p-variance-max", "0.1", "--direct-variance-max=0.2"});
  EXPECT_EQ(four.percent_normal_min, 80.0);
  EXPECT_EQ(four.percent_outliers_max, std::nullopt);
  EXPECT_EQ(four.mean_p_min, 0.05);
  EXPECT_EQ(four.mean_p_variance_max, 0.1);
  EXPECT_EQ(four.direct_variance_max, 0.2);

  EXPECT_EQ(converted({"big", "thresholds", "P", "--percent-outliers-max", "5", "--mean-p-min", "0"}).percent_outliers_max,
            5.0);
  EXPECT_EQ(converted({"big", "thresholds", "P", "--apply", "d.toml"}).apply, Path("d.toml"));
  EXPECT_TRUE(converted({"big", "thresholds", "--approve-all", "P"}).approve_all);
  EXPECT_EQ(converted({"big", "thresholds", "P", "--percent-normal-min", "1e2"}).percent_normal_min, 100.0);
  EXPECT_EQ(converted({"big", "thresholds", "P", "--percent-normal-min", "INF"}).percent_normal_min,
            std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*converted({"big", "thresholds", "P", "--percent-normal-min", "nan"}).percent_normal_min));
  EXPECT_EQ(converted({"big", "thresholds", "P", "--mean-p-min=-1"}).mean_p_min, -1.0);
}

TEST(BigThresholdsCommand, RefusesEveryConflictingPairInEitherOrder) {
  const std::vector<std::string> requests[] = {
      {"--apply", "d.json"}, {"--approve-all"}, {"--percent-normal-min", "1"}, {"--percent-outliers-max", "1"},
      {"--mean-p-min", "1"}, {"--mean-p-variance-max", "1"}, {"--direct-variance-max", "1"},
  };
  // Indices into `requests` of the twelve pairs that may not meet.
  const std::pair<int, int> conflicts[] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6},
                                           {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {2, 3}};
  for (const auto& [a, b] : conflicts) {
    for (const auto& [first, second] : {std::pair{a, b}, std::pair{b, a}}) {
      std::vector<std::string> words{"big", "thresholds", "P"};
      words.insert(words.end(), requests[first].begin(), requests[first].end());
      words.insert(words.end(), requests[second].begin(), requests[second].end());
      const std::string line = refusal(words);
      EXPECT_TRUE(line.starts_with("error: the argument '")) << line;
      EXPECT_NE(line.find("' cannot be used with '"), std::string::npos) << line;
      EXPECT_NE(line.find(requests[first][0]), std::string::npos) << line;
      EXPECT_NE(line.find(requests[second][0]), std::string::npos) << line;
    }
  }
  // The three threshold options beside the plate percentages combine freely.
  converted({"big", "thresholds", "P", "--percent-normal-min", "1", "--mean-p-min", "1", "--mean-p-variance-max", "1",
             "--direct-variance-max", "1"});
}

TEST(BigThresholdsCommand, OtherUsageErrorsExitWithTwo) {
  const struct {
    std::vector<std::string> words;
    std::string first_line;
  } cases[] = {
      {{"big", "thresholds", "P", "--percent-normal-min", "80%"},
       "error: invalid value '80%' for '--percent-normal-min <VALUE>': invalid float literal"},
      // The empty text is a rejected value like any other, named as such.
      {{"big", "thresholds", "P", "--percent-normal-min", ""},
       "error: invalid value '' for '--percent-normal-min <VALUE>': cannot parse float from empty string"},
      {{"big", "thresholds", "P", "--percent-normal-min="},
       "error: invalid value '' for '--percent-normal-min <VALUE>': cannot parse float from empty string"},
      {{"big", "thresholds", "P", "--direct-variance-max="},
       "error: invalid value '' for '--direct-variance-max <VALUE>': cannot parse float from empty string"},
      // A word that begins with a hyphen is never taken as a value.
      {{"big", "thresholds", "P", "--mean-p-min", "-1"},
       "error: a value is required for '--mean-p-min <VALUE>' but none was supplied"},
      {{"big", "thresholds", "P", "--percent-normal-min", "80", "--percent-normal-min", "90"},
       "error: the argument '--percent-normal-min <VALUE>' cannot be used multiple times"},
      {{"big", "thresholds", "P", "--apply"}, "error: a value is required for '--apply <PATH>' but none was supplied"},
      {{"big", "thresholds", "P", "--apply="}, "error: a value is required for '--apply <PATH>' but none was supplied"},
      {{"big", "thresholds", "P", "--approve-all=true"},
       "error: unexpected value 'true' for '--approve-all' found; no more were expected"},
      {{"big", "thresholds"}, "error: the following required arguments were not provided:"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.words), c.first_line) << ::testing::PrintToString(c.words);

  for (const std::vector<std::string>& words : {
           std::vector<std::string>{"big", "thresholds", "P", "--apply", "d.json", "--approve-all"},
           {"big", "thresholds", "P", "--approve-all", "--mean-p-min", "0.05"},
           {"big", "thresholds", "P", "--mean-p-min", "-1"},
       }) {
    const Finished run = run_tarvix(words);
    EXPECT_EQ(run.code, 2) << ::testing::PrintToString(words) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
  }
}

TEST(BigThresholdsCommand, HelpListsTheArgumentsInOrder) {
  const std::string help =
      platform::render_help(build_cli_command(), std::vector<std::string>{"big", "thresholds"});
  const std::vector<std::string> order = {"<PROJECT>", "--percent-normal-min <VALUE>", "--percent-outliers-max <VALUE>",
                                          "--mean-p-min <VALUE>", "--mean-p-variance-max <VALUE>",
                                          "--direct-variance-max <VALUE>", "--apply <PATH>", "--approve-all"};
  std::size_t at = help.find("Arguments:");
  for (const std::string& item : order) {
    const std::size_t found = help.find("  " + item, at);
    EXPECT_NE(found, std::string::npos) << item << "\n" << help;
    if (found != std::string::npos) at = found;
  }
}

// The names of a project's files, outside the program's own records.
std::set<std::string> file_names(const std::map<std::string, std::string>& files) {
  std::set<std::string> names;
  for (const auto& [name, bytes] : files) names.insert(name);
  return names;
}

// A forced review and an approval killed at each step of each of their atomic writes (the temporary file
// made, filled, renamed onto its target) and at each rename they make: the next `big status` leaves the
// project as it was before the command or as the command left it, with no file of a half-done write.
// Death tests run before every other test, while the process has a single thread to fork.
TEST(BigThresholdsKillDeathTest, AReviewOrApprovalKilledAtAnyWriteIsAllOrNothing) {
  ScratchDir scratch;
  // The approval writes many records: its table stops at its renames only (the steps of one atomic write
  // are the review's table, and the transaction tests' for every kind of write).
  const struct {
    std::vector<std::string> words;
    bool every_step;
  } commands[] = {{{"--force", "big", "thresholds", "PROJECT"}, true},
                  {{"big", "thresholds", "PROJECT", "--approve-all"}, false}};
  for (const auto& command : commands) {
    const auto words_for = [&](const fs::path& root) {
      std::vector<std::string> words = command.words;
      for (std::string& word : words)
        if (word == "PROJECT") word = root.string();
      return words;
    };
    const fs::path reference = scratch.path() / "reference";
    fs::remove_all(reference);
    project::testing_support::NormalizedSampleProject::copy_to(reference);
    ASSERT_EQ(run_tarvix(words_for(reference)).code, 0);
    const auto after = file_names(project_files(reference));
    // Four stops at a time, each in a copy of its own, so that the table takes little longer than a
    // few runs of the command.
    constexpr int kAtOnce = 4;
    bool finished = false;
    for (int first = 1; !finished && first < 400; first += kAtOnce) {
      std::vector<std::unique_ptr<tarvix::testing::ForkedCommand>> killed;
      std::vector<std::map<std::string, std::string>> files_before;
      for (int stop = first; stop < first + kAtOnce; ++stop) {
        const fs::path folder = scratch.path() / ("stop-" + std::to_string(stop));
        project::testing_support::NormalizedSampleProject::copy_to(folder / "project");
        files_before.push_back(project_files(folder / "project"));
        const bool every_step = command.every_step;
        killed.push_back(std::make_unique<tarvix::testing::ForkedCommand>(words_for(folder / "project"), [stop, every_step] {
          tarvix::platform::set_door_call_pause_for_testing(
              [stop, every_step, calls = 0, filled = std::set<std::string>()](std::string_view call,
                                                                               const std::string& path) mutable {
                // A file filled in many writes counts its first: the kill table stays short.
                const bool step = call == "temporary-created" || (call == "temporary-write" && filled.insert(path).second);
                // The program's own runtime records are killed at by the recovery tests.
                const bool counted = (call == "rename" || (every_step && step)) && path.find("/.tarvix/") == std::string::npos;
                if (counted && ++calls == stop) ::raise(SIGKILL);
              });
        }, folder));
      }
      for (int index = 0; index < kAtOnce; ++index) {
        const int stop = first + index;
        SCOPED_TRACE(::testing::PrintToString(command.words) + " stop " + std::to_string(stop));
        const fs::path folder = scratch.path() / ("stop-" + std::to_string(stop)), root = folder / "project";
        finished = killed[index]->wait().signal == 0 || finished;
        const Finished status = run_tarvix({"big", "status", root.string()});
        EXPECT_EQ(status.code, 0) << status.err;
        const auto files = project_files(root);
        if (files != files_before[index]) {
          EXPECT_EQ(file_names(files), after);
        }
        for (const auto& [name, bytes] : files) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        if (files_before[index].contains("qc/thresholds.json")) {
          EXPECT_TRUE(files.contains("qc/thresholds.json"));
        }
        fs::remove_all(folder);
      }
    }
    EXPECT_TRUE(finished);
  }
}

class BigThresholdsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root = scratch.path() / "project";
    project::testing_support::NormalizedSampleProject::copy_to(root);
  }

  ScratchDir scratch;
  fs::path root;
};

// A decision file typed relative to the folder the approval runs in is read and recorded where it lies
// once links are resolved: relative to the root inside the project, by its canonical path outside,
// even when typed from inside the project or through a link there.
TEST_F(BigThresholdsProgram, ADecisionFileIsRecordedWhereItLiesHoweverItWasTyped) {
  const std::string decision = "{\"mean_p_min\": 0.25}\n";
  const fs::path outside = fs::canonical(scratch.write("decisions/d.json", decision));
  scratch.write(root / "mine.json", decision);
  fs::create_directory_symlink(outside.parent_path(), root / "decisions-link");
  const struct {
    fs::path ran_in;
    std::string typed;
    std::string recorded;
  } cases[] = {
      {root / "qc", "../../decisions/d.json", outside.string()},
      {root, "decisions-link/d.json", outside.string()},
      {scratch.path(), "project/mine.json", "mine.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const Finished approved = run_tarvix({"--force", "big", "thresholds", fs::canonical(root).string(), "--apply", c.typed},
                                         RunOptions{.working_folder = c.ran_in});
    ASSERT_EQ(approved.code, 0) << approved.err;
    const auto manifest = project::read_stage_manifest_file(platform::Location::outside(root / "provenance/thresholds.json"));
    ASSERT_TRUE(manifest) << manifest.error().message();
    std::vector<std::string> recorded;
    for (const auto& input : manifest->inputs)
      if (input.first.ends_with("d.json") || input.first.ends_with("mine.json")) recorded.push_back(input.first);
    EXPECT_EQ(recorded, std::vector<std::string>{c.recorded});
  }
}

TEST_F(BigThresholdsProgram, ReviewThenApproveAllCompletesTheStage) {
  const std::string canonical = fs::canonical(root).string();
  const Finished review = run_tarvix({"big", "thresholds", root.string()});
  ASSERT_EQ(review.code, 0) << review.err;
  EXPECT_EQ(review.out, "suggestions: " + canonical + "/qc/threshold-suggestions.tarvixt\nQC summary and component "
                        "states: " + canonical + "/qc/original-summary.tarvixb\nblank decision file: " + canonical +
                        "/qc/thresholds.json\n");
  EXPECT_EQ(read_whole_file(root / "qc/thresholds.json"), "{}\n");
  EXPECT_FALSE(fs::exists(root / "provenance/thresholds.json"));

  const Finished approved = run_tarvix({"big", "thresholds", root.string(), "--approve-all"});
  ASSERT_EQ(approved.code, 0) << approved.err;
  EXPECT_NE(approved.out.find("decision preview: 0 plate decisions, 0 condition decisions; 0 of 36 physical plates "
                              "excluded (0.00%)\n"),
            std::string::npos)
      << approved.out;
  for (const char* record : {"qc/threshold-decision.json", "qc/exclusion-plan.json", "artifacts/curated-normalized.tarvix",
                             "artifacts/curated-normalization-metadata.json", "qc/curated-summary.tarvixb",
                             "qc/reproducibility.tarvixb", "provenance/thresholds.json"})
    EXPECT_TRUE(fs::is_regular_file(root / record)) << record;

  const Finished status = run_tarvix({"big", "status", root.string()});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("thresholds: complete"), std::string::npos) << status.out;
}

// A forced review writes a fresh blank over a blank one only: a decision the user wrote into the file
// is refused, with the approval to run instead, and stays as written.
TEST_F(BigThresholdsProgram, AForcedReviewReplacesTheBlankDecisionFileButNeverAFilledOne) {
  const fs::path decision = root / "qc/thresholds.json";
  ASSERT_EQ(run_tarvix({"big", "thresholds", root.string()}).code, 0);
  const struct {
    const char* content;
    bool replaced;
  } cases[] = {
      {"{}\n", true},
      {"{}", true},
      {" \n{}\r\n\t", true},
      {"{\"mean_p_min\": 0.25}\n", false},
      {"{\"mean_p_min\": null}", false},
      {"", false},
      {"mean_p_min = 0.25\n", false},
  };
  const std::string canonical = fs::canonical(root).string();
  const std::string approval = "tarvix --force big thresholds '" + canonical + "' --apply '" + canonical +
                               "/qc/thresholds.json'";
  for (const auto& c : cases) {
    scratch.write(decision, c.content);
    const auto before = project_files(root);
    const Finished review = run_tarvix({"--force", "big", "thresholds", root.string()});
    if (c.replaced) {
      EXPECT_EQ(review.code, 0) << c.content << review.err;
      EXPECT_EQ(read_whole_file(decision), "{}\n");
      continue;
    }
    EXPECT_EQ(review.code, 1) << c.content;
    EXPECT_TRUE(review.err.ends_with("\ninvalid configuration: " + canonical +
                                     "/qc/thresholds.json holds a threshold decision, which a review does not "
                                     "replace; approve it with " + approval +
                                     ", or delete the file for a fresh blank one\n"))
        << review.err;
    EXPECT_EQ(project_files(root), before) << c.content;
    // The refusal names the approval that `big next` now prints.
    EXPECT_EQ(run_tarvix({"big", "next", root.string()}).out, approval + "\n");
  }

  scratch.write(decision, "{\"mean_p_min\": 0.25}\n");
  const Finished approved =
      run_tarvix({"--force", "big", "thresholds", root.string(), "--apply", decision.string()});
  ASSERT_EQ(approved.code, 0) << approved.err;
  // Once approved, the decision behind the approval is as safe from a forced review as before.
  EXPECT_EQ(run_tarvix({"--force", "big", "thresholds", root.string()}).code, 1);
  EXPECT_EQ(read_whole_file(decision), "{\"mean_p_min\": 0.25}\n");
  EXPECT_NE(run_tarvix({"big", "status", root.string()}).out.find("thresholds: complete"), std::string::npos);
}

TEST_F(BigThresholdsProgram, AFailedApprovalLeavesTheProjectAsItWas) {
  const fs::path unknown = scratch.write("decision.json", "{\"mean_p_min\": 0.05, \"extra\": 1}");
  const fs::path malformed = scratch.write("decision.toml", "mean_p_min = [\n");
  const auto before = project_files(root);
  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"--apply", unknown.string()}, "unknown field `extra`, expected one of `percent_normal_min`"},
      {{"--apply", malformed.string()}, "serialization error: "},
      {{"--percent-normal-min", "nan"}, "threshold for PercentNormal must be finite and within its valid domain"},
      // Excluding every plate fails only once the decision, the project file and the plan are written.
      {{"--mean-p-min", "1", "--direct-variance-max", "0"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words{"big", "thresholds", root.string()};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const Finished run = run_tarvix(words);
    EXPECT_EQ(run.code, 1) << ::testing::PrintToString(words) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(project_files(root), before) << ::testing::PrintToString(words);
  }
}

// Standard error refuses every write (a full disk): the progress lines are lost, but a forced review and
// an approval that did their work still say what they did on standard output, and end with exit code 0
// unless a warning was lost too; then the report says that the change stands.
TEST_F(BigThresholdsProgram, AReviewOrApprovalThatCommittedSucceedsWhenItsProgressLinesAreLost) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string canonical = fs::canonical(root).string();
  const RunOptions full_error{.stderr_target = "/dev/full"};
  const Finished review = run_tarvix({"--force", "big", "thresholds", canonical}, full_error);
  EXPECT_EQ(review.code, 0);
  EXPECT_TRUE(review.out.ends_with("blank decision file: " + canonical + "/qc/thresholds.json\n")) << review.out;
  EXPECT_EQ(read_whole_file(root / "qc/thresholds.json"), "{}\n");

  // Its warnings are lost with the progress lines: the exit code says so, and the report that the
  // change stands.
  const Finished approved = run_tarvix({"big", "thresholds", canonical, "--approve-all"}, full_error);
  if (approved.code != 0) {
    EXPECT_TRUE(approved.out.ends_with("the change was kept: it was committed before the failure that follows\n"))
        << approved.out;
  }
  EXPECT_NE(approved.out.find("decision preview: 0 plate decisions"), std::string::npos) << approved.out;
  EXPECT_TRUE(fs::is_regular_file(root / "provenance/thresholds.json"));
}

// The blank the review wrote, approved untouched, is refused in the stage's words, and the line after
// them names the keys to fill and the approval of every plate, a command that works.
TEST_F(BigThresholdsProgram, TheBlankApprovedUntouchedIsRefusedWithWhatToFillOrApproveInstead) {
  const std::string canonical = fs::canonical(root).string();
  ASSERT_EQ(run_tarvix({"big", "thresholds", root.string()}).code, 0);
  const Finished blank = run_tarvix({"big", "thresholds", root.string(), "--apply", canonical + "/qc/thresholds.json"});
  EXPECT_EQ(blank.code, 1);
  const std::string hint = "fill one or more of percent_normal_min, percent_outliers_max, mean_p_min, "
                           "mean_p_variance_max, direct_variance_max in " + canonical +
                           "/qc/thresholds.json, or approve every plate with: tarvix big thresholds '" + canonical +
                           "' --approve-all";
  EXPECT_TRUE(blank.err.ends_with("invalid configuration: decision file contains no selected thresholds; suggestions "
                                  "cannot be applied as implicit decisions\n" + hint + "\n"))
      << blank.err;
  const Finished approved = run_tarvix({"big", "thresholds", canonical, "--approve-all"});
  EXPECT_EQ(approved.code, 0) << approved.err;
}

}  // namespace
}  // namespace thresholds_command_test
}  // namespace tarvix::cli::big
