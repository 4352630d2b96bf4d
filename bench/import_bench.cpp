// The plate import of a 2,000-plate 32 x 48 screen, written once to a temporary folder, with 1 and 8
// worker threads. Reports plate-file throughput per thread, the speed-up over one thread and the
// process's peak resident memory. Targets: at least 250 MB/s per thread, at least 5x from 1 to 8
// threads, under 1 GB. Beside it, the RORO reader alone on the calling thread, with and without the
// digest of the bytes it decodes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <span>
#include <string>

#include "core/ingest/plate_import.hpp"
#include "core/ingest/roro_plate_file.hpp"
#include "tools/screen_generator.hpp"

namespace {

using tarvix::tools::GeneratedScreen;

// 10 conditions x 50 source plates x 4 replicates.
tarvix::tools::ScreenShape bench_shape() {
  tarvix::tools::ScreenShape shape;
  shape.conditions = 10;
  shape.source_plates = 50;
  shape.batches = 1;
  shape.replicates = 4;
  shape.dimensions = {32, 48};
  return shape;
}

GeneratedScreen write_bench_screen(const std::filesystem::path& folder) {
  auto screen = tarvix::tools::write_screen(folder, bench_shape());
  if (!screen) tarvix::fault(screen.error().message());
  return std::move(*screen);
}

struct TemporaryScreen {
  TemporaryScreen()
      : folder(std::filesystem::temp_directory_path() / ("tarvix-import-bench-" + std::to_string(::getpid()))),
        screen(write_bench_screen(folder)) {}
  ~TemporaryScreen() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::filesystem::path folder;
  GeneratedScreen screen;
};

const GeneratedScreen& screen() {
  static const TemporaryScreen written;
  return written.screen;
}

double peak_resident_megabytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

double single_thread_seconds = 0.0;  // per import, from the one-thread run

void BM_ImportScreen(benchmark::State& state) {
  const GeneratedScreen& generated = screen();
  const auto threads = static_cast<std::uint64_t>(state.range(0));
  tarvix::core::RoroConfig config;
  config.coordinate_policy = tarvix::core::CoordinatePolicy::intersection;
  const tarvix::core::AnalysisContext context;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto result = tarvix::core::import_plate_dataset(generated.records, config, threads, context);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(result->dataset.data.plates.data());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(state.iterations());
  if (threads == 1) single_thread_seconds = seconds;
  const double megabytes = static_cast<double>(generated.plate_bytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(generated.plate_bytes * state.iterations()));
  state.counters["MB_per_s_per_thread"] = megabytes / seconds / static_cast<double>(threads);
  if (single_thread_seconds > 0.0) state.counters["speedup_vs_1"] = single_thread_seconds / seconds;
  state.counters["peak_MB"] = peak_resident_megabytes();
}
// The first 200 plate files of the screen, one after the other.
void BM_ReadRoroPlateFiles(benchmark::State& state) {
  const GeneratedScreen& generated = screen();
  const std::span<const tarvix::core::ManifestRecord> records(generated.records.data(), 200);
  const bool hashed = state.range(0) != 0;
  tarvix::core::RoroConfig config;
  std::uint64_t bytes = 0;
  for (const auto& record : records) bytes += std::filesystem::file_size(record.path);
  for (auto _ : state) {
    for (const auto& record : records) {
      bool read = false;
      if (hashed) {
        const auto result = tarvix::core::read_and_hash_roro_plate_file(record, config);
        read = result.plate.has_value() && result.file_hash.has_value();
      } else {
        read = tarvix::core::read_roro_plate_file(record, config).has_value();
      }
      if (!read) {
        state.SkipWithError("a plate file failed to read");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_ReadRoroPlateFiles)->ArgName("hashed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ImportScreen)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
