/*
 * Checks that applying an exclusion plan removes the named plates from an imported dataset and
 * normalizes the rest exactly as if the removed ones had never been imported. The cases start from
 * plan_for(kDecision), which goes with the decision passed along, and then alter the plan or the
 * context. Progress and cancellation are read from the apply_exclusions events in a recording
 * sink.
 */
#include "core/curation/apply_plan.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/curation/curation_samples.hpp"
#include "tests/core/normalize/plate_builder.hpp"
#include "tests/support/recording_sink.hpp"

namespace tarvix::core {
namespace apply_plan_test {
namespace {

using testing::condition_of;
using testing::decision_with;
using testing::key_of;
using testing::lineage_for;
using testing::plan_for;
using testing::RecordingSink;

constexpr auto gt = ThresholdOperator::greater_than;
const ExclusionReason kVariance{QcMetric::direct_variance, 3.0, 2.0, gt};

// Shared by the curated run and the direct one it is compared with, so only the choice of plates
// can make them differ.
NormalizationConfig settings() {
  NormalizationConfig config;
  config.profile = AnalysisProfile::scientific_v1;
  config.edge_effect_method = EdgeEffectMethod::disabled_no_correction;
  return config;
}

// The base sets one plate's raw values apart from another's; within a plate they rise by 1 along a
// row and by 12 down a column.
Plate plate(PlateKey key, double base) {
  return testing::build_plate(std::move(key), 8, 12, [base](int row, int column) { return base + row * 12 + column; });
}

ImportedDataset dataset_of(std::vector<Plate> plates) { return ImportedDataset{DatasetData{"size", std::move(plates)}}; }

const ThresholdDecision kDecision = decision_with({{QcMetric::direct_variance, gt, 2.0}});

// The lineage is built from the very plan that is passed, so a case can alter its plan without the
// two falling out of step.
Result<NormalizationRun> apply(const ImportedDataset& source, const ExclusionPlan& plan,
                               const AnalysisContext& context = {}) {
  return apply_exclusion_plan(source, plan, kDecision, settings(), lineage_for(plan), context);
}

// The sink sees the events of the whole call, so lines of other steps are dropped before
// comparing.
std::vector<std::string> exclusion_events(const RecordingSink& sink) {
  std::vector<std::string> lines;
  for (const std::string& line : sink.lines())
    if (line.find("apply_exclusions") != std::string::npos) lines.push_back(line);
  return lines;
}

TEST(ApplyExclusionPlan, CuratedDatasetEqualsDirectNormalizationOfKeptPlates) {
  const ImportedDataset source = dataset_of({
      plate(key_of("C1"), 10.0),
      plate(key_of("C1", std::nullopt, "b1", "p2", "r2"), 20.0),
      plate(key_of("C1", std::nullopt, "b2"), 30.0),
      plate(key_of("C1", std::string("5uM")), 40.0),
      plate(key_of("C2"), 50.0),
      plate(key_of("C2", std::nullopt, "b1", "p1", "r2"), 60.0),
  });
  ExclusionPlan plan = plan_for(kDecision);
  // The condition key covers detail and batch as well: C1 in b1 takes plates 0 and 1, while plate
  // 2 in b2 and plate 3 with detail 5uM stay. The plate list then adds plate 5, leaving 2, 3 and
  // 4.
  plan.conditions = {{condition_of("C1"), {kVariance}}};
  // Named by both kinds of exclusion: removed once.
  plan.plates = {{key_of("C1"), {kVariance}}, {key_of("C2", std::nullopt, "b1", "p1", "r2"), {kVariance}}};

  const auto curated = apply(source, plan);
  ASSERT_TRUE(curated) << curated.error().message();
  const auto direct = normalize_dataset_uncancellable(
      dataset_of({source.data.plates[2], source.data.plates[3], source.data.plates[4]}), settings());
  ASSERT_TRUE(direct);
  EXPECT_EQ(curated->dataset.origin, NormalizedOrigin::curated);
  EXPECT_EQ(curated->dataset.normalization, settings());
  EXPECT_EQ(curated->dataset.data, direct->dataset.data);
  EXPECT_EQ(curated->reports, direct->reports);
  EXPECT_EQ(curated->diagnostics, direct->diagnostics);
  EXPECT_EQ(source.data.plates.size(), 6u);  // the source is left as it was

  // A plan without exclusions still marks its result as curated, though the data equal a plain
  // normalization.
  const auto unchanged = apply_exclusion_plan_uncancellable(source, plan_for(kDecision), kDecision, settings(),
                                                            lineage_for(plan_for(kDecision)));
  const auto whole = normalize_dataset_uncancellable(source, settings());
  ASSERT_TRUE(unchanged && whole);
  EXPECT_EQ(unchanged->dataset.data, whole->dataset.data);
  EXPECT_EQ(unchanged->dataset.origin, NormalizedOrigin::curated);
}

TEST(ApplyExclusionPlan, ReportsProgressInBatchesOf256Plates) {
  std::vector<Plate> plates;
  // 600 is two full batches and a rest of 88, which is why the last advance goes from 512 to 600.
  for (int i = 0; i < 600; ++i) plates.push_back(plate(key_of("c" + std::to_string(i)), 10.0 + i));
  const ImportedDataset source = dataset_of(std::move(plates));
  RecordingSink sink;
  ASSERT_TRUE(apply(source, plan_for(kDecision), AnalysisContext{CancelFlag{}, &sink}));
  EXPECT_EQ(exclusion_events(sink),
            (std::vector<std::string>{"Started apply_exclusions 0/600", "Advanced apply_exclusions 256/600",
                                      "Advanced apply_exclusions 512/600", "Advanced apply_exclusions 600/600",
                                      "Finished apply_exclusions 600/600"}));
}

TEST(ApplyExclusionPlan, CancellationStopsWithoutFinishing) {
  std::vector<Plate> plates;
  for (int i = 0; i < 300; ++i) plates.push_back(plate(key_of("c" + std::to_string(i)), 10.0 + i));
  const ImportedDataset source = dataset_of(std::move(plates));

  // Raised before the call: refused before the plan is looked at (this plan would fail validation).
  AnalysisContext raised;
  raised.cancel.raise();
  ExclusionPlan invalid = plan_for(kDecision);
  invalid.threshold_decision_hash.clear();
  const auto before = apply_exclusion_plan(source, invalid, kDecision, settings(), lineage_for(plan_for(kDecision)), raised);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "operation cancelled");

  // Raised when the first batch is reported: the next plate stops the loop, and no Finished follows.
  CancelFlag flag;
  // The lambda keeps its own copy of flag and the context another; the raise reaches the step
  // because copies share one state.
  RecordingSink sink([flag](const AnalysisEvent& event) {
    if (std::holds_alternative<AnalysisEvent::Advanced>(event.value)) flag.raise();
  });
  const auto during = apply(source, plan_for(kDecision), AnalysisContext{flag, &sink});
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(exclusion_events(sink), (std::vector<std::string>{"Started apply_exclusions 0/300",
                                                              "Advanced apply_exclusions 256/300"}));
}

TEST(ApplyExclusionPlan, InvalidPlansAndEmptyResultsFail) {
  const ImportedDataset source = dataset_of({plate(key_of("a"), 10.0), plate(key_of("b"), 20.0)});
  RecordingSink sink;
  ExclusionPlan missing = plan_for(kDecision);
  // No plate has this key, and a plan naming an unknown plate is refused rather than ignored.
  missing.plates = {{key_of("zz"), {kVariance}}};
  const auto refused = apply(source, missing, AnalysisContext{CancelFlag{}, &sink});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Metadata);
  EXPECT_TRUE(sink.lines().empty());  // nothing was normalized

  ExclusionPlan everything = plan_for(kDecision);
  // Both plates go, and a dataset with none left is an error, not an empty result.
  everything.conditions = {{condition_of("a"), {kVariance}}, {condition_of("b"), {kVariance}}};
  const auto empty = apply(source, everything);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ErrorKind::UndefinedStatistic);
}

}  // namespace
}  // namespace apply_plan_test
}  // namespace tarvix::core
