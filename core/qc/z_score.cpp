/*
 * Tests replicate plates against each other position by position and condenses the outcome into
 * plate summaries, coverage warnings and, on request, a table of observations. run_z_qc groups the
 * plate indices by key and runs one job per group. A job sorts its members, gathers their values
 * at each position, lets assess_position settle the states and passes them to record_position,
 * which feeds the plate tallies and the table. Summaries are drawn from a tally only after the
 * group's last position, and warnings are collected once all jobs are done. The public entry
 * points differ only in table, validation and context.
 */
#include "core/qc/z_score.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "core/analysis/numeric.hpp"
#include "core/analysis/parallel_step.hpp"
#include "core/qc/replicate_positions.hpp"
#include "platform/number_text.hpp"

namespace tarvix::core {
namespace {

// Both counts rest on the named enumerator being the last of its enum. One added behind it would
// index past the end of the tally arrays in PlateTally::add.
constexpr std::size_t kClassCount = static_cast<std::size_t>(ZObservationClass::not_assessed) + 1;
constexpr std::size_t kReasonCount = static_cast<std::size_t>(ZNotAssessedReason::stopped_after_outlier) + 1;

// The settings of one run with every switch settled.
struct ZRun {
  ResolvedZQcSettings switches;
  bool reporting;  // values that are not assessed are reported as such, with a reason
  double threshold;
};

// What an observation holds apart from its plate and coordinate.
struct ObservationState {
  ZObservationClass class_ = ZObservationClass::missing;
  std::optional<ZNotAssessedReason> reason;
  std::optional<double> z;
  std::optional<std::uint64_t> observed_replicates;
  std::optional<double> duplicate_difference;
};

// A present value starts as never assessed; the assessment of its position overwrites that.
ObservationState initial_state(const std::optional<double>& value, bool reporting) {
  // An absent value keeps the class missing to the end, because assess_position changes classes
  // only through its list of observed values.
  if (!value) return {};
  // stopped_after_outlier is the starting reason because stopping at an outlier is the one exit
  // that leaves later values untouched. The other exits that skip a value overwrite the reason
  // through set_reason.
  if (reporting) return {ZObservationClass::not_assessed, ZNotAssessedReason::stopped_after_outlier, {}, {}, {}};
  // Outside reporting mode a value that is never assessed counts as normal and is told apart only
  // by its absent z.
  return {ZObservationClass::normal, {}, {}, {}, {}};
}

// One group member's observation at the position under assessment.
struct PositionEntry {
  std::size_t plate = 0;  // index in the dataset
  std::size_t index = 0;  // index in the plate's value list
  std::optional<double> value;
  ObservationState state;
};

// Lists reused from position to position and group to group.
struct PositionScratch {
  std::vector<PositionEntry> entries;
  // Points into entries, so entries must not grow while this list is in use. assess_position
  // refills it on each call, after the position's entries are complete; values runs parallel to
  // it.
  std::vector<PositionEntry*> observed;
  std::vector<double> values;
};

// Counts a plate's observations as their positions are settled.
struct PlateTally {
  std::array<std::uint64_t, kClassCount> classes{};
  std::array<std::uint64_t, kReasonCount> reasons{};
  std::vector<double> duplicate_differences;  // in row-major order

  // Adds to running counts, so each settled state may be passed in only once. Both values of a
  // pair carry the same difference, but they lie on different plates, so each plate's tally takes
  // it once.
  void add(const ObservationState& state) {
    ++classes[static_cast<std::size_t>(state.class_)];
    if (state.reason) ++reasons[static_cast<std::size_t>(*state.reason)];
    if (state.duplicate_difference) duplicate_differences.push_back(*state.duplicate_difference);
  }
  std::uint64_t count(ZObservationClass value) const { return classes[static_cast<std::size_t>(value)]; }
};

// Changes the reason only. The class stays as initial_state chose it, and no z is set.
void set_reason(std::span<PositionEntry* const> observed, ZNotAssessedReason reason) {
  for (PositionEntry* entry : observed) entry->state.reason = reason;
}

// The reason the position's values stay unassessed under the reporting switches, if any.
std::optional<ZNotAssessedReason> unassessed_reason(std::size_t n, double variance, const ZRun& run) {
  // The first check that applies gives the reason. With both switches on, two equal values report
  // no_observed_variation, while two different values pass this block and report
  // insufficient_replication below, where three values are needed.
  if (run.switches.report_unassessed_z) {
    if (n < 2) return ZNotAssessedReason::insufficient_replication;
    if (variance == 0.0) return ZNotAssessedReason::no_observed_variation;
  }
  if (run.switches.require_informative_z) {
    if (n < 3) return ZNotAssessedReason::insufficient_replication;
    // With the population standard deviation, no value among n can lie further than sqrt(n - 1)
    // deviations from the mean. For n = 5 the limit is 2, and since an outlier must exceed the
    // threshold strictly, a threshold of exactly 2 can never be passed; hence >= here.
    if (run.threshold >= std::sqrt(static_cast<double>(n - 1))) return ZNotAssessedReason::threshold_unreachable;
  }
  return std::nullopt;
}

// Settles the states of the entries of one position, in member order.
Result<void> assess_position(PositionScratch& scratch, const ZRun& run) {
  scratch.observed.clear();
  scratch.values.clear();
  // Set only by an entry without a value. A member plate that does not have this position at all
  // has no entry and so does not count as a missing replicate.
  bool replicate_missing = false;
  for (PositionEntry& entry : scratch.entries) {
    if (!entry.value) {
      replicate_missing = true;
      continue;
    }
    scratch.observed.push_back(&entry);
    scratch.values.push_back(*entry.value);
  }
  const std::size_t n = scratch.values.size();

  // Comes before the early returns so that skipped positions also carry the replicate count and
  // the pair difference. The count goes on missing entries too: for 1.5, missing and 2.0, all
  // three entries get 2, and the two values get the difference 0.5.
  if (run.reporting) {
    std::optional<double> difference;
    if (n == 2) {
      const double d = std::fabs(scratch.values[0] - scratch.values[1]);
      // The difference of two huge finite values can overflow to infinity; it is then left absent.
      if (std::isfinite(d)) difference = d;
    }
    for (PositionEntry& entry : scratch.entries) {
      entry.state.observed_replicates = n;
      if (entry.value) entry.state.duplicate_difference = difference;
    }
  }
  // One missing replicate skips the whole position: the values that are present keep their
  // starting class and get no z.
  if (!run.switches.use_available_replicates && replicate_missing) {
    if (run.reporting) set_reason(scratch.observed, ZNotAssessedReason::missing_replicate);
    return {};
  }
  if (n == 0) return {};

  // Mean and variance are taken over all observed values, a suspected outlier included, and before
  // the reason check. A statistic that cannot be represented therefore fails the group's job even
  // where the values would have stayed unassessed.
  const std::optional<double> mean = compensated_mean(scratch.values);
  if (!mean) return std::unexpected(CoreError::undefined_statistic("Z-QC mean is not representable"));
  const std::optional<double> variance = mean_and_variance(scratch.values, 0);
  if (!variance) return std::unexpected(CoreError::undefined_statistic("Z-QC standard deviation is not representable"));
  if (const auto reason = unassessed_reason(n, *variance, run)) {
    set_reason(scratch.observed, *reason);
    return {};
  }

  const double deviation = std::sqrt(*variance);
  // Values 1, 1, 1, 1, 6 have mean 2, variance 4 and deviation 2, so 6 gets z = 2 and the others
  // -0.5; a threshold of 1.5 makes 6 bigger. The member order matters when checking stops at the
  // first outlier: in the order 1, 6, 1, 1, 1 the last three stay unassessed.
  for (PositionEntry* entry : scratch.observed) {
    double z = 0.0;
    ZObservationClass class_ = ZObservationClass::normal;
    // Equal values, or a single one, would give 0 / 0. They keep z = 0 and count as assessed
    // within the threshold, unless a reporting switch has already returned above.
    if (*variance != 0.0) {
      z = (*entry->value - *mean) / deviation;
      // Both comparisons are strict, so a z exactly at the threshold is no outlier.
      if (z < -run.threshold) class_ = ZObservationClass::smaller;
      if (z > run.threshold) class_ = ZObservationClass::bigger;
    }
    const bool outlier = class_ != ZObservationClass::normal;
    if (!outlier && run.reporting) class_ = ZObservationClass::no_outlier_detected;
    entry->state.class_ = class_;
    // Drops the starting reason, so that a reason remains only on values that were not assessed.
    entry->state.reason.reset();
    entry->state.z = z;
    // The values after the first outlier keep the state they started with.
    if (outlier && !run.switches.check_all_replicates) break;
  }
  return {};
}

// The group of a plate: condition, detail, source plate and, when batches separate groups, batch.
struct ZGroupKeyLess {
  // When false, plates that differ only in batch compare as equal and share one group. The
  // replicate is never compared, which is what brings replicates together.
  bool by_batch;
  bool operator()(const PlateKey* a, const PlateKey* b) const {
    if (const auto order = a->condition <=> b->condition; order != 0) return order < 0;
    if (const auto order = compare_detail(a->detail, b->detail); order != 0) return order < 0;
    if (const auto order = a->source_plate <=> b->source_plate; order != 0) return order < 0;
    return by_batch && a->batch < b->batch;
  }
};

using ZGroups = std::map<const PlateKey*, std::vector<std::size_t>, ZGroupKeyLess>;

// The map's keys point at the plate keys inside the dataset, which must outlive the groups. Each
// group lists its plate indices in ascending order until its job sorts them.
ZGroups group_z_plates(const DatasetData& data, bool by_batch) {
  ZGroups groups(ZGroupKeyLess{by_batch});
  for (std::size_t p = 0; p < data.plates.size(); ++p) groups[&data.plates[p].key].push_back(p);
  return groups;
}

// The historical order puts replicate text first, so replicate "1" of every batch precedes "2".
bool replicate_before(const PlateKey& a, const PlateKey& b, AnalysisProfile profile) {
  if (profile == AnalysisProfile::quorvane_compatible_v1) {
    // Replicates 1 and 2 of batches A and B come out as 1A, 1B, 2A, 2B. The order affects results,
    // because it decides which values are tested before the first outlier.
    if (const auto order = a.replicate <=> b.replicate; order != 0) return order < 0;
    if (const auto order = a.batch <=> b.batch; order != 0) return order < 0;
  }
  return plate_key_less(a, b);
}

// Where the settled states go: the plate tallies always, the observation table when one is built.
struct ZOutputs {
  // One tally per plate, indexed as in the dataset.
  std::vector<PlateTally> tallies;
  std::vector<ZObservation>* table = nullptr;
  std::vector<std::size_t> plate_starts;  // first observation of each plate in the table
};

// Call once per position, after assess_position has succeeded, since the tallies add up. A table
// row is the plate's start plus the index in its value list: if the second plate starts at 96, its
// index 5 lands in row 101.
void record_position(const PositionScratch& scratch, ZOutputs& outputs) {
  for (const PositionEntry& entry : scratch.entries) {
    outputs.tallies[entry.plate].add(entry.state);
    if (outputs.table == nullptr) continue;
    ZObservation& observation = (*outputs.table)[outputs.plate_starts[entry.plate] + entry.index];
    observation.z = entry.state.z;
    observation.class_ = entry.state.class_;
    observation.not_assessed_reason = entry.state.reason;
    observation.observed_replicates = entry.state.observed_replicates;
    observation.duplicate_absolute_difference = entry.state.duplicate_difference;
  }
}

// The plates are listed in the order of members, so m names the same plate in both lists and in
// ReplicatePositions. The first position that fails ends the group, leaving its tallies partly
// filled.
Result<void> assess_group(const DatasetData& data, std::span<const std::size_t> members, const ZRun& run,
                          PositionScratch& scratch, ZOutputs& outputs) {
  std::vector<const Plate*> plates;
  plates.reserve(members.size());
  for (const std::size_t p : members) plates.push_back(&data.plates[p]);
  const ReplicatePositions positions(plates);
  for (std::size_t position = 0; position < positions.position_count(); ++position) {
    scratch.entries.clear();
    for (std::size_t m = 0; m < members.size(); ++m) {
      const auto index = positions.index_in(m, position);
      if (!index) continue;
      const std::optional<double>& value = plates[m]->values[*index];
      scratch.entries.push_back({members[m], *index, value, initial_state(value, run.reporting)});
    }
    TARVIX_TRY(assess_position(scratch, run));
    record_position(scratch, outputs);
  }
  return {};
}

// Lays out all rows before the jobs start, so that they can write in place without the table
// growing. plate_starts must come in empty. Every row begins as missing with its plate and
// coordinate set; record_position fills in the rest.
std::vector<ZObservation> new_observation_table(const DatasetData& data, std::vector<std::size_t>& plate_starts) {
  std::size_t total = 0;
  for (const Plate& plate : data.plates) total += plate.values.size();
  std::vector<ZObservation> table;
  table.reserve(total);
  plate_starts.reserve(data.plates.size());
  for (const Plate& plate : data.plates) {
    plate_starts.push_back(table.size());
    const auto key = std::make_shared<const PlateKey>(plate.key);
    const std::size_t columns = plate.dimensions.columns;
    for (std::size_t i = 0; i < plate.values.size(); ++i) {
      ZObservation observation;
      observation.plate = key;
      // Coordinates count from 1 in row-major order: with 12 columns, i = 13 gives row 2, column
      // 2.
      observation.coordinate = {static_cast<std::uint16_t>(i / columns + 1), static_cast<std::uint16_t>(i % columns + 1)};
      table.push_back(std::move(observation));
    }
  }
  return table;
}

// The denominator must not be zero; each caller checks that first. For example, 3 of 96 gives 300
// / 96 = 3.125.
double percent(std::uint64_t count, std::uint64_t denominator) {
  return static_cast<double>(count) * 100.0 / static_cast<double>(denominator);
}

ZAssessmentSummary assess_coverage(const PlateTally& tally, const PlateZSummary& counts, const ZRun& run) {
  ZAssessmentSummary assessment;
  // The normal count already includes no_outlier_detected, so this covers every value that
  // received a z.
  assessment.assessed = counts.smaller + counts.bigger + counts.normal;
  assessment.not_assessed = tally.count(ZObservationClass::not_assessed);
  for (std::size_t r = 0; r < kReasonCount; ++r) {
    if (tally.reasons[r] > 0) assessment.not_assessed_reasons[static_cast<ZNotAssessedReason>(r)] = tally.reasons[r];
  }
  // Outliers are measured against the assessed values, coverage against all positions of the
  // plate, so missing values lower the coverage but not the outlier share. With 96 positions, 90
  // assessed and 3 outliers, the outliers are 3.33% and the coverage is 93.75%.
  if (assessment.assessed > 0) assessment.percent_outliers = percent(counts.smaller + counts.bigger, assessment.assessed);
  // A plate without positions has nothing assessed: 0 rather than an undefined quotient.
  if (counts.expected > 0) assessment.coverage_percent = percent(assessment.assessed, counts.expected);
  assessment.minimum_coverage_percent = run.switches.minimum_z_coverage_percent;
  // A plate with nothing assessed is incomplete even if the minimum is 0. Coverage equal to the
  // minimum is enough.
  assessment.qc_incomplete = assessment.assessed == 0 ||
                             static_cast<double>(assessment.minimum_coverage_percent) > assessment.coverage_percent;
  assessment.duplicate_positions = tally.duplicate_differences.size();
  assessment.mean_duplicate_absolute_difference = compensated_mean(tally.duplicate_differences);
  return assessment;
}

// Needs the finished tally, so it may run only after assess_group has gone through all positions
// of the plate's group.
PlateZSummary summarize_plate(const Plate& plate, const PlateTally& tally, const ZRun& run) {
  PlateZSummary summary;
  summary.plate = plate.key;
  // Widened before multiplying so that the product is formed in 64 bits.
  summary.expected = std::uint64_t{plate.dimensions.rows} * plate.dimensions.columns;
  summary.missing = tally.count(ZObservationClass::missing);
  summary.smaller = tally.count(ZObservationClass::smaller);
  summary.bigger = tally.count(ZObservationClass::bigger);
  summary.normal = tally.count(ZObservationClass::normal) + tally.count(ZObservationClass::no_outlier_detected);
  if (run.reporting) {
    summary.assessment = assess_coverage(tally, summary, run);
  } else if (summary.expected > 0) {
    // The denominator includes missing positions, and the normal count includes values that were
    // never assessed. A plate without positions gets no percentage.
    summary.percent_normal = percent(summary.normal, summary.expected);
  }
  return summary;
}

// Lists reasons in enum order, the order of the map, as in "Insufficient replication: 4; No
// observed variation: 2".
std::string reasons_text(const std::map<ZNotAssessedReason, std::uint64_t>& reasons) {
  std::string text;
  for (const auto& [reason, count] : reasons) {
    if (!text.empty()) text += "; ";
    text += fmt::format("{}: {}", z_not_assessed_reason_label(reason), count);
  }
  return text;
}

// The coverage warning of a plate that falls short or holds unassessed values.
std::optional<Diagnostic> z_coverage_warning(const PlateZSummary& summary) {
  if (!summary.assessment) return std::nullopt;
  const ZAssessmentSummary& a = *summary.assessment;
  // A plate that meets the coverage still gets a warning if it holds unassessed values, and one
  // without such values gets it if missing positions push it below the minimum.
  if (!a.qc_incomplete && a.not_assessed == 0) return std::nullopt;
  Diagnostic diagnostic = new_warning_diagnostic(
      DiagnosticCode::INSUFFICIENT_DATA,
      fmt::format("Z-QC: assessed {} of {} positions ({}% coverage; {}% required for exclusions). {}. {}",
                  a.assessed, summary.expected, fixed_decimal_text(a.coverage_percent, 2),
                  unsigned{a.minimum_coverage_percent}, a.qc_incomplete ? "QC incomplete" : "Coverage requirement met",
                  reasons_text(a.not_assessed_reasons)));
  diagnostic.plate = summary.plate;
  return diagnostic;
}

// Whether the analysis validates the dataset itself or its caller already has.
enum class ZValidation : bool { done_by_caller, run };

// The whole analysis; the observation table is filled only when `table` is given.
Result<ZNormalitySummary> run_z_qc(const NormalizedDataset& dataset, const ZQcConfig& config,
                                   const AnalysisContext& context, std::vector<ZObservation>* table,
                                   ZValidation validation) {
  TARVIX_TRY(check_cancelled(context.cancel));
  const DatasetData& data = dataset.data;
  if (validation == ZValidation::run) TARVIX_TRY(validate_dataset_with_progress(data, context));
  // Settings are checked even when the caller has validated the dataset, and before they are
  // resolved and used.
  TARVIX_TRY(check_z_qc_settings(config));
  const ResolvedZQcSettings switches = resolve_z_qc_settings(config);
  const ZRun run{switches, z_qc_reports_no_outlier_detected(switches), config.threshold};

  ZOutputs outputs;
  // Sized before the jobs start: they write by plate index, and growing the vector meanwhile would
  // move the tallies under them.
  outputs.tallies.resize(data.plates.size());
  if (table != nullptr) {
    *table = new_observation_table(data, outputs.plate_starts);
    outputs.table = table;
  }
  ZGroups groups = group_z_plates(data, z_qc_groups_by_batch(config));

  // Every plate belongs to one group, so the groups' jobs write disjoint tallies, summaries and table rows.
  ZNormalitySummary summary;
  summary.plates.resize(data.plates.size());
  // Gives the jobs access to the groups by number, which the map cannot offer. The pointers stay
  // valid because the map is not changed after this.
  std::vector<std::vector<std::size_t>*> group_members;
  group_members.reserve(groups.size());
  for (auto& [key, members] : groups) group_members.push_back(&members);
  TARVIX_TRY(run_parallel_items(context, AnalysisStep::z_quality_control, group_members.size(),
                                [&](std::size_t item, AnalysisProgress& progress) -> Result<void> {
                                  std::vector<std::size_t>& members = *group_members[item];
                                  // Each job sorts only its own group's list. The stable sort
                                  // keeps dataset order between plates that compare as equal.
                                  std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
                                    return replicate_before(data.plates[a].key, data.plates[b].key, config.profile);
                                  });
                                  // Belongs to this job alone; sharing it would let groups running
                                  // at the same time overwrite each other's entries.
                                  PositionScratch scratch;
                                  TARVIX_TRY(assess_group(data, members, run, scratch, outputs));
                                  for (const std::size_t p : members)
                                    summary.plates[p] = summarize_plate(data.plates[p], outputs.tallies[p], run);
                                  advance_analysis_progress(progress, 1);
                                  return {};
                                }));

  // Runs after all jobs and in plate order, so the order of the warnings does not depend on which
  // group finished first.
  for (const PlateZSummary& plate : summary.plates) {
    if (auto warning = z_coverage_warning(plate)) summary.diagnostics.push_back(std::move(*warning));
  }
  return summary;
}

}  // namespace

std::string_view z_not_assessed_reason_label(ZNotAssessedReason reason) {
  switch (reason) {
    case ZNotAssessedReason::insufficient_replication: return "Insufficient replication";
    case ZNotAssessedReason::no_observed_variation: return "No observed variation";
    case ZNotAssessedReason::threshold_unreachable: return "Threshold cannot detect an outlier with this replicate count";
    case ZNotAssessedReason::missing_replicate: return "Group skipped because a replicate is missing";
    case ZNotAssessedReason::stopped_after_outlier: return "Check skipped after the first outlier";
  }
  // Reached only by a value outside the enumerators, since each case returns.
  fault("unknown Z-QC not-assessed reason");
}

// Compares the plate keys by content when the pointers differ, so tables built by separate runs
// can be equal. Two null plates are equal; a null and a set one are not.
bool operator==(const ZObservation& a, const ZObservation& b) {
  const bool same_plate = a.plate == b.plate || (a.plate && b.plate && *a.plate == *b.plate);
  return same_plate && a.coordinate == b.coordinate && a.z == b.z && a.class_ == b.class_ &&
         a.not_assessed_reason == b.not_assessed_reason && a.observed_replicates == b.observed_replicates &&
         a.duplicate_absolute_difference == b.duplicate_absolute_difference;
}

Result<ZQcResult> run_z_score_qc(const NormalizedDataset& dataset, const ZQcConfig& config,
                                 const AnalysisContext& context) {
  ZQcResult result;
  // On failure the partly filled observations are discarded together with the result.
  ZNormalitySummary summary = TARVIX_TRY(run_z_qc(dataset, config, context, &result.observations, ZValidation::run));
  result.plates = std::move(summary.plates);
  result.diagnostics = std::move(summary.diagnostics);
  return result;
}

Result<ZQcResult> run_z_score_qc_uncancellable(const NormalizedDataset& dataset, const ZQcConfig& config) {
  return run_z_score_qc(dataset, config, AnalysisContext{});
}

Result<ZNormalitySummary> run_z_normality_qc(const NormalizedDataset& dataset, const ZQcConfig& config,
                                             const AnalysisContext& context) {
  return run_z_qc(dataset, config, context, nullptr, ZValidation::run);
}

// The caller must have validated this same dataset, as nothing here checks it again. The call can
// still fail on the settings or on a statistic that cannot be represented.
Result<ZNormalitySummary> run_z_normality_qc_of_validated(const NormalizedDataset& dataset, const ZQcConfig& config) {
  return run_z_qc(dataset, config, AnalysisContext{}, nullptr, ZValidation::done_by_caller);
}

}  // namespace tarvix::core
