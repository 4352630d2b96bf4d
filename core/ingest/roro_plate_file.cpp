#include "core/ingest/roro_plate_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "platform/csv.hpp"
#include "platform/number_text.hpp"
#include "platform/paths.hpp"
#include "platform/sha256.hpp"
#include "platform/utf8.hpp"

namespace tarvix::core {
namespace {

constexpr std::size_t kReadChunkBytes = 65536;

std::error_code last_os_error() { return std::error_code(errno, std::system_category()); }

std::string file_exceeds_message(std::uint64_t max_file_bytes) {
  return fmt::format("file exceeds {} bytes", max_file_bytes);
}

CoreError not_regular_file_error(const std::string& path) {
  return CoreError::parse(path, "not a regular file");
}

// The plate file's bytes for the CSV reader, read through one buffer: the read stops with "file
// exceeds {} bytes" at the first byte past the limit, and every byte read is fed to the hasher when
// there is one. Owns the descriptor.
class PlateFileSource final : public platform::CsvByteSource {
 public:
  PlateFileSource(int descriptor, std::uint64_t max_bytes, platform::Sha256Hasher* hasher)
      : descriptor_(descriptor), max_bytes_(max_bytes), hasher_(hasher),
        buffer_(std::make_unique_for_overwrite<char[]>(kReadChunkBytes)) {}
  ~PlateFileSource() override { ::close(descriptor_); }
  PlateFileSource(const PlateFileSource&) = delete;
  PlateFileSource& operator=(const PlateFileSource&) = delete;

  std::expected<std::string_view, std::string> next_chunk() override {
    // One byte past the limit is enough to know that the file is too large.
    const std::uint64_t allowed = max_bytes_ == std::numeric_limits<std::uint64_t>::max() ? max_bytes_ : max_bytes_ + 1;
    const std::uint64_t wanted = std::min<std::uint64_t>(kReadChunkBytes, allowed - read_);
    const auto count = read_some(static_cast<std::size_t>(wanted));
    if (!count) return std::unexpected(count.error().message());
    if (read_ > max_bytes_) return std::unexpected(file_exceeds_message(max_bytes_));
    return std::string_view(buffer_.get(), *count);
  }

  // Feeds the rest of the file to the hasher, with no limit; the first read failure of the whole
  // pass, if any.
  std::error_code drain() {
    while (!failure_) {
      const auto count = read_some(kReadChunkBytes);
      if (count && *count == 0) break;
    }
    return failure_.value_or(std::error_code());
  }

 private:
  std::expected<std::size_t, std::error_code> read_some(std::size_t wanted) {
    if (failure_) return std::unexpected(*failure_);
    if (wanted == 0) return 0;
    for (;;) {
      const ssize_t count = ::read(descriptor_, buffer_.get(), wanted);
      if (count >= 0) {
        const auto got = static_cast<std::size_t>(count);
        read_ += got;
        if (hasher_ != nullptr) hasher_->update(std::string_view(buffer_.get(), got));
        return got;
      }
      if (errno != EINTR) {
        failure_ = last_os_error();
        return std::unexpected(*failure_);
      }
    }
  }

  int descriptor_;
  std::uint64_t max_bytes_;
  platform::Sha256Hasher* hasher_;
  std::unique_ptr<char[]> buffer_;
  std::uint64_t read_ = 0;
  std::optional<std::error_code> failure_;
};

// Opens a file the metadata called regular without following it into a FIFO or device that took
// its place since.
std::expected<int, CoreError> open_regular_file(const std::string& path) {
  int descriptor = -1;
  do {
    descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return std::unexpected(CoreError::io(path, last_os_error()));
  struct stat opened {};
  if (::fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(descriptor);
    return std::unexpected(not_regular_file_error(path));
  }
  return descriptor;
}

// The plate read names a failure to open the file as a parse error with the system's text.
CoreError as_plate_open_error(const CoreError& error) {
  if (error.kind() != ErrorKind::Io) return error;
  return CoreError::parse(error.path(), error.text());
}

Result<std::string> hash_whole_file(const std::string& path) {
  const int descriptor = TARVIX_TRY(open_regular_file(path));
  platform::Sha256Hasher hasher;
  PlateFileSource source(descriptor, std::numeric_limits<std::uint64_t>::max(), &hasher);
  if (const std::error_code error = source.drain()) return std::unexpected(CoreError::io(path, error));
  return platform::to_hex(hasher.finish());
}

// ---- Cells --------------------------------------------------------------------------------------

// Remembers the coordinates seen: a bitmap covers every supported plate size, a set the rest.
class CoordinateSeen {
 public:
  // False when the coordinate was seen before.
  bool insert(Coordinate coordinate) {
    if (coordinate.row < kSide && coordinate.column < kSide) {
      const std::size_t index = std::size_t{coordinate.row} * kSide + coordinate.column;
      if (dense_.test(index)) return false;
      dense_.set(index);
      return true;
    }
    return sparse_.insert((std::uint32_t{coordinate.row} << 16) | coordinate.column).second;
  }

 private:
  static constexpr std::size_t kSide = 65;
  std::bitset<kSide * kSide> dense_;
  std::set<std::uint32_t> sparse_;
};

// The cells that stand for a missing value; none under `explicit_only`.
class MissingTokens {
 public:
  explicit MissingTokens(const RoroConfig& config) {
    if (config.missing_policy != MissingValuePolicy::empty_and_na_n_tokens) return;
    tokens_ = config.missing_tokens;
    for (const std::string& token : tokens_) longest_ = std::max(longest_, token.size());
  }
  bool contains(std::string_view cell) const {
    // Measurements are mostly longer than every token.
    if (tokens_.empty() || cell.size() > longest_) return false;
    return std::any_of(tokens_.begin(), tokens_.end(),
                       [&](const std::string& token) { return platform::equals_ignoring_ascii_case(cell, token); });
  }

 private:
  std::span<const std::string> tokens_;
  std::size_t longest_ = 0;
};

struct PlateColumns {
  std::size_t row;
  std::size_t column;
  std::size_t phenotype;
};

Result<PlateColumns> find_plate_columns(const platform::CsvRecord& header, const RoroConfig& config,
                                        const std::string& shown_path) {
  std::vector<std::string_view> fields;
  fields.reserve(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) fields.push_back(header[i]);
  const auto row = find_header_column_by_aliases(fields, config.row_aliases);
  if (!row) return std::unexpected(CoreError::schema(fmt::format("{} lacks a row coordinate column", shown_path)));
  const auto column = find_header_column_by_aliases(fields, config.column_aliases);
  if (!column) return std::unexpected(CoreError::schema(fmt::format("{} lacks a column coordinate column", shown_path)));
  const auto phenotype = find_header_column_by_aliases(fields, std::span(&config.phenotype, 1));
  if (!phenotype) {
    return std::unexpected(CoreError::schema(fmt::format("{} lacks phenotype '{}'", shown_path, config.phenotype)));
  }
  return PlateColumns{*row, *column, *phenotype};
}

// Reads the data records into cells, in file order; the first fault ends the read.
Result<std::vector<PlateCell>> read_plate_cells(platform::CsvReader& reader, const PlateColumns& columns,
                                                const RoroConfig& config, const std::string& path,
                                                const std::string& shown_path) {
  const auto parse_error = [&](std::string message) { return std::unexpected(CoreError::parse(path, std::move(message))); };
  std::vector<PlateCell> cells;
  cells.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(config.limits.max_rows, 4096)));
  CoordinateSeen seen;
  const MissingTokens missing(config);
  platform::CsvRecord record;
  for (std::uint64_t data_row = 1;; ++data_row) {
    const auto more = reader.read_record(record);
    if (!more && more.error().kind() == platform::CsvError::Kind::Io) return parse_error(more.error().message());
    if (more && !*more) return cells;
    // The limit comes first: a record past it fails on the limit even when it is malformed itself.
    if (data_row > config.limits.max_rows) return parse_error("row limit exceeded");
    if (!more) return parse_error(more.error().message());

    const auto row = parse_u16_decimal(trim_white_space(record[columns.row]));
    if (!row) return parse_error(fmt::format("invalid {} at data row {}", "row", data_row));
    const auto column = parse_u16_decimal(trim_white_space(record[columns.column]));
    if (!column) return parse_error(fmt::format("invalid {} at data row {}", "column", data_row));

    std::optional<double> value;
    const std::string_view cell = trim_white_space(record[columns.phenotype]);
    if (!missing.contains(cell)) {
      const auto number = parse_float_text(cell);
      if (!number) return parse_error(fmt::format("invalid phenotype at ({},{})", *row, *column));
      if (!std::isfinite(*number)) return parse_error(fmt::format("non-finite phenotype at ({},{})", *row, *column));
      value = *number;
    }
    const Coordinate coordinate{*row, *column};
    if (!seen.insert(coordinate)) {
      return std::unexpected(
          CoreError::coordinate(fmt::format("duplicate coordinate ({},{}) in {}", *row, *column, shown_path)));
    }
    cells.push_back({coordinate, value});
  }
}

// Row-major values and presence; an all-true presence becomes the empty list.
void lay_out_plate(std::span<const PlateCell> cells, Plate& plate) {
  const std::size_t columns = plate.dimensions.columns;
  plate.values.assign(plate.dimensions.positions(), std::nullopt);
  plate.coordinate_present.assign(plate.dimensions.positions(), false);
  for (const PlateCell& cell : cells) {
    const std::size_t index = (std::size_t{cell.coordinate.row} - 1) * columns + (cell.coordinate.column - 1);
    plate.values[index] = cell.value;
    plate.coordinate_present[index] = true;
  }
  // Cells are distinct positions inside the plate, so as many cells as positions cover them all.
  if (cells.size() == plate.values.size()) plate.coordinate_present.clear();
}

Provenance provenance_of(const ManifestRecord& record, const struct stat& metadata) {
  Provenance provenance;
  provenance.source_path = record.path.native();
  provenance.source_size = static_cast<std::uint64_t>(metadata.st_size);
  // Whole seconds since 1970; a time before that is not recorded.
  if (metadata.st_mtim.tv_sec >= 0) provenance.modified_unix_seconds = static_cast<std::uint64_t>(metadata.st_mtim.tv_sec);
  return provenance;
}

Result<Plate> decode_plate(platform::CsvReader& reader, const ManifestRecord& record, const RoroConfig& config,
                           const struct stat& metadata) {
  const std::string& path = record.path.native();
  const std::string shown_path = platform::display_path(record.path);
  if (auto header = reader.read_header(); !header) return std::unexpected(CoreError::parse(path, header.error().message()));
  if (reader.header().size() > config.limits.max_columns) {
    return std::unexpected(CoreError::schema(fmt::format("{} has too many columns", shown_path)));
  }
  const PlateColumns columns = TARVIX_TRY(find_plate_columns(reader.header(), config, shown_path));
  const std::vector<PlateCell> cells = TARVIX_TRY(read_plate_cells(reader, columns, config, path, shown_path));

  const PlateDimensions dimensions = TARVIX_TRY(infer_plate_dimensions(config.dimensions, cells, shown_path));
  if (!is_supported_plate_size(dimensions.rows, dimensions.columns)) {
    return std::unexpected(
        CoreError::coordinate(fmt::format("unsupported dimensions {}x{}", dimensions.rows, dimensions.columns)));
  }
  if (plate_has_coordinate_outside_dimensions(cells, dimensions.rows, dimensions.columns)) {
    return std::unexpected(
        CoreError::coordinate(fmt::format("coordinate outside {}x{} plate", dimensions.rows, dimensions.columns)));
  }
  if (config.coordinate_policy == CoordinatePolicy::strict && cells.size() != dimensions.positions()) {
    return std::unexpected(CoreError::coordinate(
        fmt::format("strict coordinate policy expected {} rows but found {}", dimensions.positions(), cells.size())));
  }

  Plate plate;
  plate.key = plate_key(record);
  plate.dimensions = dimensions;
  plate.phenotype = config.phenotype;
  lay_out_plate(cells, plate);
  plate.provenance = provenance_of(record, metadata);
  return plate;
}

// The plate and, when hashing, the digest of the same pass over the file.
struct PlateReadOutcome {
  Result<Plate> plate;
  std::optional<Result<std::string>> file_hash;
};

PlateReadOutcome read_plate(const ManifestRecord& record, const RoroConfig& config, bool hashing) {
  const std::string& path = record.path.native();
  // Without a readable regular file there is nothing to hash either.
  const auto failed = [&](const CoreError& plate_error, const CoreError& hash_error) {
    PlateReadOutcome outcome{std::unexpected(plate_error), std::nullopt};
    if (hashing) outcome.file_hash = std::unexpected(hash_error);
    return outcome;
  };
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) {
    const CoreError error = CoreError::io(path, last_os_error());
    return failed(error, error);
  }
  const std::uint64_t max_bytes = config.limits.max_file_bytes;
  if (static_cast<std::uint64_t>(metadata.st_size) > max_bytes) {
    PlateReadOutcome outcome{std::unexpected(CoreError::parse(path, file_exceeds_message(max_bytes))), std::nullopt};
    if (hashing) outcome.file_hash = hash_whole_file(path);
    return outcome;
  }
  if (!S_ISREG(metadata.st_mode)) return failed(not_regular_file_error(path), not_regular_file_error(path));
  auto descriptor = open_regular_file(path);
  if (!descriptor) return failed(as_plate_open_error(descriptor.error()), descriptor.error());

  platform::Sha256Hasher hasher;
  auto owned_source = std::make_unique<PlateFileSource>(*descriptor, max_bytes, hashing ? &hasher : nullptr);
  PlateFileSource& source = *owned_source;
  platform::CsvReader reader(std::move(owned_source), platform::CsvOptions{.delimiter = '\t', .comment = '#'});
  PlateReadOutcome outcome{decode_plate(reader, record, config, metadata), std::nullopt};
  if (hashing) {
    if (const std::error_code error = source.drain()) {
      outcome.file_hash = std::unexpected(CoreError::io(path, error));
    } else {
      outcome.file_hash = platform::to_hex(hasher.finish());
    }
  }
  return outcome;
}

}  // namespace

Result<Plate> read_roro_plate_file(const ManifestRecord& record, const RoroConfig& config) {
  return std::move(read_plate(record, config, false).plate);
}

HashedPlateRead read_and_hash_roro_plate_file(const ManifestRecord& record, const RoroConfig& config) {
  PlateReadOutcome outcome = read_plate(record, config, true);
  return HashedPlateRead{std::move(outcome.plate), *std::move(outcome.file_hash)};
}

std::optional<std::size_t> find_header_column_by_aliases(std::span<const std::string_view> header,
                                                         std::span<const std::string> aliases) {
  for (std::size_t index = 0; index < header.size(); ++index) {
    const std::string_view field = trim_white_space(header[index]);
    for (const std::string& alias : aliases) {
      if (platform::equals_ignoring_ascii_case(field, alias)) return index;
    }
  }
  return std::nullopt;
}

bool is_supported_plate_size(std::uint16_t rows, std::uint16_t columns) {
  return (rows == 8 && columns == 12) || (rows == 16 && columns == 24) || (rows == 32 && columns == 48);
}

Result<PlateDimensions> infer_plate_dimensions(const std::optional<PlateDimensions>& configured,
                                               std::span<const PlateCell> cells, const std::string& path) {
  if (configured) return *configured;
  PlateDimensions largest;
  for (const PlateCell& cell : cells) {
    largest.rows = std::max(largest.rows, cell.coordinate.row);
    largest.columns = std::max(largest.columns, cell.coordinate.column);
  }
  if (!is_supported_plate_size(largest.rows, largest.columns)) {
    return std::unexpected(CoreError::coordinate(
        fmt::format("unsupported inferred dimensions {}x{} in {}", largest.rows, largest.columns, path)));
  }
  return largest;
}

bool plate_has_coordinate_outside_dimensions(std::span<const PlateCell> cells, std::uint16_t rows,
                                             std::uint16_t columns) {
  return std::any_of(cells.begin(), cells.end(), [&](const PlateCell& cell) {
    return cell.coordinate.row < 1 || cell.coordinate.row > rows || cell.coordinate.column < 1 ||
           cell.coordinate.column > columns;
  });
}

}  // namespace tarvix::core
