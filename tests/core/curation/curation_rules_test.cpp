/*
 * Checks the three steps that turn QC results into plate and condition exclusions: validating a
 * threshold decision, deriving an exclusion plan from that decision and a QC run, and validating a
 * plan against its dataset, decision and lineage. The tests start from small valid fixtures,
 * change one or a few fields and compare the exact error text or the exact plan. Several inputs
 * break two or more rules at once, so the expected message also pins the order of the checks.
 * Hashes are short literals that must agree between decision, QC run and lineage, with "norm",
 * "qc", "imp" and "dec" as the matching set.
 */
#include "core/curation/curation_rules.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/curation/curation_samples.hpp"

namespace tarvix::core {
namespace curation_rules_test {
namespace {

using testing::condition_of;
using testing::decision_with;
using testing::key_of;
using testing::lineage_for;
using testing::plan_for;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// The operator names the failing side: with lt a value below the threshold fails, with gt a value
// above it fails.
constexpr auto lt = ThresholdOperator::less_than;
constexpr auto gt = ThresholdOperator::greater_than;

// Folds success and failure into one string, so a table needs a single message column and can mix
// "ok" rows with error rows.
std::string error_text(const Result<void>& result) { return result ? "ok" : result.error().message(); }

// ---- Records ------------------------------------------------------------------------------------

TEST(CurationRecords, StrictRuleLetEqualityAndNanPass) {
  // Equality passes in both directions because the comparison is strict: 80.0 against 80.0 fails
  // neither lt nor gt, while 79.9 and 80.1 each fail one of them.
  EXPECT_FALSE(value_fails_threshold(80.0, lt, 80.0));
  EXPECT_FALSE(value_fails_threshold(80.0, gt, 80.0));
  EXPECT_TRUE(value_fails_threshold(79.9, lt, 80.0));
  EXPECT_TRUE(value_fails_threshold(80.1, gt, 80.0));
  // Ordered comparisons with NaN are false both ways, so a missing measurement stored as NaN never
  // excludes anything. A rewrite as "not greater or equal" would flip this result.
  EXPECT_FALSE(value_fails_threshold(nan, lt, 80.0));
  EXPECT_FALSE(value_fails_threshold(nan, gt, 80.0));
}

// ---- Decision validation ------------------------------------------------------------------------

TEST(ThresholdDecisionValidation, ReportsTheFirstBrokenRule) {
  // Applies the change to a fresh MeanP decision on each call, so the rows stay independent of
  // each other.
  const auto with = [](auto change) {
    ThresholdDecision decision = decision_with({{QcMetric::mean_p, lt, 0.05}});
    change(decision);
    return decision;
  };
  // Replaces the criteria but leaves the mode alone. That is why criteria({}) is refused for
  // having no criterion, while decision_with({}) in the last row is accepted as an approve-all
  // decision.
  const auto criteria = [&](std::vector<ThresholdCriterion> list) {
    return with([&](ThresholdDecision& d) { d.criteria = list; });
  };
  // Row order follows the order of the checks. The repeated MeanP row also carries a NaN
  // threshold, yet the repeat is what gets reported. The long "ok" row sits on the domain edges: 0
  // and 100 are allowed for percentages, 1.0 for MeanP, and -0.0 counts as zero for a variance.
  const struct {
    ThresholdDecision decision;
    const char* message;
  } cases[] = {
      {with([](ThresholdDecision& d) {
         // Three rules are broken together; the schema message must win, since the other fields of
         // an unknown schema cannot be relied on.
         d.schema_version = 2;
         d.source_qc_hash.clear();
         d.criteria.clear();
       }),
       "invalid configuration: unsupported threshold-decision schema 2; rerun `tarvix big thresholds`"},
      {with([](ThresholdDecision& d) { d.source_qc_hash.clear(); }),
       "invalid configuration: threshold decision requires complete source lineage"},
      {with([](ThresholdDecision& d) { d.mode = ThresholdDecisionMode::approve_all; }),
       "invalid configuration: approve-all decisions cannot contain thresholds"},
      {criteria({}), "invalid configuration: threshold decisions require at least one criterion"},
      {criteria({{QcMetric::mean_p, lt, 0.05}, {QcMetric::mean_p, lt, nan}}),
       "invalid configuration: threshold decision repeats a metric"},
      {criteria({{QcMetric::percent_normal, lt, 100.5}}),
       "invalid configuration: threshold for PercentNormal must be finite and within its valid domain"},
      {criteria({{QcMetric::percent_normal, lt, -0.1}}),
       "invalid configuration: threshold for PercentNormal must be finite and within its valid domain"},
      {criteria({{QcMetric::mean_p, lt, 1.01}}),
       "invalid configuration: threshold for MeanP must be finite and within its valid domain"},
      {criteria({{QcMetric::direct_variance, gt, inf}}),
       "invalid configuration: threshold for DirectVariance must be finite and within its valid domain"},
      {criteria({{QcMetric::percent_outliers, lt, 5.0}}),
       "invalid configuration: threshold for PercentOutliers uses the wrong comparison operator"},
      {criteria({{QcMetric::percent_normal, lt, 0.0}, {QcMetric::percent_outliers, gt, 100.0},
                 {QcMetric::mean_p, lt, 1.0}, {QcMetric::mean_p_variance, gt, 1000.0},
                 {QcMetric::direct_variance, gt, -0.0}}),
       "ok"},
      {decision_with({}), "ok"},
  };
  for (const auto& c : cases) {
    const Result<void> result = validate_threshold_decision(c.decision);
    EXPECT_EQ(error_text(result), c.message);
    // A successful result holds no error to inspect, so the kind is compared on failing rows
    // alone.
    if (!result) {
      EXPECT_EQ(result.error().kind(), ErrorKind::InvalidConfiguration);
    }
  }
}

// ---- Deriving a plan ----------------------------------------------------------------------------

PlateZSummary z_summary(PlateKey plate, std::optional<double> percent_normal,
                        std::optional<ZAssessmentSummary> assessment = std::nullopt) {
  // Both percentages are optional: an empty percent_normal means no value to compare, and an empty
  // assessment leaves the plate without an outlier percentage or a coverage verdict.
  PlateZSummary summary;
  summary.plate = std::move(plate);
  summary.expected = 96;
  summary.percent_normal = percent_normal;
  summary.assessment = std::move(assessment);
  return summary;
}

// The incomplete flag is set by the caller and not worked out from the counts. With 40 assessed of
// 96 expected, coverage is about 42 percent, below the minimum of 80, yet tests may still pass
// false to isolate the effect of the flag.
ZAssessmentSummary assessment(std::optional<double> percent_outliers, bool incomplete) {
  ZAssessmentSummary result;
  result.assessed = 40;
  result.percent_outliers = percent_outliers;
  result.minimum_coverage_percent = 80;
  result.qc_incomplete = incomplete;
  return result;
}

// Builds a run whose four components are computed but empty, so a test fills in just the rows it
// needs. The source hash "norm" has to equal the normalized source named by decision_with(), or
// derivation refuses the run.
QcComponentsResult qc_run(AnalysisProfile z_profile = AnalysisProfile::scientific_v1) {
  QcComponentsResult qc;
  qc.source_hash = "norm";
  qc.z_configuration.profile = z_profile;
  qc.z_normality = ComponentResult<ZNormalitySummary>::computed({});
  qc.plate_mann_whitney = ComponentResult<PlateQcResult>::computed({});
  qc.condition_mw_variance = ComponentResult<std::vector<ConditionMwVarianceSummary>>::computed({});
  qc.direct_variance = ComponentResult<std::vector<DirectVarianceSummary>>::computed({});
  return qc;
}

// Returns a reference into qc, so assigning to it edits the run in place. It expects the component
// to hold a computed result, as qc_run() leaves it.
std::vector<PlateZSummary>& z_plates(QcComponentsResult& qc) {
  return std::get<0>(qc.z_normality.state).plates;
}

TEST(ExclusionPlanDerivation, RefusesRunsTheDecisionDoesNotFit) {
  // Takes its arguments by value, so the runs and decisions prepared below are not altered by a
  // call.
  const auto derive = [](ThresholdDecision decision, QcComponentsResult qc, std::string hash = "dec") {
    return derive_exclusion_plan(decision, qc, std::move(hash));
  };
  const ThresholdDecision mean_p = decision_with({{QcMetric::mean_p, lt, 0.05}});
  // Condition variance stays enabled while the component it is built on is switched off, and this
  // combination is refused before any criterion is looked at for plates.
  QcComponentsResult variance_without_mw = qc_run();
  variance_without_mw.components.plate_mann_whitney = false;
  QcComponentsResult other_source = qc_run();
  // Differs from "norm" by case alone, which shows that hashes are compared exactly.
  other_source.source_hash = "NORM";
  QcComponentsResult no_condition_variance = qc_run();
  // The stored result is still computed; just the component flag is cleared. The refusal of
  // MeanPVariance therefore comes from the configuration and not from absent data.
  no_condition_variance.components.condition_mw_variance = false;

  // The derivations run while this table is built. The " \t" row shows that a hash made of blanks
  // counts as empty.
  const struct {
    Result<ExclusionPlan> result;
    const char* message;
  } cases[] = {
      {derive(decision_with({{QcMetric::mean_p, lt, 2.0}}), qc_run()),
       "threshold for MeanP must be finite and within its valid domain"},
      {derive(mean_p, variance_without_mw),
       "condition MW variance requires plate Mann-Whitney QC; enable both or disable condition_mw_variance"},
      {derive(mean_p, other_source), "threshold decision normalized source does not match the QC bundle"},
      {derive(mean_p, qc_run(), " \t"), "threshold decision artifact hash must be nonempty"},
      {derive(decision_with({{QcMetric::mean_p_variance, gt, 0.1}}), no_condition_variance),
       "threshold criterion MeanPVariance requires a disabled QC component"},
      {derive(decision_with({{QcMetric::percent_normal, lt, 80.0}}), qc_run(AnalysisProfile::scientific_v2)),
       "Z-QC configuration requires PercentOutliers thresholds; PercentNormal uses a different denominator"},
      {derive(decision_with({{QcMetric::percent_outliers, gt, 10.0}}), qc_run(AnalysisProfile::scientific_v1)),
       "Z-QC configuration requires PercentNormal thresholds; PercentOutliers uses a different denominator"},
  };
  for (const auto& c : cases) {
    // Must be an ASSERT: the next lines call error(), which is meaningful on a failed result only.
    ASSERT_FALSE(c.result.has_value()) << c.message;
    EXPECT_EQ(c.result.error().kind(), ErrorKind::InvalidConfiguration);
    EXPECT_EQ(c.result.error().message(), std::string("invalid configuration: ") + c.message);
  }
  // A given setting decides the Z metric whatever the profile.
  QcComponentsResult explicit_outliers = qc_run(AnalysisProfile::scientific_v1);
  // The same criterion under scientific_v1 is refused in the last table row. Setting this field
  // switches the run to PercentOutliers, and the plan succeeds even though no plate has been
  // added.
  explicit_outliers.z_configuration.require_informative_z = true;
  EXPECT_TRUE(derive(decision_with({{QcMetric::percent_outliers, gt, 10.0}}), explicit_outliers));
}

TEST(ExclusionPlanDerivation, ExcludesStrictlyFailingPlatesAndOrdersReasons) {
  QcComponentsResult qc = qc_run();
  // Of the four plates, just the r2 replicate of "c" fails PercentNormal, with 79.9 < 80.0. Plate
  // "b" sits on the threshold, "a" has no value and the other "c" is NaN, so those three pass this
  // criterion.
  z_plates(qc) = {z_summary(key_of("c", std::nullopt, "b1", "p1", "r2"), 79.9), z_summary(key_of("b"), 80.0),
                  z_summary(key_of("a"), std::nullopt), z_summary(key_of("c"), nan)};
  // For MeanP below 0.05, "b" (0.01) and "a" (0.001) fail, while "c" r2 (0.2) passes. Neither this
  // list nor the Z list is in key order, so the sorted result must come from the derivation.
  std::get<0>(qc.plate_mann_whitney.state).replicates = {{key_of("b"), 1, std::nullopt, 0.01},
                                                         {key_of("c", std::nullopt, "b1", "p1", "r2"), 1, std::nullopt, 0.2},
                                                         {key_of("a"), 1, std::nullopt, 0.001}};
  const ThresholdDecision decision = decision_with({{QcMetric::mean_p, lt, 0.05}, {QcMetric::percent_normal, lt, 80.0}});
  // The leading space is deliberate input: blanks matter when testing for an empty hash, but the
  // stored identity must keep the string unchanged.
  const auto plan = derive_exclusion_plan(decision, qc, " dec");
  ASSERT_TRUE(plan) << plan.error().message();

  const std::vector<PlateExclusion> expected = {
      {key_of("a"), {{QcMetric::mean_p, 0.001, 0.05, lt}}},
      {key_of("b"), {{QcMetric::mean_p, 0.01, 0.05, lt}}},
      {key_of("c", std::nullopt, "b1", "p1", "r2"),
       {{QcMetric::percent_normal, 79.9, 80.0, lt}}},  // Z reason first although mean_p is listed first
  };
  // Exact equality on doubles is fine here, because measured values and thresholds are copied into
  // the reasons without arithmetic.
  EXPECT_EQ(plan->plates, expected);
  EXPECT_TRUE(plan->conditions.empty());
  EXPECT_EQ(plan->threshold_decision_hash, " dec");
  EXPECT_EQ(plan->created_unix_seconds, decision.created_unix_seconds);
  EXPECT_EQ(plan->profile, decision.profile);
  // This is neither the hash argument nor qc.source_hash, which is "norm"; the plan has to keep
  // the QC identity separate from both.
  EXPECT_EQ(plan->source_qc_hash, "qc");
}

// Failures found in different components are merged by plate key. Two entries for one plate would
// later be rejected by validate_exclusion_plan() as a duplicate decision.
TEST(ExclusionPlanDerivation, PlateFailingTwoCriteriaHasOneEntryZReasonFirst) {
  QcComponentsResult qc = qc_run();
  z_plates(qc) = {z_summary(key_of("a"), 50.0)};
  std::get<0>(qc.plate_mann_whitney.state).replicates = {{key_of("a"), 1, std::nullopt, 0.01}};
  const auto plan = derive_exclusion_plan(
      decision_with({{QcMetric::mean_p, lt, 0.05}, {QcMetric::percent_normal, lt, 80.0}}), qc, "dec");
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->plates.size(), 1u);
  // PercentNormal comes first although the decision lists MeanP first: reason order follows a
  // fixed metric order, so reordering criteria does not change the plan.
  EXPECT_EQ(plan->plates[0].reasons,
            (std::vector<ExclusionReason>{{QcMetric::percent_normal, 50.0, 80.0, lt}, {QcMetric::mean_p, 0.01, 0.05, lt}}));
}

TEST(ExclusionPlanDerivation, IncompleteCoverageIsListedAndOnlyOutlierRunsSkipIt) {
  for (const AnalysisProfile profile : {AnalysisProfile::scientific_v1, AnalysisProfile::scientific_v2}) {
    // With no explicit setting in qc_run(), the profile picks the metric: scientific_v2 uses
    // PercentOutliers and scientific_v1 uses PercentNormal.
    const bool outliers = profile == AnalysisProfile::scientific_v2;
    const QcMetric metric = outliers ? QcMetric::percent_outliers : QcMetric::percent_normal;
    QcComponentsResult qc = qc_run(profile);
    // The plates share the same PercentNormal of 10.0 and differ in their assessment: "a" is
    // incomplete, "b" is complete and "c" has none.
    z_plates(qc) = {z_summary(key_of("a"), 10.0, assessment(90.0, true)),
                    z_summary(key_of("b"), 10.0, assessment(90.0, false)),
                    z_summary(key_of("c"), 10.0, std::nullopt)};
    const ThresholdCriterion criterion =
        outliers ? ThresholdCriterion{metric, gt, 20.0} : ThresholdCriterion{metric, lt, 80.0};
    // The second decision is approve-all. It excludes nothing, but must still report incomplete
    // coverage.
    for (const ThresholdDecision& decision : {decision_with({criterion}), decision_with({})}) {
      const auto plan = derive_exclusion_plan(decision, qc, "dec");
      ASSERT_TRUE(plan) << plan.error().message();
      // The entry carries 40 assessed, 96 expected and a minimum of 80, plus the Z metric in force
      // for the run, even when no criterion names it.
      EXPECT_EQ(plan->incomplete_z_qc, (std::vector<IncompletePlateQc>{{key_of("a"), metric, 40, 96, 80}}));
      std::vector<PlateKey> excluded;
      for (const auto& exclusion : plan->plates) excluded.push_back(exclusion.plate);
      std::vector<PlateKey> expected;
      if (!decision.criteria.empty()) {
        // With outliers above 20, "b" fails at 90, "a" is skipped as incomplete despite the same
        // 90, and "c" has no value. With PercentNormal below 80, 10.0 fails for the three plates
        // and incompleteness does not protect "a".
        expected = outliers ? std::vector<PlateKey>{key_of("b")}
                            : std::vector<PlateKey>{key_of("a"), key_of("b"), key_of("c")};
      }
      EXPECT_EQ(excluded, expected) << debug_analysis_profile(profile);
    }
  }
}

TEST(ExclusionPlanDerivation, ConditionsInKeyOrderAndDisabledComponentsContributeNothing) {
  QcComponentsResult qc = qc_run();
  // A detail of "" and an absent detail are different conditions. "D" passes because 0.05 is not
  // above 0.1.
  std::get<0>(qc.condition_mw_variance.state) = {{"C", std::string(""), "b1", std::nullopt, 0.5},
                                                 {"C", std::nullopt, "b2", std::nullopt, 0.5},
                                                 {"D", std::nullopt, "b1", std::nullopt, 0.05}};
  std::get<0>(qc.direct_variance.state) = {{"C", std::nullopt, "b2", 9.0}, {"C", std::string(""), "b1", 1.0}};
  const ThresholdDecision decision =
      decision_with({{QcMetric::direct_variance, gt, 2.0}, {QcMetric::mean_p_variance, gt, 0.1}});
  const auto plan = derive_exclusion_plan(decision, qc, "dec");
  ASSERT_TRUE(plan);
  // An absent detail sorts before an empty one, and detail is compared before batch, so b2
  // precedes b1 here. The second entry has one reason because its direct variance of 1.0 does not
  // exceed 2.0.
  const std::vector<ConditionExclusion> expected = {
      {condition_of("C", std::nullopt, "b2"),
       {{QcMetric::mean_p_variance, 0.5, 0.1, gt}, {QcMetric::direct_variance, 9.0, 2.0, gt}}},
      {condition_of("C", std::string(""), "b1"), {{QcMetric::mean_p_variance, 0.5, 0.1, gt}}},
  };
  EXPECT_EQ(plan->conditions, expected);

  // Here the result is disabled while the component flag is untouched, so derivation succeeds and
  // simply finds no direct variance values, in contrast to a cleared flag, which is refused.
  qc.direct_variance = ComponentResult<std::vector<DirectVarianceSummary>>::disabled(DisabledComponentReason::user_requested);
  const auto without = derive_exclusion_plan(decision, qc, "dec");
  ASSERT_TRUE(without);
  // The first condition remains in the plan through its MeanPVariance of 0.5; its DirectVariance
  // reason is gone.
  EXPECT_EQ(without->conditions[0].reasons.size(), 1u);
}

// ---- Validating a plan --------------------------------------------------------------------------

ImportedDataset dataset_of(std::vector<PlateKey> keys) {
  ImportedDataset dataset{DatasetData{"size", {}}};
  // The one-well contents are filler. What the validation tests depend on is the set of plate
  // keys.
  for (PlateKey& key : keys) dataset.data.plates.push_back(Plate{std::move(key), {1, 1}, "size", {1.0}, {}, std::nullopt});
  return dataset;
}

TEST(ExclusionPlanValidation, ChecksIdentityLineageDataAndReasonsInOrder) {
  const ThresholdDecision decision = decision_with({{QcMetric::mean_p, lt, 0.05}, {QcMetric::direct_variance, gt, 2.0}});
  // Condition "c" exists only with the detail "", so condition_of("c") without a detail must be
  // reported as not present, while condition_of("c", "") is found.
  const ImportedDataset source = dataset_of({key_of("a"), key_of("a", std::nullopt, "b1", "p1", "r2"),
                                             key_of("c", std::string(""))});
  const ExclusionReason mean_p{QcMetric::mean_p, 0.01, 0.05, lt};
  const ExclusionReason variance{QcMetric::direct_variance, 3.0, 2.0, gt};
  const ExclusionPlan base = plan_for(decision);

  const auto with = [&](auto change) {
    ExclusionPlan plan = base;
    // The lineage is taken from the unchanged base, so a change to the plan is not mirrored in
    // what it is compared with. Changes work on copies, and base stays valid for the next row.
    ExclusionPlanLineage lineage = lineage_for(base);
    ThresholdDecision d = decision;
    change(plan, lineage, d);
    return validate_exclusion_plan(plan, source, d, lineage);
  };
  const auto plates = [&](std::vector<PlateExclusion> list) {
    return with([&](ExclusionPlan& p, auto&, auto&) { p.plates = list; });
  };
  // Attaches the reasons to a plate that exists in the source, so the presence and duplicate
  // checks pass and the reason checks are reached.
  const auto reasons = [&](std::vector<ExclusionReason> list) { return plates({{key_of("a"), list}}); };
  const auto conditions = [&](std::vector<ConditionExclusion> list) {
    return with([&](ExclusionPlan& p, auto&, auto&) { p.conditions = list; });
  };
  ExclusionReason last_bit = mean_p;
  // Moves the threshold to the next double above 0.05. The value 0.01 still fails it in the right
  // direction, so the refusal can come only from the exact match with the decision's threshold.
  last_bit.threshold = std::nextafter(0.05, 1.0);
  last_bit.value = 0.01;

  // The rows walk through the checks in order. "zz" is both absent and listed twice, and absence
  // is reported first. For MeanP, 0.5 against 0.05 with gt would be a failing value, but gt is the
  // wrong direction for that metric.
  const struct {
    Result<void> result;
    const char* message;
  } cases[] = {
      {with([](auto& p, auto&, ThresholdDecision& d) {
         // Both the decision and the plan are broken; the decision's schema error must come out
         // first.
         d.schema_version = 3;
         p.threshold_decision_hash.clear();
       }),
       "invalid configuration: unsupported threshold-decision schema 3; rerun `tarvix big thresholds`"},
      {with([](ExclusionPlan& p, auto&, auto&) {
         // A plan without an identity is reported before its QC hash is compared with the
         // decision.
         p.threshold_decision_hash.clear();
         p.source_qc_hash = "x";
       }),
       "invalid configuration: exclusion plan requires a threshold-decision identity"},
      {with([](auto&, ExclusionPlanLineage& l, auto&) { l.threshold_decision_hash = "other"; }),
       "invalid configuration: exclusion plan threshold-decision lineage mismatch: expected dec, actual other"},
      {with([](ExclusionPlan& p, auto&, auto&) { p.source_qc_hash = "x"; }),
       "invalid configuration: exclusion plan does not match its typed threshold decision"},
      {with([](auto&, ExclusionPlanLineage& l, auto&) { l.profile = AnalysisProfile::scientific_v2; }),
       "invalid configuration: exclusion plan profile mismatch: expected ScientificV1, actual ScientificV2"},
      {with([](auto&, ExclusionPlanLineage& l, auto&) { l.source_imported_hash = "i2"; }),
       "invalid configuration: exclusion plan imported artifact lineage mismatch: expected imp, actual i2"},
      {with([](auto&, ExclusionPlanLineage& l, auto&) { l.source_normalized_hash = "n2"; }),
       "invalid configuration: exclusion plan normalized artifact lineage mismatch: expected norm, actual n2"},
      {with([](auto&, ExclusionPlanLineage& l, auto&) { l.source_qc_hash = "q2"; }),
       "invalid configuration: exclusion plan QC artifact lineage mismatch: expected qc, actual q2"},
      {plates({{key_of("zz"), {mean_p}}, {key_of("zz"), {mean_p}}}),
       "metadata error: exclusion plan plate is not present in source data: PlateKey { condition: ConditionId(\"zz\"), "
       "detail: None, source_plate: SourcePlateId(\"p1\"), batch: BatchId(\"b1\"), replicate: ReplicateId(\"r1\") }"},
      {plates({{key_of("a"), {mean_p}}, {key_of("a"), {mean_p}}}),
       "metadata error: duplicate plate decision: PlateKey { condition: ConditionId(\"a\"), detail: None, "
       "source_plate: SourcePlateId(\"p1\"), batch: BatchId(\"b1\"), replicate: ReplicateId(\"r1\") }"},
      {conditions({{condition_of("c"), {variance}}}),
       "metadata error: exclusion plan condition is not present in source data: ConditionBatchKey { condition: "
       "ConditionId(\"c\"), detail: None, batch: BatchId(\"b1\") }"},
      {conditions({{condition_of("a"), {variance}}, {condition_of("a"), {variance}}}),
       "metadata error: duplicate condition decision: ConditionBatchKey { condition: ConditionId(\"a\"), detail: None, "
       "batch: BatchId(\"b1\") }"},
      {reasons({}), "invalid configuration: each exclusion decision requires at least one reason"},
      {reasons({mean_p, mean_p}), "invalid configuration: an exclusion decision cannot repeat a QC metric"},
      {reasons({{QcMetric::mean_p, nan, 0.05, lt}}), "invalid configuration: exclusion values and thresholds must be finite"},
      {reasons({{QcMetric::mean_p, 0.05, 0.05, lt}}),
       "invalid configuration: exclusion reason has the wrong direction or does not fail its threshold; equality passes"},
      {reasons({{QcMetric::mean_p, 0.5, 0.05, gt}}),
       "invalid configuration: exclusion reason has the wrong direction or does not fail its threshold; equality passes"},
      {reasons({last_bit}), "invalid configuration: exclusion reason for MeanP is not authorized by the threshold decision"},
      {conditions({{condition_of("c", std::string("")), {{QcMetric::direct_variance, 3.0, 2.5, gt}}}}),
       "invalid configuration: exclusion reason for DirectVariance is not authorized by the threshold decision"},
      {with([&](ExclusionPlan& p, auto&, auto&) {
         // Out of key order, and one plate also named through its condition.
         p.plates = {{key_of("a", std::nullopt, "b1", "p1", "r2"), {mean_p}}, {key_of("a"), {mean_p, variance}}};
         // Excluding a plate directly and again through its condition is allowed; duplicates are
         // counted separately within plates and within conditions.
         p.conditions = {{condition_of("a"), {variance}}};
         // An unknown plate, 500 assessed of 2 expected and a minimum of 255 still give "ok":
         // coverage entries do not affect this outcome, unlike exclusions.
         p.incomplete_z_qc = {{key_of("nowhere"), QcMetric::mean_p, 500, 2, 255}};
       }),
       "ok"},
  };
  for (const auto& c : cases) {
    // The text also tells the error kinds apart, through its prefix "invalid configuration" or
    // "metadata error".
    EXPECT_EQ(error_text(c.result), c.message);
  }
}

TEST(ExclusionPlanValidation, ApproveAllAllowsCoverageEntriesButNoExclusions) {
  const ThresholdDecision decision = decision_with({});
  const ImportedDataset source = dataset_of({key_of("a")});
  ExclusionPlan plan = plan_for(decision);
  // A coverage entry is information and not an exclusion, so it may appear under an approve-all
  // decision.
  plan.incomplete_z_qc = {{key_of("a"), QcMetric::percent_outliers, 1, 2, 100}};
  EXPECT_EQ(error_text(validate_exclusion_plan(plan, source, decision, lineage_for(plan))), "ok");

  // The condition exists in the source and its reason is well formed, with 3.0 above 2.0, which
  // leaves the approve-all rule as the ground for refusal.
  plan.conditions = {{condition_of("a"), {{QcMetric::direct_variance, 3.0, 2.0, gt}}}};
  EXPECT_EQ(error_text(validate_exclusion_plan(plan, source, decision, lineage_for(plan))),
            "invalid configuration: approve-all threshold decisions cannot produce exclusions");
  // With the reasons gone, the plan breaks two rules; the empty reason list is reported ahead of
  // the approve-all rule.
  plan.conditions[0].reasons.clear();
  EXPECT_EQ(error_text(validate_exclusion_plan(plan, source, decision, lineage_for(plan))),
            "invalid configuration: each exclusion decision requires at least one reason");
}

}  // namespace
}  // namespace curation_rules_test
}  // namespace tarvix::core
