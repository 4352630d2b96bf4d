// The distribution of the studentized range (the range of k independent standard normal values
// divided by an independent estimate of their standard deviation with nu degrees of freedom): its
// distribution function, evaluated as the defining double integral by a fixed product of
// Gauss-Legendre rules (96 points outside, 64 inside), and its quantile, found by a fixed-length
// bisection whose results are kept in a cache that the caller owns.
// Thread-safety: the distribution function is safe from any thread; each thread keeps, for the last
// few group counts and degrees of freedom it used, what depends on those alone (a table of the range
// probability, the ends of the chi-square integration), which never changes a result. A quantile
// cache belongs to one run and must not be used by two threads at once.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <limits>
#include <map>

namespace tarvix::core {

// A cache key: p is held by its exact bit pattern, so a lookup hits only for the very same bits.
struct StudentizedRangeKey {
  std::uint64_t groups = 0;
  std::uint64_t degrees_of_freedom = 0;
  std::uint64_t probability_bits = 0;

  static StudentizedRangeKey of(std::uint64_t groups, std::uint64_t degrees_of_freedom, double p) {
    return {groups, degrees_of_freedom, std::bit_cast<std::uint64_t>(p)};
  }
  friend auto operator<=>(const StudentizedRangeKey&, const StudentizedRangeKey&) = default;
};

// Quantiles already found in one run. Grows by one entry per new key and never evicts.
using StudentizedRangeQuantileCache = std::map<StudentizedRangeKey, double>;

// Degrees of freedom without limit: the denominator is the true standard deviation, and the
// studentized range is the range of k standard normal values itself.
inline constexpr std::uint64_t studentized_range_unlimited_degrees = std::numeric_limits<std::uint64_t>::max();

// P(Q <= q) for k groups and nu degrees of freedom, in [0, 1]; 0 for q <= 0. Callers pass k >= 2
// and nu >= 1 (or studentized_range_unlimited_degrees). Within 1e-7 of the true value, and within
// 1% of the upper tail 1 - P wherever that is at least 1e-6, for k up to 100 and every nu. The
// fixed Gauss-Legendre product serves where it reaches that accuracy; elsewhere an adaptive
// integration over the logarithm of the scaled chi variable does, and from 10^12 degrees of freedom
// on the limit for unlimited degrees. These two take the range probability from a table built once
// per group count and thread (some tens of milliseconds), after which a value costs some tens of
// microseconds.
double studentized_range_cdf(double q, std::uint64_t k, std::uint64_t nu);

// The integrand of the outer integral of studentized_range_cdf for k >= 3: the chi-square density
// with nu degrees of freedom at x times the range probability of k groups at q sqrt(x / nu).
double studentized_range_inner_integral(double x, double q, std::uint64_t k, std::uint64_t nu);

// The q at which studentized_range_cdf(q, k, nu) reaches p, taken from the cache when the key
// (k, nu, p) is there and stored in it otherwise. A quantile below 50 is the bisection on [0, 50];
// a larger one is bracketed by doubling the upper end. When the distribution function stays below p
// however far the bracket widens (p within about 1e-14 of 1, beyond what double precision resolves),
// the quantile is +infinity.
double studentized_range_quantile(double p, std::uint64_t k, std::uint64_t nu, StudentizedRangeQuantileCache& cache);

}  // namespace tarvix::core
