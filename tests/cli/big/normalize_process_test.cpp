// `big normalize` as real processes on a project prepared over the sample screen: killed mid-run and
// restored by the next `big status`, cancelled by a request that another process writes, refused while
// another normalize holds the project, the Z audit destination, and worker counts that must not change
// a byte. The running program is held at a chosen event (see stepped_program.hpp), never raced.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/runtime/operation_event.hpp"
#include "tests/cli/big/held_program_events.hpp"
#include "tests/project/runtime/project_tree.hpp"
#include "tests/support/sample_screen.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/stepped_program.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace normalize_process_test {
namespace {

namespace fs = std::filesystem;
using project::OperationEvent;
using project::OperationState;
using tarvix::testing::event_of;
using tarvix::testing::Finished;
using tarvix::testing::picture_project;
using tarvix::testing::read_whole_file;
using tarvix::testing::run_tarvix;
using tarvix::testing::RunOptions;
using tarvix::testing::ScratchDir;
using tarvix::testing::SteppedProgram;
using tarvix::testing::transactions_left;
using tarvix::testing::write_cancel_request;

// The folder whose manifest.csv prepared_project passes to `big prepare`.
const fs::path kExamples = tarvix::testing::sample_screen_folder();

// The status snapshot's diagnostic after one abandoned transaction was rolled back, as its pretty JSON
// shows it.
constexpr std::string_view kRecoveryNote =
    "{\n      \"code\": \"RUNTIME_RECOVERY\",\n      \"severity\": \"warning\",\n"
    "      \"message\": \"restored 1 abandoned operation transaction(s) to the last committed project state\"\n    }";

// A condition for line_where. A line that does not parse as an event gives an empty result and so
// cannot match, and events in other states are passed over.
std::function<bool(std::string_view)> first_running_event() {
  return [](std::string_view line) {
    const auto event = event_of(line);
    return event && event->state == OperationState::running;
  };
}

// The announcement of quality control, made after the datasets and their metadata were saved.
std::function<bool(std::string_view)> quality_control_announced() {
  // Tests wait for this later point when a run must already have put records into the project, so
  // that a rollback has something to undo.
  return [](std::string_view line) {
    const auto event = event_of(line);
    return event && event->state == OperationState::running && event->phase == "qc";
  };
}

// Each helper starts the built program, so state passes between steps only through the files of
// the project, as it does between a user's commands.
class NormalizeProcesses : public ::testing::Test {
 protected:
  // A project initialised and prepared over the sample screen by the program.
  fs::path prepared_project(const char* name) {
    const fs::path target = scratch.path() / name;
    // The checks in this helper are EXPECT, not ASSERT, because a fatal assertion can only return
    // from a function without a result. The output of a failed step is still reported.
    const Finished init = run_tarvix({"big", "init", target.string(), "--phenotype", "size"});
    EXPECT_EQ(init.code, 0) << init.err;
    const Finished prepare =
        run_tarvix({"big", "prepare", target.string(), "--manifest", (kExamples / "manifest.csv").string()});
    EXPECT_EQ(prepare.code, 0) << prepare.err;
    // The resolved path is what the tests compare with and pass on, and taking it fails if the
    // folder was never made.
    return fs::canonical(target);
  }

  // `big normalize` with its events as JSON lines on the held standard output.
  std::unique_ptr<SteppedProgram> start_normalize(const fs::path& root, std::vector<std::string> extra = {}) {
    // The output format is an option of the program as a whole, so it stands before `big`. The
    // extra words follow the project.
    std::vector<std::string> words{"--output-format", "jsonl", "big", "normalize", root.string()};
    words.insert(words.end(), extra.begin(), extra.end());
    // The counter gives each start its own file for standard error, normalize-0.err and then
    // normalize-1.err, because one test may start several runs.
    return std::make_unique<SteppedProgram>(std::move(words), scratch.path() / ("normalize-" + std::to_string(runs++) + ".err"));
  }

  ScratchDir scratch;
  int runs = 0;
};

TEST_F(NormalizeProcesses, AKilledRunIsRestoredByTheNextStatusToTheLastCommittedFiles) {
  const fs::path root = prepared_project("p");
  // Taken once, before the loop. The second pass thus starts from what the first recovery restored
  // and must come back to the same picture.
  const auto before = picture_project(root);
  // `wrote_records` says whether the datasets were already saved at that point. It decides both
  // checks on imported.tarvix: in the project after the kill, and in quarantine after the
  // recovery.
  const struct {
    const char* point;
    std::function<bool(std::string_view)> reached;
    bool wrote_records;
  } points[] = {
      {"first running event", first_running_event(), false},
      {"quality control announced", quality_control_announced(), true},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.point);
    auto normalize = start_normalize(root);
    const auto line = normalize->line_where(point.reached);
    // Guards the use of *line below. The text after << is evaluated only when the assertion fails,
    // so finish() does not run in the normal case.
    ASSERT_TRUE(line) << normalize->finish().err;
    // The identifier from the event also names the open transaction and the folder in quarantine,
    // which ties both to this run.
    const std::string operation = event_of(*line)->operation_id;
    normalize->kill_now();

    // The kill left the transaction open, and at the later point the saved datasets in the project.
    EXPECT_EQ(transactions_left(root), operation + " ");
    EXPECT_EQ(fs::exists(root / "artifacts/imported.tarvix"), point.wrote_records);

    // Asking for the status is enough to trigger the recovery; no separate repair command is run.
    const Finished status = run_tarvix({"big", "status", root.string(), "--json"});
    ASSERT_EQ(status.code, 0) << status.err;
    EXPECT_NE(status.out.find(kRecoveryNote), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(R"("active_operation": null)"), std::string::npos) << status.out;
    EXPECT_EQ(picture_project(root), before);
    EXPECT_EQ(transactions_left(root), "");
    // What the killed run had written is moved aside, not destroyed.
    EXPECT_EQ(fs::exists(root / ".tarvix/runtime/quarantine" / operation / "artifacts/imported.tarvix"),
              point.wrote_records);

    // Restored once: the next status has nothing to report.
    const Finished again = run_tarvix({"big", "status", root.string(), "--json"});
    EXPECT_EQ(again.out.find("RUNTIME_RECOVERY"), std::string::npos) << again.out;
  }
}

TEST_F(NormalizeProcesses, ACancelRequestWrittenByAnotherProcessEndsTheRunCancelledAndChangesNothing) {
  const fs::path root = prepared_project("p");
  const auto before = picture_project(root);
  auto normalize = start_normalize(root);
  // Waiting for quality control means that the datasets are in the project when the cancellation
  // comes, which the check on imported.tarvix confirms.
  const auto line = normalize->line_where(quality_control_announced());
  ASSERT_TRUE(line) << normalize->finish().err;
  ASSERT_TRUE(fs::exists(root / "artifacts/imported.tarvix"));

  const std::string operation = event_of(*line)->operation_id;
  // The request is on disk before finish() lets the held run go on, so the run cannot pass its
  // next check without seeing it.
  ASSERT_TRUE(write_cancel_request(root, operation));

  const Finished run = normalize->finish();
  EXPECT_EQ(run.code, 1);
  // The events go to standard output as JSON lines here, which leaves standard error with this one
  // message.
  EXPECT_EQ(run.err, "operation cancelled\n");
  std::vector<OperationEvent> events;
  // Cuts the output into lines and keeps those that are events. For "a\nb", the first pass finds
  // the newline at 1, takes "a" and removes 2 characters; the second finds none, takes "b" and
  // removes the rest, which ends the loop.
  for (std::string_view rest = run.out; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    if (auto event = event_of(rest.substr(0, end))) events.push_back(*event);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  ASSERT_FALSE(events.empty()) << run.out;
  // The cancellation must be noticed exactly once, and the checks after it require the cancelled
  // event to be the last one of the same operation.
  const auto cancelling = std::count_if(events.begin(), events.end(), [](const OperationEvent& event) {
    return event.state == OperationState::cancelling && event.message == "cancellation observed at a safe boundary";
  });
  EXPECT_EQ(cancelling, 1) << run.out;
  EXPECT_EQ(events.back().state, OperationState::cancelled);
  EXPECT_EQ(events.back().message, "operation cancelled");
  EXPECT_EQ(events.back().operation_id, operation);

  EXPECT_EQ(picture_project(root), before);
  EXPECT_EQ(transactions_left(root), "");
}

TEST_F(NormalizeProcesses, ASecondNormalizeIsRefusedAtOnceWhileTheFirstRunsOnToCompletion) {
  const fs::path root = prepared_project("p");
  auto first = start_normalize(root);
  const auto line = first->line_where(first_running_event());
  ASSERT_TRUE(line) << first->finish().err;
  // Read while the first run is held and still owns the project. The refusal of the second must
  // quote this text unchanged.
  const std::string owner = read_whole_file(root / ".tarvix/runtime/lock-owner.json");

  // The first run cannot move until finish() below, so a second one that waited for the lock would
  // never return from this call.
  const Finished second = run_tarvix({"big", "normalize", root.string()});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_TRUE(second.err.starts_with("invalid configuration: project is locked by another mutation: ")) << second.err;
  EXPECT_TRUE(second.err.ends_with("; advisory owner: " + owner + "\n")) << second.err;
  EXPECT_NE(owner.find("\"operation_id\": \"" + event_of(*line)->operation_id + "\""), std::string::npos) << owner;
  EXPECT_NE(owner.find("\"process_id\": " + std::to_string(first->pid())), std::string::npos) << owner;

  const Finished finished = first->finish();
  ASSERT_EQ(finished.code, 0) << finished.err;
  EXPECT_NE(finished.out.find(R"("state":"completed")"), std::string::npos) << finished.out;
  EXPECT_TRUE(fs::exists(root / "provenance/normalize.json"));
  // A completed run removes its owner file, so the file does not name a process that has ended.
  EXPECT_FALSE(fs::exists(root / ".tarvix/runtime/lock-owner.json"));
}

TEST_F(NormalizeProcesses, TheZAuditIsRefusedInsideTheProjectAndWrittenOutsideIt) {
  const fs::path root = prepared_project("p");
  const auto before = picture_project(root);
  // Directly under the project root and not in exports/, the one place inside the project where
  // the refusal message allows an export.
  const fs::path inside = root / "z-audit.json";
  const Finished refused = run_tarvix({"big", "normalize", root.string(), "--export-z-audit", inside.string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.ends_with("\ninvalid configuration: export outside the project or inside its exports/ directory\n"))
      << refused.err;
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_EQ(picture_project(root), before);

  // The audit is an export of the command, published only once its changes are committed: a commit that
  // fails leaves the earlier audit as it was.
  const fs::path outside = scratch.path() / "z-audit.json";
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the program starts.
  std::ofstream(outside) << "earlier audit\n";
  // The failing commit needs strace. Where it cannot be run, this block is skipped and the rest of
  // the test still holds.
  if (std::system("strace -V >/dev/null 2>&1") == 0) {
    // strace makes the first renameat on the transactions folder fail with EIO, following threads
    // and child processes with -f. Leak detection is switched off because LeakSanitizer does not
    // work under a tracer.
    RunOptions failing_commit{.run_under = {"strace", "-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0",
                                            "-P", (root / ".tarvix/runtime/transactions").string(), "-e",
                                            "inject=renameat:error=EIO:when=1"}};
    const Finished failed = run_tarvix(
        {"--force", "big", "normalize", root.string(), "--export-z-audit", outside.string()}, failing_commit);
    EXPECT_EQ(failed.code, 1);
    EXPECT_TRUE(failed.err.ends_with(": Input/output error\n")) << failed.err;
    EXPECT_EQ(read_whole_file(outside), "earlier audit\n");
    EXPECT_FALSE(fs::exists(root / "provenance/normalize.json"));
  }
  const Finished written =
      run_tarvix({"--force", "big", "normalize", root.string(), "--export-z-audit", outside.string()});
  ASSERT_EQ(written.code, 0) << written.err;
  const std::string audit = read_whole_file(outside);
  // One observation per position of the 36 plates of 384 positions, and the audit is whole.
  std::size_t observations = 0;
  // Each observation carries one "coordinate" key, so counting the keys counts the observations:
  // 36 * 384 = 13824. The search resumes one character past the last hit.
  for (std::size_t at = audit.find("\"coordinate\":"); at != std::string::npos; at = audit.find("\"coordinate\":", at + 1))
    ++observations;
  EXPECT_TRUE(audit.starts_with(R"({"observations":[{"plate":)")) << audit.substr(0, 200);
  EXPECT_EQ(observations, 36u * 384u);
  // A cut-off file would lack the closing brace. The size test in the failure text keeps the
  // subtraction from wrapping around when the audit is shorter than 200 characters.
  EXPECT_TRUE(audit.ends_with("}")) << audit.substr(audit.size() > 200 ? audit.size() - 200 : 0);
  EXPECT_TRUE(fs::exists(root / "qc/original-summary.tarvixb"));
}

TEST_F(NormalizeProcesses, OneAndEightWorkersGiveByteIdenticalDatasetsAndQcRecords) {
  // Two projects are needed because a second normalize in the same one would meet the output of
  // the first.
  const fs::path one = prepared_project("one");
  const fs::path eight = prepared_project("eight");
  const Finished single = run_tarvix({"big", "normalize", one.string(), "--threads", "1"});
  ASSERT_EQ(single.code, 0) << single.err;
  const Finished parallel = run_tarvix({"big", "normalize", eight.string(), "--threads", "8"});
  ASSERT_EQ(parallel.code, 0) << parallel.err;

  for (const char* folder : {"artifacts", "qc"}) {
    // Keyed by file name, so the unspecified order of directory_iterator does not matter and a
    // file present on one side only makes the maps differ.
    std::map<std::string, std::string> from_one, from_eight;
    for (const auto& entry : fs::directory_iterator(one / folder))
      from_one[entry.path().filename().string()] = read_whole_file(entry.path());
    for (const auto& entry : fs::directory_iterator(eight / folder))
      from_eight[entry.path().filename().string()] = read_whole_file(entry.path());
    // Keeps two empty folders from passing as identical.
    EXPECT_GE(from_one.size(), 3u) << folder;
    // Compared inside EXPECT_TRUE, so a failure prints the folder's name and not the contents of
    // binary files.
    EXPECT_TRUE(from_one == from_eight) << folder;
  }
}

}  // namespace
}  // namespace normalize_process_test
}  // namespace tarvix::cli::big
