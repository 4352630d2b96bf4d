// Cancellation from another process: the driver runs a long operation in a transaction while this
// process writes requests into its runtime folder.
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "project/runtime/operation_event.hpp"
#include "project/runtime/runtime_folder.hpp"
#include "tests/project/runtime/driver_process.hpp"
#include "tests/project/runtime/project_tree.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace cancellation_process_test {
namespace {

namespace fs = std::filesystem;
using testing::DriverProcess;
using testing::ScratchDir;

// Reads the log while the driver may still be appending to it. A missing file gives an empty list,
// and a line that does not parse, such as one caught half written, is skipped; since each call
// reads the whole file again, a later call picks it up once it is complete.
std::vector<OperationEvent> logged_events(const fs::path& root) {
  std::vector<OperationEvent> events;
  std::ifstream in(root / runtime_folder() / "events.jsonl", std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (auto event = parse_operation_event(line)) events.push_back(*event);
  }
  return events;
}

// Waits until the driver has logged two more events: by then it has checked for cancellation again
// after whatever this process wrote before.
void wait_for_more_events(const fs::path& root, DriverProcess& driver) {
  // With 5 events seen the wait ends at 7. One new event would not do: its check may have come
  // before this process wrote the request.
  const std::size_t seen = logged_events(root).size();
  while (logged_events(root).size() < seen + 2) {
    // There is no deadline, so text on the driver's standard error is what ends the wait early.
    ASSERT_EQ(driver.error_text(), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(CancellationAcrossProcesses, OnlyARequestNamingTheOperationStopsItAndRollsItBack) {
  ScratchDir scratch;
  const fs::path root = scratch.path() / "project";
  testing::write_sample_project(root);
  // Taken before the driver starts, so it can be compared with the tree after the rollback.
  const auto before = testing::picture_project(root);
  const fs::path ready = scratch.path() / "ready";
  DriverProcess driver(root,
                       {"start:normalize", "begin", "write:tarvix.json=changed", "delete:a/b", "write:new/x.json=x",
                        "work-until-cancelled:" + ready.string()},
                       scratch.path() / "driver.err");
  // The operation id is read from active.json, so the driver must first have started the operation
  // and reached its long work.
  ASSERT_TRUE(driver.wait_for(ready));
  const std::string id = read_operation_event_file(platform::Location::outside(root / runtime_folder() / "active.json"))->operation_id;
  const fs::path request = root / runtime_folder() / "cancel.json";

  // Another operation's id, text that is not JSON, and the right request spoiled only by trailing
  // text.
  const std::string ignored[] = {
      "{\"protocol_version\":1,\"operation_id\":\"" + std::string(64, 'e') + "\",\"requested_unix_millis\":1}",
      "not json at all",
      "{\"protocol_version\":1,\"operation_id\":\"" + id + "\",\"requested_unix_millis\":1} trailing",
  };
  for (const auto& text : ignored) {
    // Written atomically because the driver polls this file; a half-written request would be
    // ignored for the wrong reason.
    ASSERT_TRUE(platform::write_file_atomically(platform::Location::outside(request.native()), text));
    wait_for_more_events(root, driver);
  }
  ASSERT_TRUE(platform::write_file_atomically(
      platform::Location::outside(request.native()), "{\"protocol_version\":1,\"operation_id\":\"" + id + "\",\"requested_unix_millis\":1}"));
  // Exit code 0 shows that the driver unwound by itself; wait_exit gives -1 if a signal ended it.
  ASSERT_EQ(driver.wait_exit(), 0) << driver.error_text();

  const auto events = logged_events(root);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2].phase, "cancelling");
  EXPECT_EQ(events.back().phase, "cancelled");
  EXPECT_EQ(events.back().state, OperationState::cancelled);
  // Stops before the last two events, so it proves that none of the ignored requests caused a
  // "cancelling" event.
  for (std::size_t i = 0; i + 2 < events.size(); ++i) EXPECT_NE(events[i].phase, "cancelling");
  // The changed file, the deleted path and the new file of the transaction are all undone.
  EXPECT_EQ(testing::picture_project(root), before);
  EXPECT_FALSE(fs::exists(root / runtime_folder() / "lock-owner.json"));
}

}  // namespace
}  // namespace cancellation_process_test
}  // namespace tarvix::project
