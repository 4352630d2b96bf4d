// `big run` on a real scored project: the cluster notice while only the placeholder is there, compare in
// a transaction of its own once assignments exist, nothing at all once every stage is complete, and
// the outputs notice once the comparison is stale.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "project/persistence/stage_currency.hpp"
#include "project/stages/project_dispatcher.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/project/stages/scored_project.hpp"
#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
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
    RunningOperation operation(scratch, root);
    const auto ran = execute_project_command(root, request::RunPossible{}, std::nullopt, force, operation.context);
    EXPECT_TRUE(ran) << ran.error().message();
    std::vector<std::string> messages;
    for (const auto& event : operation.events())
      if (event.phase == "message") messages.push_back(event.message);
    return messages;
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
  EXPECT_FALSE(fs::exists(stage_manifest_path(root, ProjectStage::compare)));

  testing_support::write_project_file(root, "inputs/clusters.json",
                                      testing_support::cluster_json({{"a", "X"}, {"b", "X"}, {"c", "Y"}, {"d", "Y"}}));
  for (const auto& message : run()) EXPECT_EQ(message.find(" required "), std::string::npos) << message;
  EXPECT_TRUE(fs::exists(stage_manifest_path(root, ProjectStage::compare)));
  const fs::path transactions = root / ".tarvix/runtime/transactions";
  EXPECT_TRUE(!fs::exists(transactions) || fs::is_empty(transactions));

  const auto manifest_before = fs::last_write_time(stage_manifest_path(root, ProjectStage::compare));
  EXPECT_TRUE(run().empty());
  EXPECT_EQ(fs::last_write_time(stage_manifest_path(root, ProjectStage::compare)), manifest_before);

  // Changed assignments make the comparison stale: only an explicit compare replaces it, even under force.
  testing_support::write_project_file(root, "inputs/clusters.json",
                                      testing_support::cluster_json({{"a", "X"}, {"b", "Y"}, {"c", "Y"}, {"d", "Z2"}}));
  EXPECT_EQ(run(/*force=*/true),
            std::vector<std::string>{"project outputs need updating before automatic execution can continue"});
  EXPECT_EQ(fs::last_write_time(stage_manifest_path(root, ProjectStage::compare)), manifest_before);
}

}  // namespace
}  // namespace tarvix::project
