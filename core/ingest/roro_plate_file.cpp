#include "core/ingest/roro_plate_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "platform/core_error.hpp"
#include "platform/csv.hpp"
#include "platform/descriptor_io.hpp"
#include "platform/door_testing.hpp"
#include "platform/file_read.hpp"
#include "platform/number_text.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/sha256.hpp"
#include "platform/utf8.hpp"

namespace tarvix::core {
namespace {

constexpr std::size_t kReadChunkBytes = 65536;

std::string file_exceeds_message(std::uint64_t max_file_bytes) {
  return fmt::format("file exceeds {} bytes", max_file_bytes);
}

CoreError not_regular_file_error(const std::string& path) {
  return CoreError::parse(path, "not a regular file");
}

// The buffer a thread reads its plate files into, kept from file to file so that a read touches
// memory that is already mapped; one grown for an unusually large file is let go after it.
class ReadBuffer {
 public:
  char* data() { return bytes_.get(); }
  std::size_t capacity() const { return capacity_; }
  // Keeps the first `kept` bytes.
  void grow_to(std::size_t wanted, std::size_t kept) {
    if (wanted <= capacity_) return;
    auto larger = std::make_unique_for_overwrite<char[]>(wanted);
    if (kept > 0) std::memcpy(larger.get(), bytes_.get(), kept);
    bytes_ = std::move(larger);
    capacity_ = wanted;
  }
  void shrink_when_large() {
    if (capacity_ > kKeptBytes) *this = ReadBuffer();
  }

 private:
  static constexpr std::size_t kKeptBytes = std::size_t{1} << 20;
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
};

// Lends the calling thread's buffer, or a new one should the thread's be lent already.
class LentReadBuffer {
 public:
  LentReadBuffer() : buffer_(thread_buffer_free_ ? &thread_buffer_ : &own_) {
    if (buffer_ == &thread_buffer_) thread_buffer_free_ = false;
  }
  ~LentReadBuffer() {
    if (buffer_ != &thread_buffer_) return;
    thread_buffer_.shrink_when_large();
    thread_buffer_free_ = true;
  }
  LentReadBuffer(const LentReadBuffer&) = delete;
  LentReadBuffer& operator=(const LentReadBuffer&) = delete;
  ReadBuffer& operator*() { return *buffer_; }
  ReadBuffer* operator->() { return buffer_; }

 private:
  static thread_local ReadBuffer thread_buffer_;
  static thread_local bool thread_buffer_free_;
  ReadBuffer own_;
  ReadBuffer* buffer_;
};
thread_local ReadBuffer LentReadBuffer::thread_buffer_;
thread_local bool LentReadBuffer::thread_buffer_free_ = true;

// The plate file's bytes for the CSV reader: the first request reads the file whole, up to one byte
// past the limit, and hands over the bytes in one piece; a file past the limit ends with "file
// exceeds {} bytes" where a read in 64 KiB chunks would have met it. Every byte read is fed to the
// hasher when there is one. Owns the descriptor.
class PlateFileSource final : public platform::CsvByteSource {
 public:
  PlateFileSource(int descriptor, std::uint64_t max_bytes, std::uint64_t expected_bytes, platform::Sha256Hasher* hasher)
      : descriptor_(descriptor), max_bytes_(max_bytes), expected_bytes_(expected_bytes), hasher_(hasher) {}
  ~PlateFileSource() override { ::close(descriptor_); }
  PlateFileSource(const PlateFileSource&) = delete;
  PlateFileSource& operator=(const PlateFileSource&) = delete;

  std::expected<std::string_view, std::string> next_chunk() override {
    if (!read_whole_) {
      read_whole_ = true;
      const std::size_t count = read_up_to_limit();
      // Past the limit, only the 64 KiB chunks wholly within it are handed over.
      const std::size_t whole =
          read_ > max_bytes_ ? static_cast<std::size_t>(max_bytes_ / kReadChunkBytes * kReadChunkBytes) : count;
      if (whole > 0) return std::string_view(buffer_->data(), whole);
    }
    if (failure_) return std::unexpected(failure_->message());
    if (read_ > max_bytes_) return std::unexpected(file_exceeds_message(max_bytes_));
    return std::string_view();
  }

  // Feeds the rest of the file to the hasher, with no limit; the first read failure of the whole
  // pass, if any.
  std::error_code drain() {
    // The first read that met the end of the file already fed the hasher every byte.
    if (at_end_) return failure_.value_or(std::error_code());
    buffer_->grow_to(kReadChunkBytes, 0);
    while (!failure_) {
      const auto count = read_some(0, kReadChunkBytes);
      if (count && *count == 0) break;
    }
    return failure_.value_or(std::error_code());
  }

 private:
  // Reads into the buffer until the end of the file, a failure or one byte past the limit; gives the
  // number of bytes read.
  std::size_t read_up_to_limit() {
    // One byte past the limit is enough to know that the file is too large.
    const std::uint64_t allowed =
        max_bytes_ == std::numeric_limits<std::uint64_t>::max() ? max_bytes_ : max_bytes_ + 1;
    std::size_t size = 0;
    std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(allowed, std::max<std::uint64_t>(expected_bytes_ + 1, kReadChunkBytes)));
    for (;;) {
      if (size == buffer_->capacity()) {
        if (size >= allowed) break;
        buffer_->grow_to(wanted, size);
      }
      const auto count = read_some(size, static_cast<std::size_t>(std::min<std::uint64_t>(buffer_->capacity(), allowed) - size));
      if (!count || *count == 0) break;
      size += *count;
      if (size >= allowed) break;
      wanted = static_cast<std::size_t>(std::min<std::uint64_t>(allowed, std::uint64_t{buffer_->capacity()} * 2));
    }
    return size;
  }

  std::expected<std::size_t, std::error_code> read_some(std::size_t at, std::size_t wanted) {
    if (failure_) return std::unexpected(*failure_);
    if (wanted == 0) return 0;
    const std::span bytes(reinterpret_cast<std::uint8_t*>(buffer_->data() + at), wanted);
    const auto got = platform::read_available(descriptor_, bytes);
    if (!got) {
      failure_ = got.error();
      return std::unexpected(*failure_);
    }
    read_ += *got;
    at_end_ = *got == 0;
    if (hasher_ != nullptr) hasher_->update(std::string_view(buffer_->data() + at, *got));
    return *got;
  }

  int descriptor_;
  std::uint64_t max_bytes_;
  std::uint64_t expected_bytes_;
  platform::Sha256Hasher* hasher_;
  LentReadBuffer buffer_;
  bool read_whole_ = false;
  bool at_end_ = false;  // a read met the end of the file
  std::uint64_t read_ = 0;
  std::optional<std::error_code> failure_;
};

// An open regular file: its descriptor (the caller's to close) and its stamp as opened.
struct OpenedRegularFile {
  int descriptor;
  OpenedFileStamp stamp;
};

// Opens the plate file at its place as a regular file, never following it into a FIFO or device. A
// file that cannot be opened although it can be looked at is named by the system's error as it
// opened; one that cannot be looked at either, by the error of looking.
enum class OpenFailure : std::uint8_t { looking, opening };
struct PlateOpenError {
  CoreError error;
  OpenFailure failure;
};

std::expected<OpenedRegularFile, PlateOpenError> open_regular_file(const platform::Location& place, const std::string& path) {
  auto file = platform::InputFile::open(place);
  if (file) {
    const OpenedFileStamp stamp = file->stamp();
    return OpenedRegularFile{file->release(), stamp};
  }
  if (file.error() == std::errc::is_a_directory || file.error() == platform::IoFailure::not_regular_file) {
    return std::unexpected(PlateOpenError{not_regular_file_error(path), OpenFailure::opening});
  }
  if (const auto looked = platform::status_through_door(place, true); !looked)
    return std::unexpected(PlateOpenError{CoreError::io(path, looked.error()), OpenFailure::looking});
  return std::unexpected(PlateOpenError{CoreError::io(path, file.error()), OpenFailure::opening});
}

// The plate read names a failure to open the file as a parse error with the system's text.
CoreError as_plate_open_error(const CoreError& error) {
  if (error.kind() != ErrorKind::Io) return error;
  return CoreError::parse(error.path(), error.text());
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
    for (const std::string& token : tokens_) {
      longest_ = std::max(longest_, token.size());
      if (token.empty()) {
        empty_ = true;
      } else {
        first_bytes_.set(first_byte(token));
      }
    }
  }
  bool contains(std::string_view cell) const {
    // Measurements are mostly longer than every token, or start with a byte that no token starts with.
    if (cell.empty()) return empty_;
    if (cell.size() > longest_ || !first_bytes_.test(first_byte(cell))) return false;
    return std::any_of(tokens_.begin(), tokens_.end(),
                       [&](const std::string& token) { return platform::equals_ignoring_ascii_case(cell, token); });
  }

 private:
  // A text's first byte, lowered, as an index of `first_bytes_`.
  static std::size_t first_byte(std::string_view text) {
    return static_cast<unsigned char>(platform::ascii_lower(text.front()));
  }

  std::span<const std::string> tokens_;
  std::size_t longest_ = 0;
  bool empty_ = false;
  std::bitset<256> first_bytes_;
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Coordinates are one or two digits; anything else goes to the general reader.
std::expected<std::uint16_t, IntegerTextError> parse_coordinate(std::string_view text) {
  if (text.size() == 1 && is_ascii_digit(text[0])) return static_cast<std::uint16_t>(text[0] - '0');
  if (text.size() == 2 && is_ascii_digit(text[0]) && is_ascii_digit(text[1])) {
    return static_cast<std::uint16_t>((text[0] - '0') * 10 + (text[1] - '0'));
  }
  return parse_u16_decimal(text);
}

// Measurements are mostly plain decimals such as "2242", "0.8531" or "-1.5". With at most 15 digits
// the digits form an exact integer and ten to the number of fraction digits is exact too, so one
// correctly rounded division gives the correctly rounded value, the one the general reader gives.
// Any other text (exponent, sign "+", more digits, words) goes to the general reader.
std::expected<double, FloatTextError> parse_measurement(std::string_view text) {
  static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6, 1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  constexpr int kMaxDigits = 15;
  const bool negative = text.starts_with('-');
  std::uint64_t digits = 0;
  int count = 0;
  int fraction = -1;  // digits after the point, once there is one
  for (std::size_t at = negative ? 1 : 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c >= '0' && c <= '9') {
      digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
      ++count;
      if (fraction >= 0) ++fraction;
    } else if (c == '.' && fraction < 0 && count > 0) {
      fraction = 0;
    } else {
      return parse_float_text(text);
    }
  }
  if (count == 0 || count > kMaxDigits || fraction == 0) return parse_float_text(text);
  const double value = static_cast<double>(digits) / kPowersOfTen[std::max(fraction, 0)];
  return negative ? -value : value;
}

struct PlateColumns {
  std::size_t row;
  std::size_t column;
  std::size_t phenotype;
};

// A header with its coordinate columns but without the phenotype's gives, in `other_columns`, the
// names it has besides the coordinates, as printed: what the phenotype could be set to.
Result<PlateColumns> find_plate_columns(const platform::CsvRecord& header, const RoroConfig& config,
                                        const std::string& shown_path, std::vector<std::string>& other_columns) {
  std::vector<std::string_view> fields;
  fields.reserve(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) fields.push_back(header[i]);
  const auto row = find_header_column_by_aliases(fields, config.row_aliases);
  if (!row) return std::unexpected(CoreError::schema(fmt::format("{} lacks a row coordinate column", shown_path)));
  const auto column = find_header_column_by_aliases(fields, config.column_aliases);
  if (!column) return std::unexpected(CoreError::schema(fmt::format("{} lacks a column coordinate column", shown_path)));
  const auto phenotype = find_header_column_by_aliases(fields, std::span(&config.phenotype, 1));
  if (!phenotype) {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (i != *row && i != *column) other_columns.push_back(platform::printed_path(trim_white_space(fields[i])));
    return std::unexpected(CoreError::schema(fmt::format("{} lacks phenotype '{}'", shown_path, config.phenotype)));
  }
  return PlateColumns{*row, *column, *phenotype};
}

// Reads the data records into cells, in file order; the first fault ends the read. A phenotype cell
// that is not a number leaves its text in `invalid_cell`.
Result<std::vector<PlateCell>> read_plate_cells(platform::CsvReader& reader, const PlateColumns& columns,
                                                const RoroConfig& config, const std::string& path,
                                                const std::string& shown_path,
                                                std::optional<std::string>& invalid_cell) {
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

    const auto row = parse_coordinate(trim_white_space(record[columns.row]));
    if (!row) return parse_error(fmt::format("invalid {} at data row {}", "row", data_row));
    const auto column = parse_coordinate(trim_white_space(record[columns.column]));
    if (!column) return parse_error(fmt::format("invalid {} at data row {}", "column", data_row));

    std::optional<double> value;
    const std::string_view cell = trim_white_space(record[columns.phenotype]);
    if (!missing.contains(cell)) {
      const auto number = parse_measurement(cell);
      if (!number) {
        invalid_cell = std::string(cell);
        return parse_error(fmt::format("invalid phenotype at ({},{})", *row, *column));
      }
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

Provenance provenance_of(const ManifestRecord& record, const OpenedFileStamp& opened) {
  Provenance provenance;
  provenance.source_path = record.path.native();
  provenance.source_size = opened.size;
  // Whole seconds since 1970; a time before that is not recorded.
  if (opened.modified_seconds >= 0) provenance.modified_unix_seconds = static_cast<std::uint64_t>(opened.modified_seconds);
  return provenance;
}

Result<Plate> decode_plate(platform::CsvReader& reader, const ManifestRecord& record, const RoroConfig& config,
                           const OpenedFileStamp& opened, std::optional<std::string>& invalid_cell,
                           std::vector<std::string>& columns_without_phenotype) {
  const std::string& path = record.path.native();
  const std::string shown_path = platform::printed_path(record.path.native());
  if (auto header = reader.read_header(); !header) return std::unexpected(CoreError::parse(path, header.error().message()));
  if (reader.header().size() > config.limits.max_columns) {
    return std::unexpected(CoreError::schema(fmt::format("{} has too many columns", shown_path)));
  }
  const PlateColumns columns = TARVIX_TRY(find_plate_columns(reader.header(), config, shown_path, columns_without_phenotype));
  const std::vector<PlateCell> cells = TARVIX_TRY(read_plate_cells(reader, columns, config, path, shown_path, invalid_cell));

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
  plate.provenance = provenance_of(record, opened);
  return plate;
}

// The plate and, when hashing, the digest of the same pass over the file and its stamp as opened.
struct PlateReadOutcome {
  Result<Plate> plate;
  std::optional<Result<std::string>> file_hash;
  std::optional<OpenedFileStamp> opened = std::nullopt;
  std::optional<std::string> invalid_cell = std::nullopt;
  std::vector<std::string> columns_without_phenotype = {};
};

// The SHA-256 of the whole file open at `descriptor`, which it closes.
Result<std::string> hash_whole_file(int descriptor, const std::string& path) {
  platform::Sha256Hasher hasher;
  PlateFileSource source(descriptor, std::numeric_limits<std::uint64_t>::max(), 0, &hasher);
  if (const std::error_code error = source.drain()) return std::unexpected(CoreError::io(path, error));
  return platform::to_hex(hasher.finish());
}

PlateReadOutcome read_plate(const ManifestRecord& record, const RoroConfig& config, bool hashing) {
  const std::string& path = record.path.native();
  // Without a readable regular file there is nothing to hash either.
  const auto failed = [&](const CoreError& plate_error, const CoreError& hash_error) {
    PlateReadOutcome outcome{std::unexpected(plate_error), std::nullopt};
    if (hashing) outcome.file_hash = std::unexpected(hash_error);
    return outcome;
  };
  platform::reach_pause_point("read plate file", path);
  auto opened = open_regular_file(plate_file_place(record), path);
  if (!opened) {
    const CoreError& error = opened.error().error;
    return failed(opened.error().failure == OpenFailure::looking ? error : as_plate_open_error(error), error);
  }
  const std::uint64_t max_bytes = config.limits.max_file_bytes;
  if (opened->stamp.size > max_bytes) {
    PlateReadOutcome outcome{std::unexpected(CoreError::parse(path, file_exceeds_message(max_bytes))), std::nullopt};
    if (hashing) outcome.file_hash = hash_whole_file(opened->descriptor, path);
    else ::close(opened->descriptor);
    return outcome;
  }

  platform::Sha256Hasher hasher;
  auto owned_source = std::make_unique<PlateFileSource>(opened->descriptor, max_bytes, opened->stamp.size,
                                                         hashing ? &hasher : nullptr);
  PlateFileSource& source = *owned_source;
  platform::CsvReader reader(std::move(owned_source), platform::CsvOptions{.delimiter = '\t', .comment = '#'});
  std::optional<std::string> invalid_cell;
  std::vector<std::string> columns_without_phenotype;
  Result<Plate> plate = decode_plate(reader, record, config, opened->stamp, invalid_cell, columns_without_phenotype);
  PlateReadOutcome outcome{std::move(plate), std::nullopt, opened->stamp, std::move(invalid_cell),
                           std::move(columns_without_phenotype)};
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

Result<Plate> read_roro_plate_file(const ManifestRecord& record, const RoroConfig& config,
                                   std::optional<std::string>* invalid_cell) {
  PlateReadOutcome outcome = read_plate(record, config, false);
  if (invalid_cell != nullptr) *invalid_cell = std::move(outcome.invalid_cell);
  return std::move(outcome.plate);
}

HashedPlateRead read_and_hash_roro_plate_file(const ManifestRecord& record, const RoroConfig& config) {
  PlateReadOutcome outcome = read_plate(record, config, true);
  return HashedPlateRead{std::move(outcome.plate), *std::move(outcome.file_hash), outcome.opened,
                         std::move(outcome.invalid_cell), std::move(outcome.columns_without_phenotype)};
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
