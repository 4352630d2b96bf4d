// Gene profile comparison at the size of a genome-wide screen: all pairs of 5,000 gene profiles of 200
// columns, one run per analysis mode, on the calling thread.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/profile/profile_roc.hpp"
#include "platform/chacha.hpp"

namespace {

using tarvix::core::AnalysisProfile;
using tarvix::core::GeneClusterAssignments;
using tarvix::core::GeneProfile;
using tarvix::core::ProfileConfig;

// A seeded screen of 250 gene clusters is built once, together with the table that assigns each
// gene to its cluster. Each run then compares all of its roughly 12.5 million gene pairs under the
// profile and the unique setting given by the benchmark's arguments.
constexpr std::size_t kGenes = 5000;
constexpr std::size_t kColumns = 200;
constexpr std::size_t kClusterSize = 20;

double unit_draw(tarvix::platform::ChaCha20& generator) {
  return static_cast<double>(generator.next_u32()) / 4294967296.0;
}

// Clusters of 20 genes around a shared centre, with noise and about 2% undefined scores.
struct Screen {
  std::vector<GeneProfile> profiles;
  GeneClusterAssignments assignments;
};

const Screen& genome_wide_screen() {
  static const Screen screen = [] {
    auto generator = tarvix::platform::ChaCha20::from_seed(2024);
    Screen built;
    std::vector<double> centre(kColumns);
    for (std::size_t g = 0; g < kGenes; ++g) {
      const std::size_t cluster = g / kClusterSize;
      // The centre is redrawn only at the first gene of a cluster and kept for the next 19: gene
      // 47 is in cluster 2 and uses the centre drawn at gene 40.
      if (g % kClusterSize == 0)
        for (auto& value : centre) value = 4.0 * unit_draw(generator) - 2.0;
      GeneProfile profile{"YGR" + std::to_string(100000 + g), {}};
      profile.values.reserve(kColumns);
      for (std::size_t k = 0; k < kColumns; ++k) {
        if (generator.uniform_index(50) == 0) {
          profile.values.emplace_back(std::nullopt);
        } else {
          // A centre from -2 to 2 plus noise from -1 to 1, so members of a cluster stay within 2
          // of each other in every column where both are defined.
          profile.values.emplace_back(centre[k] + 2.0 * unit_draw(generator) - 1.0);
        }
      }
      // This must come before the push below, which moves the profile and its gene name away.
      built.assignments[profile.gene] = "cluster" + std::to_string(cluster);
      built.profiles.push_back(std::move(profile));
    }
    return built;
  }();
  return screen;
}

void BM_CompareAllProfilePairs(benchmark::State& state) {
  const Screen& screen = genome_wide_screen();
  const ProfileConfig config{static_cast<AnalysisProfile>(state.range(0)), 7, 2, state.range(1) != 0};
  for (auto _ : state) {
    auto result = tarvix::core::compute_profile_roc_with_fresh_cancellation(screen.profiles, screen.assignments, config);
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK(BM_CompareAllProfilePairs)
    ->ArgNames({"profile", "unique"})
    ->Args({static_cast<int>(AnalysisProfile::quorvane_compatible_v1), 0})
    ->Args({static_cast<int>(AnalysisProfile::scientific_v1), 0})
    ->Args({static_cast<int>(AnalysisProfile::scientific_v1), 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace
