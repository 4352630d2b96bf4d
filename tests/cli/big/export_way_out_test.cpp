// The ways out the built program prints around its exports, followed as printed: a share mounted at
// "exports/" after a killed bundle export, a folder where a file export was asked for, the project's
// own earlier bundle after the project was moved or copied, a table whose read the disk refuses, and a
// stray exclusion plan the deep check meets. Each printed command is run through bash as printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "project/export/legacy_bundle.hpp"
#include "project/read_model/command_lines.hpp"
#include "tests/project/export/quorvane_project.hpp"
#include "tests/support/sample_screen.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace export_way_out_test {
namespace {

namespace fs = std::filesystem;
using project::quote_shell_argument;
using project::testing_support::names_in;
using project::testing_support::QuorvaneProject;
using tarvix::testing::Finished;
using tarvix::testing::read_whole_file;
using tarvix::testing::run_tarvix;
using tarvix::testing::RunOptions;

bool says(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The built program first on PATH as `tarvix`, so that a printed command runs as a user's shell runs it.
std::string with_program_on_path(const std::string& script) {
  return "PATH=" + quote_shell_argument(fs::path(tarvix::testing::tarvix_program()).parent_path().string()) +
         ":\"$PATH\" ASAN_OPTIONS=detect_leaks=0 bash -c " + quote_shell_argument(script);
}

// A printed command run through bash as printed.
Finished run_printed(const fs::path& scratch, const std::string& command) {
  const fs::path out = scratch / "printed.out", err = scratch / "printed.err";
  const std::string line = with_program_on_path(command) + " >" + out.string() + " 2>" + err.string() + " </dev/null";
  const int status = std::system(line.c_str());
  return Finished{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_whole_file(out), read_whole_file(err)};
}

// Every command a line prints between backticks, in order.
std::vector<std::string> printed_commands(const std::string& line) {
  std::vector<std::string> commands;
  for (std::size_t open = line.find('`'); open != std::string::npos; open = line.find('`', open)) {
    const std::size_t close = line.find('`', open + 1);
    if (close == std::string::npos) break;
    commands.push_back(line.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return commands;
}

// The sample screen scored through the built program at `target`, which is then its root.
void score_sample_screen(const fs::path& target) {
  const fs::path examples = tarvix::testing::sample_screen_folder();
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"big", "init", target.string(), "--phenotype", "size"},
           {"big", "prepare", target.string(), "--input", (examples / "plates").string()},
           {"big", "normalize", target.string()},
           {"big", "thresholds", target.string(), "--approve-all"},
           {"big", "import-gene-maps", target.string(), "--input-directory", (examples / "gene-maps").string(), "--yes"},
           {"big", "score", target.string()}}) {
    const Finished run = run_tarvix(words);
    ASSERT_EQ(run.code, 0) << ::testing::PrintToString(words) << run.err;
  }
}

class ExportWayOut : public ::testing::Test {
 protected:
  fs::path root() const { return project.root(); }
  fs::path scratch() const { return fs::canonical(project.scratch.path()); }

  QuorvaneProject project;
};

// A share bind-mounted at "exports/" in a mount namespace of its own: a forced bundle export killed at
// each of its renames and removals leaves its staging folder or backup in the share. `big status` names
// each with a way out that works across the mount; the commands it prints, run in the order printed,
// succeed, until status names nothing; the next forced export then succeeds, and the share holds only
// the export. Skipped, with a message, where no mount namespace or mount can be made.
TEST(ShareAtExports, AKilledExportIntoAShareAtExportsIsSettledWhereItLies) {
  if (std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mount namespace can be made here";
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  tarvix::testing::ScratchDir dir;
  const fs::path scratch = fs::canonical(dir.path());
  const fs::path root = scratch / "project";
  score_sample_screen(root);
  const fs::path share = scratch / "share";
  const fs::path exports = root / "exports";
  const std::string p = quote_shell_argument(root.string());
  for (const char* kill : {"renameat2:signal=KILL:when=1", "renameat2:signal=KILL:when=7",
                           "renameat2:signal=KILL:when=8", "unlinkat:signal=KILL:when=1"}) {
    SCOPED_TRACE(kill);
    fs::remove_all(share);
    fs::remove_all(exports);
    fs::create_directories(share);
    fs::create_directories(exports);
    const fs::path walk = scratch / "walk";
    fs::remove_all(walk);
    fs::create_directories(walk);
    const std::string w = quote_shell_argument(walk.string());
    // The walk runs within the namespace, where the mount is: bash follows the printed lines itself.
    const std::string script =
        "export LC_ALL=C\n"
        "mount --bind " + quote_shell_argument(share.string()) + " " + quote_shell_argument(exports.string()) +
        " || exit 99\n"
        "tarvix big export quorvane " + p + " >/dev/null 2>&1 || echo 'first export failed' >>" + w + "/problems\n"
        "strace -f -qq -o /dev/null -E ASAN_OPTIONS=detect_leaks=0 -e trace=" + std::string(kill).substr(0, std::string(kill).find(':')) +
        " -e inject=" + kill + " \"$(command -v tarvix)\" --force big export quorvane " + p + " >/dev/null 2>&1\n"
        "ls -A " + quote_shell_argument(share.string()) + " >" + w + "/left\n"
        "for round in 1 2 3 4; do\n"
        "  tarvix big status " + p + " >" + w + "/status 2>&1\n"
        "  grep interrupted " + w + "/status >" + w + "/notes || break\n"
        "  cat " + w + "/notes >>" + w + "/said\n"
        "  grep -o '`[^`]*`' " + w + "/notes | sed 's/^`//; s/`$//' >" + w + "/commands\n"
        "  while IFS= read -r command; do\n"
        "    bash -c \"$command\" >/dev/null 2>>" + w + "/errors </dev/null || echo \"failed: $command\" >>" + w + "/problems\n"
        "  done <" + w + "/commands\n"
        "done\n"
        "tarvix --force big export quorvane " + p + " >/dev/null 2>" + w + "/final || echo 'the next export failed' >>" + w + "/problems\n"
        "tarvix big status " + p + " 2>&1 | grep interrupted >>" + w + "/remaining\n"
        "ls -A " + quote_shell_argument(share.string()) + " >" + w + "/share\n"
        "ls -A " + quote_shell_argument((share / "quorvane").string()) + " >" + w + "/published\n"
        "umount " + quote_shell_argument(exports.string()) + "\n";
    std::ofstream(walk / "walk.sh") << script;
    const std::string command = "unshare -m env " + with_program_on_path("bash " + quote_shell_argument((walk / "walk.sh").string())) +
                                " >" + (walk / "script.out").string() + " 2>&1";
    const int status = std::system(command.c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 99) GTEST_SKIP() << "mount --bind is refused here";
    const std::string left = read_whole_file(walk / "left");
    EXPECT_TRUE(says(left, ".tarvix-export-")) << left << read_whole_file(walk / "script.out");
    const std::string said = read_whole_file(walk / "said");
    EXPECT_FALSE(said.empty());
    EXPECT_FALSE(says(said, "quarantine")) << said;
    EXPECT_EQ(read_whole_file(walk / "problems"), "") << said << read_whole_file(walk / "errors")
                                                       << read_whole_file(walk / "final");
    EXPECT_EQ(read_whole_file(walk / "remaining"), "");
    EXPECT_EQ(read_whole_file(walk / "share"), "quorvane\n");
    std::string published;
    std::set<std::string> names;
    for (const std::string& name : project::bundle_file_names("project")) names.insert(name);
    for (const std::string& name : names) published += name + "\n";
    EXPECT_EQ(read_whole_file(walk / "published"), published);
  }
}

// A folder where a file export was asked for is never said to be replaceable with --force: with or
// without it, each kind of file export refuses it with a message that names another way, leaves the
// folder as it was, and the way it names (a file in the folder) works.
TEST_F(ExportWayOut, AFolderInAFileExportsPlaceIsRefusedWithAWayOutThatWorks) {
  const fs::path folder = scratch() / "some dir.csv";
  fs::create_directories(folder);
  std::ofstream(folder / "kept.txt") << "mine\n";
  const std::string out = "{out}";
  const std::vector<std::vector<std::string>> rows{
      {"big", "export", "profiles", root().string(), out},
      {"big", "export", "profiles", root().string(), out, "--quorvane"},
      {"big", "export", "table", root().string(), "scores/original-coordinate-scores.tarvixt", out},
      {"big", "export", "quorvane-scores", root().string(), out},
  };
  // The words with the output named.
  const auto onto = [&](std::vector<std::string> words, const fs::path& output, bool forced) {
    for (std::string& word : words)
      if (word == out) word = output.string();
    if (forced) words.insert(words.begin(), "--force");
    return words;
  };
  for (const std::vector<std::string>& row : rows) {
    for (const bool forced : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(onto(row, folder, forced)));
      const Finished refused = run_tarvix(onto(row, folder, forced));
      EXPECT_EQ(refused.code, 1);
      EXPECT_EQ(refused.err, "I/O error at " + folder.string() +
                                 ": output is a folder, which an export never replaces: name a file to write, in it "
                                 "or elsewhere\n");
      EXPECT_EQ(names_in(folder), std::vector<std::string>{"kept.txt"});
    }
    const fs::path file = folder / (row[2] == "profiles" ? "profiles.tsv" : "scores.csv");
    const Finished written = run_tarvix(onto(row, file, false));
    EXPECT_EQ(written.code, 0) << ::testing::PrintToString(row) << written.err;
    EXPECT_TRUE(fs::is_regular_file(file));
    fs::remove(file);
  }
}

// After the project was moved or copied (`mv`, `cp -a`), the default bundle's prefix follows the new
// folder name: a forced export replaces the project's own earlier bundle of the old name, known by its
// record, and the destination then holds the new bundle only. A file of the old name that is not the
// export's (the user rewrote it) is still refused, and kept.
TEST_F(ExportWayOut, AMovedOrCopiedProjectReplacesItsOwnEarlierBundleByItsRecord) {
  ASSERT_EQ(run_tarvix({"big", "export", "quorvane", root().string()}).code, 0);
  const fs::path base = scratch() / "base";
  ASSERT_EQ(std::system(("cp -a " + quote_shell_argument(root().string()) + " " + quote_shell_argument(base.string())).c_str()), 0);
  const struct {
    const char* name;
    const char* how;  // the shell's command, from the base project to the new folder
    bool user_rewrote;  // a file of the old name rewritten by the user before the export
  } rows[] = {
      {"moved", "mv", false},
      {"copied", "cp -a", false},
      {"moved, a file rewritten by the user", "mv", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path source = scratch() / "source";
    const fs::path renamed = scratch() / "renamed";
    fs::remove_all(source);
    fs::remove_all(renamed);
    ASSERT_EQ(std::system(("cp -a " + quote_shell_argument(base.string()) + " " + quote_shell_argument(source.string())).c_str()), 0);
    ASSERT_EQ(std::system((std::string(row.how) + " " + quote_shell_argument(source.string()) + " " +
                           quote_shell_argument(renamed.string())).c_str()),
              0);
    const fs::path destination = renamed / "exports/quorvane";
    if (row.user_rewrote) std::ofstream(destination / "project.csv", std::ios::app) << "my own line\n";
    const auto before = read_whole_file(destination / "project.csv");
    const Finished forced = run_tarvix({"--force", "big", "export", "quorvane", renamed.string()});
    if (row.user_rewrote) {
      EXPECT_EQ(forced.code, 1);
      EXPECT_TRUE(says(forced.err, "export directory contains unrelated files")) << forced.err;
      EXPECT_EQ(read_whole_file(destination / "project.csv"), before);
      continue;
    }
    EXPECT_EQ(forced.code, 0) << forced.err;
    std::vector<std::string> expected = project::bundle_file_names("renamed");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(destination), expected);
    EXPECT_EQ(names_in(renamed / "exports"), std::vector<std::string>{"quorvane"});
    // And again: the record now names the new bundle.
    EXPECT_EQ(run_tarvix({"--force", "big", "export", "quorvane", renamed.string()}).code, 0);
    EXPECT_EQ(names_in(destination), expected);
  }
}

// A read of a native table the disk refuses (EIO from strace) names that table, whether the table is
// read by the command's own thread (a table export, the Quorvane score table) or ahead of the writing
// on a thread of its own (the bundle): every run either passes or fails with "I/O error at {table}".
TEST_F(ExportWayOut, AReadTheDiskRefusesNamesItsFile) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const fs::path out = scratch() / "out";
  const std::string scores = (root() / "scores/original-coordinate-scores.tarvixt").string();
  const struct {
    std::vector<std::string> words;
    std::string table;
  } rows[] = {
      {{"--force", "big", "export", "table", root().string(), "scores/original-coordinate-scores.tarvixt",
        (out / "t.csv").string()},
       scores},
      {{"--force", "big", "export", "quorvane-scores", root().string(), (out / "s.csv").string()}, scores},
      {{"--force", "big", "export", "quorvane", root().string(), "--output", (out / "q").string()},
       (root() / "scores/curated-coordinate-scores.tarvixt").string()},
  };
  for (const auto& row : rows) {
    int failed = 0;
    // A refused read of the table's header before the table itself is read need not fail the command;
    // two refused runs show the name.
    for (int read = 1; read <= 6 && failed < 2; ++read) {
      SCOPED_TRACE(::testing::PrintToString(row.words) + " read " + std::to_string(read) + " of " + row.table);
      const RunOptions refused{.run_under = {"strace", "-f", "-qq", "-o", "/dev/null", "-E",
                                             "ASAN_OPTIONS=detect_leaks=0", "-P", row.table, "-e", "trace=read",
                                             "-e", "inject=read:error=EIO:when=" + std::to_string(read)}};
      const Finished run = run_tarvix(row.words, refused);
      if (run.code == 0) continue;
      ++failed;
      EXPECT_EQ(run.code, 1);
      EXPECT_TRUE(run.err.starts_with("I/O error at " + row.table + ": Input/output error")) << run.err;
    }
    EXPECT_GT(failed, 0) << ::testing::PrintToString(row.words);
  }
}

// An exclusion plan standing while no threshold decision is approved (as a rollback keeps it when
// another hand changed it) is no broken lineage: `big check --deep` passes and names it, and each way
// it prints works: the `rm` run as printed, or the forced approval, after which the deep check passes
// without the note.
TEST(StrayExclusionPlan, TheDeepCheckNamesItAndEachWayItPrintsWorks) {
  tarvix::testing::ScratchDir scratch;
  const fs::path examples = tarvix::testing::sample_screen_folder();
  const fs::path base = fs::canonical(scratch.path()) / "base";
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"big", "init", base.string(), "--phenotype", "size"},
           {"big", "prepare", base.string(), "--input", (examples / "plates").string()},
           {"big", "normalize", base.string()}}) {
    const Finished run = run_tarvix(words);
    ASSERT_EQ(run.code, 0) << ::testing::PrintToString(words) << run.err;
  }
  for (const bool approve : {false, true}) {
    SCOPED_TRACE(approve ? "the approval" : "the rm");
    const fs::path root = fs::canonical(scratch.path()) / (approve ? "approved" : "removed");
    ASSERT_EQ(std::system(("cp -a " + quote_shell_argument(base.string()) + " " + quote_shell_argument(root.string())).c_str()), 0);
    std::ofstream(root / "qc/exclusion-plan.json") << "{\"left\":true}\n";
    const Finished checked = run_tarvix({"big", "check", "--deep", root.string()});
    EXPECT_EQ(checked.code, 0) << checked.err;
    EXPECT_FALSE(says(checked.err, "I/O error")) << checked.err;
    const std::vector<std::string> lines = lines_of(checked.err);
    ASSERT_EQ(lines.size(), 1u) << checked.err;
    EXPECT_TRUE(lines[0].starts_with("note: " + (root / "qc/exclusion-plan.json").string() + " is no record of this project"))
        << lines[0];
    const std::vector<std::string> commands = printed_commands(lines[0]);
    ASSERT_EQ(commands.size(), 2u) << lines[0];
    EXPECT_EQ(commands[0], "tarvix big next " + quote_shell_argument(root.string()));
    if (approve) {
      const Finished approval = run_tarvix({"--force", "big", "thresholds", root.string(), "--approve-all"});
      EXPECT_EQ(approval.code, 0) << approval.err;
    } else {
      const Finished removed = run_printed(scratch.path(), commands[1]);
      EXPECT_EQ(removed.code, 0) << removed.err;
      EXPECT_FALSE(fs::exists(root / "qc/exclusion-plan.json"));
    }
    const Finished again = run_tarvix({"big", "check", "--deep", root.string()});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.err, "");
  }
}

}  // namespace
}  // namespace export_way_out_test
}  // namespace tarvix::cli::big
