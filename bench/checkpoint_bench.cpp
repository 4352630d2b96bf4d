// Checkpoint tables: a generated table of 1 and 4 million rows (about 33 and 135 MB of CSV), read row
// by row as a comparison reads it, plain and zstd-compressed; and the comparison of such a table with
// a run that differs from it in a few percent of its rows (values beyond tolerance, missing rows),
// keeping the default 100 differences. Reports the CSV bytes per second and the peak resident memory
// during the work, which must stay flat: the same few megabytes for the large tables as for the small
// ones, far below their size, so tables larger than memory compare alike.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "project/checkpoint/checkpoint_comparison.hpp"
#include "project/checkpoint/checkpoint_table.hpp"

namespace {

using namespace tarvix::project;
namespace fs = std::filesystem;

const fs::path& scratch() {
  static const struct Folder {
    fs::path path;
    Folder() : path(fs::temp_directory_path() / ("tarvix-checkpoint-bench-" + std::to_string(::getpid()))) {
      fs::create_directories(path);
    }
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } folder;
  return folder.path;
}

// The table as a fixture declares it: keyed by gene and row, one column of each cell kind but the
// signed one.
const FixtureManifest& bench_fixture() {
  static const FixtureManifest manifest = [] {
    auto read = read_fixture_manifest_toml(R"(schema_version = 2
fixture_id = "bench"
[csv]
delimiter = ","
quote = '"'
line_endings = "lf"
null_token = "NA"
nan_token = "NaN"
positive_infinity_token = "Inf"
negative_infinity_token = "-Inf"
true_token = "TRUE"
false_token = "FALSE"
float_serialization = "shortest"
[[tables]]
name = "scores"
stage = "scoring"
component = "coordinate scores"
file = "scores.csv"
origin = "exported-artifact"
original_observation = "generated"
key = ["gene", "row"]
key_unique = false
order_meaningful = false
coordinate_base = "zero"
duplicate_policy = "preserve"
alignment = "semantic_key"
missing_rows = "error"
unexpected_rows = "error"
fields = [
  { name = "gene", logical_type = "text", comparison = "exact", branch_controlling = false },
  { name = "row", logical_type = "unsigned", comparison = "exact", branch_controlling = false },
  { name = "score", logical_type = "number", comparison = "approximate", atol = 0, rtol = 1e-9, branch_controlling = true },
  { name = "present", logical_type = "boolean", comparison = "exact", branch_controlling = false },
]
)");
    if (!read) tarvix::fault(read.error().message());
    return *std::move(read);
  }();
  return manifest;
}

// Writes the table under folder/"plain" and folder/"zstd" once per size and variant, a block of rows at
// a time, so that generating it takes no more memory than reading it.
struct GeneratedTable {
  fs::path plain_folder;
  fs::path zstd_folder;
  std::uint64_t csv_bytes = 0;
};

// The audit run's variant of the table: every 97th score off by one, every 1009th row left out.
enum class Variant { fixture, differing_run };

GeneratedTable generate(std::int64_t rows, Variant variant) {
  const std::string suffix = std::to_string(rows) + (variant == Variant::fixture ? "" : "-run");
  GeneratedTable table{scratch() / ("plain-" + suffix), scratch() / ("zstd-" + suffix)};
  fs::create_directories(table.plain_folder);
  fs::create_directories(table.zstd_folder);
  std::ofstream plain(table.plain_folder / "scores.csv", std::ios::binary);
  std::ofstream compressed(table.zstd_folder / "scores.csv.zst", std::ios::binary);
  ZSTD_CCtx* encoder = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(encoder, ZSTD_c_compressionLevel, 3);
  std::string block = "gene,row,score,present\n";
  std::string out(ZSTD_CStreamOutSize(), '\0');
  const auto flush = [&](ZSTD_EndDirective mode) {
    plain.write(block.data(), static_cast<std::streamsize>(block.size()));
    table.csv_bytes += block.size();
    ZSTD_inBuffer input{block.data(), block.size(), 0};
    for (bool more = true; more;) {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      const std::size_t left = ZSTD_compressStream2(encoder, &output, &input, mode);
      if (ZSTD_isError(left)) tarvix::fault(ZSTD_getErrorName(left));
      compressed.write(out.data(), static_cast<std::streamsize>(output.pos));
      more = mode == ZSTD_e_end ? left != 0 : input.pos < input.size;
    }
    block.clear();
  };
  const bool differs = variant == Variant::differing_run;
  for (std::int64_t row = 0; row < rows; ++row) {
    if (differs && row % 1009 == 0) continue;
    const double offset = differs && row % 97 == 0 ? 1.0 : 0.0;
    block += "gene";
    block += std::to_string(row / 1000 + 100000);
    block += ',';
    block += std::to_string(row % 1000);
    block += ',';
    block += std::to_string(static_cast<double>(row % 9973) / 7.0 - 600.0 + offset);
    block += row % 3 == 0 ? ",FALSE\n" : ",TRUE\n";
    if (block.size() > (1 << 20)) flush(ZSTD_e_continue);
  }
  flush(ZSTD_e_end);
  ZSTD_freeCCtx(encoder);
  return table;
}

const GeneratedTable& generated(std::int64_t rows, Variant variant = Variant::fixture) {
  static std::map<std::pair<std::int64_t, Variant>, GeneratedTable> tables;
  const auto wanted = std::make_pair(rows, variant);
  auto found = tables.find(wanted);
  if (found == tables.end()) found = tables.emplace(wanted, generate(rows, variant)).first;
  return found->second;
}

// The kernel's high-water mark of resident memory, reset so that it covers only what follows.
void reset_peak_resident() {
  if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", refs);
    std::fclose(refs);
  }
}
double peak_resident_megabytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;  // in kB
  return 0.0;
}

void BM_CheckpointTableStream(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const bool compressed = state.range(1) != 0;
  const GeneratedTable& table = generated(rows);
  const TableSpec& spec = bench_fixture().tables[0];
  const CsvDialect& dialect = bench_fixture().csv;
  reset_peak_resident();
  for (auto _ : state) {
    auto reader = open_checkpoint_table(compressed ? table.zstd_folder : table.plain_folder, spec, dialect);
    if (!reader) {
      state.SkipWithError(reader.error().message().c_str());
      return;
    }
    for (;;) {
      auto row = read_checkpoint_row(*reader, spec, dialect);
      if (!row) {
        state.SkipWithError(row.error().message().c_str());
        return;
      }
      if (!*row) break;
      benchmark::DoNotOptimize(row->value().occurrence);
    }
    if (reader->row_count() != static_cast<std::uint64_t>(rows)) state.SkipWithError("row count differs");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(table.csv_bytes) * state.iterations());
  state.counters["table_MB"] = static_cast<double>(table.csv_bytes) / 1e6;
  state.counters["peak_MB"] = peak_resident_megabytes();
}
BENCHMARK(BM_CheckpointTableStream)
    ->ArgNames({"rows", "zstd"})
    ->Args({1000000, 0})
    ->Args({4000000, 0})
    ->Args({1000000, 1})
    ->Args({4000000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_CheckpointTableCompare(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const bool compressed = state.range(1) != 0;
  const GeneratedTable& fixture = generated(rows);
  const GeneratedTable& run = generated(rows, Variant::differing_run);
  const TableSpec& spec = bench_fixture().tables[0];
  const CsvDialect& dialect = bench_fixture().csv;
  reset_peak_resident();
  for (auto _ : state) {
    CheckpointDifferenceCollector collector(100);
    auto summary = compare_checkpoint_table(compressed ? fixture.zstd_folder : fixture.plain_folder,
                                            compressed ? run.zstd_folder : run.plain_folder, spec, dialect, collector);
    if (!summary) {
      state.SkipWithError(summary.error().message().c_str());
      return;
    }
    if (summary->expected_rows != static_cast<std::uint64_t>(rows) || summary->missing_rows == 0 ||
        summary->numerical_mismatches == 0 || collector.retained().size() != 100)
      state.SkipWithError("the comparison missed the planted differences");
    benchmark::DoNotOptimize(collector.dropped());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fixture.csv_bytes + run.csv_bytes) * state.iterations());
  state.counters["tables_MB"] = static_cast<double>(fixture.csv_bytes + run.csv_bytes) / 1e6;
  state.counters["peak_MB"] = peak_resident_megabytes();
}
BENCHMARK(BM_CheckpointTableCompare)
    ->ArgNames({"rows", "zstd"})
    ->Args({1000000, 0})
    ->Args({4000000, 0})
    ->Args({4000000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
