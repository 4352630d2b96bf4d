/*
 * Checks the info messages that tell how many plates or conditions each selected QC threshold
 * would exclude, and the count of physical plates an exclusion plan removes. The message test runs
 * the reporting function on one fixed QC result inside a running stage operation, then reads the
 * texts back from the state snapshot of that operation's context. The counting test builds plates
 * and plans by hand, since the count depends on keys and not on QC values.
 */
#include "project/read_model/threshold_selection_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace threshold_selection_report_test {
namespace {

using core::ComponentResult;
using core::DisabledComponentReason;

core::PlateKey plate_key(const char* condition, const char* replicate, const char* batch = "B1") {
  core::PlateKey key;
  key.condition.text = condition;
  key.source_plate.text = "SP01";
  key.batch.text = batch;
  key.replicate.text = replicate;
  return key;
}

// The assessment is created when either later argument asks for it, so a plate built from percent
// normal alone has none at all, which differs from an assessment whose outlier percentage is
// absent.
core::PlateZSummary z_plate(std::optional<double> percent_normal, std::optional<double> percent_outliers = {},
                            bool incomplete = false) {
  core::PlateZSummary plate;
  plate.percent_normal = percent_normal;
  if (percent_outliers || incomplete) {
    plate.assessment.emplace();
    plate.assessment->percent_outliers = percent_outliers;
    plate.assessment->qc_incomplete = incomplete;
  }
  return plate;
}

// Percent normal 40, 45, 50 and NaN-free outliers 1, 5, 30 (the last plate QC-incomplete); replicate
// mean p 0.01, 0.05, 0.2, 0.5 and one absent; the variance components switched off.
core::QcComponentsResult qc_run() {
  core::ZNormalitySummary z;
  z.plates = {z_plate(40.0, 1.0), z_plate(45.0, 5.0), z_plate(50.0, 30.0, true), z_plate(std::nullopt)};
  core::PlateQcResult plate_qc;
  // The absent mean p keeps its replicate in the list but out of the total: the mean_p_min line
  // expects 4 plates, not 5.
  for (const std::optional<double> mean_p : {std::optional(0.01), std::optional(0.05), std::optional(0.2),
                                             std::optional(0.5), std::optional<double>()}) {
    core::ReplicateQcSummary replicate;
    replicate.mean_p = mean_p;
    plate_qc.replicates.push_back(replicate);
  }
  core::QcComponentsResult qc;
  qc.z_normality = ComponentResult<core::ZNormalitySummary>::computed(z);
  qc.plate_mann_whitney = ComponentResult<core::PlateQcResult>::computed(plate_qc);
  qc.condition_mw_variance = ComponentResult<std::vector<core::ConditionMwVarianceSummary>>::disabled(
      DisabledComponentReason::user_requested);
  core::DirectVarianceSummary row;
  row.direct_variance = 2.0;
  qc.direct_variance = ComponentResult<std::vector<core::DirectVarianceSummary>>::computed({row, row});
  return qc;
}

// A fresh scratch folder and operation per call keep the messages of one case out of the next.
// Snapshot order is kept, so callers check the order of lines as well as their text.
std::vector<std::string> reported(const ThresholdValues& values) {
  tarvix::testing::ScratchDir scratch;
  testing_support::RunningOperation operation(scratch);
  EXPECT_TRUE(report_threshold_selection_losses(values, qc_run(), *operation.stage));
  std::vector<std::string> texts;
  for (const auto& message : operation.context->state_snapshot().messages) {
    EXPECT_EQ(message.severity, EventSeverity::info);
    texts.push_back(message.text);
  }
  return texts;
}

TEST(ThresholdSelectionLosses, OneLinePerSelectedThresholdInMetricOrder) {
  // Worked from qc_run: with percent_normal_min=50, the plates at 40 and 45 fall below and 50
  // passes by equality, giving 2 of 3, or 66.67%. With percent_outliers_max=2, the plate at 5 is
  // excluded and the one at 1 passes, giving 1 of 2.
  const struct {
    ThresholdValues values;
    std::vector<std::string> lines;
  } cases[] = {
      {{.mean_p_min = 0.05}, {"selected mean_p_min=0.05: excludes 1 of 4 plates (25.00%); equality passes"}},
      {{.percent_normal_min = 50.0}, {"selected percent_normal_min=50: excludes 2 of 3 plates (66.67%); equality passes"}},
      // The QC-incomplete plate is neither counted nor in the total.
      {{.percent_outliers_max = 2.0},
       {"selected percent_outliers_max=2: excludes 1 of 2 plates with sufficient Z-QC coverage (50.00%); equality "
        "passes"}},
      // A disabled component has nothing to count.
      {{.mean_p_variance_max = 0.0001},
       {"selected mean_p_variance_max=0.0001: excludes 0 of 0 conditions (0.00%); equality passes"}},
      {{.percent_normal_min = 100.0, .direct_variance_max = 1.0},
       {"selected percent_normal_min=100: excludes 3 of 3 plates (100.00%); equality passes",
        "selected direct_variance_max=1: excludes 2 of 2 conditions (100.00%); equality passes"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(reported(c.values), c.lines);
}

TEST(ExcludedPhysicalPlates, CountsEachPlateOnceByKeyOrCondition) {
  std::vector<core::Plate> plates(5);
  plates[0].key = plate_key("drug01", "R1");
  plates[1].key = plate_key("drug01", "R2");
  plates[2].key = plate_key("drug01", "R1", "B2");
  plates[3].key = plate_key("drug02", "R1");
  plates[4].key = plate_key("control", "R1");

  core::ExclusionPlan plan;
  EXPECT_EQ(count_excluded_physical_plates(plates, plan), 0u);

  // A condition exclusion takes every replicate and source plate of its condition, detail and batch;
  // a plate named by both counts once.
  plan.plates = {{plate_key("drug01", "R1"), {}}, {plate_key("drug02", "R1"), {}}};
  // Replicate R9 matches no plate, yet the key built from it covers plates 0 and 1, because the
  // replicate is not part of a condition key. Plate 2 sits in batch B2 and stays. Plate 3 is named
  // by its own key, which makes 3.
  plan.conditions = {{core::condition_batch_key_of(plate_key("drug01", "R9")), {}}};
  EXPECT_EQ(count_excluded_physical_plates(plates, plan), 3u);

  core::ExclusionPlan unmatched;
  unmatched.plates = {{plate_key("drug03", "R1"), {}}};
  // The control plate's key sets no detail, so a condition key that carries one must not match it,
  // although condition, source plate and batch agree.
  core::PlateKey with_detail = plate_key("control", "R1");
  with_detail.detail = "0.5uM";
  unmatched.conditions = {{core::condition_batch_key_of(with_detail), {}}};
  EXPECT_EQ(count_excluded_physical_plates(plates, unmatched), 0u);
}

}  // namespace
}  // namespace threshold_selection_report_test
}  // namespace tarvix::project
