/*
 * Turns heads pulled from a `CborDecoder` into checked counts, booleans, floats, texts and variant
 * indexes, and keeps track of which fields a record has already given. For a map, control goes
 * round a loop: `next_key` yields a key, `FieldSet::claim` turns it into a declaration index, and
 * the caller reads or skips the value before asking for the next key. `FieldSet::require` gives a
 * meaningful answer only once the entries have been read. Errors travel back as `std::unexpected`,
 * and nothing here rewinds the decoder, so bytes pulled before a failure stay consumed.
 */
#include "platform/cbor_record.hpp"

#include <algorithm>

#include "platform/json_record.hpp"
#include "platform/utf8.hpp"

namespace tarvix::platform::cbor_record {
namespace {

// RFC 8949 bignum tags: the byte string behind tag 2 holds n itself, behind tag 3 it stands for -1
// - n.
constexpr std::uint64_t kPositiveBignumTag = 2;
constexpr std::uint64_t kNegativeBignumTag = 3;

CborDecodeError semantic(std::string message) { return CborDecodeError::semantic(std::move(message)); }

// The one message that names where the offending item starts.
CborDecodeError expected_bool(const CborHead& head) {
  return CborDecodeError::semantic_at(head.offset, "expected bool");
}

bool is_absent(const CborHead& head) {
  return head.kind == CborHead::Kind::null || head.kind == CborHead::Kind::undefined;
}

// The magnitude of a bignum whose tag was pulled; "integer too large" past 64 bits.
CborRead<std::uint64_t> read_bignum(CborDecoder& decoder) {
  // A plain pull, so a further tag between the bignum tag and its byte string is refused as an
  // invalid type rather than skipped.
  auto head = decoder.pull();
  if (!head) return std::unexpected(head.error());
  if (head->kind != CborHead::Kind::bytes) return std::unexpected(platform::cbor_invalid_type(*head, "integer"));
  auto bytes = decoder.read_bytes(*head);
  if (!bytes) return std::unexpected(bytes.error());
  // Leading zero bytes do not count towards the 8-byte limit. For an empty or all-zero string the
  // search gives npos, which `min` clamps to the size, so the loop below does not run and the
  // value is 0.
  const std::size_t first = std::min(bytes->find_first_not_of('\0'), bytes->size());
  if (bytes->size() - first > 8) return std::unexpected(semantic("integer too large"));
  std::uint64_t value = 0;
  // Most significant byte first: 00 01 00 starts at index 1 and gives 1, then 256. The cast keeps
  // a byte such as 0xff from being sign-extended where char is signed.
  for (std::size_t i = first; i < bytes->size(); ++i) value = (value << 8) | static_cast<std::uint8_t>((*bytes)[i]);
  return value;
}

}  // namespace

CborDecodeError missing_field(std::string_view name) {
  return semantic("missing field `" + std::string(name) + "`");
}

// An unknown key is a success holding no index, which tells the caller to skip the value; only a
// repeat is an error. The field is marked as seen before its value is read.
CborRead<std::optional<std::size_t>> FieldSet::claim(std::string_view key) {
  const auto found = std::find(names_.begin(), names_.end(), key);
  if (found == names_.end()) return std::optional<std::size_t>();
  const auto index = static_cast<std::size_t>(found - names_.begin());
  if (seen_[index]) return std::unexpected(semantic("duplicate field `" + std::string(key) + "`"));
  seen_[index] = true;
  return std::optional<std::size_t>(index);
}

CborRead<std::optional<std::size_t>> FieldSet::claim_index(std::uint64_t index) {
  // Compared at 64 bits before the cast, so a huge index cannot be narrowed into a valid one.
  // Going on through `claim` makes names and indexes share the same duplicate check.
  if (index >= names_.size()) return std::optional<std::size_t>();
  return claim(names_[static_cast<std::size_t>(index)]);
}

CborRead<void> FieldSet::require(std::span<const std::size_t> required) const {
  for (const std::size_t field : required) {
    // The first unseen entry in the order of `required` is the one reported. Each entry must be
    // below the number of names, as the lookup has no bounds check.
    if (!seen_[field]) return std::unexpected(missing_field(names_[field]));
  }
  return {};
}

CborRead<CborHead> skip_tags(CborDecoder& decoder, CborHead head) {
  // An untagged head comes back without touching the decoder, so passing an already stripped head
  // through again is harmless.
  if (head.kind != CborHead::Kind::tag) return head;
  return decoder.pull_skipping_tags();
}

CborRead<std::optional<std::string>> next_key(CborDecoder& decoder, std::optional<std::uint64_t>& remaining) {
  // A definite map ends by count, without pulling anything. The count drops in the caller's
  // variable, so the same one must be passed for every key of the map.
  if (remaining) {
    if (*remaining == 0) return std::optional<std::string>();
    --*remaining;
  }
  auto head = decoder.pull();
  if (!head) return std::unexpected(head.error());
  // A break ends only an indefinite map; in a definite one it goes on to `read_key` like any other
  // head.
  if (!remaining && head->kind == CborHead::Kind::break_code) return std::optional<std::string>();
  auto key = decoder.read_key(*head);
  if (!key) return std::unexpected(key.error());
  return std::optional<std::string>(std::move(*key));
}

CborRead<std::uint64_t> read_count(CborDecoder& decoder, const CborHead& pulled) {
  CborHead head = pulled;
  // Tags are skipped one by one: a bignum tag changes what follows.
  while (head.kind == CborHead::Kind::tag) {
    if (head.argument == kPositiveBignumTag) return read_bignum(decoder);
    if (head.argument == kNegativeBignumTag) {
      auto magnitude = read_bignum(decoder);
      // The magnitude is read so that stream and syntax errors surface first. A semantic error,
      // such as a magnitude over 64 bits, gives way to the message about the sign.
      if (!magnitude && magnitude.error().kind() != CborDecodeError::Kind::semantic) return magnitude;
      return std::unexpected(semantic("unexpected negative integer"));
    }
    auto next = decoder.pull();
    if (!next) return std::unexpected(next.error());
    head = *next;
  }
  if (head.kind == CborHead::Kind::unsigned_integer) return head.argument;
  if (head.kind == CborHead::Kind::negative_integer) return std::unexpected(semantic("unexpected negative integer"));
  return std::unexpected(platform::cbor_invalid_type(head, "integer"));
}

CborRead<std::uint64_t> read_narrow_count(CborDecoder& decoder, const CborHead& pulled, unsigned bits) {
  auto value = read_count(decoder, pulled);
  if (!value) return value;
  // Shifting a 64-bit value by 64 is undefined, hence the guard. With 8 bits, 255 >> 8 is 0 and
  // passes, while 256 >> 8 is 1 and is refused.
  if (bits < 64 && *value >> bits != 0) {
    return std::unexpected(semantic("invalid value: integer `" + std::to_string(*value) + "`, expected u" +
                                    std::to_string(bits)));
  }
  return value;
}

CborRead<bool> read_bool(CborDecoder& decoder, const CborHead& pulled) {
  auto head = skip_tags(decoder, pulled);
  if (!head) return std::unexpected(head.error());
  // Reports `pulled`, not the stripped head: for a tag at offset 7 in front of a text at 8, the
  // message names 7.
  if (head->kind != CborHead::Kind::boolean) return std::unexpected(expected_bool(pulled));
  return head->argument != 0;
}

CborRead<std::optional<bool>> read_optional_bool(CborDecoder& decoder, const CborHead& pulled) {
  auto head = skip_tags(decoder, pulled);
  if (!head) return std::unexpected(head.error());
  if (is_absent(*head)) return std::optional<bool>();
  if (head->kind != CborHead::Kind::boolean) return std::unexpected(expected_bool(pulled));
  return std::optional<bool>(head->argument != 0);
}

CborRead<double> read_float(CborDecoder& decoder, const CborHead& pulled) {
  auto head = skip_tags(decoder, pulled);
  if (!head) return std::unexpected(head.error());
  if (head->kind != CborHead::Kind::float_value) return std::unexpected(platform::cbor_invalid_type(*head, "float"));
  return head->float_value;
}

CborRead<std::optional<double>> read_optional_float(CborDecoder& decoder, const CborHead& pulled) {
  auto head = skip_tags(decoder, pulled);
  if (!head) return std::unexpected(head.error());
  if (is_absent(*head)) return std::optional<double>();
  // The head is already stripped, so `read_float` judges this same item and pulls no other.
  auto value = read_float(decoder, *head);
  if (!value) return std::unexpected(value.error());
  return std::optional<double>(*value);
}

CborRead<std::string> read_text(CborDecoder& decoder, const CborHead& pulled) {
  auto head = skip_tags(decoder, pulled);
  if (!head) return std::unexpected(head.error());
  if (head->kind != CborHead::Kind::text) return std::unexpected(platform::cbor_invalid_type(*head, "string"));
  return decoder.read_text(*head);
}

CborRead<std::optional<std::string>> read_optional_text(CborDecoder& decoder, const CborHead& pulled) {
  auto head = skip_tags(decoder, pulled);
  if (!head) return std::unexpected(head.error());
  if (is_absent(*head)) return std::optional<std::string>();
  auto text = read_text(decoder, *head);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

CborDecodeError unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return semantic("unknown variant `" + to_lossy_utf8(name) + "`, expected " + platform::expected_names_text(names));
}

CborRead<std::size_t> read_variant(CborDecoder& decoder, const CborHead& pulled,
                                   std::span<const std::string_view> names) {
  auto head = skip_tags(decoder, pulled);
  if (!head) return std::unexpected(head.error());
  // An indefinite map is refused even if it would hold one entry, since its size is not known from
  // the head.
  const bool one_entry_map = head->kind == CborHead::Kind::map && !head->indefinite && head->argument == 1;
  if (!one_entry_map && head->kind != CborHead::Kind::text) {
    return std::unexpected(platform::cbor_invalid_type(*head, "enum"));
  }
  // Taken for a bare text as well as a map, so either form fails once the budget is used up. The
  // level is given back on every return path and is still held while the entry's value is skipped.
  auto level = platform::CborNestingLevel::enter(decoder);
  if (!level) return std::unexpected(level.error());
  CborHead name_head = *head;
  if (one_entry_map) {
    // Tags in front of the name are skipped here, whereas `next_key` hands a tagged key straight
    // to `read_key`.
    auto key = decoder.pull_skipping_tags();
    if (!key) return std::unexpected(key.error());
    name_head = *key;
  }
  auto name = decoder.read_key(name_head);
  if (!name) return std::unexpected(name.error());
  const auto found = std::find(names.begin(), names.end(), *name);
  // Checked before the entry's value is consumed, so an unknown name is reported ahead of any
  // error inside that value.
  if (found == names.end()) return std::unexpected(unknown_variant(*name, names));
  // The entry's value carries nothing for a name-only variant; it is consumed so that the enclosing
  // record goes on at the next key.
  if (one_entry_map) {
    if (auto skipped = decoder.skip_item(); !skipped) return std::unexpected(skipped.error());
  }
  return static_cast<std::size_t>(found - names.begin());
}

// One item is written either way, so a length declared beforehand for the enclosing map or array
// still holds. `read_optional_float` reads the null back as absent.
CborWrite write_optional_float(CborEncoder& encoder, const std::optional<double>& value) {
  return value ? encoder.write_float(*value) : encoder.write_null();
}

}  // namespace tarvix::platform::cbor_record
