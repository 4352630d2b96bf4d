// Dataset cache speed on a whole screen: 2,000 plates of 32 x 48 positions, written and loaded, with a
// plain copy of the same bytes as the yardstick for the write.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <fcntl.h>
#include <unistd.h>

#include "core/domain/stored_dataset.hpp"
#include "core/native/dataset_cache.hpp"
#include "core/settings/import_settings.hpp"

namespace {

using namespace tarvix;
using namespace tarvix::core;

ImportedDataset screen(std::size_t plates) {
  std::mt19937_64 generator(7);
  std::normal_distribution<double> colony(600.0, 80.0);
  DatasetData data;
  data.phenotype = "size";
  data.plates.reserve(plates);
  for (std::size_t i = 0; i < plates; ++i) {
    Plate plate;
    plate.key = PlateKey{ConditionId{"condition" + std::to_string(i / 40)}, std::nullopt,
                         SourcePlateId{"source" + std::to_string(i % 10)}, BatchId{"b1"},
                         ReplicateId{"r" + std::to_string(i)}};
    plate.dimensions = {32, 48};
    plate.phenotype = "size";
    plate.values.resize(32 * 48);
    for (auto& value : plate.values) value = colony(generator);
    plate.values[5] = std::nullopt;
    plate.provenance = Provenance{"/screens/plate" + std::to_string(i) + ".txt", 61440, 1760000000};
    data.plates.push_back(std::move(plate));
  }
  return ImportedDataset{std::move(data)};
}

const std::filesystem::path& scratch() {
  static const std::filesystem::path folder = [] {
    auto path = std::filesystem::temp_directory_path() / ("tarvix-cache-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

const StoredDataset& stored_screen() {
  static const StoredDataset stored = build_imported_stored_dataset(
      screen(2000), AnalysisProfile::quorvane_compatible_v1, default_roro_config(), ArtifactProvenance{});
  return stored;
}

std::string written_cache() {
  const std::string path = (scratch() / "screen.tarvix").string();
  if (!std::filesystem::exists(path) && !write_dataset_cache(path, stored_screen(), true)) std::abort();
  return path;
}

void BM_WriteDatasetCache(benchmark::State& state) {
  const std::string target = (scratch() / "written.tarvix").string();
  const StoredDataset& stored = stored_screen();
  for (auto _ : state) {
    if (auto written = write_dataset_cache(target, stored, true); !written) {
      state.SkipWithError(written.error().message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(target)));
}

void BM_CopySameBytes(benchmark::State& state) {
  const std::string source = written_cache();
  const auto target = scratch() / "copied.tarvix";
  for (auto _ : state) {
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    const int descriptor = ::open(target.c_str(), O_RDONLY);
    ::fsync(descriptor);
    ::close(descriptor);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(source)));
}

void BM_LoadDatasetCache(benchmark::State& state) {
  const std::string source = written_cache();
  for (auto _ : state) {
    auto loaded = read_dataset_cache(source);
    if (!loaded) {
      state.SkipWithError(loaded.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(source)));
}

BENCHMARK(BM_WriteDatasetCache)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopySameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadDatasetCache)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
