// The largest file of the Quorvane export for a 2,000-plate 32 x 48 screen: the normalized values of
// every plate as one column each, one line per position (1,536 lines of 2,000 cells of shortest-digit
// numbers, some missing), rewritten on the shared worker pool (the next lines are laid out there from a
// thread of their own while the file is written, whatever pool the caller runs in).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/chacha.hpp"
#include "platform/open_folder.hpp"
#include "project/export/legacy_datasets.hpp"

namespace {

constexpr int kPlates = 2'000;
constexpr std::uint16_t kRows = 32;
constexpr std::uint16_t kColumns = 48;

std::string numbered(const char* prefix, int number) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%04d", prefix, number);
  return text;
}

const std::vector<tarvix::core::Plate>& generated_plates() {
  static const std::vector<tarvix::core::Plate> plates = [] {
    auto generator = tarvix::platform::ChaCha20::from_seed(13);
    std::vector<tarvix::core::Plate> built(kPlates);
    for (int i = 0; i < kPlates; ++i) {
      tarvix::core::Plate& plate = built[static_cast<std::size_t>(i)];
      plate.key = tarvix::core::PlateKey{tarvix::core::ConditionId{numbered("compound-", i % 11)}, std::nullopt,
                                         tarvix::core::SourcePlateId{std::to_string(i / 11 + 1)},
                                         tarvix::core::BatchId{"B1"}, tarvix::core::ReplicateId{numbered("R", i % 3)}};
      plate.dimensions = tarvix::core::PlateDimensions{kRows, kColumns};
      plate.phenotype = "size";
      plate.values.resize(std::size_t{kRows} * kColumns);
      for (std::optional<double>& value : plate.values) {
        if (generator.uniform_index(100) != 0)
          value = static_cast<double>(generator.next_u32()) / 4294967296.0 * 3.0 - 1.0;
      }
    }
    return built;
  }();
  return plates;
}

void BM_WriteLegacyNormalizedDataset(benchmark::State& state) {
  std::vector<const tarvix::core::Plate*> plates;
  for (const tarvix::core::Plate& plate : generated_plates()) plates.push_back(&plate);
  std::vector<tarvix::core::Coordinate> coordinates;
  for (std::uint16_t row = 1; row <= kRows; ++row)
    for (std::uint16_t column = 1; column <= kColumns; ++column) coordinates.push_back({row, column});
  const auto path = std::filesystem::temp_directory_path() / "tarvix-legacy-bench.csv";
  for (auto _ : state) {
    std::filesystem::remove(path);
    const auto written = tarvix::project::write_legacy_dataset_csv(
        tarvix::platform::Location::outside(path), plates, coordinates, tarvix::project::LegacyDatasetStyle::Standard);
    if (!written) state.SkipWithError(written.error().message().c_str());
  }
  std::filesystem::remove(path);
}

BENCHMARK(BM_WriteLegacyNormalizedDataset)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(3);

}  // namespace
