// Real commands on projects whose folders or records another process turns into links leading out,
// before or while the command runs: nothing is written, appended, moved or read outside the project.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/project/runtime/driver_process.hpp"
#include "tests/project/stages/sample_screen_project.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/stepped_program.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace project_door_process_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::DriverProcess;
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

// A child process that swaps `folder` with `link` (a link leading out) as fast as it can until killed.
class FolderSwapper {
 public:
  FolderSwapper(const fs::path& folder, const fs::path& link) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    while (true) ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  }
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;
  // Stops the swapping and puts the folder back under its own name.
  ~FolderSwapper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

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
  if (fs::is_symlink(root / folder)) ::renameat2(AT_FDCWD, (root / folder).c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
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
// the user's files there, and they stay in the project.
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
  EXPECT_NE(status.code, 0) << status.out;
  EXPECT_EQ(files_below(outside), std::vector<std::string>{});
  EXPECT_EQ(read_whole_file(root / "stray.txt"), "0123456789");
}

// A transaction manifest that is a link to one outside: never read, so it cannot drive a rollback that
// moves the project's files; the refusal names the link.
TEST(ProjectDoorProcess, ATransactionManifestBehindALinkLeadingOutIsRefusedByName) {
  ScratchDir dir;
  dir.write("p/tarvix.json", kPlainProject);
  dir.write("p/inputs/plates.json", "[]");
  const fs::path root = fs::canonical(dir.path()) / "p";
  const fs::path manifest = dir.write("outside/transaction.json",
                                      R"({"protocol_version":1,"operation_id":"x","baseline_files":[]})");
  const fs::path transaction = root / ".tarvix/runtime/transactions/planted";
  fs::create_directories(transaction / "backup");
  fs::create_symlink(manifest, transaction / "transaction.json");

  const Finished status = run_tarvix({"big", "status", root.string()});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.err, "invalid configuration: project record is corrupt: recorded path "
                        ".tarvix/runtime/transactions/planted/transaction.json leads outside the project root\n");
  EXPECT_EQ(read_whole_file(root / "inputs/plates.json"), "[]");
}

}  // namespace
}  // namespace project_door_process_test
