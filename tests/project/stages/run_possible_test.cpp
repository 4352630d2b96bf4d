// `big run` at the two ends of the road: a fresh project waits for prepared inputs, a prepared one is
// normalized in a transaction of its own and waits for the threshold approval; a scored project gets
// the cluster notice while only the placeholder is there, compare in a transaction of its own once
// assignments exist, nothing at all once every stage is complete, and the outputs notice once the
// comparison is stale.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "project/persistence/stage_currency.hpp"
#include "project/stages/project_creation.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/project/stages/normalized_project.hpp"
#include "tests/project/stages/run_possible_support.hpp"
#include "tests/project/stages/scored_project.hpp"
#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace run_possible_test {
namespace {

namespace fs = std::filesystem;
using testing_support::RunningOperation;

class RunPossible : public ::testing::Test {
 protected:
  void SetUp() override {
    root = scratch.path() / "project";
    testing_support::commit_small_scored_project(root,
                                                 testing_support::project_of(core::AnalysisProfile::scientific_v1));
  }

  // The messages the run emitted.
  std::vector<std::string> run(bool force = false) {
    auto ran = testing_support::run_engine(scratch, root, force);
    EXPECT_TRUE(ran.result) << ran.result.error().message();
    return ran.messages;
  }

  tarvix::testing::ScratchDir scratch;
  fs::path root;
};

TEST_F(RunPossible, ComparesOnceClusterAssignmentsExistAndThenRunsNothing) {
  testing_support::write_project_file(root, "inputs/clusters.json", "[]\n");
  const auto waiting = run();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].rfind("cluster assignments are required at ", 0), 0u) << waiting[0];
  EXPECT_NE(waiting[0].find("clusters.json"), std::string::npos) << waiting[0];
  EXPECT_FALSE(fs::exists(root / stage_manifest_path(ProjectStage::compare)));

  testing_support::write_project_file(root, "inputs/clusters.json",
                                      testing_support::cluster_json({{"a", "X"}, {"b", "X"}, {"c", "Y"}, {"d", "Y"}}));
  for (const auto& message : run()) EXPECT_EQ(message.find(" required "), std::string::npos) << message;
  EXPECT_TRUE(fs::exists(root / stage_manifest_path(ProjectStage::compare)));
  EXPECT_TRUE(testing_support::transactions_empty(root));

  const auto manifest_before = fs::last_write_time(root / stage_manifest_path(ProjectStage::compare));
  EXPECT_TRUE(run().empty());
  EXPECT_EQ(fs::last_write_time(root / stage_manifest_path(ProjectStage::compare)), manifest_before);

  // Changed assignments make the comparison stale: only an explicit compare replaces it, even under force.
  testing_support::write_project_file(root, "inputs/clusters.json",
                                      testing_support::cluster_json({{"a", "X"}, {"b", "Y"}, {"c", "Y"}, {"d", "Z2"}}));
  EXPECT_EQ(run(/*force=*/true),
            std::vector<std::string>{"project outputs need updating before automatic execution can continue"});
  EXPECT_EQ(fs::last_write_time(root / stage_manifest_path(ProjectStage::compare)), manifest_before);
}

TEST(RunPossibleFromTheStart, AFreshProjectWaitsForPreparedInputs) {
  tarvix::testing::ScratchDir scratch;
  const fs::path root = scratch.path() / "fresh";
  const auto created = create_project(InitRequest{root, "size", core::AnalysisProfile::quorvane_compatible_v1, std::nullopt}, {});
  ASSERT_TRUE(created) << created.error().message();

  const auto ran = testing_support::run_engine(scratch, root);
  ASSERT_TRUE(ran.result) << ran.result.error().message();
  EXPECT_EQ(ran.messages,
            std::vector<std::string>{"prepared inputs are required before automatic execution can continue"});
  EXPECT_FALSE(fs::exists(root / stage_manifest_path(ProjectStage::normalize)));
}

using RunPossiblePrepared = testing_support::PreparedProject;

TEST_F(RunPossiblePrepared, NormalizesInATransactionOfItsOwnAndWaitsForTheThresholdApproval) {
  const auto ran = testing_support::run_engine(scratch, root);
  ASSERT_TRUE(ran.result) << ran.result.error().message();
  ASSERT_FALSE(ran.messages.empty());
  EXPECT_EQ(ran.messages.back(),
            "threshold review and explicit approval are required; Tarvix will not choose thresholds automatically");
  EXPECT_TRUE(fs::exists(root / stage_manifest_path(ProjectStage::normalize)));
  EXPECT_TRUE(fs::exists(root / "artifacts/original-normalized.tarvix"));
  EXPECT_FALSE(fs::exists(root / stage_manifest_path(ProjectStage::thresholds)));
  EXPECT_TRUE(testing_support::transactions_empty(root));

  // Normalize is complete now: the next run goes straight to the same stop and rewrites nothing.
  const auto normalized_at = fs::last_write_time(root / stage_manifest_path(ProjectStage::normalize));
  const auto again = testing_support::run_engine(scratch, root);
  ASSERT_TRUE(again.result) << again.result.error().message();
  EXPECT_EQ(again.messages, std::vector<std::string>{"threshold review and explicit approval are required; Tarvix "
                                                     "will not choose thresholds automatically"});
  EXPECT_EQ(fs::last_write_time(root / stage_manifest_path(ProjectStage::normalize)), normalized_at);
}

}  // namespace
}  // namespace run_possible_test
}  // namespace tarvix::project
