/*
 * Checks what a reader learns about project operations from the files under the runtime folder,
 * and how the operation lock decides which of those files to believe. The early tests build the
 * records by hand in a scratch folder and then read them back through read_runtime_status. An
 * active record means nothing by itself: it counts while some holder has operation.lock and its
 * state is not a finished one. The later tests run a real driver process, kill it, and check that
 * idle recovery stays out while the process lives and undoes its transaction once it is dead.
 */
#include "project/runtime/runtime_status.hpp"

#include <gtest/gtest.h>

#include "platform/file_lock.hpp"
#include "platform/door_testing.hpp"
#include "project/runtime/operation_context.hpp"
#include "project/runtime/runtime_folder.hpp"
#include "project/runtime/runtime_records.hpp"
#include "tests/project/runtime/driver_process.hpp"
#include "tests/project/runtime/project_tree.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace runtime_status_test {
namespace {

namespace fs = std::filesystem;
using testing::DriverProcess;
using testing::ScratchDir;

// The id and phase are fixed, so two events built here compare equal when their state and sequence
// match. The tests rely on that to compare a whole record read back from disk.
OperationEvent event_in(OperationState state, std::uint64_t sequence = 0) {
  OperationEvent event;
  event.operation_id = "id";
  event.sequence = sequence;
  event.phase = "phase";
  event.state = state;
  return event;
}

std::string line_of(const OperationEvent& event) { return *serialize_operation_event_line(event) + "\n"; }

TEST(RuntimeStatus, NothingOnDiskIsTheEmptyStatusAndCreatesNothing) {
  ScratchDir scratch;
  const platform::OpenFolder folder = tarvix::testing::opened_root(scratch.path());
  // The second argument caps how many recent events come back. Missing files give a successful,
  // empty status, so the result can be dereferenced here.
  const auto status = read_runtime_status(folder, 100);
  EXPECT_FALSE(status->active_event);
  EXPECT_FALSE(status->last_operation_event);
  EXPECT_TRUE(status->recent_events.empty());
  EXPECT_EQ(recover_abandoned_transactions_if_idle(folder)->rolled_back, 0u);
  EXPECT_FALSE(fs::exists(scratch.path() / ".tarvix"));

  // Empty transactions folder: no lock taken, no lock file made.
  fs::create_directories(scratch.path() / transactions_folder());
  EXPECT_EQ(recover_abandoned_transactions_if_idle(folder)->rolled_back, 0u);
  EXPECT_FALSE(fs::exists(scratch.path() / runtime_folder() / "operation.lock"));
}

TEST(RuntimeStatus, AnActiveRecordCountsOnlyWhileTheLockIsHeld) {
  ScratchDir scratch;
  const platform::OpenFolder folder = tarvix::testing::opened_root(scratch.path());
  const fs::path runtime = scratch.path() / runtime_folder();
  // No earlier step makes the runtime folder, so this write has to create it.
  ASSERT_TRUE(write_operation_event_file(platform::Location::outside(runtime / "active.json"), event_in(OperationState::running)));
  ASSERT_TRUE(write_operation_event_file(platform::Location::outside(runtime / "last-operation.json"), event_in(OperationState::failed)));
  // No lock file: stale, and no lock file is made.
  EXPECT_FALSE(read_runtime_status(folder, 10)->active_event);
  EXPECT_FALSE(fs::exists(runtime / "operation.lock"));
  EXPECT_EQ(read_runtime_status(folder, 10)->last_operation_event, event_in(OperationState::failed));

  // Opening creates the file but takes no lock, which separates "the lock file exists" from "the
  // lock is held".
  auto lock = platform::FileLock::open_or_create(platform::Location::outside((runtime / "operation.lock").native()));
  EXPECT_FALSE(read_runtime_status(folder, 10)->active_event);  // nobody holds it
  // try_lock yields a value that tests false on success. The status is read in this same process,
  // so the lock has to conflict between two separate opens of the file, not just between
  // processes.
  ASSERT_FALSE(lock->try_lock(platform::LockMode::exclusive));
  EXPECT_EQ(read_runtime_status(folder, 10)->active_event, event_in(OperationState::running));
  // The lock is still held here, so the finished state alone makes the record inactive.
  ASSERT_TRUE(write_operation_event_file(platform::Location::outside(runtime / "active.json"), event_in(OperationState::completed)));
  EXPECT_FALSE(read_runtime_status(folder, 10)->active_event);  // terminal
  // The probe released its shared lock: the holder's lock is still the only one.
  lock->unlock();
  EXPECT_FALSE(lock->try_lock(platform::LockMode::exclusive));
}

TEST(RuntimeStatus, TheLogKeepsTheLastReadableLines) {
  ScratchDir scratch;
  const platform::OpenFolder folder = tarvix::testing::opened_root(scratch.path());
  std::string log;
  for (std::uint64_t i = 0; i < 600; ++i) log += line_of(event_in(OperationState::running, i));
  scratch.write(".tarvix/runtime/events.jsonl", log);
  // 600 events numbered 0 to 599 with a cap of 500 leave the newest 500, so the first one kept is
  // 600 - 500 = 100. Order stays oldest first.
  auto events = read_runtime_status(folder, 500)->recent_events;
  ASSERT_EQ(events.size(), 500u);
  EXPECT_EQ(events.front().sequence, 100u);
  EXPECT_EQ(events.back().sequence, 599u);
  EXPECT_TRUE(read_runtime_status(folder, 0)->recent_events.empty());

  // Mixes a CRLF ending, a blank line, valid JSON that is no event, a good line, and a last line
  // cut at 50 characters with no newline, as an interrupted append leaves it. Only events 1 and 2
  // survive, and the bad lines neither fail the read nor hide the good ones.
  std::string crlf = *serialize_operation_event_line(event_in(OperationState::running, 1)) + "\r\n" + "\n" +
                     "{\"not\":\"an event\"}\n" + line_of(event_in(OperationState::running, 2)) +
                     line_of(event_in(OperationState::running, 3)).substr(0, 50);
  scratch.write(".tarvix/runtime/events.jsonl", crlf);
  events = read_runtime_status(folder, 100)->recent_events;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].sequence, 1u);
  EXPECT_EQ(events[1].sequence, 2u);

  // The byte 0xff never occurs in UTF-8. It sits near the start, far from the last 100 lines, yet
  // no events come back: one such byte discards all the text read, not just its own line.
  scratch.write(".tarvix/runtime/events.jsonl", log.substr(0, 1000) + "\xff" + log.substr(1000));
  EXPECT_TRUE(read_runtime_status(folder, 100)->recent_events.empty());

  // A log past the read bound is read from its end; the cut first line is skipped.
  std::string huge(kEventLogReadLimit, ' ');
  huge += "\n" + line_of(event_in(OperationState::running, 7));
  scratch.write(".tarvix/runtime/events.jsonl", huge);
  events = read_runtime_status(folder, 100)->recent_events;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sequence, 7u);
  scratch.write(".tarvix/runtime/active.json", std::string(kRuntimeRecordLimit + 10, ' '));
  EXPECT_FALSE(read_runtime_status(folder, 100)->active_event);
}

TEST(ExportReadLock, SharedHoldersCoexistAndKeepMutationsOut) {
  ScratchDir scratch;
  const platform::OpenFolder folder = tarvix::testing::opened_root(scratch.path());
  auto first = acquire_export_read_lock(folder);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(fs::exists(scratch.path() / runtime_folder() / "operation.lock"));
  auto second = acquire_export_read_lock(folder);
  ASSERT_TRUE(second);
  // Both shared locks are still in scope here. Were either result dropped early, the refusal would
  // no longer prove that readers keep a mutation out.
  EXPECT_TRUE(start_operation(folder, "p", "r", ProjectCommand::score, {})
                  .error()
                  .message()
                  .starts_with("invalid configuration: project is locked by another mutation: "));
}

// Status, export lock and idle recovery against an operation held by another process.
TEST(RuntimeStatusAcrossProcesses, ARunningOperationIsSeenAndKeepsExportsAndRecoveryOut) {
  ScratchDir scratch;
  const fs::path root = scratch.path() / "project";
  testing::write_sample_project(root);
  const platform::OpenFolder folder = tarvix::testing::opened_root(root);
  const auto before = testing::picture_project(root);
  const fs::path ready = scratch.path() / "ready";
  {
    // The steps run in order, so once the marker exists the file is changed and the event is
    // written. The hold step then keeps the process alive with its lock.
    DriverProcess holder(root, {"start:normalize", "begin", "write:tarvix.json=changed", "emit:working",
                                "mark:" + ready.string(), "hold"},
                         scratch.path() / "holder.err");
    ASSERT_TRUE(holder.wait_for(ready));
    const auto status = read_runtime_status(folder, 100);
    ASSERT_TRUE(status->active_event);
    EXPECT_EQ(status->active_event->phase, "working");
    EXPECT_EQ(status->recent_events.size(), 2u);
    EXPECT_EQ(acquire_export_read_lock(folder).error().message(),
              "invalid configuration: wait for the active project operation before exporting");
    // The busy project is left alone.
    EXPECT_EQ(recover_abandoned_transactions_if_idle(folder)->rolled_back, 0u);
    EXPECT_EQ(scratch.read("project/tarvix.json"), "changed");
    // Death releases the lock but cleans up no files: the active record and the open transaction
    // stay on disk for the checks below.
    holder.kill_now();
  }
  // The holder is dead: its active record is stale, and the idle recovery rolls its transaction back.
  EXPECT_FALSE(read_runtime_status(folder, 100)->active_event);
  const auto recovered = recover_abandoned_transactions_if_idle(folder);
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(recovered->rolled_back, 1u);
  EXPECT_EQ(testing::picture_project(root), before);
  EXPECT_FALSE(fs::exists(root / runtime_folder() / "lock-owner.json"));
  EXPECT_EQ(read_runtime_status(folder, 100)->recent_events.size(), 2u);  // no events of its own
}

TEST(RuntimeStatusAcrossProcesses, TheIdleRecoveryNamesItselfWhileItHoldsTheLock) {
  ScratchDir scratch;
  const fs::path root = scratch.path() / "project";
  testing::write_sample_project(root);
  const platform::OpenFolder folder = tarvix::testing::opened_root(root);
  const fs::path ready = scratch.path() / "ready";
  {
    // The rewritten tarvix.json gives the rollback a file to restore, which is what brings it to
    // the pause point used below.
    DriverProcess crashed(root, {"start:score", "begin", "write:tarvix.json=changed", "mark:" + ready.string(), "hold"},
                          scratch.path() / "crashed.err");
    ASSERT_TRUE(crashed.wait_for(ready));
    crashed.kill_now();
  }
  // While the idle recovery holds the lock, a mutation is refused naming origin core and repair.
  std::string refusal;
  tarvix::platform::set_door_call_pause_for_testing([&](std::string_view point, const std::string&) {
    // start_operation runs inside the hook and may reach pause points itself. The name check
    // ignores other points, and the empty check keeps the first refusal if several files are
    // restored.
    if (point != "rollback-restored-file" || !refusal.empty()) return;
    refusal = start_operation(folder, "p", "r", ProjectCommand::score, {}).error().message();
  });
  const auto recovered = recover_abandoned_transactions_if_idle(folder);
  // The hook captures locals by reference, so it is cleared before the assertions, which can
  // return early and leave it dangling.
  tarvix::platform::set_door_call_pause_for_testing({});
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->rolled_back, 1u);
  // The refusal carries the lock owner's record as indented JSON. The match spans a line break, so
  // it depends on field order and indentation.
  EXPECT_NE(refusal.find("\"origin\": \"core\",\n  \"command\": \"repair\""), std::string::npos) << refusal;
}

}  // namespace
}  // namespace runtime_status_test
}  // namespace tarvix::project
