#include "core/reproducibility/replicate_reproducibility.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "core/domain/plate_key.hpp"
#include "core/analysis/numeric.hpp"
#include "core/analysis/parallel_step.hpp"
#include "platform/chacha.hpp"
#include "platform/distributions.hpp"
#include "platform/memory.hpp"

namespace tarvix::core {
namespace {

using Pool = std::vector<MatchedPair>;

// Calls visit(firsts, seconds) once per label pair (bytewise order) and treatment group, in pool order,
// with the group's plates of the lower and of the other label (both empty where the group lacks either):
// every plate of one label meets every plate of the other, across batches. Stops with the first error
// visit gives.
template <class Visit>
Result<void> for_each_matched_plate_pair(const ReplicatePlateIndex& plates, Visit&& visit) {
  const std::vector<std::string_view>& labels = plates.labels;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    for (std::size_t j = i + 1; j < labels.size(); ++j) {
      for (const auto& [group, plates_by_label] : plates.groups) {
        const auto first = plates_by_label.find(labels[i]);
        const auto second = plates_by_label.find(labels[j]);
        std::span<const Plate* const> firsts;
        std::span<const Plate* const> seconds;
        if (first != plates_by_label.end() && second != plates_by_label.end()) {
          firsts = first->second;
          seconds = second->second;
        }
        TARVIX_TRY(visit(firsts, seconds));
      }
    }
  }
  return {};
}

// Calls add(x, y) for each position present on both plates, in row-major order.
template <class Add>
void for_each_matched_value(const Plate& a, const Plate& b, Add&& add) {
  if (a.dimensions != b.dimensions) return;
  const std::size_t positions = std::min(a.values.size(), b.values.size());
  for (std::size_t k = 0; k < positions; ++k)
    if (a.values[k] && b.values[k]) add(*a.values[k], *b.values[k]);
}

bool same_bits(const MatchedPair& a, const MatchedPair& b) {
  static_assert(sizeof(MatchedPair) == 2 * sizeof(double), "a pair holds no padding");
  return std::memcmp(&a, &b, sizeof(MatchedPair)) == 0;
}

// Matches the replicates of `data` into `pool`, writing each pair over the one it held at that place, so
// that a pool made before is reused rather than a second one made beside it. Gives whether the pool
// holds the very bits it held before.
Result<bool> match_replicates(const DatasetData& data, const AnalysisContext& context, Pool& pool) {
  const ReplicatePlateIndex plates = index_replicate_plates(data);
  const std::uint64_t label_count = plates.labels.size();
  const std::uint64_t label_pairs = label_count == 0 ? 0 : (label_count - 1) * label_count / 2;

  TARVIX_TRY(check_cancelled(context.cancel));
  AnalysisProgress progress =
      start_analysis_progress(context, AnalysisStep::match_replicates, label_pairs * plates.groups.size());
  TARVIX_TRY(check_cancelled(context.cancel));

  // Room for every position the plates met share, the values absent or not: the pool never moves while
  // it is filled, and its pages are asked for before the first pair is written.
  std::size_t room = 0;
  (void)for_each_matched_plate_pair(plates, [&](auto firsts, auto seconds) -> Result<void> {
    for (const Plate* a : firsts)
      for (const Plate* b : seconds)
        if (a->dimensions == b->dimensions) room += std::min(a->values.size(), b->values.size());
    return {};
  });
  if (pool.capacity() < room) {
    Pool larger = make_matched_pool(room);
    larger.assign(pool.begin(), pool.end());
    pool = std::move(larger);
  }
  const std::size_t held = pool.size();
  std::size_t filled = 0;
  bool same = true;
  const auto put = [&](double x, double y) {
    const MatchedPair pair{x, y};
    if (filled < held) {
      same = same && same_bits(pool[filled], pair);
      pool[filled] = pair;
    } else {
      pool.push_back(pair);
    }
    ++filled;
  };
  TARVIX_TRY(for_each_matched_plate_pair(plates, [&](auto firsts, auto seconds) -> Result<void> {
    TARVIX_TRY(check_cancelled(context.cancel));
    for (const Plate* a : firsts)
      for (const Plate* b : seconds) for_each_matched_value(*a, *b, put);
    advance_analysis_progress(progress, 1);
    return {};
  }));
  pool.resize(filled);
  TARVIX_TRY(check_cancelled(context.cancel));
  finish_analysis_progress(progress);
  TARVIX_TRY(check_cancelled(context.cancel));
  return same && filled == held;
}

std::optional<double> clamp_correlation(double r) { return std::min(1.0, std::max(-1.0, r)); }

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

namespace {

Result<bool> validate_and_match(const NormalizedDataset& dataset, const AnalysisContext& context, Pool& pool) {
  TARVIX_TRY(check_cancelled(context.cancel));
  TARVIX_TRY(validate_dataset_with_progress(dataset.data, context));
  return match_replicates(dataset.data, context, pool);
}

// The resamples are a function of the pool's bits and the seed alone, so a pool the same as the one
// `known` was drawn from takes them; the step still reports one unit per resample.
Result<std::vector<std::optional<double>>> report_known_resamples(const std::vector<std::optional<double>>& known,
                                                                  const AnalysisContext& context) {
  return run_parallel_step<std::optional<double>>(
      context, AnalysisStep::bootstrap_reproducibility, known.size(),
      [&](std::size_t i, AnalysisProgress& progress) -> Result<std::optional<double>> {
        advance_analysis_progress(progress, 1);
        return known[i];
      });
}

ReproducibilityStatistics summarize_reproducibility(std::span<const MatchedPair> pool,
                                                    const std::vector<std::optional<double>>& resamples,
                                                    std::uint64_t seed) {
  std::vector<double> defined;
  for (const auto& correlation : resamples)
    if (correlation) defined.push_back(*correlation);
  std::sort(defined.begin(), defined.end(), TotalOrderLess{});

  const std::optional<double> r = pearson_correlation(pool);
  ReproducibilityStatistics statistics;
  statistics.observation_count = pool.size();
  statistics.pearson_r = r;
  statistics.p_value = pearson_p_value(r, pool.size());
  statistics.ci95_low = quantile_linear(defined, 0.025);
  statistics.ci95_high = quantile_linear(defined, 0.975);
  statistics.seed = seed;
  return statistics;
}

}  // namespace

std::vector<MatchedPair> make_matched_pool(std::size_t capacity) {
  std::vector<MatchedPair> pool;
  pool.reserve(capacity);
  platform::advise_huge_pages(pool.data(), capacity * sizeof(MatchedPair));
  platform::fault_in_pages(pool.data(), capacity * sizeof(MatchedPair));
  return pool;
}

Result<ReproducibilityStatistics> compute_replicate_reproducibility(const NormalizedDataset& dataset,
                                                                    std::uint64_t seed,
                                                                    const AnalysisContext& context) {
  Pool pool;
  TARVIX_TRY(validate_and_match(dataset, context, pool));
  const auto resamples = TARVIX_TRY(run_bootstrap_resamples(pool, seed, context));
  return summarize_reproducibility(pool, resamples, seed);
}

Result<BranchReproducibility> compute_branch_reproducibility(const NormalizedDataset& original,
                                                             const NormalizedDataset& curated, std::uint64_t seed,
                                                             const AnalysisContext& context) {
  Pool pool;
  TARVIX_TRY(validate_and_match(original, context, pool));
  const auto drawn = TARVIX_TRY(run_bootstrap_resamples(pool, seed, context));
  BranchReproducibility branches;
  branches.before = summarize_reproducibility(pool, drawn, seed);
  // The curated pairs go over the original's, which are done with.
  const bool same_pool = TARVIX_TRY(validate_and_match(curated, context, pool));
  const auto resamples = same_pool ? TARVIX_TRY(report_known_resamples(drawn, context))
                                   : TARVIX_TRY(run_bootstrap_resamples(pool, seed, context));
  branches.after = summarize_reproducibility(pool, resamples, seed);
  return branches;
}

}  // namespace tarvix::core
