// The one way the analyses compute means, variances and quantiles of lists of binary64 values,
// so that every run gives the same bits: the IEEE total order for every float sort and
// selection, a Neumaier compensated sum over scaled terms, and linear-interpolation quantiles.
// An undefined result (no values, a probability outside [0, 1], a non-finite value, too few
// values for the divisor, an overflow) is an absent optional; the caller decides what it means.
// The forms over the present values of several lists of optional values (the plates of a screen) read
// them in place, in list order, and give the same bits as the forms over one list of those values;
// their scans and selections spread over the worker pool the calling thread works in, while every
// compensated sum still runs in order on the calling thread.
// Thread-safety: pure functions; safe from any thread. They never change the caller's list.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/domain/qc_metric.hpp"
#include "core/settings/analysis_profile.hpp"

namespace tarvix::core {

// A key whose signed integer order is the IEEE 754 totalOrder of the values: negative NaNs,
// -inf, negative finite, -0.0, +0.0, positive finite, +inf, positive NaNs (NaNs by payload).
// Two values have equal keys only when their bit patterns are equal.
constexpr std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// The value whose total_order_key is `key`, to its very bits.
constexpr double value_of_total_order_key(std::int64_t key) {
  return std::bit_cast<double>(key < 0 ? key ^ INT64_MAX : key);
}

// The comparator for every float sort and selection, so that any method gives the same order.
struct TotalOrderLess {
  constexpr bool operator()(double a, double b) const { return total_order_key(a) < total_order_key(b); }
};

// Neumaier compensated summation of terms added in order. Makes no allocation.
class CompensatedSum {
 public:
  void add(double term);
  double result() const { return sum_ + compensation_; }

 private:
  double sum_ = 0.0;
  double compensation_ = 0.0;
};

// The mean of the values; absent for an empty list, a non-finite value or a non-finite mean.
std::optional<double> compensated_mean(std::span<const double> values);

// The variance about the compensated mean with divisor n - ddof (0: population, 1: sample).
// Absent when n <= ddof, for any non-finite value or deviation, or when the variance overflows.
std::optional<double> mean_and_variance(std::span<const double> values, std::uint8_t ddof);

// The quantile at probability p, interpolating linearly between the neighbouring order
// statistics at position p x (n - 1). NaNs and infinities take their places in the total order.
// Absent for an empty list or unless 0 <= p <= 1.
std::optional<double> quantile_linear(std::span<const double> values, double p);

// quantile_linear without a copy: the list is reordered instead. Quick on short lists, such as one
// position's replicates.
std::optional<double> quantile_linear_in_place(std::span<double> values, double p);

// (quantile_linear at a, quantile_linear at b) from a single copy of the list.
// Absent for an empty list or unless 0 <= a <= b <= 1.
std::optional<std::pair<double, double>> quantile_pair_linear(std::span<const double> values, double a,
                                                              double b);

// quantile_linear of a list already sorted in the total order, read without a copy.
std::optional<double> quantile_linear_of_sorted(std::span<const double> sorted, double p);

// The present values of a list of lists, in list order and then position order.
using PresentValueParts = std::span<const std::span<const std::optional<double>>>;

// compensated_mean and mean_and_variance of one list, each absent where that function's is.
struct MeanAndVariance {
  std::optional<double> mean;
  std::optional<double> variance;
};

// compensated_mean and mean_and_variance of one list together, sharing the mean.
MeanAndVariance compensated_mean_and_variance(std::span<const double> values, std::uint8_t ddof);

// compensated_mean and mean_and_variance of the present values as one list, from one parallel scan
// and the two compensated sums in order.
MeanAndVariance mean_and_variance_of_present(PresentValueParts parts, std::uint8_t ddof);

// quantile_linear of the present values as one list, by a parallel selection that copies only the
// values near the quantile.
std::optional<double> quantile_linear_of_present(PresentValueParts parts, double p);

struct QuantilePoint {
  double fraction;
  double value;
  friend bool operator==(const QuantilePoint&, const QuantilePoint&) = default;
};

// The values at the fractions 1/24, 1/6, 1/3, 1/2, 2/3, 5/6 in this order: interpolated as
// quantile_linear does, or else the sorted value at index min(floor(n x f), n - 1).
// Six points for one or more values, none for an empty list. Sorts the list it is given.
std::vector<QuantilePoint> quantile_summary_at_fractions(std::vector<double> values, bool interpolate);

// The summary of the values a threshold on `metric` can apply to: finite values within
// [0, 100] for percent_outliers, finite values above zero for every other metric.
std::vector<QuantilePoint> threshold_candidate_quantiles(std::span<const double> values, bool interpolate,
                                                         QcMetric metric);

// The same two summaries under a profile's convention: interpolated under every profile but
// quorvane_compatible_v1, which keeps the historical index rule.
std::vector<QuantilePoint> quantile_summary_at_fractions(std::vector<double> values, AnalysisProfile profile);
std::vector<QuantilePoint> threshold_candidate_quantiles(std::span<const double> values, AnalysisProfile profile,
                                                         QcMetric metric);

}  // namespace tarvix::core
