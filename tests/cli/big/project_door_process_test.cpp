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
#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/door_testing.hpp"
#include "platform/sha256.hpp"
#include "tests/cli/big/forked_command.hpp"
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
  EXPECT_NE(status.err.find(R"(names an unsafe transaction recovery path: ../a$'\x1b'[2J$'\x0d'X)"), std::string::npos) << status.err;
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

// `bytes` with every `from` replaced by `to`.
std::string replaced(std::string bytes, const std::string& from, const std::string& to) {
  for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()))
    bytes.replace(at, from.size(), to);
  return bytes;
}

// An outside copy of `inside` (a file, or a folder of files), each file's bytes changed by `change`;
// the hashes of the copied files are added to `hashes`.
void copy_changed(const fs::path& inside, const fs::path& copy, const std::function<std::string(std::string)>& change,
                  std::vector<std::string>& hashes) {
  const auto write = [&](const fs::path& from, const fs::path& to) {
    const std::string bytes = change(read_whole_file(from));
    std::ofstream(to, std::ios::binary) << bytes;
    hashes.push_back(tarvix::platform::sha256_hex(bytes));
  };
  if (!fs::is_directory(inside)) return write(inside, copy);
  fs::create_directories(copy);
  for (const auto& entry : fs::directory_iterator(inside)) write(entry.path(), copy / entry.path().filename());
}

const auto kStrains = [](std::string bytes) { return replaced(std::move(bytes), "PA0", "PX9"); };
const auto kCommented = [](std::string bytes) { return "# copied\n" + bytes; };
const auto kLastRowDropped = [](std::string bytes) {
  bytes.pop_back();
  return bytes.substr(0, bytes.rfind('\n') + 1);
};

// A command held between where it entered an input and where it reads it.
struct SwapRow {
  const char* site;
  std::vector<std::string> before;  // run first, untouched
  std::string swapped;  // below the screen's base; empty: the plate file the pause reached
  const char* point;    // where the command is held: its first such point, or the one reached for `swapped`
  std::function<std::string(std::string)> change;
  std::vector<std::string> words;
  // Exchanged for a changed copy beside it (a real folder the door follows) rather than for a link
  // to an outside one.
  bool for_a_copy_beside = false;
};

// Runs `row` on the project at `root` in a forked child, holding it at the row's point while the
// entered file or folder (below `base`) is exchanged for a link to an outside copy with other bytes
// (or for such a copy beside it), then judges the project: it holds none of the copy's bytes, and a
// failure names the path.
void run_swapped(const SwapRow& row, const fs::path& root, const fs::path& base, const fs::path& scratch,
                 std::vector<std::string>& outside_hashes) {
  SCOPED_TRACE(row.site);
  const std::string project = root.string();
  if (!row.before.empty()) {
    ASSERT_EQ(run_tarvix(row.before).code, 0);
  }
  const fs::path marks = scratch / "marks" / row.site;
  fs::create_directories(marks);
  const fs::path paused = marks / "paused", go = marks / "go";
  const std::string typed = row.swapped.empty() ? std::string() : (base / row.swapped).string();
  // Every thread that reaches the point waits; the first tells the test the path it concerns.
  std::atomic<bool> told{false};
  tarvix::testing::ForkedCommand held(row.words, [&] {
    tarvix::platform::set_door_call_pause_for_testing([&](std::string_view point, const std::string& path) {
      if (point != row.point || fs::exists(go)) return;
      if (point == std::string_view("input-entered") && path != typed) return;
      if (!told.exchange(true)) {
        std::ofstream(marks / "telling") << path;
        fs::rename(marks / "telling", paused);
      }
      while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  }, marks);
  ASSERT_TRUE(tarvix::testing::wait_until([&] { return fs::exists(paused) || held.ended(); }));
  ASSERT_TRUE(fs::exists(paused)) << held.wait().err;
  const fs::path swapped = row.swapped.empty() ? fs::path(read_whole_file(paused)) : base / row.swapped;
  const fs::path link = swapped.parent_path() / ".swap-link";
  if (row.for_a_copy_beside) {
    copy_changed(swapped, link, row.change, outside_hashes);
  } else {
    const fs::path copy = scratch / "outside" / row.site / swapped.filename();
    fs::create_directories(copy.parent_path());
    copy_changed(swapped, copy, row.change, outside_hashes);
    fs::create_symlink(copy, link);
  }
  ASSERT_EQ(::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
  std::ofstream(go).put('x');
  const tarvix::testing::ForkedEnd end = held.wait();
  // The entered place back from under the link's name, over whatever stands there now (the link, or
  // what a rollback put in its place).
  fs::remove_all(swapped);
  fs::rename(link, swapped);
  // The project as it was before the row, whatever the command's rollback left for the next one.
  EXPECT_EQ(run_tarvix({"big", "status", project}).code, 0);
  // A failure names the path, in the command's own error rather than only in what its rollback says.
  if (end.code != 0) {
    std::istringstream lines(end.err);
    bool named = false;
    for (std::string line; std::getline(lines, line);)
      named = named || (!line.starts_with("rolling the project back failed") && line.find(swapped.string()) != std::string::npos);
    EXPECT_TRUE(named) << end.err;
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().string().starts_with(project + "/screen/")) continue;
    const std::string bytes = read_whole_file(entry.path());
    EXPECT_EQ(bytes.find("PX9"), std::string::npos) << entry.path() << " holds outside strains";
    EXPECT_EQ(bytes.find("0.0123"), std::string::npos) << entry.path() << " holds the outside decision";
    for (const std::string& hash : outside_hashes)
      EXPECT_EQ(bytes.find(hash), std::string::npos) << entry.path() << " holds the hash of an outside copy";
  }
}

// The README's layout with the screen inside the project, prepared.
// Each row holds a command, in a forked child, at a point between where it entered an input and where
// it reads it, while the entered file or folder is exchanged for a link to an outside copy with other
// bytes. No row commits the outside bytes: the command reads what it entered, or fails naming the path.
TEST(ProjectDoorProcessDeathTest, AnInputSwappedForAnOutsideCopyAfterItWasEnteredIsNeverRead) {
  ScratchDir dir;
  const fs::path scratch = fs::canonical(dir.path());
  const fs::path root = scratch / "p";
  const std::string project = root.string();
  ASSERT_EQ(run_tarvix({"big", "init", project, "--phenotype", "size"}).code, 0);
  fs::copy(tarvix::project::testing_support::sample_screen_folder(), root / "screen", fs::copy_options::recursive);
  std::ofstream(root / "screen/decision.json") << "{\"mean_p_min\": 0.25}\n";
  ASSERT_EQ(run_tarvix({"big", "prepare", project, "--manifest", project + "/screen/manifest.csv"}).code, 0);

  const auto decision = [](std::string bytes) { return replaced(std::move(bytes), "0.25", "0.0123"); };
  const std::string regex = "(?P<condition>[^_]+)__(?P<source_plate>[^_]+)__(?P<batch>[^_]+)__(?P<replicate>[^_]+)";
  const std::vector<std::string> none;
  const SwapRow rows[] = {
      {"plates folder", none, "screen/plates", "read plate file", kCommented, {"--force", "big", "normalize", project}},
      {"plate file", none, "", "read plate file", kCommented, {"--force", "big", "normalize", project}},
      {"decision file", {"big", "run", project}, "screen/decision.json", "input-entered", decision,
       {"big", "thresholds", project, "--apply", project + "/screen/decision.json"}},
      {"gene-map folder", none, "screen/gene-maps", "lock", kStrains,
       {"--force", "big", "import-gene-maps", project, "--input-directory", project + "/screen/gene-maps", "--yes"}},
      {"gene-map table", none, "screen/gene-maps/SP01.csv", "lock", kStrains,
       {"--force", "big", "import-gene-maps", project, "--input-directory", project + "/screen/gene-maps", "--yes"}},
      // Between the pass that finds and checks the tables and the one that imports them.
      {"gene-map folder between passes", none, "screen/gene-maps", "lock", kStrains,
       {"--force", "big", "import-gene-maps", project, "--input-directory", project + "/screen/gene-maps", "--yes"},
       true},
      {"cluster table", none, "screen/clusters.csv", "input-entered", kStrains,
       {"--force", "big", "import-clusters", project, project + "/screen/clusters.csv"}},
      {"manifest", none, "screen/manifest.csv", "input-entered", kLastRowDropped,
       {"--force", "big", "prepare", project, "--manifest", project + "/screen/manifest.csv"}},
      {"prepare input folder", none, "screen/plates", "input-entered", kCommented,
       {"--force", "big", "prepare", project, "--input", project + "/screen/plates", "--filename-regex", regex}},
  };
  std::vector<std::string> outside_hashes;
  for (const SwapRow& row : rows) run_swapped(row, root, root, scratch, outside_hashes);
}

// The README's own layout: the screen beside the project, outside it. An input outside is entered
// once as well, and held: the folder or file swapped for a link to another one after it was entered
// is never read through the link, and no mix of the two is committed.
TEST(ProjectDoorProcessDeathTest, AnInputOutsideTheProjectSwappedAfterItWasEnteredIsNeverRead) {
  ScratchDir dir;
  const fs::path scratch = fs::canonical(dir.path());
  const fs::path root = scratch / "p", screen = scratch / "screen";
  const std::string project = root.string();
  ASSERT_EQ(run_tarvix({"big", "init", project, "--phenotype", "size"}).code, 0);
  fs::copy(tarvix::project::testing_support::sample_screen_folder(), screen, fs::copy_options::recursive);
  const std::string manifest = (screen / "manifest.csv").string(), gene_maps = (screen / "gene-maps").string();
  ASSERT_EQ(run_tarvix({"big", "prepare", project, "--manifest", manifest}).code, 0);
  // A second project prepared from the same screen, for a run that has yet to read its plates.
  const fs::path unrun = scratch / "q";
  ASSERT_EQ(run_tarvix({"big", "init", unrun.string(), "--phenotype", "size"}).code, 0);
  ASSERT_EQ(run_tarvix({"big", "prepare", unrun.string(), "--manifest", manifest}).code, 0);

  const std::vector<std::string> none;
  const std::pair<fs::path, SwapRow> rows[] = {
      {root,
       {"gene-map folder", none, "gene-maps", "input-entered", kStrains,
        {"--force", "big", "import-gene-maps", project, "--input-directory", gene_maps, "--yes"}}},
      {root, {"plates folder", none, "plates", "read plate file", kCommented, {"big", "run", project}}},
      // Held after the run first looked at the plates folder (to tell whether the plates changed).
      {unrun, {"plates folder after the first look", none, "plates", "read plate list", kCommented, {"big", "run", unrun.string()}}},
      {root,
       {"cluster table", none, "clusters.csv", "input-entered", kStrains,
        {"--force", "big", "import-clusters", project, (screen / "clusters.csv").string()}}},
      {root,
       {"manifest", none, "manifest.csv", "input-entered", kLastRowDropped,
        {"--force", "big", "prepare", project, "--manifest", manifest}}},
  };
  std::vector<std::string> outside_hashes;
  for (const auto& [project_root, row] : rows) run_swapped(row, project_root, screen, scratch, outside_hashes);
}

}  // namespace
}  // namespace project_door_process_test
