// Quality control at the size of a large screen: 2,000 plates of 32 x 48 (250 conditions, 2 source
// plates, 4 replicates each, about 1% missing values), every QC component in one run, and the compact
// summary of the flat command.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/qc/components.hpp"
#include "platform/chacha.hpp"

namespace {

using tarvix::core::AnalysisProfile;
using tarvix::core::NormalizedDataset;

// Two benchmarks time quality control on a generated screen, one running the components in full
// under two profiles, the other the flat summary under one. Each builds its screen and both
// configurations before its loop, so only the checks are timed. The analysis profile is set in the
// dataset's normalization record as well as in both configurations, and the three are kept the
// same.
constexpr int kConditions = 250;
constexpr int kSourcePlates = 2;
constexpr int kReplicates = 4;
constexpr std::uint16_t kRows = 32;
constexpr std::uint16_t kColumns = 48;

double unit_draw(tarvix::platform::ChaCha20& generator) {
  return static_cast<double>(generator.next_u32()) / 4294967296.0;
}

// Returned by value and built anew for each call, because the profile is stored in the dataset.
// The seed is fixed and no draw depends on the profile, so plate values are the same under all
// profiles.
NormalizedDataset generated_screen(AnalysisProfile profile) {
  auto generator = tarvix::platform::ChaCha20::from_seed(11);
  NormalizedDataset dataset;
  dataset.data.phenotype = "size";
  dataset.normalization.profile = profile;
  for (int c = 0; c < kConditions; ++c) {
    for (int s = 0; s < kSourcePlates; ++s) {
      for (int r = 0; r < kReplicates; ++r) {
        tarvix::core::Plate plate;
        // Source plate names repeat under every condition, so a plate is told apart by condition,
        // source plate and replicate together; the batch is the same throughout.
        plate.key = {{"condition" + std::to_string(c)}, std::nullopt, {"plate" + std::to_string(s)}, {"batch1"},
                     {std::to_string(r + 1)}};
        plate.dimensions = {kRows, kColumns};
        plate.phenotype = "size";
        plate.values.reserve(plate.dimensions.positions());
        for (std::uint32_t i = 0; i < plate.dimensions.positions(); ++i) {
          // The missing-value test uses a draw of its own, and a present value takes a second one,
          // giving sizes from 500 to 700.
          if (generator.uniform_index(100) == 0) {
            plate.values.emplace_back(std::nullopt);
          } else {
            plate.values.emplace_back(500.0 + 200.0 * unit_draw(generator));
          }
        }
        dataset.data.plates.push_back(std::move(plate));
      }
    }
  }
  return dataset;
}

void BM_AllQcComponents(benchmark::State& state) {
  const auto profile = static_cast<AnalysisProfile>(state.range(0));
  // The argument is the enum's integer value, as registered below, and is cast back here.
  const NormalizedDataset dataset = generated_screen(profile);
  tarvix::core::ZQcConfig z_config;
  z_config.profile = profile;
  tarvix::core::PlateQcConfig plate_config;
  plate_config.profile = profile;
  for (auto _ : state) {
    auto result = tarvix::core::run_qc_components(dataset, z_config, plate_config, {}, "hash", {});
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
}

void BM_FlatQcSummary(benchmark::State& state) {
  const NormalizedDataset dataset = generated_screen(AnalysisProfile::scientific_v2);
  tarvix::core::ZQcConfig z_config;
  z_config.profile = AnalysisProfile::scientific_v2;
  tarvix::core::PlateQcConfig plate_config;
  plate_config.profile = AnalysisProfile::scientific_v2;
  for (auto _ : state) {
    auto result = tarvix::core::run_flat_qc_summary(dataset, z_config, plate_config, "hash");
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK(BM_AllQcComponents)
    ->ArgName("profile")
    ->Arg(static_cast<int>(AnalysisProfile::quorvane_compatible_v1))
    ->Arg(static_cast<int>(AnalysisProfile::scientific_v2))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

BENCHMARK(BM_FlatQcSummary)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace
