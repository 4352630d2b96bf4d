/*
 * Checks the preview of a threshold choice and the summary of the curation that follows from
 * applying one. Each test works on its own copy of a normalized sample project. Expected counts
 * are mostly derived from the QC summary stored in that copy, which the fixture loads, instead of
 * being written down as numbers. The preview must leave the project files alone, while `apply`
 * runs the real threshold stage, after which the curation summary can be read and compared with
 * the preview.
 */
#include "project/read_model/threshold_preview.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/curation/curation_files.hpp"
#include "core/qc_records/qc_result_file.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/project_identity.hpp"
#include "project/stages/threshold_stage.hpp"
#include "tests/project/read_model/table_artifact.hpp"
#include "tests/project/stages/normalized_sample_project.hpp"
#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace threshold_preview_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;

// Has to match the plate count of the sample project, so a change to the sample needs a change
// here.
constexpr std::uint64_t kSamplePlates = 36;

class ThresholdPreviewTest : public ::testing::Test {
 protected:
  // Copies the project before each test because some tests delete files or run a stage on it. The
  // configuration and QC results are read from the copy, so expectations and preview start from
  // the same data.
  void SetUp() override {
    root = scratch.path() / "project";
    testing_support::NormalizedSampleProject::copy_to(root);
    const auto loaded = load_project_config(tarvix::testing::opened_root(root));
    ASSERT_TRUE(loaded) << loaded.error().message();
    config = *loaded;
    const auto read = core::read_qc_result_file(platform::Location::outside(root / "qc/original-summary.tarvixb"));
    ASSERT_TRUE(read) << read.error().message();
    qc = *read;
  }

  Result<ThresholdPreview> preview(const ThresholdValues& values) {
    return build_threshold_preview(tarvix::testing::opened_root(root), config, values, "revision");
  }

  // Runs the stage that writes the decision and the curated results, inside an operation context
  // set up for the test.
  void apply(const ThresholdApproval& approval) {
    testing_support::RunningOperation operation(scratch, root);
    const auto applied = run_thresholds_stage(tarvix::testing::opened_root(root), approval, false, operation.context);
    ASSERT_TRUE(applied) << applied.error().message();
  }

  // The replicates whose mean p lies strictly below `threshold`, in plate-key order.
  std::vector<core::PlateKey> replicates_below(double threshold) const {
    std::vector<core::PlateKey> below;
    // Reads the component without a check, so the sample must have it computed. A replicate
    // without a mean p is skipped, as it cannot fall below a limit.
    for (const auto& replicate : qc.plate_mann_whitney.value()->replicates)
      if (replicate.mean_p && *replicate.mean_p < threshold) below.push_back(replicate.plate);
    // The preview lists its sample in key order, so the expected plates have to be sorted before
    // they are compared by position.
    std::sort(below.begin(), below.end());
    return below;
  }

  tarvix::testing::ScratchDir scratch;
  fs::path root;
  ProjectConfig config;
  core::QcComponentsResult qc;
};

TEST_F(ThresholdPreviewTest, WithoutValuesNothingIsExcludedAndNothingIsWritten) {
  // Taken before the call, so that a file created, changed or removed by the preview would show in
  // the comparison at the end.
  const auto before = testing_support::project_files(root);
  const auto answer = preview({});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->physical_plate_count, kSamplePlates);
  EXPECT_EQ(answer->retained_physical_plate_count, kSamplePlates);
  EXPECT_EQ(answer->excluded_physical_plate_count, 0u);
  EXPECT_EQ(answer->plate_decision_count, 0u);
  EXPECT_EQ(answer->condition_decision_count, 0u);
  EXPECT_EQ(answer->overlapping_decision_count, 0u);
  EXPECT_TRUE(answer->criteria_counts.empty());
  EXPECT_TRUE(answer->sample_identities.empty());
  EXPECT_EQ(testing_support::project_files(root), before);
}

TEST_F(ThresholdPreviewTest, PlateDecisionsComeFirstInTheSampleAndEveryReasonCountsUnderItsMetric) {
  const std::vector<core::PlateKey> below = replicates_below(1.0);
  // Counts conditions strictly above zero, because a maximum of 0.0 lets a variance of exactly
  // zero pass.
  std::uint64_t varying_conditions = 0;
  for (const auto& row : *qc.direct_variance.value())
    if (row.direct_variance && *row.direct_variance > 0.0) ++varying_conditions;
  // The identity sample holds ten entries. More than ten plate decisions are needed to show that
  // plates fill it before a condition gets a place.
  ASSERT_GT(below.size(), 10u);
  ASSERT_GT(varying_conditions, 0u);

  const auto answer = preview({.mean_p_min = 1.0, .direct_variance_max = 0.0});
  ASSERT_TRUE(answer) << answer.error().message();
  // Counts physical plates, whether a plate decision or a condition decision removes them. The
  // decision counts below count keys instead, so the two need not agree.
  EXPECT_EQ(answer->excluded_physical_plate_count, kSamplePlates);
  EXPECT_EQ(answer->retained_physical_plate_count, 0u);
  EXPECT_EQ(answer->plate_decision_count, below.size());
  EXPECT_EQ(answer->condition_decision_count, varying_conditions);
  // One reason per decision: mean p decides plates, direct variance conditions.
  EXPECT_EQ(answer->overlapping_decision_count, 0u);
  // The criteria are ordered by name, not by count or by the order of the fields in the request.
  EXPECT_THAT(answer->criteria_counts,
              ElementsAre(Pair("DirectVariance", varying_conditions), Pair("MeanP", below.size())));
  std::vector<std::string> first_plates;
  for (std::size_t i = 0; i < 10; ++i) first_plates.push_back(core::debug_text(below[i]));
  EXPECT_EQ(answer->sample_identities, first_plates);
}

TEST_F(ThresholdPreviewTest, AConditionFailingTwoCriteriaIsOneOverlappingDecision) {
  // Conditions whose mean p variance and direct variance both lie above zero.
  std::set<core::ConditionBatchKey> mw_varying;
  for (const auto& row : *qc.condition_mw_variance.value())
    if (row.mean_p_variance && *row.mean_p_variance > 0.0)
      mw_varying.insert(core::ConditionBatchKey{{row.condition}, row.detail, {row.batch}});
  // Starts as the first set and grows into the union, while `both` counts the intersection. With
  // three conditions in the first set, two in the second and one shared, the union is 4 and `both`
  // is 1.
  std::set<core::ConditionBatchKey> varying = mw_varying;
  std::uint64_t both = 0;
  for (const auto& row : *qc.direct_variance.value()) {
    // Written as a negated comparison, so a missing value, zero and NaN are all skipped.
    if (!row.direct_variance || !(*row.direct_variance > 0.0)) continue;
    const core::ConditionBatchKey key{{row.condition}, row.detail, {row.batch}};
    if (mw_varying.contains(key)) ++both;
    varying.insert(key);
  }
  // Without a shared condition the overlap expected below would be zero and the test would prove
  // nothing.
  ASSERT_GT(both, 0u);

  const auto answer = preview({.mean_p_variance_max = 0.0, .direct_variance_max = 0.0});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->plate_decision_count, 0u);
  // A condition that fails both limits is one decision with two reasons, so the size of the union
  // is expected, not the sum of the two sets.
  EXPECT_EQ(answer->condition_decision_count, varying.size());
  EXPECT_EQ(answer->overlapping_decision_count, both);
  std::vector<std::string> first_conditions;
  // The set iterates in key order, which is the order expected in the sample. It may hold fewer
  // than ten keys.
  for (const auto& key : varying) {
    if (first_conditions.size() == 10) break;
    first_conditions.push_back(core::debug_text(key));
  }
  EXPECT_EQ(answer->sample_identities, first_conditions);
  ASSERT_EQ(answer->criteria_counts.size(), 2u);
  EXPECT_EQ(answer->criteria_counts[0].first, "DirectVariance");
  EXPECT_EQ(answer->criteria_counts[1].first, "MeanPVariance");
}

TEST_F(ThresholdPreviewTest, FailuresOfTheSourcesAndOfThePlanEndThePreview) {
  const fs::path without = scratch.path() / "without-direct-variance";
  // This copy has direct variance disabled. Asking for a limit on it must fail, since ignoring the
  // criterion would suggest that no condition breaks it.
  testing_support::NormalizedSampleProject::copy_to(without, false);
  const auto disabled = build_threshold_preview(tarvix::testing::opened_root(without), *load_project_config(tarvix::testing::opened_root(without)), {.direct_variance_max = 1.0}, "revision");
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().text(), "threshold criterion DirectVariance requires a disabled QC component");

  // A mean of p values lies between 0 and 1, so 1.5 is refused as a configuration error.
  const auto out_of_domain = preview({.mean_p_min = 1.5});
  ASSERT_FALSE(out_of_domain);
  EXPECT_EQ(out_of_domain.error().kind(), ErrorKind::InvalidConfiguration);

  // Removed last because the fixture's project has to be complete for the check before. The file
  // is needed even when no threshold is set, and the error names its path.
  fs::remove(root / "artifacts/imported.tarvix");
  const auto missing = preview({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().path(), (root / "artifacts/imported.tarvix").string());
}

TEST_F(ThresholdPreviewTest, TheCurationSummaryTellsWhatTheAppliedDecisionRemoved) {
  // The median replicate mean p, so that some plates fall below it and curation keeps the rest.
  std::vector<double> mean_p;
  for (const auto& replicate : qc.plate_mann_whitney.value()->replicates)
    if (replicate.mean_p) mean_p.push_back(*replicate.mean_p);
  ASSERT_FALSE(mean_p.empty());
  std::sort(mean_p.begin(), mean_p.end());
  // Takes the upper middle value: with 36 sorted values this is index 18, so at most 18 lie
  // strictly below it.
  const double threshold = mean_p[mean_p.size() / 2];
  const std::vector<core::PlateKey> below = replicates_below(threshold);
  // Equal values at the low end could leave nothing below the median, and the comparison would
  // then be empty.
  ASSERT_FALSE(below.empty());
  // Has to run before `apply`, so that the forecast is made on the project as it was before the
  // decision.
  const auto previewed = preview({.mean_p_min = threshold});
  ASSERT_TRUE(previewed) << previewed.error().message();
  apply({.values = {.mean_p_min = threshold}});

  const auto summary = build_curation_summary(tarvix::testing::opened_root(root), "revision-text");
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->revision, "revision-text");
  EXPECT_EQ(summary->original_plate_count, kSamplePlates);
  EXPECT_EQ(summary->removed_plate_count, previewed->excluded_physical_plate_count);
  EXPECT_EQ(summary->retained_plate_count, previewed->retained_physical_plate_count);
  EXPECT_EQ(summary->removed_plate_count, below.size());
  // The limit must come back as exactly the same double, so storing the decision may not round it.
  EXPECT_EQ(summary->thresholds, (ThresholdValues{.mean_p_min = threshold}));
}

TEST_F(ThresholdPreviewTest, TheCurationSummaryOfAnApproveAllDecisionHoldsNoThreshold) {
  apply({.approve_all = true});
  const auto summary = build_curation_summary(tarvix::testing::opened_root(root), "r");
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->thresholds, ThresholdValues{});
  EXPECT_EQ(summary->removed_plate_count, 0u);
  EXPECT_EQ(summary->retained_plate_count, kSamplePlates);

  // A curated table that declares more rows than the original fails, though both tables read.
  std::string rows = "plate\n";
  // The loop includes the upper bound and writes p0 to p36, which is 37 rows against 36 original
  // plates.
  for (std::uint64_t i = 0; i <= kSamplePlates; ++i) rows += "p" + std::to_string(i) + "\n";
  // Replaces the curated table the stage has just written with a well-formed one, so the refusal
  // comes from the count and not from reading.
  tarvix::testing::native_table_artifact(root, "artifacts/curated-normalization.tarvixt", rows);
  const auto refused = build_curation_summary(tarvix::testing::opened_root(root), "r");
  // The removed count is the difference of the two, and 36 minus 37 has no meaning as a plate
  // count, so an error is expected.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidConfiguration);
  EXPECT_EQ(refused.error().text(), "curated plate count exceeds original plate count");
}

}  // namespace
}  // namespace threshold_preview_test
}  // namespace tarvix::project
