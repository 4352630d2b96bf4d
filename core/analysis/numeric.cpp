#include "core/analysis/numeric.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <memory>

#include "platform/workers.hpp"

namespace tarvix::core {
namespace {

// What one scan over a list learns for the mean and the variance: the count, whether every value is
// finite, the largest magnitude and the extremes. The folds are std::max, std::min, counts and a logical
// and, exact in any order, so the scan may run in parallel.
struct ValueSummary {
  std::size_t count = 0;
  bool all_finite = true;
  double largest_magnitude = 0.0;
  double smallest = std::numeric_limits<double>::infinity();
  double largest = -std::numeric_limits<double>::infinity();

  void add(double x) {
    ++count;
    all_finite = all_finite && std::isfinite(x);
    largest_magnitude = std::max(largest_magnitude, std::fabs(x));
    smallest = std::min(smallest, x);
    largest = std::max(largest, x);
  }
  void add(const ValueSummary& other) {
    count += other.count;
    all_finite = all_finite && other.all_finite;
    largest_magnitude = std::max(largest_magnitude, other.largest_magnitude);
    smallest = std::min(smallest, other.smallest);
    largest = std::max(largest, other.largest);
  }
};

// One list of values seen through the scans the mean and the variance take: `summary` folds every
// value and `in_order` visits them in list order for the compensated sums.
class ValueList {
 public:
  explicit ValueList(std::span<const double> values) : values_(values) {}
  ValueSummary summary() const {
    ValueSummary summary;
    for (const double x : values_) summary.add(x);
    return summary;
  }
  template <typename Visit>
  void in_order(Visit&& visit) const {
    for (const double x : values_) visit(x);
  }

 private:
  std::span<const double> values_;
};

// The present values of several lists; the summary is folded list by list on the worker pool.
class PresentValues {
 public:
  explicit PresentValues(PresentValueParts parts) : parts_(parts) {}
  ValueSummary summary() const {
    const auto per_part = platform::WorkerPool::shared_default().map<ValueSummary>(parts_.size(), [&](std::size_t i) {
      ValueSummary summary;
      for (const auto& v : parts_[i])
        if (v) summary.add(*v);
      return summary;
    });
    ValueSummary summary;
    for (const ValueSummary& part : per_part) summary.add(part);
    return summary;
  }
  template <typename Visit>
  void in_order(Visit&& visit) const {
    for (const auto part : parts_)
      for (const auto& v : part)
        if (v) visit(*v);
  }

 private:
  PresentValueParts parts_;
};

// The mean of a non-empty list of finite values. Every term is divided by the largest magnitude first,
// so the running sum stays within [-n, n].
template <typename Values>
std::optional<double> scaled_mean(const Values& values, const ValueSummary& summary) {
  const double scale = summary.largest_magnitude;
  if (scale == 0.0) return 0.0;
  CompensatedSum sum;
  values.in_order([&](double x) { sum.add(x / scale); });
  const double mean = scale * (sum.result() / static_cast<double>(summary.count));
  if (!std::isfinite(mean)) return std::nullopt;
  return mean;
}

// The variance about a mean already taken with scaled_mean. Rounding is monotonic, so the deviation
// of largest magnitude is that of one of the extremes: the same bits as a scan over every deviation.
template <typename Values>
std::optional<double> variance_about(const Values& values, const ValueSummary& summary, double mean,
                                     std::uint8_t ddof) {
  // A deviation that overflows makes the largest one infinite.
  const double largest_deviation =
      std::max(std::max(0.0, std::fabs(summary.largest - mean)), std::fabs(summary.smallest - mean));
  if (!std::isfinite(largest_deviation)) return std::nullopt;
  if (largest_deviation == 0.0) return 0.0;
  CompensatedSum sum;
  values.in_order([&](double x) {
    const double q = (x - mean) / largest_deviation;
    sum.add(q * q);
  });
  const auto divisor = static_cast<double>(summary.count - ddof);
  const double variance = ((sum.result() / divisor) * largest_deviation) * largest_deviation;
  if (!std::isfinite(variance)) return std::nullopt;
  return variance;
}

template <typename Values>
MeanAndVariance mean_and_variance_of(const Values& values, std::uint8_t ddof) {
  const ValueSummary summary = values.summary();
  // An empty list has no mean, although its largest magnitude of 0.0 would otherwise yield 0.0.
  if (summary.count == 0 || !summary.all_finite) return {};
  MeanAndVariance result{scaled_mean(values, summary), std::nullopt};
  if (result.mean && summary.count > ddof) result.variance = variance_about(values, summary, *result.mean, ddof);
  return result;
}

// Negative or NaN gives 0; a value past the largest index gives the largest index.
std::size_t saturating_index(double position) {
  if (!(position > 0.0)) return 0;
  constexpr auto largest = std::numeric_limits<std::size_t>::max();
  // 2^64 as a double: every smaller double converts exactly.
  if (position >= static_cast<double>(largest)) return largest;
  return static_cast<std::size_t>(position);
}

bool is_probability(double p) { return p >= 0.0 && p <= 1.0; }

// Linear interpolation at position h between order statistics; `kth` yields the k-th smallest,
// asked for the upper index first so that a selection can narrow the lower one to the prefix.
template <typename KthSmallest>
double interpolated_at(double h, KthSmallest&& kth) {
  const std::size_t lo = saturating_index(std::floor(h));
  const std::size_t hi = saturating_index(std::ceil(h));
  const double v_hi = kth(hi, hi);
  if (lo == hi) return v_hi;
  const double v_lo = kth(lo, hi);
  const double f = h - static_cast<double>(lo);
  return f * v_hi + (1.0 - f) * v_lo;
}

// The k-th smallest of copy[0, end) by partial selection. Afterwards every element before k is
// no greater than it, so a later selection of a smaller index may run on copy[0, k).
double select_kth(std::span<double> copy, std::size_t k, std::size_t end) {
  std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(k),
                   copy.begin() + static_cast<std::ptrdiff_t>(end), TotalOrderLess{});
  return copy[k];
}

// The quantile at a probability already checked to lie in [0, 1], on a non-empty copy that it
// reorders.
double quantile_in_copy(std::span<double> copy, double p) {
  const double h = p * static_cast<double>(copy.size() - 1);
  return interpolated_at(h, [&](std::size_t k, std::size_t hi) {
    return select_kth(copy, k, k == hi ? copy.size() : hi);
  });
}

constexpr std::array<double, 6> summary_fractions = {
    1.0 / 24.0, 1.0 / 6.0, 1.0 / 3.0, 0.5, 2.0 / 3.0, 5.0 / 6.0,
};

}  // namespace

void CompensatedSum::add(double term) {
  const double next = sum_ + term;
  // Both corrections are taken and one kept: on short lists the comparison goes either way, and a
  // selection costs less than a mispredicted branch. The kept one is computed exactly as alone.
  const double term_larger = (term - next) + sum_;
  const double sum_larger = (sum_ - next) + term;
  const std::uint64_t keep_term_larger = std::uint64_t{0} - std::uint64_t{std::fabs(term) > std::fabs(sum_)};
  compensation_ += std::bit_cast<double>((std::bit_cast<std::uint64_t>(term_larger) & keep_term_larger) |
                                         (std::bit_cast<std::uint64_t>(sum_larger) & ~keep_term_larger));
  sum_ = next;
}

std::optional<double> compensated_mean(std::span<const double> values) {
  const ValueList list(values);
  const ValueSummary summary = list.summary();
  if (summary.count == 0 || !summary.all_finite) return std::nullopt;
  return scaled_mean(list, summary);
}

std::optional<double> mean_and_variance(std::span<const double> values, std::uint8_t ddof) {
  return mean_and_variance_of(ValueList(values), ddof).variance;
}

MeanAndVariance compensated_mean_and_variance(std::span<const double> values, std::uint8_t ddof) {
  return mean_and_variance_of(ValueList(values), ddof);
}

MeanAndVariance mean_and_variance_of_present(PresentValueParts parts, std::uint8_t ddof) {
  return mean_and_variance_of(PresentValues(parts), ddof);
}

std::optional<double> quantile_linear(std::span<const double> values, double p) {
  if (values.empty() || !is_probability(p)) return std::nullopt;
  std::vector<double> copy(values.begin(), values.end());
  return quantile_in_copy(copy, p);
}

std::optional<double> quantile_linear_in_place(std::span<double> values, double p) {
  if (values.empty() || !is_probability(p)) return std::nullopt;
  // Below this length a sort by insertion beats selection; either gives the same order statistics.
  constexpr std::size_t kShortList = 64;
  if (values.size() > kShortList) return quantile_in_copy(values, p);
  for (std::size_t i = 1; i < values.size(); ++i) {
    const double value = values[i];
    std::size_t j = i;
    for (; j > 0 && TotalOrderLess{}(value, values[j - 1]); --j) values[j] = values[j - 1];
    values[j] = value;
  }
  const double h = p * static_cast<double>(values.size() - 1);
  return interpolated_at(h, [&](std::size_t k, std::size_t) { return values[k]; });
}

std::optional<std::pair<double, double>> quantile_pair_linear(std::span<const double> values, double a,
                                                              double b) {
  if (values.empty() || !is_probability(a) || !is_probability(b) || !(a <= b)) return std::nullopt;
  std::vector<double> copy(values.begin(), values.end());
  const double at_a = quantile_in_copy(copy, a);
  const double at_b = quantile_in_copy(copy, b);
  return std::pair{at_a, at_b};
}

std::optional<double> quantile_linear_of_sorted(std::span<const double> sorted, double p) {
  if (sorted.empty() || !is_probability(p)) return std::nullopt;
  const double h = p * static_cast<double>(sorted.size() - 1);
  return interpolated_at(h, [&](std::size_t k, std::size_t) { return sorted[k]; });
}

namespace {

// The values' positions in the total order as unsigned integers, split into a top digit that picks a
// bucket of the selection.
constexpr int kBucketBits = 16;
constexpr std::size_t kBucketCount = std::size_t{1} << kBucketBits;

// The next digit below the bucket's, which splits a bucket in sub-buckets.
constexpr int kSubBucketBits = 12;
constexpr std::size_t kSubBucketCount = std::size_t{1} << kSubBucketBits;

std::uint64_t ordered_bits(double value) {
  return std::bit_cast<std::uint64_t>(total_order_key(value)) ^ (std::uint64_t{1} << 63);
}

std::size_t bucket_of(double value) { return static_cast<std::size_t>(ordered_bits(value) >> (64 - kBucketBits)); }

std::size_t sub_digit_of(double value) {
  return static_cast<std::size_t>(ordered_bits(value) >> (64 - kBucketBits - kSubBucketBits)) & (kSubBucketCount - 1);
}

// Contiguous runs of parts, a few per worker, so that each keeps one bucket histogram.
std::vector<PresentValueParts> part_chunks(PresentValueParts parts) {
  const std::size_t wanted = std::max<std::size_t>(1, 2 * platform::WorkerPool::calling_concurrency());
  const std::size_t size = std::max<std::size_t>(1, (parts.size() + wanted - 1) / wanted);
  std::vector<PresentValueParts> chunks;
  for (std::size_t first = 0; first < parts.size(); first += size)
    chunks.push_back(parts.subspan(first, std::min(size, parts.size() - first)));
  return chunks;
}

// The chunks' histograms added up bucket by bucket; the buckets are split into fixed ranges, each summed
// on a worker, since the whole table of every chunk is too much to walk on one thread. Counts are
// integers, so the sums do not depend on the order they are added in.
// Each worker writes (and so first touches) only its own range of the result.
std::unique_ptr<std::uint64_t[]> summed_histograms(const platform::WorkerPool& pool,
                                                   std::span<const std::vector<std::uint64_t>> histograms) {
  constexpr std::size_t kRangeBuckets = 2048;
  auto histogram = std::make_unique_for_overwrite<std::uint64_t[]>(kBucketCount);
  pool.for_each_index(kBucketCount / kRangeBuckets, [&](std::size_t range) {
    const std::size_t first = range * kRangeBuckets;
    std::fill_n(histogram.get() + first, kRangeBuckets, std::uint64_t{0});
    for (const auto& counts : histograms)
      for (std::size_t b = first; b < first + kRangeBuckets; ++b) histogram[b] += counts[b];
  });
  return histogram;
}

struct RankBucket {
  std::size_t bucket;
  std::size_t below;  // values in the buckets before it
};

RankBucket bucket_of_rank(std::span<const std::uint64_t> histogram, std::size_t rank) {
  std::size_t below = 0;
  std::size_t bucket = 0;
  while (below + histogram[bucket] <= rank) below += histogram[bucket++];
  return {bucket, below};
}

}  // namespace

// The k-th smallest value is one bit pattern whichever method finds it, so the selection may count
// the values by bucket in parallel, then count the values of the one or two buckets holding the order
// statistics interpolated between by a second digit, copy out only the one or two sub-buckets holding
// them, and select within those.
std::optional<double> quantile_linear_of_present(PresentValueParts parts, double p) {
  if (!is_probability(p)) return std::nullopt;
  const std::vector<PresentValueParts> chunks = part_chunks(parts);
  const platform::WorkerPool pool = platform::WorkerPool::shared_default();
  const auto histograms = pool.map<std::vector<std::uint64_t>>(chunks.size(), [&](std::size_t c) {
    std::vector<std::uint64_t> counts(kBucketCount, 0);
    for (const auto part : chunks[c])
      for (const auto& v : part)
        if (v) ++counts[bucket_of(*v)];
    return counts;
  });
  const auto summed = summed_histograms(pool, histograms);
  const std::span<const std::uint64_t> histogram(summed.get(), kBucketCount);
  std::size_t n = 0;
  for (const std::uint64_t count : histogram) n += count;
  if (n == 0) return std::nullopt;

  const double h = p * static_cast<double>(n - 1);
  const std::size_t lo = saturating_index(std::floor(h));
  const std::size_t hi = saturating_index(std::ceil(h));
  const RankBucket low = bucket_of_rank(histogram, lo);
  const RankBucket high = bucket_of_rank(histogram, hi);
  // The ranks are equal or adjacent, so no value lies in a bucket between theirs: the sub-buckets of the
  // low bucket, then those of the high one, follow the total order.
  const auto sub_bucket_of = [&](double v) -> std::optional<std::size_t> {
    const std::size_t b = bucket_of(v);
    if (b != low.bucket && b != high.bucket) return std::nullopt;
    return (b == low.bucket ? 0 : kSubBucketCount) + sub_digit_of(v);
  };
  const auto sub_histograms = pool.map<std::vector<std::uint64_t>>(chunks.size(), [&](std::size_t c) {
    std::vector<std::uint64_t> counts(2 * kSubBucketCount, 0);
    for (const auto part : chunks[c])
      for (const auto& v : part)
        if (v)
          if (const auto sub = sub_bucket_of(*v)) ++counts[*sub];
    return counts;
  });
  std::vector<std::uint64_t> sub_histogram(2 * kSubBucketCount, 0);
  for (const auto& counts : sub_histograms)
    for (std::size_t b = 0; b < counts.size(); ++b) sub_histogram[b] += counts[b];
  const RankBucket sub_low = bucket_of_rank(sub_histogram, lo - low.below);
  const RankBucket sub_high = bucket_of_rank(sub_histogram, hi - low.below);
  const std::size_t below = low.below + sub_low.below;
  const auto wanted = [&](double v) {
    const auto sub = sub_bucket_of(v);
    return sub && (*sub == sub_low.bucket || *sub == sub_high.bucket);
  };
  // Each chunk copies its wanted values straight into its own stretch of the candidates, placed by its
  // counts, so that no one thread copies them all.
  std::vector<std::size_t> offsets(chunks.size() + 1, 0);
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const std::vector<std::uint64_t>& counts = sub_histograms[c];
    offsets[c + 1] = offsets[c] + counts[sub_low.bucket] + (sub_high.bucket == sub_low.bucket ? 0 : counts[sub_high.bucket]);
  }
  std::vector<double> candidates(offsets.back());
  pool.for_each_index(chunks.size(), [&](std::size_t c) {
    double* out = candidates.data() + offsets[c];
    for (const auto part : chunks[c])
      for (const auto& v : part)
        if (v && wanted(*v)) *out++ = *v;
  });

  return interpolated_at(h, [&](std::size_t k, std::size_t) {
    return select_kth(candidates, k - below, k == hi ? candidates.size() : hi - below);
  });
}

std::vector<QuantilePoint> quantile_summary_at_fractions(std::vector<double> values, bool interpolate) {
  std::vector<QuantilePoint> summary;
  if (values.empty()) return summary;
  std::sort(values.begin(), values.end(), TotalOrderLess{});
  const std::size_t n = values.size();
  const std::size_t last = n - 1;
  summary.reserve(summary_fractions.size());
  for (const double f : summary_fractions) {
    double value;
    if (interpolate) {
      // On the sorted list the k-th smallest is simply the k-th element.
      value = interpolated_at(f * static_cast<double>(last),
                              [&](std::size_t k, std::size_t) { return values[k]; });
    } else {
      value = values[std::min(saturating_index(std::floor(static_cast<double>(n) * f)), last)];
    }
    summary.push_back({f, value});
  }
  return summary;
}

std::vector<QuantilePoint> threshold_candidate_quantiles(std::span<const double> values, bool interpolate,
                                                         QcMetric metric) {
  const auto keep = [metric](double v) {
    if (!std::isfinite(v)) return false;
    if (metric == QcMetric::percent_outliers) return v >= 0.0 && v <= 100.0;
    return v > 0.0;
  };
  std::vector<double> kept;
  std::copy_if(values.begin(), values.end(), std::back_inserter(kept), keep);
  return quantile_summary_at_fractions(std::move(kept), interpolate);
}

namespace {
bool interpolates(AnalysisProfile profile) { return profile != AnalysisProfile::quorvane_compatible_v1; }
}  // namespace

std::vector<QuantilePoint> quantile_summary_at_fractions(std::vector<double> values, AnalysisProfile profile) {
  return quantile_summary_at_fractions(std::move(values), interpolates(profile));
}

std::vector<QuantilePoint> threshold_candidate_quantiles(std::span<const double> values, AnalysisProfile profile,
                                                         QcMetric metric) {
  return threshold_candidate_quantiles(values, interpolates(profile), metric);
}

}  // namespace tarvix::core
