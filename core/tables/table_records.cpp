#include "core/tables/table_records.hpp"

#include <array>
#include <bit>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/native/delimited_rows.hpp"
#include "core/native/plain_row_bytes.hpp"
#include "platform/cbor.hpp"
#include "platform/codec_failure.hpp"
#include "platform/csv_fields.hpp"
#include "platform/file_read.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_record.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace tarvix::core {

using platform::CborDecodeError;
using platform::CborDecoder;
using platform::CborHead;
using platform::CborRead;

namespace {

// The value of each field met in one row; none while the row has not named the field.
using FieldSlots = std::vector<std::optional<TableValue>>;

std::optional<std::size_t> field_index(const TableRowSpec& spec, std::string_view key) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].key == key) return i;
  }
  return std::nullopt;
}

std::string duplicate_field_text(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// Settles the fields a row did not name, in declared order: the first required one is the key
// reported missing; the others are left absent or to their default.
std::expected<TableValues, std::string> settle_fields(const TableRowSpec& spec, FieldSlots& slots) {
  TableValues values;
  values.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i] && spec.fields[i].presence == TableFieldPresence::required) {
      return std::unexpected(fmt::format("missing field `{}`", spec.fields[i].key));
    }
    values.push_back(slots[i] ? std::move(*slots[i]) : TableValue{});
  }
  return values;
}

// ---- Native rows ----

CborRead<CborHead> past_tags(CborDecoder& decoder, CborHead head) {
  while (head.kind == CborHead::Kind::tag) head = TARVIX_TRY(decoder.pull());
  return head;
}

// The magnitude of a bignum's bytes: leading zero bytes are ignored, more than 16 others fail.
CborRead<unsigned __int128> bignum_magnitude(CborDecoder& decoder) {
  const CborHead head = TARVIX_TRY(decoder.pull());
  if (head.kind != CborHead::Kind::bytes) return std::unexpected(platform::cbor_invalid_type(head, "bytes"));
  const std::string bytes = TARVIX_TRY(decoder.read_bytes(head));
  unsigned __int128 value = 0;
  std::size_t significant = 0;
  for (const unsigned char byte : bytes) {
    if (significant == 0 && byte == 0) continue;
    if (++significant > 16) return std::unexpected(CborDecodeError::semantic("bigint too large"));
    value = (value << 8) | byte;
  }
  return value;
}

// An unsigned integer no larger than `max`: a CBOR integer or a bignum, after any tags.
CborRead<std::uint64_t> read_native_unsigned(CborDecoder& decoder, CborHead head, std::uint64_t max,
                                             std::string_view width_name) {
  unsigned __int128 value = 0;
  bool negative = false;
  while (true) {
    if (head.kind == CborHead::Kind::unsigned_integer) {
      value = head.argument;
    } else if (head.kind == CborHead::Kind::negative_integer) {
      negative = true;
    } else if (head.kind == CborHead::Kind::tag && (head.argument == 2 || head.argument == 3)) {
      value = TARVIX_TRY(bignum_magnitude(decoder));
      negative = head.argument == 3;
    } else if (head.kind == CborHead::Kind::tag) {
      head = TARVIX_TRY(decoder.pull());
      continue;
    } else {
      return std::unexpected(platform::cbor_invalid_type(head, "integer"));
    }
    break;
  }
  if (negative) return std::unexpected(CborDecodeError::semantic("unexpected negative integer"));
  if (value > std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(CborDecodeError::semantic("integer too large"));
  }
  const auto narrow = static_cast<std::uint64_t>(value);
  if (narrow > max) {
    return std::unexpected(
        CborDecodeError::semantic(fmt::format("invalid value: integer `{}`, expected {}", narrow, width_name)));
  }
  return narrow;
}

CborRead<TableValue> read_native_value(CborDecoder& decoder, TableFieldKind kind) {
  const std::uint64_t offset = decoder.offset();
  CborHead head = TARVIX_TRY(decoder.pull());
  const bool optional = kind == TableFieldKind::optional_text || kind == TableFieldKind::optional_number;
  if (optional && (head.kind == CborHead::Kind::null || head.kind == CborHead::Kind::undefined)) return TableValue{};
  switch (kind) {
    case TableFieldKind::unsigned64:
      return TableValue(TARVIX_TRY(read_native_unsigned(decoder, head, std::numeric_limits<std::uint64_t>::max(), "u64")));
    case TableFieldKind::unsigned16:
      return TableValue(TARVIX_TRY(read_native_unsigned(decoder, head, std::numeric_limits<std::uint16_t>::max(), "u16")));
    default: break;
  }
  if (head.kind == CborHead::Kind::tag) head = TARVIX_TRY(past_tags(decoder, head));
  switch (kind) {
    case TableFieldKind::text:
    case TableFieldKind::optional_text:
      if (head.kind != CborHead::Kind::text) return std::unexpected(platform::cbor_invalid_type(head, "string"));
      return TableValue(TARVIX_TRY(decoder.read_text(head)));
    case TableFieldKind::number:
    case TableFieldKind::optional_number:
      if (head.kind != CborHead::Kind::float_value) return std::unexpected(platform::cbor_invalid_type(head, "float"));
      return TableValue(head.float_value);
    case TableFieldKind::flag:
      if (head.kind != CborHead::Kind::boolean) return std::unexpected(CborDecodeError::semantic_at(offset, "expected bool"));
      return TableValue(head.argument != 0);
    default: break;
  }
  fault("a table field kind without a native reader");
}

// One row: a map whose keys name fields; the values of other keys are skipped whatever they hold.
CborRead<TableValues> decode_native_row(CborDecoder& decoder, const TableRowSpec& spec) {
  const CborHead map = TARVIX_TRY(decoder.pull_skipping_tags());
  if (map.kind != CborHead::Kind::map) return std::unexpected(platform::cbor_invalid_type(map, "map"));
  const auto level = TARVIX_TRY(platform::CborNestingLevel::enter(decoder));
  FieldSlots slots(spec.fields.size());
  for (std::uint64_t entry = 0; map.indefinite || entry < map.argument; ++entry) {
    CborHead key_head = TARVIX_TRY(decoder.pull());
    if (map.indefinite && key_head.kind == CborHead::Kind::break_code) break;
    if (key_head.kind == CborHead::Kind::tag) key_head = TARVIX_TRY(past_tags(decoder, key_head));
    const std::string key = TARVIX_TRY(decoder.read_key(key_head));
    const auto index = field_index(spec, key);
    if (!index) {
      TARVIX_TRY(decoder.skip_item());
      continue;
    }
    // Refused before the value is looked at.
    if (slots[*index]) return std::unexpected(CborDecodeError::semantic(duplicate_field_text(key)));
    slots[*index] = TARVIX_TRY(read_native_value(decoder, spec.fields[*index].kind));
  }
  auto values = settle_fields(spec, slots);
  if (!values) return std::unexpected(CborDecodeError::semantic(std::move(values).error()));
  return std::move(*values);
}

// ---- Native rows of the plain shape, read from the bytes the reader holds ----

// The value of a named field when it is of a plain form the general reader takes without fault: an
// unsigned integer within the field's width, a double, a boolean, a definite UTF-8 text, or null or
// undefined for an optional field. None for anything else.
std::optional<TableValue> plain_field_value(PlainRowBytes& bytes, TableFieldKind kind) {
  const auto head = bytes.head();
  if (!head) return std::nullopt;
  const bool simple = head->major == kMajorSimple;
  const bool optional = kind == TableFieldKind::optional_text || kind == TableFieldKind::optional_number;
  if (optional && simple && (head->additional == kNull || head->additional == kUndefined)) return TableValue{};
  switch (kind) {
    case TableFieldKind::unsigned64:
    case TableFieldKind::unsigned16:
      if (head->major != kMajorUnsigned) return std::nullopt;
      if (kind == TableFieldKind::unsigned16 && head->argument > std::numeric_limits<std::uint16_t>::max())
        return std::nullopt;
      return TableValue(head->argument);
    case TableFieldKind::text:
    case TableFieldKind::optional_text: {
      if (head->major != kMajorText) return std::nullopt;
      const auto text = bytes.take(head->argument);
      if (!text || !is_valid_utf8(*text)) return std::nullopt;
      return TableValue(std::string(*text));
    }
    case TableFieldKind::number:
    case TableFieldKind::optional_number:
      // Half and single widths are left to the general reader, which widens them.
      if (!simple || head->additional != kDouble) return std::nullopt;
      return TableValue(std::bit_cast<double>(head->argument));
    case TableFieldKind::flag:
      if (!simple || (head->additional != kFalse && head->additional != kTrue)) return std::nullopt;
      return TableValue(head->additional == kTrue);
  }
  return std::nullopt;
}

// Steps over the value of a key that names no field when it is a plain item the general reader steps
// over without fault: an integer, a definite byte or text string (unchecked, as skipping leaves it),
// or a simple value or float. False for anything else.
bool skip_plain_value(PlainRowBytes& bytes) {
  const auto head = bytes.head();
  if (!head) return false;
  if (head->major == kMajorUnsigned || head->major == kMajorNegative) return true;
  if (head->major == kMajorBytes || head->major == kMajorText) return bytes.take(head->argument).has_value();
  // A two-byte simple value below 32 is malformed.
  return head->major == kMajorSimple && !(head->additional == kOneByteSimple && head->argument < 32);
}

// One row read straight from `held`, the bytes the reader holds, when it has the plain shape: a map,
// definite or ended by a break, whose keys are definite texts, each value plain (above), every required
// field named once. Gives the values and the bytes used, or none having used nothing: for any other
// row, one that runs past the bytes held, and every row the general reader would refuse, which is then
// left to it. The values are those the general reader gives for the same bytes.
std::optional<TableValues> plain_native_row(std::span<const std::uint8_t> held, const TableRowSpec& spec,
                                            std::size_t& used) {
  // The fields named so far, one bit each: a row type of more fields is left to the general reader.
  if (spec.fields.size() > 64) return std::nullopt;
  std::uint64_t named = 0;
  PlainRowBytes bytes(held);
  bool ended_by_break = false;
  const auto map = bytes.map_head(ended_by_break);
  if (!map) return std::nullopt;
  TableValues values(spec.fields.size());
  for (std::uint64_t entry = 0; ended_by_break || entry < map->argument; ++entry) {
    if (ended_by_break && bytes.take_break()) break;
    const auto key_head = bytes.head();
    if (!key_head || key_head->major != kMajorText) return std::nullopt;
    const auto key = bytes.take(key_head->argument);
    if (!key) return std::nullopt;
    const auto index = field_index(spec, *key);
    if (!index) {
      // The general reader checks a key it reads as text and bounds its length.
      if (key->size() > 4096 || !is_valid_utf8(*key) || !skip_plain_value(bytes)) return std::nullopt;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << *index;
    if ((named & bit) != 0) return std::nullopt;
    auto value = plain_field_value(bytes, spec.fields[*index].kind);
    if (!value) return std::nullopt;
    values[*index] = std::move(*value);
    named |= bit;
  }
  for (std::size_t i = 0; i < spec.fields.size(); ++i)
    if ((named >> i & 1) == 0 && spec.fields[i].presence == TableFieldPresence::required) return std::nullopt;
  used = bytes.used(held);
  return values;
}

// ---- JSON rows ----

platform::JsonResult<TableValue> read_json_field(platform::ValueSource& source, TableFieldKind kind) {
  switch (kind) {
    case TableFieldKind::text: return TableValue(TARVIX_TRY(platform::read_string(source)));
    case TableFieldKind::optional_text:
      if (TARVIX_TRY(source.read_null())) return TableValue{};
      return TableValue(TARVIX_TRY(platform::read_string(source)));
    case TableFieldKind::number: return TableValue(TARVIX_TRY(platform::read_f64(source)));
    case TableFieldKind::optional_number:
      if (TARVIX_TRY(source.read_null())) return TableValue{};
      return TableValue(TARVIX_TRY(platform::read_f64(source)));
    case TableFieldKind::flag: return TableValue(TARVIX_TRY(platform::read_bool(source)));
    case TableFieldKind::unsigned64: return TableValue(TARVIX_TRY(platform::read_u64(source)));
    case TableFieldKind::unsigned16: return TableValue(std::uint64_t{TARVIX_TRY(platform::read_u16(source))});
  }
  fault("a table field kind without a JSON reader");
}

platform::FieldPresence json_presence(TableFieldPresence presence) {
  switch (presence) {
    case TableFieldPresence::required: return platform::FieldPresence::required;
    case TableFieldPresence::optional: return platform::FieldPresence::optional;
    case TableFieldPresence::defaulted: return platform::FieldPresence::defaulted;
  }
  fault("an unknown table field presence");
}

// ---- Delimited rows ----

std::expected<TableValue, platform::CsvCellError> read_text_cell(std::optional<std::string_view> cell,
                                                                 TableFieldKind kind) {
  const bool optional = kind == TableFieldKind::optional_text || kind == TableFieldKind::optional_number;
  if (optional && (!cell || cell->empty())) return TableValue{};
  if (!cell) return std::unexpected(platform::CsvCellError{"expected field, but got end of row", false});
  switch (kind) {
    case TableFieldKind::text:
    case TableFieldKind::optional_text: return TableValue(std::string(*cell));
    case TableFieldKind::number:
    case TableFieldKind::optional_number: return TableValue(TARVIX_TRY(platform::csv_f64_cell(*cell)));
    case TableFieldKind::flag: return TableValue(TARVIX_TRY(platform::csv_bool_cell(*cell)));
    case TableFieldKind::unsigned64: return TableValue(TARVIX_TRY(platform::csv_u64_cell(*cell)));
    case TableFieldKind::unsigned16: return TableValue(std::uint64_t{TARVIX_TRY(platform::csv_u16_cell(*cell))});
  }
  fault("a table field kind without a cell reader");
}

Result<void> read_native_table(const platform::Location& path, const TableRowSpec& spec,
                               const std::function<void(TableValues&)>& append) {
  NativeTableReader table = TARVIX_TRY(open_native_table(path));
  while (true) {
    auto values = next_native_table_values(table, spec);
    if (!values) return std::unexpected(naming_failed_read(table, values.error()));
    if (!*values) return {};
    append(**values);
  }
}

Result<void> read_delimited_table(const platform::Location& path, std::optional<std::string_view> extension,
                                  const TableRowSpec& spec, const std::function<void(TableValues&)>& append) {
  DelimitedRows rows = TARVIX_TRY(DelimitedRows::open(path, extension));
  const std::vector<std::string> header = rows.header();
  while (const auto cells = TARVIX_TRY(rows.next())) {
    auto values = decode_text_table_values(*cells, rows.position(), header, spec);
    if (!values) return std::unexpected(platform::csv_error_to_serialization_error(values.error()));
    append(*values);
  }
  return {};
}

}  // namespace

Result<std::optional<TableValues>> next_native_table_values(NativeTableReader& table, const TableRowSpec& spec) {
  if (table.rows_remaining == 0) {
    TARVIX_TRY(check_native_table_end(table));
    return std::nullopt;
  }
  std::size_t used = 0;
  if (auto plain = plain_native_row(table.reader.buffered(), spec, used)) {
    table.reader.drop_buffered(used);
    --table.rows_remaining;
    return plain;
  }
  CborDecoder decoder(table.reader, platform::CborLimits{4096, 256});
  auto values = decode_native_row(decoder, spec);
  if (!values) return std::unexpected(platform::cbor_decode_error_to_serialization_error(values.error()));
  --table.rows_remaining;
  return std::move(*values);
}

Result<std::vector<TableValues>> read_json_table_values(const platform::Location& path, const TableRowSpec& spec) {
  const std::string text = TARVIX_TRY(platform::read_whole_file(path, platform::io_error_at_path));
  return read_json_table_values_from_text(text, spec);
}

Result<std::vector<TableValues>> read_json_table_values_from_text(std::string_view text, const TableRowSpec& spec) {
  std::vector<platform::FieldInfo> fields;
  for (const TableFieldSpec& field : spec.fields) fields.push_back({field.key, json_presence(field.presence)});
  const std::string expecting = platform::struct_expecting(spec.name);

  std::vector<TableValues> rows;
  const auto read_row = [&](platform::ValueSource& element) -> platform::JsonResult<void> {
    FieldSlots slots(spec.fields.size());
    TARVIX_TRY(platform::read_record_fields(
        element, expecting, fields, [&](std::size_t index, platform::ValueSource& value) -> platform::JsonResult<void> {
          slots[index] = TARVIX_TRY(read_json_field(value, spec.fields[index].kind));
          return {};
        }));
    // Every required field was named: the record reader checks that in both forms.
    rows.push_back(*settle_fields(spec, slots));
    return {};
  };
  // Positions count as a reader pulling bytes from the file would count them.
  const auto parsed = platform::read_json_document(
      text, [&](platform::ValueSource& source) { return platform::read_sequence(source, read_row); },
      platform::JsonPositionMode::stream);
  if (!parsed) return std::unexpected(platform::to_core_error(parsed.error()));
  return rows;
}

std::expected<TableValues, platform::CsvError> decode_text_table_values(std::span<const std::string> cells,
                                                                        const std::optional<platform::CsvPosition>& position,
                                                                        std::span<const std::string> header,
                                                                        const TableRowSpec& spec) {
  FieldSlots slots(spec.fields.size());
  for (std::size_t column = 0; column < header.size(); ++column) {
    const std::optional<std::string_view> cell =
        column < cells.size() ? std::optional<std::string_view>(cells[column]) : std::nullopt;
    const auto index = field_index(spec, header[column]);
    if (!index && cell) continue;
    if (!index) {
      return std::unexpected(platform::CsvError::deserialize(position, std::nullopt, "expected field, but got end of row"));
    }
    if (slots[*index]) {
      return std::unexpected(platform::CsvError::deserialize(position, std::nullopt, duplicate_field_text(header[column])));
    }
    auto value = read_text_cell(cell, spec.fields[*index].kind);
    if (!value) {
      std::optional<std::size_t> field;
      if (value.error().names_field) field = column;
      return std::unexpected(platform::CsvError::deserialize(position, field, std::move(value.error().text)));
    }
    slots[*index] = std::move(*value);
  }
  auto values = settle_fields(spec, slots);
  if (!values) return std::unexpected(platform::CsvError::deserialize(position, std::nullopt, std::move(values).error()));
  return std::move(*values);
}

Result<void> read_table_values(const platform::Location& path, const TableRowSpec& spec,
                               const std::function<void(TableValues&)>& append) {
  const auto extension = platform::file_extension(path.path().native());
  if (extension == "tarvixt") return read_native_table(path, spec, append);
  if (extension == "json") {
    std::vector<TableValues> rows = TARVIX_TRY(read_json_table_values(path, spec));
    for (TableValues& values : rows) append(values);
    return {};
  }
  return read_delimited_table(path, extension, spec, append);
}

}  // namespace tarvix::core
