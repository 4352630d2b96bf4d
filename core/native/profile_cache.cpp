#include "core/native/profile_cache.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "core/native/dataset_cache.hpp"
#include "core/native/flush_while_writing.hpp"
#include "core/native/hashing_sink.hpp"
#include "platform/archive.hpp"
#include "platform/buffered_file.hpp"
#include "platform/file_windows.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"
#include "platform/open_folder.hpp"
#include "platform/sha256.hpp"
#include "platform/utf8.hpp"
#include "platform/workers.hpp"

namespace tarvix::core {

using platform::ArchiveChecker;
using platform::ArchiveList;
using platform::ArchiveRecord;
using platform::ArchiveText;
using platform::ArchiveView;
using platform::ArchiveWriter;

namespace {

using Header = std::array<std::uint8_t, kProfileCacheHeaderSize>;
constexpr Header kHeader{'T', 'A', 'R', 'V', 'I', 'X', 'P', 0, 1, 0, 0, 0, 0, 0, 0, 0};

// Record widths and the offsets of their fields.
namespace root {
constexpr std::size_t width = 24, columns = 0, positions = 8, genes = 16;
}  // namespace root

namespace column {
constexpr std::size_t width = 24, index = 0, condition = 4, detail = 12;
}  // namespace column

namespace position {
constexpr std::size_t width = 28, gene = 0, source_plate = 8, row = 16, column = 18, values = 20;
}  // namespace position

namespace gene {
constexpr std::size_t width = 16, gene = 0, values = 8;
}  // namespace gene

namespace score {
constexpr std::size_t width = 16, tag = 0, value = 8;
}  // namespace score

using Scores = std::vector<std::optional<double>>;

// ---- Validation ----

bool is_finite_score(double value) {
  return (std::bit_cast<std::uint64_t>(value) & 0x7FFFFFFFFFFFFFFFULL) <= 0x7FEFFFFFFFFFFFFFULL;
}

bool all_scores_finite(const Scores& values) {
  return std::all_of(values.begin(), values.end(), [](const auto& value) { return !value || is_finite_score(*value); });
}

Result<void> check_column_indexes(const ProfileSet& set) {
  for (std::size_t place = 0; place < set.columns.size(); ++place) {
    if (set.columns[place].index != place) {
      return std::unexpected(CoreError::invalid_configuration("profile columns must be contiguous and zero-based"));
    }
  }
  return {};
}

Result<void> check_dimensions(const ProfileSet& set) {
  const auto fits = [&](const Scores& values) { return values.size() == set.columns.size(); };
  const bool positions_fit = std::all_of(set.positions.begin(), set.positions.end(),
                                         [&](const PositionProfile& row) { return fits(row.values); });
  const bool genes_fit =
      std::all_of(set.genes.begin(), set.genes.end(), [&](const GeneProfile& row) { return fits(row.values); });
  if (!positions_fit || !genes_fit) {
    return std::unexpected(CoreError::invalid_configuration("cached profiles have inconsistent dimensions"));
  }
  return {};
}

Result<void> check_finite_scores(const ProfileSet& set) {
  const bool positions_finite = std::all_of(set.positions.begin(), set.positions.end(),
                                            [](const PositionProfile& row) { return all_scores_finite(row.values); });
  const bool genes_finite = std::all_of(set.genes.begin(), set.genes.end(),
                                        [](const GeneProfile& row) { return all_scores_finite(row.values); });
  if (!positions_finite || !genes_finite) {
    return std::unexpected(CoreError::undefined_statistic("cached profiles contain a non-finite score"));
  }
  return {};
}

// Rows in strictly increasing key order, the order the sets are built in, are distinct at a glance;
// rows in any other order are looked up one by one.
template <typename Rows, typename KeyOf>
bool keys_are_distinct(const Rows& rows, const KeyOf& key_of) {
  const auto not_increasing = [&](const auto& earlier, const auto& later) { return !(key_of(earlier) < key_of(later)); };
  if (std::adjacent_find(rows.begin(), rows.end(), not_increasing) == rows.end()) return true;
  std::set<decltype(key_of(rows.front()))> seen;
  return std::all_of(rows.begin(), rows.end(), [&](const auto& row) { return seen.insert(key_of(row)).second; });
}

Result<void> check_identities(const ProfileSet& set) {
  const auto position_identity = [](const PositionProfile& row) {
    return std::tuple<std::string_view, std::string_view, std::uint16_t, std::uint16_t>(row.gene, row.source_plate,
                                                                                         row.row, row.column);
  };
  if (!keys_are_distinct(set.positions, position_identity)) {
    return std::unexpected(CoreError::metadata("cached profiles repeat a mapped position identity"));
  }
  const auto gene_identity = [](const GeneProfile& row) { return std::string_view(row.gene); };
  if (!keys_are_distinct(set.genes, gene_identity)) {
    return std::unexpected(CoreError::metadata("cached profiles repeat a gene identity"));
  }
  return {};
}

// ---- Writing ----

ArchiveText write_text(ArchiveWriter& writer, std::string_view text) {
  // A text the reader's check would refuse is never written.
  if (!is_valid_utf8(text)) writer.fail();
  return writer.text(text);
}

// The padding before a score array (also an empty one), then its score records. A set holds one record
// per position and column, so they are laid out side by side in a small buffer and written a run at a
// time rather than each through a record of the archive's widest size.
ArchiveList write_scores(ArchiveWriter& writer, const Scores& values) {
  const ArchiveList list{writer.begin_array(8), values.size()};
  constexpr std::size_t kRecordsPerWrite = 64;
  std::array<std::uint8_t, kRecordsPerWrite * score::width> records{};
  std::size_t filled = 0;
  for (const auto& value : values) {
    std::uint8_t* record = records.data() + filled;
    std::fill_n(record, score::width, std::uint8_t{0});
    if (value) {
      record[score::tag] = 1;
      const auto bits = std::bit_cast<std::uint64_t>(*value);
      for (std::size_t i = 0; i < 8; ++i) record[score::value + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    filled += score::width;
    if (filled == records.size()) {
      writer.write(records);
      filled = 0;
    }
  }
  if (filled != 0) writer.write(std::span(records).first(filled));
  return list;
}

struct ColumnPieces {
  ArchiveText condition;
  std::optional<ArchiveText> detail;
};

struct RowPieces {
  ArchiveText gene;
  ArchiveText source_plate;  // position rows only
  ArchiveList values;
};

// Moves pieces laid out from one start to another. An inline text ignores its position, so it may move
// with the rest.
void move_pieces(ColumnPieces& pieces, std::uint64_t distance) {
  pieces.condition.position += distance;
  if (pieces.detail) pieces.detail->position += distance;
}

void move_pieces(RowPieces& pieces, std::uint64_t distance) {
  pieces.gene.position += distance;
  pieces.source_plate.position += distance;
  pieces.values.position += distance;
}

// Rows laid out together on one worker. The boundaries are fixed, whatever the number of threads.
constexpr std::size_t kProfileRowsPerBlock = 1024;
// No piece asks for an alignment above this, so bytes laid out from any start with the same remainder
// are the same bytes.
constexpr std::uint64_t kLargestAlignment = 8;

// The bytes of a block of rows laid out from `start` and, for pieces, what each row placed where.
template <typename Pieces>
struct LaidOutBlock {
  std::uint64_t start = 0;
  std::string bytes;
  std::vector<Pieces> pieces;
  bool failed = false;
};

// Lays out the blocks of `count` rows on the workers, a window of blocks at a time so that only those
// are held in memory, and hands each to `take(first_row, block)` on the calling thread in row order.
// `lay_out(first_row, end_row)` gives a block.
template <typename Block, typename LayOut, typename Take>
void lay_out_in_blocks(std::size_t count, const LayOut& lay_out, const Take& take) {
  const std::size_t blocks = (count + kProfileRowsPerBlock - 1) / kProfileRowsPerBlock;
  const platform::WorkerPool pool = platform::WorkerPool::shared_default();
  const std::size_t blocks_per_window = 4 * platform::WorkerPool::calling_concurrency();
  for (std::size_t window_start = 0; window_start < blocks; window_start += blocks_per_window) {
    const std::size_t window = std::min(blocks_per_window, blocks - window_start);
    auto laid = pool.map<Block>(window, [&](std::size_t b) {
      const std::size_t first = (window_start + b) * kProfileRowsPerBlock;
      return lay_out(first, std::min(first + kProfileRowsPerBlock, count));
    });
    for (std::size_t b = 0; b < window; ++b) take((window_start + b) * kProfileRowsPerBlock, laid[b]);
  }
}

// The pieces of rows [first, end) laid out from `start`.
template <typename Rows, typename Place>
auto lay_out_pieces(const Rows& rows, std::size_t first, std::size_t end, std::uint64_t start, const Place& place) {
  LaidOutBlock<decltype(place(std::declval<ArchiveWriter&>(), rows.front()))> block;
  block.start = start;
  platform::MemorySink sink;
  ArchiveWriter writer(sink, start);
  block.pieces.reserve(end - first);
  for (std::size_t i = first; i < end; ++i) block.pieces.push_back(place(writer, rows[i]));
  block.bytes = std::move(sink.bytes);
  block.failed = writer.failed();
  return block;
}

// The pieces of every row in order (`place`), then the array of their records (`fill`). Blocks are
// laid out on the workers; each but the very first is laid out as if it began on an aligned
// position, and one that turns out not to is laid out again where it lies.
template <typename Rows, typename Place, typename Fill>
ArchiveList write_records(ArchiveWriter& writer, const Rows& rows, std::size_t width, const Place& place,
                          const Fill& fill) {
  using Block = decltype(lay_out_pieces(rows, 0, 0, 0, place));
  std::vector<typename decltype(Block::pieces)::value_type> pieces;
  pieces.reserve(rows.size());
  // Tens of megabytes for the largest sets: faulted in on the workers, by huge pages where there are.
  platform::advise_huge_pages(pieces.data(), pieces.capacity() * sizeof(pieces[0]));
  platform::fault_in_pages(pieces.data(), pieces.capacity() * sizeof(pieces[0]));
  const std::uint64_t section_start = writer.position();
  lay_out_in_blocks<Block>(
      rows.size(),
      [&](std::size_t first, std::size_t end) {
        return lay_out_pieces(rows, first, end, first == 0 ? section_start : 0, place);
      },
      [&](std::size_t first, Block& block) {
        if (block.start % kLargestAlignment != writer.position() % kLargestAlignment) {
          block = lay_out_pieces(rows, first, first + block.pieces.size(), writer.position(), place);
        }
        const std::uint64_t distance = writer.position() - block.start;
        if (block.failed) writer.fail();
        writer.write(std::span(reinterpret_cast<const std::uint8_t*>(block.bytes.data()), block.bytes.size()));
        for (auto& placed : block.pieces) {
          move_pieces(placed, distance);
          pieces.push_back(placed);
        }
      });

  const ArchiveList list{writer.begin_array(4), rows.size()};
  using RecordBlock = LaidOutBlock<std::monostate>;
  lay_out_in_blocks<RecordBlock>(
      rows.size(),
      [&](std::size_t first, std::size_t end) {
        RecordBlock block;
        block.start = list.position + first * width;
        platform::MemorySink sink;
        ArchiveWriter records(sink, block.start);
        for (std::size_t i = first; i < end; ++i) {
          ArchiveRecord record(records.position(), width);
          fill(record, rows[i], pieces[i]);
          record.write_to(records);
        }
        block.bytes = std::move(sink.bytes);
        block.failed = records.failed();
        return block;
      },
      [&](std::size_t, RecordBlock& block) {
        if (block.failed) writer.fail();
        writer.write(std::span(reinterpret_cast<const std::uint8_t*>(block.bytes.data()), block.bytes.size()));
      });
  return list;
}

ArchiveList write_columns(ArchiveWriter& writer, const std::vector<ProfileColumn>& columns) {
  const auto place = [](ArchiveWriter& pieces, const ProfileColumn& entry) {
    ColumnPieces placed{write_text(pieces, entry.condition), std::nullopt};
    if (entry.detail) placed.detail = write_text(pieces, *entry.detail);
    return placed;
  };
  const auto fill = [](ArchiveRecord& record, const ProfileColumn& entry, const ColumnPieces& placed) {
    record.u32(column::index, entry.index & 0xFFFFFFFFULL);
    record.text(column::condition, placed.condition);
    if (placed.detail) {
      record.u8(column::detail, 1);
      record.text(column::detail + 4, *placed.detail);
    }
  };
  return write_records(writer, columns, column::width, place, fill);
}

ArchiveList write_positions(ArchiveWriter& writer, const std::vector<PositionProfile>& positions) {
  const auto place = [](ArchiveWriter& pieces, const PositionProfile& row) {
    RowPieces placed;
    placed.gene = write_text(pieces, row.gene);
    placed.source_plate = write_text(pieces, row.source_plate);
    placed.values = write_scores(pieces, row.values);
    return placed;
  };
  const auto fill = [](ArchiveRecord& record, const PositionProfile& row, const RowPieces& placed) {
    record.text(position::gene, placed.gene);
    record.text(position::source_plate, placed.source_plate);
    record.u16(position::row, row.row);
    record.u16(position::column, row.column);
    record.list(position::values, placed.values);
  };
  return write_records(writer, positions, position::width, place, fill);
}

ArchiveList write_genes(ArchiveWriter& writer, const std::vector<GeneProfile>& genes) {
  const auto place = [](ArchiveWriter& pieces, const GeneProfile& row) {
    RowPieces placed;
    placed.gene = write_text(pieces, row.gene);
    placed.values = write_scores(pieces, row.values);
    return placed;
  };
  const auto fill = [](ArchiveRecord& record, const GeneProfile&, const RowPieces& placed) {
    record.text(gene::gene, placed.gene);
    record.list(gene::values, placed.values);
  };
  return write_records(writer, genes, gene::width, place, fill);
}

void write_profile_archive(ArchiveWriter& writer, const ProfileSet& set) {
  const ArchiveList columns = write_columns(writer, set.columns);
  const ArchiveList positions = write_positions(writer, set.positions);
  const ArchiveList genes = write_genes(writer, set.genes);
  writer.pad_to(4);
  ArchiveRecord record(writer.position(), root::width);
  record.list(root::columns, columns);
  record.list(root::positions, positions);
  record.list(root::genes, genes);
  record.write_to(writer);
}

// ---- Checking ----

template <typename Checker>
bool check_scores(Checker& check, std::uint64_t at) {
  return check.records(at, 8, score::width, [&](std::uint64_t element) { return check.tag(element).has_value(); });
}

template <typename Checker>
bool check_columns(Checker& check, std::uint64_t at) {
  return check.records(at + root::columns, 4, column::width, [&](std::uint64_t element) {
    return check.text(element + column::condition) && check.optional_text(element + column::detail);
  });
}

template <typename Checker>
bool check_positions(Checker& check, std::uint64_t at) {
  return check.records(at + root::positions, 4, position::width, [&](std::uint64_t element) {
    return check.text(element + position::gene) && check.text(element + position::source_plate) &&
           check_scores(check, element + position::values);
  });
}

template <typename Checker>
bool check_genes(Checker& check, std::uint64_t at) {
  return check.records(at + root::genes, 4, gene::width, [&](std::uint64_t element) {
    return check.text(element + gene::gene) && check_scores(check, element + gene::values);
  });
}

template <typename Bytes>
bool check_profile_archive(Bytes bytes) {
  platform::BasicArchiveChecker<Bytes> check(bytes);
  const auto at = check.root(kProfileCacheHeaderSize, root::width, 4);
  return at && check_columns(check, *at) && check_positions(check, *at) && check_genes(check, *at);
}

// The columns and the genes as check_profile_archive checks them, the position rows' array claimed
// but never looked into: every piece of a gene row then lies behind that array, and every piece of a
// column before it.
bool check_profile_archive_but_positions(std::span<const std::uint8_t> file) {
  ArchiveChecker check(file);
  const auto at = check.root(kProfileCacheHeaderSize, root::width, 4);
  return at && check_columns(check, *at) && check.plain_values(*at + root::positions, 4, position::width) &&
         check_genes(check, *at);
}

// ---- Conversion ----

Scores scores_at(const ArchiveView& view, std::uint64_t at) {
  const ArchiveList list = view.list(at);
  Scores values;
  values.reserve(list.count);
  for (std::uint64_t i = 0; i < list.count; ++i) {
    const std::uint64_t element = list.position + i * score::width;
    values.push_back(view.present(element + score::tag) ? std::optional(view.f64(element + score::value)) : std::nullopt);
  }
  return values;
}

template <typename Convert>
auto records_at(const ArchiveView& view, std::uint64_t at, std::uint64_t width, Convert convert) {
  const ArchiveList list = view.list(at);
  std::vector<decltype(convert(std::uint64_t{}))> records;
  records.reserve(list.count);
  for (std::uint64_t i = 0; i < list.count; ++i) records.push_back(convert(list.position + i * width));
  return records;
}

std::vector<ProfileColumn> convert_columns(const ArchiveView& view, std::uint64_t at) {
  return records_at(view, at + root::columns, column::width, [&](std::uint64_t element) {
    ProfileColumn entry{std::string(view.text(element + column::condition)), std::nullopt,
                        view.u32(element + column::index)};
    if (view.present(element + column::detail)) entry.detail = std::string(view.text(element + column::detail + 4));
    return entry;
  });
}

std::vector<GeneProfile> convert_genes(const ArchiveView& view, std::uint64_t at) {
  return records_at(view, at + root::genes, gene::width, [&](std::uint64_t element) {
    return GeneProfile{std::string(view.text(element + gene::gene)), scores_at(view, element + gene::values)};
  });
}

ProfileSet convert_profile_archive(std::span<const std::uint8_t> file) {
  const ArchiveView view(file);
  const std::uint64_t at = file.size() - root::width;
  ProfileSet set;
  set.columns = convert_columns(view, at);
  set.positions = records_at(view, at + root::positions, position::width, [&](std::uint64_t element) {
    return PositionProfile{std::string(view.text(element + position::gene)),
                           std::string(view.text(element + position::source_plate)), view.u16(element + position::row),
                           view.u16(element + position::column), scores_at(view, element + position::values)};
  });
  set.genes = convert_genes(view, at);
  return set;
}

Result<ProfileSet> decode_profile_cache(std::span<const std::uint8_t> file) {
  TARVIX_TRY(check_profile_cache_header(file));
  if (!check_profile_archive(platform::WholeArchiveBytes(file))) return std::unexpected(platform::archive_failure());
  return convert_profile_archive(file);
}

}  // namespace

Result<void> validate_profile_set(const ProfileSet& set) {
  TARVIX_TRY(check_column_indexes(set));
  TARVIX_TRY(check_dimensions(set));
  TARVIX_TRY(check_finite_scores(set));
  return check_identities(set);
}

namespace {

// With `digest`, the file's bytes are hashed in file order as they are written: the file is written
// front to back and never patched.
Result<void> write_profile_cache_file(const platform::Location& target, const ProfileSet& set, bool replace,
                                      std::string* digest) {
  TARVIX_TRY(validate_profile_set(set));

  const auto existing = replace ? platform::ExistingTarget::replace : platform::ExistingTarget::refuse;
  auto file = TARVIX_TRY(platform::AtomicFile::create(target, platform::AtomicWriteOptions{existing, true}));
  if (auto error = file.write(kHeader)) return std::unexpected(file.fail(error));

  std::optional<HashingSink> hashing;
  {
    FlushWhileWriting flush(file);
    // The blocks are large and go to the file as they are; the buffer gathers only the small pieces
    // between them.
    platform::BufferedFileWriter out(file, platform::BufferedFileWriter::kTableBuffer);
    platform::FailureKeepingSink body(out);
    if (digest != nullptr) {
      hashing.emplace(body);
      hashing->hash_only(kHeader);
    }
    ArchiveWriter archive(hashing ? static_cast<platform::ByteSink&>(*hashing) : body, kProfileCacheHeaderSize);
    write_profile_archive(archive, set);
    if (body.failure) return std::unexpected(file.fail(body.failure));
    if (archive.failed()) return std::unexpected(platform::archive_failure());
    if (auto error = out.flush()) return std::unexpected(file.fail(error));
  }
  TARVIX_TRY(file.commit());
  if (hashing) *digest = hashing->finish_hex();
  return {};
}

}  // namespace

Result<void> check_profile_cache_header(std::span<const std::uint8_t> file) {
  if (file.size() < kProfileCacheHeaderSize || !std::equal(kHeader.begin(), kHeader.end(), file.begin())) {
    return std::unexpected(CoreError::serialization(
        "not a Tarvix profile cache or unsupported profile-cache version; rerun `tarvix big score`"));
  }
  return {};
}

Result<void> write_profile_cache(const platform::Location& target, const ProfileSet& set, bool replace) {
  return write_profile_cache_file(target, set, replace, nullptr);
}

Result<std::string> write_hashed_profile_cache(const platform::Location& target, const ProfileSet& set, bool replace) {
  std::string digest;
  TARVIX_TRY(write_profile_cache_file(target, set, replace, &digest));
  return digest;
}

namespace {

// Decodes a cache read whole, opening its `decode_cache` report.
Result<ProfileSet> start_decoding_profile_cache(std::span<const std::uint8_t> file, const AnalysisContext& context) {
  TARVIX_TRY(check_cancelled(context.cancel));
  report_decode_cache(context, true);
  TARVIX_TRY(check_cancelled(context.cancel));
  return decode_profile_cache(file);
}

// Checks the decoded set, once the file's buffer is released, and closes the `decode_cache` report.
Result<ProfileSet> finish_decoding_profile_cache(ProfileSet set, const AnalysisContext& context) {
  TARVIX_TRY(validate_profile_set(set));
  TARVIX_TRY(check_cancelled(context.cancel));
  report_decode_cache(context, false);
  TARVIX_TRY(check_cancelled(context.cancel));
  return set;
}

}  // namespace

Result<ProfileSet> read_profile_cache_with_progress(const platform::Location& path, const AnalysisContext& context) {
  std::optional<ProfileSet> set;
  {
    // The buffer is released once the set owns its data.
    const platform::AlignedBuffer file = TARVIX_TRY(read_cache_file_aligned(path, context, check_profile_cache_header));
    set = TARVIX_TRY(start_decoding_profile_cache(file.bytes(), context));
  }
  return finish_decoding_profile_cache(std::move(*set), context);
}

Result<HashedProfileSet> read_hashed_profile_cache_with_progress(const platform::Location& path,
                                                                 const AnalysisContext& context) {
  HashedProfileSet hashed;
  {
    HashedCacheFile read = TARVIX_TRY(read_hashed_cache_file(path, context, check_profile_cache_header));
    hashed.set = TARVIX_TRY(start_decoding_profile_cache(read.file.bytes(), context));
    hashed.file_hash = read.file_hash();
    hashed.opened = read.opened;
  }
  hashed.set = TARVIX_TRY(finish_decoding_profile_cache(std::move(hashed.set), context));
  return hashed;
}

Result<ProfileSet> read_profile_cache(const platform::Location& path) {
  return read_profile_cache_with_progress(path, AnalysisContext{});
}

namespace {

CoreError profile_cache_read_error(const platform::Location& path, std::error_code error) {
  return CoreError::io(path.shown_string(), error);
}

// Reads the file's bytes [from, to) into the same place of `buffer`; a file that ends before `to`
// fails as a whole-file read of a cache that shrank does.
Result<void> read_profile_cache_stretch(const platform::InputFile& file, const platform::Location& path,
                                        platform::AlignedBuffer& buffer, std::uint64_t from, std::uint64_t to) {
  if (from >= to) return {};
  const auto read =
      file.read_at(from, std::span(buffer.data() + from, static_cast<std::size_t>(to - from)));
  if (!read) return std::unexpected(profile_cache_read_error(path, read.error()));
  if (*read < to - from)
    return std::unexpected(CoreError::metadata(make_error_code(platform::IoFailure::changed_size).message()));
  return {};
}

// Where the columns' records end and the position rows' records end, as the root says, once the root
// is read and judged; none for a root the full check refuses too.
std::optional<std::pair<std::uint64_t, std::uint64_t>> profile_cache_sections(std::span<const std::uint8_t> file) {
  ArchiveChecker check(file);
  const auto at = check.root(kProfileCacheHeaderSize, root::width, 4);
  if (!at) return std::nullopt;
  const auto columns = check.list(*at + root::columns, 4, column::width);
  const auto positions = check.list(*at + root::positions, 4, position::width);
  if (!columns || !positions) return std::nullopt;
  return std::pair(columns->position + columns->count * column::width,
                   positions->position + positions->count * position::width);
}

}  // namespace

namespace {

// The columns and gene rows of the opened cache, as read_profile_cache_genes reads them.
Result<ProfileSet> read_open_profile_cache_genes(const platform::InputFile& file, const platform::Location& path) {
  const std::uint64_t length = file.size();
  Header header{};
  const auto header_size = file.read_start(header);
  if (!header_size) return std::unexpected(profile_cache_read_error(path, header_size.error()));
  TARVIX_TRY(check_profile_cache_header(std::span<const std::uint8_t>(header).first(*header_size)));

  // Room for the whole file, of which only the header, the root, the columns and the genes are read:
  // the position rows between them, most of the file, are never read, so their pages are never
  // touched and take no memory.
  platform::AlignedBuffer buffer(static_cast<std::size_t>(length));
  std::copy(header.begin(), header.end(), buffer.data());
  const std::uint64_t root_start = length < kProfileCacheHeaderSize + root::width ? kProfileCacheHeaderSize
                                                                                 : length - root::width;
  TARVIX_TRY(read_profile_cache_stretch(file, path, buffer, root_start, length));
  const auto sections = profile_cache_sections(buffer.bytes());
  if (!sections) return std::unexpected(platform::archive_failure());
  const auto [columns_end, positions_end] = *sections;
  TARVIX_TRY(read_profile_cache_stretch(file, path, buffer, kProfileCacheHeaderSize, columns_end));
  TARVIX_TRY(read_profile_cache_stretch(file, path, buffer, std::max(positions_end, columns_end), root_start));
  std::array<std::uint8_t, 32> probe{};
  const auto beyond = file.read_at(length, probe);
  if (!beyond) return std::unexpected(profile_cache_read_error(path, beyond.error()));
  if (*beyond > 0) return std::unexpected(profile_cache_read_error(path, platform::IoFailure::changed_size));

  if (!check_profile_archive_but_positions(buffer.bytes())) return std::unexpected(platform::archive_failure());
  const ArchiveView view(buffer.bytes());
  ProfileSet set;
  set.columns = convert_columns(view, root_start);
  set.genes = convert_genes(view, root_start);
  TARVIX_TRY(validate_profile_set(set));
  return set;
}

// The whole file's SHA-256 (lower-case hexadecimal), read a batch at a time and reported as
// `read_cache`; none when a read fails, the file changed size or the reading was cancelled.
std::optional<std::string> hash_open_profile_cache(const platform::InputFile& file, const AnalysisContext& context) {
  const std::uint64_t length = file.size();
  std::vector<std::uint8_t> batch(static_cast<std::size_t>(std::min<std::uint64_t>(length, kByteBatchSize)));
  platform::Sha256Hasher hasher;
  AnalysisProgress progress(context, AnalysisStep::read_cache, Progress::count(0, length));
  for (std::uint64_t done = 0; done < length && !context.cancel.is_raised();) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kByteBatchSize, length - done));
    const auto read = file.read_at(done, std::span(batch.data(), size));
    if (!read || *read < size) return std::nullopt;
    hasher.update(std::string_view(reinterpret_cast<const char*>(batch.data()), size));
    advance_analysis_progress(progress, size);
    done += size;
  }
  if (context.cancel.is_raised()) return std::nullopt;
  std::array<std::uint8_t, 1> probe{};
  const auto beyond = file.read_at(length, probe);
  if (!beyond || *beyond > 0) return std::nullopt;
  finish_analysis_progress(progress);
  return platform::to_hex(hasher.finish());
}

using WindowedView = platform::BasicArchiveView<platform::WindowedArchiveBytes>;

// Whether every position row of a checked archive keeps the rules validate_profile_set holds it to, the
// rows walked in file order: a slot per column, finite present scores and identities strictly
// increasing, the order the sets are written in (rows in any other order are left to the whole read,
// which looks for repeats).
bool position_rows_hold(const WindowedView& view, std::uint64_t root_at) {
  using Identity = std::tuple<std::string, std::string, std::uint16_t, std::uint16_t>;
  const std::uint64_t columns = view.list(root_at + root::columns).count;
  const ArchiveList rows = view.list(root_at + root::positions);
  std::optional<Identity> previous;
  for (std::uint64_t i = 0; i < rows.count; ++i) {
    const std::uint64_t at = rows.position + i * position::width;
    const ArchiveList values = view.list(at + position::values);
    if (values.count != columns) return false;
    for (std::uint64_t k = 0; k < values.count; ++k) {
      const std::uint64_t element = values.position + k * score::width;
      if (view.present(element + score::tag) && !is_finite_score(view.f64(element + score::value))) return false;
    }
    // Each text is copied before the next read of the view, which may move the window it lies in.
    Identity identity{std::string(view.text(at + position::gene)), std::string(view.text(at + position::source_plate)),
                      view.u16(at + position::row), view.u16(at + position::column)};
    if (previous && !(*previous < identity)) return false;
    previous = std::move(identity);
  }
  return true;
}

// The gene profiles of read_hashed_profile_cache_genes_with_progress in bounded memory; none when
// anything fails short of a cancellation, for the whole read to say what.
Result<std::optional<HashedProfileSet>> read_hashed_genes_in_bounds(const platform::Location& path,
                                                                   const AnalysisContext& context) {
  auto file = platform::InputFile::open(path);
  if (!file) return std::nullopt;
  Header header{};
  const auto header_size = file->read_start(header);
  if (!header_size || !check_profile_cache_header(std::span<const std::uint8_t>(header).first(*header_size)))
    return std::nullopt;
  HashedProfileSet hashed;
  hashed.opened = file->stamp();
  TARVIX_TRY(check_cancelled(context.cancel));
  std::optional<std::string> file_hash = hash_open_profile_cache(*file, context);
  TARVIX_TRY(check_cancelled(context.cancel));
  if (!file_hash) return std::nullopt;
  hashed.file_hash = std::move(*file_hash);

  report_decode_cache(context, true);
  TARVIX_TRY(check_cancelled(context.cancel));
  platform::FileWindows windows(*file, file->size());
  const platform::WindowedArchiveBytes bytes(windows);
  const bool sound = check_profile_archive(bytes) && position_rows_hold(WindowedView(bytes), file->size() - root::width);
  if (!sound || windows.failure() || windows.shrank() || windows.check_not_grown()) return std::nullopt;
  auto genes = read_open_profile_cache_genes(*file, path);
  if (!genes) return std::nullopt;
  hashed.set = std::move(*genes);
  TARVIX_TRY(check_cancelled(context.cancel));
  report_decode_cache(context, false);
  TARVIX_TRY(check_cancelled(context.cancel));
  return hashed;
}

}  // namespace

Result<ProfileSet> read_profile_cache_genes(const platform::Location& path) {
  auto file = platform::InputFile::open(path);
  if (!file) return std::unexpected(profile_cache_read_error(path, file.error()));
  return read_open_profile_cache_genes(*file, path);
}

Result<HashedProfileSet> read_hashed_profile_cache_genes_with_progress(const platform::Location& path,
                                                                       const AnalysisContext& context) {
  if (auto bounded = TARVIX_TRY(read_hashed_genes_in_bounds(path, context))) return std::move(*bounded);
  // A cache that fails a check of the bounded read is read whole, which says how, with the whole
  // read's own wording.
  HashedProfileSet hashed = TARVIX_TRY(read_hashed_profile_cache_with_progress(path, context));
  hashed.set.positions = {};
  return hashed;
}

}  // namespace tarvix::core
