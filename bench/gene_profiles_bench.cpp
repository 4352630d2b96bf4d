// Gene-level aggregation of one scored branch at the size of the generated 2,000-plate screen: 112
// source plates of 32 x 48 positions in the gene map (a PAO1-like locus tag at most positions, a few
// controls and empty positions), three treatments scoring every source plate, about 2% of scores
// undefined; on 1 and 8 threads.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/score/gene_profiles.hpp"
#include "platform/chacha.hpp"

namespace {

using tarvix::core::GeneMapEntry;
using tarvix::core::GenePositionKind;
using tarvix::core::PositionScore;
using tarvix::core::ScoreRun;

constexpr int kSources = 112;
constexpr int kTreatments = 3;
constexpr std::uint16_t kRows = 32;
constexpr std::uint16_t kColumns = 48;
constexpr std::uint32_t kGenes = 5700;

std::string source_name(int source) { return "plate-" + std::to_string(source); }

std::string locus_tag(std::uint32_t gene) {
  char text[16];
  std::snprintf(text, sizeof text, "PA%04u", gene);
  return text;
}

struct Screen {
  ScoreRun run;
  std::vector<GeneMapEntry> entries;
};

const Screen& generated_screen() {
  static const Screen screen = [] {
    auto generator = tarvix::platform::ChaCha20::from_seed(41);
    Screen built;
    for (int source = 0; source < kSources; ++source)
      for (std::uint16_t row = 1; row <= kRows; ++row)
        for (std::uint16_t column = 1; column <= kColumns; ++column) {
          GeneMapEntry entry{source_name(source), row, column, std::nullopt, GenePositionKind::gene};
          const std::uint32_t draw = generator.uniform_index(100);
          if (draw == 0) {
            entry.kind = GenePositionKind::empty;
          } else if (draw == 1) {
            entry.kind = GenePositionKind::control;
          } else {
            entry.gene = locus_tag(generator.uniform_index(kGenes));
          }
          built.entries.push_back(std::move(entry));
        }
    // Score groups in key order (treatment, then source plate), positions row-major.
    for (int treatment = 0; treatment < kTreatments; ++treatment)
      for (int source = 0; source < kSources; ++source)
        for (std::uint16_t row = 1; row <= kRows; ++row)
          for (std::uint16_t column = 1; column <= kColumns; ++column) {
            PositionScore score;
            score.condition = "compound-" + std::to_string(treatment);
            if (treatment == 0) score.detail = "10uM";
            score.source_plate = source_name(source);
            score.coordinate = {row, column};
            if (generator.uniform_index(50) != 0)
              score.score = static_cast<double>(generator.next_u32()) / 4294967296.0 * 8.0 - 4.0;
            built.run.scores.push_back(std::move(score));
          }
    return built;
  }();
  return screen;
}

void BM_AggregateGeneProfiles(benchmark::State& state) {
  const Screen& screen = generated_screen();
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto set = arena.execute([&] {
      return tarvix::core::aggregate_gene_profiles(screen.run, screen.entries, tarvix::core::AnalysisContext{});
    });
    if (!set) state.SkipWithError(set.error().message().c_str());
    benchmark::DoNotOptimize(set);
  }
}

void on_one_and_eight_threads(benchmark::internal::Benchmark* run) {
  run->ArgNames({"threads"})->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
}

BENCHMARK(BM_AggregateGeneProfiles)->Apply(on_one_and_eight_threads);

// Two runs against one gene map, as the score stage aggregates its two branches: the map laid out once
// and the second set built in the first set's position profiles.
void BM_AggregateTwoRunsOverOneLayout(benchmark::State& state) {
  const Screen& screen = generated_screen();
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto set = arena.execute([&]() -> tarvix::Result<tarvix::core::ProfileSet> {
      const tarvix::core::GeneMapLayout layout(screen.entries);
      auto first = tarvix::core::aggregate_gene_profiles(screen.run, layout, tarvix::core::AnalysisContext{});
      if (!first) return first;
      return tarvix::core::aggregate_gene_profiles(screen.run, layout, tarvix::core::AnalysisContext{},
                                                   std::move(first->positions));
    });
    if (!set) state.SkipWithError(set.error().message().c_str());
    benchmark::DoNotOptimize(set);
  }
}

BENCHMARK(BM_AggregateTwoRunsOverOneLayout)->Apply(on_one_and_eight_threads);

}  // namespace
