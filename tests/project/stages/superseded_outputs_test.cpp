// A table a switched-off QC component wrote in an earlier run goes away with the commit of the run
// that no longer writes it, and only then.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_commit.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/opened_project.hpp"

namespace tarvix::project {
namespace superseded_outputs_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::ScratchDir;
using testing_support::RunningOperation;

// Each test starts from a project whose prepare stage is committed and whose folder holds both the
// outputs of a coming normalize run and one table left over from before.
class SupersededOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_project_config_file(folder, testing_support::project_of(core::AnalysisProfile::scientific_v1)));
    scratch.write("inputs/plates.json", "[]");
    // Prepare goes through a real begin and commit, with the plate list as its recorded file, so
    // that normalize can begin after it.
    const auto prepare = begin_stage_run(folder, ProjectStage::prepare, false, *operation.stage);
    ASSERT_TRUE(prepare) << prepare.error().message();
    const platform::Location plates[] = {folder / "inputs/plates.json"};
    ASSERT_TRUE(commit_stage_outputs(*prepare, prepare->config, {}, plates, {}));
    outputs = {scratch.write("artifacts/imported.tarvix", "i"), scratch.write("qc/original-summary.tarvixb", "q")};
    // Kept out of outputs on purpose: the table is on disk, but the coming normalize run does not
    // claim it.
    stale = scratch.write("qc/original-direct-variance.tarvixt", "earlier table");
  }

  // Begins normalize and commits it with the fixture's outputs, handing the superseded paths over
  // as the last argument. A failed begin is returned as the result, so callers check one value.
  Result<void> commit_normalize(std::vector<fs::path> superseded, bool cancel_after_begin = false) {
    auto run = begin_stage_run(folder, ProjectStage::normalize, false, *operation.stage);
    if (!run) return std::unexpected(run.error());
    // Requested between begin and commit, so that the run is already open when the cancellation
    // arrives.
    if (cancel_after_begin) operation.request_cancellation();
    return commit_stage_outputs(*run, run->config, {}, tarvix::testing::places_in(folder, outputs), {}, {},
                                tarvix::testing::places_in(folder, superseded));
  }

  // Declaration order matters here: root refers into scratch, folder is opened from root, and
  // operation starts on the scratch folder, so scratch must be built first and destroyed last.
  ScratchDir scratch;
  const fs::path& root = scratch.path();
  const platform::OpenFolder folder = tarvix::testing::opened_root(root);
  RunningOperation operation{scratch};
  std::vector<fs::path> outputs;
  fs::path stale;
};

TEST_F(SupersededOutputs, AreRemovedByTheCommitThatPublishesTheNewManifest) {
  // A superseded path with no file behind it must not fail the commit.
  const auto committed = commit_normalize({stale, root / "qc/original-replicates.tarvixt"});  // the second is gone
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(root / "provenance/normalize.json"));
}

TEST_F(SupersededOutputs, StayWhenTheCommitFailsOrIsCancelled) {
  // The valid stale table comes first in the list, so its survival shows that nothing is removed
  // before the whole list is accepted.
  const auto unregistered = commit_normalize({stale, scratch.write("qc/notes.json", "{}")});
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().message(),
            "internal invariant failed: stage output must be a registered project record");
  EXPECT_TRUE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(root / "qc/notes.json"));

  const auto cancelled = commit_normalize({stale}, true);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "operation cancelled");
  EXPECT_EQ(scratch.read("qc/original-direct-variance.tarvixt"), "earlier table");
  // Checked after both attempts, so neither the refused nor the cancelled commit left a manifest.
  EXPECT_FALSE(fs::exists(root / "provenance/normalize.json"));
}

}  // namespace
}  // namespace superseded_outputs_test
}  // namespace tarvix::project
