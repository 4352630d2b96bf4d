// One bootstrap resample of replicate reproducibility on a pool the size of the 2,000-plate bench
// screen's (about 6.07 million matched observations, larger than the caches): the batched form over
// side-by-side pairs in a pool made as the program makes it (huge pages where the system gives them)
// against the form it replaced (two ordinary arrays, one index drawn at a time from a generator
// computing one block at a time), and against the plain form the tests hold it to (the same loop
// on today's generator). All three give the same bits; run on one thread, so the ratios are the
// speed-up on one CPU.
#include <benchmark/benchmark.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bench/unbatched_bootstrap.hpp"
#include "core/reproducibility/replicate_reproducibility.hpp"
#include "platform/chacha.hpp"
#include "platform/workers.hpp"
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

namespace {

// The rate of independent random reads of pairs from a pool far larger than the caches, on every worker
// of the shared pool as the approval runs its resamples: each read is one cache line no draw before it
// brought in, so this is the memory-traffic floor of a resample's draws. The index of each read is
// the cheapest that is still unpredictable to the hardware, and each is fetched well ahead, so the time
// is the memory's and not the arithmetic's.
constexpr std::size_t kTrafficPoolPairs = std::size_t{64} << 20;  // 1 GiB of pairs
constexpr std::size_t kReadsPerTask = std::size_t{1} << 24;
constexpr std::size_t kReadAhead = 192;

double read_random_pairs(std::span<const tarvix::core::MatchedPair> pool, std::uint64_t seed) {
  std::uint64_t state = seed;
  const auto next_index = [&] {
    state += 0x9E3779B97F4A7C15ULL;  // splitmix64
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<std::size_t>(z ^ (z >> 31)) & (pool.size() - 1);
  };
  std::array<std::size_t, kReadAhead> ahead{};
  for (auto& index : ahead) {
    index = next_index();
    __builtin_prefetch(&pool[index]);
  }
  double sum = 0.0;
  for (std::size_t k = 0; k < kReadsPerTask; ++k) {
    const std::size_t slot = k % kReadAhead;
    sum += pool[ahead[slot]].x + pool[ahead[slot]].y;
    ahead[slot] = next_index();
    __builtin_prefetch(&pool[ahead[slot]]);
  }
  return sum;
}

void BM_RandomPairReads(benchmark::State& state) {
  static_assert((kTrafficPoolPairs & (kTrafficPoolPairs - 1)) == 0);
  std::vector<tarvix::core::MatchedPair> pool = tarvix::core::make_matched_pool(kTrafficPoolPairs);
  pool.resize(kTrafficPoolPairs, {1.0, 2.0});
  const auto workers = tarvix::platform::WorkerPool::shared_default();
  const std::size_t tasks = 4 * workers.concurrency();
  std::vector<double> sums(tasks);
  std::uint64_t round = 0;
  // Timed here rather than left to the library, whose rates divide by the calling thread's CPU time.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    workers.for_each_index(tasks, [&](std::size_t i) { sums[i] = read_random_pairs(pool, round * tasks + i + 1); });
    benchmark::DoNotOptimize(sums.data());
    ++round;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  state.counters["reads/s"] =
      static_cast<double>(state.iterations()) * static_cast<double>(tasks * kReadsPerTask) / elapsed.count();
}
// Named plainly (no options in the name) so that the bench script finds it by its name alone.
BENCHMARK(BM_RandomPairReads)->Unit(benchmark::kMillisecond);

}  // namespace
