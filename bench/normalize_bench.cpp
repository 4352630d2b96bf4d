// Dataset normalization at the size of a full screen: 2,000 plates of 32 x 48 positions in replicate
// groups of four, built in memory, normalized on pools of 1, 2, 4 and 8 threads under the compatible
// and a scientific profile. Each iteration normalizes a fresh copy (making and dropping it is not timed).
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "core/normalize/dataset_normalization.hpp"
#include "platform/chacha.hpp"
#include "platform/workers.hpp"

namespace {

using tarvix::core::AnalysisProfile;
using tarvix::core::ImportedDataset;
using tarvix::core::NormalizationConfig;
using tarvix::core::Plate;
using tarvix::core::PlateKey;

// One synthetic screen is built on first use and kept unchanged for all runs. Each run makes its
// own worker pool, then in every iteration copies the screen, hands the copy over to the
// normalization inside that pool, and drops the result. The clock is stopped around the copy and
// the drop, so only the normalization and its hand-over to the pool are timed.
constexpr int kPlates = 2000;
constexpr std::uint16_t kRows = 32;
constexpr std::uint16_t kColumns = 48;

double unit_draw(tarvix::platform::ChaCha20& generator) {
  return static_cast<double>(generator.next_u32()) / 4294967296.0;
}

// Colony sizes around 400 with a dimmer or brighter edge on most plates, 1% gaps and 0.5% zeros.
const ImportedDataset& full_screen() {
  static const ImportedDataset screen = [] {
    auto generator = tarvix::platform::ChaCha20::from_seed(7);
    ImportedDataset built{{"size", {}}};
    built.data.plates.reserve(kPlates);
    for (int p = 0; p < kPlates; ++p) {
      // The scale runs from 0.80 to 1.20 in nine steps, and p % 9 == 4 leaves the edge about level
      // with the centre. As nine is no multiple of four, the replicates of one group get different
      // edges.
      const double edge_scale = 0.8 + 0.05 * (p % 9);
      // Four plates in a row share condition and source plate and differ in replicate, with
      // batches alternating. Plate 87 is cond2, plate21, batch1, rep3.
      Plate plate{PlateKey{{"cond" + std::to_string(p / 40)},
                           std::nullopt,
                           {"plate" + std::to_string(p / 4)},
                           {"batch" + std::to_string(p % 2)},
                           {"rep" + std::to_string(p % 4)}},
                  {kRows, kColumns},
                  "size",
                  {},
                  {},
                  std::nullopt};
      plate.values.reserve(std::size_t{kRows} * kColumns);
      for (int row = 1; row <= kRows; ++row) {
        for (int column = 1; column <= kColumns; ++column) {
          const double u = unit_draw(generator);
          if (u < 0.01) {
            plate.values.emplace_back(std::nullopt);
          } else if (u < 0.015) {
            plate.values.emplace_back(0.0);
          } else {
            // The edge is two positions deep: rows 1, 2, 31, 32 and columns 1, 2, 47, 48. Inner
            // values lie from 300 to 500; at scale 0.8 the edge lies from 240 to 400.
            const bool edge = row <= 2 || column <= 2 || row >= kRows - 1 || column >= kColumns - 1;
            plate.values.emplace_back((edge ? edge_scale : 1.0) * (300.0 + 200.0 * unit_draw(generator)));
          }
        }
      }
      built.data.plates.push_back(std::move(plate));
    }
    return built;
  }();
  return screen;
}

void BM_NormalizeFullScreen(benchmark::State& state) {
  const ImportedDataset& screen = full_screen();
  NormalizationConfig settings;
  settings.profile = static_cast<AnalysisProfile>(state.range(0));
  auto pool = tarvix::platform::WorkerPool::create(static_cast<std::size_t>(state.range(1)));
  if (!pool) {
    state.SkipWithError(pool.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    ImportedDataset copy = screen;
    state.ResumeTiming();
    std::optional<tarvix::Result<tarvix::core::NormalizationRun>> run;
    // A single index splits nothing; it is there to start the normalization from inside this pool.
    // The copy is moved from, which is why each iteration needs a new one.
    pool->for_each_index(1, [&](std::size_t) {
      run.emplace(tarvix::core::normalize_dataset_uncancellable(std::move(copy), settings));
    });
    if (!*run) state.SkipWithError((*run).error().message().c_str());
    benchmark::DoNotOptimize(run);
    state.PauseTiming();
    // Freed while the clock is stopped; left to the end of the scope, the result would be
    // destroyed in timed code.
    run.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPlates);
}

BENCHMARK(BM_NormalizeFullScreen)
    ->ArgNames({"profile", "threads"})
    ->ArgsProduct({{static_cast<int>(AnalysisProfile::quorvane_compatible_v1),
                    static_cast<int>(AnalysisProfile::scientific_v1)},
                   {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
