#include "core/ingest/plate_import.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/ingest/roro_plate_file.hpp"
#include "platform/debug_text.hpp"
#include "platform/paths.hpp"
#include "platform/workers.hpp"

namespace tarvix::core {
namespace {

// One manifest entry as a worker left it; no digest when the entry was cancelled or not hashed.
struct EntryRead {
  Result<Plate> plate;
  std::optional<Result<std::string>> file_hash;
  std::optional<OpenedFileStamp> opened = std::nullopt;
  std::optional<std::string> invalid_cell = std::nullopt;
  std::vector<std::string> columns_without_phenotype = {};
};

EntryRead read_file(const ManifestRecord& record, const RoroConfig& config, PlateFileHashing hashing) {
  if (hashing == PlateFileHashing::off) {
    std::optional<std::string> invalid_cell;
    Result<Plate> plate = read_roro_plate_file(record, config, &invalid_cell);
    return EntryRead{std::move(plate), std::nullopt, std::nullopt, std::move(invalid_cell)};
  }
  HashedPlateRead read = read_and_hash_roro_plate_file(record, config);
  return EntryRead{std::move(read.plate), std::move(read.file_hash), read.opened, std::move(read.invalid_cell),
                   std::move(read.columns_without_phenotype)};
}

// A file counts as progress whether its read succeeded or failed; a cancelled entry is not read.
EntryRead read_entry(const ManifestRecord& record, const RoroConfig& config, PlateFileHashing hashing,
                     const AnalysisContext& context, AnalysisProgress& progress) {
  if (context.cancel.is_raised()) return EntryRead{std::unexpected(CoreError::cancelled()), std::nullopt};
  EntryRead entry = read_file(record, config, hashing);
  advance_analysis_progress(progress, 1);
  return entry;
}

Diagnostic malformed_file_diagnostic(const ManifestRecord& record, const CoreError& error) {
  return Diagnostic{DiagnosticCode::MALFORMED_FILE, DiagnosticSeverity::error, error.message(),
                    record.path.native(),         plate_key(record),          std::nullopt};
}

struct WalkedReads {
  std::vector<Plate> plates;  // manifest order
  std::vector<Diagnostic> diagnostics;
  std::vector<ManifestInputDigest> digests;
};

// The file that failed, with the cell found in it when that cell is what failed it.
FailedPlateFile failed_file_of(const ManifestRecord& record, const EntryRead& read) {
  return FailedPlateFile{record.path, read.invalid_cell ? debug_quote(*read.invalid_cell) : std::string(), std::nullopt};
}

// When no file has the phenotype's column, the other columns the files have, each once and sorted (at
// most a screenful): the phenotype is the project's to change, not a file's to mend. Empty when any file
// has it or fails otherwise.
std::vector<std::string> columns_when_no_file_has_phenotype(std::span<const EntryRead> reads) {
  constexpr std::size_t kMostNamed = 32;
  std::set<std::string> columns;
  for (const EntryRead& read : reads) {
    if (read.plate || read.columns_without_phenotype.empty()) return {};
    for (const std::string& column : read.columns_without_phenotype)
      if (columns.size() < kMostNamed) columns.insert(column);
  }
  return {columns.begin(), columns.end()};
}

// A plate file's failure names the file: its own text when that does already, or the error's path;
// otherwise " in {file}" is added, as the messages that name it put it.
CoreError naming_plate_file(CoreError error, const ManifestRecord& record) {
  const std::string shown = platform::printed_path(record.path.native());
  if (!error.path().empty() || error.text().find(shown) != std::string::npos) return error;
  std::string text = error.text() + " in " + shown;
  // The only kinds a plate file fails with that carry no path.
  switch (error.kind()) {
    case ErrorKind::Coordinate: return CoreError::coordinate(std::move(text));
    case ErrorKind::Schema: return CoreError::schema(std::move(text));
    default: return error;
  }
}

// The input hash stands for a hash taken over every plate file before any of them is imported, so a
// file without a digest ends the import ahead of every failure to import a file, lenient or not; of
// several, the one that comes first in the order the digests are combined in.
Result<void> check_every_file_hashed(std::span<const ManifestRecord> records, std::vector<EntryRead>& reads) {
  std::optional<std::size_t> first_failed;
  for (std::size_t index = 0; index < reads.size(); ++index) {
    const std::optional<Result<std::string>>& file_hash = reads[index].file_hash;
    if (!file_hash || *file_hash) continue;
    if (!first_failed || manifest_input_path_precedes(records[index].path, records[*first_failed].path))
      first_failed = index;
  }
  if (first_failed) return std::unexpected(std::move(*reads[*first_failed].file_hash).error());
  return {};
}

// Walks the reads in manifest order: the first cancelled entry, or in strict mode the first failed
// file, ends the import; in lenient mode a failed file becomes a diagnostic.
Result<WalkedReads> walk_reads(std::span<const ManifestRecord> records, std::vector<EntryRead>& reads,
                               const RoroConfig& config, std::vector<FailedPlateFile>& failed_files) {
  TARVIX_TRY(check_every_file_hashed(records, reads));
  WalkedReads walked;
  walked.plates.reserve(reads.size());
  for (std::size_t index = 0; index < reads.size(); ++index) {
    EntryRead& read = reads[index];
    if (read.plate) {
      walked.plates.push_back(*std::move(read.plate));
    } else if (read.plate.error().kind() == ErrorKind::Cancelled) {
      return std::unexpected(std::move(read.plate).error());
    } else if (config.strict) {
      failed_files = {failed_file_of(records[index], read)};
      failed_files.front().plate_columns = columns_when_no_file_has_phenotype(reads);
      return std::unexpected(naming_plate_file(std::move(read.plate).error(), records[index]));
    } else {
      walked.diagnostics.push_back(malformed_file_diagnostic(records[index], read.plate.error()));
    }
    if (read.file_hash) walked.digests.push_back({records[index].path, **std::move(read.file_hash), read.opened});
  }
  return walked;
}

Result<platform::WorkerPool> import_pool(std::optional<std::uint64_t> threads) {
  if (!threads) return platform::WorkerPool::shared_default();
  return platform::WorkerPool::create(static_cast<std::size_t>(*threads));
}

PlateDimensionSet distinct_plate_dimensions(const std::vector<Plate>& plates) {
  PlateDimensionSet set;
  for (const Plate& plate : plates) set.push_back(plate.dimensions);
  const auto less = [](const PlateDimensions& a, const PlateDimensions& b) {
    return std::pair(a.rows, a.columns) < std::pair(b.rows, b.columns);
  };
  std::sort(set.begin(), set.end(), less);
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

// For plates of several sizes, the first plate of each size in the plates' order, by size ascending,
// with how many plates share it: the user mends the files of the size that stands apart.
std::vector<FailedPlateFile> first_plate_of_each_size(const std::vector<Plate>& plates) {
  std::vector<FailedPlateFile> firsts;
  const PlateDimensionSet sizes = distinct_plate_dimensions(plates);
  if (sizes.size() < 2) return firsts;
  for (const PlateDimensions& size : sizes) {
    const auto of_size = [&](const Plate& plate) { return plate.dimensions == size; };
    const auto first = std::find_if(plates.begin(), plates.end(), of_size);
    if (!first->provenance) continue;
    const auto count = static_cast<std::size_t>(std::count_if(plates.begin(), plates.end(), of_size));
    firsts.push_back(FailedPlateFile{first->provenance->source_path, fmt::format("({}, {})", size.rows, size.columns),
                                     FailedPlateFile::Share{count, plates.size()}});
  }
  return firsts;
}

// The positions present on every plate that lists its positions; a position present with a missing
// value stays in.
std::vector<bool> coordinate_intersection(const std::vector<Plate>& plates) {
  std::vector<bool> mask(plates.front().values.size(), true);
  for (const Plate& plate : plates) {
    const std::size_t shared = std::min(mask.size(), plate.coordinate_present.size());
    for (std::size_t i = 0; i < shared; ++i) mask[i] = mask[i] && plate.coordinate_present[i];
  }
  return mask;
}

Diagnostic intersection_diagnostic(std::uint64_t removed) {
  return new_warning_diagnostic(DiagnosticCode::COORDINATE_MISMATCH,
                                fmt::format("intersection policy removed {} observations", removed));
}

Result<PlateImportResult> import_plates(std::span<const ManifestRecord> records, const RoroConfig& config,
                                        std::optional<std::uint64_t> threads, const AnalysisContext& context,
                                        PlateFileHashing hashing, std::vector<FailedPlateFile>& failed_files) {
  TARVIX_TRY(check_import_settings(config, records.size(), threads));
  TARVIX_TRY(check_cancelled(context.cancel));

  WalkedReads walked;
  {
    AnalysisProgress progress = start_analysis_progress(context, AnalysisStep::parse_plate_files, records.size());
    const platform::WorkerPool pool = TARVIX_TRY(import_pool(threads));
    std::vector<EntryRead> reads = pool.map<EntryRead>(
        records.size(), [&](std::size_t index) { return read_entry(records[index], config, hashing, context, progress); });
    walked = TARVIX_TRY(walk_reads(records, reads, config, failed_files));
    TARVIX_TRY(check_cancelled(context.cancel));
    finish_analysis_progress(progress);
  }

  AnalysisProgress validation(context, AnalysisStep::validate_imported_data, Progress::count(0, std::nullopt));
  PlateImportResult result;
  result.dataset.data = DatasetData{config.phenotype, std::move(walked.plates)};
  TARVIX_TRY(validate_dataset_data(result.dataset.data));
  std::vector<Plate>& plates = result.dataset.data.plates;
  // Taken while the plates are still in manifest order: plates of several sizes are the one failure
  // of the assembly that concerns plate files.
  failed_files = first_plate_of_each_size(plates);
  std::stable_sort(plates.begin(), plates.end(), [](const Plate& a, const Plate& b) { return plate_key_less(a.key, b.key); });
  std::vector<Diagnostic> policy_diagnostics = TARVIX_TRY(assemble_imported_dataset(result.dataset, config.coordinate_policy));
  failed_files.clear();
  TARVIX_TRY(validate_dataset_data(result.dataset.data));
  TARVIX_TRY(check_cancelled(context.cancel));
  finish_analysis_progress(validation);

  result.diagnostics = std::move(walked.diagnostics);
  for (Diagnostic& diagnostic : policy_diagnostics) result.diagnostics.push_back(std::move(diagnostic));
  result.input_digests = std::move(walked.digests);
  return result;
}

}  // namespace

Result<PlateImportResult> import_plate_dataset(std::span<const ManifestRecord> records, const RoroConfig& config,
                                               std::optional<std::uint64_t> threads, const AnalysisContext& context,
                                               PlateFileHashing hashing,
                                               std::vector<FailedPlateFile>* failed_files) {
  std::vector<FailedPlateFile> failed;
  auto imported = import_plates(records, config, threads, context, hashing, failed);
  if (!imported && failed_files != nullptr) *failed_files = std::move(failed);
  return imported;
}

Result<std::vector<Diagnostic>> assemble_imported_dataset(ImportedDataset& dataset, CoordinatePolicy policy) {
  std::vector<Plate>& plates = dataset.data.plates;
  if (plates.empty()) return std::unexpected(CoreError::insufficient_data("no plates imported"));
  if (policy == CoordinatePolicy::per_plate) return std::vector<Diagnostic>{};
  const PlateDimensionSet dimensions = distinct_plate_dimensions(plates);
  if (dimensions.size() != 1) {
    return std::unexpected(
        CoreError::coordinate("inconsistent plate dimensions: " + plate_dimension_set_text(dimensions)));
  }
  if (policy != CoordinatePolicy::intersection) return std::vector<Diagnostic>{};

  const bool all_complete =
      std::all_of(plates.begin(), plates.end(), [](const Plate& plate) { return plate.coordinate_present.empty(); });
  if (all_complete) return std::vector<Diagnostic>{intersection_diagnostic(0)};
  const std::vector<bool> mask = coordinate_intersection(plates);
  if (std::all_of(mask.begin(), mask.end(), [](bool present) { return present; })) {
    return std::vector<Diagnostic>{intersection_diagnostic(0)};
  }
  return std::vector<Diagnostic>{intersection_diagnostic(mask_plates_to_coordinate_intersection(plates, mask))};
}

std::uint64_t mask_plates_to_coordinate_intersection(std::vector<Plate>& plates, const std::vector<bool>& mask) {
  std::uint64_t removed = 0;
  for (Plate& plate : plates) {
    const std::size_t shared = std::min(mask.size(), plate.values.size());
    for (std::size_t i = 0; i < shared; ++i) {
      if (mask[i] || !plate.values[i]) continue;
      plate.values[i].reset();
      ++removed;
    }
    plate.coordinate_present = mask;
  }
  return removed;
}

PlateDimensionSet distinct_plate_dimensions_of_imported(const ImportedDataset& dataset) {
  return distinct_plate_dimensions(dataset.data.plates);
}

PlateDimensionSet distinct_plate_dimensions_of_normalized(const NormalizedDataset& dataset) {
  return distinct_plate_dimensions(dataset.data.plates);
}

std::string failed_plate_file_line(const FailedPlateFile& failed) {
  std::string line = "in plate file " + platform::display_path_canonical(failed.file) + ": found " + failed.found;
  if (failed.share) line += fmt::format(", the size of {} of {} plates", failed.share->plates, failed.share->of);
  return line;
}

std::string plate_dimension_set_text(const PlateDimensionSet& dimensions) {
  std::string text = "{";
  for (std::size_t i = 0; i < dimensions.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("({}, {})", dimensions[i].rows, dimensions[i].columns);
  }
  return text + "}";
}

}  // namespace tarvix::core
