#include "core/reproducibility/replicate_reproducibility.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <map>
#include <set>
#include <string_view>

#include "core/domain/plate_key.hpp"
#include "core/analysis/numeric.hpp"
#include "core/analysis/parallel_step.hpp"
#include "platform/chacha.hpp"
#include "platform/distributions.hpp"

namespace tarvix::core {
namespace {

using Pool = std::vector<MatchedPair>;

Result<Pool> match_replicates(const DatasetData& data, const AnalysisContext& context) {
  const ReplicatePlateIndex plates = index_replicate_plates(data);
  const std::vector<std::string_view>& labels = plates.labels;
  const ReplicatePlateIndex::Groups& index = plates.groups;
  const std::uint64_t label_count = labels.size();
  const std::uint64_t label_pairs = label_count == 0 ? 0 : (label_count - 1) * label_count / 2;

  TARVIX_TRY(check_cancelled(context.cancel));
  AnalysisProgress progress =
      start_analysis_progress(context, AnalysisStep::match_replicates, label_pairs * index.size());
  TARVIX_TRY(check_cancelled(context.cancel));

  Pool pool;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    for (std::size_t j = i + 1; j < labels.size(); ++j) {
      for (const auto& [group, plates_by_label] : index) {
        TARVIX_TRY(check_cancelled(context.cancel));
        const auto first = plates_by_label.find(labels[i]);
        const auto second = plates_by_label.find(labels[j]);
        if (first != plates_by_label.end() && second != plates_by_label.end()) {
          // Every plate of one label meets every plate of the other, across batches.
          for (const Plate* a : first->second)
            for (const Plate* b : second->second) append_matched_pairs(*a, *b, pool);
        }
        advance_analysis_progress(progress, 1);
      }
    }
  }
  TARVIX_TRY(check_cancelled(context.cancel));
  finish_analysis_progress(progress);
  TARVIX_TRY(check_cancelled(context.cancel));
  return pool;
}

std::optional<double> clamp_correlation(double r) { return std::min(1.0, std::max(-1.0, r)); }

// Calls add(x, y) for each position present on both plates, in row-major order.
template <class Add>
void for_each_matched_value(const Plate& a, const Plate& b, Add&& add) {
  if (a.dimensions != b.dimensions) return;
  const std::size_t positions = std::min(a.values.size(), b.values.size());
  for (std::size_t k = 0; k < positions; ++k)
    if (a.values[k] && b.values[k]) add(*a.values[k], *b.values[k]);
}

// Pearson r over n pairs, pair(i) giving the i-th as a MatchedPair.
template <class PairAt>
std::optional<double> pearson_over(std::size_t n, PairAt&& pair) {
  if (n < 2) return std::nullopt;
  double sum_x = -0.0;
  double sum_y = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const MatchedPair p = pair(i);
    sum_x += p.x;
    sum_y += p.y;
  }
  const double mean_x = sum_x / static_cast<double>(n);
  const double mean_y = sum_y / static_cast<double>(n);
  double sxx = -0.0;
  double syy = -0.0;
  double sxy = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const MatchedPair p = pair(i);
    const double dx = p.x - mean_x;
    const double dy = p.y - mean_y;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  const double spread = sxx * syy;
  if (!(spread > 0.0)) return std::nullopt;
  return clamp_correlation(sxy / std::sqrt(spread));
}

// The draws of a resample go in batches: the next batch's indices are drawn before the current batch
// is added, and while adding draw k the pair of draw k + kPrefetchDistance is fetched, so that the
// additions rarely wait on memory and the fetches stay spread out.
constexpr std::size_t kDrawBatch = 512;
constexpr std::size_t kPrefetchDistance = 192;
static_assert(kPrefetchDistance < kDrawBatch);
using DrawBatch = std::array<std::uint64_t, kDrawBatch>;

struct MomentSums {
  double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0, syy = 0.0;

  void add(const MatchedPair& pair) {
    sx += pair.x;
    sy += pair.y;
    sxy += pair.x * pair.y;
    sxx += pair.x * pair.x;
    syy += pair.y * pair.y;
  }
};

// Adds the pairs of `current` in order, fetching ahead into `following` where the distance reaches past it.
void add_batch(std::span<const MatchedPair> pool, std::span<const std::uint64_t> current,
               std::span<const std::uint64_t> following, MomentSums& sums) {
  for (std::size_t k = 0; k < current.size(); ++k) {
    const std::size_t ahead = k + kPrefetchDistance;
    if (ahead < current.size()) {
      __builtin_prefetch(&pool[current[ahead]]);
    } else if (ahead - current.size() < following.size()) {
      __builtin_prefetch(&pool[following[ahead - current.size()]]);
    }
    sums.add(pool[current[k]]);
  }
}

}  // namespace

ReplicatePlateIndex index_replicate_plates(const DatasetData& data) {
  std::set<std::string_view, ReplicateLabelLess> label_set;
  ReplicatePlateIndex index;
  for (const Plate& plate : data.plates) {
    label_set.insert(plate.key.replicate.text);
    index.groups[ReplicateGroupKey{&plate.key}][plate.key.replicate.text].push_back(&plate);
  }
  index.labels.assign(label_set.begin(), label_set.end());
  return index;
}

void append_matched_values(const Plate& a, const Plate& b, std::vector<double>& x, std::vector<double>& y) {
  for_each_matched_value(a, b, [&](double first, double second) {
    x.push_back(first);
    y.push_back(second);
  });
}

void append_matched_pairs(const Plate& a, const Plate& b, std::vector<MatchedPair>& pairs) {
  for_each_matched_value(a, b, [&](double first, double second) { pairs.push_back({first, second}); });
}

std::optional<double> pearson_correlation(std::span<const double> x, std::span<const double> y) {
  if (y.size() != x.size()) return std::nullopt;
  return pearson_over(x.size(), [&](std::size_t i) { return MatchedPair{x[i], y[i]}; });
}

std::optional<double> pearson_correlation(std::span<const MatchedPair> pairs) {
  return pearson_over(pairs.size(), [&](std::size_t i) { return pairs[i]; });
}

std::optional<double> pearson_p_value(std::optional<double> r, std::uint64_t n) {
  if (!r || n < 3) return std::nullopt;
  const double magnitude = std::fabs(*r);
  if (magnitude >= 1.0) return 0.0;
  const auto degrees = static_cast<double>(n - 2);
  const double t = magnitude * std::sqrt(degrees / (1.0 - *r * *r));
  const double p = 2.0 * (1.0 - platform::student_t_cdf(t, degrees));
  return std::min(1.0, std::max(0.0, p));
}

std::optional<double> bootstrap_resample_correlation(std::span<const MatchedPair> pool, std::uint64_t resample_seed) {
  const std::size_t n = pool.size();
  if (n < 2) return std::nullopt;
  platform::ChaCha20 generator = platform::ChaCha20::from_seed(resample_seed);
  // The five sums build up in draw order; no resampled copy of the pool is made.
  MomentSums sums;
  std::array<DrawBatch, 2> batches;
  std::size_t current = 0;
  std::span<std::uint64_t> current_draws(batches[current].data(), std::min(kDrawBatch, n));
  generator.uniform_indices(n, current_draws);
  for (std::size_t k = 0; k < std::min(kPrefetchDistance, current_draws.size()); ++k)
    __builtin_prefetch(&pool[current_draws[k]]);
  for (std::size_t drawn = current_draws.size(); !current_draws.empty();) {
    const std::span<std::uint64_t> following_draws(batches[1 - current].data(), std::min(kDrawBatch, n - drawn));
    generator.uniform_indices(n, following_draws);
    drawn += following_draws.size();
    add_batch(pool, current_draws, following_draws, sums);
    current = 1 - current;
    current_draws = following_draws;
  }
  const auto [sx, sy, sxy, sxx, syy] = sums;
  const auto count = static_cast<double>(n);
  const double numerator = count * sxy - sx * sy;
  const double spread = (count * sxx - sx * sx) * (count * syy - sy * sy);
  if (!(spread > 0.0)) return std::nullopt;
  return clamp_correlation(numerator / std::sqrt(spread));
}

Result<std::vector<std::optional<double>>> run_bootstrap_resamples(std::span<const MatchedPair> pool,
                                                                   std::uint64_t seed, const AnalysisContext& context) {
  const std::size_t count = pool.size() >= 2 ? kBootstrapResamples : 0;
  return run_parallel_step<std::optional<double>>(
      context, AnalysisStep::bootstrap_reproducibility, count,
      [&](std::size_t i, AnalysisProgress& progress) -> Result<std::optional<double>> {
        const std::uint64_t resample_seed = seed + std::uint64_t{i} * 0x9E3779B97F4A7C15ULL;  // wraps mod 2^64
        const std::optional<double> r = bootstrap_resample_correlation(pool, resample_seed);
        advance_analysis_progress(progress, 1);
        return r;
      });
}

Result<ReproducibilityStatistics> compute_replicate_reproducibility(const NormalizedDataset& dataset,
                                                                    std::uint64_t seed,
                                                                    const AnalysisContext& context) {
  TARVIX_TRY(check_cancelled(context.cancel));
  TARVIX_TRY(validate_dataset_with_progress(dataset.data, context));
  const Pool pool = TARVIX_TRY(match_replicates(dataset.data, context));
  const std::optional<double> r = pearson_correlation(pool);

  const auto resamples = TARVIX_TRY(run_bootstrap_resamples(pool, seed, context));
  std::vector<double> defined;
  for (const auto& correlation : resamples)
    if (correlation) defined.push_back(*correlation);
  std::sort(defined.begin(), defined.end(), TotalOrderLess{});

  ReproducibilityStatistics statistics;
  statistics.observation_count = pool.size();
  statistics.pearson_r = r;
  statistics.p_value = pearson_p_value(r, pool.size());
  statistics.ci95_low = quantile_linear(defined, 0.025);
  statistics.ci95_high = quantile_linear(defined, 0.975);
  statistics.seed = seed;
  return statistics;
}

}  // namespace tarvix::core
