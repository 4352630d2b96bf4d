// The plate import: reads every plate file of a manifest on the worker pool into one imported
// dataset, either stopping at a failing file (strict) or keeping it as a diagnostic (lenient), sorts
// the plates by key and applies the coordinate policy across plates (one plate size; under
// `intersection` one shared set of positions). Results, diagnostics and the error returned do not
// depend on the thread count: reads are gathered and walked in manifest order.
// Thread-safety: the calling thread runs the checks and the assembly; reads run on the pool and
// report progress to the context's sink from worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/dataset.hpp"
#include "core/domain/diagnostic.hpp"
#include "core/domain/event.hpp"
#include "core/analysis/hashing.hpp"
#include "core/ingest/manifest.hpp"
#include "core/settings/import_settings.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

// Whether the import also returns the SHA-256 of each plate file, taken from the bytes it decoded.
enum class PlateFileHashing : std::uint8_t { off, on };

struct PlateImportResult {
  ImportedDataset dataset;  // plates in plate-key order
  // One MALFORMED_FILE error per failed file in manifest order (lenient only), then, under
  // `intersection`, the COORDINATE_MISMATCH warning.
  std::vector<Diagnostic> diagnostics;
  // With hashing on: one digest per record, in the records' order (failed files included).
  std::vector<ManifestInputDigest> input_digests;
};

// A plate file an import's error concerns and what was found in it, for a command to name: the file
// that ended a strict import, with its phenotype cell quoted when that cell is not a number (else
// nothing found), or, when the plates are of several sizes, the first plate of each size in manifest
// order with how many plates share that size.
struct FailedPlateFile {
  std::filesystem::path file;
  std::string found;  // as shown: the cell's text quoted, or the plate's size "(16, 24)"; may be empty
  struct Share {
    std::size_t plates = 0;  // of this size
    std::size_t of = 0;      // imported in all
    friend bool operator==(const Share&, const Share&) = default;
  };
  std::optional<Share> share;  // for a size only
  // When no plate file has the phenotype's column: the other columns they have, as printed.
  std::vector<std::string> plate_columns = {};
  friend bool operator==(const FailedPlateFile&, const FailedPlateFile&) = default;
};
// "in plate file {file}: found {found}", the file canonical where it can be, and for a size
// ", the size of {plates} of {of} plates"; for a file with something found.
std::string failed_plate_file_line(const FailedPlateFile& failed);

// `threads` given: the reads run on a pool of exactly that many workers built for this call;
// otherwise on the shared pool. Cancellation is tested before each file and between the phases.
// With hashing on, the digests stand for a hash taken over every file before any is imported: a file
// that cannot be read through has no digest and ends the import with its error, also in lenient mode
// and ahead of every failure to import a file (of several such files, the first in path order).
// A file that is read through but fails to import keeps its digest and, in lenient mode, becomes a
// diagnostic like any other. An error that concerns plate files as above leaves them in `failed_files`;
// the error of a file that failed names that file.
Result<PlateImportResult> import_plate_dataset(std::span<const ManifestRecord> records, const RoroConfig& config,
                                               std::optional<std::uint64_t> threads, const AnalysisContext& context,
                                               PlateFileHashing hashing = PlateFileHashing::off,
                                               std::vector<FailedPlateFile>* failed_files = nullptr);

// The cross-plate part of the coordinate policy, on plates already sorted by key.
Result<std::vector<Diagnostic>> assemble_imported_dataset(ImportedDataset& dataset, CoordinatePolicy policy);

// Makes every value absent where the mask is false and gives each plate a copy of the mask as its
// presence; returns the number of present values removed.
std::uint64_t mask_plates_to_coordinate_intersection(std::vector<Plate>& plates, const std::vector<bool>& mask);

// The distinct (rows, columns) pairs of a dataset's plates, ascending by rows, then columns.
using PlateDimensionSet = std::vector<PlateDimensions>;
PlateDimensionSet distinct_plate_dimensions_of_imported(const ImportedDataset& dataset);
PlateDimensionSet distinct_plate_dimensions_of_normalized(const NormalizedDataset& dataset);
// "{(8, 12), (16, 24)}"; "{}" for the empty set.
std::string plate_dimension_set_text(const PlateDimensionSet& dimensions);

}  // namespace tarvix::core
