// Recovery killed part way, with real processes: the driver leaves an abandoned transaction, `big
// status` runs its recovery in a forked child until a chosen move into quarantine and is killed there,
// and the next `big status` of the built program must name every file an earlier recovery moved and
// never named. Also the runtime records' temporary files a killed write leaves behind.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "platform/door_testing.hpp"
#include "project/runtime/transaction.hpp"
#include "tests/cli/big/forked_command.hpp"
#include "tests/cli/big/screen_copies.hpp"
#include "tests/project/runtime/driver_process.hpp"
#include "tests/project/runtime/project_tree.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace recovery_kill_test {
namespace {

namespace fs = std::filesystem;
using tarvix::cli::big::screen_copies::copy_whole;
using tarvix::testing::DriverProcess;
using tarvix::testing::Finished;
using tarvix::testing::ForkedCommand;
using tarvix::testing::read_whole_file;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;

constexpr const char* kPlainProject = R"({"phenotype":"size","profile":"quorvane_compatible_v1"})";

// The lines of a file, without their line feeds.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether a transaction other than a commit's leftover lies in the project's runtime folder.
bool holds_open_transaction(const fs::path& root) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(root / ".tarvix/runtime/transactions", ignored))
    if (entry.path().extension() != ".committed") return true;
  return false;
}

// Death tests run before every other test, while the process has a single thread to fork.
class RecoveryKillDeathTest : public ::testing::Test {
 protected:
  RecoveryKillDeathTest() { dir.write("p/tarvix.json", kPlainProject); }
  ~RecoveryKillDeathTest() override { tarvix::platform::set_door_call_pause_for_testing({}); }

  fs::path root() const { return fs::canonical(dir.path() / "p"); }
  fs::path quarantine() const { return root() / ".tarvix/runtime/quarantine"; }

  // Runs the driver with `steps` after starting an operation until it reaches the marker, then kills it.
  void kill_driver(std::vector<std::string> steps) {
    const fs::path held = dir.path() / "held";
    fs::remove(held);
    steps.insert(steps.begin(), "start:normalize");
    steps.push_back("mark:" + held.string());
    steps.push_back("hold");
    DriverProcess driver(root(), steps, dir.path() / "driver.err");
    ASSERT_TRUE(driver.wait_for(held)) << driver.error_text();
    driver.kill_now();
  }

  // `big status` in a child killed right after the recovery's first move into quarantine.
  void kill_status_after_its_first_move() {
    ForkedCommand status({"big", "status", root().string()}, [] {
      tarvix::platform::set_door_call_pause_for_testing([](std::string_view point, const std::string&) {
        if (point == "quarantine-moved") ::raise(SIGKILL);
      });
    }, dir.path());
    EXPECT_EQ(status.wait().signal, SIGKILL);
  }

  ScratchDir dir;
};

TEST_F(RecoveryKillDeathTest, FilesMovedByAKilledRecoveryAreNamedByTheNext) {
  kill_driver({"begin", "write:one.txt=" + std::string(500, '1'), "write:two.txt=" + std::string(900, '2'),
               "write:three.txt=" + std::string(900, '3')});
  const fs::path transactions = root() / ".tarvix/runtime/transactions";
  const fs::path kept = quarantine() / fs::directory_iterator(transactions)->path().filename();
  kill_status_after_its_first_move();
  std::vector<std::string> moved_first;
  for (const auto& entry : fs::directory_iterator(kept)) moved_first.push_back(entry.path().string());
  ASSERT_EQ(moved_first.size(), 1u);

  // The earlier move first, then the two this recovery makes.
  const Finished status = run_tarvix({"big", "status", root().string()});
  ASSERT_EQ(status.code, 0) << status.err;
  const std::string named = "moved 3 file(s) that are not part of the restored project state into the quarantine folder " +
                            kept.string() + " (2300 bytes): " + moved_first.front() + ", ";
  EXPECT_TRUE(status.err.starts_with(
      "restored 1 abandoned operation transaction(s) to the last committed project state\n" + named))
      << status.err;
  for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
    EXPECT_NE(status.err.find((kept / name).string()), std::string::npos) << name;
    EXPECT_FALSE(fs::exists(root() / name)) << name;
  }
  EXPECT_EQ(std::count(status.err.begin(), status.err.end(), '\n'), 2) << status.err;

  // The quarantine keeps the full list of what it holds; once named, nothing is named again.
  const std::vector<std::string> listed = lines_of(quarantine() / "contents.txt");
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed.front(), "tarvix quarantine list 1");
  for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
    const std::string bytes = std::string_view(name) == "one.txt" ? "500" : "900";
    const std::string line = "file\t" + bytes + "\t" + kept.filename().string() + "/" + name + "\t" + name;
    EXPECT_NE(std::find(listed.begin(), listed.end(), line), listed.end()) << line;
  }
  EXPECT_EQ(run_tarvix({"big", "status", root().string()}).err, "");
  EXPECT_FALSE(fs::exists(quarantine() / "unreported.txt"));
}

// The transaction folder of an opening killed before its manifest, moved into quarantine by a
// recovery killed before it could say so: the next command names it, although no transaction is left.
TEST_F(RecoveryKillDeathTest, AFolderMovedByAKilledRecoveryIsNamedByTheNextCommand) {
  dir.write("p/inputs/plates.json", "[]");
  const fs::path held = dir.path() / "held";
  {
    DriverProcess driver(root(), {"start:normalize", "crash-at:backup-file:" + held.string(), "begin"},
                         dir.path() / "driver.err");
    ASSERT_TRUE(driver.wait_for(held));
    driver.kill_now();
  }
  const fs::path transactions = root() / ".tarvix/runtime/transactions";
  const fs::path unopened = fs::directory_iterator(transactions)->path();
  kill_status_after_its_first_move();
  EXPECT_TRUE(fs::is_empty(transactions));
  const fs::path kept = quarantine() / unopened.filename();
  ASSERT_TRUE(fs::exists(kept / "backup"));

  const std::string named = "moved the transaction folder " + unopened.string() +
                            " without a manifest, left by an operation that stopped before it changed the project, "
                            "into the quarantine folder " + kept.string() +
                            " (2 bytes); the project needs nothing in the quarantine folder: its content can be "
                            "removed once you have reviewed it\n";
  EXPECT_EQ(run_tarvix({"big", "status", root().string()}).err, named);
  EXPECT_EQ(run_tarvix({"big", "status", root().string()}).err, "");
  EXPECT_EQ(lines_of(quarantine() / "contents.txt"),
            (std::vector<std::string>{"tarvix quarantine list 1",
                                      "folder\t2\t" + unopened.filename().string() + "\t.tarvix/runtime/transactions/" +
                                          unopened.filename().string()}));
}

// A warning that names only the first twenty moved files says where the full list is, and that the
// folder may go once reviewed.
TEST_F(RecoveryKillDeathTest, AShortenedWarningPointsToTheFullList) {
  std::vector<std::string> steps{"begin"};
  for (int i = 0; i < 25; ++i) steps.push_back("write:stray/" + std::to_string(100 + i) + ".txt=x");
  kill_driver(steps);
  const Finished status = run_tarvix({"big", "status", root().string()});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_TRUE(status.err.ends_with(", and 5 more (the full list is in " + (quarantine() / "contents.txt").string() +
                                   "); the project needs nothing in the quarantine folder: its content can be "
                                   "removed once you have reviewed it\n"))
      << status.err;
  EXPECT_EQ(lines_of(quarantine() / "contents.txt").size(), 26u);
}

// A warning that could not be written names nothing: standard error on a full device or closed, the
// command fails, and the moves it could not name wait for the next command, which names them. So in a
// mutating command, whose operation names them again: one that fails (its failed event writes the
// warnings) and one that completes (its outcome report writes them).
TEST_F(RecoveryKillDeathTest, AMoveWhoseWarningCouldNotBeWrittenIsNamedByTheNextCommand) {
  // Every case starts from the same abandoned transaction: the driver leaves it once, and a whole copy
  // (links and modification times kept) puts it back at the same path before each case.
  kill_driver({"begin", "write:stray.txt=" + std::string(40, 's')});
  const fs::path project = dir.path() / "p", abandoned = dir.path() / "abandoned";
  copy_whole(project, abandoned);
  for (const std::string subcommand : {"status", "normalize", "run"}) {
    for (const std::string redirect : {"2>/dev/full", "2>&-"}) {
      SCOPED_TRACE(subcommand + " " + redirect);
      fs::remove_all(project);
      copy_whole(abandoned, project);
      const std::string command = std::string("'") + tarvix::testing::tarvix_program() + "' big " + subcommand + " '" +
                                  root().string() + "' >/dev/null " + redirect;
      const int status = std::system(command.c_str());
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 1);
      EXPECT_TRUE(fs::exists(quarantine() / "unreported.txt"));
      const Finished next = run_tarvix({"big", "status", root().string()});
      EXPECT_EQ(next.code, 0) << next.err;
      EXPECT_NE(next.err.find("stray.txt"), std::string::npos) << next.err;
      EXPECT_FALSE(fs::exists(quarantine() / "unreported.txt"));
    }
  }
}

// `big init` killed at each of its folder creations, renames and removals, and while each of its files
// is made and filled under its temporary name, then run again with the same words: the project is there, as a fresh creation makes it, with no transaction left open. Killed
// after its commit, the creation is complete, and the second one refuses it without changing anything.
TEST_F(RecoveryKillDeathTest, AKilledInitIsResumedByRunningItAgain) {
  const std::string fresh = [&] {
    const fs::path target = dir.path() / "fresh";
    EXPECT_EQ(run_tarvix({"big", "init", target.string(), "--phenotype", "size"}).code, 0);
    return read_whole_file(target / "tarvix.json");
  }();
  bool finished = false;
  for (int stop = 1; !finished && stop < 200; ++stop) {
    SCOPED_TRACE(stop);
    const fs::path target = dir.path() / ("init-" + std::to_string(stop));
    const std::vector<std::string> words{"big", "init", target.string(), "--phenotype", "size"};
    ForkedCommand killed(words, [stop] {
      tarvix::platform::set_door_call_pause_for_testing(
          [stop, calls = 0](std::string_view call, const std::string&) mutable {
            const bool counted = call == "mkdir" || call == "rename" || call == "unlink" || call == "rmdir" ||
                                 call == "temporary-created" || call == "temporary-write";
            if (counted && ++calls == stop) ::raise(SIGKILL);
          });
    }, dir.path());
    const auto end = killed.wait();
    finished = end.signal == 0;
    if (finished) {
      ASSERT_EQ(end.code, 0) << end.err;
    }
    // Killed after its commit, the creation is done and a second one refuses; before, it resumes.
    const bool committed = fs::exists(target / "tarvix.json") && !holds_open_transaction(target);
    const Finished again = run_tarvix(words);
    if (!finished && !committed) {
      EXPECT_EQ(again.code, 0) << again.err;
    } else {
      EXPECT_EQ(again.code, 1) << again.err;
      for (const char* folder : {"artifacts", "comparison", "inputs", "provenance", "qc", "scores"})
        EXPECT_TRUE(fs::is_directory(target / folder)) << folder;
    }
    EXPECT_EQ(read_whole_file(target / "tarvix.json"), fresh);
    EXPECT_FALSE(holds_open_transaction(target));
    fs::remove_all(target);
    // Past its commit a killed creation has nothing left to resume.
    finished = finished || committed;
  }
  EXPECT_TRUE(finished);
}

// Whatever the runtime folder holds, recovery ends: what it cannot put back (a link in a backup, a
// manifest it cannot read or whose names no system call would see, a transactions folder linked out of
// the project or that is no folder) goes into quarantine and is named with the project files it could not restore, so that
// after `big repair` both `status` and `check --deep` pass; nothing outside the project is read through,
// moved or changed. Each row spoils the same killed transaction, which backed up "qc/thresholds.json" and
// wrote "stray.txt".
TEST_F(RecoveryKillDeathTest, RecoveryEndsWhateverTheRuntimeFolderHolds) {
  dir.write("p/qc/thresholds.json", "{}\n");
  // The operation rewrites the decision file (with the same bytes), so that its rollback needs the backup.
  kill_driver({"begin", "write:stray.txt=stray", "write:qc/thresholds.json={}\n"});
  const fs::path project = dir.path() / "p", killed = dir.path() / "killed", outside = dir.path() / "outside";
  copy_whole(project, killed);
  const fs::path transactions = root() / ".tarvix/runtime/transactions";
  const std::string id = fs::directory_iterator(transactions)->path().filename().string();
  const fs::path transaction = transactions / id, kept = quarantine() / id;
  const fs::path thresholds = root() / "qc/thresholds.json";
  const std::string unreadable = "recovery could not use " + transaction.string() + ": its manifest transaction.json ";
  const std::string not_restored = "; the project files it held backups of were not restored and stay as the "
                                   "interrupted operation left them: qc/thresholds.json, tarvix.json; their earlier "
                                   "content is in " + (kept / "backup").string() + ": check them, and run `tarvix big "
                                   "check --deep` on the project\n";
  const auto manifest_naming = [](const std::string& name) {
    return R"({"protocol_version":1,"operation_id":"x","baseline_files":["qc/thresholds.json",")" + name + R"("]})";
  };
  const struct {
    const char* row;
    std::function<void()> spoil;
    std::vector<std::string> named;  // what repair's warnings say
  } rows[] = {
      {"a link in the backup",
       [&] {
         fs::remove(transaction / "backup/qc/thresholds.json");
         fs::create_symlink(outside / "decision.json", transaction / "backup/qc/thresholds.json");
       },
       {"could not restore " + thresholds.string() + ": its backup " +
            (transaction / "backup/qc/thresholds.json").string() +
            " is a symbolic link, moved into the quarantine folder as " +
            (quarantine() / (id + ".backup/qc/thresholds.json")).string() +
            "; the file stays as the interrupted operation left it: check that it holds what you expect, and run "
            "`tarvix big check --deep` on the project\n",
        "moved 1 file(s) that are not part of the restored project state into the quarantine folder " +
            kept.string() + " (5 bytes): " + (kept / "stray.txt").string()}},
      {"a manifest that cannot be read",
       [&] { dir.write(transaction / "transaction.json", R"({"protocol_version":1,)"); },
       {unreadable + "cannot be read: ", "; moved it into the quarantine folder as " + kept.string(), not_restored}},
      {"a manifest naming a NUL byte",
       [&] { dir.write(transaction / "transaction.json", manifest_naming("qc/x\\u0000y")); },
       {unreadable + R"(names an unsafe transaction recovery path: qc/x$'\x00'y; moved it)", not_restored}},
      {"a manifest naming invalid UTF-8",
       [&] { dir.write(transaction / "transaction.json", manifest_naming("qc/x\xffy")); },
       {unreadable + "cannot be read: ", not_restored}},
      {"a transactions folder linked out of the project",
       [&] {
         fs::rename(transactions, outside / "transactions");
         fs::create_directory_symlink(outside / "transactions", transactions);
       },
       {"recovery could not use " + transactions.string() +
        ": it is a symbolic link leading out of the project, never followed; moved it into the quarantine folder as " +
        (quarantine() / "transactions").string() + " (0 bytes); run `tarvix big check --deep` on the project\n"}},
      {"a transactions folder that is a file",
       [&] {
         fs::remove_all(transactions);
         dir.write(transactions, "planted");
       },
       {"recovery could not use " + transactions.string() + ": it is not a folder; moved it into the quarantine "
        "folder as " + (quarantine() / "transactions").string() + " (7 bytes); run `tarvix big check --deep` on the "
        "project\n"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    fs::remove_all(project);
    fs::remove_all(outside);
    copy_whole(killed, project);
    dir.write(outside / "decision.json", "{\"mean_p_min\": 0.5}\n");
    row.spoil();
    const auto untouched = tarvix::testing::picture_project(outside);

    const Finished repair = run_tarvix({"big", "repair", root().string()});
    EXPECT_EQ(repair.code, 0) << repair.err;
    for (const std::string& text : row.named) EXPECT_NE(repair.err.find(text), std::string::npos) << text << "\n" << repair.err;
    const Finished status = run_tarvix({"big", "status", root().string()});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(status.err, "");
    const Finished check = run_tarvix({"big", "check", root().string(), "--deep"});
    EXPECT_EQ(check.code, 0) << check.err;
    EXPECT_EQ(check.out, "project check passed: " + root().string() + "\n");
    EXPECT_FALSE(holds_open_transaction(root()));
    EXPECT_EQ(read_whole_file(thresholds), "{}\n");
    EXPECT_EQ(tarvix::testing::picture_project(outside), untouched);
  }
}

// A recovery killed right after it set aside a backup it could not use: the next one names that backup as
// set aside, with where it lies, never as missing, and never calls the only copy of the earlier file
// removable.
TEST_F(RecoveryKillDeathTest, ABackupSetAsideByAKilledRecoveryIsNamedAsSetAside) {
  dir.write("p/qc/thresholds.json", "{}\n");
  kill_driver({"begin", "write:qc/thresholds.json={\"mean_p_min\": 0.3}\n"});
  const fs::path transaction = fs::directory_iterator(root() / ".tarvix/runtime/transactions")->path();
  const fs::path backup = transaction / "backup/qc/thresholds.json";
  fs::remove(backup);
  fs::create_symlink(dir.path() / "elsewhere.json", backup);
  kill_status_after_its_first_move();
  const fs::path aside = quarantine() / (transaction.filename().string() + ".backup/qc/thresholds.json");
  ASSERT_TRUE(fs::is_symlink(aside));

  const Finished status = run_tarvix({"big", "status", root().string()});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.err.find("could not restore " + (root() / "qc/thresholds.json").string() + ": its backup " +
                            backup.string() + " could not be used and was set aside by an earlier recovery, moved "
                            "into the quarantine folder as " + aside.string() + "; the file stays as the interrupted "
                            "operation left it"),
            std::string::npos)
      << status.err;
  EXPECT_EQ(status.err.find("is missing"), std::string::npos) << status.err;
  EXPECT_EQ(status.err.find("can be removed"), std::string::npos) << status.err;
  EXPECT_FALSE(holds_open_transaction(root()));
  EXPECT_EQ(run_tarvix({"big", "status", root().string()}).err, "");
}

// An atomic write of a runtime record killed before its rename leaves its temporary file; the next
// command's recovery removes it, while a write that is still going on keeps its own.
TEST_F(RecoveryKillDeathTest, HalfWrittenRuntimeRecordsAreRemovedByTheNextRecovery) {
  const fs::path runtime = root() / ".tarvix/runtime";
  fs::create_directories(runtime);
  EXPECT_EXIT(
      {
        auto file = tarvix::platform::AtomicFile::create(tarvix::platform::Location::outside((runtime / "active.json").native()),
                                                         {tarvix::platform::ExistingTarget::replace});
        if (!file || file->write(std::vector<std::uint8_t>(100, 'x'))) std::_Exit(1);
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  std::vector<fs::path> abandoned;
  for (const auto& entry : fs::directory_iterator(runtime)) abandoned.push_back(entry.path());
  ASSERT_EQ(abandoned.size(), 1u);
  auto live = tarvix::platform::AtomicFile::create(tarvix::platform::Location::outside((runtime / "last-operation.json").native()),
                                                  {tarvix::platform::ExistingTarget::replace});
  ASSERT_TRUE(live);

  const Finished status = run_tarvix({"big", "status", root().string()});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.err, "");
  EXPECT_FALSE(fs::exists(abandoned.front()));
  EXPECT_TRUE(fs::exists(live->temporary_path()));
  ASSERT_TRUE(live->commit());
  EXPECT_TRUE(fs::exists(runtime / "last-operation.json"));
}

}  // namespace
}  // namespace recovery_kill_test
