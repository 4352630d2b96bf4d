// The project's JSON gene map of a 2,000-plate 32 x 48 screen (112 source plates, 172,032 entries,
// about 13 MB): read whole with its digest, tested and sorted, as the run engine reads it before
// scoring; and its elements counted, as every project snapshot counts them. Targets: the read at
// most 100 ms, the count at most 25 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/gene_map/gene_map.hpp"
#include "core/native/table_rows.hpp"
#include "platform/core_error.hpp"

namespace {

constexpr int kSourcePlates = 112;
constexpr int kRows = 32;
constexpr int kColumns = 48;

std::string gene_map_text() {
  std::string text = "[";
  int gene = 0;
  for (int plate = 1; plate <= kSourcePlates; ++plate) {
    for (int row = 1; row <= kRows; ++row) {
      for (int column = 1; column <= kColumns; ++column) {
        // Row-major and counted from 1 within the plate: row 2, column 1 is 49, and the last
        // position is 1,536.
        const int position = (row - 1) * kColumns + column;
        char entry[160];
        // Each plate gets three controls, at positions 13, 630 and 1247, and by the next test two
        // empty positions, at 5 and 882; the other 1,531 carry a gene.
        if (position % 617 == 13) {
          std::snprintf(entry, sizeof entry, R"({"source_plate":"SP%03d","row":%d,"column":%d,"gene":null,"kind":"control"})",
                        plate, row, column);
        } else if (position % 877 == 5) {
          std::snprintf(entry, sizeof entry, R"({"source_plate":"SP%03d","row":%d,"column":%d,"gene":null,"kind":"empty"})",
                        plate, row, column);
        } else {
          // Cycles through 1 to 6400 and carries on from plate to plate, so a gene recurs at about
          // 27 positions over the whole map. Control and empty positions do not advance it.
          gene = gene % 6400 + 1;
          std::snprintf(entry, sizeof entry, R"({"source_plate":"SP%03d","row":%d,"column":%d,"gene":"PA%04d","kind":"gene"})",
                        plate, row, column, gene);
        }
        // Only the opening bracket is there before the first entry, which therefore gets no comma.
        if (text.size() > 1) text += ',';
        text += entry;
      }
    }
  }
  text += "]";
  return text;
}

struct TemporaryGeneMap {
  TemporaryGeneMap()
      : path(std::filesystem::temp_directory_path() / ("tarvix-gene-map-bench-" + std::to_string(::getpid()) + ".json")) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before anyone can read it.
    std::ofstream(path, std::ios::binary) << gene_map_text();
  }
  ~TemporaryGeneMap() {
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  std::filesystem::path path;
};

const std::filesystem::path& gene_map_path() {
  // Written on the first call, shared by both benchmarks and removed at normal exit.
  static const TemporaryGeneMap written;
  return written.path;
}

void BM_ReadGeneMapWithHash(benchmark::State& state) {
  const auto& path = gene_map_path();
  for (auto _ : state) {
    auto map = tarvix::core::read_gene_map_with_hash(tarvix::platform::Location::outside(path), tarvix::core::AnalysisContext{tarvix::core::CancelFlag(), nullptr});
    if (!map) tarvix::fault(map.error().message());
    benchmark::DoNotOptimize(map->entries.data());
  }
}
// Wall-clock time, so work done on other threads counts as the caller waits for it.
BENCHMARK(BM_ReadGeneMapWithHash)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CountGeneMapRows(benchmark::State& state) {
  const std::string path = gene_map_path().string();
  for (auto _ : state) {
    auto count = tarvix::core::count_json_array_file_elements(tarvix::platform::Location::outside(path));
    if (!count) tarvix::fault(count.error().message());
    benchmark::DoNotOptimize(*count);
  }
}
BENCHMARK(BM_CountGeneMapRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
