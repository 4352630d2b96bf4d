// One bootstrap resample of replicate reproducibility on a pool the size of the 2,000-plate bench
// screen's (about 6.07 million matched observations, larger than the caches): the batched form over
// side-by-side pairs in a pool made as the program makes it (huge pages where the system gives them)
// against the form it replaced (two ordinary arrays, one index drawn at a time from a generator
// computing one block at a time), and against the plain form the tests hold it to (the same loop
// on today's generator). All three give the same bits; run on one thread, so the ratios are the
// speed-up on one CPU.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "bench/unbatched_bootstrap.hpp"
#include "core/reproducibility/replicate_reproducibility.hpp"
#include "platform/chacha.hpp"
#include "tools/plain_bootstrap.hpp"

namespace {

constexpr std::size_t kPoolSize = 6'070'000;

struct Pool {
  std::vector<double> x;
  std::vector<double> y;
  std::vector<tarvix::core::MatchedPair> pairs;
};

const Pool& bench_pool() {
  static const Pool pool = [] {
    auto generator = tarvix::platform::ChaCha20::from_seed(5);
    Pool made;
    made.pairs = tarvix::core::make_matched_pool(kPoolSize);
    for (std::size_t i = 0; i < kPoolSize; ++i) {
      const double x = 500.0 + static_cast<double>(generator.next_u32() % 20000) / 100.0;
      const double y = x + static_cast<double>(generator.next_u32() % 4000) / 100.0 - 20.0;
      made.x.push_back(x);
      made.y.push_back(y);
      made.pairs.push_back({x, y});
    }
    return made;
  }();
  return pool;
}

void report_draws(benchmark::State& state) {
  const auto draws = static_cast<double>(state.iterations()) * static_cast<double>(kPoolSize);
  state.counters["draws/s"] = benchmark::Counter(draws, benchmark::Counter::kIsRate);
  state.counters["ns/draw"] =
      benchmark::Counter(draws, benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

// A kept copy is only worth timing while it draws what the program draws.
bool same_bits(std::optional<double> a, std::optional<double> b) {
  return a.has_value() == b.has_value() && (!a || std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b));
}

void BM_BootstrapResampleUnbatched(benchmark::State& state) {
  const Pool& pool = bench_pool();
  if (!same_bits(tarvix::bench::unbatched_bootstrap_resample_correlation(pool.x, pool.y, 1),
                 tarvix::core::bootstrap_resample_correlation(pool.pairs, 1))) {
    state.SkipWithError("the unbatched form draws other bits than the program");
    return;
  }
  std::uint64_t seed = 1;
  for (auto _ : state)
    benchmark::DoNotOptimize(tarvix::bench::unbatched_bootstrap_resample_correlation(pool.x, pool.y, seed++));
  report_draws(state);
}
BENCHMARK(BM_BootstrapResampleUnbatched)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BootstrapResamplePlain(benchmark::State& state) {
  const Pool& pool = bench_pool();
  std::uint64_t seed = 1;
  for (auto _ : state) benchmark::DoNotOptimize(tarvix::tools::plain_bootstrap_resample_correlation(pool.x, pool.y, seed++));
  report_draws(state);
}
BENCHMARK(BM_BootstrapResamplePlain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BootstrapResampleBatched(benchmark::State& state) {
  const Pool& pool = bench_pool();
  std::uint64_t seed = 1;
  for (auto _ : state) benchmark::DoNotOptimize(tarvix::core::bootstrap_resample_correlation(pool.pairs, seed++));
  report_draws(state);
}
BENCHMARK(BM_BootstrapResampleBatched)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The index draws of one resample alone: the generator's share of the batched form.
void BM_BootstrapIndexDraws(benchmark::State& state) {
  std::vector<std::uint64_t> indices(512);
  std::uint64_t seed = 1;
  for (auto _ : state) {
    auto generator = tarvix::platform::ChaCha20::from_seed(seed++);
    for (std::size_t drawn = 0; drawn < kPoolSize; drawn += indices.size()) {
      generator.uniform_indices(kPoolSize, indices);
      benchmark::DoNotOptimize(indices.data());
    }
  }
  report_draws(state);
}
BENCHMARK(BM_BootstrapIndexDraws)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
