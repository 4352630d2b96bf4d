// The guided road as `big next` tells it, through the built program: from a fresh project every line
// it prints is pasted into a shell, after doing what a "fill FILE then run:" line asks and after
// filling the review's decision file before its approval, until the line names the results. The walk
// back from each way a plate file cannot be read is the mistake walk's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli/big/next_command.hpp"
#include "tests/cli/big/screen_copies.hpp"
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

// The line as bash runs it (a name's control characters and bytes that are not UTF-8 are printed
// in its $'' quoting), with the built program first on PATH as `tarvix`.
Finished run_in_shell(const ScratchDir& dir, const std::string& line) {
  const fs::path out = dir.path() / "shell.out", err = dir.path() / "shell.err";
  const std::string command = "PATH=" + quote_shell_argument(fs::path(TARVIX_BINARY).parent_path().string()) +
                              ":\"$PATH\" bash -c " + quote_shell_argument(line) + " >" + out.string() + " 2>" +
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

// Before the approval of the review's decision file while it is still blank, the user writes a decision
// into it, as the review asks.
void decide_before_approval(const ScratchDir& dir, const fs::path& root, const std::string& line) {
  const fs::path decision = root / "qc/thresholds.json";
  if (line.find(" --apply ") != std::string::npos && fs::exists(decision) && read_whole_file(decision) == "{}\n")
    dir.write(decision.string(), "{\"mean_p_min\": 0.25}\n");
}

// Runs each line `big next` prints in `root` until it names the results, or, with `past_thresholds`,
// until it offers the score; the inputs a "fill" line names are imported already, and a blank decision
// file is decided before its approval. A line that fails must not be the next one printed. Gives the
// lines run.
std::vector<std::string> follow(const ScratchDir& dir, const fs::path& root, bool past_thresholds) {
  std::vector<std::string> commands;
  for (int step = 0; step < 10; ++step) {
    std::string line = next_line(root);
    if (line.starts_with("results: ")) return commands;
    if (const std::size_t then = line.find(" then run: "); line.starts_with("fill ") && then != std::string::npos)
      line = line.substr(then + 11);
    if (past_thresholds && line.find(" big score ") != std::string::npos) return commands;
    decide_before_approval(dir, root, line);
    commands.push_back(line);
    const Finished ran = run_in_shell(dir, line);
    EXPECT_EQ(ran.code, 0) << line << "\n" << ran.err;
    if (ran.code != 0 && next_line(root).ends_with(line)) {
      ADD_FAILURE() << "big next printed again the line that just failed: " << line;
      return commands;
    }
  }
  ADD_FAILURE() << "big next never got there; it printed: " << ::testing::PrintToString(commands);
  return commands;
}

// However the thresholds were approved, a corrected plate leads back to the results: the review offers
// the recorded decision, so the approval `big next` prints after it succeeds. The steps around the
// thresholds do not depend on how they were approved: one route follows the score and the comparison.
TEST(NextRoad, AfterACorrectedPlateNextLeadsToTheResultsHoweverTheThresholdsWereApproved) {
  using namespace tarvix::cli::big::screen_copies;
  ScratchDir dir;
  // Normalized, its gene maps and clusters imported, the plate files inside it so that a copy has its own.
  const fs::path base = prepared_with_screen_inside(dir.path() / "base");
  expect_ran({"big", "normalize", base.string()});
  expect_ran({"big", "import-gene-maps", base.string(), "--input-directory", (kExamples / "gene-maps").string(), "--yes"});
  expect_ran({"big", "import-clusters", base.string(), (kExamples / "clusters.csv").string()});
  const std::string elsewhere = dir.write("kept/decision.json", "{\"mean_p_min\": 0.25}\n").string();

  const struct {
    const char* name;
    std::vector<std::string> approval;  // after "big thresholds ROOT"
    std::string offered;                // after the review, after "--force big thresholds ROOT"
    std::string decision_file;          // what the review leaves in qc/thresholds.json
  } routes[] = {
      {"option values", {"--mean-p-min", "0.2"}, " --apply ", "{\n  \"mean_p_min\": 0.2\n}\n"},
      {"approve all", {"--approve-all"}, " --approve-all", "{}\n"},
      {"a decision file kept elsewhere", {"--apply", elsewhere}, " --apply ", "{\n  \"mean_p_min\": 0.25\n}\n"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    copy_whole(base, dir.path() / route.name);
    const fs::path root = fs::canonical(dir.path() / route.name);
    const std::string decision = (root / "qc/thresholds.json").string();
    if (route.approval.front() == "--mean-p-min") {
      // A blank approved as it stands fails; it is not offered again, the user is asked to fill it.
      expect_ran({"big", "thresholds", root.string()});
      std::string approval = next_line(root);
      EXPECT_NE(run_in_shell(dir, approval).code, 0);
      EXPECT_EQ(next_line(root), "fill " + decision + " then run: " + approval.replace(0, 10, "tarvix --force big"));
    }
    std::vector<std::string> approve{"big", "thresholds", root.string()};
    approve.insert(approve.end(), route.approval.begin(), route.approval.end());
    expect_ran(approve);

    // The correction: one size measured again.
    const fs::path plate = root / "raw/plates/control__SP01__B1__R1.tsv";
    std::string corrected = read_whole_file(plate);
    corrected.replace(corrected.find('\t', corrected.find("\n1\t1\t") + 5), 0, "1");
    dir.write(plate.string(), corrected);
    // The prepare and normalize `big next` leads through first do not depend on the approval either.
    expect_ran({"--force", "big", "prepare", root.string(), "--manifest", (root / "raw/manifest.csv").string()});
    expect_ran({"--force", "big", "normalize", root.string()});
    const bool to_results = route.offered == " --approve-all";
    const std::vector<std::string> commands = follow(dir, root, !to_results);
    const std::string review = "tarvix --force big thresholds " + quote_shell_argument(root.string());
    const auto reviewed = std::find(commands.begin(), commands.end(), review);
    ASSERT_TRUE(reviewed != commands.end() && reviewed + 1 != commands.end()) << ::testing::PrintToString(commands);
    EXPECT_TRUE(reviewed[1].starts_with(review + route.offered)) << reviewed[1];
    EXPECT_EQ(read_whole_file(decision), route.decision_file);
  }
}

// The plates folder, or a single plate file, moved to another disk with a link left in its place: every
// command names the link and where it leads, never a corrupt record nor a missing file; the stages that
// read the plates are out of date, `big next` prints the prepare that takes the plates in where they are
// now, and following it leads back to the results, the link then no longer standing between the project
// and its inputs.
TEST(NextRoad, APlatesFolderOrPlateFileMovedOutWithALinkLeftLeadsBackToTheResults) {
  using namespace tarvix::cli::big::screen_copies;
  for (const char* moved_entry : {"raw/plates", "raw/plates/control__SP01__B1__R2.tsv"}) {
    SCOPED_TRACE(moved_entry);
    ScratchDir dir;
    const fs::path root = prepared_with_screen_inside(dir.path() / "p");
    expect_ran({"big", "normalize", root.string()});
    expect_ran({"big", "thresholds", root.string(), "--approve-all"});
    expect_ran({"big", "import-gene-maps", root.string(), "--input-directory", (kExamples / "gene-maps").string(), "--yes"});
    expect_ran({"big", "import-clusters", root.string(), (kExamples / "clusters.csv").string()});
    expect_ran({"big", "run", root.string()});
    fs::create_directory(dir.path() / "disk");
    const fs::path moved = fs::canonical(dir.path() / "disk") / fs::path(moved_entry).filename();
    fs::rename(root / moved_entry, moved);
    fs::create_symlink(moved, root / moved_entry);

    const std::string link = std::string(moved_entry) + " is a link leading outside the project, to " + moved.string();
    const Finished status = run_tarvix({"big", "status", root.string()});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with("prepare: stale (")) << status.out;
    EXPECT_TRUE(status.out.ends_with("\n" + link + "\n")) << status.out;
    const std::string prepare = "tarvix --force big prepare " + quote_shell_argument(root.string()) + " --manifest " +
                                quote_shell_argument((root / "raw/manifest.csv").string());
    EXPECT_EQ(next_line(root), prepare);
    for (const bool deep : {false, true}) {
      const Finished check = run_tarvix(deep ? std::vector<std::string>{"big", "check", root.string(), "--deep"}
                                             : std::vector<std::string>{"big", "check", root.string()});
      EXPECT_EQ(check.code, 1);
      EXPECT_TRUE(check.err.starts_with("the prepare stage needs updating: " + link + "; run: " + prepare + "\n"))
          << check.err;
      EXPECT_EQ(check.err.find("corrupt"), std::string::npos) << check.err;
    }
    // Nothing is read through the link: the run stops before the stages that read the plates.
    const Finished run = run_tarvix({"big", "run", root.string()});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with(prepare + "\n")) << run.out;

    const std::vector<std::string> commands = follow(dir, root, false);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), prepare);
    const Finished after = run_tarvix({"big", "status", root.string()});
    EXPECT_EQ(after.out.find(" is a link leading outside the project"), std::string::npos) << after.out;
    EXPECT_EQ(run_tarvix({"big", "check", root.string(), "--deep"}).code, 0);
  }
}

// Whether the text holds a control character other than the line feed, one that would reach the
// terminal raw.
bool holds_raw_control(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\n') || byte == 0x7F;
  });
}

// Whether the text shows a name through a replacement character, having lost its bytes.
bool holds_replacement(const std::string& text) { return text.find("\xEF\xBF\xBD") != std::string::npos; }

// Follows `big next` from where it stands to the results, each line run through bash as printed, and
// checks that nothing `big next`, `big status` or a command prints holds a raw control character, nor
// what `big status`, `big next` and `big check` print a name lost to a replacement character.
void follow_escaped_road(const ScratchDir& dir, const fs::path& root) {
  for (int step = 0; step < 12; ++step) {
    const Finished status = run_tarvix({"big", "status", root.string()});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_FALSE(holds_raw_control(status.out + status.err)) << status.out;
    const Finished check = run_tarvix({"big", "check", root.string()});
    EXPECT_FALSE(holds_raw_control(check.out + check.err)) << check.err;
    EXPECT_FALSE(holds_replacement(status.out + status.err + check.out + check.err)) << status.out << check.err;
    const Finished next = run_tarvix({"big", "next", root.string()});
    EXPECT_FALSE(holds_raw_control(next.out + next.err)) << next.out;
    EXPECT_FALSE(holds_replacement(next.out + next.err)) << next.out;
    std::string line = next.out.substr(0, next.out.find('\n'));
    if (line.starts_with("results: ")) return;
    if (const std::size_t then = line.find(" then run: "); then != std::string::npos) line = line.substr(then + 11);
    decide_before_approval(dir, root, line);
    const Finished ran = run_in_shell(dir, line);
    ASSERT_EQ(ran.code, 0) << line << "\n" << ran.err;
    EXPECT_FALSE(holds_raw_control(ran.out + ran.err)) << ran.out << ran.err;
  }
  FAIL() << "big next never named the results";
}

// A project whose folder name holds an escape sequence and a byte that is not UTF-8, its plates in a
// folder named with an escape, outside the project or inside it (where the saved datasets name them
// too): every line `big next` prints works pasted into bash as printed, leading to the results, and
// neither `big next`, `big status` nor a failure sends the terminal a control character.
TEST(NextRoad, NamesWithAnEscapeAndAByteThatIsNotUtf8ArePrintedAsCommandsThatWork) {
  using namespace tarvix::cli::big::screen_copies;
  for (const bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "plates inside the project" : "plates outside the project");
    ScratchDir dir;
    const fs::path at = dir.path() / "project\x1b[31m\xff";
    const Finished created = run_tarvix({"big", "init", at.string(), "--phenotype", "size"});
    ASSERT_EQ(created.code, 0) << created.err;
    const fs::path root = fs::canonical(at);
    const std::string shown_root = fs::canonical(dir.path()).string() + "/project$'\\x1b'[31m$'\\xff'";
    EXPECT_TRUE(created.out.starts_with("created " + shown_root + "\n")) << created.out;
    const fs::path screen = (inside ? root : dir.path()) / "screen\x1b[31m";
    copy_whole(kExamples, screen);
    const fs::path manifest = screen / "manifest.csv";

    // A plate that cannot be read: the failure and the mend line name it escaped.
    const fs::path plate = screen / "plates/control__SP01__B1__R1.tsv";
    const std::string original = read_whole_file(plate);
    dir.write(plate.string(), original + "0\t1\t1000\t0.9\n");
    ASSERT_EQ(run_tarvix({"big", "prepare", root.string(), "--manifest", manifest.string()}).code, 0);
    expect_ran({"big", "import-gene-maps", root.string(), "--input-directory", (kExamples / "gene-maps").string(), "--yes"});
    expect_ran({"big", "import-clusters", root.string(), (kExamples / "clusters.csv").string()});
    const Finished failed = run_tarvix({"big", "run", root.string()});
    EXPECT_EQ(failed.code, 1);
    EXPECT_FALSE(holds_raw_control(failed.err)) << failed.err;
    const std::string mend = next_line(root);
    EXPECT_FALSE(holds_raw_control(mend)) << mend;
    ASSERT_TRUE(mend.starts_with("mend " + quote_shell_argument(plate.string()) + " then run: ")) << mend;
    dir.write(plate.string(), original);
    const Finished prepared = run_in_shell(dir, mend.substr(mend.find(" then run: ") + 11));
    ASSERT_EQ(prepared.code, 0) << prepared.err;
    follow_escaped_road(dir, root);
  }
}
}  // namespace
}  // namespace next_road_test
