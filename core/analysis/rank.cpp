#include "core/analysis/rank.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <new>
#include <numeric>
#include <utility>

#include "core/analysis/numeric.hpp"
#include "platform/distributions.hpp"

namespace tarvix::core {
namespace {

// Bounds the exact method's memory (and with it its running time) on every machine alike.
constexpr std::uint64_t largest_exact_table = std::uint64_t{1} << 27;

CoreError exact_table_too_large(std::uint64_t n_a, std::uint64_t n_b) {
  return CoreError::invalid_configuration(fmt::format(
      "exact Mann-Whitney table for samples of {} and {} values is too large; lower the exact limit", n_a, n_b));
}

// Walks the sorted positions in runs: a run starts at position i and takes in every following
// position that `same_run(order[i], order[p])` accepts. Each member gets the mean of the 1-based
// ranks of the run; `on_run` hears each run's length, in sorted order. Returns whether a run had
// two or more members.
template <typename SameRun, typename OnRun>
bool assign_run_ranks(std::span<const std::size_t> order, SameRun same_run, std::vector<double>& ranks,
                      OnRun on_run) {
  bool ties = false;
  std::size_t i = 0;
  while (i < order.size()) {
    std::size_t j = i + 1;
    while (j < order.size() && same_run(order[i], order[j])) ++j;
    const double rank = static_cast<double>(i + 1 + j) / 2.0;
    for (std::size_t p = i; p < j; ++p) ranks[order[p]] = rank;
    if (j - i > 1) ties = true;
    on_run(j - i);
    i = j;
  }
  return ties;
}

// The indices of `values` sorted stably by the IEEE total order of their values: (key, index) pairs
// are all distinct, so a plain sort of them gives the stable order without chasing the indices.
std::vector<std::size_t> total_order_permutation(std::span<const double> values) {
  std::vector<std::pair<std::int64_t, std::size_t>> keyed(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) keyed[i] = {total_order_key(values[i]), i};
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
  return order;
}

struct PooledRanks {
  RanksWithTies ranked;
  double tie_term = 0.0;  // sum of t^3 - t over the runs of equal values, in ascending value order
};

PooledRanks rank_with_tie_term(std::span<const double> values) {
  PooledRanks pooled;
  pooled.ranked.ranks.resize(values.size());
  const auto order = total_order_permutation(values);
  pooled.ranked.ties = assign_run_ranks(
      order, [&](std::size_t first, std::size_t other) { return values[first] == values[other]; },
      pooled.ranked.ranks, [&](std::size_t length) {
        const auto t = static_cast<double>(length);
        pooled.tie_term += t * t * t - t;
      });
  return pooled;
}

bool all_finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double x) { return std::isfinite(x); });
}

// n (n + 1) / 2 formed in integers, then converted.
double triangular(std::uint64_t n) {
  return static_cast<double>(static_cast<unsigned __int128>(n) * (n + 1) / 2);
}

// The two-sided p value at U = u_a from the exact null distribution of U for untied samples:
// c[k][s] counts the ways to choose k of the ranks 1 .. r with sum s.
Result<double> exact_two_sided_p(double u_a, std::uint64_t n_a, std::uint64_t n_b) {
  const std::uint64_t table_size = TARVIX_TRY(exact_mann_whitney_table_size(n_a, n_b));
  const std::uint64_t n = n_a + n_b;
  const std::uint64_t width = table_size / (n_a + 1);  // S + 1
  const std::uint64_t largest_sum = width - 1;
  const std::uint64_t smallest_sum = n_a * (n_a + 1) / 2;

  std::vector<double> counts;
  try {
    counts.assign(table_size, 0.0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(exact_table_too_large(n_a, n_b));
  }
  counts[0] = 1.0;
  for (std::uint64_t r = 1; r <= n; ++r) {
    for (std::uint64_t k = std::min(r, n_a); k >= 1; --k) {
      double* row = counts.data() + k * width;
      const double* previous = counts.data() + (k - 1) * width;
      // c[k - 1][t] is zero unless t is a sum of k - 1 of the ranks 1 .. r - 1, so only sums s
      // from r + (k - 1)k/2 to the largest sum of k ranks of 1 .. r can change. Skipping the rest
      // only skips additions of zero: the counts come out bit for bit the same.
      const std::uint64_t top = std::min(largest_sum, k * (2 * r - k + 1) / 2);
      const std::uint64_t bottom = r + (k - 1) * k / 2;
      for (std::uint64_t s = top; s >= bottom; --s) row[s] += previous[s - r];
    }
  }

  const double* last = counts.data() + n_a * width;
  double total = 0.0;
  for (std::uint64_t s = 0; s <= largest_sum; ++s) total += last[s];

  const double rounded = std::round(u_a);
  const std::uint64_t u = rounded > 0.0 ? static_cast<std::uint64_t>(rounded) : 0;
  const std::uint64_t k_ab = n_a * n_b;
  const std::uint64_t u_small = std::min(u, u > k_ab ? 0 : k_ab - u);
  double tail = 0.0;
  for (std::uint64_t s = smallest_sum; s <= smallest_sum + u_small; ++s) tail += last[s];
  return std::min(2.0 * tail / total, 1.0);
}

// Keys compared as unsigned once their sign bit is flipped, so every pass sorts plain bytes.
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
constexpr std::size_t kKeyBytes = sizeof(std::uint64_t);

std::uint64_t unsigned_order(std::int64_t key) { return static_cast<std::uint64_t>(key) ^ kSignBit; }

unsigned key_byte(std::int64_t key, std::size_t byte) {
  return static_cast<unsigned>((unsigned_order(key) >> (8 * byte)) & 0xFF);
}

}  // namespace

void radix_sort_keys(std::span<std::int64_t> keys, std::span<std::int64_t> scratch) {
  if (scratch.size() < keys.size()) fault("radix sort scratch smaller than its keys");
  if (keys.size() < 2) return;
  std::array<std::array<std::size_t, 256>, kKeyBytes> counts{};
  for (const std::int64_t key : keys) {
    for (std::size_t byte = 0; byte < kKeyBytes; ++byte) ++counts[byte][key_byte(key, byte)];
  }
  std::span<std::int64_t> from = keys;
  std::span<std::int64_t> to = scratch.first(keys.size());
  for (std::size_t byte = 0; byte < kKeyBytes; ++byte) {
    std::array<std::size_t, 256>& count = counts[byte];
    // A byte every key shares moves nothing: keys of nearby values differ in their low bytes only.
    if (count[key_byte(from[0], byte)] == keys.size()) continue;
    std::size_t start = 0;
    for (std::size_t& slot : count) start += std::exchange(slot, start);
    for (const std::int64_t key : from) to[count[key_byte(key, byte)]++] = key;
    std::swap(from, to);
  }
  if (from.data() != keys.data()) std::copy(from.begin(), from.end(), keys.begin());
}

void radix_sort_total_order(std::span<double> values, std::vector<std::int64_t>& keys,
                            std::vector<std::int64_t>& scratch) {
  keys.resize(values.size());
  scratch.resize(values.size());
  std::transform(values.begin(), values.end(), keys.begin(), total_order_key);
  radix_sort_keys(keys, scratch);
  std::transform(keys.begin(), keys.end(), values.begin(), value_of_total_order_key);
}

RanksWithTies average_ranks_with_ties(std::span<const double> values) {
  return rank_with_tie_term(values).ranked;
}

Result<std::uint64_t> exact_mann_whitney_table_size(std::uint64_t n_a, std::uint64_t n_b) {
  // Every step checked: n_a and n_b come from the data, and only the table cap bounds them here.
  std::uint64_t n = 0, twice_n = 0, twice_largest_sum = 0, rows = 0, size = 0;
  const bool overflow = __builtin_add_overflow(n_a, n_b, &n) || __builtin_mul_overflow(n, 2, &twice_n) ||
                        __builtin_mul_overflow(n_a, twice_n - n_a + 1, &twice_largest_sum) ||
                        __builtin_add_overflow(n_a, 1, &rows) ||
                        __builtin_mul_overflow(rows, twice_largest_sum / 2 + 1, &size);
  if (overflow || size > largest_exact_table) return std::unexpected(exact_table_too_large(n_a, n_b));
  return size;
}

namespace {

Result<void> check_mann_whitney_samples(std::span<const double> sample_a, std::span<const double> sample_b) {
  if (sample_a.empty() || sample_b.empty())
    return std::unexpected(CoreError::insufficient_data("Mann-Whitney requires two non-empty samples"));
  if (!all_finite(sample_a) || !all_finite(sample_b))
    return std::unexpected(CoreError::undefined_statistic("Mann-Whitney input is non-finite"));
  return {};
}

// What the test needs of the pooled ranks. Ranks are halves of integers and the sums stay far below
// 2^53, so they come out exact whichever way they are summed.
struct RankSummary {
  double rank_sum_a = 0.0;
  bool ties = false;
  double tie_term = 0.0;
};

// U, its method and its p value from the ranks of samples of n_a and n_b values.
Result<MannWhitneyResult> finish_mann_whitney(std::uint64_t n_a, std::uint64_t n_b, const RankSummary& ranked,
                                              AnalysisProfile profile, std::uint64_t exact_limit,
                                              bool continuity_correction) {
  MannWhitneyResult result;
  result.n_a = n_a;
  result.n_b = n_b;
  result.ties = ranked.ties;
  result.u_a = ranked.rank_sum_a - triangular(result.n_a);
  const std::uint64_t k_ab = result.n_a * result.n_b;
  const auto k = static_cast<double>(k_ab);
  result.u_b = k - result.u_a;

  const bool historical = profile == AnalysisProfile::quorvane_compatible_v1;
  const bool asymptotic = historical || result.ties || k_ab > exact_limit;
  result.method = asymptotic ? MannWhitneyMethod::asymptotic : MannWhitneyMethod::exact;
  result.continuity_correction = continuity_correction && asymptotic;

  double p = 0.0;
  if (!asymptotic) {
    p = TARVIX_TRY(exact_two_sided_p(result.u_a, result.n_a, result.n_b));
    result.reported_u = result.u_a;
    result.alternative = MannWhitneyAlternative::two_sided;
  } else {
    const auto n = static_cast<double>(n_a + n_b);
    const double variance = ((1.0 + n) - ranked.tie_term / ((n - 1.0) * n)) * (k / 12.0);
    if (!(variance > 0.0))
      return std::unexpected(historical ? CoreError::undefined_statistic("historical Mann-Whitney variance is zero")
                                        : CoreError::undefined_statistic("Mann-Whitney variance is zero"));
    const double sigma = std::sqrt(variance);
    if (historical) {
      const double larger_u = std::max(result.u_a, result.u_b);
      const double centre = k * 0.5 + (continuity_correction ? 0.5 : 0.0);
      const double z = std::abs((larger_u - centre) / sigma);
      p = 1.0 - platform::standard_normal_cdf(z);
      result.reported_u = std::min(result.u_a, result.u_b);
      result.alternative = MannWhitneyAlternative::historical_half_two_sided;
    } else {
      double distance = std::abs(result.u_a + k * -0.5);
      if (continuity_correction) distance = std::max(distance - 0.5, 0.0);
      p = 2.0 * (1.0 - platform::standard_normal_cdf(distance / sigma));
      result.reported_u = result.u_a;
      result.alternative = MannWhitneyAlternative::two_sided;
    }
  }
  result.p_value = std::min(1.0, std::max(0.0, p));
  return result;
}

}  // namespace

Result<MannWhitneyResult> mann_whitney_u_test(std::span<const double> sample_a, std::span<const double> sample_b,
                                              AnalysisProfile profile, std::uint64_t exact_limit,
                                              bool continuity_correction) {
  TARVIX_TRY(check_mann_whitney_samples(sample_a, sample_b));
  std::vector<double> pooled(sample_a.begin(), sample_a.end());
  pooled.insert(pooled.end(), sample_b.begin(), sample_b.end());
  const PooledRanks ranked = rank_with_tie_term(pooled);
  RankSummary summary{0.0, ranked.ranked.ties, ranked.tie_term};
  for (std::size_t i = 0; i < sample_a.size(); ++i) summary.rank_sum_a += ranked.ranked.ranks[i];
  return finish_mann_whitney(sample_a.size(), sample_b.size(), summary, profile, exact_limit, continuity_correction);
}

Result<MannWhitneyResult> mann_whitney_u_test_of_sorted(std::span<const double> sorted_a,
                                                        std::span<const double> sorted_b, AnalysisProfile profile,
                                                        std::uint64_t exact_limit, bool continuity_correction) {
  TARVIX_TRY(check_mann_whitney_samples(sorted_a, sorted_b));
  // The two sorted samples are merged in runs of equal values, the runs in ascending order as the
  // pooled ranking meets them.
  RankSummary summary;
  std::size_t i = 0, j = 0;
  while (i < sorted_a.size() || j < sorted_b.size()) {
    const bool from_a = j == sorted_b.size() || (i < sorted_a.size() && !TotalOrderLess{}(sorted_b[j], sorted_a[i]));
    const double first = from_a ? sorted_a[i] : sorted_b[j];
    const std::size_t placed = i + j;
    std::size_t in_a = 0;
    while (i < sorted_a.size() && sorted_a[i] == first) ++i, ++in_a;
    while (j < sorted_b.size() && sorted_b[j] == first) ++j;
    const std::size_t length = i + j - placed;
    summary.rank_sum_a += static_cast<double>(placed + 1 + placed + length) / 2.0 * static_cast<double>(in_a);
    if (length > 1) summary.ties = true;
    const auto t = static_cast<double>(length);
    summary.tie_term += t * t * t - t;
  }
  return finish_mann_whitney(sorted_a.size(), sorted_b.size(), summary, profile, exact_limit, continuity_correction);
}

Result<double> rank_sum_test(std::span<const std::optional<double>> sample_a,
                             std::span<const std::optional<double>> sample_b) {
  if (sample_a.empty() || sample_b.empty())
    return std::unexpected(CoreError::insufficient_data("rank-sum requires two non-empty samples"));
  const auto finite_or_absent = [](const std::optional<double>& x) { return !x || std::isfinite(*x); };
  if (!std::all_of(sample_a.begin(), sample_a.end(), finite_or_absent) ||
      !std::all_of(sample_b.begin(), sample_b.end(), finite_or_absent))
    return std::unexpected(CoreError::undefined_statistic("rank-sum input is non-finite"));

  std::vector<std::optional<double>> pooled(sample_a.begin(), sample_a.end());
  pooled.insert(pooled.end(), sample_b.begin(), sample_b.end());

  // Present values in ascending total order, then the absent entries in pooled order.
  std::vector<std::size_t> order(pooled.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (!pooled[a] || !pooled[b]) return pooled[a].has_value() && !pooled[b].has_value();
    return TotalOrderLess{}(*pooled[a], *pooled[b]);
  });
  std::vector<double> ranks(pooled.size());
  assign_run_ranks(
      order,
      [&](std::size_t first, std::size_t other) {
        return pooled[first] && pooled[other] && *pooled[first] == *pooled[other];
      },
      ranks, [](std::size_t) {});

  double w = 0.0;
  for (std::size_t i = 0; i < sample_a.size(); ++i) w += ranks[i];

  const std::uint64_t n_a = sample_a.size();
  const std::uint64_t n_b = sample_b.size();
  const std::uint64_t n = pooled.size();
  const double variance = static_cast<double>(n_a * n_b * (n + 1)) / 12.0;
  if (!(variance > 0.0)) return std::unexpected(CoreError::undefined_statistic("rank-sum variance is zero"));
  const double z =
      std::abs(w + (static_cast<double>(n + 1) * static_cast<double>(n_a)) * -0.5) / std::sqrt(variance);
  return 2.0 * (1.0 - platform::standard_normal_cdf(z));
}

}  // namespace tarvix::core
