/*
 * Turns a threshold decision and one QC run into an exclusion plan, and checks a finished plan
 * against the dataset, decision and lineage it is used with. Derivation validates the decision,
 * fits its criteria to the run's settings, then walks the QC results and gathers failing values as
 * reasons in maps keyed by plate or by condition, detail and batch. Plan validation ties the
 * plan's hashes to the lineage, its keys to plates in the dataset and its reasons to criteria of
 * the decision. Both paths start with the same decision check, which guarantees at most one
 * criterion per metric.
 */
#include "core/curation/curation_rules.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/settings/qc_settings.hpp"
#include "platform/utf8.hpp"

namespace tarvix::core {

// Both Z percentages come from the one z_normality component, so the switch alone cannot tell
// which of them a run supports; check_criteria_fit_run settles that separately.
bool qc_metric_component_enabled(const QcComponentConfig& components, QcMetric metric) {
  switch (metric) {
    case QcMetric::percent_normal:
    case QcMetric::percent_outliers: return components.z_normality;
    case QcMetric::mean_p: return components.plate_mann_whitney;
    case QcMetric::mean_p_variance: return components.condition_mw_variance;
    case QcMetric::direct_variance: return components.direct_variance;
  }
  // Reached only by a value outside the listed enumerators, which then counts as disabled.
  return false;
}

namespace {

CoreError invalid(std::string message) { return CoreError::invalid_configuration(std::move(message)); }

// `seen` is shared across the calls for one decision and indexed by the metric's numeric value, so
// that value must stay below 5. A further metric means widening the arrays here, in
// derive_exclusion_plan and in validate_exclusion_reasons.
Result<void> validate_criterion(const ThresholdCriterion& criterion, std::array<bool, 5>& seen) {
  auto& metric_seen = seen[static_cast<std::size_t>(criterion.metric)];
  if (metric_seen) return std::unexpected(invalid("threshold decision repeats a metric"));
  metric_seen = true;
  // Finiteness is tested first, so the domain check is never asked about NaN or infinity.
  if (!std::isfinite(criterion.value) || !threshold_in_domain(criterion.metric, criterion.value))
    return std::unexpected(invalid(fmt::format("threshold for {} must be finite and within its valid domain",
                                               debug_qc_metric(criterion.metric))));
  // The operator is stored with the criterion although the metric fixes it; a stored one that
  // disagrees is refused, not corrected.
  if (criterion.op != qc_metric_operator(criterion.metric))
    return std::unexpected(
        invalid(fmt::format("threshold for {} uses the wrong comparison operator", debug_qc_metric(criterion.metric))));
  return {};
}

// Picks the single Z percentage this run can be judged by. Either setting, reporting unassessed Z
// or requiring informative Z, selects percent_outliers; percent_normal applies only when both are
// off.
QcMetric run_z_metric(const ZQcConfig& config) {
  const ResolvedZQcSettings settings = resolve_z_qc_settings(config);
  return settings.report_unassessed_z || settings.require_informative_z ? QcMetric::percent_outliers
                                                                        : QcMetric::percent_normal;
}

// A criterion that passed validate_threshold_decision can still be unusable for this run. Refusing
// it here matters because derivation skips results that are absent, so a criterion on a disabled
// component would otherwise exclude nothing without any error.
Result<void> check_criteria_fit_run(const ThresholdDecision& decision, const QcComponentsResult& qc, QcMetric z_metric) {
  for (const ThresholdCriterion& criterion : decision.criteria) {
    if (!qc_metric_component_enabled(qc.components, criterion.metric))
      return std::unexpected(invalid(fmt::format("threshold criterion {} requires a disabled QC component",
                                                 debug_qc_metric(criterion.metric))));
    const bool z_metric_criterion =
        criterion.metric == QcMetric::percent_normal || criterion.metric == QcMetric::percent_outliers;
    // The two percentages have different denominators, so a threshold for one cannot stand in for
    // the other. With z_metric percent_outliers, a percent_normal criterion fails here even though
    // z_normality is enabled.
    if (z_metric_criterion && criterion.metric != z_metric)
      return std::unexpected(invalid(fmt::format("Z-QC configuration requires {} thresholds; {} uses a different denominator",
                                                 debug_qc_metric(z_metric), debug_qc_metric(criterion.metric))));
  }
  return {};
}

template <typename Key>
void record_exclusion(std::map<Key, std::vector<ExclusionReason>>& exclusions, Key key, std::optional<double> value,
                      const ThresholdCriterion& criterion) {
  // An absent value is no evidence against the key and adds nothing. The return also comes before
  // operator[] can create an entry, so a key in the map always has at least one reason, as
  // validate_exclusion_reasons later demands.
  if (!value || !value_fails_threshold(*value, criterion.op, criterion.value)) return;
  exclusions[std::move(key)].push_back({criterion.metric, *value, criterion.value, criterion.op});
}

// Does two jobs in one pass: it lists plates with incomplete Z coverage and, when a criterion
// exists, records those that fail it. `criterion` may be null, and the incomplete list is still
// filled.
void record_z_normality(const ZNormalitySummary& summary, QcMetric z_metric, const ThresholdCriterion* criterion,
                        PlateExclusionMap& plates, std::vector<IncompletePlateQc>& incomplete) {
  for (const PlateZSummary& plate : summary.plates) {
    const ZAssessmentSummary* assessment = plate.assessment ? &*plate.assessment : nullptr;
    const bool qc_incomplete = assessment != nullptr && assessment->qc_incomplete;
    // Must come before the null-criterion `continue`, or a run without a Z threshold would lose
    // its incomplete plates.
    if (qc_incomplete)
      incomplete.push_back({plate.plate, z_metric, assessment->assessed, plate.expected,
                            assessment->minimum_coverage_percent});
    if (criterion == nullptr) continue;
    std::optional<double> value = plate.percent_normal;
    // An outlier percentage counts only when the assessment exists and is complete; otherwise the
    // value is empty and the plate is not excluded on it. In percent_normal mode the plate's own
    // figure is used whatever the coverage, so a plate can be both listed as incomplete and
    // excluded.
    if (z_metric == QcMetric::percent_outliers)
      value = assessment != nullptr && !qc_incomplete ? assessment->percent_outliers : std::nullopt;
    record_plate_threshold_exclusion(plates, plate.plate, value, *criterion);
  }
}

ConditionBatchKey condition_key(const std::string& condition, const std::optional<std::string>& detail,
                                const std::string& batch) {
  return {ConditionId{condition}, detail, BatchId{batch}};
}

// Adds up reasons, not entries: two plates with two reasons and one reason give 3.
template <typename Reasons>
std::size_t count_reasons(const Reasons& exclusions) {
  std::size_t count = 0;
  for (const auto& exclusion : exclusions) count += exclusion.reasons.size();
  return count;
}

// Compares three parties: the plan with the decision it claims to come from, and the plan with the
// lineage the caller supplies. The decision hash is taken from the lineage, since the decision
// record is not hashed here.
Result<void> check_plan_lineage(const ExclusionPlan& plan, const ThresholdDecision& decision,
                                const ExclusionPlanLineage& lineage) {
  // Tested before the comparison because two empty hashes would compare equal and pass as a match.
  if (plan.threshold_decision_hash.empty())
    return std::unexpected(invalid("exclusion plan requires a threshold-decision identity"));
  if (plan.threshold_decision_hash != lineage.threshold_decision_hash)
    return std::unexpected(invalid(fmt::format("exclusion plan threshold-decision lineage mismatch: expected {}, actual {}",
                                               plan.threshold_decision_hash, lineage.threshold_decision_hash)));
  if (plan.profile != decision.profile || plan.source_imported_hash != decision.source_imported_hash ||
      plan.source_normalized_hash != decision.source_normalized_hash || plan.source_qc_hash != decision.source_qc_hash)
    return std::unexpected(invalid("exclusion plan does not match its typed threshold decision"));
  if (plan.profile != lineage.profile)
    return std::unexpected(invalid(fmt::format("exclusion plan profile mismatch: expected {}, actual {}",
                                               debug_analysis_profile(plan.profile),
                                               debug_analysis_profile(lineage.profile))));
  // The table holds pointers, so no hash text is copied, and one loop gives the three sources the
  // same check with their own names in the message.
  const std::array<std::tuple<std::string_view, const std::string*, const std::string*>, 3> sources = {{
      {"imported artifact", &plan.source_imported_hash, &lineage.source_imported_hash},
      {"normalized artifact", &plan.source_normalized_hash, &lineage.source_normalized_hash},
      {"QC artifact", &plan.source_qc_hash, &lineage.source_qc_hash},
  }};
  for (const auto& [name, planned, expected] : sources)
    if (planned->empty() || *planned != *expected)
      return std::unexpected(
          invalid(fmt::format("exclusion plan {} lineage mismatch: expected {}, actual {}", name, *planned, *expected)));
  return {};
}

// Keys held by reference into the dataset: the sets copy no text.
template <typename Key>
using KeyRefSet = std::set<std::reference_wrapper<const Key>, std::less<const Key>>;

// The sets refer to keys inside `source` and `plan`, so neither may change while this runs.
// Membership is tested before repetition, so an unknown plate listed twice is reported as not
// present.
Result<void> check_plate_exclusions(const ExclusionPlan& plan, const ImportedDataset& source) {
  KeyRefSet<PlateKey> present;
  for (const Plate& plate : source.data.plates) present.insert(std::cref(plate.key));
  KeyRefSet<PlateKey> seen;
  for (const PlateExclusion& exclusion : plan.plates) {
    if (!present.contains(std::cref(exclusion.plate)))
      return std::unexpected(CoreError::metadata(
          fmt::format("exclusion plan plate is not present in source data: {}", debug_text(exclusion.plate))));
    // insert reports false in `second` when an equal key is already held, which catches a repeat
    // in the same step that records the key.
    if (!seen.insert(std::cref(exclusion.plate)).second)
      return std::unexpected(CoreError::metadata(fmt::format("duplicate plate decision: {}", debug_text(exclusion.plate))));
    TARVIX_TRY(validate_exclusion_reasons(exclusion.reasons));
  }
  return {};
}

// A view of a plate's condition, detail and batch that orders like ConditionBatchKey.
struct ConditionView {
  const std::string* condition;
  const std::optional<std::string>* detail;
  const std::string* batch;

  // Compares condition, then detail, then batch, moving on only when the earlier part is equal.
  // The set treats two views as the same when neither sorts before the other, so every part of the
  // key has to take part here.
  friend bool operator<(const ConditionView& a, const ConditionView& b) {
    if (const auto order = compare_text(*a.condition, *b.condition); order != 0) return order < 0;
    if (const auto order = compare_detail(*a.detail, *b.detail); order != 0) return order < 0;
    return compare_text(*a.batch, *b.batch) < 0;
  }
};

// The view borrows pointers into `key`, so the key must outlive it; do not pass a temporary whose
// view is kept.
ConditionView view_of(const ConditionBatchKey& key) { return {&key.condition.text, &key.detail, &key.batch.text}; }

// Many plates can share a condition, detail and batch; `present` collapses them to one entry, so a
// condition counts as present when at least one plate carries it.
Result<void> check_condition_exclusions(const ExclusionPlan& plan, const ImportedDataset& source) {
  std::set<ConditionView> present;
  for (const Plate& plate : source.data.plates)
    present.insert({&plate.key.condition.text, &plate.key.detail, &plate.key.batch.text});
  std::set<ConditionView> seen;
  for (const ConditionExclusion& exclusion : plan.conditions) {
    if (!present.contains(view_of(exclusion.key)))
      return std::unexpected(CoreError::metadata(
          fmt::format("exclusion plan condition is not present in source data: {}", debug_text(exclusion.key))));
    if (!seen.insert(view_of(exclusion.key)).second)
      return std::unexpected(
          CoreError::metadata(fmt::format("duplicate condition decision: {}", debug_text(exclusion.key))));
    TARVIX_TRY(validate_exclusion_reasons(exclusion.reasons));
  }
  return {};
}

// Thresholds compare bit for bit: -0.0 and 0.0 are different criteria.
using CriterionIdentity = std::tuple<QcMetric, ThresholdOperator, std::uint64_t>;

// Builds the set of allowed metric, operator and threshold triples and requires each reason to
// match one exactly. A reason with threshold 0.05 is refused if the decision says 0.050001, even
// when its value fails both. The measured value is not part of the match.
Result<void> check_reasons_authorized(const ExclusionPlan& plan, const ThresholdDecision& decision) {
  std::set<CriterionIdentity> authorized;
  for (const ThresholdCriterion& criterion : decision.criteria)
    authorized.insert({criterion.metric, criterion.op, std::bit_cast<std::uint64_t>(criterion.value)});
  const auto check = [&](const std::vector<ExclusionReason>& reasons) -> Result<void> {
    for (const ExclusionReason& reason : reasons)
      if (!authorized.contains({reason.metric, reason.op, std::bit_cast<std::uint64_t>(reason.threshold)}))
        return std::unexpected(invalid(fmt::format("exclusion reason for {} is not authorized by the threshold decision",
                                                   debug_qc_metric(reason.metric))));
    return {};
  };
  for (const PlateExclusion& exclusion : plan.plates) TARVIX_TRY(check(exclusion.reasons));
  for (const ConditionExclusion& exclusion : plan.conditions) TARVIX_TRY(check(exclusion.reasons));
  return {};
}

}  // namespace

// Later steps rely on what this establishes: nonempty source hashes, criteria present exactly when
// the mode is `thresholds`, and no metric repeated.
Result<void> validate_threshold_decision(const ThresholdDecision& decision) {
  if (decision.schema_version != 1)
    return std::unexpected(invalid(fmt::format("unsupported threshold-decision schema {}; rerun `tarvix big thresholds`",
                                               decision.schema_version)));
  if (decision.source_imported_hash.empty() || decision.source_normalized_hash.empty() ||
      decision.source_qc_hash.empty())
    return std::unexpected(invalid("threshold decision requires complete source lineage"));
  if (decision.mode == ThresholdDecisionMode::approve_all && !decision.criteria.empty())
    return std::unexpected(invalid("approve-all decisions cannot contain thresholds"));
  if (decision.mode == ThresholdDecisionMode::thresholds && decision.criteria.empty())
    return std::unexpected(invalid("threshold decisions require at least one criterion"));
  std::array<bool, 5> seen{};
  for (const ThresholdCriterion& criterion : decision.criteria) TARVIX_TRY(validate_criterion(criterion, seen));
  return {};
}

void record_plate_threshold_exclusion(PlateExclusionMap& exclusions, PlateKey plate, std::optional<double> value,
                                      const ThresholdCriterion& criterion) {
  record_exclusion(exclusions, std::move(plate), value, criterion);
}

void record_condition_threshold_exclusion(ConditionExclusionMap& exclusions, ConditionBatchKey key,
                                          std::optional<double> value, const ThresholdCriterion& criterion) {
  record_exclusion(exclusions, std::move(key), value, criterion);
}

// Each check precedes the use that depends on it, and the plan is built only after all of them
// pass.
Result<ExclusionPlan> derive_exclusion_plan(const ThresholdDecision& decision, const QcComponentsResult& qc,
                                            std::string threshold_decision_hash) {
  TARVIX_TRY(validate_threshold_decision(decision));
  // The variance is built on the Mann-Whitney results, so a run that enables it alone is refused
  // even if the decision has no criterion for it.
  if (qc.components.condition_mw_variance && !qc.components.plate_mann_whitney)
    return std::unexpected(
        invalid("condition MW variance requires plate Mann-Whitney QC; enable both or disable condition_mw_variance"));
  if (decision.source_normalized_hash != qc.source_hash)
    return std::unexpected(invalid("threshold decision normalized source does not match the QC bundle"));
  // Trimming serves only this test, so a hash of blanks counts as empty; the untrimmed text goes
  // into the plan.
  if (trim_white_space(threshold_decision_hash).empty())
    return std::unexpected(invalid("threshold decision artifact hash must be nonempty"));
  const QcMetric z_metric = run_z_metric(qc.z_configuration);
  TARVIX_TRY(check_criteria_fit_run(decision, qc, z_metric));

  // One slot per metric, null when the decision has no criterion for it. Validation has ruled out
  // repeats, so no slot is overwritten. The pointers refer into decision.criteria and stay valid
  // for the whole call.
  std::array<const ThresholdCriterion*, 5> by_metric{};
  for (const ThresholdCriterion& criterion : decision.criteria)
    by_metric[static_cast<std::size_t>(criterion.metric)] = &criterion;
  const auto criterion_for = [&](QcMetric metric) { return by_metric[static_cast<std::size_t>(metric)]; };

  // Keying by plate or condition merges reasons from different metrics: a plate failing both
  // percent_outliers and mean_p gets one entry with two reasons, the Z reason first because that
  // pass runs first. The maps also put the plan in key order.
  PlateExclusionMap plates;
  ConditionExclusionMap conditions;
  std::vector<IncompletePlateQc> incomplete;
  // Runs even when criterion_for gives null, so an approve-all decision still yields the list of
  // incomplete plates.
  if (const ZNormalitySummary* summary = qc.z_normality.value())
    record_z_normality(*summary, z_metric, criterion_for(z_metric), plates, incomplete);
  if (const ThresholdCriterion* criterion = criterion_for(QcMetric::mean_p))
    if (const PlateQcResult* result = qc.plate_mann_whitney.value())
      for (const ReplicateQcSummary& replicate : result->replicates)
        record_plate_threshold_exclusion(plates, replicate.plate, replicate.mean_p, *criterion);
  // Variance metrics describe a condition within a batch, not a single plate, so their reasons go
  // to the condition map.
  if (const ThresholdCriterion* criterion = criterion_for(QcMetric::mean_p_variance))
    if (const auto* rows = qc.condition_mw_variance.value())
      for (const ConditionMwVarianceSummary& row : *rows)
        record_condition_threshold_exclusion(conditions, condition_key(row.condition, row.detail, row.batch),
                                             row.mean_p_variance, *criterion);
  if (const ThresholdCriterion* criterion = criterion_for(QcMetric::direct_variance))
    if (const auto* rows = qc.direct_variance.value())
      for (const DirectVarianceSummary& row : *rows)
        record_condition_threshold_exclusion(conditions, condition_key(row.condition, row.detail, row.batch),
                                             row.direct_variance, *criterion);

  ExclusionPlan plan;
  // Map keys are const and have to be copied, while the reason lists can be moved out because the
  // maps are not used again.
  for (auto& [key, reasons] : plates) plan.plates.push_back({key, std::move(reasons)});
  for (auto& [key, reasons] : conditions) plan.conditions.push_back({key, std::move(reasons)});
  plan.incomplete_z_qc = std::move(incomplete);
  plan.profile = decision.profile;
  plan.source_imported_hash = decision.source_imported_hash;
  plan.source_normalized_hash = decision.source_normalized_hash;
  plan.source_qc_hash = decision.source_qc_hash;
  plan.threshold_decision_hash = std::move(threshold_decision_hash);
  // Taken from the decision, not from a clock, so deriving again from the same inputs gives the
  // same plan.
  plan.created_unix_seconds = decision.created_unix_seconds;
  return plan;
}

// Works on one exclusion's list by itself, without the decision; whether the thresholds were
// really chosen is left to check_reasons_authorized.
Result<void> validate_exclusion_reasons(const std::vector<ExclusionReason>& reasons) {
  if (reasons.empty()) return std::unexpected(invalid("each exclusion decision requires at least one reason"));
  std::array<bool, 5> seen{};
  for (const ExclusionReason& reason : reasons) {
    auto& metric_seen = seen[static_cast<std::size_t>(reason.metric)];
    if (metric_seen) return std::unexpected(invalid("an exclusion decision cannot repeat a QC metric"));
    metric_seen = true;
    if (!std::isfinite(reason.value) || !std::isfinite(reason.threshold))
      return std::unexpected(invalid("exclusion values and thresholds must be finite"));
    // Recomputes the failure instead of accepting that the reason was recorded. A value of 0.05
    // against a threshold of 0.05 is a pass, so a reason claiming it is rejected.
    if (reason.op != qc_metric_operator(reason.metric) || !value_fails_threshold(reason.value, reason.op, reason.threshold))
      return std::unexpected(
          invalid("exclusion reason has the wrong direction or does not fail its threshold; equality passes"));
  }
  return {};
}

Result<void> validate_exclusion_plan(const ExclusionPlan& plan, const ImportedDataset& source,
                                     const ThresholdDecision& decision, const ExclusionPlanLineage& lineage) {
  TARVIX_TRY(validate_threshold_decision(decision));
  TARVIX_TRY(check_plan_lineage(plan, decision, lineage));
  TARVIX_TRY(check_plate_exclusions(plan, source));
  TARVIX_TRY(check_condition_exclusions(plan, source));
  // The plate and condition checks have already refused entries with no reasons, so a total of
  // zero here means the plan has no exclusions at all.
  if (decision.mode == ThresholdDecisionMode::approve_all && count_reasons(plan.plates) + count_reasons(plan.conditions) > 0)
    return std::unexpected(invalid("approve-all threshold decisions cannot produce exclusions"));
  return check_reasons_authorized(plan, decision);
}

}  // namespace tarvix::core
