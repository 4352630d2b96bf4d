// `big compare`: its command line, and the built program on a project committed through scoring.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/big/big_tree.hpp"
#include "cli/cli_conversion.hpp"
#include "platform/cli_parser.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/project/stages/scored_project.hpp"
#include "tests/support/converted_big_command.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace compare_command_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::Finished;
using tarvix::testing::read_whole_file;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;

Compare converted(const std::vector<std::string>& words) {
  return ::tarvix::testing::converted_big_command<Compare>(words);
}

TEST(BigCompareCommand, TakesTheModeBeforeOrAfterTheProject) {
  const Compare plain = converted({"big", "compare", "P"});
  EXPECT_EQ(plain.project, Path("P"));
  // Without the flag the mode stays empty, so code using the command can tell an unstated mode
  // from a chosen one.
  EXPECT_EQ(plain.mode, std::nullopt);
  EXPECT_EQ(converted({"big", "compare", "P", "--mode", "averaged"}).mode, CompareMode::averaged);
  EXPECT_EQ(converted({"big", "compare", "P", "--mode=non-averaged"}).mode, CompareMode::non_averaged);
  const Compare before = converted({"big", "compare", "--mode", "averaged", "P"});
  EXPECT_EQ(before.project, Path("P"));
  EXPECT_EQ(before.mode, CompareMode::averaged);

  // The help is rendered from the command tree inside the test process, without starting the built
  // program.
  const std::string help = platform::render_help(build_cli_command(), std::vector<std::string>{"big", "compare"});
  EXPECT_NE(help.find("Compare original and curated gene profiles\n"), std::string::npos) << help;
  EXPECT_NE(help.find("<PROJECT>  Project with completed scores and inputs/clusters.json\n"), std::string::npos) << help;
  // The position is asserted first because substr throws when it starts at npos. The cut then runs
  // from the flag to the end of its line, so the possible values are checked on that very line.
  const auto mode = help.find("--mode <MODE>");
  ASSERT_NE(mode, std::string::npos) << help;
  const std::string mode_line = help.substr(mode, help.find('\n', mode) - mode);
  EXPECT_TRUE(mode_line.ends_with("mapped positions [possible values: averaged, non-averaged]")) << mode_line;
}

// Mode names must match exactly: other case, an underscore for the hyphen and abbreviations are
// refused. Repeating the flag is an error even with the same value, and an empty project counts as
// a usage error.
TEST(BigCompareCommand, UsageErrorsExitWithTwo) {
  for (const std::vector<std::string>& words : {
           // The first entry spells out its type because the loop deduces the element type of the
           // braced list from it; the bare lists after it have nothing to deduce from.
           std::vector<std::string>{"big", "compare"},
           {"big", "compare", ""},
           {"big", "compare", "P", "--mode", "Averaged"},
           {"big", "compare", "P", "--mode", "NON-AVERAGED"},
           {"big", "compare", "P", "--mode", "non_averaged"},
           {"big", "compare", "P", "--mode", "avg"},
           {"big", "compare", "P", "--mode"},
           {"big", "compare", "P", "--mode", "averaged", "--mode", "averaged"},
           {"big", "compare", "P", "--export-json"},
       }) {
    const Finished run = run_tarvix(words);
    EXPECT_EQ(run.code, 2) << ::testing::PrintToString(words) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
  }
}

class BigCompareProgram : public ::testing::Test {
 protected:
  // Commits a project with four genes, passing the same profile set twice, and then adds the
  // cluster file that the comparison needs.
  void SetUp() override {
    root = scratch.path() / "project";
    const auto set = project::testing_support::test_gene_profiles({{"a", {1.0, 2.0, 3.0}},
                                                                   {"b", {1.1, 2.1, 2.9}},
                                                                   {"c", {-1.0, 0.5, 2.0}},
                                                                   {"d", {-1.2, 0.4, 2.2}}});
    project::testing_support::commit_scored_project(
        root, project::testing_support::project_of(core::AnalysisProfile::scientific_v1), set, set);
    // Genes a to d all have a cluster, and z has one but no profile. That yields the coverage the
    // test expects: 1 ignored extra assignment and 0 unassigned profile genes.
    project::testing_support::write_project_file(
        root, "inputs/clusters.json",
        project::testing_support::cluster_json({{"a", "X"}, {"b", "X"}, {"c", "Y"}, {"d", "Y"}, {"z", "Y"}}));
  }

  ScratchDir scratch;
  fs::path root;
};

// The steps build on each other: the first comparison leaves the outputs that the later runs must
// report, refuse to replace or replace by force.
TEST_F(BigCompareProgram, PrintsTheCoverageAndClosingMessagesAndRefusesARerunWithoutForce) {
  const Finished first = run_tarvix({"big", "compare", root.string()});
  ASSERT_EQ(first.code, 0) << first.err;
  // The program prints the resolved project path, so the expected text starts from the canonical
  // root, which can differ from the given one where a link is involved.
  const std::string summary = (fs::canonical(root) / "comparison/summary.tarvixt").string();
  EXPECT_EQ(first.out, "comparison complete: " + summary + " (0 diagnostics, 0 warnings, 0 undefined pairs)\n");
  // Coverage goes to stderr, leaving the closing message as the only text on stdout.
  EXPECT_NE(first.err.find("original cluster coverage: 1 ignored extra assignments, 0 unassigned profile genes"),
            std::string::npos)
      << first.err;
  const Finished status = run_tarvix({"big", "status", root.string()});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("compare: complete (" + fs::canonical(root).string() + "/provenance/compare.json)\n"),
            std::string::npos)
      << status.out;
  // Kept so that the later steps can show whether a run touched the summary.
  const std::string combined = read_whole_file(root / "comparison/summary.tarvixt");

  // An existing output is a failure of the command, hence code 1, not the 2 used for usage errors.
  // The message names the pairs file, although the summary exists as well.
  const Finished again = run_tarvix({"big", "compare", root.string()});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("comparison/original-pairs.tarvixt: output exists"), std::string::npos) << again.err;

  // The first run named no mode, yet asking for non-averaged now counts as a change, so an
  // unstated mode is not the same as non-averaged. The refusal has its own message about the mode.
  const Finished mode = run_tarvix({"big", "compare", root.string(), "--mode", "non-averaged"});
  EXPECT_EQ(mode.code, 1);
  EXPECT_NE(mode.err.find("changing comparison mode after comparison requires global --force"), std::string::npos)
      << mode.err;
  // Checked after both refusals, so neither may have altered the summary.
  EXPECT_EQ(read_whole_file(root / "comparison/summary.tarvixt"), combined);

  // A forced rerun on unchanged inputs must give the same bytes, so the summary can hold nothing
  // that varies from run to run, such as a time.
  const Finished forced = run_tarvix({"big", "compare", root.string(), "--force"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(read_whole_file(root / "comparison/summary.tarvixt"), combined);
}

}  // namespace
}  // namespace compare_command_test
}  // namespace tarvix::cli::big
