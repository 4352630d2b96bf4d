#include "core/numeric.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>

namespace tarvix::core {
namespace {

bool all_finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double x) { return std::isfinite(x); });
}

// Steps shared by the mean and the variance, for a non-empty list of finite values. Every term
// is divided by the largest magnitude first, so the running sum stays within [-n, n].
std::optional<double> scaled_mean(std::span<const double> values) {
  double scale = 0.0;
  for (const double x : values) scale = std::max(scale, std::fabs(x));
  if (scale == 0.0) return 0.0;
  CompensatedSum sum;
  for (const double x : values) sum.add(x / scale);
  const double mean = scale * (sum.result() / static_cast<double>(values.size()));
  if (!std::isfinite(mean)) return std::nullopt;
  return mean;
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
  if (std::fabs(term) > std::fabs(sum_)) {
    compensation_ += (term - next) + sum_;
  } else {
    compensation_ += (sum_ - next) + term;
  }
  sum_ = next;
}

std::optional<double> compensated_mean(std::span<const double> values) {
  // An empty list has no mean, although its largest magnitude of 0.0 would otherwise yield 0.0.
  if (values.empty() || !all_finite(values)) return std::nullopt;
  return scaled_mean(values);
}

std::optional<double> mean_and_variance(std::span<const double> values, std::uint8_t ddof) {
  if (values.size() <= ddof || !all_finite(values)) return std::nullopt;
  const std::optional<double> mean = scaled_mean(values);
  if (!mean) return std::nullopt;
  double largest_deviation = 0.0;
  for (const double x : values) {
    const double deviation = x - *mean;
    if (!std::isfinite(deviation)) return std::nullopt;
    largest_deviation = std::max(largest_deviation, std::fabs(deviation));
  }
  if (largest_deviation == 0.0) return 0.0;
  CompensatedSum sum;
  for (const double x : values) {
    const double q = (x - *mean) / largest_deviation;
    sum.add(q * q);
  }
  const auto divisor = static_cast<double>(values.size() - ddof);
  const double variance = ((sum.result() / divisor) * largest_deviation) * largest_deviation;
  if (!std::isfinite(variance)) return std::nullopt;
  return variance;
}

std::optional<double> quantile_linear(std::span<const double> values, double p) {
  if (values.empty() || !is_probability(p)) return std::nullopt;
  std::vector<double> copy(values.begin(), values.end());
  return quantile_in_copy(copy, p);
}

std::optional<std::pair<double, double>> quantile_pair_linear(std::span<const double> values, double a,
                                                              double b) {
  if (values.empty() || !is_probability(a) || !is_probability(b) || !(a <= b)) return std::nullopt;
  std::vector<double> copy(values.begin(), values.end());
  const double at_a = quantile_in_copy(copy, a);
  const double at_b = quantile_in_copy(copy, b);
  return std::pair{at_a, at_b};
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
