// Rank-based two-sample tests and the sort of their keys: average ranks with ties, the Mann-Whitney U test (exact and
// tie-corrected normal approximation under the scientific profiles, the halved normal p value of
// the historical calculation under quorvane_compatible_v1) and the rank-sum test in which missing
// entries rank after every present value.
// Thread-safety: pure functions; safe to call from any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/settings/analysis_profile.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

// Which p value a Mann-Whitney result holds. The tests produce only two_sided (scientific) and
// historical_half_two_sided; less and greater belong to the stored vocabulary.
enum class MannWhitneyAlternative : std::uint8_t { two_sided, less, greater, historical_half_two_sided };

enum class MannWhitneyMethod : std::uint8_t {
  exact,       // the exact null distribution of U
  asymptotic,  // the tie-corrected normal approximation
};

struct MannWhitneyResult {
  std::uint64_t n_a = 0;
  std::uint64_t n_b = 0;
  double u_a = 0.0;         // rank sum of the first sample minus n_a(n_a + 1)/2
  double u_b = 0.0;         // n_a n_b - u_a
  double reported_u = 0.0;  // u_a (two-sided) or the smaller of u_a and u_b (historical)
  double p_value = 0.0;     // within [0, 1]
  MannWhitneyAlternative alternative = MannWhitneyAlternative::two_sided;
  MannWhitneyMethod method = MannWhitneyMethod::exact;
  bool ties = false;                   // the pooled sample holds two equal values
  bool continuity_correction = false;  // the 0.5 correction entered the p value

  friend bool operator==(const MannWhitneyResult&, const MannWhitneyResult&) = default;
};

struct RanksWithTies {
  std::vector<double> ranks;  // one per input value, in input order
  bool ties = false;
};

// 1-based ranks in the IEEE total order, equal values (IEEE equality: -0.0 == +0.0, a NaN equals
// nothing) sharing the mean of their ranks.
RanksWithTies average_ranks_with_ties(std::span<const double> values);

// The two-sample Mann-Whitney U test of sample_a against sample_b. The exact distribution is used
// under a scientific profile for untied samples with n_a n_b <= exact_limit.
Result<MannWhitneyResult> mann_whitney_u_test(std::span<const double> sample_a, std::span<const double> sample_b,
                                              AnalysisProfile profile, std::uint64_t exact_limit,
                                              bool continuity_correction);

// The same test of samples each already sorted in the IEEE total order (as TotalOrderLess sorts), for
// callers that pair one sample with several others: gives exactly what mann_whitney_u_test gives for
// the samples in any order.
Result<MannWhitneyResult> mann_whitney_u_test_of_sorted(std::span<const double> sorted_a,
                                                        std::span<const double> sorted_b, AnalysisProfile profile,
                                                        std::uint64_t exact_limit, bool continuity_correction);

// The number of counts the exact null distribution of U keeps for samples of n_a and n_b values:
// (n_a + 1)(S + 1) with S = n_a(2N - n_a + 1)/2. Fails when the count overflows or passes the
// largest table the exact method builds (2^27 counts, 1 GiB), so that a large exact_limit ends
// in an error on every machine instead of exhausting memory.
Result<std::uint64_t> exact_mann_whitney_table_size(std::uint64_t n_a, std::uint64_t n_b);

// Sorts signed 64-bit keys ascending, as std::sort does (the order of a total order on integers is
// unique), by bytes from the least significant on: a handful of linear passes instead of comparisons.
// `scratch` is working room of at least keys.size() entries; its contents afterwards are unspecified.
void radix_sort_keys(std::span<std::int64_t> keys, std::span<std::int64_t> scratch);
// Sorts values in the total order, giving exactly what std::sort with TotalOrderLess gives, through
// their keys; `keys` and `scratch` are working room that may be reused from call to call.
void radix_sort_total_order(std::span<double> values, std::vector<std::int64_t>& keys,
                            std::vector<std::int64_t>& scratch);

// The two-sided p value of the normal-approximation rank-sum test without tie or continuity
// correction. Absent entries take part: each ranks on its own, after every present value.
Result<double> rank_sum_test(std::span<const std::optional<double>> sample_a,
                             std::span<const std::optional<double>> sample_b);

}  // namespace tarvix::core
