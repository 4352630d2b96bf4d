// Dataset validation and file hashing at the size of a large screen: 2,000 plates of 32 x 48
// positions validated with and without a listener, and a 100 MB file hashed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/domain/dataset.hpp"
#include "core/analysis/hashing.hpp"

namespace {

using tarvix::core::AnalysisContext;
using tarvix::core::AnalysisEvent;
using tarvix::core::DatasetData;
using tarvix::core::Plate;

constexpr std::size_t kPlates = 2000;
constexpr std::uint16_t kRows = 32;
constexpr std::uint16_t kColumns = 48;
constexpr std::size_t kHashedBytes = 100 * 1000 * 1000;

// Unique keys (one condition per 4 plates, 4 replicates), one position in 50 missing.
const DatasetData& large_screen() {
  // Built on the first call and kept until exit, so both runs of the benchmark validate the same
  // plates and neither times their construction.
  static const DatasetData data = [] {
    DatasetData built{"size", {}};
    built.plates.reserve(kPlates);
    for (std::size_t p = 0; p < kPlates; ++p) {
      Plate plate;
      // Condition and replicate together give back p, which keeps the keys unique: plate 7 is
      // condition-1 with r3, plate 8 condition-2 with r0. The source plate repeats every 16 plates
      // and adds nothing to uniqueness.
      plate.key.condition.text = "condition-" + std::to_string(p / 4);
      plate.key.source_plate.text = "plate-" + std::to_string(p % 16);
      plate.key.batch.text = "batch-1";
      plate.key.replicate.text = "r" + std::to_string(p % 4);
      plate.dimensions = {kRows, kColumns};
      plate.phenotype = "size";
      plate.values.reserve(plate.dimensions.positions());
      for (std::uint32_t i = 0; i < plate.dimensions.positions(); ++i) {
        // Adding p shifts the gaps from plate to plate: plate 0 misses positions 0, 50, 100 and so
        // on, plate 1 misses 49, 99, 149. A plate of 1,536 positions so has 30 or 31 gaps.
        if ((i + p) % 50 == 0) {
          plate.values.emplace_back(std::nullopt);
        } else {
          // Values run from 100.0 to 199.9 in steps of 0.1 and are the same in every run; position
          // 1 of plate 0 gives 7919 % 1000 = 919, hence 191.9.
          plate.values.emplace_back(100.0 + static_cast<double>((i * 7919 + p) % 1000) / 10.0);
        }
      }
      built.plates.push_back(std::move(plate));
    }
    return built;
  }();
  return data;
}

// A listener that only counts, as cheap as a listener can be.
class CountingSink final : public tarvix::core::AnalysisEventSink {
 public:
  // Atomic, so calls from several threads lose no count; relaxed order is enough because no other
  // data is published through the counter.
  void on_analysis_event(AnalysisEvent) override { events.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::uint64_t> events{0};
};

void BM_ValidateDataset(benchmark::State& state) {
  const DatasetData& data = large_screen();
  CountingSink sink;
  AnalysisContext context;
  if (state.range(0) != 0) context.sink = &sink;
  for (auto _ : state) {
    const auto valid = tarvix::core::validate_dataset_with_progress(data, context);
    if (!valid) state.SkipWithError(valid.error().message().c_str());
    benchmark::DoNotOptimize(valid);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPlates));
  // The sink lives across all iterations, so its total is divided by their number; without the
  // listener the counter reads 0.
  state.counters["events"] = benchmark::Counter(static_cast<double>(sink.events.load()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ValidateDataset)->ArgName("sink")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A 100 MB file of varied bytes, written once beside the other temporary files and removed at exit.
const std::filesystem::path& hashed_file() {
  static const struct File {
    std::filesystem::path path;
    File() : path(std::filesystem::temp_directory_path() / ("tarvix-bench-hash-" + std::to_string(::getpid()))) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      std::vector<char> block(1 << 20);
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) & 0xFF);
      for (std::size_t written = 0; written < kHashedBytes; written += block.size()) {
        // The block's number, 0 to 95, replaces its first byte, so the otherwise equal 1 MiB
        // blocks differ.
        block[0] = static_cast<char>(written >> 20);
        // The size is no multiple of the block: 95 full blocks make 99,614,720 bytes, and the last
        // write is cut to the remaining 385,280.
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kHashedBytes - written)));
      }
    }
    ~File() { std::filesystem::remove(path); }
  } file;
  return file.path;
}

void BM_HashFile(benchmark::State& state) {
  // Fetched before the loop, so that writing the file on first use is not timed.
  const auto& path = hashed_file();
  for (auto _ : state) {
    const auto digest = tarvix::core::hash_file_sha256(tarvix::platform::Location::outside(path));
    if (!digest) state.SkipWithError(digest.error().message().c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHashedBytes));
}
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond);

}  // namespace
