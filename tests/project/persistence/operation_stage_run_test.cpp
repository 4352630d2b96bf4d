/*
 * Checks how a stage run reports through the operation it belongs to. An OperationStageRun wraps
 * the operation's context and is handed to begin_stage_run, so the progress, the commit and the
 * new project revision all reach the operation's event log and state. The first test runs a whole
 * prepare commit and compares the log line by line. The second drives the wrapper by hand to show
 * that a raised cancel flag is held back from the committing event until a new revision is set.
 */
#include "project/persistence/operation_stage_run.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_commit.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/persistence/project_identity.hpp"
#include "project/runtime/operation_event.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace operation_stage_run_test {
namespace {

namespace fs = std::filesystem;

// "{sequence} {state} {stage} {phase} [{revision}]: {message}" per logged event, with the revision
// only on the events that carry one other than the operation's starting revision. A progress line
// repeating the one before is left out: whether the last count is logged once or twice depends on
// how much time passed between the two, which a loaded machine changes.
std::vector<std::string> logged_events(const testing::ScratchDir& dir, const std::string& starting_revision) {
  // The path is fixed below the scratch folder, so a test using this helper must keep its project
  // in "project".
  std::istringstream log(dir.read("project/.tarvix/runtime/events.jsonl"));
  std::vector<std::string> lines;
  std::string previous;
  std::uint64_t next_sequence = 0;
  for (std::string line; std::getline(log, line);) {
    const auto event = parse_operation_event(line);
    EXPECT_TRUE(event) << line;
    // A line that does not parse has already failed the test; skipping it avoids reading an empty
    // result.
    if (!event) continue;
    // Checked before repeats are dropped, so the log itself must count from 0 without a gap.
    EXPECT_EQ(event->sequence, next_sequence++) << line;
    std::string text = std::string(operation_state_name(event->state)) + " " +
                       (event->stage ? std::string(project_stage_text(*event->stage)) : "-") + " " + event->phase;
    if (event->observed_revision != starting_revision) text += " [" + event->observed_revision + "]";
    text += ": " + event->message;
    // Compared without the number, which would make each line differ.
    if (text == previous) continue;
    previous = text;
    // Numbered by the lines kept, not by the event's sequence. If the 26 / 26 line is logged
    // twice, as sequences 3 and 4, the committing event has sequence 5 but is still shown as 4.
    lines.push_back(std::to_string(lines.size()) + " " + text);
  }
  return lines;
}

TEST(OperationStageRun, AStageCommittedInsideAnOperationReportsThroughItsEvents) {
  testing::ScratchDir dir;
  const fs::path root = dir.path() / "project";
  fs::create_directories(root);
  const platform::OpenFolder folder = tarvix::testing::opened_root(root);
  ASSERT_TRUE(
      write_project_config_file(folder, testing_support::project_of(core::AnalysisProfile::quorvane_compatible_v1)));
  // This text is 26 bytes long, which is where the "26 / 26" of the expected progress comes from;
  // editing it changes those lines too.
  dir.write("project/inputs/plates.json", R"([{"path":"/plates/a.txt"}])");
  // Taken once the config and the plate list are on disk but before a manifest exists, so the
  // commit is what moves the revision on.
  const std::string starting_revision = *compute_project_revision(folder);

  auto context = start_operation(folder, "project-id", starting_revision, ProjectCommand::prepare, {});
  ASSERT_TRUE(context) << context.error().message();
  OperationStageRun operation(*context);
  // The run gets the wrapper and not the context, and it is through the wrapper that its steps
  // become events of the operation.
  const auto run = begin_stage_run(folder, ProjectStage::prepare, false, operation);
  ASSERT_TRUE(run) << run.error().message();
  const platform::Location outputs[] = {folder / "inputs/plates.json"};
  const auto committed = commit_stage_outputs(*run, run->config, {}, outputs, {});
  ASSERT_TRUE(committed) << committed.error().message();

  const auto manifest = load_stage_manifest(folder, ProjectStage::prepare);
  ASSERT_TRUE(manifest && *manifest);
  // Computed afresh from the folder after the commit, so the state below is compared with what is
  // really on disk. It must differ from the starting revision, or the last expected line would
  // carry no brackets.
  const std::string committed_revision = *compute_project_revision(folder);
  const auto state = (*context)->state_snapshot();
  EXPECT_EQ(state.observed_revision, committed_revision);
  EXPECT_FALSE(state.commit_in_progress);

  // Adds the completed event, so it has to come before the log is read.
  ASSERT_TRUE(complete_operation(**context, committed_revision));

  // The committing event still carries the revision before the manifest: the commit publishes it.
  EXPECT_EQ(logged_events(dir, starting_revision),
            (std::vector<std::string>{
                "0 starting - starting: starting Prepare",
                "1 running prepare discover: checking plate file details",
                "2 running prepare hash_file: Hashing file contents: 0 / 26",
                "3 running prepare hash_file: Hashing file contents: 26 / 26",
                "4 committing prepare commit: publishing committed project state",
                "5 completed - complete [" + committed_revision + "]: operation completed",
            }));
}

TEST(OperationStageRun, CancellationIsNotReportedWhileTheCommitIsPublished) {
  testing::ScratchDir dir;
  auto context =
      start_operation(tarvix::testing::opened_root(dir.path()), "project-id", "revision-0", ProjectCommand::score, {});
  ASSERT_TRUE(context) << context.error().message();
  OperationStageRun operation(*context);
  // Differs from the "revision-0" the operation was started with, so the committing event can be
  // seen to carry the value set last.
  operation.set_operation_observed_revision("revision-1");
  ASSERT_TRUE(operation.emit_committing_event(ProjectStage::score, "commit", "publishing committed project state"));
  (*context)->cancel_flag().raise();
  // The flag is up, yet the check succeeds: stopping now would report a cancelled operation while
  // its results are being published.
  EXPECT_TRUE(operation.check_operation_cancellation());
  EXPECT_EQ((*context)->last_event()->observed_revision, "revision-1");

  // Setting the next revision ends the commit. The flag was never lowered, so the cancellation
  // held back until now is reported by the very next check.
  operation.set_operation_observed_revision("revision-2");
  const auto cancelled = operation.check_operation_cancellation();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  // Sending a step makes the same check first, so once cancelled it fails and the event is not
  // sent.
  EXPECT_FALSE(operation.emit_step_event_unless_cancelled(ProjectStage::score, "step", "not sent"));
}

}  // namespace
}  // namespace operation_stage_run_test
}  // namespace tarvix::project
