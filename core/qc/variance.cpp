/*
 * Measures how far replicate plates differ, as one row of mean variances per condition, detail and
 * batch. Plates are grouped by that key and then by source plate, and the groups are flattened
 * into source-plate units that the workers handle independently. A unit yields a direct variance
 * from the plates' values, and Mann-Whitney variances from the mean U and mean p of an earlier
 * plate QC; each kind is then averaged per condition. Units, means and rows share one condition
 * numbering, the order of the group map. The groups and lookups hold pointers into the caller's
 * plates and plate QC, which must stay in place meanwhile.
 */
#include "core/qc/variance.hpp"

#include <cstddef>
#include <map>
#include <string_view>
#include <utility>

#include "core/analysis/numeric.hpp"
#include "core/qc/replicate_positions.hpp"
#include "platform/workers.hpp"

namespace tarvix::core {
namespace {

// Orders by the key's content, not its address, so a dataset plate finds the summary that holds
// its own copy of the key.
struct PlateKeyPtrLess {
  bool operator()(const PlateKey* a, const PlateKey* b) const { return plate_key_less(*a, *b); }
};

// Condition, detail and batch of the key.
struct ConditionBatchLess {
  // Source plate and replicate are left out, so plates differing only in these share a group. This
  // order is also the order of the returned rows.
  bool operator()(const PlateKey* a, const PlateKey* b) const {
    if (const auto order = a->condition <=> b->condition; order != 0) return order < 0;
    if (const auto order = compare_detail(a->detail, b->detail); order != 0) return order < 0;
    return a->batch < b->batch;
  }
};

using ReplicateLookup = std::map<const PlateKey*, const ReplicateQcSummary*, PlateKeyPtrLess>;
// Source plate text -> plates in dataset order.
using SourcePlateGroups = std::map<std::string_view, std::vector<const Plate*>>;
using ConditionGroups = std::map<const PlateKey*, SourcePlateGroups, ConditionBatchLess>;

// A plate summarized twice counts by its later summary.
ReplicateLookup replicate_lookup(const PlateQcResult* plate_qc) {
  // Without a plate QC the lookup stays empty, and no plate then contributes a value to the
  // Mann-Whitney variances.
  ReplicateLookup lookup;
  if (plate_qc == nullptr) return lookup;
  for (const ReplicateQcSummary& summary : plate_qc->replicates) lookup.insert_or_assign(&summary.plate, &summary);
  return lookup;
}

ConditionGroups group_conditions(std::span<const Plate> plates) {
  ConditionGroups groups;
  // The first plate seen lends its key to the whole group, and the inner key is a view of that
  // plate's own text; neither is copied.
  for (const Plate& plate : plates) groups[&plate.key][plate.key.source_plate.text].push_back(&plate);
  return groups;
}

// The population variance of one field of the replicates' summaries, over the plates that have it.
std::optional<double> summary_variance(const std::vector<const Plate*>& replicates, const ReplicateLookup& lookup,
                                       std::optional<double> ReplicateQcSummary::*field) {
  // Plates without a summary, or whose summary lacks the field, are passed over. With mean U of
  // 10, 14 and absent, the mean is 12 and the variance (4 + 4) / 2 = 4.
  std::vector<double> values;
  for (const Plate* plate : replicates) {
    const auto found = lookup.find(&plate->key);
    if (found != lookup.end() && found->second->*field) values.push_back(*(found->second->*field));
  }
  return mean_and_variance(values, 0);
}

// The mean over matched positions of the replicates' population variance at each position.
std::optional<double> direct_variance_of(const std::vector<const Plate*>& replicates) {
  // Replicates holding (1, 3) and (2, 5) at two positions give variances 0.25 and 1, so the result
  // is 0.625. Each position's variance weighs the same, however many replicates have a value
  // there.
  const ReplicatePositions positions(replicates);
  std::vector<double> position_variances;
  std::vector<double> values;
  for (std::size_t position = 0; position < positions.position_count(); ++position) {
    values.clear();
    for (std::size_t m = 0; m < replicates.size(); ++m) {
      const auto index = positions.index_in(m, position);
      // The index may be absent because the plate does not reach the position, or the value
      // because it was not observed; both leave the replicate out of this position only.
      if (index && replicates[m]->values[*index]) values.push_back(*replicates[m]->values[*index]);
    }
    if (const auto variance = mean_and_variance(values, 0)) position_variances.push_back(*variance);
  }
  return compensated_mean(position_variances);
}

std::uint64_t count_source_plates(const ConditionGroups& groups) {
  // The progress total, which must equal the number of units since each unit advances progress by
  // one: conditions with 3 and 2 source plates make 5.
  std::uint64_t total = 0;
  for (const auto& [key, sources] : groups) total += sources.size();
  return total;
}

using ConditionList = std::vector<std::pair<const PlateKey*, const SourcePlateGroups*>>;

// Gives each condition a number, its place in map order, by which units, means and rows refer to
// it. The entries point into the groups, which must outlive the list.
ConditionList list_conditions(const ConditionGroups& groups) {
  ConditionList conditions;
  conditions.reserve(groups.size());
  for (const auto& [key, sources] : groups) conditions.emplace_back(key, &sources);
  return conditions;
}

// One source plate of one condition: the unit of work spread over the workers, so that a screen of a
// few conditions with many source plates each still keeps every worker busy.
struct SourcePlateUnit {
  std::size_t condition = 0;
  const std::vector<const Plate*>* replicates = nullptr;
};

// Every condition's source plates, conditions in order and each one's source plates in order.
std::vector<SourcePlateUnit> list_source_plates(const ConditionList& conditions) {
  std::vector<SourcePlateUnit> units;
  for (std::size_t c = 0; c < conditions.size(); ++c)
    for (const auto& [source_plate, replicates] : *conditions[c].second) units.push_back({c, &replicates});
  return units;
}

// For each condition, the compensated mean of its source plates' values that are present, taken in
// source-plate order: the same sum whichever worker computed which value.
std::vector<std::optional<double>> condition_means(std::span<const SourcePlateUnit> units,
                                                   std::span<const std::optional<double>> values,
                                                   std::size_t condition_count) {
  // Takes values[i] as the result of units[i]. A condition whose values are all absent keeps its
  // empty list, so the means stay aligned with the condition numbers. Units of conditions 0, 0 and
  // 1 with values 2, 4 and absent give the lists {2, 4} and {}, the first with mean 3.
  std::vector<std::vector<double>> present(condition_count);
  for (std::size_t i = 0; i < units.size(); ++i)
    if (values[i]) present[units[i].condition].push_back(*values[i]);
  std::vector<std::optional<double>> means;
  means.reserve(condition_count);
  for (const auto& condition_values : present) means.push_back(compensated_mean(condition_values));
  return means;
}

// Fills in the Mann-Whitney variances of every condition's row, the source plates spread over the
// workers.
void add_mann_whitney_variances(const ConditionList& conditions, std::span<const SourcePlateUnit> units,
                                const ReplicateLookup& lookup, std::span<ConditionStatistics> rows) {
  // Runs once for mean U and once for mean p. Workers only return values; the rows are written
  // afterwards by the calling thread.
  const auto variances_of = [&](std::optional<double> ReplicateQcSummary::*field) {
    const auto values = platform::WorkerPool::shared_default().map<std::optional<double>>(
        units.size(), [&](std::size_t i) { return summary_variance(*units[i].replicates, lookup, field); });
    return condition_means(units, values, conditions.size());
  };
  const auto u_means = variances_of(&ReplicateQcSummary::mean_u);
  const auto p_means = variances_of(&ReplicateQcSummary::mean_p);
  for (std::size_t c = 0; c < conditions.size(); ++c) {
    rows[c].mean_u_variance = u_means[c];
    rows[c].mean_p_variance = p_means[c];
  }
}

// The rows of every condition with their direct variances, the Mann-Whitney ones left empty.
std::vector<ConditionStatistics> direct_rows(const ConditionList& conditions, std::span<const SourcePlateUnit> units,
                                             std::span<const std::optional<double>> directs) {
  const auto means = condition_means(units, directs, conditions.size());
  std::vector<ConditionStatistics> rows;
  rows.reserve(conditions.size());
  for (std::size_t c = 0; c < conditions.size(); ++c) {
    // The key of the group's first plate serves for the row, because only the fields shared by the
    // whole group are copied from it.
    const PlateKey& key = *conditions[c].first;
    rows.push_back(ConditionStatistics{key.condition.text, key.detail, key.batch.text, std::nullopt, std::nullopt,
                                       means[c]});
  }
  return rows;
}

}  // namespace

Result<std::vector<ConditionStatistics>> compute_condition_statistics(std::span<const Plate> plates,
                                                                      const PlateQcResult* plate_qc,
                                                                      const AnalysisContext& context) {
  // Built even without a plate QC, so both cases take the same path below.
  const ReplicateLookup lookup = replicate_lookup(plate_qc);
  const ConditionGroups groups = group_conditions(plates);

  TARVIX_TRY(check_cancelled(context.cancel));
  AnalysisProgress progress =
      start_analysis_progress(context, AnalysisStep::variance_quality_control, count_source_plates(groups));
  TARVIX_TRY(check_cancelled(context.cancel));
  const ConditionList conditions = list_conditions(groups);
  const std::vector<SourcePlateUnit> units = list_source_plates(conditions);
  // Every source plate is tried, so the failure returned is the first in condition and source order.
  auto outcomes = platform::WorkerPool::shared_default().map<Result<std::optional<double>>>(
      units.size(), [&](std::size_t i) -> Result<std::optional<double>> {
        // Returns from this unit alone. Once the flag is raised, the units not yet started still
        // run, but end here without computing anything.
        TARVIX_TRY(check_cancelled(context.cancel));
        const std::optional<double> direct = direct_variance_of(*units[i].replicates);
        advance_analysis_progress(progress, 1);
        return direct;
      });
  std::vector<std::optional<double>> directs;
  directs.reserve(outcomes.size());
  for (auto& outcome : outcomes) {
    if (!outcome) return std::unexpected(std::move(outcome).error());
    directs.push_back(*outcome);
  }
  // The rows are built on the calling thread after every unit has succeeded, so a cancelled run
  // returns no partial rows.
  std::vector<ConditionStatistics> rows = direct_rows(conditions, units, directs);
  add_mann_whitney_variances(conditions, units, lookup, rows);
  // Checked on both sides of the finish: a run already cancelled does not report completion, and a
  // flag raised during the finish still prevents the rows from being returned.
  TARVIX_TRY(check_cancelled(context.cancel));
  finish_analysis_progress(progress);
  TARVIX_TRY(check_cancelled(context.cancel));
  return rows;
}

// The direct half of the statistics, needing no plate QC, so it can run beside one.
// add_condition_mann_whitney_variances fills in the two fields left empty here.
std::vector<ConditionStatistics> compute_direct_condition_statistics(std::span<const Plate> plates) {
  const ConditionGroups groups = group_conditions(plates);
  const ConditionList conditions = list_conditions(groups);
  const std::vector<SourcePlateUnit> units = list_source_plates(conditions);
  const auto directs = platform::WorkerPool::shared_default().map<std::optional<double>>(
      units.size(), [&](std::size_t i) { return direct_variance_of(*units[i].replicates); });
  return direct_rows(conditions, units, directs);
}

void add_condition_mann_whitney_variances(std::span<const Plate> plates, const PlateQcResult& plate_qc,
                                          std::span<ConditionStatistics> rows) {
  const ReplicateLookup lookup = replicate_lookup(&plate_qc);
  const ConditionGroups groups = group_conditions(plates);
  const ConditionList conditions = list_conditions(groups);
  // Rows are matched to conditions by index alone, so they must come from the same plates, in the
  // order compute_direct_condition_statistics returned them. The check compares only the counts.
  if (conditions.size() != rows.size()) fault("condition rows of other plates than the plate QC's");
  add_mann_whitney_variances(conditions, list_source_plates(conditions), lookup, rows);
}

std::vector<ConditionStatistics> compute_condition_statistics_uncancellable(const NormalizedDataset& dataset,
                                                                            const PlateQcResult* plate_qc) {
  auto rows = compute_condition_statistics(dataset.data.plates, plate_qc, AnalysisContext{});
  // The cancellation checks are the only source of failure in that computation, and nothing raises
  // the flag of a default context, so an error here is a programming fault and not a result for
  // the caller.
  if (!rows) fault("unobserved condition statistics cannot be cancelled");
  return std::move(*rows);
}

}  // namespace tarvix::core
