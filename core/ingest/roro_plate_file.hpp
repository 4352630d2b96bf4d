// Reads one RORO plate file (tab-separated, a header naming the row, column and phenotype columns,
// one data row per position) into a Plate: finds the columns by their aliases, applies the import
// limits, fixes the plate's dimensions and the plate-level part of the coordinate policy, and lays the
// values out in row-major order. Reads only regular files and never more than max_file_bytes + 1
// bytes of a plate, even from a file that grew after its size was checked.
// Thread-safety: stateless; any number of reads may run at once on different files.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/hashing.hpp"
#include "core/domain/dataset.hpp"
#include "core/ingest/manifest.hpp"
#include "core/settings/import_settings.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

// One data row of a plate file: its position and its value (absent for a missing value).
struct PlateCell {
  Coordinate coordinate;
  std::optional<double> value;
};

// A read that fails on a phenotype cell that is neither a missing value nor a number gives the cell's
// trimmed text in `invalid_cell`, when asked for, so that a command can show what it found there.
Result<Plate> read_roro_plate_file(const ManifestRecord& record, const RoroConfig& config,
                                   std::optional<std::string>* invalid_cell = nullptr);

// The read above together with the SHA-256 (64 lower-case hex digits) of the file's bytes taken from
// the same single pass: the digest covers exactly the bytes that were decoded and, when the read
// failed part way, the rest of the file after them. A file that cannot be opened or read as a regular
// file has no digest: its hash fails with an I/O error (or the read's own error). `opened` is the
// stamp of the file as it was opened, when it was; `invalid_cell` as above.
struct HashedPlateRead {
  Result<Plate> plate;
  Result<std::string> file_hash;
  std::optional<OpenedFileStamp> opened = std::nullopt;
  std::optional<std::string> invalid_cell = std::nullopt;
  // A file with its coordinate columns but not the phenotype's: its other columns, as printed.
  std::vector<std::string> columns_without_phenotype = {};
};
HashedPlateRead read_and_hash_roro_plate_file(const ManifestRecord& record, const RoroConfig& config);

// The first header field, left to right, whose trimmed text equals any alias when ASCII letters are
// compared without regard to case.
std::optional<std::size_t> find_header_column_by_aliases(std::span<const std::string_view> header,
                                                         std::span<const std::string> aliases);

// The configured dimensions unchanged, else the largest row and column of the cells, which must be a
// supported plate size.
Result<PlateDimensions> infer_plate_dimensions(const std::optional<PlateDimensions>& configured,
                                               std::span<const PlateCell> cells, const std::string& path);

bool plate_has_coordinate_outside_dimensions(std::span<const PlateCell> cells, std::uint16_t rows,
                                             std::uint16_t columns);

// 8 x 12, 16 x 24 or 32 x 48 (rows x columns).
bool is_supported_plate_size(std::uint16_t rows, std::uint16_t columns);

}  // namespace tarvix::core
