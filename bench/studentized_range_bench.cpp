// The studentized-range probability of one Tukey-Kramer pair, as a small-screen run meets it: many
// groups (201, the group sets of 200 genes and the wild type) and many degrees of freedom, where the
// adaptive integration over the tabulated range probability serves; a few groups, where the fixed
// Gauss-Legendre product does; and the critical value of a group set, a fresh quantile bisection.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/inference/studentized_range.hpp"

namespace {

using tarvix::core::studentized_range_cdf;

// q walks over the values that the pairs of one group set give, from the centre into the tail.
void probability_of_pairs(benchmark::State& state, std::uint64_t k, std::uint64_t nu) {
  double q = 0.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(studentized_range_cdf(q, k, nu));
    q = q < 8.0 ? q + 0.01 : 0.5;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StudentizedRangePairManyGroups(benchmark::State& state) { probability_of_pairs(state, 201, 1005); }
BENCHMARK(BM_StudentizedRangePairManyGroups)->Unit(benchmark::kMicrosecond);

void BM_StudentizedRangePairFewGroups(benchmark::State& state) { probability_of_pairs(state, 5, 30); }
BENCHMARK(BM_StudentizedRangePairFewGroups)->Unit(benchmark::kMicrosecond);

void BM_StudentizedRangeCriticalValue(benchmark::State& state) {
  for (auto _ : state) {
    tarvix::core::StudentizedRangeQuantileCache cache;
    benchmark::DoNotOptimize(tarvix::core::studentized_range_quantile(0.95, 201, 1005, cache));
  }
}
BENCHMARK(BM_StudentizedRangeCriticalValue)->Unit(benchmark::kMillisecond);

}  // namespace
