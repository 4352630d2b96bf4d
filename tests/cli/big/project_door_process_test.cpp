// Real commands on projects whose folders or records another process turns into links leading out,
// before or while the command runs: nothing is written, appended, moved or read outside the project.
// Links that stay inside are followed, whether the door resolves with openat2 or by its walk (strace
// answering openat2 as a system without it would), and a transient refusal of the system is retried.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/sha256.hpp"
#include "tests/project/runtime/driver_process.hpp"
#include "tests/project/stages/sample_screen_project.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/folder_swapper.hpp"
#include "tests/support/stepped_program.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace project_door_process_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::DriverProcess;
using tarvix::testing::FolderSwapper;
using tarvix::testing::Finished;
using tarvix::testing::read_whole_file;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;
using tarvix::testing::SteppedProgram;

constexpr const char* kPlainProject = R"({"phenotype":"size","profile":"quorvane_compatible_v1"})";

// Every regular file below `folder`, as paths relative to it.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).string());
  }
  return files;
}

// Runs `words` on the project while another process swaps the project's `folder` for a link to
// `outside`; the folder is back in place afterwards.
void run_while_swapping(const fs::path& root, const fs::path& folder, const fs::path& outside,
                        const std::vector<std::string>& words) {
  const fs::path link = root / ".swap-link";
  fs::create_directory_symlink(outside, link);
  {
    const FolderSwapper swapper(root / folder, link);
    (void)run_tarvix(words);
  }
  tarvix::testing::unswap(root / folder, link);
  fs::remove(link);
}

TEST(ProjectDoorProcess, AFolderSwappedForALinkWhileACommandRunsReceivesNothingOutside) {
  ScratchDir dir;
  const fs::path root = fs::canonical(dir.path()) / "p";
  const fs::path outside = fs::canonical(dir.path()) / "outside";
  fs::create_directories(outside);
  ASSERT_EQ(run_tarvix({"big", "init", root.string(), "--phenotype", "size"}).code, 0);
  ASSERT_EQ(run_tarvix({"big", "prepare", root.string(), "--manifest",
                        (tarvix::project::testing_support::sample_screen_folder() / "manifest.csv").string()})
                .code,
            0);
  ASSERT_EQ(run_tarvix({"big", "run", root.string()}).code, 0);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    run_while_swapping(root, ".tarvix/runtime", outside, {"big", "repair", root.string()});
    run_while_swapping(root, "qc", outside, {"--force", "big", "normalize", root.string()});
    EXPECT_EQ(files_below(outside), std::vector<std::string>{});
  }
}

TEST(ProjectDoorProcess, AnEventLogSwappedForALinkMidOperationNeverReceivesALine) {
  ScratchDir dir;
  const fs::path root = fs::canonical(dir.path()) / "p";
  const fs::path outside = dir.write("outside.jsonl", "theirs\n");
  ASSERT_EQ(run_tarvix({"big", "init", root.string(), "--phenotype", "size"}).code, 0);
  SteppedProgram prepare({"--output-format", "jsonl", "big", "prepare", root.string(), "--manifest",
                          (tarvix::project::testing_support::sample_screen_folder() / "manifest.csv").string()},
                         dir.path() / "prepare.err");
  ASSERT_TRUE(prepare.next_line());
  const fs::path log = root / ".tarvix/runtime/events.jsonl";
  fs::remove(log);
  fs::create_symlink(outside, log);
  const Finished finished = prepare.finish();
  EXPECT_EQ(read_whole_file(outside), "theirs\n") << finished.out << finished.err;

  // Read back, the link is no event log either.
  const Finished events = run_tarvix({"big", "events", root.string()});
  EXPECT_EQ(events.out.find("theirs"), std::string::npos) << events.out;
}

// A quarantine folder of a transaction made a link to an outside folder: the recovery moves none of
// the user's files there, and still ends, moving them into a folder beside it.
TEST(ProjectDoorProcess, RecoveryMovesNothingIntoAQuarantineFolderThatLeadsOut) {
  ScratchDir dir;
  dir.write("p/tarvix.json", kPlainProject);
  const fs::path root = fs::canonical(dir.path()) / "p";
  const fs::path outside = fs::canonical(dir.path()) / "outside";
  fs::create_directories(outside);
  const fs::path held = dir.path() / "held";
  {
    DriverProcess driver(root, {"start:normalize", "begin", "write:stray.txt=0123456789", "mark:" + held.string(), "hold"},
                         dir.path() / "driver.err");
    ASSERT_TRUE(driver.wait_for(held));
    driver.kill_now();
  }
  const fs::path transaction = fs::directory_iterator(root / ".tarvix/runtime/transactions")->path();
  fs::create_directories(root / ".tarvix/runtime/quarantine");
  fs::create_directory_symlink(outside, root / ".tarvix/runtime/quarantine" / transaction.filename());

  const Finished status = run_tarvix({"big", "status", root.string()});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(files_below(outside), std::vector<std::string>{});
  const fs::path beside = root / ".tarvix/runtime/quarantine" / (transaction.filename().string() + ".1");
  EXPECT_EQ(read_whole_file(beside / "stray.txt"), "0123456789");
  EXPECT_NE(status.err.find("into the quarantine folder " + beside.string() + " (10 bytes): "), std::string::npos)
      << status.err;
}

// A transaction manifest that is a link to one outside: never read, so it cannot drive a rollback that
// moves the project's files; its folder is set aside into quarantine as it is, and named.
TEST(ProjectDoorProcess, ATransactionManifestBehindALinkLeadingOutIsNeverRead) {
  ScratchDir dir;
  dir.write("p/tarvix.json", kPlainProject);
  dir.write("p/inputs/plates.json", "[]");
  const fs::path root = fs::canonical(dir.path()) / "p";
  const std::string planted = R"({"protocol_version":1,"operation_id":"x","baseline_files":[]})";
  const fs::path manifest = dir.write("outside/transaction.json", planted);
  const fs::path transaction = root / ".tarvix/runtime/transactions/planted";
  fs::create_directories(transaction / "backup");
  fs::create_symlink(manifest, transaction / "transaction.json");

  const Finished status = run_tarvix({"big", "status", root.string()});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_TRUE(status.err.starts_with("recovery could not use " + transaction.string() +
                                     ": its manifest transaction.json leads outside the project, never followed; "
                                     "moved it into the quarantine folder as " +
                                     (root / ".tarvix/runtime/quarantine/planted").string()))
      << status.err;
  EXPECT_TRUE(fs::is_symlink(root / ".tarvix/runtime/quarantine/planted/transaction.json"));
  EXPECT_EQ(read_whole_file(manifest), planted);
  EXPECT_EQ(read_whole_file(root / "inputs/plates.json"), "[]");
}

// A transaction manifest's path holding terminal control characters reaches the terminal escaped.
TEST(ProjectDoorProcess, ARecordedPathIsShownEscapedNeverRaw) {
  ScratchDir dir;
  dir.write("p/tarvix.json", kPlainProject);
  const fs::path root = fs::canonical(dir.path()) / "p";
  dir.write("p/.tarvix/runtime/transactions/planted/transaction.json",
            R"({"protocol_version":1,"operation_id":"x","baseline_files":["../a\u001b[2J\rX"]})");
  fs::create_directories(root / ".tarvix/runtime/transactions/planted/backup");
  const Finished status = run_tarvix({"big", "status", root.string()});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.err.find(R"(names an unsafe transaction recovery path: "../a\u{1b}[2J\rX")"), std::string::npos) << status.err;
  EXPECT_EQ(status.err.find_first_of("\x1b\r"), std::string::npos) << status.err;
}

// Initializes a project at `root` and turns its "qc", "scores" and "exports" folders into links to
// folders beside them inside the project, spelled as `links` gives ("{root}" stands for the root).
void init_with_linked_folders(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& links) {
  ASSERT_EQ(run_tarvix({"big", "init", root.string(), "--phenotype", "size"}).code, 0);
  for (const auto& [folder, target] : links) {
    if (fs::exists(root / folder)) fs::rename(root / folder, root / (folder + "_real"));
    fs::create_directories(root / (folder + "_real"));
    std::string spelled = target;
    if (const auto at = spelled.find("{root}"); at != std::string::npos) spelled.replace(at, 6, root.string());
    fs::create_directory_symlink(spelled, root / folder);
  }
}

std::string road_step(const std::vector<std::string>& words, const tarvix::testing::RunOptions& options) {
  const Finished run = run_tarvix(words, options);
  return run.code == 0 ? "ok" : ::testing::PrintToString(words) + ": " + run.err;
}

TEST(ProjectDoorProcess, TheWholeRoadFollowsLinksThatStayInsideWithOpenat2AndWithTheWalk) {
  const std::string manifest = (tarvix::project::testing_support::sample_screen_folder() / "manifest.csv").string();
  const struct {
    tarvix::testing::RunOptions options;
    std::vector<std::pair<std::string, std::string>> links;  // absolute, climbing and relative in turn
  } roads[] = {
      {{}, {{"qc", "{root}/qc_real"}, {"scores", "../p/scores_real"}, {"exports", "exports_real"}}},
      {tarvix::testing::under_strace_injecting("openat2:error=ENOSYS"),
       {{"qc", "../p/sub/../qc_real"}, {"scores", "scores_real"}, {"exports", "{root}/exports_real"}}},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.options.run_under.empty() ? "openat2" : "walk");
    ScratchDir dir;
    const fs::path root = fs::canonical(dir.path()) / "p";
    init_with_linked_folders(root, road.links);
    fs::create_directories(root / "sub");
    const std::string project = root.string();
    const std::string decision = project + "/qc/thresholds.json";
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"big", "prepare", project, "--manifest", manifest},
             {"big", "run", project},
             {"big", "thresholds", project},
             {"big", "thresholds", project, "--apply", decision},
             {"big", "import-gene-maps", project, "--input-directory",
              (tarvix::project::testing_support::sample_screen_folder() / "gene-maps").string(), "--yes"},
             {"big", "run", project},
             {"big", "status", project},
             {"big", "check", project, "--deep"},
             {"big", "export", "quorvane", project},
             {"big", "export", "table", project, "qc/threshold-suggestions.tarvixt", project + "/exports/t.csv"},
         }) {
      // The review writes a blank decision; the user fills it in before the approval.
      if (words.size() == 5 && words[3] == "--apply") std::ofstream(decision) << "{\"mean_p_min\": 0.25}\n";
      EXPECT_EQ(road_step(words, road.options), "ok");
    }
    EXPECT_TRUE(fs::exists(root / "qc_real/threshold-suggestions.tarvixt"));
    EXPECT_FALSE(files_below(root / "scores_real").empty());
    EXPECT_EQ(files_below(root / "exports_real").size(), 7u);
    for (const char* folder : {"qc", "scores", "exports"}) EXPECT_TRUE(fs::is_symlink(root / folder)) << folder;
  }
}

// openat2 answers EAGAIN when it resolves ".." while anything on the machine is renamed: a second
// process renames a file of its own in a loop, and every status beside it succeeds.
TEST(ProjectDoorProcess, StatusBesideARenamingProcessAlwaysSucceeds) {
  ScratchDir dir;
  const fs::path root = fs::canonical(dir.path()) / "p";
  init_with_linked_folders(root, {{"qc", "sub/../qc_real"}});
  fs::create_directories(root / "sub");
  ASSERT_EQ(run_tarvix({"big", "prepare", root.string(), "--manifest",
                        (tarvix::project::testing_support::sample_screen_folder() / "manifest.csv").string()})
                .code,
            0);
  ASSERT_EQ(run_tarvix({"big", "run", root.string()}).code, 0);
  const fs::path renamed = dir.write("elsewhere/a", "");
  const pid_t renamer = ::fork();
  if (renamer == 0) {
    const fs::path other = renamed.parent_path() / "b";
    while (true) {
      ::rename(renamed.c_str(), other.c_str());
      ::rename(other.c_str(), renamed.c_str());
    }
  }
  int failed = 0;
  std::string last_error;
  for (int round = 0; round < 10; ++round) {
    const Finished status = run_tarvix({"big", "status", root.string()});
    if (status.code != 0) {
      ++failed;
      last_error = status.err;
    }
  }
  ::kill(renamer, SIGKILL);
  ::waitpid(renamer, nullptr, 0);
  EXPECT_EQ(failed, 0) << last_error;
  // openat2 answering EAGAIN every time: the door falls back to its walk.
  const Finished injected =
      run_tarvix({"big", "status", root.string()}, tarvix::testing::under_strace_injecting("openat2:error=EAGAIN"));
  EXPECT_EQ(injected.code, 0) << injected.err;
}

// The README's layout, the screen inside the project: while normalize imports the plate files,
// their folder is swapped for a link to an outside copy (each file one comment line longer). The stage
// fails, and no record of the project holds a hash of the outside bytes.
TEST(ProjectDoorProcess, PlatesSwappedForAnOutsideCopyWhileTheyAreReadAreNeverCommitted) {
  ScratchDir dir;
  const fs::path scratch = fs::canonical(dir.path());
  const fs::path root = scratch / "p";
  ASSERT_EQ(run_tarvix({"big", "init", root.string(), "--phenotype", "size"}).code, 0);
  fs::copy(tarvix::project::testing_support::sample_screen_folder(), root / "screen", fs::copy_options::recursive);
  ASSERT_EQ(run_tarvix({"big", "prepare", root.string(), "--manifest", (root / "screen/manifest.csv").string()}).code, 0);
  const fs::path copy = scratch / "outside-plates";
  fs::create_directories(copy);
  std::vector<std::string> outside_hashes;
  for (const auto& entry : fs::directory_iterator(root / "screen/plates")) {
    const std::string bytes = "# copied\n" + read_whole_file(entry.path());
    std::ofstream(copy / entry.path().filename(), std::ios::binary) << bytes;
    outside_hashes.push_back(tarvix::platform::sha256_hex(bytes));
  }

  const fs::path paused = scratch / "paused";
  const fs::path resume = scratch / "resume";
  DriverProcess normalize(root, {"force-normalize-paused:" + paused.string() + ":" + resume.string()},
                          scratch / "driver.err");
  ASSERT_TRUE(normalize.wait_for(paused));
  fs::rename(root / "screen/plates", scratch / "held-plates");
  fs::create_directory_symlink(copy, root / "screen/plates");
  std::ofstream(resume) << "x";
  EXPECT_NE(normalize.wait_exit(), 0) << "normalize committed with its plates swapped";
  EXPECT_NE(read_whole_file(scratch / "driver.err").find("leads outside the project"), std::string::npos)
      << read_whole_file(scratch / "driver.err");

  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().string().find("/screen/") != std::string::npos) continue;
    const std::string bytes = read_whole_file(entry.path());
    for (const std::string& hash : outside_hashes)
      EXPECT_EQ(bytes.find(hash), std::string::npos) << entry.path() << " holds the hash of an outside copy";
  }
}

}  // namespace
}  // namespace project_door_process_test
