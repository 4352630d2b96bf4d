#include "core/gene_map/gene_map.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "core/gene_map/table_input.hpp"
#include "core/stored_dataset/provenance.hpp"
#include "platform/csv_cuts.hpp"
#include "platform/csv_fields.hpp"
#include "platform/file_read.hpp"
#include "platform/memory.hpp"
#include "platform/json_record.hpp"
#include "platform/open_folder.hpp"
#include "platform/sha256.hpp"
#include "platform/workers.hpp"

namespace tarvix::core {
namespace {

constexpr std::array<std::string_view, 3> kKindTexts = {"gene", "control", "empty"};

// The fields in the order the CSV binding declares them (also the order of the JSON array form).
enum EntryField : std::size_t { source_plate_field, row_field, column_field, gene_field, kind_field };

using Position = std::tuple<std::string_view, std::uint16_t, std::uint16_t>;

Position position_of(const GeneMapEntry& entry) { return {entry.source_plate, entry.row, entry.column}; }

// ---- JSON form ----------------------------------------------------------------------------------

platform::JsonResult<GenePositionKind> read_kind(platform::ValueSource& source) {
  return static_cast<GenePositionKind>(TARVIX_TRY(platform::read_unit_enum(source, kKindTexts)));
}

platform::JsonResult<GeneMapEntry> read_json_entry(platform::ValueSource& source) {
  using platform::FieldPresence;
  static const auto fields = platform::RecordFields<GeneMapEntry>(platform::struct_expecting("GeneMapEntry"))
                                 .field("source_plate", &GeneMapEntry::source_plate, platform::read_string)
                                 .field("row", &GeneMapEntry::row, platform::read_u16)
                                 .field("column", &GeneMapEntry::column, platform::read_u16)
                                 .field("gene", &GeneMapEntry::gene, platform::read_optional<platform::read_string>,
                                        FieldPresence::optional)
                                 .field("kind", &GeneMapEntry::kind, read_kind, FieldPresence::defaulted);
  return fields.read(source);
}

constexpr std::array<std::string_view, 5> kMemberNames = {"source_plate", "row", "column", "gene", "kind"};

// An entry in the shape nearly every map holds, read into `entry` (as default-constructed): an object
// of known members, none twice, with plain strings, short row and column numbers and the kind's name.
// Anything else gives false and leaves the reader where it stood, for the general reading to read or
// refuse.
bool read_plain_entry(platform::JsonReader& reader, GeneMapEntry& entry) {
  platform::JsonReader probe = reader;
  if (probe.peek_significant() != '{' || !probe.enter_nested()) return false;
  probe.eat();
  unsigned seen = 0;
  for (;;) {
    const auto key = probe.read_plain_string();
    if (!key || probe.peek_significant() != ':') return false;
    probe.eat();
    const auto member = static_cast<std::size_t>(std::find(kMemberNames.begin(), kMemberNames.end(), *key) -
                                                 kMemberNames.begin());
    if (member == kMemberNames.size() || (seen >> member & 1U) != 0) return false;
    seen |= 1U << member;
    switch (member) {
      case source_plate_field: {
        const auto text = probe.read_plain_string();
        if (!text) return false;
        entry.source_plate = *text;
        break;
      }
      case row_field:
      case column_field: {
        const auto number = probe.read_plain_unsigned();
        if (!number || *number > std::numeric_limits<std::uint16_t>::max()) return false;
        (member == row_field ? entry.row : entry.column) = static_cast<std::uint16_t>(*number);
        break;
      }
      case gene_field: {
        if (probe.read_plain_literal("null")) break;
        const auto text = probe.read_plain_string();
        if (!text) return false;
        entry.gene.emplace(*text);
        break;
      }
      default: {
        const auto text = probe.read_plain_string();
        if (!text) return false;
        const auto kind = static_cast<std::size_t>(std::find(kKindTexts.begin(), kKindTexts.end(), *text) -
                                                   kKindTexts.begin());
        if (kind == kKindTexts.size()) return false;
        entry.kind = static_cast<GenePositionKind>(kind);
      }
    }
    const auto next = probe.peek_significant();
    if (next != ',' && next != '}') return false;
    probe.eat();
    if (next == '}') break;
  }
  constexpr unsigned required = 1U << source_plate_field | 1U << row_field | 1U << column_field;
  if ((seen & required) != required) return false;
  probe.leave_nested();
  reader = probe;
  return true;
}

platform::JsonResult<void> append_json_entry(std::vector<GeneMapEntry>& entries, platform::ValueSource& element) {
  if (platform::JsonReader* reader = element.streamed_reader()) {
    if (read_plain_entry(*reader, entries.emplace_back())) return {};
    entries.pop_back();
  }
  entries.push_back(TARVIX_TRY(read_json_entry(element)));
  return {};
}

// Room for every entry the text can hold, so that no entry moves while the entries are read: the
// shortest entry (`["",1,1,""]` with its comma) takes 12 bytes, so no file makes room for more
// entries than a valid file of its size holds, and no more than a fixed count is ever set aside.
// Room only, asked for in huge pages: the pages no entry reaches take no memory. Room refused is no
// failure; the entries then grow as they come.
void reserve_entries(std::vector<GeneMapEntry>& entries, std::size_t text_bytes) {
  constexpr std::size_t shortest_entry_bytes = 12;
  constexpr std::size_t most_entries_reserved = std::size_t{1} << 22;
  try {
    entries.reserve(std::min(text_bytes / shortest_entry_bytes + 1, most_entries_reserved));
  } catch (const std::bad_alloc&) {
    return;
  }
  platform::advise_huge_pages(entries.data(), entries.capacity() * sizeof(GeneMapEntry));
}

Result<std::vector<GeneMapEntry>> read_json_entries_in_one_piece(std::string_view text) {
  std::vector<GeneMapEntry> entries;
  reserve_entries(entries, text.size());
  TARVIX_TRY(
      read_json_table_text(text, [&](platform::ValueSource& element) { return append_json_entry(entries, element); }));
  return entries;
}

bool is_json_space(char byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }

// Whether the comma at `at` looks like one between two elements of the outer array: a closing
// bracket or brace just before it, an opening one after it past any whitespace. Inside a string or a
// nested value it may look so too; the reading of the pieces then fails or proves it harmless.
bool looks_like_element_separator(std::string_view text, std::size_t at) {
  if (at == 0 || (text[at - 1] != '}' && text[at - 1] != ']')) return false;
  std::size_t next = at + 1;
  while (next < text.size() && is_json_space(text[next])) ++next;
  return next < text.size() && (text[next] == '{' || text[next] == '[');
}

// The commas that cut the text into pieces: for each stretch of `piece_bytes`, the first comma in it
// that looks like an element separator, none where the stretch holds none. Depends on the text alone.
std::vector<std::size_t> piece_separators(std::string_view text, std::size_t piece_bytes) {
  std::vector<std::size_t> separators;
  for (std::size_t start = piece_bytes; start < text.size(); start += piece_bytes) {
    const std::size_t end = std::min(text.size(), start + piece_bytes);
    for (std::size_t at = std::max(start, separators.empty() ? 0 : separators.back() + 1); at < end; ++at) {
      at = text.find(',', at);
      if (at >= end) break;
      if (looks_like_element_separator(text, at)) {
        separators.push_back(at);
        break;
      }
    }
  }
  return separators;
}

// Piece `k` of the text cut at `separators`, made a document of its own: the first keeps the text's
// opening bracket and gets a closing one, the last the other way round, the middle ones get both.
std::string piece_document(std::string_view text, const std::vector<std::size_t>& separators, std::size_t k) {
  const std::size_t begin = k == 0 ? 0 : separators[k - 1] + 1;
  const std::size_t end = k == separators.size() ? text.size() : separators[k];
  std::string document;
  document.reserve(end - begin + 2);
  if (k != 0) document.push_back('[');
  document.append(text.substr(begin, end - begin));
  if (k != separators.size()) document.push_back(']');
  return document;
}

// Puts the pieces' entries one after another in a vector of their own, whose fresh pages the workers
// fault in beforehand: one by one on this thread they would cost more than the moves.
std::vector<GeneMapEntry> joined_entries(std::vector<std::vector<GeneMapEntry>>& pieces) {
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  std::vector<GeneMapEntry> entries;
  entries.reserve(total);
  platform::advise_huge_pages(entries.data(), entries.capacity() * sizeof(GeneMapEntry));
  platform::fault_in_pages(entries.data(), entries.capacity() * sizeof(GeneMapEntry));
  for (auto& piece : pieces) {
    std::move(piece.begin(), piece.end(), std::back_inserter(entries));
    std::vector<GeneMapEntry>().swap(piece);
  }
  return entries;
}

// The text is cut into pieces at commas that look like separators of the outer array's elements, and
// each piece is read on its own as an array. Pieces that all read as arrays of at least one element
// join, with the commas put back, into one valid array of exactly those elements, wherever the cuts
// fell: their entries are the text's. Anything else (a failure, or a cut that left a piece empty) is
// read again in one piece, which gives the failure.
Result<std::vector<GeneMapEntry>> read_json_entries_in_pieces(std::string_view text, std::size_t piece_bytes) {
  const std::vector<std::size_t> separators = piece_separators(text, piece_bytes);
  if (separators.empty()) return read_json_entries_in_one_piece(text);
  const std::size_t count = separators.size() + 1;
  std::vector<std::vector<GeneMapEntry>> pieces(count);
  std::vector<char> read(count, 0);
  platform::WorkerPool::shared_default().for_each_index(count, [&](std::size_t k) {
    const std::string document = piece_document(text, separators, k);
    std::vector<GeneMapEntry>& entries = pieces[k];
    read[k] = read_json_table_text(document, [&](platform::ValueSource& element) {
                return append_json_entry(entries, element);
              }) && !entries.empty();
  });
  if (std::find(read.begin(), read.end(), 0) != read.end()) return read_json_entries_in_one_piece(text);
  return joined_entries(pieces);
}

// ---- Delimited form -----------------------------------------------------------------------------

std::expected<void, platform::CsvCellError> decode_cell(GeneMapEntry& entry, std::size_t field, std::string_view cell) {
  switch (field) {
    case source_plate_field: entry.source_plate = std::string(cell); return {};
    case row_field: entry.row = TARVIX_TRY(platform::csv_u16_cell(cell)); return {};
    case column_field: entry.column = TARVIX_TRY(platform::csv_u16_cell(cell)); return {};
    case gene_field:
      if (cell.empty()) {
        entry.gene.reset();
      } else {
        entry.gene = std::string(cell);
      }
      return {};
    case kind_field:
      entry.kind = static_cast<GenePositionKind>(TARVIX_TRY(platform::csv_variant_cell(cell, kKindTexts)));
      return {};
  }
  fault("gene map field out of range");
}

platform::CsvFieldBinding entry_binding(const platform::CsvRecord& header) {
  return platform::CsvFieldBinding(
      header, {{"source_plate", true}, {"row", true}, {"column", true}, {"gene", false}, {"kind", false}});
}

std::expected<GeneMapEntry, platform::CsvError> decoded_entry(const platform::CsvFieldBinding& binding,
                                                              const platform::CsvRecord& record) {
  GeneMapEntry entry;
  TARVIX_TRY(binding.walk(record, [&](std::size_t field, std::string_view cell) { return decode_cell(entry, field, cell); }));
  return entry;
}

// `path` names the table in messages.
Result<std::vector<GeneMapEntry>> read_delimited_entries(platform::CsvReader& reader, const platform::Location& path,
                                                         const AnalysisContext& context) {
  TARVIX_TRY(check_cancelled(context.cancel));
  AnalysisProgress progress(context, AnalysisStep::read_map_rows, Progress::count(0, std::nullopt));
  TARVIX_TRY(check_cancelled(context.cancel));

  ProgressBatch batch(progress, kItemBatchSize);
  // The header is read with the first record, so a raised flag wins over its failure too.
  if (auto header = reader.read_header(); !header) {
    TARVIX_TRY(check_cancelled(context.cancel));
    return std::unexpected(delimited_table_error(path, header.error()));
  }
  const platform::CsvFieldBinding binding = entry_binding(reader.header());
  std::vector<GeneMapEntry> entries;
  platform::CsvRecord record;
  while (TARVIX_TRY(next_table_record(reader, record, path, context.cancel))) {
    auto entry = decoded_entry(binding, record);
    if (!entry) return std::unexpected(delimited_table_error(path, entry.error()));
    entries.push_back(std::move(*entry));
    tick_progress_batch(batch);
  }
  TARVIX_TRY(finish_step_checked(batch, context.cancel));
  return entries;
}

// The records of one stretch, which begins at a record; none at the first failure or once the flag
// is raised.
std::optional<std::vector<GeneMapEntry>> stretch_entries(platform::CsvReader& reader,
                                                         const platform::CsvFieldBinding& binding,
                                                         const CancelFlag& cancel) {
  std::vector<GeneMapEntry> entries;
  platform::CsvRecord record;
  for (;;) {
    const auto more = reader.read_record(record);
    if (!more || cancel.is_raised()) return std::nullopt;
    if (!*more) return entries;
    auto entry = decoded_entry(binding, record);
    if (!entry) return std::nullopt;
    entries.push_back(*std::move(entry));
  }
}

// The text cut at records into stretches of about `stretch_bytes`, each read apart on the workers once
// the header is read. Reports nothing: none when the text is not cut, or when any stretch fails or
// sees the flag raised, which leaves the text to the reading in one pass for its failure and events.
std::optional<std::vector<GeneMapEntry>> read_delimited_stretches(std::string_view text, TableSyntax syntax,
                                                                  std::size_t stretch_bytes, const CancelFlag& cancel) {
  const platform::CsvOptions options = delimited_table_options(syntax);
  const std::vector<std::size_t> cuts = platform::csv_record_cuts(text, options, stretch_bytes);
  if (cuts.empty()) return std::nullopt;
  platform::CsvReader first = delimited_table_reader(text.substr(0, cuts.front()), syntax);
  // A cut before the header's end leaves the first stretch without it.
  if (!first.read_header() || first.header().empty()) return std::nullopt;
  const platform::CsvFieldBinding binding = entry_binding(first.header());
  const std::size_t count = cuts.size() + 1;
  std::vector<std::optional<std::vector<GeneMapEntry>>> stretches(count);
  platform::WorkerPool::shared_default().for_each_index(count, [&](std::size_t k) {
    if (k == 0) {
      stretches[k] = stretch_entries(first, binding, cancel);
      return;
    }
    const std::size_t end = k == cuts.size() ? text.size() : cuts[k];
    platform::CsvReader reader =
        platform::CsvReader::continuing(text.substr(cuts[k - 1], end - cuts[k - 1]), options, first.header());
    stretches[k] = stretch_entries(reader, binding, cancel);
  });
  std::vector<std::vector<GeneMapEntry>> read;
  read.reserve(count);
  for (auto& stretch : stretches) {
    if (!stretch) return std::nullopt;
    read.push_back(*std::move(stretch));
  }
  return joined_entries(read);
}

// The events of reading `rows` records in one pass, each record followed by a test of the flag.
Result<void> report_rows_read(std::size_t rows, const AnalysisContext& context) {
  TARVIX_TRY(check_cancelled(context.cancel));
  AnalysisProgress progress(context, AnalysisStep::read_map_rows, Progress::count(0, std::nullopt));
  TARVIX_TRY(check_cancelled(context.cancel));
  ProgressBatch batch(progress, kItemBatchSize);
  for (std::size_t row = 0; row < rows; ++row) {
    TARVIX_TRY(check_cancelled(context.cancel));
    tick_progress_batch(batch);
  }
  TARVIX_TRY(check_cancelled(context.cancel));
  return finish_step_checked(batch, context.cancel);
}

// The stretches' entries with the events of a reading in one pass, or, where the stretches gave none,
// that reading.
Result<std::vector<GeneMapEntry>> finish_delimited_reading(std::optional<std::vector<GeneMapEntry>> stretched,
                                                           std::string_view text, TableSyntax syntax,
                                                           const platform::Location& path,
                                                           const AnalysisContext& context) {
  if (stretched) {
    TARVIX_TRY(report_rows_read(stretched->size(), context));
    return *std::move(stretched);
  }
  platform::CsvReader reader = delimited_table_reader(text, syntax);
  return read_delimited_entries(reader, path, context);
}

CoreError parse_error_at_path(const std::string& path, platform::ReadStep, std::error_code error) {
  return CoreError::parse(path, error.message());
}

// ---- Tests and order ----------------------------------------------------------------------------

Result<void> check_entry(const GeneMapEntry& entry, bool repeats_earlier) {
  if (repeats_earlier) {
    return std::unexpected(CoreError::coordinate(
        fmt::format("gene map repeats {} ({},{})", entry.source_plate, entry.row, entry.column)));
  }
  if (entry.row == 0 || entry.column == 0) {
    return std::unexpected(CoreError::coordinate(fmt::format("gene map coordinate {} ({},{}) is not positive and one-based",
                                                             entry.source_plate, entry.row, entry.column)));
  }
  if (entry.kind == GenePositionKind::gene) {
    if (!entry.gene) return std::unexpected(CoreError::schema("gene position lacks gene ID"));
    if (is_blank(*entry.gene)) return std::unexpected(CoreError::schema("gene position has an empty gene ID"));
  }
  return {};
}

// The entries' indexes in position order, equal positions in file order.
std::vector<std::size_t> position_order(const std::vector<GeneMapEntry>& entries) {
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Position first = position_of(entries[a]);
    const Position second = position_of(entries[b]);
    return first != second ? first < second : a < b;
  });
  return order;
}

bool in_strict_position_order(const std::vector<GeneMapEntry>& entries) {
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (!(position_of(entries[i - 1]) < position_of(entries[i]))) return false;
  return true;
}

// Puts entry order[k] at k for every k, moving each entry once, without a second vector of entries.
void apply_order(std::vector<GeneMapEntry>& entries, const std::vector<std::size_t>& order) {
  std::vector<bool> placed(entries.size(), false);
  for (std::size_t start = 0; start < entries.size(); ++start) {
    if (placed[start]) continue;
    GeneMapEntry held = std::move(entries[start]);
    std::size_t at = start;
    for (;;) {
      placed[at] = true;
      const std::size_t from = order[at];
      if (from == start) break;
      entries[at] = std::move(entries[from]);
      at = from;
    }
    entries[at] = std::move(held);
  }
}

// Each entry is checked in file order, so the first failing entry gives the error; one whose
// position an earlier entry already holds fails as a repeat before its other checks.
Result<void> check_and_sort(std::vector<GeneMapEntry>& entries, const AnalysisContext& context) {
  TARVIX_TRY(check_cancelled(context.cancel));
  AnalysisProgress progress = start_analysis_progress(context, AnalysisStep::validate_map_entries, entries.size());
  TARVIX_TRY(check_cancelled(context.cancel));
  ProgressBatch batch(progress, kItemBatchSize);
  // Most maps are written in position order: then nothing repeats and nothing moves.
  const bool sorted = in_strict_position_order(entries);
  std::vector<std::size_t> order;
  std::vector<bool> repeats(sorted ? 0 : entries.size(), false);
  if (!sorted) {
    order = position_order(entries);
    for (std::size_t k = 1; k < order.size(); ++k)
      repeats[order[k]] = position_of(entries[order[k]]) == position_of(entries[order[k - 1]]);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    TARVIX_TRY(check_cancelled(context.cancel));
    TARVIX_TRY(check_entry(entries[i], !sorted && repeats[i]));
    tick_progress_batch(batch);
  }
  // No position repeats now, so the position order is the one order of the entries.
  if (!sorted) apply_order(entries, order);
  return finish_step_checked(batch, context.cancel);
}

}  // namespace

std::string_view gene_position_kind_text(GenePositionKind kind) { return kKindTexts.at(static_cast<std::size_t>(kind)); }

Result<std::vector<GeneMapEntry>> read_gene_map(const platform::Location& path, const AnalysisContext& context) {
  TARVIX_TRY(check_cancelled(context.cancel));
  const TableSyntax syntax = table_syntax_of(path);
  std::vector<GeneMapEntry> entries;
  if (syntax == TableSyntax::json) {
    const std::string text =
        TARVIX_TRY(platform::read_whole_file(path, platform::serialization_error_after_open));
    entries = TARVIX_TRY(read_json_gene_map_entries(text));
  } else {
    platform::CsvReader reader = TARVIX_TRY(open_delimited_table(path, syntax));
    entries = TARVIX_TRY(read_delimited_entries(reader, path, context));
  }
  TARVIX_TRY(check_and_sort(entries, context));
  return entries;
}

Result<std::vector<GeneMapEntry>> read_json_gene_map_entries(std::string_view text, std::size_t piece_bytes) {
  return read_json_entries_in_pieces(text, piece_bytes);
}

Result<std::vector<GeneMapEntry>> read_delimited_gene_map_entries(std::string_view text,
                                                                  const platform::Location& path,
                                                                  const AnalysisContext& context,
                                                                  std::size_t stretch_bytes) {
  TARVIX_TRY(check_cancelled(context.cancel));
  const TableSyntax syntax = table_syntax_of(path);
  return finish_delimited_reading(read_delimited_stretches(text, syntax, stretch_bytes, context.cancel), text, syntax,
                                  path, context);
}

Result<HashedGeneMap> read_gene_map_with_hash(const platform::Location& path, const AnalysisContext& context) {
  TARVIX_TRY(check_cancelled(context.cancel));
  const TableSyntax syntax = table_syntax_of(path);
  // Failures to open or read are worded as the file-reading forms of read_gene_map word them.
  const platform::ReadFailureRule failure =
      syntax == TableSyntax::json ? platform::serialization_error_after_open : parse_error_at_path;
  const platform::FileAsOpened read = TARVIX_TRY(platform::read_whole_file_as_opened(path, failure, kMaxGeneMapBytes));
  const std::string& bytes = read.bytes;
  HashedGeneMap out;
  out.opened = read.opened;
  // The digest is one long serial task: the entries are read on the other workers meanwhile.
  const auto beside_digest = [&](const auto& read) {
    platform::WorkerPool::shared_default().for_each_index(2, [&](std::size_t task) {
      if (task == 0) {
        out.file_hash = platform::sha256_hex(bytes);
      } else {
        read();
      }
    });
  };
  if (syntax == TableSyntax::json) {
    Result<std::vector<GeneMapEntry>> entries;
    beside_digest([&] { entries = read_json_gene_map_entries(bytes); });
    out.entries = TARVIX_TRY(std::move(entries));
  } else {
    // Events reach the sink from this thread only: the stretches report nothing, the rest runs here.
    std::optional<std::vector<GeneMapEntry>> stretched;
    beside_digest([&] {
      stretched = read_delimited_stretches(bytes, syntax, kDelimitedGeneMapStretchBytes, context.cancel);
    });
    out.entries = TARVIX_TRY(finish_delimited_reading(std::move(stretched), bytes, syntax, path, context));
  }
  TARVIX_TRY(check_and_sort(out.entries, context));
  return out;
}

Result<std::vector<GeneMapEntry>> read_gene_map_uncancellable(const platform::Location& path) {
  return read_gene_map(path, AnalysisContext{CancelFlag(), nullptr});
}

}  // namespace tarvix::core
