/*
 * Reads typed values out of decoded CBOR trees and words each mismatch as a semantic decode error.
 * The readers take their value by copy or move, strip its tags with untagged and only then look at
 * its kind, so a tagged value reads like its content. The optional readers turn null and undefined
 * into an empty result and leave the rest to the plain reader. claim_key and read_variant resolve
 * fields and variants by name or by index.
 */
#include "core/qc_records/cbor_value_record.hpp"

#include <algorithm>
#include <limits>

#include "platform/debug_text.hpp"
#include "platform/utf8.hpp"

namespace tarvix::core::value_record {
namespace {

using Kind = CborValue::Kind;

CborDecodeError semantic(std::string message) { return CborDecodeError::semantic(std::move(message)); }

// For a value whose kind is acceptable but whose content is not; a wrong kind goes to invalid_type
// instead.
CborDecodeError invalid_value(std::string_view unexpected, std::string_view expected) {
  return semantic("invalid value: " + std::string(unexpected) + ", expected " + std::string(expected));
}

// "integer `5`", "integer `-5`" and "floating point `2.0`" are worded as on the stream.
std::string describe_number(const CborValue& value) {
  // The argument is passed on raw. CBOR stores a negative integer n as -1 - n, so -5 arrives here
  // as argument 4 and the kind supplies the sign.
  platform::CborHead head{.kind = platform::CborHead::Kind::unsigned_integer, .argument = value.argument()};
  if (value.kind() == Kind::negative_integer) head.kind = platform::CborHead::Kind::negative_integer;
  if (value.kind() == Kind::float_value) {
    head.kind = platform::CborHead::Kind::float_value;
    head.float_value = value.float_value();
  }
  return platform::describe_cbor_head(head);
}

// Expects an untagged value: a tagged null has the kind tagged and would not be recognised.
bool is_null(const CborValue& value) { return value.kind() == Kind::null || value.kind() == Kind::undefined; }

}  // namespace

std::string describe_value(const CborValue& value) {
  switch (value.kind()) {
    case Kind::unsigned_integer:
    case Kind::negative_integer:
    case Kind::float_value: return describe_number(value);
    case Kind::text: return "string " + debug_quote(value.string());
    case Kind::bytes: return "byte array";
    case Kind::boolean: return value.boolean_value() ? "boolean `true`" : "boolean `false`";
    case Kind::null:
    case Kind::undefined: return "null";
    case Kind::simple: return "simple";
    case Kind::array: return "sequence";
    case Kind::map: return "map";
    // Tags do not show in messages; the tagged content is described in their place, through any
    // depth of nesting.
    case Kind::tagged: return describe_value(value.items().front());
  }
  return {};
}

CborDecodeError invalid_type(const CborValue& value, std::string_view expected) {
  return semantic("invalid type: " + describe_value(value) + ", expected " + std::string(expected));
}

CborValue untagged(CborValue value) {
  while (value.kind() == Kind::tagged) {
    // The content is moved into a local first, because assigning it straight to value would
    // overwrite the object that owns it.
    CborValue inner = std::move(value.items().front());
    value = std::move(inner);
  }
  return value;
}

// Byte strings are accepted as names like text, and unsigned integers as field positions. Any
// other kind is an error, while the answer for a name or index is left to the FieldSet.
CborRead<std::optional<std::size_t>> claim_key(FieldSet& fields, const CborValue& key) {
  const CborValue name = untagged(key);
  switch (name.kind()) {
    case Kind::text:
    case Kind::bytes: return fields.claim(name.string());
    case Kind::unsigned_integer: return fields.claim_index(name.argument());
    default: return std::unexpected(invalid_type(name, "field identifier"));
  }
}

// Names the record and its full field count, whereas long_record words the expectation as a plain
// sequence length.
CborDecodeError short_record(std::size_t length, const RecordShape& shape) {
  return semantic("invalid length " + std::to_string(length) + ", expected " + std::string(shape.name) + " with " +
                  std::to_string(shape.fields.size()) + " elements");
}

CborDecodeError long_record(std::size_t length, const RecordShape& shape) {
  const std::size_t count = shape.fields.size();
  return semantic("invalid length " + std::to_string(length) + ", expected " + std::to_string(count) +
                  (count == 1 ? " element in sequence" : " elements in sequence"));
}

CborRead<std::uint64_t> read_count(CborValue value) { return read_narrow_count(std::move(value), 64); }

CborRead<std::uint64_t> read_narrow_count(CborValue value, unsigned bits) {
  value = untagged(std::move(value));
  const std::string type = "u" + std::to_string(bits);
  // Shifting a 64-bit value by 64 is undefined, so that width is accepted before the shift. For 8
  // bits, 255 >> 8 is 0 and fits, while 256 >> 8 is 1 and is refused.
  const bool fits = value.kind() == Kind::unsigned_integer && (bits >= 64 || value.argument() >> bits == 0);
  if (fits) return value.argument();
  // Integers out of range, negative ones included, are reported as invalid values. Anything else,
  // even the float 5.0, is an invalid type.
  if (value.kind() == Kind::unsigned_integer || value.kind() == Kind::negative_integer) {
    return std::unexpected(invalid_value(describe_number(value), type));
  }
  return std::unexpected(invalid_type(value, type));
}

CborRead<double> read_number(CborValue value) {
  value = untagged(std::move(value));
  switch (value.kind()) {
    case Kind::float_value: return value.float_value();
    // Integers are accepted as numbers; beyond 2^53 the conversion may round.
    case Kind::unsigned_integer: return static_cast<double>(value.argument());
    case Kind::negative_integer:
      // -1 - argument; past the signed 64-bit range the conversion may round once more.
      if (value.argument() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // Argument 4 gives -5. The largest argument let through gives exactly the smallest signed
        // 64-bit integer, so the subtraction cannot overflow.
        return static_cast<double>(-1 - static_cast<std::int64_t>(value.argument()));
      }
      return -1.0 - static_cast<double>(value.argument());
    default: return std::unexpected(invalid_type(value, "f64"));
  }
}

CborRead<std::optional<double>> read_optional_number(CborValue value) {
  value = untagged(std::move(value));
  // Null is a successful read without a number, distinct from the error that a wrong kind returns.
  if (is_null(value)) return std::optional<double>();
  auto number = read_number(std::move(value));
  if (!number) return std::unexpected(number.error());
  return std::optional<double>(*number);
}

CborRead<bool> read_flag(CborValue value) {
  value = untagged(std::move(value));
  // Only true booleans pass; the integers 0 and 1 are refused.
  if (value.kind() != Kind::boolean) return std::unexpected(invalid_type(value, "a boolean"));
  return value.boolean_value();
}

CborRead<std::string> read_string(CborValue value, std::string_view expected) {
  value = untagged(std::move(value));
  // Byte strings may stand in for text if they are valid UTF-8. Otherwise the error is an invalid
  // value, since the kind itself is allowed.
  if (value.kind() == Kind::bytes && !is_valid_utf8(value.string())) {
    return std::unexpected(invalid_value("byte array", expected));
  }
  if (value.kind() != Kind::text && value.kind() != Kind::bytes) return std::unexpected(invalid_type(value, expected));
  return value.string();
}

CborRead<std::optional<std::string>> read_optional_string(CborValue value, std::string_view expected) {
  value = untagged(std::move(value));
  if (is_null(value)) return std::optional<std::string>();
  auto text = read_string(std::move(value), expected);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Returns the position in names. With names a and b, the text "b", the map {"b": {}} and the map
// {1: {}} all give 1, while {2: {}} is refused as out of range.
CborRead<std::size_t> read_variant(CborValue value, std::span<const std::string_view> names) {
  value = untagged(std::move(value));
  auto find_name = [&](std::string_view name) -> CborRead<std::size_t> {
    const auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end()) return std::unexpected(platform::cbor_record::unknown_variant(name, names));
    return static_cast<std::size_t>(found - names.begin());
  };
  // Only text may stand alone as a variant; byte strings and indexes are accepted only as the key
  // of a map.
  if (value.kind() == Kind::text) return find_name(value.string());
  if (value.kind() != Kind::map) return std::unexpected(invalid_type(value, "string or map"));
  if (value.entries().size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));

  const CborValue key = untagged(value.entries().front().key);
  // The initial 0 is never returned: each branch below either assigns the variant or returns an
  // error.
  CborRead<std::size_t> variant = std::size_t{0};
  if (key.kind() == Kind::text || key.kind() == Kind::bytes) {
    variant = find_name(key.string());
  } else if (key.kind() == Kind::unsigned_integer) {
    // Checked on the 64-bit argument, before the cast to size_t could narrow it.
    if (key.argument() >= names.size()) {
      return std::unexpected(
          invalid_value(describe_number(key), "variant index 0 <= i < " + std::to_string(names.size())));
    }
    variant = static_cast<std::size_t>(key.argument());
  } else {
    return std::unexpected(invalid_type(key, "variant identifier"));
  }
  // An unknown name is reported before the payload is looked at.
  if (!variant) return variant;
  const CborValue payload = untagged(value.entries().front().value);
  // The variants carry no data, so the payload must be an empty map; even null is refused.
  if (payload.kind() != Kind::map || !payload.entries().empty()) return std::unexpected(invalid_type(payload, "unit"));
  return variant;
}

}  // namespace tarvix::core::value_record
