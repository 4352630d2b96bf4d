// `big export`: its command lines, and the built program on a scored project.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/cli_definition.hpp"
#include "platform/files.hpp"
#include "platform/door_testing.hpp"
#include "project/export/export_publication.hpp"
#include "project/export/legacy_bundle.hpp"
#include "project/read_model/command_lines.hpp"
#include "project/runtime/transaction.hpp"
#include "tests/cli/big/forked_command.hpp"
#include "tests/project/export/quorvane_project.hpp"
#include "tests/project/stages/sample_screen_project.hpp"
#include "tests/support/converted_big_command.hpp"
#include "tests/support/converted_cli.hpp"
#include "tests/support/folder_swapper.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/pause_point.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace export_command_test {
namespace {

namespace fs = std::filesystem;
using project::testing_support::QuorvaneProject;
using project::quote_shell_argument;
using project::testing_support::names_in;
using tarvix::testing::Finished;
using tarvix::testing::ForkedCommand;
using tarvix::testing::run_tarvix;
using tarvix::testing::SpawnedProgram;

BigExportCommand exported(const std::vector<std::string>& words) {
  return ::tarvix::testing::converted_big_command<Export>(words).command;
}

// The first line of the parser's refusal.
std::string refusal(const std::vector<std::string>& words) {
  auto cli = ::tarvix::testing::convert_words(words);
  EXPECT_FALSE(cli) << ::testing::PrintToString(words);
  if (cli) return {};
  return cli.error().substr(0, cli.error().find('\n'));
}

TEST(BigExportCommand, ConvertsEachSubcommandWithItsDefaults) {
  const auto quorvane = std::get<BigExportCommand::Quorvane>(exported({"big", "export", "quorvane", "P"}).value);
  EXPECT_EQ(quorvane.project, "P");
  EXPECT_FALSE(quorvane.prefix);
  EXPECT_FALSE(quorvane.output);
  const auto named = std::get<BigExportCommand::Quorvane>(
      exported({"big", "export", "quorvane", "--output", "D", "P", "--prefix", ""}).value);
  EXPECT_EQ(named.output, fs::path("D"));
  EXPECT_EQ(named.prefix, "");

  const auto table = std::get<BigExportCommand::Table>(exported({"big", "export", "table", "P", "", "O"}).value);
  EXPECT_EQ(table.artifact, "");
  EXPECT_EQ(table.output, "O");

  const auto plain = std::get<BigExportCommand::Profiles>(exported({"big", "export", "profiles", "P", "O"}).value);
  EXPECT_EQ(plain.branch, Branch::original);
  EXPECT_FALSE(plain.positions || plain.quorvane);
  const auto all = std::get<BigExportCommand::Profiles>(
      exported({"big", "export", "profiles", "P", "O", "--branch", "curated", "--positions", "--quorvane"}).value);
  EXPECT_EQ(all.branch, Branch::curated);
  EXPECT_TRUE(all.positions && all.quorvane);

  const auto scores = std::get<BigExportCommand::QuorvaneScores>(
      exported({"big", "export", "quorvane-scores", "P", "O", "--branch", "curated"}).value);
  EXPECT_EQ(scores.output, "O");
  EXPECT_EQ(scores.branch, Branch::curated);
}

TEST(BigExportCommand, RefusesMalformedLines) {
  const struct {
    std::vector<std::string> words;
    const char* first_line;
  } cases[] = {
      {{"big", "export", "table", "P", "A"}, "error: the following required arguments were not provided:"},
      {{"big", "export", "table", "P", "A", "O", "X"}, "error: unexpected argument 'X' found"},
      {{"big", "export", "quorvane", "P", "D"}, "error: unexpected argument 'D' found"},
      {{"big", "export", "quorvane-scores", "P"}, "error: the following required arguments were not provided:"},
      {{"big", "export", "profiles", "P", "O", "--branch", "Curated"},
       "error: invalid value 'Curated' for '--branch <BRANCH>'"},
      {{"big", "export", "profiles", "P", "O", "--positions", "--positions"},
       "error: the argument '--positions' cannot be used multiple times"},
      {{"big", "export", "quorvane", "P", "--prefix", "a", "--prefix", "b"},
       "error: the argument '--prefix <NAME>' cannot be used multiple times"},
      {{"big", "export", "quorvane", "P", "--output", ""},
       "error: a value is required for '--output <DIRECTORY>' but none was supplied"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.words), c.first_line) << ::testing::PrintToString(c.words);
}

TEST(BigExportCommand, HelpListsTheExportsInOrder) {
  const std::string help = platform::render_help(build_cli_command(), std::vector<std::string>{"big", "export"});
  EXPECT_NE(help.find("  quorvane         Export all six Quorvane dataset and S-score files from a scored project\n"
                      "  table            Export a project-relative .tarvixt table or JSON input mapping to CSV/TSV\n"
                      "  profiles         Export mapped gene or position profiles as a wide TSV\n"
                      "  quorvane-scores  Export Quorvane S-score CSV with two header rows and row/column indexes\n"),
            std::string::npos)
      << help;
  const Finished bare = run_tarvix({"big", "export"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_NE((bare.out + bare.err).find("Generate disposable CSV/TSV exports from current project records"),
            std::string::npos);
}

// The first `call` (openat2 or mkdirat) the program makes on the name "newdir", held by strace for two
// seconds; `meanwhile` runs as soon as the program is seen waiting in it (its thread stopped in that
// call, the name read from its memory). Gives the exit code and whether the call was reached.
// Every file and folder below `folder`, by its path there, a file with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    tree[fs::relative(entry.path(), folder).string()] =
        entry.is_regular_file() ? tarvix::testing::read_whole_file(entry.path()) : "(folder)";
  return tree;
}

// A plain path as the program's messages quote it for the shell.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// What a message prints between `start` and `end`; none when it prints no such thing.
std::optional<std::string> printed_between(const std::string& said, const std::string& start, const std::string& end) {
  const std::size_t at = said.find(start);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t stop = said.find(end, at + start.size());
  if (stop == std::string::npos) return std::nullopt;
  return said.substr(at + start.size(), stop - at - start.size());
}

// `command` run through bash, whose $'' quoting the program's quoting writes; whether it succeeded.
bool run_in_bash(const std::string& command) {
  const std::string line = "bash -c " + quote_shell_argument(command);
  return std::system(line.c_str()) == 0;
}

// The `mv` a message prints for the user to put an earlier export back outside the project, run as
// printed; false when the message prints none.
bool run_printed_move(const std::string& said) {
  const auto arguments = printed_between(said, "your own `mv ", "` puts it back");
  return arguments && run_in_bash("mv " + *arguments);
}

// The `big repair` a message prints to put an earlier export back into the project's exports folder,
// run with its arguments as printed by the built program; false when the message prints none.
bool run_printed_repair(const std::string& said) {
  const auto arguments = printed_between(said, "run `tarvix big repair ", "` to put it back");
  return arguments && run_in_bash(quote_shell_argument(tarvix::testing::tarvix_program()) + " big repair " + *arguments +
                                  " 2>/dev/null");
}

struct HeldCallEnd {
  int code = -1;
  bool reached = false;
};
HeldCallEnd run_holding_call(const std::string& call, const std::vector<std::string>& command,
                             const std::function<void()>& meanwhile) {
  const long number = call == "openat2" ? SYS_openat2 : SYS_mkdirat;
  // The leak checker cannot run under a tracer.
  std::vector<std::string> words{"strace", "-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0",
                                 "-P", "newdir", "-e", "trace=" + call,
                                 "-e", "inject=" + call + ":delay_enter=2000000:when=1", tarvix::testing::tarvix_program()};
  words.insert(words.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t tracer = 0;
  const int spawned = ::posix_spawnp(&tracer, "strace", &quiet, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&quiet);
  EXPECT_EQ(spawned, 0);
  if (spawned != 0) return {};
  const auto waits_in_call = [&] {
    std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children");
    pid_t program = 0;
    if (!(children >> program)) return false;
    std::error_code ignored;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(program) + "/task", ignored)) {
      std::ifstream syscall(task.path() / "syscall");
      long nr = -1;
      std::string folder, name;
      if (!(syscall >> nr >> folder >> name) || nr != number) continue;
      std::ifstream memory(task.path() / "mem", std::ios::binary);
      memory.seekg(static_cast<std::streamoff>(std::stoull(name, nullptr, 16)));
      char read[7] = {};
      if (memory.read(read, sizeof read) && std::string_view(read, sizeof read) == std::string_view("newdir", 7))
        return true;
    }
    return false;
  };
  HeldCallEnd end;
  int status = 0;
  EXPECT_TRUE(tarvix::testing::wait_until([&] {
    if (::waitpid(tracer, &status, WNOHANG) == tracer) return true;
    end.reached = waits_in_call();
    return end.reached;
  }));
  if (end.reached) {
    meanwhile();
    ::waitpid(tracer, &status, 0);
  }
  end.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return end;
}

class BigExportProgram : public ::testing::Test {
 protected:
  ~BigExportProgram() override {
    platform::set_door_call_pause_for_testing({});
  }

  std::string root() const { return project.root().string(); }
  fs::path destination() const { return project.root() / "exports/quorvane"; }
  std::string listed_paths() const {
    std::string lines;
    for (const char* name : {"project.csv", "project_Normalised.csv", "project_curated_dataset.csv",
                             "project_curated_Normalised.csv", "project_S_scores.csv", "project_Curated_S_scores.csv"})
      lines += (destination() / name).string() + "\n";
    return lines;
  }
  std::string read(const fs::path& path) const { return project.scratch.read(fs::relative(path, project.scratch.path())); }
  // Each file of the project's "scores" folder with its bytes.
  std::vector<std::string> scores_contents() const {
    const fs::path scores = project.root() / "scores";
    std::vector<std::string> files;
    for (const std::string& name : names_in(scores)) files.push_back(name + ": " + read(scores / name));
    return files;
  }

  QuorvaneProject project;
};

TEST_F(BigExportProgram, QuorvanePrintsTheSixPathsAndARerunNeedsForce) {
  const Finished first = run_tarvix({"big", "export", "quorvane", root()});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, listed_paths());
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(names_in(destination()).size(), 6u);

  tarvix::testing::expect_command_failure(
      run_tarvix({"big", "export", "quorvane", root()}),
      "invalid configuration: The export folder is not empty. Choose another folder or enable replacement.");
  EXPECT_EQ(names_in(project.root() / "exports"), std::vector<std::string>{"quorvane"});

  const Finished forced = run_tarvix({"--output-format", "jsonl", "--force", "big", "export", "quorvane", root()});
  ASSERT_EQ(forced.code, 0) << forced.err;
  std::string json = "{\"exported\":[";
  std::string lines = listed_paths();
  for (std::size_t start = 0; start < lines.size();) {
    const std::size_t end = lines.find('\n', start);
    json += (start == 0 ? "\"" : ",\"") + lines.substr(start, end - start) + "\"";
    start = end + 1;
  }
  EXPECT_EQ(forced.out, json + "]}\n");
  EXPECT_EQ(names_in(project.root() / "exports"), std::vector<std::string>{"quorvane"});
}

TEST_F(BigExportProgram, QuorvaneRefusesTheExportsFolderAndNeedsAPrefixForANonUtf8Project) {
  tarvix::testing::expect_command_failure(
      run_tarvix({"big", "export", "quorvane", root(), "--output", root() + "/exports"}),
      "invalid configuration: export outside the project or inside its exports/ directory");
  EXPECT_FALSE(fs::exists(project.root() / "exports"));
  for (const std::string& name : names_in(project.root())) EXPECT_FALSE(name.starts_with(".tarvix-export-")) << name;
  const fs::path renamed = project.scratch.path() / "proj\xff";
  fs::rename(project.root(), renamed);
  tarvix::testing::expect_command_failure(run_tarvix({"big", "export", "quorvane", renamed.string()}),
                                          "invalid configuration: provide --prefix for this project path");
  const Finished named = run_tarvix({"big", "export", "quorvane", renamed.string(), "--prefix", "p"});
  EXPECT_EQ(named.code, 0) << named.err;
  EXPECT_TRUE(fs::exists(renamed / "exports/quorvane/p_S_scores.csv"));
}

TEST_F(BigExportProgram, ADestinationThatIsALinkIsRefusedAndNothingIsWritten) {
  const fs::path folder = project.scratch.path() / "real";
  const fs::path link = project.scratch.path() / "link";
  fs::create_directories(folder);
  fs::create_directory_symlink(folder, link);
  for (const bool force : {false, true}) {
    std::vector<std::string> words{"big", "export", "quorvane", root(), "--output", link.string()};
    if (force) words.insert(words.begin(), "--force");
    tarvix::testing::expect_command_failure(
        run_tarvix(words),
        "invalid configuration: export destination must be a directory, not a file or symlink");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(names_in(folder), std::vector<std::string>{});
    EXPECT_EQ(names_in(project.scratch.path()), (std::vector<std::string>{"link", "project", "real"}));
  }
}

TEST_F(BigExportProgram, SingleFileExportsWriteTheirFileAndPrintNothing) {
  const fs::path out = project.scratch.path() / "out";
  const std::vector<std::vector<std::string>> lines = {
      {"big", "export", "table", root(), "scores/original-coordinate-scores.tarvixt", (out / "scores.csv").string()},
      {"big", "export", "profiles", root(), (out / "profiles.tsv").string(), "--branch", "curated"},
      {"big", "export", "quorvane-scores", root(), (out / "legacy.csv").string()},
  };
  for (const auto& words : lines) {
    const Finished run = run_tarvix(words);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "") << words[2];
  }
  EXPECT_EQ(read(out / "legacy.csv"), ",,1\n,,Amp\nrow,column,\n1,2,1.5\n");
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"legacy.csv", "profiles.tsv", "scores.csv"}));
  tarvix::testing::expect_command_failure(run_tarvix(lines[2]), "I/O error at " + (out / "legacy.csv").string() +
                                                                    ": output exists");
}

// The project's "exports" folder and the folders below it are made where missing, and the files land
// there.
TEST_F(BigExportProgram, SingleFileExportsMakeTheMissingFoldersOfTheExportsFolder) {
  const fs::path folder = project.root() / "exports/sub/new";
  const std::vector<std::vector<std::string>> lines = {
      {"big", "export", "table", root(), "scores/original-coordinate-scores.tarvixt", (folder / "t.csv").string()},
      {"big", "export", "profiles", root(), (folder / "p.tsv").string()},
      {"big", "export", "quorvane-scores", root(), (folder / "s.csv").string()},
  };
  for (const auto& words : lines) {
    const Finished run = run_tarvix(words);
    EXPECT_EQ(run.code, 0) << run.err;
  }
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"p.tsv", "s.csv", "t.csv"}));
  EXPECT_EQ(read(folder / "s.csv"), ",,1\n,,Amp\nrow,column,\n1,2,1.5\n");
}

TEST_F(BigExportProgram, AFolderInTheOutputsPlaceIsAnExistingOutput) {
  constexpr const char* kFolder = "output is a folder, which an export never replaces: name a file to write, in it or elsewhere";
  const fs::path taken = project.scratch.path() / "taken.csv";
  fs::create_directories(taken / "inside");
  const struct {
    std::vector<std::string> words;  // the output follows
    std::string message;
  } cases[] = {
      {{"table", root(), "scores/original-coordinate-scores.tarvixt"}, kFolder},
      {{"quorvane-scores", root()}, kFolder},
      {{"profiles", root()}, kFolder},
      {{"profiles", root(), "--quorvane"}, kFolder},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"big", "export"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    words.push_back(taken.string());
    tarvix::testing::expect_command_failure(run_tarvix(words), "I/O error at " + taken.string() + ": " + c.message);
  }
  EXPECT_EQ(names_in(taken), std::vector<std::string>{"inside"});
  EXPECT_EQ(names_in(project.scratch.path()), (std::vector<std::string>{"project", "taken.csv"}));
}

// A destination outside the project, swapped in a loop for a link into the project's "scores": each
// export writes into the folder it checked or fails, and never into the project.
TEST_F(BigExportProgram, AnOutsideDestinationSwappedForALinkIntoTheProjectNeverWritesIntoIt) {
  const fs::path scores = project.root() / "scores";
  const std::vector<std::string> before = scores_contents();
  const fs::path out = project.scratch.path() / "out";
  const fs::path link = project.scratch.path() / "swap-link";
  fs::create_directories(out);
  project.scratch.write("out/original-coordinate-scores.tarvixt", "theirs");
  fs::create_directory_symlink(scores, link);
  const std::string table = "scores/original-coordinate-scores.tarvixt";
  {
    const tarvix::testing::FolderSwapper swapper(out, link);
    for (int round = 0; round < 4; ++round) {
      (void)run_tarvix({"big", "export", "table", root(), table, (out / "t.csv").string()});
      (void)run_tarvix({"--force", "big", "export", "table", root(), table, (out / "original-coordinate-scores.tarvixt").string()});
      (void)run_tarvix({"--force", "big", "export", "quorvane", root(), "--output", (out / "q").string()});
    }
  }
  tarvix::testing::unswap(out, link);
  EXPECT_EQ(scores_contents(), before);
  EXPECT_TRUE(fs::is_symlink(link));
}

// A missing destination folder made a link into the project (its "scores") at the moment the export
// opens or makes it: whichever call the link meets, nothing reaches the project, and an export that
// met the link fails.
TEST_F(BigExportProgram, AMissingDestinationFolderMadeALinkIntoTheProjectMeanwhileReceivesNothing) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const fs::path scores = project.root() / "scores";
  const std::vector<std::string> before = scores_contents();
  const fs::path newdir = fs::canonical(project.scratch.path()) / "newdir";
  const std::vector<std::vector<std::string>> commands = {
      {"big", "export", "table", root(), "scores/original-coordinate-scores.tarvixt", (newdir / "t.csv").string()},
      {"big", "export", "profiles", root(), (newdir / "p.tsv").string()},
      {"big", "export", "quorvane-scores", root(), (newdir / "s.csv").string()},
      {"big", "export", "quorvane", root(), "--output", (newdir / "q").string()},
  };
  for (const std::string call : {"openat2", "mkdirat"}) {
    for (const auto& words : commands) {
      SCOPED_TRACE(call + " " + words[2]);
      const HeldCallEnd end = run_holding_call(call, words, [&] { fs::create_directory_symlink(scores, newdir); });
      EXPECT_EQ(scores_contents(), before);
      if (end.reached) {
        EXPECT_NE(end.code, 0);
      } else {
        EXPECT_EQ(end.code, 0);
        EXPECT_EQ(names_in(newdir).size(), 1u);
      }
      fs::remove_all(newdir);
    }
  }
}

// Death tests run before every other test, while the process has a single thread to fork.
using BigExportProgramDeathTest = BigExportProgram;

// A forced export killed while it removed its backup, once the new export stood at the destination:
// the backup is never taken for an export to put back, even once the user removed the published
// export; the next export moves it into quarantine, named, and writes a whole new one.
TEST_F(BigExportProgramDeathTest, AForcedQuorvaneExportKilledWhileRemovingItsBackupLeavesNothingToRestore) {
  ASSERT_EQ(run_tarvix({"big", "export", "quorvane", root()}).code, 0);
  EXPECT_EXIT(
      {
        // Killed once its removal had taken one file of the earlier export.
        tarvix::testing::at_pause_point("export-backup-removal", [](const fs::path& backup) {
          fs::remove(backup / "previous/project.csv");
          ::raise(SIGKILL);
        });
        (void)project::export_legacy_bundle(tarvix::testing::opened_root(project.root()), destination(), "project", true);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  fs::path backup;
  for (const std::string& name : names_in(project.root() / "exports"))
    if (name.starts_with(".tarvix-export-backup-")) backup = project.root() / "exports" / name;
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(names_in(backup / "previous").size(), 5u);

  fs::remove_all(destination());
  const Finished next = run_tarvix({"big", "export", "quorvane", root()});
  ASSERT_EQ(next.code, 0) << next.err;
  const fs::path kept = project.root() / ".tarvix/runtime/quarantine/export-leftovers" / backup.filename();
  EXPECT_TRUE(next.err.starts_with("moved " + backup.string() + ", left behind by an interrupted export, into the "
                                   "quarantine folder as " + kept.string() + " ("))
      << next.err;
  EXPECT_EQ(next.out, listed_paths());
  EXPECT_EQ(names_in(destination()).size(), 6u);
  EXPECT_EQ(names_in(kept / "previous").size(), 5u);
  EXPECT_EQ(names_in(project.root() / "exports"), std::vector<std::string>{"quorvane"});
}

// A single-file export killed right before its publishing rename, in the exports folder: its record
// leads the next export to move the temporary file into quarantine and name it, in either output
// format; a temporary file no record of the project points to stays where it is.
TEST_F(BigExportProgramDeathTest, TheNextExportMovesWhatKilledExportsLeftIntoQuarantineAndNamesIt) {
  const fs::path exports = project.root() / "exports";
  const fs::path tables = exports / "tables";
  const auto kill_before_rename = [&](const fs::path& target) {
    ForkedCommand killed({"big", "export", "table", root(), "scores/original-coordinate-scores.tarvixt", target.string()},
                         [] {
      platform::set_door_call_pause_for_testing([](std::string_view call, const std::string& path) {
        if (call == "rename" && path.find("/exports/") != std::string::npos) ::raise(SIGKILL);
      });
    }, project.scratch.path());
    EXPECT_EQ(killed.wait().signal, SIGKILL);
    const std::vector<std::string> left = names_in(target.parent_path());
    EXPECT_EQ(left.size(), 1u);
    return target.parent_path() / left.front();
  };
  const fs::path human = kill_before_rename(tables / "scores.csv");
  project.scratch.write("project/exports/tables/.tmpNoRec1", "someone's");
  const Finished table = run_tarvix({"big", "export", "table", root(), "scores/original-coordinate-scores.tarvixt",
                                     (tables / "scores.csv").string()});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_TRUE(table.err.starts_with("moved " + human.string() + ", left behind by an interrupted export, into the "
                                    "quarantine folder as "))
      << table.err;
  EXPECT_EQ(table.out, "");
  EXPECT_EQ(names_in(tables), (std::vector<std::string>{".tmpNoRec1", "scores.csv"}));

  const fs::path json = kill_before_rename(exports / "legacy/scores.csv");
  const Finished scores =
      run_tarvix({"--output-format", "jsonl", "big", "export", "quorvane-scores", root(),
                  (project.scratch.path() / "s.csv").string()});
  ASSERT_EQ(scores.code, 0) << scores.err;
  EXPECT_EQ(scores.err, "");
  EXPECT_TRUE(scores.out.starts_with("{\"code\":\"RUNTIME_RECOVERY\",\"severity\":\"warning\",\"message\":\"moved " +
                                     json.string() + ", left behind by an interrupted export"))
      << scores.out;
  EXPECT_TRUE(fs::is_empty(exports / "legacy"));
}

// A forced single-file export into the exports folder killed at each of its file calls: before its
// record is whole, once its temporary file is written (right before the rename that publishes it), and
// once it is published (right before its record goes). The file at the destination is then the earlier
// one or the new one; the next export moves the temporary file a kill left into quarantine and names
// it; every other project file keeps its bytes, and no record is left.
TEST_F(BigExportProgramDeathTest, ASingleFileExportInTheExportsFolderKilledAnywhereIsQuarantinedAndNamed) {
  const fs::path target = project.root() / "exports/tables/scores.csv";
  const std::vector<std::string> words{"--force", "big", "export", "table", root(),
                                       "scores/original-coordinate-scores.tarvixt", target.string()};
  ASSERT_EQ(run_tarvix(words).code, 0);
  const std::string exported = read(target);
  // Every project file but the runtime folder's and the export's, with its bytes.
  const auto project_files = [&] {
    std::map<std::string, std::string> files;
    for (const auto& [path, bytes] : tree_of(project.root()))
      if (!path.starts_with(".tarvix/runtime") && !path.starts_with("exports/tables")) files[path] = bytes;
    return files;
  };
  const auto before = project_files();
  bool finished = false;
  int kills = 0, quarantined = 0;
  for (int stop = 1; !finished && stop < 20; ++stop) {
    SCOPED_TRACE("killed at call " + std::to_string(stop));
    project.scratch.write(fs::relative(target, project.scratch.path()), "earlier");
    ForkedCommand forced(words, [stop] {
      platform::set_door_call_pause_for_testing([stop, calls = 0](std::string_view call, const std::string&) mutable {
        const bool file_call = call == "mkdir" || call == "rmdir" || call == "unlink" || call == "link" ||
                               call == "rename";
        if (file_call && ++calls == stop) ::raise(SIGKILL);
      });
    }, project.scratch.path());
    const auto end = forced.wait();
    finished = end.signal == 0;
    kills += finished ? 0 : 1;
    const std::string now = read(target);
    EXPECT_TRUE(now == "earlier" || now == exported) << now;
    std::vector<std::string> left;
    for (const std::string& name : names_in(target.parent_path()))
      if (name != "scores.csv") left.push_back(name);

    const Finished next = run_tarvix(words);
    EXPECT_EQ(next.code, 0) << next.err;
    for (const std::string& name : left) {
      EXPECT_NE(next.err.find("moved " + (target.parent_path() / name).string() +
                              ", left behind by an interrupted export, into the quarantine folder as "),
                std::string::npos)
          << name << next.err;
      ++quarantined;
    }
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"scores.csv"}) << end.err << next.err;
    EXPECT_EQ(read(target), exported);
    EXPECT_EQ(project_files(), before);
    for (const std::string& name : names_in(project.root() / ".tarvix/runtime"))
      EXPECT_FALSE(name.starts_with("publication-")) << name;
  }
  EXPECT_TRUE(finished);
  // The record's write, the publishing rename and the record's removal.
  EXPECT_EQ(kills, 3);
  EXPECT_EQ(quarantined, 1);
}

TEST_F(BigExportProgramDeathTest, TheNextExportRestoresAPublicationKilledBetweenItsRenamesAndSaysSo) {
  ASSERT_EQ(run_tarvix({"big", "export", "quorvane", root()}).code, 0);
  project.scratch.write("project/exports/quorvane/project.csv", "earlier");
  ForkedCommand cut({"--force", "big", "export", "quorvane", root()}, [] {
    tarvix::testing::at_pause_point("export-moved-aside", [](const fs::path&) { ::raise(SIGKILL); });
  }, project.scratch.path());
  ASSERT_EQ(cut.wait().signal, SIGKILL);
  ASSERT_FALSE(fs::exists(destination()));
  fs::path backup, staging;
  for (const std::string& name : names_in(project.root() / "exports")) {
    if (name.starts_with(".tarvix-export-backup-"))
      backup = project.root() / "exports" / name;
    else  // the killed process could not remove its staging folder
      staging = project.root() / "exports" / name;
  }
  ASSERT_FALSE(backup.empty());
  ASSERT_FALSE(staging.empty());
  EXPECT_EQ(read(backup / "previous/project.csv"), "earlier");

  // Without --force the restored export is kept and still refused as an earlier one; the staging
  // folder and the emptied backup go into quarantine once the earlier export is back, named.
  const Finished refused = run_tarvix({"big", "export", "quorvane", root()});
  EXPECT_EQ(refused.code, 1);
  const std::string moved = ", left behind by an interrupted export, into the quarantine folder as ";
  EXPECT_TRUE(refused.err.starts_with("restored the previous export from " + quoted(backup / "previous") + " to " +
                                      quoted(destination()) + " after an interrupted publication\n" + "moved " +
                                      staging.string() + moved))
      << refused.err;
  EXPECT_NE(refused.err.find("\nmoved " + backup.string() + moved), std::string::npos) << refused.err;
  EXPECT_TRUE(refused.err.ends_with("\ninvalid configuration: The export folder is not empty. Choose another folder or "
                                    "enable replacement.\n"))
      << refused.err;
  EXPECT_EQ(read(destination() / "project.csv"), "earlier");
  EXPECT_EQ(names_in(project.root() / "exports"), std::vector<std::string>{"quorvane"});

  const Finished forced = run_tarvix({"--force", "big", "export", "quorvane", root()});
  ASSERT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(forced.err, "");
  EXPECT_EQ(forced.out, listed_paths());
  EXPECT_NE(read(destination() / "project.csv"), "earlier");
  EXPECT_EQ(names_in(project.root() / "exports"), std::vector<std::string>{"quorvane"});
}

// Two forced exports of one destination at once: the second starts while the first is between its
// renames (the destination gone, the earlier export in the first's backup). It must not take that
// live backup; it publishes once the first has finished, and both say nothing but their files.
TEST_F(BigExportProgramDeathTest, TwoExportsAtOnceNeverTakeEachOthersBackup) {
  ASSERT_EQ(run_tarvix({"big", "export", "quorvane", root()}).code, 0);
  const fs::path exports = project.root() / "exports";
  const fs::path paused = project.scratch.path() / "paused", go = project.scratch.path() / "go";
  ForkedCommand first({"--force", "big", "export", "quorvane", root()}, [&] {
    tarvix::testing::at_pause_point("export-moved-aside", [&](const fs::path&) {
      std::ofstream(paused).put('x');
      while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  }, project.scratch.path());
  ASSERT_TRUE(tarvix::testing::wait_until([&] { return fs::exists(paused) || first.ended(); }));
  ASSERT_FALSE(fs::exists(destination()));
  const std::vector<std::string> first_left = names_in(exports);
  ASSERT_EQ(first_left.size(), 2u);  // its staging and backup folders

  SpawnedProgram second({"--force", "big", "export", "quorvane", root()}, project.scratch.path());
  // Until the second has ended, or written its whole staging folder and so decided what to restore.
  const auto second_staged = [&] {
    for (const std::string& name : names_in(exports)) {
      if (!name.starts_with(".tarvix-export-") || name.starts_with(".tarvix-export-backup-") ||
          std::find(first_left.begin(), first_left.end(), name) != first_left.end())
        continue;
      const std::vector<std::string> files = names_in(exports / name);
      return files.size() == 6 && std::none_of(files.begin(), files.end(),
                                               [](const std::string& file) { return file.starts_with(".tmp"); });
    }
    return false;
  };
  ASSERT_TRUE(tarvix::testing::wait_until([&] { return second.ended() || second_staged(); }));
  std::ofstream(go).put('x');

  const tarvix::testing::ForkedEnd first_end = first.wait();
  const tarvix::testing::ForkedEnd second_end = second.wait();
  EXPECT_EQ(first_end.code, 0) << first_end.err;
  EXPECT_EQ(first_end.err, "");
  EXPECT_EQ(first_end.out, listed_paths());
  EXPECT_EQ(second_end.code, 0) << second_end.err;
  EXPECT_EQ(second_end.err, "");
  EXPECT_EQ(second_end.out, listed_paths());
  EXPECT_EQ(names_in(destination()).size(), 6u);
  EXPECT_EQ(names_in(exports), std::vector<std::string>{"quorvane"});
}

// Where the destination's folder cannot be locked (a file system without whole-file locks, its lock
// failed here by strace at the publication's hold), the export is published unheld and says so.
TEST_F(BigExportProgram, PublishesUnheldWithAWarningWhereItsFolderCannotBeLocked) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string exports = (project.root() / "exports").string();
  const fs::path err = project.scratch.path() / "err";
  fs::create_directories(exports);
  // The one lock taken on the exports folder, the publication's hold, fails. The leak checker cannot run
  // under a tracer.
  const std::string command = "strace -f -qq -o /dev/null -E ASAN_OPTIONS=detect_leaks=0 -P '" + exports +
                              "' -e trace=flock -e inject=flock:error=ENOLCK:when=1 '" + tarvix::testing::tarvix_program() +
                              "' big export quorvane '" + root() + "' >/dev/null 2>'" + err.string() + "'";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tarvix::testing::read_whole_file(err);
  EXPECT_EQ(tarvix::testing::read_whole_file(err),
            "could not lock " + exports + " (No locks available); the export is published there without holding "
            "it, so no other export may write into that folder at the same time\n");
  EXPECT_EQ(names_in(destination()).size(), 6u);
}

// A flush of the destination's folder that fails (EIO, injected by strace at the n-th flush of that
// folder) fails the export. Before the publishing rename (the flush of the earlier export's move into
// the backup) the earlier export is put back byte for byte; after it nothing is taken back: the new
// export stands there, the message says so, and the earlier one stays in the backup, which `big
// status` names.
TEST_F(BigExportProgram, AFolderFlushThatFailsAfterThePublishingRenameLeavesTheNewExportStanding) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const fs::path out = project.scratch.path() / "flushed";
  const fs::path err = project.scratch.path() / "err";
  const auto contents = [&](const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
      files[entry.path().filename().string()] = tarvix::testing::read_whole_file(entry.path());
    return files;
  };
  const std::string q = (out / "q").string();
  const auto fresh = [&] {
    fs::remove_all(out);
    fs::create_directories(out);
    EXPECT_EQ(run_tarvix({"big", "export", "quorvane", root(), "--output", q}).code, 0);
    const auto made = contents(q);
    fs::rename(q, out / "new");
    return made;
  };
  const auto later = fresh();
  const struct {
    bool earlier_export;
    int flush;  // the failing one among the flushes of `out`
    bool published;
  } cases[] = {{false, 1, true}, {true, 1, false}, {true, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "earlier export " << c.earlier_export << ", flush " << c.flush);
    fs::remove_all(out);
    fs::create_directories(out);
    std::map<std::string, std::string> earlier;
    if (c.earlier_export) {
      fs::create_directories(q);
      for (const auto& [name, bytes] : later) project.scratch.write(fs::relative(fs::path(q) / name, project.scratch.path()), "earlier " + name);
      earlier = contents(q);
    }
    // The leak checker cannot run under a tracer.
    const std::string command = "strace -f -qq -o /dev/null -E ASAN_OPTIONS=detect_leaks=0 -P '" + out.string() +
                                "' -e trace=fsync -e inject=fsync:error=EIO:when=" + std::to_string(c.flush) + " '" +
                                tarvix::testing::tarvix_program() + "' --force big export quorvane '" + root() + "' --output '" + q +
                                "' >/dev/null 2>'" + err.string() + "'";
    const int status = std::system(command.c_str());
    const std::string said = tarvix::testing::read_whole_file(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << said;
    const std::string failure = "I/O error at " + out.string() + ": Input/output error";
    if (!c.published) {
      EXPECT_EQ(said, failure + "; the new export was not published: " + q + " is as it was\n");
      EXPECT_EQ(contents(q), earlier);
      EXPECT_EQ(names_in(out), std::vector<std::string>{"q"});
      continue;
    }
    // The backup it kept, the earlier export in it, is named by the run itself as by `big status`,
    // before the failure.
    EXPECT_EQ(contents(q), later);
    const Finished named = run_tarvix({"big", "status", root()});
    std::string notes;
    for (std::size_t start = 0; start < named.err.size();) {
      const std::size_t end = named.err.find('\n', start);
      const std::string line = named.err.substr(start, end - start);
      if (line.starts_with("an export to ")) notes += line + "\n";
      start = end == std::string::npos ? named.err.size() : end + 1;
    }
    EXPECT_EQ(notes.empty(), !c.earlier_export) << named.err;
    EXPECT_EQ(said, notes + failure + "; the new export stands at " + q + " and may not survive a power loss\n");
    for (const std::string& name : names_in(out)) {
      if (name == "q") continue;
      EXPECT_TRUE(c.earlier_export) << name;
      EXPECT_EQ(contents(out / name / "previous"), earlier);
      const std::string removes = "your own `rm -r " + quoted(out / name) + "` removes it";
      EXPECT_NE(named.err.find(removes), std::string::npos) << named.err;
      EXPECT_NE(said.find(removes + "\n"), std::string::npos) << said;
    }
  }
}

// Another writer at the destination while an export's flush of its folder is held by strace (three
// seconds) and then fails: the export fails saying that its file stands at the destination, and what the
// other writer put there meanwhile stays, whatever it is: a second export's file written over the
// first one's, or a user's own folder put in place of a published bundle.
TEST_F(BigExportProgram, AnotherWritersFileAtADestinationWhoseFlushFailsIsKept) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const fs::path out = project.scratch.path() / "shared";
  const fs::path err = project.scratch.path() / "err";
  const struct {
    const char* name;
    std::vector<std::string> first;                // the export whose flush fails
    fs::path published;                           // what it publishes
    std::string earlier;                          // the bytes standing there before, if any
    std::function<void()> meanwhile;             // the other writer, once that is published
    std::function<void()> check;                 // what must stand then
  } cases[] = {
      {"a second export over a single file",
       {"--force", "big", "export", "table", root(), "scores/original-coordinate-scores.tarvixt", (out / "t.csv").string()},
       out / "t.csv",
       // Replaced, so that nothing may swap the earlier file back over the second export's.
       "earlier",
       [&] {
         const Finished second = run_tarvix({"--force", "big", "export", "quorvane-scores", root(), (out / "t.csv").string()});
         EXPECT_EQ(second.code, 0) << second.err;
       },
       [&] {
         EXPECT_EQ(names_in(out), std::vector<std::string>{"t.csv"});
         // The second export's bytes, as it writes them anywhere.
         EXPECT_EQ(run_tarvix({"--force", "big", "export", "quorvane-scores", root(),
                               (project.scratch.path() / "s.csv").string()})
                       .code,
                   0);
         EXPECT_EQ(tarvix::testing::read_whole_file(out / "t.csv"),
                   tarvix::testing::read_whole_file(project.scratch.path() / "s.csv"));
       }},
      {"a user's folder in place of a bundle",
       {"--force", "big", "export", "quorvane", root(), "--output", (out / "q").string()},
       out / "q" / "project.csv",
       "",
       [&] {
         fs::rename(out / "q", out / "moved");
         project.scratch.write(fs::relative(out / "q/mine.txt", project.scratch.path()), "mine");
       },
       [&] {
         EXPECT_EQ(tarvix::testing::read_whole_file(out / "q/mine.txt"), "mine");
         EXPECT_EQ(names_in(out / "q"), std::vector<std::string>{"mine.txt"});
         EXPECT_EQ(names_in(out / "moved").size(), 6u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    fs::create_directories(out);
    if (!c.earlier.empty()) project.scratch.write(fs::relative(c.published, project.scratch.path()), c.earlier);
    // The leak checker cannot run under a tracer.
    std::string command = "strace -f -qq -o /dev/null -E ASAN_OPTIONS=detect_leaks=0 -P '" + out.string() +
                          "' -e trace=fsync -e inject=fsync:error=EIO:delay_enter=3000000:when=1 '" + tarvix::testing::tarvix_program() + "'";
    for (const std::string& word : c.first) command += " '" + word + "'";
    command += " >/dev/null 2>'" + err.string() + "'";
    std::vector<std::string> words{"sh", "-c", command};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t first = 0;
    ASSERT_EQ(::posix_spawnp(&first, "sh", nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    bool ended = false;
    ASSERT_TRUE(tarvix::testing::wait_until([&] {
      ended = ::waitpid(first, &status, WNOHANG) == first;
      return ended || (fs::exists(c.published) && tarvix::testing::read_whole_file(c.published) != c.earlier);
    }));
    ASSERT_FALSE(ended) << tarvix::testing::read_whole_file(err);
    c.meanwhile();
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    const std::string said = tarvix::testing::read_whole_file(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << said;
    EXPECT_NE(said.find("Input/output error; the new export stands at " +
                        (c.published.filename() == "t.csv" ? c.published : c.published.parent_path()).string() +
                        " and may not survive a power loss"),
              std::string::npos)
        << said;
    c.check();
  }
}

// A flat command writing into the project's exports folder takes no project lock; an export beside
// it must leave its temporary file, which a live write holds, alone.
TEST_F(BigExportProgramDeathTest, AFlatCommandsTemporaryFileIsNotSweptByAnExport) {
  const fs::path output = project.root() / "exports/flat/imported.tarvix";
  const fs::path paused = project.scratch.path() / "paused", go = project.scratch.path() / "go";
  const fs::path manifest = tarvix::project::testing_support::sample_screen_folder() / "manifest.csv";
  ForkedCommand flat({"import", manifest.string(), "size", output.string()}, [&] {
    // Held right before the rename that publishes its file.
    platform::set_door_call_pause_for_testing([&](std::string_view call, const std::string& path) {
      if (call != "rename" || !path.starts_with((output.parent_path() / ".tmp").string())) return;
      std::ofstream(paused).put('x');
      while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  }, project.scratch.path());
  ASSERT_TRUE(tarvix::testing::wait_until([&] { return fs::exists(paused) || flat.ended(); }));
  ASSERT_TRUE(fs::exists(paused)) << flat.wait().err;
  const std::vector<std::string> writing = names_in(output.parent_path());
  ASSERT_EQ(writing.size(), 1u);
  ASSERT_TRUE(writing.front().starts_with(".tmp"));

  const Finished exported = run_tarvix({"big", "export", "quorvane", root()});
  EXPECT_EQ(exported.code, 0) << exported.err;
  EXPECT_EQ(exported.err, "");
  EXPECT_EQ(names_in(output.parent_path()), writing);

  std::ofstream(go).put('x');
  const tarvix::testing::ForkedEnd flat_end = flat.wait();
  EXPECT_EQ(flat_end.code, 0) << flat_end.err;
  EXPECT_EQ(names_in(output.parent_path()), std::vector<std::string>{"imported.tarvix"});
}

// The sample screen scored through the built program, so that `big repair` finds it whole at full
// depth, and exported once.
class ScoredScreenDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path examples = tarvix::project::testing_support::sample_screen_folder();
    const std::string target = (scratch.path() / "screen").string();
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"big", "init", target, "--phenotype", "size"},
             {"big", "prepare", target, "--input", (examples / "plates").string()},
             {"big", "normalize", target},
             {"big", "thresholds", target, "--approve-all"},
             {"big", "import-gene-maps", target, "--input-directory", (examples / "gene-maps").string(), "--yes"},
             {"big", "score", target},
             {"big", "export", "quorvane", target}}) {
      const Finished run = run_tarvix(words);
      ASSERT_EQ(run.code, 0) << ::testing::PrintToString(words) << run.err;
    }
    root = fs::canonical(target);
  }
  ~ScoredScreenDeathTest() override { platform::set_door_call_pause_for_testing({}); }

  fs::path destination() const { return root / "exports/quorvane"; }
  // Exports to `out` outside the project, then kills a forced export there between its renames; gives
  // the first export's files.
  std::map<std::string, std::string> export_outside_and_kill_between_renames(const fs::path& out) const {
    EXPECT_EQ(run_tarvix({"big", "export", "quorvane", "--output", out.string(), root.string()}).code, 0);
    auto earlier = files_in(out);
    ForkedCommand forced({"--force", "big", "export", "quorvane", "--output", out.string(), root.string()}, [] {
      tarvix::testing::at_pause_point("export-moved-aside", [](const fs::path&) { ::raise(SIGKILL); });
    }, scratch.path());
    EXPECT_EQ(forced.wait().signal, SIGKILL);
    EXPECT_FALSE(fs::exists(out));
    return earlier;
  }
  std::map<std::string, std::string> files_in(const fs::path& folder) const {
    std::map<std::string, std::string> files;
    for (const std::string& name : names_in(folder)) files[name] = tarvix::testing::read_whole_file(folder / name);
    return files;
  }

  tarvix::testing::ScratchDir scratch;
  fs::path root;
};

// A forced export killed at each rename and removal it makes, in turn: `big status` names the
// publication it cut short between its renames, `big repair` settles whatever it left (the earlier
// export put back, or the new one kept), and once the user removed the export a new export writes it
// whole, leaving no backup and no staging folder.
TEST_F(ScoredScreenDeathTest, AnExportKilledAtAnyRenameOrRemovalIsSettledByRepair) {
  const auto exported = files_in(destination());
  auto earlier = exported;
  earlier["screen.csv"] = "earlier";
  const fs::path exports = root / "exports";
  int kill_at = 1;
  for (;; ++kill_at) {
    SCOPED_TRACE("killed at call " + std::to_string(kill_at));
    scratch.write("screen/exports/quorvane/screen.csv", "earlier");
    ForkedCommand forced({"--force", "big", "export", "quorvane", root.string()}, [kill_at] {
      platform::set_door_call_pause_for_testing([kill_at, calls = 0](std::string_view call, const std::string&) mutable {
        if ((call == "rename" || call == "unlink" || call == "rmdir") && ++calls == kill_at) ::raise(SIGKILL);
      });
    }, scratch.path());
    const tarvix::testing::ForkedEnd end = forced.wait();
    if (end.signal == 0) {
      EXPECT_EQ(end.code, 0) << end.err;
      EXPECT_EQ(files_in(destination()), exported);
      break;
    }
    ASSERT_EQ(end.signal, SIGKILL);

    const bool cut_between_renames = !fs::exists(destination());
    const Finished status = run_tarvix({"big", "status", root.string()});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(status.err.find("the publication of " + quoted(destination()) + " was interrupted") !=
                  std::string::npos,
              cut_between_renames)
        << status.err;
    const Finished repair = run_tarvix({"big", "repair", root.string()});
    EXPECT_EQ(repair.code, 0) << repair.err;
    EXPECT_EQ(repair.err.find("restored the previous export") != std::string::npos, cut_between_renames)
        << repair.err;
    const auto repaired = files_in(destination());
    EXPECT_TRUE(repaired == earlier || repaired == exported);
    EXPECT_EQ(names_in(exports), std::vector<std::string>{"quorvane"});

    fs::remove_all(destination());
    const Finished again = run_tarvix({"big", "export", "quorvane", root.string()});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(files_in(destination()), exported);
    EXPECT_EQ(names_in(exports), std::vector<std::string>{"quorvane"});
  }
  // The record's write, the staging folder's six files, the two renames of the publication, the
  // removal of the backup and of the record: every one of them was a kill point.
  EXPECT_GE(kill_at, 18);
}

// A publication outside the project killed between the move aside and the publishing rename: no later
// command moves anything there, `big repair` included; `big status` names the preserved export with
// the `mv` that puts it back, and that command, run as printed, puts it back. The staging folder and
// the emptied backup stay there, named with what they hold, until the user removes them, and the
// record goes then.
TEST_F(ScoredScreenDeathTest, AnInterruptedPublicationOutsideTheProjectIsNamedWithTheMoveThatPutsItBack) {
  const fs::path out = scratch.path() / "out/q";
  const auto earlier = export_outside_and_kill_between_renames(out);
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> left = names_in(out.parent_path());
  ASSERT_EQ(left.size(), 2u);
  const auto before = tree_of(out.parent_path());

  for (const char* command : {"status", "next", "check", "repair", "status"}) {
    SCOPED_TRACE(command);
    const Finished run = run_tarvix({"big", command, root.string()});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("the publication of " + quoted(out) + " was interrupted"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("restored the previous export"), std::string::npos) << run.err;
    EXPECT_EQ(tree_of(out.parent_path()), before);
  }
  const Finished status = run_tarvix({"big", "status", root.string()});
  ASSERT_TRUE(run_printed_move(status.err)) << status.err;
  EXPECT_EQ(files_in(out), earlier);
  std::vector<std::string> now = left;
  now.push_back("q");
  std::sort(now.begin(), now.end());
  EXPECT_EQ(names_in(out.parent_path()), now);

  const Finished named = run_tarvix({"big", "status", root.string()});
  for (const std::string& name : left)
    EXPECT_NE(named.err.find("your own `rm -r " + quoted(out.parent_path() / name) + "` removes it"), std::string::npos)
        << named.err;
  EXPECT_NE(named.err.find("holding screen.csv"), std::string::npos) << named.err;
  EXPECT_EQ(named.err.find("was interrupted:"), std::string::npos) << named.err;
  for (const std::string& name : left) fs::remove_all(out.parent_path() / name);
  EXPECT_EQ(run_tarvix({"big", "repair", root.string()}).code, 0);
  for (const std::string& name : names_in(root / ".tarvix/runtime")) EXPECT_FALSE(name.starts_with("publication-"));
  EXPECT_EQ(run_tarvix({"big", "status", root.string()}).err, "");
}

// A publication outside killed between its renames, whose destination the user then took with a file
// or folder of their own: `big status` and `big next` name the backup holding the earlier export and
// the staging folder, `big repair` leaves both (and the user's entry) alone, and once the user removed
// their entry `big status` prints the `mv` that puts the earlier export back.
TEST_F(ScoredScreenDeathTest, AnInterruptedPublicationWhoseDestinationWasTakenIsNamedUntilItGoesBack) {
  const fs::path out = scratch.path() / "out/q";
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder of the user's" : "a file of the user's");
    fs::remove_all(out.parent_path());
    const auto earlier = export_outside_and_kill_between_renames(out);
    if (folder) {
      scratch.write(fs::relative(out / "mine.txt", scratch.path()), "mine");
    } else {
      scratch.write(fs::relative(out, scratch.path()), "mine");
    }
    const std::vector<std::string> left = names_in(out.parent_path());
    ASSERT_EQ(left.size(), 3u);

    for (const char* command : {"next", "status", "repair", "status"}) {
      SCOPED_TRACE(command);
      const Finished run = run_tarvix({"big", command, root.string()});
      EXPECT_EQ(run.code, 0) << run.err;
      for (const std::string& name : left) {
        if (name == "q") continue;
        EXPECT_NE(run.err.find((out.parent_path() / name).string()), std::string::npos) << name << run.err;
      }
      EXPECT_EQ(names_in(out.parent_path()), left);
    }
    EXPECT_EQ(folder ? tarvix::testing::read_whole_file(out / "mine.txt") : tarvix::testing::read_whole_file(out),
              "mine");

    fs::remove_all(out);
    const Finished status = run_tarvix({"big", "status", root.string()});
    ASSERT_TRUE(run_printed_move(status.err)) << status.err;
    EXPECT_EQ(files_in(out), earlier);
    EXPECT_EQ(names_in(out.parent_path()), left);
  }
}

// A forced export into the project's exports folder killed at its publishing rename, then the project
// copied with `cp -a` and the original moved: `big status` and `big check --deep` of each name its own
// interrupted publication, with the repair command that names that project, and that command, run as
// printed, puts its own earlier export back. Nothing printed for the copy names the original, and
// repairing one leaves the other as the kill left it.
TEST_F(ScoredScreenDeathTest, AProjectMovedOrCopiedAfterAKilledPublicationFinishesOnlyItsOwn) {
  scratch.write("screen/exports/quorvane/screen.csv", "earlier");
  const auto earlier = files_in(destination());
  ForkedCommand forced({"--force", "big", "export", "quorvane", root.string()}, [] {
    tarvix::testing::at_pause_point("export-moved-aside", [](const fs::path&) { ::raise(SIGKILL); });
  }, scratch.path());
  ASSERT_EQ(forced.wait().signal, SIGKILL);
  ASSERT_FALSE(fs::exists(destination()));
  ASSERT_EQ(names_in(root / "exports").size(), 2u);

  const fs::path copy = scratch.path() / "copy";
  ASSERT_EQ(std::system(("cp -a " + quote_shell_argument(root.native()) + " " + quote_shell_argument(copy.native())).c_str()),
            0);
  const fs::path moved = scratch.path() / "far/screen";
  fs::create_directories(moved.parent_path());
  const fs::path original = root;
  for (const bool is_copy : {true, false}) {
    const fs::path project = is_copy ? copy : moved;
    SCOPED_TRACE(project.string());
    if (!is_copy) fs::rename(original, moved);
    const auto others_before = is_copy ? tree_of(original) : std::map<std::string, std::string>{};
    const std::string interrupted = "the publication of " + quoted(project / "exports/quorvane") +
                                    " was interrupted: the previous export is preserved in '" +
                                    (project / "exports/.tarvix-export-backup-").string();
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"big", "status", project.string()}, {"big", "check", "--deep", project.string()}}) {
      const Finished run = run_tarvix(command);
      EXPECT_EQ(run.code, 0) << run.err;
      EXPECT_NE(run.err.find(interrupted), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("run `tarvix big repair " + quoted(project) + "` to put it back"), std::string::npos)
          << run.err;
      EXPECT_EQ(run.err.find(original.string() + "/"), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("`mv "), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("`rm -r "), std::string::npos) << run.err;
    }
    const Finished status = run_tarvix({"big", "status", project.string()});
    ASSERT_TRUE(run_printed_repair(status.err)) << status.err;
    EXPECT_EQ(files_in(project / "exports/quorvane"), earlier);
    EXPECT_EQ(names_in(project / "exports"), std::vector<std::string>{"quorvane"});
    for (const std::string& name : names_in(project / ".tarvix/runtime"))
      EXPECT_FALSE(name.starts_with("publication-")) << name;
    EXPECT_EQ(run_tarvix({"big", "status", project.string()}).err, "");
    EXPECT_EQ(run_tarvix({"big", "check", "--deep", project.string()}).code, 0);
    if (is_copy) {
      EXPECT_EQ(tree_of(original), others_before);
    }
  }
}

// A publication outside the project whose destination's name, or its folder's, holds a line feed,
// killed between its renames: `big status`, `check` and `repair` name it with the move that puts it
// back and move nothing, `repair` keeps its record while what it left is there, and the printed move,
// run as printed, puts the earlier export back; once the user removed what was left, the record goes.
TEST_F(ScoredScreenDeathTest, AnInterruptedPublicationOutsideWhoseNameHoldsALineFeedIsNamedUntilItGoesBack) {
  for (const fs::path& out : {scratch.path() / "out/q\nr", scratch.path() / "out\nr/q"}) {
    SCOPED_TRACE(::testing::PrintToString(out.string()));
    const auto earlier = export_outside_and_kill_between_renames(out);
    ASSERT_FALSE(HasFailure());
    const fs::path folder = out.parent_path();
    const std::vector<std::string> left = names_in(folder);
    ASSERT_EQ(left.size(), 2u);
    const auto before = tree_of(folder);
    for (const char* command : {"status", "check", "repair", "status"}) {
      SCOPED_TRACE(command);
      const Finished run = run_tarvix({"big", command, root.string()});
      EXPECT_EQ(run.code, 0) << run.err;
      EXPECT_NE(run.err.find("the publication of " + quote_shell_argument(out.native()) + " was interrupted"),
                std::string::npos)
          << run.err;
      EXPECT_EQ(tree_of(folder), before);
    }
    const Finished status = run_tarvix({"big", "status", root.string()});
    ASSERT_TRUE(run_printed_move(status.err)) << status.err;
    EXPECT_EQ(files_in(out), earlier);
    const Finished named = run_tarvix({"big", "repair", root.string()});
    for (const std::string& name : left)
      EXPECT_NE(named.err.find("your own `rm -r " + quote_shell_argument((folder / name).native()) + "` removes it"),
                std::string::npos)
          << named.err;
    for (const std::string& name : left) fs::remove_all(folder / name);
    EXPECT_EQ(run_tarvix({"big", "repair", root.string()}).code, 0);
    for (const std::string& name : names_in(root / ".tarvix/runtime")) EXPECT_FALSE(name.starts_with("publication-"));
    EXPECT_EQ(run_tarvix({"big", "status", root.string()}).err, "");
  }
}

// `big repair` putting back the earlier export of a publication killed between its renames in the
// project's exports folder while the flush of the folder holding it fails (EIO, injected by strace):
// the repair fails naming that folder, the earlier export stays back in place and the next command says
// the restore. The next repair leaves the earlier export in place, byte for byte, and nothing beside it.
TEST_F(ScoredScreenDeathTest, ARestoreWhoseFolderFlushFailsFailsTheRepairAndIsSaidNext) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const fs::path err = scratch.path() / "err";
  {
    const fs::path out = destination();
    const std::map<std::string, std::string> earlier = files_in(out);
    ForkedCommand cut({"--force", "big", "export", "quorvane", root.string()}, [] {
      tarvix::testing::at_pause_point("export-moved-aside", [](const fs::path&) { ::raise(SIGKILL); });
    }, scratch.path());
    ASSERT_EQ(cut.wait().signal, SIGKILL);
    ASSERT_FALSE(fs::exists(out));
    // The leak checker cannot run under a tracer.
    const std::string command = "strace -f -qq -o /dev/null -E ASAN_OPTIONS=detect_leaks=0 -P '" +
                                out.parent_path().string() + "' -e trace=fsync -e inject=fsync:error=EIO:when=1 '" +
                                tarvix::testing::tarvix_program() + "' big repair '" + root.string() + "' >/dev/null 2>'" + err.string() +
                                "'";
    const int status = std::system(command.c_str());
    const std::string said = tarvix::testing::read_whole_file(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << said;
    EXPECT_NE(said.find("I/O error at " + out.parent_path().string() + ": Input/output error"), std::string::npos)
        << said;
    EXPECT_EQ(files_in(out), earlier);
    const Finished next = run_tarvix({"big", "status", root.string()});
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_NE(next.err.find("restored the previous export from "), std::string::npos) << next.err;

    EXPECT_EQ(run_tarvix({"big", "repair", root.string()}).code, 0);
    EXPECT_EQ(files_in(out), earlier);
    EXPECT_EQ(names_in(out.parent_path()).size(), 1u);
  }
}

// `big repair` killed at each of its file calls in the exports folder (and at its commit) once it put
// an interrupted publication's earlier export back: the restore is recorded before it is made and
// forgotten only once said, so the next repair says it, once, unless the killed one had said it (then
// it may be said again), and the repair after that says nothing more.
TEST_F(ScoredScreenDeathTest, ARestoreIsSaidOnceWhereverTheRepairThatMadeItWasKilled) {
  const auto exported = files_in(destination());
  const std::string said = "restored the previous export";
  const auto times_said = [&](const std::string& err) {
    std::size_t times = 0;
    for (std::size_t at = err.find(said); at != std::string::npos; at = err.find(said, at + 1)) ++times;
    return times;
  };
  bool finished = false;
  for (int stop = 1; !finished && stop < 80; ++stop) {
    SCOPED_TRACE(stop);
    ForkedCommand cut({"--force", "big", "export", "quorvane", root.string()}, [] {
      tarvix::testing::at_pause_point("export-moved-aside", [](const fs::path&) { ::raise(SIGKILL); });
    }, scratch.path());
    ASSERT_EQ(cut.wait().signal, SIGKILL);
    ForkedCommand repair({"big", "repair", root.string()}, [stop, root = root] {
      platform::set_door_call_pause_for_testing(
          [stop, exports = (root / "exports/").string(), transactions = (root / ".tarvix/runtime/transactions/").string(),
           restored = false, calls = 0](std::string_view call, const std::string& path) mutable {
            const bool file_call = call == "mkdir" || call == "rmdir" || call == "unlink" || call == "link" ||
                                   call == "rename";
            // In the exports folder, and the commit's rename (not each removal of a backup link).
            const bool counted = path.starts_with(exports) || (call == "rename" && path.starts_with(transactions));
            if (!file_call || !counted) return;
            if (!restored) {
              restored = call == "rename" && path.ends_with("/previous");
              return;
            }
            if (++calls == stop) ::raise(SIGKILL);
          });
    }, scratch.path());
    const auto end = repair.wait();
    finished = end.signal == 0;
    const Finished again = run_tarvix({"big", "repair", root.string()});
    ASSERT_EQ(again.code, 0) << again.err;
    // Said by the killed repair only when it was killed after writing it, before forgetting it: the next
    // one may then say it again, never a third time.
    if (times_said(end.err) == 0) {
      EXPECT_EQ(times_said(again.err), 1u) << again.err;
    } else {
      EXPECT_LE(times_said(again.err), 1u) << end.err << "\n--\n" << again.err;
    }
    EXPECT_EQ(files_in(destination()), exported);
    EXPECT_EQ(names_in(root / "exports"), std::vector<std::string>{"quorvane"});
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(times_said(run_tarvix({"big", "repair", root.string()}).err), 0u);
}

// An export to a folder outside the project killed at each of its calls there (the staging folder's
// making, the files written into it, the backup, the renames and removals): the record of the
// publication is written before anything is made outside, so `big status` names every entry the kill
// left there; no later command removes or moves one, `big repair` included: where the destination is
// missing, status prints the `mv` that puts the earlier export back, which the user runs. The
// destination then holds the earlier export or the new one, whole, and once the user removed what was
// left the record goes. Every call is a kill point with
// TARVIX_DISK_SWEEP=every; otherwise an evenly spread sample.
TEST_F(ScoredScreenDeathTest, AnExportOutsideKilledAnywhereLeavesEveryEntryNamedAndInPlace) {
  const fs::path out = scratch.path() / "out";
  const fs::path destination = out / "q";
  ASSERT_EQ(run_tarvix({"big", "export", "quorvane", "--output", destination.string(), root.string()}).code, 0);
  const auto exported = files_in(destination);
  const bool every = std::getenv("TARVIX_DISK_SWEEP") != nullptr && std::string(std::getenv("TARVIX_DISK_SWEEP")) == "every";
  bool finished = false;
  int kills = 0;
  for (int stop = 1; !finished && stop < 80; stop += every ? 1 : 3) {
    SCOPED_TRACE("killed at call " + std::to_string(stop));
    ForkedCommand forced({"--force", "big", "export", "quorvane", "--output", destination.string(), root.string()},
                         [stop, out] {
      platform::set_door_call_pause_for_testing(
          [stop, out = out.string() + "/", calls = 0](std::string_view call, const std::string& path) mutable {
            const bool file_call = call == "mkdir" || call == "rmdir" || call == "unlink" || call == "link" ||
                                   call == "rename";
            if (file_call && path.starts_with(out) && ++calls == stop) ::raise(SIGKILL);
          });
    }, scratch.path());
    const auto end = forced.wait();
    finished = end.signal == 0;
    kills += finished ? 0 : 1;
    const std::vector<std::string> left = names_in(out);
    const Finished status = run_tarvix({"big", "status", root.string()});
    EXPECT_EQ(status.code, 0) << status.err;
    for (const std::string& name : left) {
      if (name == "q") continue;
      EXPECT_NE(status.err.find((out / name).string()), std::string::npos) << name << status.err;
    }
    const Finished repair = run_tarvix({"big", "repair", root.string()});
    EXPECT_EQ(repair.code, 0) << repair.err;
    EXPECT_EQ(names_in(out), left) << end.err << repair.err;
    if (std::find(left.begin(), left.end(), "q") == left.end()) {
      EXPECT_TRUE(run_printed_move(repair.err)) << repair.err;
    }
    // The earlier export and the new one hold the same bytes here: whole is what counts.
    EXPECT_EQ(files_in(destination), exported);
    // The user's own removal; then the record points to nothing and goes.
    for (const std::string& name : names_in(out))
      if (name != "q") fs::remove_all(out / name);
    EXPECT_EQ(run_tarvix({"big", "repair", root.string()}).code, 0);
    for (const std::string& name : names_in(root / ".tarvix/runtime")) EXPECT_FALSE(name.starts_with("publication-"));
  }
  EXPECT_TRUE(finished);
  EXPECT_GE(kills, every ? 15 : 5);
  EXPECT_EQ(run_tarvix({"big", "status", root.string()}).err, "");
}

// A single-file export to a folder outside the project killed at each of its file calls: its temporary
// file is recorded in the project before it is made, so `big status` names what a kill left there, and
// no later command removes it; the earlier file stays as it was.
TEST_F(ScoredScreenDeathTest, ASingleFileExportOutsideKilledAnywhereIsNamedAndLeftInPlace) {
  const fs::path out = scratch.path() / "out";
  const fs::path target = out / "profiles.tsv";
  ASSERT_EQ(run_tarvix({"big", "export", "profiles", root.string(), target.string()}).code, 0);
  const std::string exported = tarvix::testing::read_whole_file(target);
  bool finished = false;
  bool ever_left = false;
  int stop = 1;
  for (; !finished && stop < 30; ++stop) {
    SCOPED_TRACE("killed at call " + std::to_string(stop));
    ForkedCommand forced({"--force", "big", "export", "profiles", root.string(), target.string()}, [stop] {
      platform::set_door_call_pause_for_testing([stop, calls = 0](std::string_view call, const std::string&) mutable {
        if ((call == "link" || call == "rename" || call == "unlink") && ++calls == stop) ::raise(SIGKILL);
      });
    }, scratch.path());
    const auto end = forced.wait();
    finished = end.signal == 0;
    const std::vector<std::string> left = names_in(out);
    ever_left = ever_left || left.size() > 1;
    const Finished status = run_tarvix({"big", "status", root.string()});
    EXPECT_EQ(status.err.find("an export to " + quoted(target) + " was interrupted and left") != std::string::npos,
              left.size() > 1)
        << status.err;
    const Finished repair = run_tarvix({"big", "repair", root.string()});
    EXPECT_EQ(repair.code, 0) << repair.err;
    EXPECT_EQ(names_in(out), left) << end.err << repair.err;
    EXPECT_EQ(tarvix::testing::read_whole_file(target), exported);
    for (const std::string& name : left)
      if (name != "profiles.tsv") fs::remove(out / name);
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(ever_left);
  EXPECT_EQ(run_tarvix({"big", "repair", root.string()}).code, 0);
  for (const std::string& name : names_in(root / ".tarvix/runtime")) EXPECT_FALSE(name.starts_with("publication-"));
}

// An export finding an interrupted publication while a mutation holds the project settles nothing (it
// cannot take its share of the operation lock); once the mutation is killed, `big repair` rolls it back
// and puts the earlier export back: never an empty export. TARVIX_RACE_ROUNDS sets the rounds.
TEST_F(ScoredScreenDeathTest, AnExportBesideAMutationLeavesAnInterruptedPublicationWhole) {
  const auto exported = files_in(destination());
  const char* rounds_text = std::getenv("TARVIX_RACE_ROUNDS");
  const int rounds = rounds_text ? std::atoi(rounds_text) : 2;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ForkedCommand cut({"--force", "big", "export", "quorvane", root.string()}, [] {
      tarvix::testing::at_pause_point("export-moved-aside", [](const fs::path&) { ::raise(SIGKILL); });
    }, scratch.path());
    ASSERT_EQ(cut.wait().signal, SIGKILL);
    ASSERT_FALSE(fs::exists(destination()));

    const fs::path paused = scratch.path() / "paused";
    fs::remove(paused);
    {
      ForkedCommand mutation({"--force", "big", "score", root.string()}, [paused] {
        tarvix::platform::set_door_call_pause_for_testing([paused](std::string_view point, const std::string&) {
          if (point != "commit-rename") return;
          std::ofstream(paused).put('x');
          while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
        });
      }, scratch.path());
      ASSERT_TRUE(tarvix::testing::wait_until([&] { return fs::exists(paused) || mutation.ended(); }));
      ASSERT_TRUE(fs::exists(paused)) << mutation.wait().err;
      const Finished beside = run_tarvix({"--force", "big", "export", "quorvane", root.string()});
      EXPECT_EQ(beside.code, 1) << beside.err;
      EXPECT_NE(beside.err.find("wait for the active project operation before exporting"), std::string::npos)
          << beside.err;
    }  // the mutation is killed here

    const Finished repair = run_tarvix({"big", "repair", root.string()});
    EXPECT_EQ(repair.code, 0) << repair.err;
    EXPECT_EQ(files_in(destination()), exported);
    EXPECT_EQ(names_in(root / "exports"), std::vector<std::string>{"quorvane"});
  }
}

// A project may come from someone else with its runtime folder, and a user's folder may look like a
// backup or staging folder: a record naming it, a copied mark (with or without its true identity), a
// copied extended attribute, files in a backup's "previous", or a record saying its earlier export
// waits there unpublished never lead `big status`, `next`, `check`, `repair` or an export beside it (a
// forced one into the destination that record names included) to move or remove anything of the
// user's; status names each, and a user's copy of a version 1 backup is named beside the
// program's, never alone in its place.
TEST_F(ScoredScreenDeathTest, NoCommandRemovesAUsersFileWhateverARecordClaims) {
  const fs::path victim = fs::canonical(scratch.path()) / "victim";
  const fs::path dest = victim / "dest";
  ASSERT_EQ(run_tarvix({"big", "export", "quorvane", "--output", dest.string(), root.string()}).code, 0);
  const std::string token = "0123456789abcdef0123456789abcdef";
  const auto put = [&](const fs::path& path, const std::string& bytes) {
    scratch.write(fs::relative(path, fs::canonical(scratch.path())), bytes);
  };
  const auto identity = [](const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return std::to_string(status.st_dev) + " " + std::to_string(status.st_ino);
  };
  const auto record = [&](const std::string& staging, const std::string& text) {
    put(root / ".tarvix/runtime" / ("publication-" + staging), dest.string() + "\n" + text);
  };
  // An unmarked folder named like a backup, no record needed.
  put(victim / ".tarvix-export-backup-BBBBBB/previous/thesis.txt", "mine");
  put(victim / ".tarvix-export-backup-BBBBBB/previous/sub/keep.txt", "mine");
  put(victim / ".tarvix-export-backup-BBBBBB/other-user-file.txt", "mine");
  put(victim / ".tarvix-export-backup-BBBBBB/published", "dest");
  // A copied mark, the record without and with the folder's true identity.
  for (const std::string name : {".tarvix-export-AAAAAA", ".tarvix-export-AAAAAB"}) {
    put(victim / name / ".tarvix-mark", token);
    put(victim / name / "thesis.txt", "mine");
    put(victim / name / "proj.csv", "mine");
    record(name, "mark " + token + "\nfile thesis.txt\nfile proj.csv" +
                     (name.ends_with('B') ? "\n" + identity(victim / name) : ""));
  }
  // A copied attribute on a file named like a temporary file.
  put(victim / ".tmpAbC123", "my data");
  (void)::setxattr((victim / ".tmpAbC123").c_str(), "user.tarvix.publication", token.data(), token.size(), 0);
  record(".tmpAbC123", "mark " + token + "\n" + identity(victim / ".tmpAbC123"));
  // Files in the "previous" folder of a backup a record names, in a version 2 record and a version 1 one.
  put(victim / ".tarvix-export-backup-CCCCCD/previous/thesis.txt", "mine");
  record(".tarvix-export-CCCCCC", "backup .tarvix-export-backup-CCCCCD\nfile thesis.txt");
  put(victim / ".tarvix-export-backup-DDDDDD/.tarvix-mark", token);
  put(victim / ".tarvix-export-backup-DDDDDD/destination", "dest/.tarvix-export-DDDDDE");
  put(victim / ".tarvix-export-backup-DDDDDD/previous/thesis.txt", "mine");
  put(victim / ".tarvix-export-DDDDDE/.tarvix-mark", token);
  record(".tarvix-export-DDDDDE", "mark " + token + "\nfile thesis.txt");
  // A record saying that the earlier export of a destination now missing waits in a user's folder.
  put(victim / ".tarvix-export-backup-Ke56Gh/previous/P.csv", "mine");
  put(root / ".tarvix/runtime/publication-.tarvix-export-Ke56Gg",
      (victim / "gone").string() + "\nbackup .tarvix-export-backup-Ke56Gh\nfile P.csv\nunpublished");
  // A version 1 backup and a user's copy of it (`cp -a`) sorting first, both with its token.
  const std::string other_token = "fedcba9876543210fedcba9876543210";
  for (const std::string name : {".tarvix-export-backup-Zz0002", ".tarvix-export-backup-Aa0001"}) {
    put(victim / name / ".tarvix-mark", other_token);
    put(victim / name / "previous/thesis.txt", "mine");
  }
  record(".tarvix-export-Ee0001", "mark " + other_token + "\nfile thesis.txt");
  // A record naming a destination in a folder whose name holds an escape sequence and a byte that is
  // not UTF-8: what it left is shown escaped and quoted, never sent raw to the terminal.
  const fs::path odd = victim / "a\x1b[31m\xff" "b";
  put(odd / ".tarvix-export-EsC001/thesis.txt", "mine");
  put(root / ".tarvix/runtime/publication-.tarvix-export-EsC001", (odd / "dest").string() + "\nfile thesis.txt");

  // Everything of the user's, by path and content; the export at "dest" is the program's.
  const auto users_files = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(victim)) {
      const std::string relative = fs::relative(entry.path(), victim).string();
      if (relative == "dest" || relative.starts_with("dest/") || relative == "gone" || relative.starts_with("gone/"))
        continue;
      files[relative] = entry.is_regular_file() ? tarvix::testing::read_whole_file(entry.path()) : "(folder)";
    }
    return files;
  };
  const auto before = users_files();
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"big", "status", root.string()},
           {"big", "next", root.string()},
           {"big", "check", root.string()},
           {"big", "repair", root.string()},
           {"big", "export", "quorvane", "--output", dest.string(), root.string()},
           {"--force", "big", "export", "quorvane", "--output", dest.string(), root.string()},
           {"big", "repair", root.string()},
           {"--force", "big", "export", "quorvane", "--output", (victim / "gone").string(), root.string()},
           {"big", "repair", root.string()}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const Finished run = run_tarvix(words);
    EXPECT_EQ(users_files(), before) << run.err;
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
    if (words[1] != "status") continue;
    EXPECT_NE(run.err.find("left '" + victim.string() + "/a'$'\\x1b''[31m'$'\\xff''b/.tarvix-export-EsC001' ("),
              std::string::npos)
        << run.err;
    for (const std::string name : {".tarvix-export-AAAAAA", ".tarvix-export-AAAAAB", ".tmpAbC123",
                                   ".tarvix-export-backup-CCCCCD", ".tarvix-export-DDDDDE"})
      EXPECT_NE(run.err.find("left " + quoted(victim / name) + " ("), std::string::npos) << name << run.err;
    for (const std::string name : {".tarvix-export-backup-Aa0001", ".tarvix-export-backup-Zz0002"})
      EXPECT_NE(run.err.find("your own `mv " + quoted(victim / name / "previous") + " " + quoted(dest) + "`"),
                std::string::npos)
          << name << run.err;
  }
  EXPECT_EQ(names_in(dest).size(), 6u);
}

// Everything of a project a command refused at its destination leaves as it was: every file with its
// bytes, but the runtime's records of the operations run (its event log, lock and last operation).
std::map<std::string, std::string> project_records(const fs::path& root) {
  std::map<std::string, std::string> records = tree_of(root);
  std::erase_if(records, [](const auto& entry) {
    for (const char* name : {"events.jsonl", "operation.lock", "active.json", "last-operation.json"})
      if (entry.first == std::string(".tarvix/runtime/") + name) return true;
    return false;
  });
  return records;
}

// The paths whose bytes differ between two trees, or that only one holds.
std::vector<std::string> changed_paths(const std::map<std::string, std::string>& before,
                                       const std::map<std::string, std::string>& after) {
  std::set<std::string> changed;
  for (const auto& [path, bytes] : before)
    if (!after.contains(path) || after.at(path) != bytes) changed.insert(path);
  for (const auto& [path, bytes] : after)
    if (!before.contains(path)) changed.insert(path);
  return {changed.begin(), changed.end()};
}

// The commands of every export kind (a table, profiles, the bundle by default and with --output, the Z
// audit, the score's JSON; plain and forced) with `target` named at the project's exports folder.
std::vector<std::vector<std::string>> exports_of_every_kind(const std::string& project, const std::string& target) {
  std::vector<std::vector<std::string>> commands;
  for (const bool forced : {false, true}) {
    for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
             {"big", "export", "table", project, "qc/original-plates.tarvixt", target},
             {"big", "export", "profiles", project, target},
             {"big", "export", "quorvane", project},
             {"big", "export", "quorvane", project, "--output", target},
             {"big", "normalize", project, "--export-z-audit", target},
             {"big", "score", project, "--export-json"}}) {
      if (forced) words.insert(words.begin(), "--force");
      commands.push_back(std::move(words));
    }
  }
  return commands;
}

// The row of a folder of the project's records mounted elsewhere, which is still that folder: with
// "qc" bind-mounted outside in a mount namespace of its own, and "exports" linked to the mount, no export
// of any kind writes into it, named through "exports" or the mount. Skipped, with a message, where no
// mount can be made.
void expect_no_export_into_a_mounted_records_folder(const fs::path& root, const fs::path& scratch) {
  if (std::system("unshare -rm true >/dev/null 2>&1") != 0 && std::system("unshare -m true >/dev/null 2>&1") != 0) {
    std::cout << "[  SKIPPED ] the mounted row: no mount namespace can be made here (unshare -m)\n";
    return;
  }
  const std::string unshare = std::system("unshare -m true >/dev/null 2>&1") == 0 ? "unshare -m" : "unshare -rm";
  const fs::path mount = fs::canonical(scratch) / "out/qcb";
  fs::create_directories(mount);
  const auto before = project_records(root);
  std::string script = "mount --bind " + quote_shell_argument((root / "qc").string()) + " " +
                       quote_shell_argument(mount.string()) + " || exit 99; ln -s " +
                       quote_shell_argument(mount.string()) + " " + quote_shell_argument((root / "exports").string());
  const std::string program = quote_shell_argument(tarvix::testing::tarvix_program());
  std::vector<std::vector<std::string>> commands = exports_of_every_kind(root.string(), (mount / "x.csv").string());
  for (const std::vector<std::string>& words : exports_of_every_kind(root.string(), mount.string())) {
    if (std::find(words.begin(), words.end(), "--output") != words.end()) commands.push_back(words);
  }
  for (const std::vector<std::string>& words : commands) {
    std::string line = program;
    for (const std::string& word : words) line += " " + quote_shell_argument(word);
    script += "; " + line + " >/dev/null 2>&1 && echo " + quote_shell_argument("wrote: " + line);
  }
  script += "; rm " + quote_shell_argument((root / "exports").string());
  const fs::path said = scratch / "mounted.out";
  const std::string command = unshare + " sh -c " + quote_shell_argument(script) + " >" + said.string() + " 2>&1";
  const int status = std::system(command.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 99) {
    std::cout << "[  SKIPPED ] the mounted row: mount --bind is refused here\n";
    return;
  }
  EXPECT_EQ(tarvix::testing::read_whole_file(said), "");
  EXPECT_FALSE(fs::exists(root / "exports"));
  EXPECT_EQ(changed_paths(before, project_records(root)), std::vector<std::string>{});
  EXPECT_EQ(run_tarvix({"big", "check", "--deep", root.string()}).code, 0);
}

// An "exports" linked to the project root, to a folder its records live in, or to a folder holding one
// (through another link), or a records folder mounted elsewhere, serves no export of any kind: each is
// refused, nothing of the project changes byte for byte, and `big status` and `big check --deep` pass
// after each. The rows share the scored project, which no row may change; the one that moves "qc" comes
// last.
TEST_F(ScoredScreenDeathTest, AnExportsFolderLinkedToTheProjectsRecordsServesNoExport) {
  fs::remove_all(root / "exports");
  const struct {
    const char* name;
    const char* link;    // where "exports" leads, relative to the root
    const char* victim;  // a record there, named through "exports"
  } rows[] = {
      {"the root", ".", "tarvix.json"},
      {"provenance", "provenance", "score.json"},
      {"the runtime folder", ".tarvix/runtime", "transactions"},
      {"qc", "qc", "original-plates.tarvixt"},
      {"scores", "scores", "original-metadata.json"},
      {"inputs", "inputs", "plates.json"},
      {"a folder holding qc through another link", "store", "qc/original-plates.tarvixt"},
  };
  const fs::path& copy = root;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(copy / "exports");
    if (std::string_view(row.link) == "store") {
      fs::create_directories(copy / "store");
      fs::rename(copy / "qc", copy / "store/qc");
      fs::create_directory_symlink("store/qc", copy / "qc");
    }
    fs::create_directory_symlink(row.link, copy / "exports");
    const auto before = project_records(copy);
    for (const std::vector<std::string>& words :
         exports_of_every_kind(copy.string(), (copy / "exports" / row.victim).string())) {
      ForkedCommand run(words, {}, scratch.path());
      const tarvix::testing::ForkedEnd end = run.wait();
      EXPECT_EQ(end.code, 1) << ::testing::PrintToString(words) << end.err;
      ASSERT_EQ(changed_paths(before, project_records(copy)), std::vector<std::string>{})
          << ::testing::PrintToString(words) << end.err;
    }
    const Finished status = run_tarvix({"big", "status", copy.string()});
    EXPECT_EQ(status.code, 0) << status.err;
    const Finished check = run_tarvix({"big", "check", "--deep", copy.string()});
    EXPECT_EQ(check.code, 0) << check.err;
  }
  fs::remove(root / "exports");
  expect_no_export_into_a_mounted_records_folder(root, fs::canonical(scratch.path()));
}

// What a version 1 publication outside the project wrote, byte for byte: a
// record whose token ("mark") it also wrote into the backup folder's ".tarvix-mark" (the record never
// named the backup), and in the backup the destination's and staging folder's names ("destination",
// renamed "published" once the staged folder took the destination's place; "preserved" once a message
// called the earlier export preserved). `big status` names that backup, with the `mv` that puts its
// earlier export back to a missing destination where that version would have; `big repair` moves and
// removes nothing, and the `mv` run as printed puts it back.
TEST_F(ScoredScreenDeathTest, AnInterruptedVersion1PublicationOutsideIsNamedWithTheMoveThatPutsItBack) {
  const fs::path out = fs::canonical(scratch.path()) / "out";
  const fs::path q = out / "q";
  const std::string token = "5f0c2a9e61b34d7780aa13c5e9d2f046";
  const std::string staging = ".tarvix-export-St4g1n", backup = ".tarvix-export-backup-B4ckup";
  const auto earlier = files_in(destination());
  struct Case {
    std::string name;
    std::string backup_record;  // the file in the backup and its bytes
    std::string backup_bytes;
    bool staged;       // the staging folder is still there
    bool published;    // the new export stands at the destination
    bool put_back;     // the printed `mv` puts the earlier export back
  };
  for (const Case& c : std::vector<Case>{
           {"cut between its renames", "destination", "q/" + staging, true, false, true},
           {"killed while its backup was removed", "published", "q/" + staging, false, true, false},
           {"its restore failed and the destination was cleared", "preserved", "", false, false, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    fs::create_directories(out / backup / "previous");
    const auto put = [&](const fs::path& path, const std::string& bytes) {
      scratch.write(fs::relative(path, fs::canonical(scratch.path())), bytes);
    };
    for (const auto& [name, bytes] : earlier) put(out / backup / "previous" / name, bytes);
    put(out / backup / ".tarvix-mark", token);
    put(out / backup / c.backup_record, c.backup_bytes);
    if (c.backup_record == "preserved") put(out / backup / "destination", "q");
    std::string record = q.string() + "\nmark " + token;
    for (const auto& [name, bytes] : earlier) record += "\nfile " + name;
    if (c.staged) {
      put(out / staging / ".tarvix-mark", token);
      for (const auto& [name, bytes] : earlier) put(out / staging / name, "new " + name);
      struct stat status {};
      ASSERT_EQ(::stat((out / staging).c_str(), &status), 0);
      record += "\n" + std::to_string(status.st_dev) + " " + std::to_string(status.st_ino);
    }
    if (c.published)
      for (const auto& [name, bytes] : earlier) put(q / name, "new " + name);
    put(root / ".tarvix/runtime" / ("publication-" + staging), record);
    const auto before = tree_of(out);

    // `next` and `check` say what `status` says; once is enough to see it.
    const std::vector<std::string> commands =
        c.staged ? std::vector<std::string>{"status", "next", "check"} : std::vector<std::string>{"status"};
    for (const std::string& command : commands) {
      const Finished named = run_tarvix({"big", command, root.string()});
      if (c.put_back) {
        EXPECT_NE(named.err.find("the publication of " + quoted(q) + " was interrupted: the previous export is "
                                 "preserved in " + quoted(out / backup / "previous") +
                                 "; tarvix moves nothing outside the project: your own `mv " +
                                 quoted(out / backup / "previous") + " " + quoted(q) + "` puts it back"),
                  std::string::npos)
            << command << named.err;
      } else {
        EXPECT_NE(named.err.find("left " + quoted(out / backup) + " ("), std::string::npos) << command << named.err;
        EXPECT_NE(named.err.find("your own `rm -r " + quoted(out / backup) + "` removes it"), std::string::npos)
            << command << named.err;
      }
    }
    EXPECT_EQ(tree_of(out), before);
    if (c.published) fs::remove_all(q);  // the user removed the new export: it is not refilled

    const Finished repair = run_tarvix({"big", "repair", root.string()});
    EXPECT_EQ(repair.code, 0) << repair.err;
    EXPECT_EQ(repair.err.find("restored the previous export"), std::string::npos) << repair.err;
    EXPECT_EQ(tree_of(out), [&] {
      auto now = before;
      if (c.published) std::erase_if(now, [](const auto& entry) { return entry.first == "q" || entry.first.starts_with("q/"); });
      return now;
    }());
    EXPECT_EQ(run_printed_move(repair.err), c.put_back) << repair.err;
    std::map<std::string, std::string> expected;
    for (const auto& [path, bytes] : before) {
      std::string now = path;
      if (c.put_back && path.starts_with(backup + "/previous/")) now = "q/" + path.substr(backup.size() + 10);
      if (c.put_back && path == backup + "/previous") now = "q";
      if (c.published && (path == "q" || path.starts_with("q/"))) continue;
      expected[now] = bytes;
    }
    EXPECT_EQ(tree_of(out), expected);
    if (c.put_back) {
      EXPECT_EQ(files_in(q), earlier);
    }

    // The emptied backup, and whatever else that version left, stay named for the user to remove.
    const Finished after = run_tarvix({"big", "status", root.string()});
    EXPECT_NE(after.err.find("your own `rm -r " + quoted(out / backup) + "` removes it"), std::string::npos)
        << after.err;
    EXPECT_EQ(after.err.find("was interrupted:"), std::string::npos) << after.err;
    fs::remove_all(out);
    EXPECT_EQ(run_tarvix({"big", "repair", root.string()}).code, 0);
    EXPECT_EQ(run_tarvix({"big", "status", root.string()}).err, "");
  }
}

// What a version 1 publication left in the project's "exports" folder, which it never recorded:
// a backup holding the earlier export and its record of the destination and staging folder, beside that
// staging folder. `big status` names them, and `big repair` puts the earlier export back and moves both
// into quarantine, named; a user's folder named like a backup but holding anything else stays as it is.
TEST_F(ScoredScreenDeathTest, AnUnrecordedVersion1BackupInTheExportsFolderIsSettledAndAUsersIsKept) {
  const fs::path old = root / "exports/old";
  const std::string staging = ".tarvix-export-St4g1n", backup = ".tarvix-export-backup-B4ckup";
  const std::string users = ".tarvix-export-backup-Us3r01";
  const auto earlier = files_in(destination());
  const auto put = [&](const fs::path& path, const std::string& bytes) {
    scratch.write(fs::relative(path, fs::canonical(scratch.path())), bytes);
  };
  for (const auto& [name, bytes] : earlier) {
    put(old / backup / "previous" / name, bytes);
    put(old / staging / name, "new " + name);
  }
  put(old / backup / "destination", "q/" + staging);
  put(old / users / "previous/thesis.txt", "mine");
  put(old / users / "destination", "q/" + staging);
  put(old / users / "notes.txt", "mine");
  const auto users_before = tree_of(old / users);

  const Finished status = run_tarvix({"big", "status", root.string()});
  EXPECT_NE(status.err.find("the publication of " + quoted(old / "q") + " was interrupted"), std::string::npos)
      << status.err;
  EXPECT_NE(status.err.find("left " + quoted(old / staging) + " ("), std::string::npos) << status.err;
  EXPECT_EQ(status.err.find(users), std::string::npos) << status.err;

  const Finished repair = run_tarvix({"big", "repair", root.string()});
  EXPECT_EQ(repair.code, 0) << repair.err;
  const std::string moved = ", left behind by an interrupted export, into the quarantine folder as ";
  EXPECT_NE(repair.err.find("restored the previous export from " + quoted(old / backup / "previous") + " to " +
                            quoted(old / "q")),
            std::string::npos)
      << repair.err;
  for (const std::string& name : {staging, backup})
    EXPECT_NE(repair.err.find("moved " + (old / name).string() + moved), std::string::npos) << name << repair.err;
  EXPECT_EQ(files_in(old / "q"), earlier);
  EXPECT_EQ(names_in(old), (std::vector<std::string>{users, "q"}));
  EXPECT_EQ(tree_of(old / users), users_before);
  const fs::path quarantine = root / ".tarvix/runtime/quarantine/export-leftovers";
  EXPECT_EQ(files_in(quarantine / staging).size(), earlier.size());
  EXPECT_EQ(run_tarvix({"big", "status", root.string()}).err, "");
}

// A forced export whose earlier export could not be put back (a folder put at the destination while
// it was aside) keeps the backup and removes its staging folder; once the user cleared the
// destination, `big status` names it: in the project's "exports" folder `big repair` puts the earlier
// export back, outside it the user's own `mv` that status prints, as printed.
TEST_F(ScoredScreenDeathTest, AnEarlierExportThatCouldNotBePutBackIsPutBackByRepairOrTheUsersMove) {
  for (const bool outside : {true, false}) {
    SCOPED_TRACE(outside ? "outside" : "in the exports folder");
    const fs::path dest = outside ? fs::canonical(scratch.path()) / "out/q" : destination();
    if (outside) {
      ASSERT_EQ(run_tarvix({"big", "export", "quorvane", "--output", dest.string(), root.string()}).code, 0);
    }
    scratch.write(fs::relative(dest / "screen.csv", fs::canonical(scratch.path())), "earlier");
    const auto earlier = files_in(dest);
    std::vector<std::string> words{"--force", "big", "export", "quorvane", root.string()};
    if (outside) words.insert(words.end() - 1, {"--output", dest.string()});
    ForkedCommand failing(words, [dest] {
      tarvix::testing::at_pause_point("export-moved-aside", [dest](const fs::path&) {
        fs::create_directories(dest / "intruder");
      });
    }, scratch.path());
    const tarvix::testing::ForkedEnd end = failing.wait();
    EXPECT_EQ(end.code, 1);
    EXPECT_NE(end.err.find("restoration failed"), std::string::npos) << end.err;
    fs::remove(dest / "intruder");
    fs::remove(dest);

    const Finished status = run_tarvix({"big", "status", root.string()});
    EXPECT_NE(status.err.find("the publication of " + quoted(dest) + " was interrupted"), std::string::npos)
        << status.err;
    const Finished repair = run_tarvix({"big", "repair", root.string()});
    EXPECT_EQ(repair.code, 0) << repair.err;
    EXPECT_EQ(repair.err.find("restored the previous export") != std::string::npos, !outside) << repair.err;
    if (outside) {
      EXPECT_FALSE(fs::exists(dest));
      EXPECT_TRUE(run_printed_move(repair.err)) << repair.err;
    }
    EXPECT_EQ(files_in(dest), earlier);
    const std::vector<std::string> beside = names_in(dest.parent_path());
    EXPECT_EQ(beside.size(), outside ? 2u : 1u) << ::testing::PrintToString(beside);
  }
}

// A flat writer's temporary file is locked before any sweep can see it: with its lock delayed by
// strace, a `big repair` run as soon as the file shows finds nothing of it to remove, and the write
// succeeds.
TEST(BigRepairOfExports, NeverFindsAFlatWritersTemporaryFileUnlocked) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  tarvix::testing::ScratchDir scratch;
  const fs::path root = scratch.path() / "project";
  ASSERT_EQ(run_tarvix({"big", "init", root.string(), "--phenotype", "size"}).code, 0);
  const fs::path output = root / "exports/flat/imported.tarvix";
  fs::create_directories(output.parent_path());
  const fs::path manifest = tarvix::project::testing_support::sample_screen_folder() / "manifest.csv";
  // The leak checker cannot run under a tracer.
  std::vector<std::string> words{"strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", "/dev/null",
                                 "-e", "trace=flock",
                                 "-e", "inject=flock:delay_enter=1500000", tarvix::testing::tarvix_program(), "import",
                                 manifest.string(), "size", output.string()};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t writer = 0;
  ASSERT_EQ(::posix_spawnp(&writer, "strace", nullptr, nullptr, argv.data(), environ), 0);
  const auto shows_temporary_file = [&] {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(output.parent_path(), ignored))
      if (entry.path().filename().string().starts_with(".tmp")) return true;
    return false;
  };
  int status = 0;
  ASSERT_TRUE(tarvix::testing::wait_until(
      [&] { return shows_temporary_file() || ::waitpid(writer, &status, WNOHANG) == writer; }));

  const Finished repair = run_tarvix({"big", "repair", root.string()});
  EXPECT_EQ(repair.code, 0) << repair.err;
  EXPECT_EQ(repair.err.find("left behind by an interrupted export"), std::string::npos) << repair.err;
  if (::waitpid(writer, &status, 0) == writer) {
    EXPECT_EQ(status, 0);
  }
  EXPECT_TRUE(fs::exists(output));
}

// What a killed export of this project left in its exports folder, as its records point to it, goes
// into quarantine with `big repair`, named in either output format; what no record of the project
// points to (another project's staging folder, a user's file) stays.
TEST(BigRepairOfExports, MovesWhatItsRecordsPointToIntoQuarantineAndNamesIt) {
  tarvix::testing::ScratchDir scratch;
  const fs::path root = fs::canonical(scratch.path()) / "project";
  ASSERT_EQ(run_tarvix({"big", "init", root.string(), "--phenotype", "size"}).code, 0);
  const auto leave = [&] {
    scratch.write("project/exports/.tarvix-export-Ab12Cd/project.csv", "partial");
    scratch.write("project/.tarvix/runtime/publication-.tarvix-export-Ab12Cd",
                  (root / "exports/quorvane").string() + "\nbackup .tarvix-export-backup-Ab12Ce\nfile project.csv");
    scratch.write("project/exports/tables/.tmpXy12Z9", "partial");
    scratch.write("project/.tarvix/runtime/publication-.tmpXy12Z9", (root / "exports/tables/t.csv").string());
    scratch.write("project/exports/tables/mine.csv", "mine");
    scratch.write("project/exports/.tarvix-export-Other1/B.csv", "another project's");
  };
  const std::string moved = ", left behind by an interrupted export, into the quarantine folder as ";
  const std::string staging = (root / "exports/.tarvix-export-Ab12Cd").string();
  const std::string temporary = (root / "exports/tables/.tmpXy12Z9").string();

  leave();
  const Finished human = run_tarvix({"big", "repair", root.string()});
  ASSERT_EQ(human.code, 0) << human.err;
  for (const std::string& path : {staging, temporary})
    EXPECT_NE(("\n" + human.err).find("\nmoved " + path + moved), std::string::npos) << human.err;
  EXPECT_EQ(names_in(root / "exports"), (std::vector<std::string>{".tarvix-export-Other1", "tables"}));
  EXPECT_EQ(names_in(root / "exports/tables"), std::vector<std::string>{"mine.csv"});
  EXPECT_EQ(names_in(root / ".tarvix/runtime/quarantine/export-leftovers"),
            (std::vector<std::string>{".tarvix-export-Ab12Cd", ".tmpXy12Z9"}));

  leave();
  const Finished json = run_tarvix({"--output-format", "jsonl", "big", "repair", root.string()});
  ASSERT_EQ(json.code, 0) << json.err;
  for (const std::string& path : {staging, temporary})
    EXPECT_NE(json.out.find("{\"code\":\"RUNTIME_RECOVERY\",\"severity\":\"warning\",\"message\":\"moved " + path +
                            moved),
              std::string::npos)
        << json.out;
  EXPECT_EQ(names_in(root / "exports/tables"), std::vector<std::string>{"mine.csv"});
  EXPECT_EQ(tarvix::testing::read_whole_file(root / "exports/.tarvix-export-Other1/B.csv"), "another project's");
  for (const std::string& name : names_in(root / ".tarvix/runtime")) EXPECT_FALSE(name.starts_with("publication-"));
}

}  // namespace
}  // namespace export_command_test
}  // namespace tarvix::cli::big
