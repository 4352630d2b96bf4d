// Typed reading of records, enumerations and primitive values with the messages users of the JSON
// files know ("missing field `x`", "duplicate field `x`", "invalid length 2, expected struct PlateKey
// with 5 elements", "unknown variant `x`, expected `a` or `b`", "invalid type: ..., expected ...").
//
// A record is described once by a field table (names in declaration order, a reader per field, and
// whether the field may be left out); the table reads from any `ValueSource`:
//   - `StreamedJsonSource`: straight from a JsonReader; every failure carries its position;
//   - `BufferedJsonSource`: from a JsonValue already in memory; failures carry no position.
// Another format supplies its own ValueSource and reuses the same tables.
//
// Both forms of a record are accepted: the map form (keys in any order, unknown keys skipped whatever
// their value, a repeated known key refused when it is met again, the first missing required field
// reported in declaration order) and the sequence form (values in field order; left-out trailing
// values take their defaults where the field has one). Enumerations are a name or a map with a single
// entry whose key is the name.
// Thread-safety: sources are single-threaded state; field tables are immutable once built and may be
// shared by any number of readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_reader.hpp"
#include "platform/json_value.hpp"

namespace tarvix::platform {

enum class CompoundForm : std::uint8_t { map, sequence };
enum class EnumForm : std::uint8_t { name, single_entry_map };

// One value to be read, wherever it comes from. Every call reads or steps over the value the source
// stands at; compound values are walked with begin/next/end calls.
class ValueSource {
 public:
  virtual ~ValueSource() = default;

  virtual JsonResult<bool> read_bool() = 0;
  virtual JsonResult<std::string> read_string() = 0;
  // Any number; another kind of value fails as an invalid type naming `expected`.
  virtual JsonResult<JsonNumber> read_number(std::string_view expected) = 0;
  virtual JsonResult<unsigned __int128> read_u128() = 0;
  // True when the value is null (and consumed it); false leaves a present value to be read.
  virtual JsonResult<bool> read_null() = 0;
  virtual JsonResult<void> skip() = 0;
  // The whole value held in memory, for a record whose reading depends on a member that may come
  // after the others. A source that has no JSON form of its values refuses.
  virtual JsonResult<JsonValue> read_value();

  // A map or sequence (as allowed); another kind of value fails as an invalid type naming `expected`.
  virtual JsonResult<CompoundForm> begin_compound(std::string_view expected, bool map_allowed, bool sequence_allowed) = 0;
  // Map form: the next key (absent at the end); then begin_member_value before the member's value.
  virtual JsonResult<std::optional<std::string>> next_key() = 0;
  virtual JsonResult<void> begin_member_value() = 0;
  // Sequence form: whether another element follows; the source then stands at it.
  virtual JsonResult<bool> next_element() = 0;
  // Closes the compound whether or not its contents read well; the first failure wins.
  virtual JsonResult<void> end_compound(CompoundForm form, JsonResult<void> contents) = 0;

  virtual JsonResult<EnumForm> begin_enum() = 0;
  virtual JsonResult<std::string> read_variant_name() = 0;
  virtual JsonResult<void> begin_variant_payload(EnumForm form) = 0;
  // The payload of a variant without data given in the single-entry form.
  virtual JsonResult<void> read_unit_payload() = 0;
  virtual JsonResult<void> end_enum(EnumForm form, JsonResult<void> contents) = 0;

  // Gives an error found by the caller's own check the position the source stands at (where the
  // source has positions).
  virtual JsonError locate(JsonError error) const = 0;

  // The reader under a source that reads straight from JSON text, for a caller that tries the
  // reader's plain readings before the general one; null for any other source.
  virtual JsonReader* streamed_reader() { return nullptr; }
};

class StreamedJsonSource final : public ValueSource {
 public:
  explicit StreamedJsonSource(JsonReader& reader) : reader_(reader) {}

  JsonResult<bool> read_bool() override;
  JsonResult<std::string> read_string() override;
  JsonResult<JsonNumber> read_number(std::string_view expected) override;
  JsonResult<unsigned __int128> read_u128() override;
  JsonResult<bool> read_null() override;
  JsonResult<void> skip() override;
  JsonResult<JsonValue> read_value() override { return reader_.read_value(); }
  JsonResult<CompoundForm> begin_compound(std::string_view expected, bool map_allowed, bool sequence_allowed) override;
  JsonResult<std::optional<std::string>> next_key() override;
  JsonResult<void> begin_member_value() override;
  JsonResult<bool> next_element() override;
  JsonResult<void> end_compound(CompoundForm form, JsonResult<void> contents) override;
  JsonResult<EnumForm> begin_enum() override;
  JsonResult<std::string> read_variant_name() override;
  JsonResult<void> begin_variant_payload(EnumForm form) override;
  JsonResult<void> read_unit_payload() override;
  JsonResult<void> end_enum(EnumForm form, JsonResult<void> contents) override;
  JsonError locate(JsonError error) const override { return reader_.locate(std::move(error)); }
  JsonReader* streamed_reader() override { return &reader_; }

 private:
  JsonReader& reader_;
  std::vector<bool> first_;  // per open compound: no element or key read yet
};

// Two kinds of in-memory value, which differ in two small points of what they accept:
//   - `tagged_content`: the members of an internally tagged record read from a stream; an empty map
//     also stands for the payload of a variant without data, and a sequence longer than the record
//     fails with "invalid length {n}, expected {m} elements in sequence";
//   - `value`: a parsed JsonValue; only null is such a payload, and a longer sequence fails with
//     "invalid length {n}, expected fewer elements in array".
enum class BufferedFlavor : std::uint8_t { tagged_content, value };

class BufferedJsonSource final : public ValueSource {
 public:
  BufferedJsonSource(const JsonValue& value, BufferedFlavor flavor) : current_(&value), flavor_(flavor) {}

  JsonResult<bool> read_bool() override;
  JsonResult<std::string> read_string() override;
  JsonResult<JsonNumber> read_number(std::string_view expected) override;
  JsonResult<unsigned __int128> read_u128() override;
  JsonResult<bool> read_null() override;
  JsonResult<void> skip() override { return {}; }
  JsonResult<JsonValue> read_value() override { return *current_; }
  JsonResult<CompoundForm> begin_compound(std::string_view expected, bool map_allowed, bool sequence_allowed) override;
  JsonResult<std::optional<std::string>> next_key() override;
  JsonResult<void> begin_member_value() override { return {}; }
  JsonResult<bool> next_element() override;
  JsonResult<void> end_compound(CompoundForm form, JsonResult<void> contents) override;
  JsonResult<EnumForm> begin_enum() override;
  JsonResult<std::string> read_variant_name() override;
  JsonResult<void> begin_variant_payload(EnumForm) override { return {}; }
  JsonResult<void> read_unit_payload() override;
  JsonResult<void> end_enum(EnumForm form, JsonResult<void> contents) override;
  JsonError locate(JsonError error) const override { return error; }

 private:
  struct Frame {
    const JsonValue* container;
    std::size_t next;
  };
  const JsonValue* current_;
  BufferedFlavor flavor_;
  std::vector<Frame> frames_;
};

// ---- Primitive readers ------------------------------------------------------------------------

JsonResult<bool> read_bool(ValueSource& source);
JsonResult<std::string> read_string(ValueSource& source);
// Unsigned and signed integers accept integer tokens only, within range: a fraction or an exponent
// ("2.0") is an invalid type, a negative or too large integer an invalid value.
JsonResult<std::uint8_t> read_u8(ValueSource& source);
JsonResult<std::uint16_t> read_u16(ValueSource& source);
JsonResult<std::uint32_t> read_u32(ValueSource& source);
JsonResult<std::uint64_t> read_u64(ValueSource& source);
JsonResult<std::uint64_t> read_usize(ValueSource& source);
JsonResult<std::int64_t> read_i64(ValueSource& source);
JsonResult<unsigned __int128> read_u128(ValueSource& source);
// Any number; an integer token reads as the nearest double.
JsonResult<double> read_f64(ValueSource& source);

// Null (and, in the map form of a record, a left-out key) is absent.
template <auto Reader>
auto read_optional(ValueSource& source) -> JsonResult<std::optional<typename decltype(Reader(source))::value_type>> {
  if (TARVIX_TRY(source.read_null())) return std::nullopt;
  // Through the value: an expected<bool> would not convert to an expected<optional<bool>>.
  return TARVIX_TRY(Reader(source));
}

// ---- Records ----------------------------------------------------------------------------------

enum class FieldPresence : std::uint8_t {
  required,   // must be given in both forms
  optional,   // may be left out of the map form (absent); must stand in the sequence form
  defaulted,  // may be left out of both forms; keeps the value the record started with
};

struct FieldInfo {
  std::string_view name;
  FieldPresence presence;
};

// "struct PlateKey", "struct variant StoredDataset::Imported": how messages name a record.
std::string struct_expecting(std::string_view name);
std::string struct_variant_expecting(std::string_view enum_name, std::string_view variant);

// What the map form does with a key that names no field: skip it with its value, or refuse it with
// "unknown field `x`, expected one of `a`, `b`, `c`" when the key is met.
enum class UnknownFields : std::uint8_t { skip, refuse };

// The engine behind RecordFields: reads one record in either form, calling `read_field` with the
// index of each field met.
using FieldReadFunction = std::function<JsonResult<void>(std::size_t, ValueSource&)>;
JsonResult<void> read_record_fields(ValueSource& source, std::string_view expecting, std::span<const FieldInfo> fields,
                                    const FieldReadFunction& read_field, UnknownFields unknown = UnknownFields::skip);

template <typename Record>
class RecordFields {
 public:
  using Reader = std::function<JsonResult<void>(ValueSource&, Record&)>;

  // `expecting` is the record's name as messages give it (struct_expecting / struct_variant_expecting).
  explicit RecordFields(std::string expecting) : expecting_(std::move(expecting)) {}

  template <typename T, typename Read>
  RecordFields&& field(std::string_view name, T Record::*member, Read read,
                       FieldPresence presence = FieldPresence::required) && {
    return std::move(*this).field_with(name, presence, [member, read](ValueSource& source, Record& record) -> JsonResult<void> {
      record.*member = TARVIX_TRY(read(source));
      return {};
    });
  }
  RecordFields&& field_with(std::string_view name, FieldPresence presence, Reader reader) && {
    infos_.push_back({name, presence});
    readers_.push_back(std::move(reader));
    return std::move(*this);
  }
  RecordFields&& refuse_unknown_fields() && {
    unknown_ = UnknownFields::refuse;
    return std::move(*this);
  }

  // Reads into `record`, whose values stand for the defaults of fields left out.
  JsonResult<void> read_into(ValueSource& source, Record& record) const {
    return read_record_fields(
        source, expecting_, infos_,
        [&](std::size_t index, ValueSource& field_source) { return readers_[index](field_source, record); }, unknown_);
  }
  JsonResult<Record> read(ValueSource& source, Record defaults = {}) const {
    TARVIX_TRY(read_into(source, defaults));
    return defaults;
  }

 private:
  std::string expecting_;
  std::vector<FieldInfo> infos_;
  std::vector<Reader> readers_;
  UnknownFields unknown_ = UnknownFields::skip;
};

// ---- Sequences --------------------------------------------------------------------------------

// Calls `read_element` for each element of a sequence ("invalid type: map, expected a sequence").
JsonResult<void> read_sequence(ValueSource& source, const std::function<JsonResult<void>(ValueSource&)>& read_element);

template <auto Reader>
auto read_vector(ValueSource& source) -> JsonResult<std::vector<typename decltype(Reader(source))::value_type>> {
  std::vector<typename decltype(Reader(source))::value_type> values;
  TARVIX_TRY(read_sequence(source, [&](ValueSource& element) -> JsonResult<void> {
    values.push_back(TARVIX_TRY(Reader(element)));
    return {};
  }));
  return values;
}

// ---- Enumerations -----------------------------------------------------------------------------

// The names a message says it expected: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names_text(std::span<const std::string_view> names);

// "unknown variant `{text}`, expected {list}": "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
JsonError unknown_variant_error(std::string_view text, std::span<const std::string_view> names);

struct VariantInfo {
  std::string_view name;
  bool carries_data;
};

// Reads an enumeration value; returns the index of its variant. A variant that carries data is read
// by `read_payload` from the single-entry form; its name alone fails with "invalid type: unit
// variant, expected newtype variant".
JsonResult<std::size_t> read_enum(ValueSource& source, std::span<const VariantInfo> variants,
                                  const std::function<JsonResult<void>(std::size_t, ValueSource&)>& read_payload);
// An enumeration whose values carry no data.
JsonResult<std::size_t> read_unit_enum(ValueSource& source, std::span<const std::string_view> names);

// ---- Documents --------------------------------------------------------------------------------

// Reads one value from a whole text with `read`, then refuses anything but whitespace after it.
JsonResult<void> read_json_document(std::string_view text, const std::function<JsonResult<void>(ValueSource&)>& read,
                                    JsonPositionMode mode = JsonPositionMode::text);

template <typename T>
JsonResult<T> read_json_text(std::string_view text, JsonResult<T> (*read)(ValueSource&),
                             JsonPositionMode mode = JsonPositionMode::text) {
  std::optional<T> value;
  TARVIX_TRY(read_json_document(
      text,
      [&](ValueSource& source) -> JsonResult<void> {
        value = TARVIX_TRY(read(source));
        return {};
      },
      mode));
  return *std::move(value);
}

// Reads a value already parsed into memory; failures carry no position.
template <typename T>
JsonResult<T> read_json_value(const JsonValue& value, JsonResult<T> (*read)(ValueSource&),
                              BufferedFlavor flavor = BufferedFlavor::value) {
  BufferedJsonSource source(value, flavor);
  return read(source);
}

// An internally tagged record read from a stream: the tag key's variant, and every other member held
// in memory (an object), or, for the sequence form, the elements after the tag (an array). The record
// itself is then read from `content` with a BufferedJsonSource of the `tagged_content` flavor.
struct TaggedContent {
  std::size_t variant;
  JsonValue content;
};
// `expecting` names the whole record ("internally tagged enum StoredDataset").
JsonResult<TaggedContent> read_internally_tagged(JsonReader& reader, std::string_view expecting, std::string_view tag,
                                                 std::span<const std::string_view> variants);

}  // namespace tarvix::platform
