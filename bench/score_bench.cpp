// S-scores of a screen of 2,000 plates of 32 x 48 positions (50 source plates, 10 conditions, one with
// a detail, 4 replicates over 2 batches, about 2% of values missing), on 1 and 8 threads; and the
// S-score table of that run written as CSV, with and without the hash of its bytes taken as they go.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/score/s_score.hpp"
#include "core/score/s_score_table.hpp"
#include "platform/chacha.hpp"

namespace {

using tarvix::core::AnalysisProfile;
using tarvix::core::NormalizedDataset;
using tarvix::core::SScoreConfig;

// One seeded screen, built on first use and shared read-only, feeds both benchmarks. The first
// times the scoring itself inside a TBB arena of the requested size. The second computes the
// scores once before its loop and times only the writing of the result to a temporary CSV file,
// which it removes at the end.
constexpr int kSources = 50;
constexpr int kConditions = 10;
constexpr int kReplicates = 4;
constexpr std::uint16_t kRows = 32;
constexpr std::uint16_t kColumns = 48;

double unit_draw(tarvix::platform::ChaCha20& generator) {
  return static_cast<double>(generator.next_u32()) / 4294967296.0;
}

const NormalizedDataset& generated_screen() {
  static const NormalizedDataset screen = [] {
    auto generator = tarvix::platform::ChaCha20::from_seed(6);
    NormalizedDataset built;
    built.data.phenotype = "growth";
    for (int source = 0; source < kSources; ++source)
      for (int condition = 0; condition < kConditions; ++condition)
        for (int replicate = 0; replicate < kReplicates; ++replicate) {
          tarvix::core::Plate plate;
          plate.key.condition.text = "compound-" + std::to_string(condition);
          if (condition == 0) plate.key.detail = "10uM";
          plate.key.source_plate.text = "plate-" + std::to_string(source);
          // Replicates r0 and r1 fall in batch-1, r2 and r3 in batch-2, so every source plate and
          // condition has two replicates in each batch.
          plate.key.batch.text = replicate < kReplicates / 2 ? "batch-1" : "batch-2";
          plate.key.replicate.text = "r" + std::to_string(replicate);
          plate.dimensions = {kRows, kColumns};
          plate.phenotype = "growth";
          plate.values.reserve(plate.dimensions.positions());
          for (std::uint32_t i = 0; i < plate.dimensions.positions(); ++i) {
            if (generator.uniform_index(50) == 0) {
              plate.values.emplace_back(std::nullopt);
            } else {
              // Each condition shifts the values by 0.02, little beside the random spread of 0.4:
              // compound-0 runs from 0.80 to 1.20, compound-9 from 0.98 to 1.38.
              plate.values.emplace_back(0.8 + 0.02 * condition + 0.4 * unit_draw(generator));
            }
          }
          built.data.plates.push_back(std::move(plate));
        }
    return built;
  }();
  return screen;
}

void BM_ComputeSScores(benchmark::State& state) {
  const NormalizedDataset& screen = generated_screen();
  const SScoreConfig config{.profile = static_cast<AnalysisProfile>(state.range(1))};
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The arena limits the TBB work started within this call, so the scoring must be called
    // through it for the threads argument to count.
    auto run = arena.execute([&] { return tarvix::core::compute_s_scores_with_fresh_cancellation(screen, config); });
    if (!run) state.SkipWithError(run.error().message().c_str());
    benchmark::DoNotOptimize(run);
  }
}

// Arguments are threads first, then profile, the order in which the benchmark reads them. Only the
// compatible profile runs on both 1 and 8 threads, so the speed-up can be read from that pair
// alone.
BENCHMARK(BM_ComputeSScores)
    ->ArgNames({"threads", "profile"})
    ->Args({1, static_cast<int>(AnalysisProfile::quorvane_compatible_v1)})
    ->Args({8, static_cast<int>(AnalysisProfile::quorvane_compatible_v1)})
    ->Args({8, static_cast<int>(AnalysisProfile::scientific_v2)})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

void BM_WriteSScoreCsv(benchmark::State& state) {
  const SScoreConfig config{.profile = static_cast<AnalysisProfile>(state.range(0))};
  // Scored outside the loop and on no arena of its own; a failure here leaves nothing to write, so
  // the benchmark stops before timing starts.
  auto run = tarvix::core::compute_s_scores_with_fresh_cancellation(generated_screen(), config);
  if (!run) {
    state.SkipWithError(run.error().message().c_str());
    return;
  }
  const auto path = std::filesystem::temp_directory_path() / "tarvix-score-bench.csv";
  for (auto _ : state) {
    auto written = tarvix::core::write_s_score_csv(tarvix::platform::Location::outside(path.string()), *run, true);
    if (!written) state.SkipWithError(written.error().message().c_str());
  }
  std::filesystem::remove(path);
}

BENCHMARK(BM_WriteSScoreCsv)
    ->ArgNames({"profile"})
    ->Args({static_cast<int>(AnalysisProfile::quorvane_compatible_v1)})
    ->Args({static_cast<int>(AnalysisProfile::scientific_v2)})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace
