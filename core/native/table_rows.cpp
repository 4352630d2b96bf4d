#include "core/native/table_rows.hpp"

#include <algorithm>
#include <cstring>

#include "core/native/plain_row_bytes.hpp"
#include "platform/codec_failure.hpp"
#include "platform/file_read.hpp"
#include "platform/debug_text.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"
#include "platform/number_text.hpp"
#include "platform/open_folder.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace tarvix::core {

using platform::CborValue;
using platform::JsonValue;

namespace {

platform::JsonResult<std::vector<JsonValue>> parse_json_array(std::string_view text) {
  // Positions count as a reader pulling bytes from the file would count them.
  platform::JsonReader reader(text, platform::JsonPositionMode::stream);
  const char first = TARVIX_TRY(reader.peek_value());
  if (first != '[') return std::unexpected(reader.invalid_type_here("a sequence"));
  JsonValue array = TARVIX_TRY(reader.read_value());
  TARVIX_TRY(reader.finish());
  return std::move(std::get<platform::JsonArray>(array.data));
}

// Reads the array as parse_json_array does, element by element, so a text fails here exactly where
// parsing it whole fails.
platform::JsonResult<std::uint64_t> count_json_array(std::string_view text) {
  platform::JsonReader reader(text, platform::JsonPositionMode::stream);
  const char first = TARVIX_TRY(reader.peek_value());
  if (first != '[') return std::unexpected(reader.invalid_type_here("a sequence"));
  TARVIX_TRY(reader.enter_nested());
  reader.eat();
  std::uint64_t count = 0;
  bool more = true;
  platform::JsonResult<void> contents = [&]() -> platform::JsonResult<void> {
    while (TARVIX_TRY(reader.has_next_element(more))) {
      // Nearly every element is plain; any other is left to the general check, which fails where
      // parsing the text whole fails.
      if (!reader.skip_plain_value()) TARVIX_TRY(reader.check_value());
      ++count;
    }
    return {};
  }();
  TARVIX_TRY(reader.close_array(std::move(contents)));
  TARVIX_TRY(reader.finish());
  return count;
}

// Counting in windows of the file, so that a large table is counted in a bounded buffer: elements are
// read from a window while each ends before the window does, and the rest is carried to the front of
// the next. A window that holds the file's end settles the array's close and what follows it.
constexpr std::size_t kCountWindowBytes = std::size_t{4} << 20;
// An element longer than this is left to the count of the whole text, as is every failure, so that a
// failure keeps the text and position the whole reading gives it.
constexpr std::size_t kLargestCountWindowBytes = std::size_t{64} << 20;

struct WindowedCount {
  bool opened = false;  // the array's opening bracket was read
  bool first = true;    // the reader's flag for the array: no element read yet
  std::uint64_t count = 0;
  std::size_t resume = 0;  // where in the window the next element's separator is looked for
};

enum class WindowOutcome { counted, carry, unsettled };

WindowOutcome count_window(std::string_view window, bool holds_end, WindowedCount& state) {
  platform::JsonReader reader(window, platform::JsonPositionMode::stream);
  const WindowOutcome short_window = holds_end ? WindowOutcome::unsettled : WindowOutcome::carry;
  if (!state.opened) {
    const auto first = reader.peek_significant();
    if (!first) return short_window;
    if (*first != '[' || !reader.enter_nested()) return WindowOutcome::unsettled;
    reader.eat();
    state.opened = true;
    state.resume = reader.offset();
  } else if (!reader.enter_nested()) {  // the array's own level, opened in an earlier window
    return WindowOutcome::unsettled;
  }
  for (;;) {
    bool first = state.first;
    const auto more = reader.has_next_element(first);
    if (!more) return short_window;
    if (!*more) {
      if (!holds_end) return WindowOutcome::carry;
      if (!reader.close_array({}) || !reader.finish()) return WindowOutcome::unsettled;
      return WindowOutcome::counted;
    }
    if (!reader.skip_plain_value() && !reader.check_value()) return short_window;
    // A value that reaches the window's end may go on past it.
    if (!holds_end && reader.offset() >= window.size()) return WindowOutcome::carry;
    state.first = first;
    ++state.count;
    state.resume = reader.offset();
  }
}

// The elements of the top-level array of `file`, or nothing when the windows cannot settle it.
std::optional<std::uint64_t> count_json_array_in_windows(platform::InputFile& file) {
  std::string window;
  // A table smaller than a window gets a window of its size (and a byte to see its end), so that
  // counting a small table does not clear megabytes; one that grew since its opening carries on.
  std::size_t capacity =
      static_cast<std::size_t>(std::min<std::uint64_t>(kCountWindowBytes, std::max<std::uint64_t>(file.size(), 4095) + 1));
  std::size_t carried = 0;
  bool at_end = false;
  WindowedCount state;
  for (;;) {
    window.resize(capacity);
    std::size_t filled = carried;
    while (filled < capacity && !at_end) {
      const auto read = file.read_some(reinterpret_cast<std::uint8_t*>(window.data()) + filled, capacity - filled);
      if (!read) return std::nullopt;
      if (*read == 0) at_end = true;
      filled += *read;
    }
    state.resume = 0;
    switch (count_window(std::string_view(window.data(), filled), at_end, state)) {
      case WindowOutcome::counted: return state.count;
      case WindowOutcome::unsettled: return std::nullopt;
      case WindowOutcome::carry: break;
    }
    if (state.resume == 0) {
      if (capacity >= kLargestCountWindowBytes) return std::nullopt;
      capacity *= 2;
    }
    std::memmove(window.data(), window.data() + state.resume, filled - state.resume);
    carried = filled - state.resume;
  }
}

Result<std::vector<JsonValue>> json_array_elements(std::string_view text) {
  auto elements = parse_json_array(text);
  if (!elements) return std::unexpected(platform::to_core_error(elements.error()));
  return std::move(*elements);
}

// The keys of the first element, in ascending byte order, each once.
std::vector<std::string> json_header(const std::vector<JsonValue>& elements) {
  std::vector<std::string> header;
  if (elements.empty() || !elements.front().is_object()) return header;
  for (const auto& [key, value] : std::get<platform::JsonObject>(elements.front().data)) header.push_back(key);
  std::sort(header.begin(), header.end());
  header.erase(std::unique(header.begin(), header.end()), header.end());
  return header;
}

// The value of `key` in an object element; of a repeated key the last one counts.
const JsonValue* json_member(const JsonValue& element, const std::string& key) {
  if (!element.is_object()) return nullptr;
  const auto& members = std::get<platform::JsonObject>(element.data);
  for (auto member = members.rbegin(); member != members.rend(); ++member) {
    if (member->first == key) return &member->second;
  }
  return nullptr;
}

std::string negative_text(std::uint64_t argument) {
  // -1 - argument, down to -2^64.
  return "-" + unsigned_decimal_text(static_cast<unsigned __int128>(argument) + 1);
}

void append_diagnostic(std::string& out, const CborValue& value) {
  using Kind = CborValue::Kind;
  switch (value.kind()) {
    case Kind::unsigned_integer: out += std::to_string(value.argument()); return;
    case Kind::negative_integer: out += negative_text(value.argument()); return;
    case Kind::float_value: out += positional_number_text(value.float_value()); return;
    case Kind::text: out += debug_quote(value.string()); return;
    case Kind::boolean: out += value.boolean_value() ? "true" : "false"; return;
    case Kind::null: out += "null"; return;
    case Kind::undefined: out += "undefined"; return;
    case Kind::simple: out += "simple(" + std::to_string(value.argument()) + ")"; return;
    case Kind::bytes: {
      static constexpr char kDigits[] = "0123456789abcdef";
      out += "h'";
      for (unsigned char byte : value.string()) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
      }
      out += "'";
      return;
    }
    case Kind::array: {
      out += "[";
      for (std::size_t i = 0; i < value.items().size(); ++i) {
        if (i > 0) out += ", ";
        append_diagnostic(out, value.items()[i]);
      }
      out += "]";
      return;
    }
    case Kind::map: {
      out += "{";
      for (std::size_t i = 0; i < value.entries().size(); ++i) {
        if (i > 0) out += ", ";
        append_diagnostic(out, value.entries()[i].key);
        out += ": ";
        append_diagnostic(out, value.entries()[i].value);
      }
      out += "}";
      return;
    }
    case Kind::tagged:
      out += std::to_string(value.argument()) + "(";
      append_diagnostic(out, value.items().front());
      out += ")";
      return;
  }
}

// The text of the value whose head was pulled, as native_cell_text gives it: a text or a float is
// formatted as it is read, any other value through its generic form.
platform::CborRead<std::string> read_native_cell(platform::CborDecoder& decoder, const platform::CborHead& head) {
  using Kind = platform::CborHead::Kind;
  if (head.kind == Kind::text) return decoder.read_text(head);
  if (head.kind == Kind::float_value) return positional_number_text(head.float_value);
  if (head.kind == Kind::null) return std::string();
  return native_cell_text(TARVIX_TRY(platform::decode_cbor_value_from(decoder, head)));
}

// One row's cells, lined up with `header`: each column takes the value of the first entry whose key is
// a text equal to it, empty when none is. Every key and value is read exactly as decoding the row
// whole as a generic value reads it, so a row fails here where and as that fails; a row that is not a
// map is read whole and gives none.
platform::CborRead<std::optional<std::vector<std::string>>> decode_native_cells(platform::CborDecoder& decoder,
                                                                                 const std::vector<std::string>& header) {
  using Kind = platform::CborHead::Kind;
  const platform::CborHead row = TARVIX_TRY(decoder.pull());
  if (row.kind != Kind::map) {
    TARVIX_TRY(platform::decode_cbor_value_from(decoder, row));
    return std::nullopt;
  }
  const auto level = TARVIX_TRY(platform::CborNestingLevel::enter(decoder));
  std::vector<std::string> cells(header.size());
  std::vector<char> filled(header.size(), 0);
  for (std::uint64_t entry = 0; row.indefinite || entry < row.argument; ++entry) {
    const platform::CborHead key_head = TARVIX_TRY(decoder.pull());
    if (row.indefinite && key_head.kind == Kind::break_code) break;
    if (key_head.kind != Kind::text) {
      // A key of any other kind names no column; both items are still read through.
      TARVIX_TRY(platform::decode_cbor_value_from(decoder, key_head));
      TARVIX_TRY(platform::decode_cbor_value(decoder));
      continue;
    }
    const std::string key = TARVIX_TRY(decoder.read_text(key_head));
    const platform::CborHead value_head = TARVIX_TRY(decoder.pull());
    std::optional<std::size_t> first_column;
    for (std::size_t column = 0; column < header.size(); ++column) {
      if (filled[column] != 0 || header[column] != key) continue;
      if (!first_column) {
        cells[column] = TARVIX_TRY(read_native_cell(decoder, value_head));
        first_column = column;
      } else {
        cells[column] = cells[*first_column];
      }
      filled[column] = 1;
    }
    if (!first_column) TARVIX_TRY(platform::decode_cbor_value_from(decoder, value_head));
  }
  return cells;
}

// One plain item, its text into `out` when given (as read_native_cell gives it), else only stepped
// over: an integer, a definite UTF-8 text, a float of any width, a boolean or null, and when `unnamed`
// (the value of a key that names no column, never given `out`) also a definite byte string or
// undefined, which decoding the row whole steps over without fault. False for anything else, left to
// the general reader.
bool plain_cell(PlainRowBytes& bytes, std::string* out, bool unnamed) {
  const auto head = bytes.head();
  if (!head) return false;
  switch (head->major) {
    case kMajorUnsigned:
      if (out != nullptr) {
        out->clear();
        append_unsigned_decimal(*out, head->argument);
      }
      return true;
    case kMajorNegative:
      if (out != nullptr) {
        out->assign("-");
        append_unsigned_decimal(*out, static_cast<unsigned __int128>(head->argument) + 1);
      }
      return true;
    case kMajorBytes: return unnamed && bytes.take(head->argument).has_value();
    case kMajorText: {
      const auto text = bytes.take(head->argument);
      if (!text || !is_valid_utf8(*text)) return false;
      if (out != nullptr) out->assign(*text);
      return true;
    }
    case kMajorSimple:
      if (head->additional >= kHalf && head->additional <= kDouble) {
        if (out != nullptr) {
          out->clear();
          append_positional_number(*out, platform::cbor_float_from_bits(head->additional, head->argument));
        }
        return true;
      }
      if (head->additional == kNull) {
        if (out != nullptr) out->clear();
        return true;
      }
      if (head->additional == kFalse || head->additional == kTrue) {
        if (out != nullptr) out->assign(head->additional == kTrue ? "true" : "false");
        return true;
      }
      return unnamed && head->additional == kUndefined;
    default: return false;
  }
}

// One row read straight from `held`, the bytes the reader holds, into `cells` (when given; otherwise
// only checked) when it has the plain shape: a map, definite or ended by a break, whose keys are
// definite UTF-8 texts each naming a column at most once, and whose values are plain (above). Gives
// the bytes used, or none having used nothing (`cells` then holds nothing of worth): for any other
// row, one that runs past the bytes held, and every row decode_native_cells would refuse, which is
// then left to it. The cells are those decode_native_cells gives for the same bytes.
std::optional<std::size_t> plain_native_text_row(std::span<const std::uint8_t> held,
                                                 const std::vector<std::string>& header,
                                                 std::vector<std::string>* cells) {
  // The columns filled so far, one bit each: a wider table is left to the general reader.
  if (header.size() > 64) return std::nullopt;
  std::uint64_t filled = 0;
  PlainRowBytes bytes(held);
  bool ended_by_break = false;
  const auto map = bytes.map_head(ended_by_break);
  if (!map) return std::nullopt;
  if (cells != nullptr) cells->resize(header.size());
  for (std::uint64_t entry = 0; ended_by_break || entry < map->argument; ++entry) {
    if (ended_by_break && bytes.take_break()) break;
    const auto key_head = bytes.head();
    if (!key_head || key_head->major != kMajorText) return std::nullopt;
    const auto key = bytes.take(key_head->argument);
    if (!key || !is_valid_utf8(*key)) return std::nullopt;
    std::optional<std::size_t> first_column;
    for (std::size_t column = 0; column < header.size(); ++column) {
      if (header[column].size() != key->size() || header[column] != *key) continue;
      const std::uint64_t bit = std::uint64_t{1} << column;
      // A key met again is left to the general reader, which reads its value through.
      if ((filled & bit) != 0) return std::nullopt;
      if (!first_column) {
        if (!plain_cell(bytes, cells != nullptr ? &(*cells)[column] : nullptr, false)) return std::nullopt;
        first_column = column;
      } else if (cells != nullptr) {
        (*cells)[column] = (*cells)[*first_column];
      }
      filled |= bit;
    }
    if (!first_column && !plain_cell(bytes, nullptr, true)) return std::nullopt;
  }
  if (cells != nullptr) {
    for (std::size_t column = 0; column < header.size(); ++column)
      if ((filled >> column & 1) == 0) (*cells)[column].clear();
  }
  return bytes.used(held);
}

// A row read cell by cell, as decoding it whole as a generic value reads it.
Result<std::vector<std::string>> general_native_row(NativeTableReader& table, const std::vector<std::string>& header) {
  platform::CborDecoder decoder(table.reader, platform::CborLimits{4096, 256});
  auto decoded = decode_native_cells(decoder, header);
  if (!decoded) return std::unexpected(platform::cbor_decode_error_to_serialization_error(decoded.error()));
  --table.rows_remaining;
  if (!*decoded) return std::unexpected(CoreError::serialization("native row is not a record"));
  return std::move(**decoded);
}

Result<bool> next_native_row(NativeTableReader& table, const std::vector<std::string>& header,
                             std::vector<std::string>& cells) {
  if (table.rows_remaining == 0) {
    TARVIX_TRY(check_native_table_end(table));
    return false;
  }
  if (const auto used = plain_native_text_row(table.reader.buffered(), header, &cells)) {
    table.reader.drop_buffered(*used);
    --table.rows_remaining;
    return true;
  }
  cells = TARVIX_TRY(general_native_row(table, header));
  return true;
}

// Up to `most` rows into `batch`: a plain row as its bytes, checked as it is read, any other as its
// cells.
Result<bool> read_native_row_batch(NativeTableReader& table, const std::vector<std::string>& header,
                                   std::size_t most, TextRowBatch& batch) {
  while (batch.rows.size() < most) {
    if (table.rows_remaining == 0) {
      TARVIX_TRY(check_native_table_end(table));
      return true;
    }
    const std::span<const std::uint8_t> held = table.reader.buffered();
    if (const auto used = plain_native_text_row(held, header, nullptr)) {
      const std::size_t begin = batch.bytes.size();
      batch.bytes.insert(batch.bytes.end(), held.begin(), held.begin() + static_cast<std::ptrdiff_t>(*used));
      batch.rows.push_back({begin, batch.bytes.size(), TextRowBatch::kPlain});
      table.reader.drop_buffered(*used);
      --table.rows_remaining;
      continue;
    }
    std::vector<std::string> cells = TARVIX_TRY(general_native_row(table, header));
    batch.rows.push_back({0, 0, batch.cells.size()});
    batch.cells.push_back(std::move(cells));
  }
  return false;
}

std::optional<std::vector<std::string>> next_json_row(TableRowReader::JsonRows& rows,
                                                      const std::vector<std::string>& header) {
  if (rows.next >= rows.elements.size()) return std::nullopt;
  const JsonValue& element = rows.elements[rows.next++];
  std::vector<std::string> cells;
  cells.reserve(header.size());
  for (const auto& column : header) {
    const JsonValue* value = json_member(element, column);
    cells.push_back(value == nullptr ? std::string() : json_cell_text(*value));
  }
  return cells;
}

}  // namespace

Result<std::string> read_json_file_bytes(const platform::Location& path) {
  return platform::read_whole_file(path, platform::io_error_at_path);
}

Result<std::vector<JsonValue>> read_json_array_file(const platform::Location& path) {
  const std::string content = TARVIX_TRY(read_json_file_bytes(path));
  return json_array_elements(content);
}

Result<std::uint64_t> count_json_array_file_elements(const platform::Location& path) {
  if (auto file = platform::InputFile::open(path)) {
    if (const auto counted = count_json_array_in_windows(*file)) return *counted;
  }
  const std::string content = TARVIX_TRY(read_json_file_bytes(path));
  auto count = count_json_array(content);
  if (!count) return std::unexpected(platform::to_core_error(count.error()));
  return *count;
}

TableRowReader::TableRowReader(NativeTableReader table) : header_(table.columns), source_(std::move(table)) {}

TableRowReader::TableRowReader(std::vector<JsonValue> elements)
    : header_(json_header(elements)), source_(JsonRows{std::move(elements), 0}) {}

TableRowReader::TableRowReader(DelimitedRows rows) : header_(rows.header()), source_(std::move(rows)) {}

Result<TableRowReader> open_table_rows(const platform::Location& path) {
  const auto extension = platform::file_extension(path.path().native());
  if (extension == "tarvixt") return TableRowReader(TARVIX_TRY(open_native_table(path)));
  if (extension == "json") return TableRowReader(TARVIX_TRY(read_json_array_file(path)));
  return TableRowReader(TARVIX_TRY(DelimitedRows::open(path, extension)));
}

Result<platform::InputFile> open_table_file(const platform::Location& path) {
  auto file = platform::InputFile::open(path);
  if (!file) return std::unexpected(platform::io_error_to_serialization_error(file.error()));
  return std::move(*file);
}

Result<TableRowReader> open_table_rows_from_start(const platform::InputFile& file, const std::filesystem::path& name) {
  const auto extension = platform::file_extension(name.native());
  if (extension == "json") {
    const auto content = platform::read_whole_open_file(file);
    if (!content) return std::unexpected(CoreError::io(name.string(), content.error()));
    return TableRowReader(TARVIX_TRY(json_array_elements(*content)));
  }
  if (extension == "tarvixt") {
    auto from_start = file.duplicate_from_start();
    if (!from_start) return std::unexpected(platform::io_error_to_serialization_error(from_start.error()));
    return TableRowReader(TARVIX_TRY(open_native_table(std::move(*from_start))));
  }
  return TableRowReader(TARVIX_TRY(DelimitedRows::open(file, extension)));
}

Result<std::optional<std::vector<std::string>>> next_table_text_row(TableRowReader& reader) {
  if (auto* table = std::get_if<NativeTableReader>(&reader.source_)) {
    std::vector<std::string> cells;
    const auto read = next_native_row(*table, reader.header_, cells);
    if (!read) return std::unexpected(naming_failed_read(*table, read.error()));
    if (!*read) return std::nullopt;
    return cells;
  }
  if (auto* rows = std::get_if<TableRowReader::JsonRows>(&reader.source_)) return next_json_row(*rows, reader.header_);
  return std::get<DelimitedRows>(reader.source_).next();
}

Result<bool> read_text_row_batch(TableRowReader& reader, std::size_t most, TextRowBatch& batch) {
  batch.bytes.clear();
  batch.rows.clear();
  batch.cells.clear();
  if (auto* table = std::get_if<NativeTableReader>(&reader.source_)) {
    auto read = read_native_row_batch(*table, reader.header_, most, batch);
    if (!read) return std::unexpected(naming_failed_read(*table, read.error()));
    return read;
  }
  while (batch.rows.size() < most) {
    auto cells = TARVIX_TRY(next_table_text_row(reader));
    if (!cells) return true;
    batch.rows.push_back({0, 0, batch.cells.size()});
    batch.cells.push_back(std::move(*cells));
  }
  return false;
}

void text_row_batch_cells(const TextRowBatch& batch, std::size_t row, const std::vector<std::string>& header,
                          std::vector<std::string>& cells) {
  const TextRowBatch::Row& held = batch.rows[row];
  if (held.cells != TextRowBatch::kPlain) {
    cells = batch.cells[held.cells];
    return;
  }
  const std::span<const std::uint8_t> bytes(batch.bytes.data() + held.begin, held.end - held.begin);
  // The same bytes read the same way as when they were checked.
  if (!plain_native_text_row(bytes, header, &cells)) fault("a checked native row no longer reads");
}

std::string native_cell_text(const CborValue& value) {
  switch (value.kind()) {
    case CborValue::Kind::text: return value.string();
    case CborValue::Kind::null: return std::string();
    default: {
      std::string out;
      append_diagnostic(out, value);
      return out;
    }
  }
}

std::string json_cell_text(const JsonValue& value) {
  if (value.is_null()) return std::string();
  if (value.is_string()) return std::get<std::string>(value.data);
  return platform::json_value_text(value, platform::JsonWriterOptions{platform::JsonLayout::compact,
                                                                      JsonNumberStyle::generic},
                                   platform::JsonKeyOrder::sorted);
}

}  // namespace tarvix::core
