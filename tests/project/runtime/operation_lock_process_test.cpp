// The operation lock between processes: a driver process holds an operation while this process tries
// to start one, then the driver is killed with SIGKILL.
#include <gtest/gtest.h>

#include "project/runtime/operation_context.hpp"
#include "tests/project/runtime/driver_process.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace operation_lock_process_test {
namespace {

using testing::DriverProcess;
using testing::ScratchDir;

TEST(OperationLockAcrossProcesses, AHeldOperationRefusesOthersUntilItsHolderIsKilled) {
  ScratchDir scratch;
  const auto root = scratch.path() / "project";
  const auto ready = scratch.path() / "ready";
  std::filesystem::create_directories(root);
  DriverProcess holder(root, {"start:score", "emit:working", "mark:" + ready.string(), "hold"},
                       scratch.path() / "holder.err");
  // The driver's steps put the marker after the start and the emitted event, so once it exists the
  // lock is held and the three runtime files can be read.
  ASSERT_TRUE(holder.wait_for(ready));

  const auto runtime = std::filesystem::path("project/.tarvix/runtime");
  // These copies are taken before the refused attempt and compared afterwards, to show that it
  // changes neither the owner record, the log nor the active event.
  const std::string owner = scratch.read(runtime / "lock-owner.json");
  const std::string log = scratch.read(runtime / "events.jsonl");
  const std::string active = scratch.read(runtime / "active.json");
  EXPECT_NE(owner.find("\"command\": \"score\""), std::string::npos);

  const platform::OpenFolder folder = tarvix::testing::opened_root(root);
  const auto refused = start_operation(folder, "p", "r", ProjectCommand::normalize, {});
  ASSERT_FALSE(refused);
  // The message joins the system's text for a lock that is busy with the full content of the owner
  // file, so it is compared with the copy read above.
  EXPECT_EQ(refused.error().message(), "invalid configuration: project is locked by another mutation: "
                                       "Resource temporarily unavailable; advisory owner: " + owner);
  EXPECT_EQ(scratch.read(runtime / "lock-owner.json"), owner);
  EXPECT_EQ(scratch.read(runtime / "events.jsonl"), log);
  EXPECT_EQ(scratch.read(runtime / "active.json"), active);

  // SIGKILL gives the holder no chance to clean up. The next start can succeed only if the lock
  // ends with its process, whatever the owner file still says.
  holder.kill_now();
  auto taken = start_operation(folder, "p", "r", ProjectCommand::normalize, {});
  ASSERT_TRUE(taken) << taken.error().message();
}

TEST(OperationLockAcrossProcesses, ADriverIsRefusedWhileThisProcessHoldsTheLock) {
  ScratchDir scratch;
  // `held` lives until the test ends and so spans the driver's whole run.
  auto held = start_operation(tarvix::testing::opened_root(scratch.path()), "p", "r", ProjectCommand::prepare, {});
  ASSERT_TRUE(held);
  // The project root is the scratch folder itself here, so the driver's error output goes to a
  // second one, outside the project.
  ScratchDir logs;
  DriverProcess second(scratch.path(), {"start:score"}, logs.path() / "second.err");
  // The exit comes first, so the error text read next is complete; 3 is the status expected for a
  // refused start.
  EXPECT_EQ(second.wait_exit(), 3);
  EXPECT_TRUE(second.error_text().starts_with("invalid configuration: project is locked by another mutation: "));
  // The owner named must be this process's `prepare`, not the `score` that the driver asked for.
  EXPECT_NE(second.error_text().find("\"command\": \"prepare\""), std::string::npos);
}

}  // namespace
}  // namespace operation_lock_process_test
}  // namespace tarvix::project
