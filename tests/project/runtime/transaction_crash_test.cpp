// Crash recovery with real processes: the driver opens a transaction, changes project files and is
// killed with SIGKILL at a chosen point; recovery must then give back every project file byte for
// byte with its nanosecond modification time (or, after the commit point, keep the committed change).
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "project/runtime/runtime_folder.hpp"
#include "project/runtime/transaction.hpp"
#include "tests/project/runtime/driver_process.hpp"
#include "tests/project/runtime/project_tree.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace transaction_crash_test {
namespace {

namespace fs = std::filesystem;
using testing::DriverProcess;
using testing::picture_project;
using testing::ScratchDir;

const std::vector<std::string> kChanges = {"write:tarvix.json={\"phenotype\":\"changed\"}", "delete:a/b",
                                           "write:new/created.json=created", "write:qc/deep/table.tarvixt=replaced"};

// Opens a transaction, makes the changes, then runs `after`.
std::vector<std::string> changing_steps(const std::vector<std::string>& after) {
  std::vector<std::string> steps{"begin"};
  steps.insert(steps.end(), kChanges.begin(), kChanges.end());
  steps.insert(steps.end(), after.begin(), after.end());
  return steps;
}

class TransactionCrash : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    testing::write_sample_project(root());
    folder_.emplace(tarvix::testing::opened_root(root()));
  }

  fs::path root() const { return scratch_.path() / "project"; }
  // The project's handle, opened once as the recovering command opens it.
  const platform::OpenFolder& folder() const { return *folder_; }
  fs::path marker() const { return scratch_.path() / "reached"; }

  // Runs the driver with `steps` (after starting an operation) until it creates the marker, then
  // kills it.
  void run_until_killed(std::vector<std::string> steps) {
    std::vector<std::string> script{"start:normalize"};
    if (GetParam()) script.push_back("copy-backups");
    script.insert(script.end(), steps.begin(), steps.end());
    DriverProcess driver(root(), script, scratch_.path() / "driver.err");
    ASSERT_TRUE(driver.wait_for(marker()));
    driver.kill_now();
  }

  // No transaction with a manifest is left.
  void expect_no_open_transaction() const {
    const fs::path folder = root() / transactions_folder();
    if (!fs::exists(folder)) return;
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_FALSE(fs::exists(entry.path() / "transaction.json")) << entry.path();
      EXPECT_NE(entry.path().extension(), ".committed") << entry.path();
    }
  }

  // One recovery rolls the dead operation back to `before`, keeping what it created in quarantine;
  // a second one changes nothing.
  void expect_recovery_restores(const std::map<std::string, testing::FilePicture>& before) const {
    const auto recovered = recover_abandoned_transactions(folder());
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_EQ(recovered->rolled_back, 1u);
    EXPECT_EQ(picture_project(root()), before);
    EXPECT_EQ(quarantined("new/created.json"), "created");
    expect_no_open_transaction();
    EXPECT_EQ(recover_abandoned_transactions(folder())->rolled_back, 0u);
    EXPECT_EQ(picture_project(root()), before);
  }

  // Every entry of the project (files, folders, links) outside the program's own records.
  std::set<std::string> entries() const {
    std::set<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".tarvix") it.disable_recursion_pending();
      else found.insert(fs::relative(it->path(), root()).string());
    }
    return found;
  }

  // A fresh sample project, opened anew.
  void start_afresh() {
    folder_.reset();
    fs::remove_all(root());
    testing::write_sample_project(root());
    folder_.emplace(tarvix::testing::opened_root(root()));
  }

  std::string quarantined(const std::string& relative) const {
    const fs::path folder = root() / runtime_folder() / "quarantine";
    if (!fs::exists(folder)) return "";
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (fs::exists(entry.path() / relative)) return scratch_.read(fs::relative(entry.path() / relative, scratch_.path()));
    }
    return "";
  }

  ScratchDir scratch_;
  std::optional<platform::OpenFolder> folder_;
};

INSTANTIATE_TEST_SUITE_P(Backups, TransactionCrash, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Copied" : "Linked"; });

// The opening died before its manifest, so before any project file changed: its folder is moved whole
// into quarantine and named, and the transactions folder is empty again.
TEST_P(TransactionCrash, KilledWhileBackingUpLeavesTheProjectAsItWasAndTheFolderInQuarantine) {
  const auto before = picture_project(root());
  run_until_killed({"crash-at:backup-file:" + marker().string(), "begin"});
  const fs::path transactions = root() / transactions_folder();
  ASSERT_EQ(std::distance(fs::directory_iterator(transactions), fs::directory_iterator()), 1);
  const fs::path unopened = fs::directory_iterator(transactions)->path();
  ASSERT_FALSE(fs::exists(unopened / "transaction.json"));
  const auto backed_up = picture_project(unopened / "backup");
  ASSERT_FALSE(backed_up.empty());
  std::uint64_t backed_up_bytes = 0;
  for (const auto& [path, file] : backed_up) backed_up_bytes += file.bytes.size();

  const auto recovered = recover_abandoned_transactions(folder());
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(recovered->rolled_back, 0u);
  EXPECT_EQ(picture_project(root()), before);
  EXPECT_TRUE(fs::is_empty(transactions));
  const fs::path kept = root() / runtime_folder() / "quarantine" / unopened.filename();
  EXPECT_EQ(picture_project(kept / "backup"), backed_up);
  EXPECT_EQ(recovery_warnings(*recovered),
            std::vector<std::string>{"moved the transaction folder " + unopened.string() +
                                     " without a manifest, left by an operation that stopped before it changed the "
                                     "project, into the quarantine folder " + kept.string() + " (" +
                                     std::to_string(backed_up_bytes) + " bytes); the project needs nothing in the "
                                     "quarantine folder: its content can be removed once you have reviewed it"});
  // Named again by every recovery until the caller says it named them.
  EXPECT_EQ(recovery_warnings(*recover_abandoned_transactions(folder())), recovery_warnings(*recovered));
  acknowledge_recovery_report(folder(), *recovered);
  EXPECT_TRUE(recovery_warnings(*recover_abandoned_transactions(folder())).empty());
}

TEST_P(TransactionCrash, KilledInTheBodyIsRolledBackByRecovery) {
  const auto before = picture_project(root());
  run_until_killed(changing_steps({"mark:" + marker().string(), "hold"}));
  ASSERT_NE(picture_project(root()), before);

  expect_recovery_restores(before);
}

// While the dead operation's transaction waited, another hand (another project's export, say) replaced
// a file the operation never wrote: the rollback leaves that file as it is, and undoes only what the
// operation did.
TEST_P(TransactionCrash, AFileAnotherHandChangedIsLeftAsItIs) {
  auto expected = picture_project(root());
  run_until_killed(changing_steps({"mark:" + marker().string(), "hold"}));
  const fs::path replaced = root() / "a-b";
  {
    std::ofstream(root() / "a-b.new", std::ios::binary) << "another export";
    fs::rename(root() / "a-b.new", replaced);
  }
  expected.erase("a-b");

  const auto recovered = recover_abandoned_transactions(folder());
  ASSERT_TRUE(recovered) << recovered.error().message();
  auto after = picture_project(root());
  EXPECT_EQ(after.at("a-b").bytes, "another export");
  after.erase("a-b");
  EXPECT_EQ(after, expected);
  EXPECT_EQ(quarantined("a-b"), "");
  EXPECT_EQ(quarantined("new/created.json"), "created");
  ASSERT_EQ(recovered->rollbacks.size(), 1u);
  std::vector<std::string> moved;
  for (const fs::path& path : recovered->rollbacks.front().quarantined) moved.push_back(path.filename().string());
  EXPECT_EQ(moved, (std::vector<std::string>{"created.json"}));
  EXPECT_TRUE(recovered->rollbacks.front().kept.empty());
}

// Each record recovery depends on is on disk, with its folder, before the first project file changes:
// read from the system calls of an operation that opens a transaction and rewrites a project file.
TEST(TransactionDurability, RecordsAreFlushedWithTheirFoldersBeforeTheFirstChange) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  ScratchDir scratch;
  const fs::path root = scratch.path() / "project";
  testing::write_sample_project(root);
  const fs::path trace = scratch.path() / "trace";
  const std::string command = "strace -f -y -qq -o '" + trace.string() +
                              "' -E ASAN_OPTIONS=detect_leaks=0 -e trace=fsync,fdatasync,rename,renameat,renameat2 '" +
                              TARVIX_RUNTIME_DRIVER + "' '" + root.string() +
                              "' start:normalize begin 'write:tarvix.json={}' commit 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);

  const std::string transactions = (fs::canonical(root) / transactions_folder()).string();
  // Up to the first change of a project file, in order: each flushed file or folder, and "manifest"
  // where "transaction.json" took its name.
  std::vector<std::string> events;
  bool changed = false;
  std::ifstream lines(trace);
  for (std::string line; !changed && std::getline(lines, line);) {
    if (line.find("rename") != std::string::npos) {
      if (line.find("\"transaction.json\"") != std::string::npos) events.push_back("manifest");
      changed = line.find("\"tarvix.json\"") != std::string::npos;
    } else if (const std::size_t call = line.find("sync("); call != std::string::npos) {
      const std::size_t open = line.find('<', call), close = line.find('>', open);
      if (open != std::string::npos && close != std::string::npos) events.push_back(line.substr(open + 1, close - open - 1));
    }
  }
  ASSERT_TRUE(changed);
  const auto first = [&](const std::function<bool(const std::string&)>& wanted) {
    return std::find_if(events.begin(), events.end(), wanted) - events.begin();
  };
  const auto last = [&](const std::function<bool(const std::string&)>& wanted) {
    const auto found = std::find_if(events.rbegin(), events.rend(), wanted);
    return found == events.rend() ? std::ptrdiff_t{-1} : events.rend() - found - 1;
  };
  const auto none = static_cast<std::ptrdiff_t>(events.size());
  const auto manifest = first([](const std::string& event) { return event == "manifest"; });
  const auto backup = last([&](const std::string& path) { return path.starts_with(transactions) && path.ends_with("/backup"); });
  const auto own_folder = last([&](const std::string& path) {
    return path.starts_with(transactions + "/") && path.find('/', transactions.size() + 1) == std::string::npos;
  });
  const auto holding_folder = last([&](const std::string& path) { return path == transactions; });
  ASSERT_LT(manifest, none) << ::testing::PrintToString(events);
  EXPECT_GE(backup, 0) << ::testing::PrintToString(events);
  EXPECT_LT(backup, manifest) << ::testing::PrintToString(events);
  EXPECT_GT(own_folder, manifest) << ::testing::PrintToString(events);
  EXPECT_GT(holding_folder, manifest) << ::testing::PrintToString(events);
}

// Killed at any step of an atomic write (a folder made for it, its temporary file made, filled or about
// to take its name), the operation leaves nothing the recovery does not take back: every project file
// as it was, no temporary file, no folder the operation made.
TEST_P(TransactionCrash, KilledAtAnyStepOfAnAtomicWriteLeavesNoEntryBehind) {
  const std::vector<std::pair<std::string, int>> stops = {
      {"mkdir", 1},           {"temporary-created", 1}, {"temporary-created", 2}, {"temporary-created", 3},
      {"temporary-write", 1}, {"temporary-write", 2},   {"temporary-write", 3},   {"rename", 1},
      {"rename", 2},          {"rename", 3}};
  for (const auto& [point, nth] : stops) {
    SCOPED_TRACE(point + " " + std::to_string(nth));
    start_afresh();
    const auto before = picture_project(root());
    const auto entries_before = entries();
    fs::remove(marker());
    run_until_killed({"begin", "crash-at-nth:" + std::to_string(nth) + ":" + point + ":" + marker().string(),
                      kChanges[0], kChanges[1], kChanges[2], kChanges[3], "hold"});
    const auto recovered = recover_abandoned_transactions(folder());
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_EQ(picture_project(root()), before);
    EXPECT_EQ(entries(), entries_before);
    expect_no_open_transaction();
  }
}

// A path the operation changed twice is undone as one history: a blank moved aside, then a new file about
// to take its place when the kill came. The blank comes back under its name; nothing else is left.
TEST_P(TransactionCrash, APathChangedTwiceGetsItsStateBeforeTheFirstChange) {
  const auto before = picture_project(root());
  const auto entries_before = entries();
  run_until_killed({"begin", "move-aside:tarvix.json=.tarvix.json.read-abcdef",
                    "crash-at-nth:1:rename:" + marker().string(), "write:tarvix.json={\"phenotype\":\"new\"}", "hold"});
  ASSERT_FALSE(fs::exists(root() / "tarvix.json"));

  const auto recovered = recover_abandoned_transactions(folder());
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(picture_project(root()), before);
  EXPECT_EQ(entries(), entries_before);
  ASSERT_EQ(recovered->rollbacks.size(), 1u);
  EXPECT_TRUE(recovered->rollbacks.front().kept.empty());
}

// Another hand puts its own bytes where the operation wrote, keeping the size and the modification time
// to the nanosecond (`touch -r` after an edit in place, `cp -p` of a file with that time), while the
// operation is killed or fails: the rollback knows the file for another's by its content and keeps it.
TEST_P(TransactionCrash, AFileThatKeptTheOperationsSizeAndTimeIsKeptWhenItsContentIsAnothers) {
  const std::string ours = "operation", theirs = "corrected";
  for (const bool killed : {true, false}) {
    for (const bool in_place : {true, false}) {
      SCOPED_TRACE(std::string(killed ? "killed" : "failed") + (in_place ? ", touch -r" : ", cp -p"));
      start_afresh();
      const fs::path go = scratch_.path() / "go", done = scratch_.path() / "done";
      fs::remove(marker());
      fs::remove(go);
      fs::remove(done);
      std::vector<std::string> script{"start:normalize"};
      if (GetParam()) script.push_back("copy-backups");
      for (const std::string& step : {std::string("begin"), "write:a/b=" + ours, "mark:" + marker().string()})
        script.push_back(step);
      if (!killed)
        for (const std::string& step : {"wait:" + go.string(), std::string("rollback"), "mark:" + done.string()})
          script.push_back(step);
      script.push_back("hold");
      DriverProcess driver(root(), script, scratch_.path() / "driver.err");
      ASSERT_TRUE(driver.wait_for(marker())) << driver.error_text();
      if (killed) driver.kill_now();

      const fs::path file = root() / "a/b";
      struct stat written {};
      ASSERT_EQ(::lstat(file.c_str(), &written), 0);
      const fs::path copy = in_place ? file : root() / "a/b.copy";
      std::ofstream(copy, std::ios::binary | std::ios::trunc) << theirs;
      testing::set_modified(copy, written.st_mtim.tv_sec, written.st_mtim.tv_nsec);
      if (!in_place) fs::rename(copy, file);

      if (killed) {
        const auto recovered = recover_abandoned_transactions(folder());
        ASSERT_TRUE(recovered) << recovered.error().message();
      } else {
        std::ofstream(go) << "";
        ASSERT_TRUE(driver.wait_for(done)) << driver.error_text();
        driver.kill_now();
      }
      EXPECT_EQ(scratch_.read(fs::relative(file, scratch_.path())), theirs);
      expect_no_open_transaction();
    }
  }
}

// A change journal naming a path no system call can reach (a component of 300 bytes) sets its transaction
// aside with its reason; recovery ends, and so does the next.
TEST_P(TransactionCrash, AJournalNamingAnOverlongPathSetsItsTransactionAside) {
  run_until_killed(changing_steps({"mark:" + marker().string(), "hold"}));
  const fs::path transactions = root() / transactions_folder();
  const fs::path journal = fs::directory_iterator(transactions)->path() / "changes";
  {
    std::ofstream out(journal, std::ios::binary | std::ios::app);
    const std::string record = "removed a/" + std::string(300, 'n');
    out.write(record.c_str(), static_cast<std::streamsize>(record.size() + 1));
  }
  const auto recovered = recover_abandoned_transactions(folder());
  ASSERT_TRUE(recovered) << recovered.error().message();
  ASSERT_EQ(recovered->set_aside.size(), 1u);
  EXPECT_NE(recovered->set_aside.front().reason.find("no system call can reach"), std::string::npos)
      << recovered->set_aside.front().reason;
  expect_no_open_transaction();
  EXPECT_TRUE(recover_abandoned_transactions(folder()));
}

// A transaction without a change journal records no change: nothing tells the operation's files from a
// plate corrected or a note saved after its kill. The baseline comes back, and every other file is kept
// beside it in quarantine, named as what may be the user's own, never as removable.
TEST_P(TransactionCrash, ATransactionWithoutAChangeJournalKeepsWhatMayBeTheUsersBesideTheRestoredProject) {
  const auto before = picture_project(root());
  run_until_killed(changing_steps({"mark:" + marker().string(), "hold"}));
  fs::remove(fs::directory_iterator(root() / transactions_folder())->path() / "changes");
  // Saved as an editor saves, never through the backup's link.
  std::ofstream(root() / "a-b.new", std::ios::binary) << "corrected after the kill";
  fs::rename(root() / "a-b.new", root() / "a-b");
  std::ofstream(root() / "note.txt", std::ios::binary) << "a note";

  const auto recovered = recover_abandoned_transactions(folder());
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(picture_project(root()), before);
  EXPECT_EQ(quarantined("a-b"), "corrected after the kill");
  EXPECT_EQ(quarantined("note.txt"), "a note");
  // The operation's own rewrite too: nothing it recorded said it was not a change of the user's.
  EXPECT_EQ(quarantined("tarvix.json"), "{\"phenotype\":\"changed\"}");
  const std::vector<std::string> warnings = recovery_warnings(*recovered);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings.front().find("each may hold your own change"), std::string::npos) << warnings.front();
  EXPECT_EQ(warnings.front().find("can be removed"), std::string::npos) << warnings.front();
}

TEST_P(TransactionCrash, KilledAfterTheCommitRenameKeepsTheCommittedChange) {
  run_until_killed(changing_steps({"crash-at:commit-renamed:" + marker().string(), "commit"}));
  const auto committed = picture_project(root());
  EXPECT_EQ(committed.at("tarvix.json").bytes, "{\"phenotype\":\"changed\"}");

  const auto recovered = recover_abandoned_transactions(folder());
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(recovered->rolled_back, 0u);
  EXPECT_EQ(picture_project(root()), committed);
  expect_no_open_transaction();
  EXPECT_TRUE(fs::is_empty(root() / transactions_folder()));
}

TEST_P(TransactionCrash, KilledWhileRollingBackIsFinishedByRecovery) {
  const auto before = picture_project(root());
  run_until_killed(changing_steps({"crash-at:rollback-restored-file:" + marker().string(), "rollback"}));

  expect_recovery_restores(before);
}

TEST_P(TransactionCrash, AnOperationThatEndsWithoutCommittingRollsBackItself) {
  const auto before = picture_project(root());
  std::vector<std::string> script{"start:normalize"};
  if (GetParam()) script.push_back("copy-backups");
  const auto steps = changing_steps({});
  script.insert(script.end(), steps.begin(), steps.end());
  DriverProcess driver(root(), script, scratch_.path() / "driver.err");
  ASSERT_EQ(driver.wait_exit(), 0) << driver.error_text();
  EXPECT_EQ(picture_project(root()), before);
  expect_no_open_transaction();
}

}  // namespace
}  // namespace transaction_crash_test
}  // namespace tarvix::project
