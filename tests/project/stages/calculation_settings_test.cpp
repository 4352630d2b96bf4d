// Changing a project's calculation fixes: what "tarvix.json" keeps (only departures from the new
// profile's defaults), that the snapshot reads back what was asked for, what validation refuses
// without writing, and the change as a whole operation (stale stages, deviations).
#include "project/stages/calculation_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "project/persistence/project_file.hpp"
#include "project/read_model/project_snapshot.hpp"
#include "project/stages/project_dispatcher.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/project/stages/scored_project.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::project {
namespace calculation_settings_test {
namespace {

namespace fs = std::filesystem;
using core::AnalysisProfile;
using tarvix::testing::read_whole_file;

// The folder holds only a project file on the compatible profile, with no stage run. These tests
// call configure_calculations on it directly, so they see the stored file without any operation
// around it.
class CalculationChange : public ::testing::Test {
 protected:
  void SetUp() override {
    root = scratch.path() / "project";
    fs::create_directories(root);
    folder = tarvix::testing::opened_root(root);
    // A fatal failure in SetUp keeps the test body from running, so no test starts on a folder
    // without a project file.
    ASSERT_TRUE(
        write_project_config_file(*folder, testing_support::project_of(AnalysisProfile::quorvane_compatible_v1)));
  }

  std::string config_text() const { return read_whole_file(project_config_path(*folder).shown()); }

  // A failed load is recorded as a test failure and an empty config is returned, so the caller's
  // own expectations still run and no error value is dereferenced.
  ProjectConfig stored() {
    auto config = load_project_config(*folder);
    EXPECT_TRUE(config) << config.error().message();
    return config ? *config : ProjectConfig{};
  }

  tarvix::testing::ScratchDir scratch;
  fs::path root;
  std::optional<platform::OpenFolder> folder;
};

// The values are positional: the profile, seven switches, the minimum Z coverage in percent and
// the minimum number of experimental replicates. The other tests here derive which fixes count as
// departures from these three rows.
TEST(CalculationDefaults, EachProfileBringsItsOwnFixes) {
  using S = CalculationSettings;
  EXPECT_EQ(default_calculation_settings(AnalysisProfile::quorvane_compatible_v1),
            (S{AnalysisProfile::quorvane_compatible_v1, false, false, false, false, false, false, false, 100, 1}));
  EXPECT_EQ(default_calculation_settings(AnalysisProfile::scientific_v1),
            (S{AnalysisProfile::scientific_v1, true, true, true, true, true, false, false, 100, 1}));
  EXPECT_EQ(default_calculation_settings(AnalysisProfile::scientific_v2),
            (S{AnalysisProfile::scientific_v2, true, true, true, true, true, true, true, 100, 2}));
}

TEST_F(CalculationChange, FixesEqualToTheNewProfilesDefaultsStayAbsent) {
  // All profiles run on the same folder, so each pass also has to clear what the pass before it
  // stored.
  for (const AnalysisProfile profile : core::all_analysis_profiles) {
    // Starting from a file that fixes everything away from the defaults.
    ASSERT_TRUE(configure_calculations(
        *folder, {AnalysisProfile::scientific_v1, false, false, false, false, false, true, true, 50, 3}));
    // The defaults are asked for explicitly here, and still none may be written. For scientific_v1
    // the file just held the opposite of all seven switches plus 50 and 3, so each stored value
    // has to disappear.
    ASSERT_TRUE(configure_calculations(*folder, calculation_fixes_of(default_calculation_settings(profile))));
    const ProjectConfig config = stored();
    // Comparing the whole config with a fresh one of that profile catches a leftover in a field
    // that no single expectation would name.
    EXPECT_EQ(config, testing_support::project_of(profile)) << config_text();
  }
}

TEST_F(CalculationChange, AbsentFixesFollowTheProfile) {
  // Under scientific_v1 the first five switches default to true and the last two to false. A
  // requested true for check_all_replicates is therefore dropped, a requested false among those
  // five is stored, and an empty value stores nothing.
  ASSERT_TRUE(configure_calculations(*folder, {AnalysisProfile::scientific_v1, true, false, std::nullopt, false,
                                               std::nullopt, true, std::nullopt, 100, 1}));
  const ProjectConfig config = stored();
  EXPECT_EQ(config.z_qc.check_all_replicates, std::nullopt);
  EXPECT_EQ(config.z_qc.use_available_replicates, false);
  EXPECT_EQ(config.z_qc.respect_batch_grouping, std::nullopt);
  EXPECT_EQ(config.plate_qc.retain_untestable_replicates, false);
  EXPECT_EQ(config.scoring.count_available_replicates, std::nullopt);
  // The default here is false under scientific_v1, so true is a departure and is kept.
  EXPECT_EQ(config.z_qc.report_unassessed_z, true);
  EXPECT_EQ(config.z_qc.require_informative_z, std::nullopt);

  // The same fix is a departure under one profile and the default under the next.
  CalculationFixes v2{AnalysisProfile::scientific_v2};
  // The file still holds true for this fix from the change above. Under scientific_v2 true is the
  // default, so the stored value must go, while 1 replicate departs from that profile's 2 and must
  // appear.
  v2.report_unassessed_z = true;
  v2.minimum_experimental_replicates = 1;
  ASSERT_TRUE(configure_calculations(*folder, v2));
  EXPECT_EQ(stored().z_qc.report_unassessed_z, std::nullopt);
  EXPECT_EQ(stored().scoring.minimum_experimental_replicates, 1u);
}

TEST_F(CalculationChange, TheSnapshotReadsBackWhatWasAsked) {
  // The rows mix departures and defaults and include the coverage limits 0 and 100. The last row
  // equals the scientific_v2 defaults, so its settings must come back although no fix needs
  // storing.
  const CalculationSettings cases[] = {
      {AnalysisProfile::quorvane_compatible_v1, true, false, true, false, true, false, true, 0, 5},
      {AnalysisProfile::scientific_v1, false, true, false, true, false, true, false, 99, 2},
      {AnalysisProfile::scientific_v2, false, false, false, false, false, false, false, 100, 1},
      {AnalysisProfile::scientific_v2, true, true, true, true, true, true, true, 100, 2},
  };
  for (const CalculationSettings& wanted : cases) {
    // Each case changes the file the previous one left, so a value that was not cleared would show
    // up in the next snapshot.
    ASSERT_TRUE(configure_calculations(*folder, calculation_fixes_of(wanted)));
    const auto snapshot = build_project_snapshot(*folder, false);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(snapshot->calculation_settings, wanted) << config_text();
    EXPECT_EQ(snapshot->profile, wanted.profile);
  }
}

TEST_F(CalculationChange, RefusedValuesAndUnreadableFilesWriteNothing) {
  const std::string before = config_text();
  // Each request breaks exactly one limit by one step, 101 percent or 0 replicates, and leaves its
  // other fixes absent, so the message can only stem from that value.
  CalculationFixes coverage{AnalysisProfile::scientific_v2};
  coverage.minimum_z_coverage_percent = 101;
  CalculationFixes replicates{AnalysisProfile::scientific_v1};
  replicates.minimum_experimental_replicates = 0;
  const struct {
    CalculationFixes fixes;
    std::string message;
  } cases[] = {
      {coverage, "invalid configuration: minimum Z-QC coverage must be between 0 and 100 percent"},
      {replicates, "invalid configuration: minimum experimental replication must be at least 1 (historical "
                   "eligibility); use 2 or more to require replication"},
  };
  for (const auto& c : cases) {
    const auto refused = configure_calculations(*folder, c.fixes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
    // The text is compared rather than the parsed config, so even a rewrite with equal content but
    // other formatting would fail.
    EXPECT_EQ(config_text(), before);
  }

  testing_support::write_project_file(root, "tarvix.json", R"({"phenotype":"size"})");
  // The request names a profile, yet the change is refused: the stored file has to load before
  // anything is applied to it, and a missing profile is not filled in from the request.
  const auto unreadable = configure_calculations(*folder, {AnalysisProfile::scientific_v1});
  ASSERT_FALSE(unreadable);
  // A search with rfind from position 0 only matches at the start, so this checks the prefix and
  // leaves the parser's further detail open.
  EXPECT_EQ(unreadable.error().message().rfind("serialization error: missing field `profile`", 0), 0u)
      << unreadable.error().message();
  EXPECT_EQ(config_text(), R"({"phenotype":"size"})");
}

// The change as the executor runs it on a project whose stages are committed.
class CalculationOperation : public ::testing::Test {
 protected:
  void SetUp() override {
    root = scratch.path() / "project";
    const auto set = testing_support::test_gene_profiles({{"a", {1.0, 2.0}}, {"b", {2.0, 1.0}}});
    testing_support::commit_scored_project(root, testing_support::project_of(AnalysisProfile::scientific_v1), set,
                                           set);
    // The path is resolved only after the commit has created the folder, because fs::canonical
    // throws for a path that does not exist.
    root = fs::canonical(root);
  }

  Result<OperationOutcome> configure(const CalculationSettings& settings) {
    return run_mutating_operation(tarvix::testing::opened_project(root),
                                  request::ConfigureCalculations{calculation_fixes_of(settings)}, OperationOptions{});
  }

  tarvix::testing::ScratchDir scratch;
  fs::path root;
};

TEST_F(CalculationOperation, StalesTheDependentStagesAndListsTheDeviations) {
  // These bytes are taken before the change, to show later that the stage became stale without its
  // manifest being touched.
  const std::string manifest = read_whole_file(root / "provenance/normalize.json");
  CalculationSettings settings = default_calculation_settings(AnalysisProfile::scientific_v1);
  settings.check_all_replicates = false;
  settings.minimum_z_coverage_percent = 80;
  const auto outcome = configure(settings);
  ASSERT_TRUE(outcome) << outcome.error().message();

  EXPECT_EQ(outcome->command, ProjectCommand::configure_calculations);
  EXPECT_TRUE(outcome->messages.empty());
  EXPECT_NE(outcome->revision_before, outcome->revision_after);
  EXPECT_EQ(outcome->snapshot.calculation_settings, settings);
  // Only the two values that differ from the scientific_v1 defaults are listed, each as its key
  // and the new value.
  EXPECT_EQ(outcome->snapshot.compatibility_deviations,
            (std::vector<std::string>{"z_qc.check_all_replicates=false", "z_qc.minimum_z_coverage_percent=80"}));
  // The count is asserted first because the next lines index into the stages.
  ASSERT_EQ(outcome->snapshot.stages.size(), 5u);
  EXPECT_EQ(outcome->snapshot.stages[0].state, StageState::complete);
  EXPECT_EQ(outcome->snapshot.stages[1].state, StageState::stale);
  // Staleness is worked out by comparing the unchanged manifest with the new settings, so the
  // record of the earlier run must survive as it was.
  EXPECT_EQ(read_whole_file(root / "provenance/normalize.json"), manifest);
}

}  // namespace
}  // namespace calculation_settings_test
}  // namespace tarvix::project
