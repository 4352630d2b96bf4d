// The dispatcher's compare route: a requested comparison mode is stored before the stage runs, and
// once a comparison is committed only with --force.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/stages/project_dispatcher.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/project/stages/scored_project.hpp"
#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace compare_route_test {
namespace {

namespace fs = std::filesystem;
using testing_support::RunningOperation;

// Two genes in each of two clusters give pairs within a cluster and across clusters, so the
// comparison has both kinds to work on.
class CompareRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    root = scratch.path() / "project";
    testing_support::commit_small_scored_project(root,
                                                 testing_support::project_of(core::AnalysisProfile::scientific_v1));
    testing_support::write_project_file(root, "inputs/clusters.json",
                                        testing_support::cluster_json({{"a", "X"}, {"b", "X"}, {"c", "Y"}, {"d", "Y"}}));
  }

  // Every call opens the project anew and runs as an operation of its own, so a mode only carries
  // over to the next call through the project file.
  Result<void> compare(std::optional<CompareMode> mode, bool force) {
    RunningOperation operation(scratch, root);
    return execute_project_command(tarvix::testing::opened_root(root), request::Compare{mode}, std::nullopt, force,
                                   operation.context);
  }
  // If the load fails, the expectation has already failed the test, so the averaged fallback
  // cannot pass for a recorded mode.
  CompareMode recorded_mode() {
    const auto config = load_project_config(tarvix::testing::opened_root(root));
    EXPECT_TRUE(config);
    return config ? config->comparison_mode : CompareMode::averaged;
  }

  tarvix::testing::ScratchDir scratch;
  fs::path root;
};

TEST_F(CompareRoute, ChangesTheModeFreelyUntilAComparisonIsCommitted) {
  const auto first = compare(CompareMode::non_averaged, false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(recorded_mode(), CompareMode::non_averaged);
  // With this manifest in place the comparison counts as committed, which is what turns the next
  // change of mode into a refusal.
  EXPECT_TRUE(fs::exists(root / stage_manifest_path(ProjectStage::compare)));

  const auto refused = compare(CompareMode::averaged, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid configuration: changing comparison mode after comparison requires global --force");
  // The refusal comes before the mode is stored, so the file still matches the committed outputs.
  EXPECT_EQ(recorded_mode(), CompareMode::non_averaged);

  // The recorded mode again, or none, is no change: the stage itself then refuses to replace outputs.
  for (const auto mode : {std::optional<CompareMode>(CompareMode::non_averaged), std::optional<CompareMode>()}) {
    // The different message shows that the request got past the mode check and was stopped at the
    // existing outputs instead.
    const auto same = compare(mode, false);
    ASSERT_FALSE(same);
    EXPECT_NE(same.error().message().find("output exists"), std::string::npos) << same.error().message();
  }

  // The one flag has to cover both refusals seen above, the changed mode and the outputs already
  // there.
  const auto forced = compare(CompareMode::averaged, true);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(recorded_mode(), CompareMode::averaged);
}

}  // namespace
}  // namespace compare_route_test
}  // namespace tarvix::project
