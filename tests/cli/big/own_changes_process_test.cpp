// A user works in the project while a command runs, with the screen inside the project (plate files,
// manifest and gene maps in "screen"): the command is killed, fails or is cancelled, and its rollback
// must undo its own changes and nothing the user did. The user's corrected plate, new note and saved
// decision stay where the user put them, byte for byte, no message calls them removable, and the deep
// check passes or names what is stale. Real processes throughout: the program held at its events or at
// the door's pause points, and killed with SIGKILL.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/door_testing.hpp"
#include "project/runtime/operation_event.hpp"
#include "tests/cli/big/forked_command.hpp"
#include "tests/cli/big/held_program_events.hpp"
#include "tests/cli/big/screen_copies.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/stepped_program.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace own_changes_process_test {
namespace {

namespace fs = std::filesystem;
using screen_copies::copy_whole;
using screen_copies::expect_ran;
using tarvix::testing::event_of;
using tarvix::testing::Finished;
using tarvix::testing::ForkedCommand;
using tarvix::testing::read_whole_file;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;
using tarvix::testing::SteppedProgram;
using tarvix::testing::transactions_left;

constexpr const char* kPlate = "screen/plates/control__SP01__B1__R1.tsv";
constexpr const char* kNote = "screen/notes.txt";
constexpr const char* kDecision = "qc/thresholds.json";
constexpr const char* kNoteText = "plate SP01 B1 R1 remeasured by hand\n";
constexpr const char* kDecisionText = "{\"mean_p_min\": 0.2}\n";

// Saves `bytes` at `path` as an editor does: a new file renamed over the old one.
void save_as_editor(const fs::path& path, const std::string& bytes) {
  const fs::path fresh = path.string() + ".editor-save";
  std::ofstream(fresh, std::ios::binary) << bytes;
  fs::rename(fresh, path);
}

// The plate with its first measured size corrected by hand.
std::string corrected_plate(const fs::path& plate) {
  std::string text = read_whole_file(plate);
  const std::size_t row = text.find('\n') + 1;
  std::istringstream first(text.substr(row, text.find('\n', row) - row));
  std::string cell;
  for (int column = 0; column < 3; ++column) std::getline(first, cell, '\t');
  const std::size_t at = text.find("\t" + cell + "\t", row) + 1;
  text.replace(at, cell.size(), "9999");
  return text;
}

// Where the user's files must be afterwards, and what each must hold.
struct UserFiles {
  std::vector<std::pair<std::string, std::string>> expected;  // relative path, bytes
};

class OwnChanges : public ::testing::Test {
 protected:
  // A project with the sample screen copied into "screen" inside it, prepared from the manifest there.
  void SetUp() override {
    const fs::path at = dir.path() / "p";
    expect_ran({"big", "init", at.string(), "--phenotype", "size"});
    copy_whole(screen_copies::kExamples, at / "screen");
    expect_ran({"big", "prepare", at.string(), "--manifest", (at / "screen/manifest.csv").string()});
    root = fs::canonical(at);
  }

  // The user's edits: the corrected plate and a new note, each saved as an editor saves.
  UserFiles edit_plate_and_write_note() {
    UserFiles files;
    const std::string plate = corrected_plate(root / kPlate);
    save_as_editor(root / kPlate, plate);
    save_as_editor(root / kNote, kNoteText);
    files.expected = {{kPlate, plate}, {kNote, kNoteText}};
    return files;
  }

  // Every user file is as the user left it, none lies in quarantine, no message calls it removable, no
  // transaction is left, and the deep check passes or names what is stale.
  void expect_user_files_kept(const UserFiles& files, const std::vector<std::string>& messages) {
    for (const auto& [relative, bytes] : files.expected) {
      ASSERT_TRUE(fs::exists(root / relative)) << relative;
      EXPECT_EQ(read_whole_file(root / relative), bytes) << relative;
      const fs::path quarantine = root / ".tarvix/runtime/quarantine";
      if (fs::exists(quarantine)) {
        for (const auto& entry : fs::recursive_directory_iterator(quarantine))
          EXPECT_NE(entry.path().filename(), fs::path(relative).filename()) << entry.path();
      }
      for (const std::string& text : messages) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
          if (line.find(fs::path(relative).filename().string()) == std::string::npos) continue;
          EXPECT_EQ(line.find("can be removed"), std::string::npos) << line;
          EXPECT_EQ(line.find("holds a threshold decision"), std::string::npos) << line;
        }
      }
    }
    EXPECT_EQ(transactions_left(root), "");
    const std::string checked = screen_copies::check(root, true);
    EXPECT_TRUE(checked == "passed" || checked.find("needs updating") != std::string::npos) << checked;
  }

  Finished status() { return run_tarvix({"big", "status", root.string()}); }

  ScratchDir dir;
  fs::path root;
};

std::function<bool(std::string_view)> normalize_event(std::string_view phase) {
  return [phase = std::string(phase)](std::string_view line) {
    const auto event = event_of(line);
    return event && event->state == project::OperationState::running && event->stage == project::ProjectStage::normalize &&
           event->phase == phase;
  };
}

// A run killed while it writes its tables; then the user corrects a plate and saves a note; then status.
TEST_F(OwnChanges, ARunKilledThenTheUsersEditsSurviveTheRecovery) {
  SteppedProgram run({"--output-format", "jsonl", "big", "run", root.string()}, dir.path() / "run.err");
  ASSERT_TRUE(run.line_where(normalize_event("write_table"))) << run.finish().err;
  run.kill_now();
  ASSERT_NE(transactions_left(root), "");
  const UserFiles files = edit_plate_and_write_note();

  const Finished next = status();
  EXPECT_EQ(next.code, 0) << next.err;
  expect_user_files_kept(files, {next.err, next.out});
}

// A folder of the scratch space bind-mounted at the project's "exports", as a share would be; unmounted
// when the test ends.
class BoundShare {
 public:
  BoundShare(const fs::path& share, const fs::path& at) : at_(at) {
    fs::create_directories(share);
    fs::create_directories(at);
    mounted_ = ::mount(share.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BoundShare() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  BoundShare(const BoundShare&) = delete;
  BoundShare& operator=(const BoundShare&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// Commands held by the door's pause points in a forked child while the user works in the project. Death
// tests run first, while the process has a single thread to fork.
class OwnChangesDeathTest : public OwnChanges {
 protected:
  ~OwnChangesDeathTest() override { tarvix::platform::set_door_call_pause_for_testing({}); }

  // A run held as its stage writes its first table; `while_held` runs then, another program asks the run
  // to stop, and the run goes on to its cancellation and its rollback.
  Finished run_cancelled_after(const std::function<void()>& while_held) {
    ForkedCommand run({"big", "run", root.string()},
                      hold_at([](std::string_view at, const std::string& path) {
                        return at == "rename" && fs::path(path).parent_path().filename() == "artifacts";
                      }, false),
                      dir.path());
    EXPECT_TRUE(tarvix::testing::wait_until([&] { return fs::exists(dir.path() / "held"); }));
    while_held();
    const std::string open = transactions_left(root);
    EXPECT_TRUE(tarvix::testing::write_cancel_request(root, open.substr(0, open.rfind("-normalize"))));
    std::ofstream{dir.path() / "go"};
    const tarvix::testing::ForkedEnd ended = run.wait();
    return Finished{ended.code, ended.out, ended.err};
  }

  // Stops the child at the first pause point `wanted` picks: it says so with the file "held", then waits
  // for the file "go", and is killed there when `kill` says so.
  std::function<void()> hold_at(std::function<bool(std::string_view, const std::string&)> wanted, bool kill) {
    const fs::path held = dir.path() / "held", go = dir.path() / "go";
    return [=] {
      tarvix::platform::set_door_call_pause_for_testing([=](std::string_view point, const std::string& path) {
        if (fs::exists(held) || !wanted(point, path)) return;
        std::ofstream{held};
        while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (kill) ::raise(SIGKILL);
      });
    };
  }

  // The decision saved by the user while the child is held; then the child goes on.
  UserFiles save_decision_while_held() {
    EXPECT_TRUE(tarvix::testing::wait_until([&] { return fs::exists(dir.path() / "held"); }));
    save_as_editor(root / kDecision, kDecisionText);
    std::ofstream{dir.path() / "go"};
    return UserFiles{{{kDecision, kDecisionText}}};
  }
};

// The user corrects a plate and saves a note while a run writes its tables; the run is then cancelled,
// and its own rollback leaves the correction and the note.
TEST_F(OwnChangesDeathTest, AnEditDuringARunThatThenEndsWithoutItsCommitSurvivesItsRollback) {
  UserFiles files;
  const Finished failed = run_cancelled_after([&] { files = edit_plate_and_write_note(); });
  EXPECT_EQ(failed.code, 1) << failed.err;

  const Finished next = status();
  EXPECT_EQ(next.code, 0) << next.err;
  expect_user_files_kept(files, {failed.err, failed.out, next.err, next.out});
}

// With a share mounted at "exports" and a colleague's files on it, a run opens its transaction without
// backing up the share, is cancelled after the user's edit, ends, and the next commands work while the share
// stays mounted, its files as the colleague left them.
TEST_F(OwnChangesDeathTest, AShareMountedInTheProjectIsNeitherBackedUpNorInTheWayOfARollback) {
  const BoundShare share(dir.path() / "share", root / "exports");
  if (!share.mounted()) GTEST_SKIP() << "no bind mount can be made here (it needs the right to mount)";
  const std::string large(4 << 20, 'x');
  std::ofstream(root / "exports/colleague.bin", std::ios::binary) << large;
  std::ofstream(root / "exports/colleague.txt", std::ios::binary) << "a colleague's export\n";

  UserFiles files;
  const Finished failed = run_cancelled_after([&] {
    const std::string open = transactions_left(root);
    ASSERT_NE(open, "");
    const fs::path backup = root / ".tarvix/runtime/transactions" / open.substr(0, open.find(' ')) / "backup";
    EXPECT_TRUE(fs::exists(backup / kPlate));
    EXPECT_FALSE(fs::exists(backup / "exports")) << "the share was backed up";
    files = edit_plate_and_write_note();
  });
  EXPECT_EQ(failed.code, 1) << failed.err;
  EXPECT_EQ(failed.err.find("cross-device"), std::string::npos) << failed.err;

  const Finished next = status();
  EXPECT_EQ(next.code, 0) << next.err;
  expect_user_files_kept(files, {failed.err, failed.out, next.err, next.out});
  EXPECT_EQ(read_whole_file(root / "exports/colleague.bin"), large);
  EXPECT_EQ(read_whole_file(root / "exports/colleague.txt"), "a colleague's export\n");
  const Finished repaired = run_tarvix({"big", "repair", root.string()});
  EXPECT_EQ(repaired.err.find("cross-device"), std::string::npos) << repaired.err;
}

// A gene-map import of the whole folder, killed just before its commit with every table written, while
// the user corrects a plate and saves a note: the next command undoes the import whole (the gene map
// as the earlier import left it) and keeps the user's edits.
TEST_F(OwnChangesDeathTest, AGeneMapImportKilledBeforeItsCommitIsUndoneWholeAndTheUsersEditsStay) {
  const std::string maps = (root / "screen/gene-maps").string();
  expect_ran({"big", "import-gene-maps", root.string(), "--source-plate", "SP01", "--input", maps + "/SP01.csv"});
  const std::string earlier = read_whole_file(root / "inputs/gene-map.json");
  ForkedCommand import({"--force", "big", "import-gene-maps", root.string(), "--input-directory", maps, "--yes"},
                       hold_at([](std::string_view at, const std::string&) { return at == "commit-rename"; }, true),
                       dir.path());
  ASSERT_TRUE(tarvix::testing::wait_until([&] { return fs::exists(dir.path() / "held"); }));
  ASSERT_NE(read_whole_file(root / "inputs/gene-map.json"), earlier) << "the import had not written its gene map";
  const UserFiles files = edit_plate_and_write_note();
  std::ofstream{dir.path() / "go"};
  const tarvix::testing::ForkedEnd ended = import.wait();
  EXPECT_EQ(ended.signal, SIGKILL);

  const Finished next = status();
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(read_whole_file(root / "inputs/gene-map.json"), earlier);
  expect_user_files_kept(files, {ended.err, ended.out, next.err, next.out});
}

struct ReviewCase {
  const char* name;
  bool forced;                     // `--force`: a review that replaces the blank there
  const char* point;               // where the review is held
  const char* folder;              // the folder of the path at that point, or "" for any
  bool killed;                     // killed there once the decision is saved, or let go on
};

TEST_F(OwnChangesDeathTest, ADecisionSavedDuringAReviewThatEndsWithoutItsCommitStays) {
  expect_ran({"big", "run", root.string()});
  const std::vector<ReviewCase> cases = {
      // The review's own blank would land on the saved decision, which it never replaces: it fails.
      {"plain review failing", false, "rename", "qc", false},
      // Killed once its blank was in place, just before its commit.
      {"plain review killed", false, "commit-rename", "", true},
      {"forced review killed", true, "commit-rename", "", true},
  };
  for (const ReviewCase& row : cases) {
    SCOPED_TRACE(row.name);
    fs::remove(dir.path() / "held");
    fs::remove(dir.path() / "go");
    fs::remove(root / kDecision);
    std::vector<std::string> words{"big", "thresholds", root.string()};
    if (row.forced) {
      std::ofstream(root / kDecision) << "{}\n";
      words.insert(words.begin(), "--force");
    }
    const std::string folder = row.folder;
    ForkedCommand review(words,
                         hold_at(
                             [point = std::string(row.point), folder](std::string_view at, const std::string& path) {
                               return at == point && (folder.empty() || fs::path(path).parent_path().filename() == folder);
                             },
                             row.killed),
                         dir.path());
    const UserFiles files = save_decision_while_held();
    const tarvix::testing::ForkedEnd ended = review.wait();
    if (row.killed) {
      EXPECT_EQ(ended.signal, SIGKILL);
    } else {
      EXPECT_EQ(ended.code, 1) << ended.err;
    }
    const Finished next = status();
    EXPECT_EQ(next.code, 0) << next.err;
    expect_user_files_kept(files, {ended.err, ended.out, next.err, next.out});
  }
}

}  // namespace
}  // namespace own_changes_process_test
}  // namespace tarvix::cli::big
