#include "core/qc/variance.hpp"

#include <cstddef>
#include <map>
#include <string_view>
#include <utility>

#include "core/numeric.hpp"
#include "core/qc/replicate_positions.hpp"
#include "platform/workers.hpp"

namespace tarvix::core {
namespace {

struct PlateKeyPtrLess {
  bool operator()(const PlateKey* a, const PlateKey* b) const { return plate_key_less(*a, *b); }
};

// Condition, detail and batch of the key.
struct ConditionBatchLess {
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
  ReplicateLookup lookup;
  if (plate_qc == nullptr) return lookup;
  for (const ReplicateQcSummary& summary : plate_qc->replicates) lookup.insert_or_assign(&summary.plate, &summary);
  return lookup;
}

ConditionGroups group_conditions(std::span<const Plate> plates) {
  ConditionGroups groups;
  for (const Plate& plate : plates) groups[&plate.key][plate.key.source_plate.text].push_back(&plate);
  return groups;
}

// The population variance of one field of the replicates' summaries, over the plates that have it.
std::optional<double> summary_variance(const std::vector<const Plate*>& replicates, const ReplicateLookup& lookup,
                                       std::optional<double> ReplicateQcSummary::*field) {
  std::vector<double> values;
  for (const Plate* plate : replicates) {
    const auto found = lookup.find(&plate->key);
    if (found != lookup.end() && found->second->*field) values.push_back(*(found->second->*field));
  }
  return mean_and_variance(values, 0);
}

// The mean over matched positions of the replicates' population variance at each position.
std::optional<double> direct_variance_of(const std::vector<const Plate*>& replicates) {
  const ReplicatePositions positions(replicates);
  std::vector<double> position_variances;
  std::vector<double> values;
  for (std::size_t position = 0; position < positions.position_count(); ++position) {
    values.clear();
    for (std::size_t m = 0; m < replicates.size(); ++m) {
      const auto index = positions.index_in(m, position);
      if (index && replicates[m]->values[*index]) values.push_back(*replicates[m]->values[*index]);
    }
    if (const auto variance = mean_and_variance(values, 0)) position_variances.push_back(*variance);
  }
  return compensated_mean(position_variances);
}

std::uint64_t count_source_plates(const ConditionGroups& groups) {
  std::uint64_t total = 0;
  for (const auto& [key, sources] : groups) total += sources.size();
  return total;
}

using ConditionList = std::vector<std::pair<const PlateKey*, const SourcePlateGroups*>>;

ConditionList list_conditions(const ConditionGroups& groups) {
  ConditionList conditions;
  conditions.reserve(groups.size());
  for (const auto& [key, sources] : groups) conditions.emplace_back(key, &sources);
  return conditions;
}

// The Mann-Whitney variances of one condition, its source plates in order.
void add_mann_whitney_variances(const SourcePlateGroups& sources, const ReplicateLookup& lookup,
                                ConditionStatistics& row) {
  std::vector<double> u_variances;
  std::vector<double> p_variances;
  for (const auto& [source_plate, replicates] : sources) {
    if (const auto v = summary_variance(replicates, lookup, &ReplicateQcSummary::mean_u)) u_variances.push_back(*v);
    if (const auto v = summary_variance(replicates, lookup, &ReplicateQcSummary::mean_p)) p_variances.push_back(*v);
  }
  row.mean_u_variance = compensated_mean(u_variances);
  row.mean_p_variance = compensated_mean(p_variances);
}

// The row of one condition with its direct variance: the mean over its source plates, in order, of
// each one's. `before` runs before each source plate and may stop the walk with its failure; `after`
// runs when one is done.
template <typename Before, typename After>
Result<ConditionStatistics> direct_condition_row(const PlateKey& key, const SourcePlateGroups& sources, Before before,
                                                 After after) {
  std::vector<double> direct_variances;
  for (const auto& [source_plate, replicates] : sources) {
    TARVIX_TRY(before());
    const std::optional<double> direct = direct_variance_of(replicates);
    after();
    if (direct) direct_variances.push_back(*direct);
  }
  return ConditionStatistics{key.condition.text, key.detail, key.batch.text, std::nullopt, std::nullopt,
                             compensated_mean(direct_variances)};
}

}  // namespace

Result<std::vector<ConditionStatistics>> compute_condition_statistics(std::span<const Plate> plates,
                                                                      const PlateQcResult* plate_qc,
                                                                      const AnalysisContext& context) {
  const ReplicateLookup lookup = replicate_lookup(plate_qc);
  const ConditionGroups groups = group_conditions(plates);

  TARVIX_TRY(check_cancelled(context.cancel));
  AnalysisProgress progress =
      start_analysis_progress(context, AnalysisStep::variance_quality_control, count_source_plates(groups));
  TARVIX_TRY(check_cancelled(context.cancel));
  const ConditionList conditions = list_conditions(groups);
  // Each condition's sums run in order on one worker; the conditions run at once and every one is
  // tried, so the failure returned is the first in condition order.
  auto outcomes = platform::WorkerPool::shared_default().map<Result<ConditionStatistics>>(
      conditions.size(), [&](std::size_t c) -> Result<ConditionStatistics> {
        ConditionStatistics row = TARVIX_TRY(direct_condition_row(
            *conditions[c].first, *conditions[c].second, [&] { return check_cancelled(context.cancel); },
            [&] { advance_analysis_progress(progress, 1); }));
        add_mann_whitney_variances(*conditions[c].second, lookup, row);
        return row;
      });
  std::vector<ConditionStatistics> rows;
  rows.reserve(outcomes.size());
  for (auto& outcome : outcomes) {
    if (!outcome) return std::unexpected(std::move(outcome).error());
    rows.push_back(std::move(*outcome));
  }
  TARVIX_TRY(check_cancelled(context.cancel));
  finish_analysis_progress(progress);
  TARVIX_TRY(check_cancelled(context.cancel));
  return rows;
}

std::vector<ConditionStatistics> compute_direct_condition_statistics(std::span<const Plate> plates) {
  const ConditionGroups groups = group_conditions(plates);
  const ConditionList conditions = list_conditions(groups);
  return platform::WorkerPool::shared_default().map<ConditionStatistics>(conditions.size(), [&](std::size_t c) {
    auto row = direct_condition_row(
        *conditions[c].first, *conditions[c].second, [] { return Result<void>{}; }, [] {});
    if (!row) fault("direct condition variances without checks cannot fail");
    return std::move(*row);
  });
}

void add_condition_mann_whitney_variances(std::span<const Plate> plates, const PlateQcResult& plate_qc,
                                          std::span<ConditionStatistics> rows) {
  const ReplicateLookup lookup = replicate_lookup(&plate_qc);
  const ConditionGroups groups = group_conditions(plates);
  const ConditionList conditions = list_conditions(groups);
  if (conditions.size() != rows.size()) fault("condition rows of other plates than the plate QC's");
  platform::WorkerPool::shared_default().for_each_index(conditions.size(), [&](std::size_t c) {
    add_mann_whitney_variances(*conditions[c].second, lookup, rows[c]);
  });
}

std::vector<ConditionStatistics> compute_condition_statistics_uncancellable(const NormalizedDataset& dataset,
                                                                            const PlateQcResult* plate_qc) {
  auto rows = compute_condition_statistics(dataset.data.plates, plate_qc, AnalysisContext{});
  if (!rows) fault("unobserved condition statistics cannot be cancelled");
  return std::move(*rows);
}

}  // namespace tarvix::core
