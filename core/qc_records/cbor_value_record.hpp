// Decoding records from one CBOR item already held in memory (a component value that came before its
// state). This road is more lenient than the stream: a record is a map or an array of its fields in
// declaration order, a map key names a field by text, byte string or field index, a number may be an
// integer, and an enumeration is a name or a map of one entry whose key names the variant. Its
// messages differ from the stream's ("expected a boolean", "expected a sequence", texts quoted in full).
// Lists grow as their elements are decoded, never from a declared length.
// Thread-safety: stateless helpers over values owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cbor.hpp"
#include "platform/cbor_record.hpp"

namespace tarvix::core::value_record {

using platform::cbor_record::FieldSet;
using platform::CborDecodeError;
using platform::CborRead;
using platform::CborValue;

// How messages name a value: "integer `5`", "floating point `2.0`", "string \"x\"", "byte array",
// "boolean `true`", "sequence", "map", "null", "simple".
std::string describe_value(const CborValue& value);
// "invalid type: {described value}, expected {expected}".
CborDecodeError invalid_type(const CborValue& value, std::string_view expected);
// The item inside any tags in front of it.
CborValue untagged(CborValue value);

struct RecordShape {
  std::string_view name;                     // as messages name it: "struct PlateKey"
  std::span<const std::string_view> fields;  // declaration order; a field's position is its index
  // An array of fewer elements fails with "invalid length {n}, expected {name} with {fields} elements".
  std::size_t minimum_elements;
};

// The field a map key names: a text or byte string equal to a field's name, or an unsigned integer
// that is a field's index; none for a key to skip. A repeated field fails with "duplicate field `x`",
// a key of another kind with "invalid type: {}, expected field identifier".
CborRead<std::optional<std::size_t>> claim_key(FieldSet& fields, const CborValue& key);
// "invalid length {n}, expected {name} with {N} elements" or "invalid length {n}, expected {N}
// elements in sequence", for an array form that is too short or too long.
CborDecodeError short_record(std::size_t length, const RecordShape& shape);
CborDecodeError long_record(std::size_t length, const RecordShape& shape);

// Reads a record in map form or array form; read_field(index, value) decodes one field's value.
// Elements of an array are fields in order: too few fail after the ones present were decoded, too
// many after all fields were. Any other item fails with "invalid type: {}, expected {name}". The
// caller checks the required fields with `fields.require`.
template <typename ReadField>
CborRead<void> read_record(CborValue value, const RecordShape& shape, FieldSet& fields, ReadField&& read_field) {
  value = untagged(std::move(value));
  if (value.kind() == CborValue::Kind::map) {
    for (auto& entry : value.entries()) {
      auto field = claim_key(fields, entry.key);
      if (!field) return std::unexpected(field.error());
      if (!*field) continue;
      if (auto read = read_field(**field, std::move(entry.value)); !read) return read;
    }
    return {};
  }
  if (value.kind() != CborValue::Kind::array) return std::unexpected(invalid_type(value, shape.name));
  auto& items = value.items();
  for (std::size_t index = 0; index < items.size() && index < shape.fields.size(); ++index) {
    if (auto claimed = fields.claim_index(index); !claimed) return std::unexpected(claimed.error());
    if (auto read = read_field(index, std::move(items[index])); !read) return read;
  }
  if (items.size() < shape.minimum_elements) return std::unexpected(short_record(items.size(), shape));
  if (items.size() > shape.fields.size()) return std::unexpected(long_record(items.size(), shape));
  return {};
}

// An unsigned integer ("invalid value: integer `-1`, expected u64" for a negative one, "invalid type:
// {}, expected u64" for another kind).
CborRead<std::uint64_t> read_count(CborValue value);
// An unsigned integer below 2^bits; larger or negative ones fail with "invalid value: integer `{}`,
// expected u{bits}".
CborRead<std::uint64_t> read_narrow_count(CborValue value, unsigned bits);
// A float, or an integer converted to the nearest float ("invalid type: {}, expected f64").
CborRead<double> read_number(CborValue value);
// Null is absent; otherwise as read_number.
CborRead<std::optional<double>> read_optional_number(CborValue value);
// A boolean ("invalid type: {}, expected a boolean"; integers are no flags).
CborRead<bool> read_flag(CborValue value);
// A text, or a byte string holding UTF-8 ("invalid value: byte array, expected {expected}" when it does
// not; "invalid type: {}, expected {expected}" for another kind).
CborRead<std::string> read_string(CborValue value, std::string_view expected = "a string");
// Null is absent; otherwise as read_string.
CborRead<std::optional<std::string>> read_optional_string(CborValue value, std::string_view expected = "a string");
// An enumeration value: a variant name (text), or a map of one entry whose key is the name (text or
// byte string) or the variant's index and whose value is an empty map. Gives the variant's index.
CborRead<std::size_t> read_variant(CborValue value, std::span<const std::string_view> names);

// An array ("invalid type: {}, expected a sequence"); read_item(element) decodes each element in
// order and the first failure ends the list.
template <typename ReadItem>
auto read_list(CborValue value, ReadItem&& read_item)
    -> CborRead<std::vector<typename decltype(read_item(std::declval<CborValue>()))::value_type>> {
  value = untagged(std::move(value));
  if (value.kind() != CborValue::Kind::array) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<typename decltype(read_item(std::declval<CborValue>()))::value_type> items;
  for (auto& element : value.items()) {
    auto item = read_item(std::move(element));
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

// Null is absent; any other value is decoded by `reader`.
template <typename Reader>
auto read_optional(CborValue value, Reader&& reader)
    -> CborRead<std::optional<typename decltype(reader(std::declval<CborValue>()))::value_type>> {
  using Value = typename decltype(reader(std::declval<CborValue>()))::value_type;
  value = untagged(std::move(value));
  if (value.kind() == CborValue::Kind::null || value.kind() == CborValue::Kind::undefined)
    return std::optional<Value>();
  auto read = reader(std::move(value));
  if (!read) return std::unexpected(read.error());
  return std::optional<Value>(std::move(*read));
}

// Decodes a value with `reader` and stores it in `target`.
template <typename Reader, typename Target>
CborRead<void> read_into(CborValue value, Reader&& reader, Target& target) {
  auto read = reader(std::move(value));
  if (!read) return std::unexpected(read.error());
  target = std::move(*read);
  return {};
}

}  // namespace tarvix::core::value_record
