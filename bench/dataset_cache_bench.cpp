// Dataset cache speed on a whole screen: 2,000 plates of 32 x 48 positions, written and loaded, with a
// plain copy of the same bytes as the yardstick for the write, and as the floor of the load the bare
// read of the file and the bare allocation and filling of the same owned plates.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/native/dataset_cache.hpp"
#include "core/settings/import_settings.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/workers.hpp"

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

// The run's own folder, removed when the run ends.
const std::filesystem::path& scratch() {
  static const struct Folder {
    std::filesystem::path path;
    Folder() : path(std::filesystem::temp_directory_path() / ("tarvix-cache-bench-" + std::to_string(::getpid()))) {
      std::filesystem::create_directories(path);
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } folder;
  return folder.path;
}

const StoredDataset& stored_screen() {
  static const StoredDataset stored = build_imported_stored_dataset(
      screen(2000), AnalysisProfile::quorvane_compatible_v1, default_roro_config(), ArtifactProvenance{});
  return stored;
}

std::string written_cache() {
  const std::string path = (scratch() / "screen.tarvix").string();
  if (!std::filesystem::exists(path) && !write_dataset_cache(tarvix::platform::Location::outside(path), stored_screen(), true)) std::abort();
  return path;
}

void BM_WriteDatasetCache(benchmark::State& state) {
  const std::string target = (scratch() / "written.tarvix").string();
  const StoredDataset& stored = stored_screen();
  for (auto _ : state) {
    if (auto written = write_dataset_cache(tarvix::platform::Location::outside(target), stored, true); !written) {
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

// Runs `body` on a pool of `threads` workers, or on the shared default pool for 0.
template <typename Body>
void on_pool(std::int64_t threads, Body&& body) {
  if (threads == 0) {
    body();
    return;
  }
  static std::map<std::int64_t, platform::WorkerPool> pools;
  auto found = pools.find(threads);
  if (found == pools.end()) found = pools.emplace(threads, *platform::WorkerPool::create(threads)).first;
  found->second.for_each_index(1, [&](std::size_t) { body(); });
}

// Minor page faults of the whole process (every thread), per iteration: on a machine where a fault
// is slow, the fresh memory of the owned plates is what bounds the load.
class FaultCounter {
 public:
  FaultCounter() : start_(faults()) {}
  // The faults since construction and the cache's bytes per iteration.
  void report(benchmark::State& state) const {
    state.counters["faults"] = benchmark::Counter(static_cast<double>(faults() - start_),
                                                  benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(written_cache())));
  }

 private:
  static long faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
  }
  long start_;
};

// Loads the cache with `load` in every iteration; a failed load ends the run.
template <typename Load>
void measure_load(benchmark::State& state, Load load) {
  const std::string source = written_cache();
  const FaultCounter faults;
  for (auto _ : state) {
    auto loaded = load(source);
    if (!loaded) std::abort();
    benchmark::DoNotOptimize(loaded);
  }
  faults.report(state);
}

// Argument: the pool's threads, 0 for the shared default pool.
void BM_LoadDatasetCache(benchmark::State& state) {
  measure_load(state, [&](const std::string& source) {
    std::optional<Result<StoredDataset>> loaded;
    on_pool(state.range(0), [&] { loaded = read_dataset_cache(tarvix::platform::Location::outside(source)); });
    return std::move(*loaded);
  });
}

void BM_ReadCacheBytes(benchmark::State& state) {
  measure_load(state, [](const std::string& source) {
    return read_cache_file_aligned(tarvix::platform::Location::outside(source), AnalysisContext{}, check_dataset_cache_header);
  });
}

// The floor of the load: the same owned plates allocated and filled from plain doubles, with no file,
// no check and no validation, spread over the pool as the load spreads its conversion.
// Argument: the pool's threads, 0 for the shared default pool.
void BM_FillSameRecords(benchmark::State& state) {
  const DatasetData& model = stored_screen().data();
  std::vector<std::vector<double>> raw;
  for (const Plate& plate : model.plates) {
    auto& values = raw.emplace_back();
    for (const auto& value : plate.values) values.push_back(value.value_or(std::nan("")));
  }
  const FaultCounter faults;
  for (auto _ : state) {
    on_pool(state.range(0), [&] {
      DatasetData data;
      data.phenotype = model.phenotype;
      data.plates.resize(model.plates.size());
      platform::WorkerPool::shared_default().for_each_index(model.plates.size(), [&](std::size_t i) {
        const Plate& from = model.plates[i];
        Plate& plate = data.plates[i];
        plate.key = from.key;
        plate.dimensions = from.dimensions;
        plate.phenotype = from.phenotype;
        plate.values.reserve(raw[i].size());
        for (const double value : raw[i]) {
          plate.values.push_back(std::isnan(value) ? std::nullopt : std::optional<double>(value));
        }
        plate.provenance = from.provenance;
      });
      benchmark::DoNotOptimize(data);
    });
  }
  faults.report(state);
}

BENCHMARK(BM_WriteDatasetCache)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopySameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadDatasetCache)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadCacheBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FillSameRecords)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
