// `big run` on a project whose thresholds are approved: score waits for a gene map that holds entries
// (the placeholder, an unreadable file and a missing one all give the notice), a comparison that
// fails after score committed in the same run keeps the score and rolls back only itself, and what a
// stage's commit leaves behind can never take back a later stage. A stage's record vouches for the
// bytes the stage read: an input replaced between the read and the commit leaves the stage stale.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "core/analysis/hashing.hpp"
#include "platform/door_testing.hpp"
#include "project/persistence/project_check.hpp"
#include "project/persistence/stage_states.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/runtime/transaction.hpp"
#include "project/stages/compare_stage.hpp"
#include "project/stages/mapping_imports.hpp"
#include "project/stages/score_stage.hpp"
#include "project/stages/threshold_stage.hpp"
#include "tests/project/runtime/project_tree.hpp"
#include "tests/project/stages/run_possible_support.hpp"
#include "tests/project/stages/score_ready_project.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace run_possible_scoring_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::ScratchDir;

// Each test works on its own copy of one project built per suite, since building it takes seconds.
// The copy starts with thresholds committed and gene maps imported but with no scores, so a run
// goes straight to the score stage.
class RunPossibleApproved : public ::testing::Test {
 protected:
  // Removes the template folder when the suite ends instead of leaving it to static destruction at
  // process exit.
  static void TearDownTestSuite() { template_.reset(); }
  // A failed ASSERT leaves a test before it clears its own hook. The hooks capture the test's
  // locals by reference, so one left in place would run on dead variables in the next test.
  void TearDown() override { tarvix::platform::set_door_call_pause_for_testing({}); }

  void SetUp() override {
    if (!template_) {
      template_ = std::make_unique<ScratchDir>();
      testing_support::build_score_ready_project(*template_, template_->path() / "approved",
                                                 core::AnalysisProfile::quorvane_compatible_v1);
    }
    // The builder's own ASSERTs only return from the builder, so its failure has to be looked for
    // here, before a half-built template is copied.
    ASSERT_FALSE(HasFatalFailure());
    root = scratch.path() / "project";
    fresh_copy();
  }

  // Puts the project back to the template's state, dropping whatever an earlier case scored or
  // replaced. Files beside the project in the scratch folder, such as decision.json, are left as
  // they are.
  void fresh_copy() {
    fs::remove_all(root);
    testing_support::copy_project_keeping_times(template_->path() / "approved", root);
  }

  // Overwrites the file in place, so its last-write time moves on, unlike the times fresh_copy
  // keeps. The parent folder must exist, because the stream does not create it.
  void write_input(const char* relative, std::string_view bytes) {
    std::ofstream(root / relative, std::ios::binary | std::ios::trunc) << bytes;
  }

  // Reads the state afresh from disk through a newly opened root, so it reflects what a run left
  // there. A lookup that fails is recorded as a test failure and comes back as `failed`, so a
  // check for `complete` fails too.
  StageState state_of(ProjectStage stage) const {
    const auto config = load_project_config(tarvix::testing::opened_root(root));
    EXPECT_TRUE(config) << config.error().message();
    const auto states = list_stage_states(tarvix::testing::opened_root(root), *config, false);
    EXPECT_TRUE(states) << states.error().message();
    const auto state = find_stage_state(*states, stage);
    EXPECT_TRUE(state) << state.error().message();
    return state ? *state : StageState::failed;
  }

  // The operation lives only for this call, so two stages run through here run in two separate
  // operations.
  Result<void> run_stage(const std::function<Result<void>(const std::shared_ptr<OperationContext>&)>& stage) {
    testing_support::RunningOperation operation(scratch, root);
    return stage(operation.context);
  }

  static inline std::unique_ptr<ScratchDir> template_;
  ScratchDir scratch;
  fs::path root;
};

// Walks three gene maps that hold no entries through a whole run. Each must end as a successful
// run with a notice, not as an error, even where the file cannot be parsed.
TEST_F(RunPossibleApproved, ScoreWaitsForAGeneMapWithEntries) {
  const struct {
    const char* name;
    std::optional<std::string_view> gene_map;  // none: the file is removed
  } cases[] = {{"placeholder", "[]\n"}, {"unreadable", "{\"not\": \"a gene map\""}, {"missing", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before removed or rewrote the gene map, so each one starts from a new copy.
    fresh_copy();
    scratch.write("decision.json", "{\"mean_p_min\": 0.0}\n");
    if (c.gene_map) {
      write_input("inputs/gene-map.json", *c.gene_map);
    } else {
      fs::remove(root / "inputs/gene-map.json");
    }
    const auto ran = testing_support::run_engine(scratch, root);
    ASSERT_TRUE(ran.result) << ran.result.error().message();
    // Exactly one message: the stages already complete say nothing, and the run stops at the
    // notice.
    ASSERT_EQ(ran.messages.size(), 1u);
    // Only the two ends are compared, because the path between them depends on the scratch folder.
    EXPECT_TRUE(ran.messages[0].starts_with("a nonempty gene map is required at ")) << ran.messages[0];
    EXPECT_TRUE(ran.messages[0].ends_with("inputs/gene-map.json")) << ran.messages[0];
    // Neither a record nor an output folder may exist, so score was held back before it wrote
    // anything.
    EXPECT_FALSE(fs::exists(root / stage_manifest_path(ProjectStage::score)));
    EXPECT_FALSE(fs::exists(root / "scores"));
  }
}

// Both stages run inside one run_engine call: score succeeds and commits, then compare reads the
// bad cluster file and its error becomes the run's result.
TEST_F(RunPossibleApproved, AComparisonThatFailsAfterScoreCommittedKeepsTheScore) {
  // Long enough to pass for assignments, but no cluster table.
  write_input("inputs/clusters.json", "{\"gene\": \"PA0001\"}\n");
  const auto ran = testing_support::run_engine(scratch, root);
  ASSERT_FALSE(ran.result);

  EXPECT_EQ(state_of(ProjectStage::score), StageState::complete);
  EXPECT_TRUE(fs::exists(root / "scores/original-profiles.tarvixp"));
  EXPECT_TRUE(fs::exists(root / "scores/curated-profiles.tarvixp"));
  EXPECT_NE(state_of(ProjectStage::compare), StageState::complete);
  EXPECT_FALSE(fs::exists(root / stage_manifest_path(ProjectStage::compare)));
  // An empty folder is accepted as well as none, since only leftover outputs would show an
  // incomplete rollback.
  EXPECT_TRUE(!fs::exists(root / "comparison") || fs::is_empty(root / "comparison"));
  EXPECT_TRUE(testing_support::transactions_empty(root));
}

// Rebuilds the state after a failed cleanup: score's committed folder lies among the transactions
// although compare has committed since. Recovery must clear that folder without restoring what was
// there before score.
TEST_F(RunPossibleApproved, ALeftoverOfTheScoreCommitNeverRollsBackTheComparison) {
  {
    // The import needs an operation of its own, and the block ends it before run_engine starts
    // another.
    testing_support::RunningOperation operation(scratch, root);
    const auto imported = import_cluster_assignments(tarvix::testing::opened_root(root),
                                                     testing_support::sample_screen_folder() / "clusters.csv", false,
                                                     false, *operation.stage);
    ASSERT_TRUE(imported) << imported.error().message();
  }
  // Keep a copy of score's committed folder, as if its removal had failed.
  const fs::path transactions = root / ".tarvix/runtime/transactions";
  // Held outside the project, so neither the run nor its cleanup touches the copy.
  const fs::path kept = scratch.path() / "kept";
  fs::create_directories(kept);
  // Called at each door call. At a "commit-renamed" point it copies the folder ending in
  // "-score.committed", which still exists at that moment. Once `kept` holds something, later
  // points such as the one in compare's commit do nothing.
  tarvix::platform::set_door_call_pause_for_testing([&](std::string_view point, const std::string&) {
    if (point != "commit-renamed" || !fs::is_empty(kept)) return;
    for (const auto& entry : fs::directory_iterator(transactions))
      if (entry.path().filename().string().ends_with("-score.committed"))
        fs::copy(entry.path(), kept / entry.path().filename(), fs::copy_options::recursive);
  });
  const auto ran = testing_support::run_engine(scratch, root);
  tarvix::platform::set_door_call_pause_for_testing({});
  ASSERT_TRUE(ran.result) << ran.result.error().message();
  ASSERT_EQ(state_of(ProjectStage::compare), StageState::complete);
  // Without a captured folder the rest of the test would pass while proving nothing.
  ASSERT_FALSE(fs::is_empty(kept));
  // Put back only after compare is complete, so the leftover is older than the newest committed
  // state.
  for (const auto& entry : fs::directory_iterator(kept))
    fs::copy(entry.path(), transactions / entry.path().filename(), fs::copy_options::recursive);

  // Pictured before recovery, so any project file that recovery changes shows up in the comparison
  // below.
  const auto committed = tarvix::testing::picture_project(root);
  const auto recovered = recover_abandoned_transactions(tarvix::testing::opened_root(root));
  ASSERT_TRUE(recovered) << recovered.error().message();
  // The folder is gone yet nothing counts as rolled back: the leftover was discarded, not undone.
  EXPECT_EQ(recovered->rolled_back, 0u);
  EXPECT_TRUE(testing_support::transactions_empty(root));
  EXPECT_EQ(tarvix::testing::picture_project(root), committed);
  EXPECT_EQ(state_of(ProjectStage::score), StageState::complete);
  EXPECT_EQ(state_of(ProjectStage::compare), StageState::complete);
}

// Gives `file` other bytes of another length by renaming a new file over it, as an editor saves.
void replace_file(const fs::path& file, std::string_view bytes) {
  // The new file lies in the same folder as the old one, so the rename stays on one filesystem and
  // swaps the file in a single step.
  const fs::path beside = file.string() + ".new";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is renamed.
  std::ofstream(beside, std::ios::binary) << bytes;
  fs::rename(beside, file);
}

// Runs each stage to a successful commit while one of its inputs is swapped midway. The record
// must then hold the hash of the bytes the stage read, not of those on disk at commit, and so the
// stage must show as stale.
TEST_F(RunPossibleApproved, AnInputReplacedBetweenTheStagesReadAndItsCommitLeavesTheStageStale) {
  // Lies outside the project, unlike the other inputs in the table.
  const fs::path decision = scratch.path() / "decision.json";
  const auto score = [&](const std::shared_ptr<OperationContext>& context) {
    return run_score_stage(tarvix::testing::opened_root(root), false, false, context);
  };
  const auto compare = [&](const std::shared_ptr<OperationContext>& context) {
    return run_compare_stage(tarvix::testing::opened_root(root), false, context);
  };
  const auto thresholds = [&](const std::shared_ptr<OperationContext>& context) {
    return run_thresholds_stage(tarvix::testing::opened_root(root), {.apply = decision}, true, context);
  };
  const struct {
    const char* name;
    ProjectStage stage;
    std::function<Result<void>(const std::shared_ptr<OperationContext>&)> run;
    fs::path input;
    std::string_view written;  // a folder the stage writes into only after it read the input
  } cases[] = {
      {"gene map", ProjectStage::score, score, root / "inputs/gene-map.json", "/scores/"},
      {"cluster table", ProjectStage::compare, compare, root / "inputs/clusters.json", "/comparison/"},
      {"profile cache", ProjectStage::compare, compare, root / "scores/original-profiles.tarvixp", "/comparison/"},
      {"decision file", ProjectStage::thresholds, thresholds, decision, "/qc/"},
      {"imported cache", ProjectStage::thresholds, thresholds, root / "artifacts/imported.tarvix", "/qc/"},
      {"normalized cache", ProjectStage::thresholds, thresholds, root / "artifacts/original-normalized.tarvix",
       "/qc/"},
      {"QC summary", ProjectStage::thresholds, thresholds, root / "qc/original-summary.tarvixb", "/qc/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_copy();
    // Written again for each case, because fresh_copy does not reach it and the decision file case
    // leaves replaced bytes behind.
    scratch.write("decision.json", "{\"mean_p_min\": 0.0}\n");
    // Compare needs real cluster assignments and a committed score. The profile cache that one
    // case replaces exists only once score has run.
    if (c.stage == ProjectStage::compare) {
      {
        testing_support::RunningOperation operation(scratch, root);
        ASSERT_TRUE(import_cluster_assignments(tarvix::testing::opened_root(root),
                                               testing_support::sample_screen_folder() / "clusters.csv", false, false,
                                               *operation.stage));
      }
      ASSERT_TRUE(run_stage(score));
    }
    // Taken before the stage starts, so this is the hash of the bytes it will read.
    const auto read_hash = core::hash_file_sha256(platform::Location::outside(c.input));
    ASSERT_TRUE(read_hash) << read_hash.error().message();
    // Replaced as the stage puts its first record in place, long after it read the input.
    bool replaced = false;
    // Fires at the first rename that touches the stage's output folder. Renames under "/.tarvix/"
    // are skipped even if their path also contains that folder's name, and `replaced` keeps later
    // renames from swapping the file again.
    platform::set_door_call_pause_for_testing([&](std::string_view call, const std::string& path) {
      if (replaced || call != "rename" || path.find(c.written) == std::string::npos ||
          path.find("/.tarvix/") != std::string::npos)
        return;
      // Six bytes that still parse as an empty JSON array. The placeholder "[]\n" has three, so
      // the length differs from that as well.
      replace_file(c.input, "[]\n\n\n\n");
      replaced = true;
    });
    const Result<void> ran = run_stage(c.run);
    // Cleared before the checks, because the hook refers to `replaced` and `c`, which end with
    // this pass of the loop.
    platform::set_door_call_pause_for_testing({});
    // The swap does not make the stage fail; it only shows when the project is checked afterwards.
    ASSERT_TRUE(ran) << ran.error().message();
    // Guards against a case that passes because the hook matched no rename.
    ASSERT_TRUE(replaced);

    EXPECT_FALSE(validate_project_stages(tarvix::testing::opened_root(root), false));
    EXPECT_EQ(state_of(c.stage), StageState::stale);
    // A record an earlier stage wrote leaves that stage stale too: the stage's own record must still
    // name the bytes it read.
    const auto manifest = load_stage_manifest(tarvix::testing::opened_root(root), c.stage, RecordedPathCheck::skip);
    ASSERT_TRUE(manifest && *manifest);
    // Matched by file name alone, so the test need not know how a record spells the path of a file
    // outside the project, such as the decision file.
    const auto recorded = std::find_if((*manifest)->manifest.inputs.begin(), (*manifest)->manifest.inputs.end(),
                                       [&](const RecordedFile& input) {
                                         return fs::path(input.first).filename() == c.input.filename();
                                       });
    ASSERT_NE(recorded, (*manifest)->manifest.inputs.end());
    // The hash taken before the run, so a stage that hashed its input again at commit time would
    // fail here.
    EXPECT_EQ(recorded->second, *read_hash);
  }
}

}  // namespace
}  // namespace run_possible_scoring_test
}  // namespace tarvix::project
