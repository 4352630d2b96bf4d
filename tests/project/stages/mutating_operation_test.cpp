// The executor with scripted command bodies on a real project folder; the lock and the crash recovery
// are raced by the runtime driver in a process of its own.
#include "project/stages/mutating_operation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/door_testing.hpp"
#include "platform/files.hpp"
#include "platform/open_folder.hpp"
#include "platform/project_door.hpp"
#include "platform/write_journal.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/project_identity.hpp"
#include "project/runtime/cancellation.hpp"
#include "project/runtime/runtime_folder.hpp"
#include "project/runtime/transaction.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/project/runtime/driver_process.hpp"
#include "tests/project/runtime/operation_recording.hpp"
#include "tests/project/runtime/project_tree.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace mutating_operation_test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::picture_project;

// A failed ASSERT here records a fatal failure but returns only from this helper, so the calling
// body goes on. The write replaces a file that already exists, which the bodies depend on when
// they overwrite inputs laid down by SetUp.
void write_project_file(const platform::OpenFolder& root, const std::string& relative, const std::string& bytes) {
  ASSERT_TRUE(platform::write_file_no_clobber(root / relative, bytes, true)) << relative;
}

// Leaves the project untouched and reports success, for cases where only the executor's own
// decision to run matters.
CommandBody succeeding_body() {
  return [](const platform::OpenFolder&, const OperationOptions&,
            const std::shared_ptr<OperationContext>&) -> Result<void> { return {}; };
}

// Gives each test a project of its own on disk and a picture of it taken before anything runs.
// Tests act through `run`, then compare a new picture with `before` to see whether a rollback was
// complete.
class MutatingOperationTest : public ::testing::Test {
 protected:
  // The order matters: the folder has to exist before it can be opened, and the picture comes
  // last, once the files and their times are settled. A fatal failure in here keeps the test body
  // from running.
  void SetUp() override {
    root = scratch.path() / "project";
    fs::create_directories(root);
    folder = tarvix::testing::opened_root(root);
    ASSERT_TRUE(
        write_project_config_file(*folder, testing_support::project_of(core::AnalysisProfile::quorvane_compatible_v1)));
    for (const char* input : {"inputs/plates.json", "inputs/gene-map.json", "inputs/clusters.json"}) {
      scratch.write(fs::path("project") / input, "[]\n");
    }
    scratch.write("project/qc/deep/table.tarvixt", "TARVIXT\x01\x02");
    // Files get distinct times within one second: 107 ns, 114 ns, 121 ns and so on in picture
    // order. A time in the past also differs from what a fresh write would leave.
    std::int64_t nanoseconds = 100;
    for (const auto& [relative, picture] : picture_project(root)) {
      testing::set_modified(root / relative, 1700000000, nanoseconds += 7);
    }
    // Has to follow the loop above, since the earlier picture predates the assigned times.
    before = picture_project(root);
  }

  // The pause hook belongs to the process, not to the fixture. Left in place, it would call into a
  // lambda whose captured locals ended with the test that set it.
  void TearDown() override { tarvix::platform::set_door_call_pause_for_testing({}); }

  // Opens the project anew for each call and puts the fixture's sink into its copy of the options,
  // replacing one set by the test. A test that wants another sink must therefore assign `sink`
  // before calling. `restored` is the number of transactions said to have been restored during
  // opening.
  Result<OperationOutcome> run(CommandBody body, OperationOptions options = {},
                               ProjectCommand command = ProjectCommand::normalize, std::size_t restored = 0) {
    options.event_sink = sink;
    return run_mutating_operation(testing::opened_project(root, restored), command, std::move(body),
                                  std::move(options));
  }

  // Changes every kind of project file, then ends with `error`.
  CommandBody changing_body_failing_with(CoreError error) {
    // Captures the fixture by pointer and the error by value, so the body may run only while the
    // test is alive.
    return [this, error](const platform::OpenFolder& project_root, const OperationOptions&,
                         const std::shared_ptr<OperationContext>&) -> Result<void> {
      // The executor passes its own opened folder. Equal identities show that it is the directory
      // the fixture opened, and the path check shows that it goes by the same name.
      EXPECT_EQ(project_root.identity(), folder->identity());
      EXPECT_EQ(project_root.path(), root);
      write_project_file(project_root, "inputs/gene-map.json", "[{\"changed\":true}]");
      // The body's own removal, entered in the transaction's change journal first as every change is.
      EXPECT_FALSE(platform::note_removal_beneath(project_root / "inputs/clusters.json"));
      fs::remove(root / "inputs/clusters.json");
      // No earlier version of this file exists to put back, so rollback has to move it away
      // instead. Its content is 12 bytes long, a number the quarantine message repeats.
      write_project_file(project_root, "artifacts/partial.tarvix", "half written");
      return std::unexpected(error);
    };
  }

  // Holds after success, failure and cancellation alike. The transactions folder may be missing or
  // empty, as an operation refused early may not have created it.
  void expect_released() const {
    EXPECT_FALSE(fs::exists(root / runtime_folder() / "lock-owner.json"));
    EXPECT_TRUE(!fs::exists(root / transactions_folder()) || fs::is_empty(root / transactions_folder()));
  }

  // Declared first so that it is destroyed last: the opened folder below is closed before the
  // scratch directory goes.
  testing::ScratchDir scratch;
  fs::path root;
  // Optional because it can be filled only once SetUp has created the directory.
  std::optional<platform::OpenFolder> folder;
  // The state a rolled back project must return to, keyed by path relative to the root.
  std::map<std::string, testing::FilePicture> before;
  // Shared with the options of each run, so the recorded events can still be read after the
  // operation has ended.
  std::shared_ptr<testing::RecordingOperationSink> sink = std::make_shared<testing::RecordingOperationSink>();
};

// Four refusals share one body, and the flag it sets must still be false at the end. The missing
// .tarvix folder then shows that not even the runtime folder was created.
TEST_F(MutatingOperationTest, RefusalsBeforeTheLockLeaveNothingBehind) {
  OperationOptions no_threads;
  no_threads.threads = 0;
  bool ran = false;
  const auto body = [&ran](const platform::OpenFolder&, const OperationOptions&,
                           const std::shared_ptr<OperationContext>&) -> Result<void> {
    ran = true;
    return {};
  };
  auto refused = run(body, no_threads);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid configuration: execution threads must be greater than zero");

  // Refused before the project file is read: a folder without one gives the same refusal.
  fs::create_directories(scratch.path() / "no-project");
  auto no_project = run_mutating_operation(testing::opened_project(scratch.path() / "no-project"),
                                           ProjectCommand::prepare, body, no_threads);
  ASSERT_FALSE(no_project);
  EXPECT_EQ(no_project.error().kind(), ErrorKind::InvalidConfiguration);

  // From here on the project file lacks its profile. The options are back to their defaults, so
  // the thread count can no longer be the reason for the refusal.
  write_project_file(*folder, "tarvix.json", "{\"phenotype\":\"size\"}");
  auto unreadable = run(body);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message(), StartsWith("serialization error: missing field `profile`"));

  // The project file is still the broken one. Getting InternalInvariant and not the serialization
  // error shows that the command is judged before the file is read.
  auto creation = run(body, {}, ProjectCommand::create);
  ASSERT_FALSE(creation);
  EXPECT_EQ(creation.error().kind(), ErrorKind::InternalInvariant);

  EXPECT_FALSE(ran);
  EXPECT_FALSE(fs::exists(root / ".tarvix"));
  EXPECT_FALSE(fs::exists(scratch.path() / "absent"));
  EXPECT_TRUE(sink->events().empty());
}

// Follows one operation from the open transaction through its messages to the commit, and checks
// that the outcome, the event log and the sink tell the same story.
TEST_F(MutatingOperationTest, ASuccessfulOperationCommitsAndReportsItsOutcome) {
  // Taken before the run, because the body changes an input and the old revision cannot be
  // computed afterwards.
  const std::string revision_at_start = *compute_project_revision(*folder);
  OperationOptions options;
  options.threads = 2;
  auto outcome = run(
      [&](const platform::OpenFolder& project_root, const OperationOptions& seen,
          const std::shared_ptr<OperationContext>& context) -> Result<void> {
        EXPECT_EQ(seen.threads, 2u);
        // The record already exists when the body starts, so the body's first change falls inside
        // the transaction.
        EXPECT_EQ(
            platform::entry_exists(transaction_directory(project_root, context->operation_id()) / "transaction.json"),
            true);
        // One more newline than SetUp wrote. The JSON means the same, but the bytes differ, and
        // that is enough to give a new revision.
        write_project_file(project_root, "inputs/gene-map.json", "[]\n\n");
        TARVIX_TRY(emit_operation_message(*context, EventSeverity::warning, "one plate skipped"));
        return emit_operation_info_message(*context, "normalized 3 plates");
      },
      options, ProjectCommand::normalize, 2);
  ASSERT_TRUE(outcome) << outcome.error().message();

  const std::string revision_now = *compute_project_revision(*folder);
  EXPECT_EQ(outcome->state, OperationState::completed);
  EXPECT_EQ(outcome->command, ProjectCommand::normalize);
  EXPECT_EQ(outcome->revision_before, revision_at_start);
  EXPECT_EQ(outcome->revision_after, revision_now);
  EXPECT_NE(outcome->revision_before, outcome->revision_after);
  EXPECT_EQ(outcome->messages, (std::vector<OperationMessage>{{EventSeverity::warning, "one plate skipped"},
                                                              {EventSeverity::info, "normalized 3 plates"}}));
  EXPECT_EQ(outcome->snapshot.revision, revision_now);
  // The transactions restored while the front end resolved the project reach the snapshot.
  ASSERT_EQ(outcome->snapshot.diagnostics.size(), 1u);
  // The count comes from the last argument of `run` above, not from transactions found on disk.
  EXPECT_EQ(outcome->snapshot.diagnostics[0].message,
            "restored 2 abandoned operation transaction(s) to the last committed project state");

  const auto logged = testing::logged_operation_events(root);
  // The starting event, the body's two messages and the closing event make four.
  ASSERT_EQ(logged.size(), 4u);
  for (const auto& event : logged) EXPECT_EQ(event.operation_id, outcome->operation_id);
  EXPECT_EQ(logged.front().state, OperationState::starting);
  EXPECT_EQ(logged.back().phase, "complete");
  EXPECT_EQ(logged.back().observed_revision, revision_now);
  EXPECT_EQ(sink->events(), logged);
  EXPECT_EQ(scratch.read("project/inputs/gene-map.json"), "[]\n\n");
  expect_released();
}

// Checks both that the rollback is complete and that it comes first: whoever sees the failed event
// must already find the restored project.
TEST_F(MutatingOperationTest, AFailingBodyIsRolledBackBeforeTheFailedEvent) {
  std::map<std::string, testing::FilePicture> at_failed_event;
  // The picture is taken inside the sink's callback, at the moment the event is delivered. If no
  // failed event came, the map would stay empty and the comparison with `before` would fail. The
  // sink is replaced before `run`, which copies the pointer into the options.
  sink = std::make_shared<testing::RecordingOperationSink>([&](const OperationEvent& event) {
    if (event.state == OperationState::failed) at_failed_event = picture_project(root);
  });
  auto failed = run(changing_body_failing_with(CoreError::invalid_configuration("body failed")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid configuration: body failed");

  // Covers a changed, a removed and an added file at once. The log and the quarantine folder now
  // exist under the runtime folder, so the pictures can match only because that folder is left out
  // of them.
  EXPECT_EQ(picture_project(root), before);
  EXPECT_EQ(at_failed_event, before);
  const auto logged = testing::logged_operation_events(root);
  // Guards the indexing below, which reads the last event and the one before it.
  ASSERT_GE(logged.size(), 3u);
  EXPECT_EQ(logged.back().phase, "failed");
  EXPECT_EQ(logged.back().state, OperationState::failed);
  EXPECT_EQ(logged.back().message, "invalid configuration: body failed");
  // The file the operation made is kept out of the project, and the user is told where.
  const fs::path kept = root / runtime_folder() / "quarantine" / logged.back().operation_id / "artifacts/partial.tarvix";
  // The folder named in the message is the operation's own, quarantine/<operation id>, two levels
  // above the kept file.
  EXPECT_EQ(logged[logged.size() - 2].message,
            "moved 1 file(s) that are not part of the restored project state into the quarantine folder " +
                kept.parent_path().parent_path().string() + " (12 bytes): " + kept.string() +
                "; the project needs nothing in the quarantine folder: its content can be removed once you have "
                "reviewed it");
  EXPECT_EQ(scratch.read(fs::relative(kept, scratch.path())), "half written");
  expect_released();
}

// The body cancels itself through the request file, so the whole path runs in one process without
// any timing.
TEST_F(MutatingOperationTest, ACancelledBodyIsRolledBackAndEndsCancelled) {
  auto cancelled = run([&](const platform::OpenFolder& project_root, const OperationOptions&,
                           const std::shared_ptr<OperationContext>& context) -> Result<void> {
    // Overwrites the project file itself, which shows that rollback covers the configuration as
    // well as the inputs.
    write_project_file(project_root, "tarvix.json", "{}");
    // What another program writes to stop the operation.
    const std::string request = "{\"protocol_version\":1,\"operation_id\":\"" + context->operation_id() +
                                "\",\"requested_unix_millis\":1}";
    EXPECT_TRUE(platform::write_file_atomically(platform::Location::outside((root / runtime_folder() / "cancel.json").native()), request));
    // Picks up the request just written and returns the Cancelled error. The executor must report
    // that as cancelled, not failed, though both are rolled back.
    return check_operation_cancellation(*context);
  });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(picture_project(root), before);
  const auto logged = testing::logged_operation_events(root);
  ASSERT_GE(logged.size(), 3u);
  // The request is announced first and the end state follows, so the cancelling event sits
  // directly before the last one.
  EXPECT_EQ(logged[logged.size() - 2].phase, "cancelling");
  EXPECT_EQ(logged.back().phase, "cancelled");
  EXPECT_EQ(logged.back().state, OperationState::cancelled);
  EXPECT_EQ(logged.back().message, "operation cancelled");
  expect_released();
}

TEST_F(MutatingOperationTest, ARequestFromAnotherProcessCancelsTheOperationAndRollsItBack) {
  // The marker lies beside the project, not in it, so it cannot show up in the pictures.
  const fs::path working = scratch.path() / "working";
  testing::DriverProcess driver(root, {"execute-until-cancelled:" + working.string()}, scratch.path() / "driver.err");
  // Waiting for the marker ensures that the operation is under way, so active.json can supply the
  // id the request needs.
  ASSERT_TRUE(driver.wait_for(working));
  const std::string id = read_operation_event_file(platform::Location::outside(root / runtime_folder() / "active.json"))->operation_id;
  ASSERT_TRUE(platform::write_file_atomically(
      platform::Location::outside((root / runtime_folder() / "cancel.json").native()),
      "{\"protocol_version\":1,\"operation_id\":\"" + id + "\",\"requested_unix_millis\":1}"));
  // The driver turns the cancelled result into exit code 3 and prints the bare error message.
  EXPECT_EQ(driver.wait_exit(), 3);
  EXPECT_EQ(driver.error_text(), "operation cancelled\n");

  EXPECT_EQ(picture_project(root), before);
  const auto logged = testing::logged_operation_events(root);
  ASSERT_GE(logged.size(), 3u);
  EXPECT_EQ(logged[logged.size() - 2].phase, "cancelling");
  EXPECT_EQ(logged.back().phase, "cancelled");
  expect_released();
}

// The revision check comes after the lock is taken: the sink sees a starting event before the
// failed one. A refusal here therefore has to release what it holds, unlike those before the lock.
TEST_F(MutatingOperationTest, ADraftOfAnotherRevisionIsRefused) {
  const std::string current = *compute_project_revision(*folder);
  // Parentheses are needed for 64 copies of the letter; braces would make a string of two
  // characters.
  const std::string drafted(64, 'a');
  OperationOptions options;
  options.expected_revision = drafted;
  bool ran = false;
  auto refused = run(
      [&ran](const platform::OpenFolder&, const OperationOptions&,
             const std::shared_ptr<OperationContext>&) -> Result<void> {
        ran = true;
        return {};
      },
      options);
  ASSERT_FALSE(refused);
  const std::string message = "invalid configuration: draft is based on project revision " + drafted +
                              "; current revision is " + current + "; review it before applying";
  EXPECT_EQ(refused.error().message(), message);
  EXPECT_FALSE(ran);
  EXPECT_THAT(sink->lines(), ElementsAre("starting: starting Normalize", "failed: " + message));
  EXPECT_EQ(picture_project(root), before);
  expect_released();

  // The same options with the matching revision are accepted, which also shows that the refused
  // attempt left the lock free.
  options.expected_revision = current;
  EXPECT_TRUE(run(succeeding_body(), options));
}

// The body succeeds and the failure comes from the commit itself, which must still undo the body's
// change.
TEST_F(MutatingOperationTest, AFailingCommitIsRolledBackAndEndsFailed) {
  // Filled in by the body and read by the hook through its reference capture. This works because
  // the commit follows the body.
  std::string operation_id;
  bool blocked = false;
  // A folder in the way of the commit rename, planted once: the rollback's own rename then succeeds.
  tarvix::platform::set_door_call_pause_for_testing([&](std::string_view point, const std::string&) {
    // The hook is called at other points too, and only the first commit rename is to be blocked.
    if (point != "commit-rename" || blocked) return;
    blocked = true;
    const fs::path in_the_way = transaction_directory(*folder, operation_id).shown_string() + ".committed";
    fs::create_directories(in_the_way);
    // The folder must not be empty, because POSIX lets a rename replace an empty directory and the
    // commit would then succeed.
    std::ofstream(in_the_way / "blocker") << "x";
  });
  auto failed = run([&](const platform::OpenFolder& project_root, const OperationOptions&,
                        const std::shared_ptr<OperationContext>& context) -> Result<void> {
    operation_id = context->operation_id();
    write_project_file(project_root, "inputs/plates.json", "[\"changed\"]");
    return {};
  });
  ASSERT_FALSE(failed);
  // Without this check, a failure for some other reason could pass for the planted one.
  EXPECT_TRUE(blocked);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_EQ(failed.error().path(), transaction_directory(*folder, operation_id).shown_string());
  EXPECT_EQ(picture_project(root), before);
  const auto logged = testing::logged_operation_events(root);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().state, OperationState::failed);
  EXPECT_EQ(logged.back().message, failed.error().message());
  expect_released();
}

// With this command the stages run by the body commit for themselves, so the executor must neither
// open a transaction around them nor undo their work when a later one fails.
TEST_F(MutatingOperationTest, RunPossibleOpensNoTransactionOfItsOwn) {
  auto failed = run(
      [&](const platform::OpenFolder& project_root, const OperationOptions&,
          const std::shared_ptr<OperationContext>&) -> Result<void> {
        // Looked at while the body runs, when the other commands would have a transaction open.
        EXPECT_TRUE(!fs::exists(root / transactions_folder()) || fs::is_empty(root / transactions_folder()));
        write_project_file(project_root, "inputs/plates.json", "[\"kept\"]");
        return std::unexpected(CoreError::insufficient_data("stage failed"));
      },
      {}, ProjectCommand::run_possible);
  ASSERT_FALSE(failed);
  // Nothing of the executor's to roll back: what the stages committed stays.
  EXPECT_EQ(scratch.read("project/inputs/plates.json"), "[\"kept\"]");
  EXPECT_EQ(testing::logged_operation_events(root).back().state, OperationState::failed);
  EXPECT_EQ(testing::logged_operation_events(root).front().command, ProjectCommand::run_possible);
}

// The lock holder is a real second process, and the refused operation must leave that process's
// log and owner record byte for byte as they were.
TEST_F(MutatingOperationTest, AProjectLockedByAnotherProcessIsRefusedWithoutTouchingItsLog) {
  const fs::path holding = scratch.path() / "holding";
  testing::DriverProcess driver(root, {"start:prepare", "emit:working", "mark:" + holding.string(), "hold"},
                                scratch.path() / "driver.err");
  // Once the marker appears the driver has emitted its event and only holds the lock, so the two
  // files read next no longer change.
  ASSERT_TRUE(driver.wait_for(holding));
  const std::string log = scratch.read("project/.tarvix/runtime/events.jsonl");
  const std::string owner = scratch.read("project/.tarvix/runtime/lock-owner.json");

  // If this body ran after all, it would change the inputs and the picture comparison below would
  // fail.
  auto refused = run(changing_body_failing_with(CoreError::internal_invariant("never runs")));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("invalid configuration: project is locked by another mutation: "));
  // The refusal quotes the owner record, so it names the holder's command, prepare, and not the
  // normalize asked for here.
  EXPECT_THAT(refused.error().message(), HasSubstr("\"command\": \"prepare\""));
  EXPECT_EQ(scratch.read("project/.tarvix/runtime/events.jsonl"), log);
  EXPECT_EQ(scratch.read("project/.tarvix/runtime/lock-owner.json"), owner);
  EXPECT_EQ(picture_project(root), before);
  EXPECT_TRUE(sink->events().empty());
}

// Recovery after a crash belongs to the next operation: it must restore the project before its own
// body sees it.
TEST_F(MutatingOperationTest, AnOperationKilledMidTransactionIsRolledBackFirst) {
  const std::string revision_at_start = *compute_project_revision(*folder);
  const fs::path changed = scratch.path() / "changed";
  {
    testing::DriverProcess driver(root,
                                  {"start:normalize", "begin", "write:inputs/gene-map.json=crashed",
                                   "write:artifacts/half.tarvix=half", "mark:" + changed.string(), "hold"},
                                  scratch.path() / "driver.err");
    ASSERT_TRUE(driver.wait_for(changed));
    // Killing the process gives it no chance to roll back or to remove its lock record.
    driver.kill_now();
  }
  // Proves that the crash really left changes behind; otherwise the later comparisons would hold
  // without any recovery.
  ASSERT_NE(picture_project(root), before);

  auto outcome = run([&](const platform::OpenFolder&, const OperationOptions&,
                         const std::shared_ptr<OperationContext>&) -> Result<void> {
    // Checked inside the body, because a look after the run could not tell whether recovery came
    // before or after it.
    EXPECT_EQ(picture_project(root), before);
    return {};
  });
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_THAT(outcome->messages,
              Contains(OperationMessage{EventSeverity::warning,
                                        "recovered 1 abandoned project transaction(s) before execution"}));
  // The starting revision is that of the restored project, not of the half changed one the crash
  // left.
  EXPECT_EQ(outcome->revision_before, revision_at_start);
  EXPECT_EQ(picture_project(root), before);
  expect_released();
}

}  // namespace
}  // namespace mutating_operation_test
}  // namespace tarvix::project
