// `big run` as real processes after the threshold approval of a project over the sample screen: score
// commits in a transaction of its own, then the run is stopped during compare, once by SIGKILL and
// once by a cancel request that another process writes. Either way the committed score stays, and only
// the comparison's own transaction is undone, and the run's error says that the score was kept. The running program is held at a chosen event (see
// stepped_program.hpp), never raced.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "project/runtime/operation_event.hpp"
#include "tests/cli/big/held_program_events.hpp"
#include "tests/project/runtime/project_tree.hpp"
#include "tests/project/stages/sample_screen_project.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/stepped_program.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace run_process_test {
namespace {

namespace fs = std::filesystem;
using project::OperationState;
using project::ProjectStage;
using tarvix::testing::event_of;
using tarvix::testing::Finished;
using tarvix::testing::picture_project;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;
using tarvix::testing::SteppedProgram;
using tarvix::testing::transactions_left;
using tarvix::testing::write_cancel_request;

const fs::path kExamples = project::testing_support::sample_screen_folder();

// The comparison of the curated branch announced: the original branch's outputs are written by then.
bool curated_comparison_announced(std::string_view line) {
  const auto event = event_of(line);
  return event && event->state == OperationState::running && event->stage == ProjectStage::compare &&
         event->phase == "compare_curated";
}

// The number and summed size of the regular files below `folder`.
std::pair<std::uint64_t, std::uint64_t> files_and_bytes(const fs::path& folder) {
  std::uint64_t files = 0, bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    files += 1;
    bytes += entry.file_size();
  }
  return {files, bytes};
}

// The first warning message event among the JSON lines `out` whose text starts with `start`.
std::optional<std::string> message_event_where(const std::string& out, std::string_view start) {
  for (std::string_view rest = out; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const auto event = event_of(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (event && event->phase == "message" && event->severity == project::EventSeverity::warning &&
        event->message.starts_with(start)) {
      return event->message;
    }
  }
  return std::nullopt;
}

class RunProcesses : public ::testing::Test {
 protected:
  void big(std::vector<std::string> words) {
    words.insert(words.begin(), "big");
    const Finished run = run_tarvix(words);
    ASSERT_EQ(run.code, 0) << ::testing::PrintToString(words) << run.err;
  }

  // Normalized by a first `big run`, thresholds approved, gene maps and clusters imported; not scored.
  void SetUp() override {
    const fs::path target = scratch.path() / "screen";
    big({"init", target.string(), "--phenotype", "size"});
    big({"prepare", target.string(), "--manifest", (kExamples / "manifest.csv").string()});
    big({"import-gene-maps", target.string(), "--input-directory", (kExamples / "gene-maps").string(), "--yes"});
    big({"import-clusters", target.string(), (kExamples / "clusters.csv").string()});
    big({"run", target.string()});
    big({"thresholds", target.string(), "--approve-all"});
    root = fs::canonical(target);
    ASSERT_FALSE(fs::exists(root / "provenance/score.json"));
  }

  std::unique_ptr<SteppedProgram> start_run() {
    return std::make_unique<SteppedProgram>(
        std::vector<std::string>{"--output-format", "jsonl", "big", "run", root.string()}, scratch.path() / "run.err");
  }

  std::string status() const { return run_tarvix({"big", "status", root.string()}).out; }

  ScratchDir scratch;
  fs::path root;
};

TEST_F(RunProcesses, AKillDuringCompareKeepsTheScoreAndTheNextCommandRestoresTheRest) {
  auto run = start_run();
  const auto line = run->line_where(curated_comparison_announced);
  ASSERT_TRUE(line) << run->finish().err;
  const std::string operation = event_of(*line)->operation_id;
  run->kill_now();

  // Score committed and finalized its own folder; compare's is open, holding the project as score left it.
  const std::string compare_transaction = operation + "-compare";
  ASSERT_EQ(transactions_left(root), compare_transaction + " ");
  EXPECT_TRUE(fs::exists(root / "provenance/score.json"));
  const auto after_score = picture_project(root / ".tarvix/runtime/transactions" / compare_transaction / "backup");
  EXPECT_TRUE(after_score.contains("provenance/score.json"));
  EXPECT_NE(picture_project(root), after_score);

  const Finished next = run_tarvix({"big", "status", root.string()});
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(picture_project(root), after_score);
  EXPECT_EQ(transactions_left(root), "");
  EXPECT_NE(next.out.find("\nscore: complete ("), std::string::npos) << next.out;
  EXPECT_EQ(next.out.find("\ncompare: complete ("), std::string::npos) << next.out;

  // The next run takes up at compare.
  big({"run", root.string()});
  EXPECT_TRUE(fs::exists(root / "provenance/compare.json"));
  EXPECT_EQ(picture_project(root).at("provenance/score.json"), after_score.at("provenance/score.json"));
}

TEST_F(RunProcesses, ACancelRequestDuringCompareEndsTheRunCancelledWithTheScoreKept) {
  auto run = start_run();
  const auto line = run->line_where(curated_comparison_announced);
  ASSERT_TRUE(line) << run->finish().err;
  const std::string operation = event_of(*line)->operation_id;
  ASSERT_TRUE(write_cancel_request(root, operation));

  const Finished finished = run->finish();
  EXPECT_EQ(finished.code, 1);
  EXPECT_EQ(finished.err, "operation cancelled; the score stage's changes were kept\n");
  const std::string last_line = finished.out.substr(finished.out.rfind('\n', finished.out.size() - 2) + 1);
  const auto last = event_of(last_line);
  ASSERT_TRUE(last) << finished.out;
  EXPECT_EQ(last->state, OperationState::cancelled);
  EXPECT_EQ(last->operation_id, operation);

  EXPECT_EQ(transactions_left(root), "");
  EXPECT_TRUE(fs::exists(root / "provenance/score.json"));
  EXPECT_FALSE(fs::exists(root / "provenance/compare.json"));
  // The stage's rollback names what the comparison had written, where it went and how much it is.
  const fs::path quarantine = root / ".tarvix/runtime/quarantine" / (operation + "-compare");
  const auto [files, bytes] = files_and_bytes(quarantine);
  ASSERT_GT(files, 0u);
  const std::string moved = "moved " + std::to_string(files) +
                            " file(s) that are not part of the restored project state into the quarantine folder " +
                            quarantine.string() + " (" + std::to_string(bytes) + " bytes): ";
  EXPECT_NE(message_event_where(finished.out, moved), std::nullopt) << finished.out;
  const std::string shown = status();
  EXPECT_NE(shown.find("\nscore: complete ("), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\ncompare: complete ("), std::string::npos) << shown;
}

// A later stage that fails after the score committed: the run's error says that the score stands.
TEST_F(RunProcesses, ACompareThatFailsAfterTheScoreSaysTheScoreWasKept) {
  std::ofstream(root / "inputs/clusters.json", std::ios::trunc) << "[{\"cluster\": 1, \"gene\": 2}]\n";
  const Finished run = run_tarvix({"big", "run", root.string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(run.err.ends_with("; the score stage's changes were kept\n")) << run.err;
  EXPECT_TRUE(fs::exists(root / "provenance/score.json"));
  EXPECT_FALSE(fs::exists(root / "provenance/compare.json"));
  EXPECT_NE(status().find("\nscore: complete ("), std::string::npos);
}

// The folder of a file the comparison wrote, the first its change journal records.
fs::path first_written_folder(const fs::path& transaction) {
  // Records end in NUL; a put reads "put <device> <inode> <size> <seconds> <nanoseconds> <digest> <path>".
  const std::string journal = tarvix::testing::read_whole_file(transaction / "changes");
  std::size_t record = journal.find('\0') + 1;
  while (journal.compare(record, 4, "put ") != 0) record = journal.find('\0', record) + 1;
  const std::string put = journal.substr(record, journal.find('\0', record) - record);
  std::size_t path = 0;
  for (int field = 0; field < 7; ++field) path = put.find(' ', path) + 1;
  return fs::path(put.substr(path)).parent_path();
}

// A stage whose rollback is refused (the folder of a file the comparison wrote was swapped for a link to
// that folder moved beside it, which no rollback writes through) says so before the cancelled event
// instead of dropping the error, and leaves its transaction; once the folder is back, the next command
// finishes the rollback and names what it moved into quarantine.
TEST_F(RunProcesses, ARollbackErrorInsideRunIsReportedAndTheNextCommandFinishesIt) {
  auto run = start_run();
  const auto line = run->line_where(curated_comparison_announced);
  ASSERT_TRUE(line) << run->finish().err;
  const std::string operation = event_of(*line)->operation_id;
  const fs::path transaction = root / ".tarvix/runtime/transactions" / (operation + "-compare");
  const auto after_score = picture_project(transaction / "backup");
  const fs::path written = root / first_written_folder(transaction);
  const fs::path aside = written.string() + "-aside";
  ASSERT_NE(written, root);
  fs::rename(written, aside);
  fs::create_directory_symlink(aside, written);
  ASSERT_TRUE(write_cancel_request(root, operation));

  const Finished finished = run->finish();
  EXPECT_EQ(finished.code, 1);
  EXPECT_EQ(finished.err, "operation cancelled; the score stage's changes were kept\n");
  EXPECT_EQ(message_event_where(finished.out, "rolling the project back failed: "),
            "rolling the project back failed: invalid configuration: transaction recovery refuses a symbolic link: " +
                written.string() +
                "; put the file or folder itself in place of the link, and the next command finishes the recovery"
                "; the next project operation retries the rollback")
      << finished.out;
  EXPECT_EQ(transactions_left(root), operation + "-compare ");

  fs::remove(written);
  fs::rename(aside, written);
  const Finished next = run_tarvix({"big", "status", root.string()});
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(picture_project(root), after_score);
  EXPECT_EQ(transactions_left(root), "");
  const fs::path quarantine = root / ".tarvix/runtime/quarantine" / (operation + "-compare");
  const auto [files, bytes] = files_and_bytes(quarantine);
  EXPECT_NE(next.err.find("\nmoved " + std::to_string(files) +
                          " file(s) that are not part of the restored project state into the quarantine folder " +
                          quarantine.string() + " (" + std::to_string(bytes) + " bytes): "),
            std::string::npos)
      << next.err;
}

}  // namespace
}  // namespace run_process_test
}  // namespace tarvix::cli::big
