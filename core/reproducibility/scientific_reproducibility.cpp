/*
 * Correlates replicate plates pairwise and condenses the correlations into one weighted figure.
 * Plates are grouped by treatment, source plate and batch, each group is sorted by replicate, and
 * every pair within it is compared; the aggregation then runs over the finished list. Cancellation
 * is checked between the steps and before each comparison, and a cancelled run returns no partial
 * result.
 */
#include "core/reproducibility/scientific_reproducibility.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>

#include "core/reproducibility/replicate_reproducibility.hpp"

namespace tarvix::core {
namespace {

// Treatment, source plate and batch of a plate key, in plate-key order; views into the dataset.
struct PairGroupKey {
  // Points into a plate of the dataset, so the dataset must outlive the map of groups.
  const PlateKey* key = nullptr;

  friend std::strong_ordering operator<=>(const PairGroupKey& a, const PairGroupKey& b) {
    if (const auto order = a.key->condition <=> b.key->condition; order != 0) return order;
    if (const auto order = compare_detail(a.key->detail, b.key->detail); order != 0) return order;
    if (const auto order = a.key->source_plate <=> b.key->source_plate; order != 0) return order;
    return a.key->batch <=> b.key->batch;
  }
  friend bool operator==(const PairGroupKey& a, const PairGroupKey& b) { return (a <=> b) == 0; }
};

// 1 - 2^-52: the clamp that keeps Fisher's z finite.
constexpr double kLargestCorrelation = 0.9999999999999998;
// The weight is the count minus 3, so 4 is the smallest count that weighs anything; below 3 the
// unsigned subtraction would wrap.
constexpr std::uint64_t kSmallestAggregatedCount = 4;

ScientificReplicatePair compare_plates(const Plate& first, const Plate& second) {
  ScientificReplicatePair pair;
  // The first plate can speak for both, because plates of one group agree in these fields.
  pair.treatment = TreatmentKey{first.key.condition.text, first.key.detail};
  pair.source_plate = first.key.source_plate.text;
  pair.batch = first.key.batch.text;
  pair.first = first.key;
  pair.second = second.key;
  std::vector<double> x;
  std::vector<double> y;
  append_matched_values(first, second, x, y);
  pair.valid_count = x.size();
  pair.pearson_r = pearson_correlation(x, y);
  pair.p_value = pearson_p_value(pair.pearson_r, pair.valid_count);
  return pair;
}

}  // namespace

void aggregate_scientific_pairs(ScientificReproducibility& result) {
  std::uint64_t total_weight = 0;
  // Negative zero is the neutral start of a floating-point sum: adding -0.0 to it keeps the sign,
  // which a start of 0.0 would lose.
  double weighted_z = -0.0;
  for (const ScientificReplicatePair& pair : result.pairs) {
    if (!pair.pearson_r || pair.valid_count < kSmallestAggregatedCount) continue;
    const double r = std::min(kLargestCorrelation, std::max(-kLargestCorrelation, *pair.pearson_r));
    const std::uint64_t weight = pair.valid_count - 3;
    // Fisher's z, equal to atanh(r): r = 0.5 gives 0.5 * log1p(2), about 0.549. An unclamped r of
    // 1 would divide by zero.
    const double z = 0.5 * std::log1p(2.0 * r / (1.0 - r));
    total_weight += weight;
    weighted_z += static_cast<double>(weight) * z;
  }
  result.aggregate_weight = total_weight;
  // Turns the weighted mean of z back into a correlation. Pairs with r = 0.5 over 10 values and r
  // = 0 over 4 weigh 7 and 1, giving tanh(3.845 / 8), about 0.447. Without any weight there is no
  // mean, so the result is empty.
  result.aggregate_r =
      total_weight == 0 ? std::nullopt : std::optional<double>(std::tanh(weighted_z / static_cast<double>(total_weight)));
}

Result<ScientificReproducibility> compute_scientific_reproducibility(const NormalizedDataset& dataset,
                                                                     const AnalysisContext& context) {
  TARVIX_TRY(check_cancelled(context.cancel));
  TARVIX_TRY(validate_dataset_with_progress(dataset.data, context));

  std::map<PairGroupKey, std::vector<const Plate*>> groups;
  for (const Plate& plate : dataset.data.plates) groups[PairGroupKey{&plate.key}].push_back(&plate);
  std::uint64_t total = 0;
  // Counts n * (n - 1) / 2 pairs per group, 6 for four plates and 0 for a single one, matching the
  // number of progress steps below.
  for (const auto& [key, plates] : groups) total += std::uint64_t{plates.size()} * (plates.size() - 1) / 2;

  TARVIX_TRY(check_cancelled(context.cancel));
  AnalysisProgress progress = start_analysis_progress(context, AnalysisStep::scientific_reproducibility, total);
  TARVIX_TRY(check_cancelled(context.cancel));

  ScientificReproducibility result;
  for (auto& [key, plates] : groups) {
    // Within a group only the replicate differs, so this orders by replicate, bytewise.
    std::stable_sort(plates.begin(), plates.end(),
                     [](const Plate* a, const Plate* b) { return plate_key_less(a->key, b->key); });
    for (std::size_t i = 0; i + 1 < plates.size(); ++i) {
      for (std::size_t j = i + 1; j < plates.size(); ++j) {
        TARVIX_TRY(check_cancelled(context.cancel));
        result.pairs.push_back(compare_plates(*plates[i], *plates[j]));
        advance_analysis_progress(progress, 1);
      }
    }
  }
  TARVIX_TRY(check_cancelled(context.cancel));
  finish_analysis_progress(progress);
  TARVIX_TRY(check_cancelled(context.cancel));
  aggregate_scientific_pairs(result);
  return result;
}

}  // namespace tarvix::core
