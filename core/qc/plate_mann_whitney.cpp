#include "core/qc/plate_mann_whitney.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstddef>
#include <iterator>
#include <map>
#include <span>
#include <utility>

#include "core/analysis/numeric.hpp"
#include "platform/workers.hpp"

namespace tarvix::core {
namespace {

// Replicate groups share every field of the plate key but the replicate.
struct ReplicateGroupLess {
  bool operator()(const PlateKey* a, const PlateKey* b) const {
    if (const auto order = a->condition <=> b->condition; order != 0) return order < 0;
    if (const auto order = compare_detail(a->detail, b->detail); order != 0) return order < 0;
    if (const auto order = a->source_plate <=> b->source_plate; order != 0) return order < 0;
    return a->batch < b->batch;
  }
};

using ReplicateGroups = std::map<const PlateKey*, std::vector<std::size_t>, ReplicateGroupLess>;

ReplicateGroups group_replicates(const DatasetData& data) {
  ReplicateGroups groups;
  for (std::size_t p = 0; p < data.plates.size(); ++p) groups[&data.plates[p].key].push_back(p);
  for (auto& [key, members] : groups) {
    std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
      return plate_key_less(data.plates[a].key, data.plates[b].key);
    });
  }
  return groups;
}

std::uint64_t count_pairs(const ReplicateGroups& groups) {
  std::uint64_t pairs = 0;
  for (const auto& [key, members] : groups) {
    const std::uint64_t n = members.size();
    pairs += n * (n - 1) / 2;
  }
  return pairs;
}

// Every observed value of the plate, sorted once for all the plate's tests: positions are not matched
// between plates, so a test depends on the values alone.
std::vector<double> observed_sample(const Plate& plate, std::vector<std::int64_t>& keys,
                                    std::vector<std::int64_t>& scratch) {
  // Sorted as their total-order keys, plain integers; a key turns back into its value's very bits.
  keys.clear();
  for (const auto& value : plate.values) {
    if (value) keys.push_back(total_order_key(*value));
  }
  scratch.resize(keys.size());
  radix_sort_keys(keys, scratch);
  std::vector<double> sample(keys.size());
  std::transform(keys.begin(), keys.end(), sample.begin(), value_of_total_order_key);
  return sample;
}

// The (reported U, p value) of each test a plate took part in, in test order.
struct ComparisonList {
  std::vector<double> u;
  std::vector<double> p;
};

Result<MannWhitneyResult> test_pair(std::span<const double> first, std::span<const double> second,
                                    const PlateQcConfig& config) {
  return mann_whitney_u_test_of_sorted(first, second, config.profile, config.exact_limit, config.continuity_correction);
}

// Tests one pair (in both directions under the historical profile) or records why it was skipped.
// A group's tests and skipped-pair warnings, in pair order.
struct GroupComparisons {
  std::vector<PlatePairComparison> pairs;
  std::vector<Diagnostic> diagnostics;
};

// Without `keep_pairs` only the plates' lists and the warnings are written.
Result<void> compare_pair(const Plate& a, const Plate& b, std::span<const double> sample_a,
                          std::span<const double> sample_b, const PlateQcConfig& config, bool keep_pairs,
                          ComparisonList& list_a, ComparisonList& list_b, GroupComparisons& result) {
  if (sample_a.size() < config.minimum_sample || sample_b.size() < config.minimum_sample) {
    Diagnostic warning = new_warning_diagnostic(DiagnosticCode::INSUFFICIENT_DATA,
                                                "replicate pair is below the configured minimum sample");
    warning.plate = a.key;
    result.diagnostics.push_back(std::move(warning));
    return {};
  }
  const MannWhitneyResult forward = TARVIX_TRY(test_pair(sample_a, sample_b, config));
  for (ComparisonList* list : {&list_a, &list_b}) {
    list->u.push_back(forward.reported_u);
    list->p.push_back(forward.p_value);
  }
  if (!keep_pairs) return {};
  result.pairs.push_back({a.key, b.key, forward});
  // The backward test pools the same values, so it fails exactly when the forward one does: leaving it
  // out along with the pairs changes no outcome.
  if (config.profile == AnalysisProfile::quorvane_compatible_v1) {
    const MannWhitneyResult backward = TARVIX_TRY(test_pair(sample_b, sample_a, config));
    result.pairs.push_back({b.key, a.key, backward});
  }
  return {};
}

// Writes the lists of the group's own plates only, so groups may run at once.
Result<GroupComparisons> compare_group(const DatasetData& data, std::span<const std::size_t> members,
                                       const PlateQcConfig& config, bool keep_pairs, const AnalysisContext& context,
                                       AnalysisProgress& progress, std::vector<ComparisonList>& lists) {
  GroupComparisons result;
  std::vector<std::vector<double>> samples;
  samples.reserve(members.size());
  std::vector<std::int64_t> keys;
  std::vector<std::int64_t> scratch;
  for (const std::size_t p : members) samples.push_back(observed_sample(data.plates[p], keys, scratch));
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = i + 1; j < members.size(); ++j) {
      TARVIX_TRY(check_cancelled(context.cancel));
      TARVIX_TRY(compare_pair(data.plates[members[i]], data.plates[members[j]], samples[i], samples[j], config,
                              keep_pairs, lists[members[i]], lists[members[j]], result));
      advance_analysis_progress(progress, 1);
    }
  }
  return result;
}

std::vector<ReplicateQcSummary> summarize_replicates(const DatasetData& data, const std::vector<ComparisonList>& lists,
                                                     bool retain_untestable) {
  std::vector<ReplicateQcSummary> summaries;
  for (std::size_t p = 0; p < data.plates.size(); ++p) {
    const ComparisonList& list = lists[p];
    if (list.u.empty() && !retain_untestable) continue;
    summaries.push_back({data.plates[p].key, list.u.size(), compensated_mean(list.u), compensated_mean(list.p)});
  }
  return summaries;
}

// Whether the analysis validates the dataset itself or its caller already has.
enum class Validation : bool { done_by_caller, run };

// The whole analysis; the compared pairs are kept only with `keep_pairs`.
Result<PlateQcResult> run_plate_qc(const NormalizedDataset& dataset, const PlateQcConfig& config,
                                   const AnalysisContext& context, bool keep_pairs, Validation validation) {
  TARVIX_TRY(check_cancelled(context.cancel));
  const DatasetData& data = dataset.data;
  if (validation == Validation::run) TARVIX_TRY(validate_dataset_with_progress(data, context));
  const ReplicateGroups groups = group_replicates(data);

  TARVIX_TRY(check_cancelled(context.cancel));
  AnalysisProgress progress =
      start_analysis_progress(context, AnalysisStep::mann_whitney_quality_control, count_pairs(groups));
  TARVIX_TRY(check_cancelled(context.cancel));
  PlateQcResult result;
  std::vector<ComparisonList> lists(data.plates.size());
  std::vector<const std::vector<std::size_t>*> group_members;
  group_members.reserve(groups.size());
  for (const auto& [key, members] : groups) group_members.push_back(&members);
  // Every group is tried, so the failure returned is the first in group order whichever ran first.
  auto outcomes = platform::WorkerPool::shared_default().map<Result<GroupComparisons>>(
      group_members.size(), [&](std::size_t g) {
        return compare_group(data, *group_members[g], config, keep_pairs, context, progress, lists);
      });
  std::size_t pairs = 0;
  std::size_t warnings = 0;
  for (auto& outcome : outcomes) {
    if (!outcome) return std::unexpected(std::move(outcome).error());
    pairs += outcome->pairs.size();
    warnings += outcome->diagnostics.size();
  }
  // Sized once: the pairs of a large screen take megabytes, and regrowing them faults in fresh pages.
  result.pairs.reserve(pairs);
  result.diagnostics.reserve(warnings);
  for (auto& outcome : outcomes) {
    std::move(outcome->pairs.begin(), outcome->pairs.end(), std::back_inserter(result.pairs));
    std::move(outcome->diagnostics.begin(), outcome->diagnostics.end(), std::back_inserter(result.diagnostics));
  }
  TARVIX_TRY(check_cancelled(context.cancel));
  finish_analysis_progress(progress);
  TARVIX_TRY(check_cancelled(context.cancel));

  result.replicates = summarize_replicates(data, lists, resolve_retain_untestable_replicates(config));
  return result;
}

}  // namespace

Result<PlateQcResult> run_plate_mann_whitney_qc(const NormalizedDataset& dataset, const PlateQcConfig& config,
                                                const AnalysisContext& context) {
  return run_plate_qc(dataset, config, context, true, Validation::run);
}

Result<PlateQcResult> run_plate_mann_whitney_qc_uncancellable(const NormalizedDataset& dataset,
                                                              const PlateQcConfig& config) {
  return run_plate_qc(dataset, config, AnalysisContext{}, true, Validation::run);
}

Result<PlateQcResult> run_plate_replicate_qc_uncancellable(const NormalizedDataset& dataset,
                                                           const PlateQcConfig& config) {
  return run_plate_qc(dataset, config, AnalysisContext{}, false, Validation::done_by_caller);
}

}  // namespace tarvix::core
