// The guided road as `big next` tells it, through the built program: from a fresh project every line
// it prints is pasted into a shell, after doing what a "fill FILE then run:" line asks and after
// filling the review's decision file before its approval, until the line names the results.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/big/next_command.hpp"
#include "tests/project/stages/sample_screen_project.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace next_road_test {
namespace {

namespace fs = std::filesystem;
using tarvix::cli::big::quote_shell_argument;
using tarvix::testing::Finished;
using tarvix::testing::read_whole_file;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;

const fs::path kExamples = tarvix::project::testing_support::sample_screen_folder();

// The line as a POSIX shell runs it, with the built program first on PATH as `tarvix`.
Finished run_in_shell(const ScratchDir& dir, const std::string& line) {
  const fs::path out = dir.path() / "shell.out", err = dir.path() / "shell.err";
  const std::string command = "PATH=" + quote_shell_argument(fs::path(TARVIX_BINARY).parent_path().string()) +
                              ":\"$PATH\" sh -c " + quote_shell_argument(line) + " >" + out.string() + " 2>" +
                              err.string() + " </dev/null";
  const int status = std::system(command.c_str());
  return Finished{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_whole_file(out), read_whole_file(err)};
}

std::string next_line(const fs::path& root) {
  const Finished next = run_tarvix({"big", "next", root.string()});
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_TRUE(next.out.ends_with("\n")) << next.out;
  return next.out.substr(0, next.out.find('\n'));
}

// Fills the input a "fill" line names the way a user of the sample screen would: the plate list
// written by hand, the gene maps and clusters imported from their tables.
void fill(const ScratchDir& dir, const fs::path& root, const std::string& file) {
  if (file == (root / "inputs/plates.json").string()) {
    dir.write(file, tarvix::project::testing_support::sample_screen_plate_list());
  } else if (file == (root / "inputs/gene-map.json").string()) {
    const Finished imported = run_tarvix({"big", "import-gene-maps", root.string(), "--input-directory",
                                          (kExamples / "gene-maps").string(), "--yes"});
    ASSERT_EQ(imported.code, 0) << imported.err;
  } else {
    ASSERT_EQ(file, (root / "inputs/clusters.json").string());
    const Finished imported = run_tarvix({"big", "import-clusters", root.string(), (kExamples / "clusters.csv").string()});
    ASSERT_EQ(imported.code, 0) << imported.err;
  }
}

TEST(NextRoad, FollowingNextFromAFreshProjectReachesTheResultsWithoutALoop) {
  ScratchDir dir;
  ASSERT_EQ(run_tarvix({"big", "init", (dir.path() / "p").string(), "--phenotype", "size"}).code, 0);
  const fs::path root = fs::canonical(dir.path() / "p");
  const std::string decision = (root / "qc/thresholds.json").string();

  std::set<std::string> seen;
  std::vector<std::string> commands;
  for (int step = 0; step < 12; ++step) {
    std::string line = next_line(root);
    if (line.starts_with("results: ")) {
      EXPECT_EQ(line, "results: " + (root / "comparison/summary.tarvixt").string());
      EXPECT_TRUE(fs::is_regular_file(root / "comparison/summary.tarvixt"));
      // Review, then the approval of the file the review wrote: the threshold step came once each.
      const std::string quoted_root = quote_shell_argument(root.string());
      const std::vector<std::string> expected = {
          "tarvix big prepare " + quoted_root + " --manifest " + quote_shell_argument((root / "inputs/plates.json").string()),
          "tarvix big normalize " + quoted_root,
          "tarvix big thresholds " + quoted_root,
          "tarvix big thresholds " + quoted_root + " --apply " + quote_shell_argument(decision),
          "tarvix big score " + quoted_root,
          "tarvix big compare " + quoted_root,
      };
      EXPECT_EQ(commands, expected);
      return;
    }
    ASSERT_TRUE(seen.insert(line).second) << "big next printed a line a second time: " << line;
    if (line.starts_with("fill ")) {
      const std::size_t then = line.find(" then run: ");
      ASSERT_NE(then, std::string::npos) << line;
      fill(dir, root, line.substr(5, then - 5));
      line = line.substr(then + 11);
    }
    if (line.find(" --apply ") != std::string::npos) {
      // Between the review and its approval the user writes the decision into the blank file.
      EXPECT_EQ(read_whole_file(decision), "{}\n");
      dir.write(decision, "{\"mean_p_min\": 0.25}\n");
    }
    commands.push_back(line);
    const Finished ran = run_in_shell(dir, line);
    ASSERT_EQ(ran.code, 0) << line << "\n" << ran.err;
  }
  FAIL() << "big next never named the results; it printed: " << ::testing::PrintToString(commands);
}

// The first line taken literally, the blank plate list left as `big init` wrote it: the prepare
// refuses it, the project stays as it was, and the prepare is offered again rather than a normalize
// that cannot succeed.
TEST(NextRoad, TheBlankPlateListIsRefusedAndThePrepareOfferedAgain) {
  ScratchDir dir;
  ASSERT_EQ(run_tarvix({"big", "init", (dir.path() / "p").string(), "--phenotype", "size"}).code, 0);
  const fs::path root = fs::canonical(dir.path() / "p");
  const std::string first = next_line(root);
  const std::size_t then = first.find(" then run: ");
  ASSERT_TRUE(first.starts_with("fill ") && then != std::string::npos) << first;

  const Finished ran = run_in_shell(dir, first.substr(then + 11));
  EXPECT_NE(ran.code, 0);
  EXPECT_TRUE(ran.err.ends_with("insufficient data: no plate records in the manifest " +
                                (root / "inputs/plates.json").string() + "\n"))
      << ran.err;
  EXPECT_EQ(read_whole_file(root / "inputs/plates.json"), "[]\n");
  EXPECT_FALSE(fs::exists(root / "provenance/prepare.json"));
  // The prepare is offered again, with force now that its last run failed; never the normalize.
  std::string again = first;
  again.replace(then + 11, 10, "tarvix --force big");
  EXPECT_EQ(next_line(root), again);
}

}  // namespace
}  // namespace next_road_test
