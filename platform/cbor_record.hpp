// Reading and writing small CBOR records over the CBOR codec, as result payloads and stored records
// hold them: a record is a map whose keys (text or byte strings) name its fields byte for byte, in any
// order, with unknown keys skipped whole, a repeated field refused ("duplicate field `x`") and the
// first missing required field in declaration order reported ("missing field `x`"). Tags in front of
// values are skipped; maps, arrays and texts may have indefinite length; a count may come as a
// positive bignum. Each reader takes the head of its item already pulled, because the decoder cannot
// look ahead past an indefinite container's break.
// Thread-safety: stateless helpers over a decoder or encoder owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cbor.hpp"

namespace tarvix::platform::cbor_record {

using platform::CborDecoder;
using platform::CborDecodeError;
using platform::CborEncoder;
using platform::CborHead;
using platform::CborRead;
using platform::CborWrite;

// "missing field `name`".
CborDecodeError missing_field(std::string_view name);

// Fields seen so far in one record, by declaration index.
class FieldSet {
 public:
  explicit FieldSet(std::span<const std::string_view> names) : names_(names), seen_(names.size(), false) {}

  // The declaration index the key names, or none for a key to skip; a field met twice fails.
  CborRead<std::optional<std::size_t>> claim(std::string_view key);
  // The same for a field given by its declaration index; an index past the last field names none.
  CborRead<std::optional<std::size_t>> claim_index(std::uint64_t index);
  bool has(std::size_t field) const { return seen_[field]; }
  // "missing field `x`" for the first field of `required` (declaration indexes, ascending) not seen.
  CborRead<void> require(std::span<const std::size_t> required) const;

 private:
  std::span<const std::string_view> names_;
  std::vector<bool> seen_;
};

// The head after any tags in front of `head`.
CborRead<CborHead> skip_tags(CborDecoder& decoder, CborHead head);

// The next key of a map, or none at its end; `remaining` counts the entries of a definite map and is
// none for an indefinite one.
CborRead<std::optional<std::string>> next_key(CborDecoder& decoder, std::optional<std::uint64_t>& remaining);

// Reads the entries of a map whose head was pulled and whose nesting level the caller holds: for each
// key naming a field, read_field(index) reads its value; other values are skipped whole.
template <typename ReadField>
CborRead<void> read_entries(CborDecoder& decoder, std::optional<std::uint64_t> remaining, FieldSet& fields,
                            ReadField&& read_field) {
  while (true) {
    auto key = next_key(decoder, remaining);
    if (!key) return std::unexpected(key.error());
    if (!*key) return {};
    auto field = fields.claim(**key);
    if (!field) return std::unexpected(field.error());
    auto read = *field ? read_field(**field) : decoder.skip_item();
    if (!read) return read;
  }
}

// Reads the record whose head was pulled ("invalid type: {}, expected {expected}" for any other item)
// with read_entries. The map takes one nesting level.
template <typename ReadField>
CborRead<void> read_record(CborDecoder& decoder, const CborHead& pulled, FieldSet& fields, ReadField&& read_field,
                           std::string_view expected = "map") {
  auto head = skip_tags(decoder, pulled);
  if (!head) return std::unexpected(head.error());
  if (head->kind != CborHead::Kind::map) return std::unexpected(platform::cbor_invalid_type(*head, expected));
  auto level = platform::CborNestingLevel::enter(decoder);
  if (!level) return std::unexpected(level.error());
  return read_entries(decoder, head->length(), fields, read_field);
}

// The elements of an array whose head is already taken, the decoder standing just inside it: `length`
// of them, or up to the break when `length` is none. Calls read_item(element head) once per element.
template <typename ReadItem>
CborRead<void> read_array_elements(CborDecoder& decoder, std::optional<std::uint64_t> length, ReadItem&& read_item) {
  for (std::uint64_t index = 0; !length || index < *length; ++index) {
    auto item = decoder.pull();
    if (!item) return std::unexpected(item.error());
    if (!length && item->kind == CborHead::Kind::break_code) return {};
    auto read = read_item(*item);
    if (!read) return read;
  }
  return {};
}

// Takes the array whose head was pulled ("invalid type: {}, expected array" otherwise) and hands its
// declared length (none when indefinite) to read_elements, the decoder standing just inside it. The
// array takes one nesting level.
template <typename ReadElements>
CborRead<void> read_array_inside(CborDecoder& decoder, const CborHead& pulled, ReadElements&& read_elements) {
  auto head = skip_tags(decoder, pulled);
  if (!head) return std::unexpected(head.error());
  if (head->kind != CborHead::Kind::array) return std::unexpected(platform::cbor_invalid_type(*head, "array"));
  auto level = platform::CborNestingLevel::enter(decoder);
  if (!level) return std::unexpected(level.error());
  return read_elements(head->length());
}

// Reads the array whose head was pulled, calling read_item(element head) once per element in order.
template <typename ReadItem>
CborRead<void> read_array(CborDecoder& decoder, const CborHead& pulled, ReadItem&& read_item) {
  return read_array_inside(decoder, pulled, [&](std::optional<std::uint64_t> length) {
    return read_array_elements(decoder, length, read_item);
  });
}

// Reads the array whose head was pulled into a list, one read_item(decoder, element head) per element.
// The list grows as elements arrive, whatever length the array declares.
template <typename ReadItem>
auto read_list(CborDecoder& decoder, const CborHead& pulled, ReadItem&& read_item)
    -> CborRead<std::vector<typename decltype(read_item(decoder, pulled))::value_type>> {
  std::vector<typename decltype(read_item(decoder, pulled))::value_type> items;
  auto read = read_array(decoder, pulled, [&](const CborHead& element) -> CborRead<void> {
    auto item = read_item(decoder, element);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return items;
}

// A non-negative integer of at most 64 bits: "unexpected negative integer", "integer too large", or
// "invalid type: {}, expected integer".
CborRead<std::uint64_t> read_count(CborDecoder& decoder, const CborHead& pulled);
// A non-negative integer that fits `bits` bits: "invalid value: integer `{}`, expected u{bits}" past it,
// otherwise as read_count.
CborRead<std::uint64_t> read_narrow_count(CborDecoder& decoder, const CborHead& pulled, unsigned bits);
// The simple values false and true; anything else fails with "expected bool" at the item's offset.
CborRead<bool> read_bool(CborDecoder& decoder, const CborHead& pulled);
// Null or undefined is absent; otherwise as read_bool.
CborRead<std::optional<bool>> read_optional_bool(CborDecoder& decoder, const CborHead& pulled);
// A float of any width, widened exactly ("invalid type: {}, expected float"; integers are refused).
CborRead<double> read_float(CborDecoder& decoder, const CborHead& pulled);
// Null or undefined is absent; otherwise a float of any width ("invalid type: {}, expected float").
CborRead<std::optional<double>> read_optional_float(CborDecoder& decoder, const CborHead& pulled);
// A text string ("invalid type: {}, expected string").
CborRead<std::string> read_text(CborDecoder& decoder, const CborHead& pulled);
// Null or undefined is absent; otherwise a text string.
CborRead<std::optional<std::string>> read_optional_text(CborDecoder& decoder, const CborHead& pulled);

// An enumeration value given by name: a text, or a map of exactly one entry whose key is the name (its
// value is skipped). Anything else fails with "invalid type: {}, expected enum". The name takes one
// nesting level and must be a definite text or byte string no longer than the scratch size ("invalid
// type: {}, expected str or bytes"); it is matched byte for byte against `names`, and a name that is
// none of them fails with "unknown variant `{name}`, expected {names}". Gives the variant's index.
CborRead<std::size_t> read_variant(CborDecoder& decoder, const CborHead& pulled,
                                   std::span<const std::string_view> names);
// "unknown variant `{name}`, expected {names}", a name that is not UTF-8 shown lossily.
CborDecodeError unknown_variant(std::string_view name, std::span<const std::string_view> names);

// Pulls the next item into `target`: null or undefined leaves it absent, any other item is read by
// `reader`.
template <typename Reader, typename Value>
CborRead<void> read_nullable_into(CborDecoder& decoder, Reader&& reader, std::optional<Value>& target) {
  auto head = decoder.pull_skipping_tags();
  if (!head) return std::unexpected(head.error());
  if (head->kind == CborHead::Kind::null || head->kind == CborHead::Kind::undefined) {
    target.reset();
    return {};
  }
  auto value = reader(decoder, *head);
  if (!value) return std::unexpected(value.error());
  target = std::move(*value);
  return {};
}

// Pulls the next head and hands it to one of the readers above.
template <typename Reader>
auto read_next(CborDecoder& decoder, Reader&& reader) -> decltype(reader(decoder, std::declval<const CborHead&>())) {
  auto head = decoder.pull();
  if (!head) return std::unexpected(head.error());
  return reader(decoder, *head);
}

// Pulls the next head, reads it with `reader` and stores the value in `target`.
template <typename Reader, typename Target>
CborRead<void> read_into(CborDecoder& decoder, Reader&& reader, Target& target) {
  auto value = read_next(decoder, reader);
  if (!value) return std::unexpected(value.error());
  target = std::move(*value);
  return {};
}

// The float in its shortest exact width, or null when absent.
CborWrite write_optional_float(CborEncoder& encoder, const std::optional<double>& value);

}  // namespace tarvix::platform::cbor_record
