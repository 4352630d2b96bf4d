// The score stage's two large writes for one branch of a 2,000-plate 32 x 48 screen: the coordinate
// scores as a native table (513,024 rows of 13 fields) and the profile cache (76,800 mapped positions
// and 6,400 genes over 11 treatment columns), on 1 and 8 threads. Then that table read back on one
// thread, as the exports read it: as text cells lined up with its header and as typed rows.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/native/native_table.hpp"
#include "core/native/profile_cache.hpp"
#include "core/native/table_rows.hpp"
#include "core/tables/coordinate_score_rows.hpp"
#include "core/score/s_score_table.hpp"
#include "platform/chacha.hpp"

namespace {

using tarvix::core::PositionScore;
using tarvix::core::ProfileSet;

// Seeded generators build the scores and the profiles in memory, each once per process on first
// use, and the benchmarks fetch them before their timed loops, so that generation stays out of the
// figures. Both write benchmarks pass their writer to time_writes, which sets the thread count and
// removes the temporary file afterwards. Both read benchmarks share one table file, written from
// the same scores by the first of them to run.
constexpr int kSources = 50;
constexpr int kConditions = 11;
constexpr std::uint16_t kRows = 32;
constexpr std::uint16_t kColumns = 48;
// 334 whole plates of 1,536 positions, so the table ends on a plate boundary; a count that is no
// multiple of 1,536 would cut the last plate short.
constexpr std::size_t kTableRows = 513'024;
constexpr int kGenes = 6'400;

double unit_draw(tarvix::platform::ChaCha20& generator) {
  // Dividing a 32-bit draw by 2^32 gives a value from 0 up to but not including 1.
  return static_cast<double>(generator.next_u32()) / 4294967296.0;
}

std::string numbered(const char* prefix, int number) {
  char text[32];
  // Padding to five digits keeps the names equally long and their text order the same as their
  // number order: gene 42 becomes YGENE-00042.
  std::snprintf(text, sizeof text, "%s%05d", prefix, number);
  return text;
}

const std::vector<PositionScore>& generated_scores() {
  static const std::vector<PositionScore> scores = [] {
    auto generator = tarvix::platform::ChaCha20::from_seed(11);
    std::vector<PositionScore> built;
    built.reserve(kTableRows);
    for (std::size_t i = 0; built.size() < kTableRows; ++i) {
      // The row number is taken apart like an odometer: position turns fastest, then condition,
      // then source plate. Row i = 1,600 is position 64 of block 1, hence compound-1, plate-0, row
      // 2, column 17. The 334 blocks reach only plate-30, so no combination comes up twice.
      const std::size_t position = i % (kRows * kColumns);
      PositionScore score;
      score.condition = "compound-" + std::to_string(i / (kRows * kColumns) % kConditions);
      if (score.condition == "compound-0") score.detail = "10uM";
      score.source_plate = "plate-" + std::to_string(i / (kRows * kColumns * kConditions) % kSources);
      score.coordinate = {static_cast<std::uint16_t>(position / kColumns + 1),
                          static_cast<std::uint16_t>(position % kColumns + 1)};
      score.n_exp = 2;
      score.observed_experimental_replicates = 2;
      // About one row in 50 has a reason in place of a score and takes no further draws. Any
      // change to the number or order of draws therefore changes all rows after it.
      if (generator.uniform_index(50) == 0) {
        score.missing_reason = tarvix::core::ScoreMissingReason::insufficient_experimental_replication;
      } else {
        score.unscaled_score = 4.0 * unit_draw(generator) - 2.0;
        score.score = *score.unscaled_score * 1.3;
        score.u_exp = unit_draw(generator);
        score.u_cont = unit_draw(generator);
        score.n_cont = 38.0;
      }
      built.push_back(std::move(score));
    }
    return built;
  }();
  return scores;
}

const ProfileSet& generated_profiles() {
  static const ProfileSet set = [] {
    auto generator = tarvix::platform::ChaCha20::from_seed(12);
    ProfileSet built;
    for (int c = 0; c < kConditions; ++c)
      built.columns.push_back({"compound-" + std::to_string(c), c == 0 ? std::optional<std::string>("10uM") : std::nullopt,
                               static_cast<std::uint64_t>(c)});
    // One value per entry of built.columns, in the same order, about one in 50 missing. The
    // generator is captured by reference, so each call continues the sequence where the last one
    // stopped.
    const auto draw_values = [&] {
      std::vector<std::optional<double>> values;
      for (int c = 0; c < kConditions; ++c) {
        if (generator.uniform_index(50) == 0) {
          values.emplace_back(std::nullopt);
        } else {
          values.emplace_back(4.0 * unit_draw(generator) - 2.0);
        }
      }
      return values;
    };
    // Twelve positions per gene, in gene order.
    for (int gene = 0; gene < kGenes; ++gene)
      for (int copy = 0; copy < 12; ++copy) {
        // The 76,800 places fill 50 plates of 1,536 positions exactly once. Place 1,650 is copy 6
        // of gene 137: it falls on plate-0, and 1,650 / 50 = 33 gives row 2, column 2.
        const int place = gene * 12 + copy;
        built.positions.push_back({numbered("YGENE-", gene), "plate-" + std::to_string(place % kSources),
                                   static_cast<std::uint16_t>(place / kSources % kRows + 1),
                                   static_cast<std::uint16_t>(place / kSources / kRows % kColumns + 1), draw_values()});
      }
    // Gene values are drawn afresh, not averaged from the gene's twelve positions; only the names
    // tie the two lists together.
    for (int gene = 0; gene < kGenes; ++gene) built.genes.push_back({numbered("YGENE-", gene), draw_values()});
    return built;
  }();
  return set;
}

// Times `write(path)` on as many threads as the benchmark's argument, rewriting one temporary file.
template <typename Write>
void time_writes(benchmark::State& state, const char* file, const Write& write) {
  const auto path = (std::filesystem::temp_directory_path() / file).string();
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Running the writer inside the arena is what caps its TBB work at the requested thread count;
    // called directly, it would use the caller's arena instead.
    auto written = arena.execute([&] { return write(path); });
    if (!written) state.SkipWithError(written.error().message().c_str());
  }
  std::filesystem::remove(path);
}

void BM_WriteCoordinateScoreTable(benchmark::State& state) {
  const auto& scores = generated_scores();
  time_writes(state, "tarvix-table-bench.tarvixt", [&](const std::string& path) {
    return tarvix::core::write_table_records(tarvix::platform::Location::outside(path), std::span<const PositionScore>(scores), true);
  });
}

// Real time is the measure because the CPU time taken by default is the calling thread's alone and
// would miss work done on the arena's other threads.
BENCHMARK(BM_WriteCoordinateScoreTable)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(3);

void BM_WriteProfileCache(benchmark::State& state) {
  const auto& set = generated_profiles();
  time_writes(state, "tarvix-profile-bench.tarvixp",
              [&](const std::string& path) { return tarvix::core::write_profile_cache(tarvix::platform::Location::outside(path), set, true); });
}

BENCHMARK(BM_WriteProfileCache)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(3);

// The coordinate-score table written once for the readers, removed at exit.
const std::string& written_score_table() {
  // A function-local static: the constructor writes the file on the first call, and the destructor
  // deletes it at normal exit. The path's initializer runs before the constructor body, which
  // relies on it.
  static const struct Written {
    std::string path = (std::filesystem::temp_directory_path() / "tarvix-read-bench.tarvixt").string();
    Written() {
      const auto& scores = generated_scores();
      (void)tarvix::core::write_table_records(tarvix::platform::Location::outside(path), std::span<const PositionScore>(scores), true);
    }
    ~Written() { std::filesystem::remove(path); }
  } written;
  return written.path;
}

void BM_ReadScoreTableCells(benchmark::State& state) {
  const auto location = tarvix::platform::Location::outside(written_score_table());
  for (auto _ : state) {
    // Reopened in each iteration, since the loop below reads the rows through to their end.
    auto rows = tarvix::core::open_table_rows(location);
    if (!rows) return state.SkipWithError(rows.error().message().c_str());
    std::size_t cells = 0;
    while (true) {
      auto row = tarvix::core::next_table_text_row(*rows);
      if (!row) return state.SkipWithError(row.error().message().c_str());
      // Two tests, two meanings: a failed result above ends the benchmark with an error, while a
      // good result holding nothing marks the end of the table.
      if (!*row) break;
      cells += (*row)->size();
    }
    benchmark::DoNotOptimize(cells);
  }
}

BENCHMARK(BM_ReadScoreTableCells)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);

void BM_ReadScoreTableRows(benchmark::State& state) {
  const auto location = tarvix::platform::Location::outside(written_score_table());
  for (auto _ : state) {
    std::size_t scored = 0;
    // Counting the rows that have a score makes the callback use a typed field; about 98% of the
    // rows should count.
    const auto read = tarvix::core::for_each_coordinate_score_row(
        location, [&](tarvix::core::coordinate_scores::Row& row) { scored += row.score.has_value(); });
    if (!read) return state.SkipWithError(read.error().message().c_str());
    benchmark::DoNotOptimize(scored);
  }
}

BENCHMARK(BM_ReadScoreTableRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);

}  // namespace
