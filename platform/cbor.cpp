/*
 * Turns values into CBOR bytes and back, one data item at a time. On the way out CborEncoder sends
 * a head in its shortest form and then the payload, to a sink or to memory. On the way in
 * CborDecoder::pull reads one head, and the caller must consume what it announces, be it string
 * content or nested items, before going on, since the decoder tracks a position and a depth but
 * not which containers are open. Skipping and the generic CborValue tree are built on pull, and
 * both draw on the same nesting budget, which bounds their recursion.
 */
#include "platform/cbor.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/buffered_file.hpp"
#include "platform/debug_text.hpp"
#include "platform/utf8.hpp"

namespace tarvix::platform {
namespace {

// Major types, the top three bits of an item's first byte. The low five bits hold a small argument
// or tell how many argument bytes follow.
constexpr std::uint8_t kMajorUnsigned = 0;
constexpr std::uint8_t kMajorNegative = 1;
constexpr std::uint8_t kMajorBytes = 2;
constexpr std::uint8_t kMajorText = 3;
constexpr std::uint8_t kMajorArray = 4;
constexpr std::uint8_t kMajorMap = 5;
constexpr std::uint8_t kMajorTag = 6;
constexpr std::uint8_t kMajorSimple = 7;
// As the low five bits, 31 opens a string or container without a declared length; with major type
// 7 it is the break that closes one.
constexpr std::uint8_t kIndefinite = 31;

// Strings are read in pieces of this size, so a declared length only costs memory once its bytes exist.
constexpr std::size_t kReadPiece = 65536;

// Field widths of a narrow float without its sign bit, so the total is one more: 1 + 5 + 10 = 16
// bits for kHalf, 1 + 8 + 23 = 32 for kSingle.
struct FloatForm {
  int exponent_bits;
  int fraction_bits;
};
constexpr FloatForm kHalf{5, 10};
constexpr FloatForm kSingle{8, 23};

constexpr int kDoubleFraction = 52;
constexpr std::uint64_t kDoubleFractionMask = (std::uint64_t{1} << kDoubleFraction) - 1;

bool low_bits_clear(std::uint64_t value, int count) {
  // Shifting a 64-bit value by 64 or more is undefined, so that case is answered apart.
  if (count >= 64) return value == 0;
  return (value & ((std::uint64_t{1} << count) - 1)) == 0;
}

// The narrow form's bits when it widens back to exactly `bits`; works on the bits alone, so NaN
// payloads and signalling NaNs keep their pattern.
std::optional<std::uint64_t> narrow_exactly(std::uint64_t bits, FloatForm form) {
  // Moves the sign from bit 63 to the top bit of the narrow form, bit 15 for a half.
  const std::uint64_t sign = (bits >> 63) << (form.exponent_bits + form.fraction_bits);
  const int exponent = static_cast<int>((bits >> kDoubleFraction) & 0x7FF);
  const std::uint64_t fraction = bits & kDoubleFractionMask;
  const int dropped = kDoubleFraction - form.fraction_bits;
  const std::uint64_t all_ones = (std::uint64_t{1} << form.exponent_bits) - 1;
  const int bias = static_cast<int>(all_ones >> 1);

  // Infinity and NaN keep an exponent of all ones. A NaN narrows only if the payload bits that
  // would be cut off are zero; infinity has a zero fraction and so fits both forms.
  if (exponent == 0x7FF) {
    if (!low_bits_clear(fraction, dropped)) return std::nullopt;
    return sign | (all_ones << form.fraction_bits) | (fraction >> dropped);
  }
  // Zero keeps its sign, so -0.0 becomes the half 0x8000. A subnormal double is far below the
  // smallest single and has no narrow form.
  if (exponent == 0) return fraction == 0 ? std::optional<std::uint64_t>(sign) : std::nullopt;
  const int unbiased = exponent - 1023;
  // Too large for the form: 65536 is 2^16, and 16 exceeds the half's bias of 15.
  if (unbiased > bias) return std::nullopt;
  if (unbiased >= 1 - bias) {
    if (!low_bits_clear(fraction, dropped)) return std::nullopt;
    // The exponent is rebiased and the fraction loses its zero tail. For 1.5 as a half: unbiased 0
    // gives 15 << 10 = 0x3C00, the fraction 2^51 >> 42 gives 0x200, together 0x3E00.
    return sign | (static_cast<std::uint64_t>(unbiased + bias) << form.fraction_bits) | (fraction >> dropped);
  }
  // Subnormal in the narrow form.
  const int shift = dropped + (1 - bias - unbiased);
  // Below the smallest subnormal of the form. This must come before the shifts that follow, since
  // the distance can run past 64 for tiny values.
  if (shift > kDoubleFraction) return std::nullopt;
  // A subnormal has no implied leading one, so it is made explicit before shifting. For 2^-24 as a
  // half the shift is 42 + 10 = 52, which leaves the single bit 0x0001; 2^-25 would need 53 and is
  // turned away above.
  const std::uint64_t significand = (std::uint64_t{1} << kDoubleFraction) | fraction;
  if (!low_bits_clear(significand, shift)) return std::nullopt;
  return sign | (significand >> shift);
}

// The reverse of narrow_exactly, again on bits alone so that a NaN payload survives. It cannot
// fail, as a double holds each half and single exactly.
double widen_exactly(std::uint64_t narrow, FloatForm form) {
  const std::uint64_t sign = (narrow >> (form.exponent_bits + form.fraction_bits)) << 63;
  const std::uint64_t all_ones = (std::uint64_t{1} << form.exponent_bits) - 1;
  const int bias = static_cast<int>(all_ones >> 1);
  const std::uint64_t exponent = (narrow >> form.fraction_bits) & all_ones;
  const std::uint64_t fraction_mask = (std::uint64_t{1} << form.fraction_bits) - 1;
  std::uint64_t fraction = narrow & fraction_mask;
  const int dropped = kDoubleFraction - form.fraction_bits;

  std::uint64_t bits = 0;
  if (exponent == all_ones) {
    bits = sign | (std::uint64_t{0x7FF} << kDoubleFraction) | (fraction << dropped);
  } else if (exponent == 0) {
    if (fraction == 0) {
      bits = sign;
    } else {
      int unbiased = 1 - bias;
      // Normalizes a narrow subnormal, which is a normal number as a double: shift until the
      // leading one reaches the implied position, lowering the exponent to match. The half 0x0001
      // takes ten steps, from -14 to -24. The fraction is not zero here, so the loop ends.
      while ((fraction & (fraction_mask + 1)) == 0) {
        fraction <<= 1;
        --unbiased;
      }
      bits = sign | (static_cast<std::uint64_t>(unbiased + 1023) << kDoubleFraction) |
             ((fraction & fraction_mask) << dropped);
    }
  } else {
    bits = sign | (static_cast<std::uint64_t>(static_cast<int>(exponent) - bias + 1023) << kDoubleFraction) |
           (fraction << dropped);
  }
  return std::bit_cast<double>(bits);
}

// Folds the bytes in from the most significant on: 0x01 0xF4 gives 1 * 256 + 244 = 500. At most 8
// bytes fit the result.
std::uint64_t big_endian(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Shortest text that reads back as the value, never with an exponent, and a whole value keeps ".0".
std::string float_for_message(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Without an exponent the text can get long: the largest double has 309 digits, and tiny values
  // stay under 330 characters, so 400 leaves room.
  std::array<char, 400> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  std::string text(buffer.data(), result.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string negative_for_message(std::uint64_t argument) {
  // An argument n stands for -1 - n, so the text needs n + 1, which would wrap to 0 for the
  // largest argument. That one value is spelled out.
  if (argument == UINT64_MAX) return "-18446744073709551616";
  return "-" + std::to_string(argument + 1);
}

}  // namespace

// ---- Encoding ----

std::string CborEncodeError::text() const {
  if (kind_ == Kind::io) return "Io(" + io_error_diagnostic(io_) + ")";
  return "Value(" + debug_quote(to_lossy_utf8(message_)) + ")";
}

namespace {

// A float's head and payload, built without touching the heap: tables write one per score.
struct FloatBytes {
  // One head byte and at most 8 payload bytes; only the first `size` of them count.
  std::array<std::uint8_t, 9> bytes{};
  std::size_t size = 0;
};

// Picks the shortest form that gives back the same bits, trying half before single. So 1.5 becomes
// F9 3E 00, 100000.0 becomes FA 47 C3 50 00, and 0.1 needs all nine bytes. The magnitude test in
// the shortcut comes before the cast to float, as converting an out-of-range value is undefined.
FloatBytes encode_float(double value) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  FloatBytes out;
  const auto put = [&](std::uint8_t head, std::uint64_t payload, int count) {
    out.bytes[0] = head;
    for (int i = 0; i < count; ++i) out.bytes[1 + i] = static_cast<std::uint8_t>(payload >> (8 * (count - 1 - i)));
    out.size = 1 + static_cast<std::size_t>(count);
  };
  // Most values need all 64 bits, which a round trip through single precision shows at once: a finite
  // value that single precision cannot hold exactly has no narrower form at all.
  if (std::isfinite(value) &&
      (std::fabs(value) > std::numeric_limits<float>::max() || static_cast<double>(static_cast<float>(value)) != value)) {
    put(0xFB, bits, 8);
  } else if (const auto half = narrow_exactly(bits, kHalf)) {
    put(0xF9, *half, 2);
  } else if (const auto single = narrow_exactly(bits, kSingle)) {
    put(0xFA, *single, 4);
  } else {
    put(0xFB, bits, 8);
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> cbor_float_bytes(double value) {
  const FloatBytes encoded = encode_float(value);
  return std::vector<std::uint8_t>(encoded.bytes.begin(), encoded.bytes.begin() + static_cast<std::ptrdiff_t>(encoded.size));
}

CborWrite CborEncoder::write_raw(std::span<const std::uint8_t> bytes) {
  // When memory_ is set the bytes are appended there directly and the sink is not called, so this
  // branch reports no error.
  if (memory_ != nullptr) {
    memory_->bytes.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  if (const auto error = sink_.write(bytes)) return std::unexpected(CborEncodeError::io(error));
  return {};
}

// Writes the first byte and the argument in the fewest bytes that hold it, high byte first. With
// major type 0, 23 is the single byte 17, 24 becomes 18 18, and 500 becomes 19 01 F4.
CborWrite CborEncoder::write_head(std::uint8_t major, std::uint64_t argument) {
  std::array<std::uint8_t, 9> head{};
  std::size_t size = 1;
  const auto initial = static_cast<std::uint8_t>(major << 5);
  auto put = [&](std::uint8_t additional, int bytes) {
    head[0] = initial | additional;
    for (int i = 0; i < bytes; ++i) head[1 + i] = static_cast<std::uint8_t>(argument >> (8 * (bytes - 1 - i)));
    size = 1 + static_cast<std::size_t>(bytes);
  };
  // Arguments below 24 sit in the first byte itself; 24 to 27 there announce 1, 2, 4 or 8 further
  // bytes.
  if (argument < 24) {
    head[0] = initial | static_cast<std::uint8_t>(argument);
  } else if (argument <= 0xFF) {
    put(24, 1);
  } else if (argument <= 0xFFFF) {
    put(25, 2);
  } else if (argument <= 0xFFFFFFFF) {
    put(26, 4);
  } else {
    put(27, 8);
  }
  return write_raw(std::span(head.data(), size));
}

CborWrite CborEncoder::write_unsigned(std::uint64_t value) { return write_head(kMajorUnsigned, value); }
CborWrite CborEncoder::write_negative(std::uint64_t argument) { return write_head(kMajorNegative, argument); }

CborWrite CborEncoder::write_signed(std::int64_t value) {
  if (value >= 0) return write_unsigned(static_cast<std::uint64_t>(value));
  // -1 - value without overflow at the minimum.
  return write_negative(~static_cast<std::uint64_t>(value));
}

CborWrite CborEncoder::write_float(double value) {
  const FloatBytes encoded = encode_float(value);
  return write_raw(std::span(encoded.bytes.data(), encoded.size));
}
// True, false, null and undefined are simple values with fixed numbers below 24, so each takes one
// byte.
CborWrite CborEncoder::write_bool(bool value) { return write_head(kMajorSimple, value ? 21 : 20); }
CborWrite CborEncoder::write_null() { return write_head(kMajorSimple, 22); }
CborWrite CborEncoder::write_undefined() { return write_head(kMajorSimple, 23); }

// Values below 24 take one byte and those from 32 on take two. Passing 20 to 23 yields the same
// bytes as write_bool, write_null and write_undefined.
CborWrite CborEncoder::write_simple(std::uint8_t value) {
  // Values 24 to 31 have no well-formed encoding.
  if (value >= 24 && value < 32) return std::unexpected(CborEncodeError::value("invalid simple value"));
  return write_head(kMajorSimple, value);
}

// The caller must pass valid UTF-8. It is not tested here, and read_text answers anything else
// with a syntax error.
CborWrite CborEncoder::write_text(std::string_view text) {
  if (auto head = write_head(kMajorText, text.size()); !head) return head;
  return write_raw(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

CborWrite CborEncoder::write_bytes(std::span<const std::uint8_t> bytes) {
  if (auto head = write_head(kMajorBytes, bytes.size()); !head) return head;
  return write_raw(bytes);
}

CborWrite CborEncoder::write_tag(std::uint64_t tag) { return write_head(kMajorTag, tag); }
// The caller must follow this with exactly `length` items. For begin_map the count is of entries,
// so twice as many items follow, key before value.
CborWrite CborEncoder::begin_array(std::uint64_t length) { return write_head(kMajorArray, length); }
CborWrite CborEncoder::begin_map(std::uint64_t entries) { return write_head(kMajorMap, entries); }

// Opens an array of unknown length with the byte 9F; the map counterpart writes BF. Either must be
// closed by write_break after its last item.
CborWrite CborEncoder::begin_indefinite_array() {
  const std::uint8_t byte = (kMajorArray << 5) | kIndefinite;
  return write_raw(std::span(&byte, 1));
}

CborWrite CborEncoder::begin_indefinite_map() {
  const std::uint8_t byte = (kMajorMap << 5) | kIndefinite;
  return write_raw(std::span(&byte, 1));
}

// The break is major type 7 with 31 in the low bits, hence 0xFF. Inside a container of declared
// length, pulling it where an item is due is a syntax error for the generic decoder.
CborWrite CborEncoder::write_break() {
  const std::uint8_t byte = 0xFF;
  return write_raw(std::span(&byte, 1));
}

// ---- Decoding ----

CborDecodeError CborDecodeError::io(std::error_code error) { return CborDecodeError(Kind::io, error, std::nullopt, {}); }
CborDecodeError CborDecodeError::syntax(std::uint64_t offset) { return CborDecodeError(Kind::syntax, {}, offset, {}); }
CborDecodeError CborDecodeError::semantic(std::string message) {
  return CborDecodeError(Kind::semantic, {}, std::nullopt, std::move(message));
}
CborDecodeError CborDecodeError::semantic_at(std::uint64_t offset, std::string message) {
  return CborDecodeError(Kind::semantic, {}, offset, std::move(message));
}
CborDecodeError CborDecodeError::recursion_limit() { return CborDecodeError(Kind::recursion_limit, {}, std::nullopt, {}); }

std::string CborDecodeError::text() const {
  switch (kind_) {
    case Kind::io: return "Io(" + io_error_diagnostic(io_) + ")";
    case Kind::syntax: return "Syntax(" + std::to_string(offset_.value_or(0)) + ")";
    case Kind::semantic: {
      // A semantic error may lack a position, as those from cbor_invalid_type do, and the text
      // then shows None in its place.
      const std::string where = offset_ ? "Some(" + std::to_string(*offset_) + ")" : "None";
      return "Semantic(" + where + ", " + debug_quote(to_lossy_utf8(message_)) + ")";
    }
    case Kind::recursion_limit: return "RecursionLimitExceeded";
  }
  return {};
}

std::string describe_cbor_head(const CborHead& head) {
  using Kind = CborHead::Kind;
  switch (head.kind) {
    case Kind::unsigned_integer: return "integer `" + std::to_string(head.argument) + "`";
    case Kind::negative_integer: return "integer `" + negative_for_message(head.argument) + "`";
    case Kind::float_value: return "floating point `" + float_for_message(head.float_value) + "`";
    case Kind::boolean: return head.argument != 0 ? "boolean `true`" : "boolean `false`";
    case Kind::null: return "null";
    case Kind::undefined: return "undefined";
    case Kind::simple: return "simple";
    case Kind::break_code: return "break";
    case Kind::bytes: return "bytes";
    case Kind::text: return "string";
    case Kind::array: return "sequence";
    case Kind::map: return "map";
    case Kind::tag: return "tag";
  }
  return {};
}

// Builds the message for an item of the wrong kind. A head with argument 0 and kind
// negative_integer, expected "string", reads: invalid type: integer `-1`, expected string. The
// error carries no offset.
CborDecodeError cbor_invalid_type(const CborHead& head, std::string_view expected) {
  return CborDecodeError::semantic("invalid type: " + describe_cbor_head(head) + ", expected " + std::string(expected));
}

// The cast gives null for any other kind of source, and read_into then goes through the general
// path each time.
CborDecoder::CborDecoder(ByteSource& source, CborLimits limits)
    : source_(source), buffered_(dynamic_cast<BufferedFileReader*>(&source)), limits_(limits) {}

CborRead<void> CborDecoder::read_into(std::uint8_t* data, std::size_t size) {
  // take_buffered is all or nothing: when it declines, no byte has been taken, so the read below
  // starts at the same place and read_some hands out the leftover bytes before refilling.
  if (buffered_ != nullptr && buffered_->take_buffered(data, size)) {
    offset_ += size;
    return {};
  }
  if (const auto error = read_exact(source_, data, size)) return std::unexpected(CborDecodeError::io(error));
  // The position moves only after the whole piece has arrived, so a failed read leaves offset_
  // where it was.
  offset_ += size;
  return {};
}

// Reads one head: the first byte, then up to 8 argument bytes. String content and nested items
// stay in the source for the caller. Longer argument forms than needed are accepted, so 18 05
// reads as 5.
CborRead<CborHead> CborDecoder::pull() {
  CborHead head{};
  head.offset = offset_;
  std::uint8_t initial = 0;
  if (auto read = read_into(&initial, 1); !read) return std::unexpected(read.error());
  const std::uint8_t major = initial >> 5;
  const std::uint8_t additional = initial & 0x1F;
  // Reports the position where the item began, not how far reading has got.
  const auto malformed = [&] { return std::unexpected(CborDecodeError::syntax(head.offset)); };

  // The values 28 to 30 are reserved and have no meaning for any major type.
  if (additional >= 28 && additional <= 30) return malformed();
  if (additional == kIndefinite) {
    switch (major) {
      case kMajorBytes: head.kind = CborHead::Kind::bytes; break;
      case kMajorText: head.kind = CborHead::Kind::text; break;
      case kMajorArray: head.kind = CborHead::Kind::array; break;
      case kMajorMap: head.kind = CborHead::Kind::map; break;
      // Returned before `indefinite` is set: a break closes a container and opens nothing. Whether
      // one may stand here is for the caller to decide, as pull does not know what is open.
      case kMajorSimple: head.kind = CborHead::Kind::break_code; return head;
      // Integers and tags cannot be of indefinite length.
      default: return malformed();
    }
    head.indefinite = true;
    return head;
  }

  std::uint64_t argument = additional;
  int argument_bytes = 0;
  // 24, 25, 26 and 27 become 1, 2, 4 and 8 bytes.
  if (additional >= 24) argument_bytes = 1 << (additional - 24);
  if (argument_bytes > 0) {
    std::array<std::uint8_t, 8> bytes{};
    if (auto read = read_into(bytes.data(), static_cast<std::size_t>(argument_bytes)); !read) {
      return std::unexpected(read.error());
    }
    argument = big_endian(bytes.data(), argument_bytes);
  }
  head.argument = argument;

  switch (major) {
    case kMajorUnsigned: head.kind = CborHead::Kind::unsigned_integer; return head;
    case kMajorNegative: head.kind = CborHead::Kind::negative_integer; return head;
    case kMajorBytes: head.kind = CborHead::Kind::bytes; return head;
    case kMajorText: head.kind = CborHead::Kind::text; return head;
    case kMajorArray: head.kind = CborHead::Kind::array; return head;
    case kMajorMap: head.kind = CborHead::Kind::map; return head;
    case kMajorTag: head.kind = CborHead::Kind::tag; return head;
    default: break;
  }
  switch (additional) {
    case 20:
    case 21:
      head.kind = CborHead::Kind::boolean;
      // The argument still holds 20 or 21 here. It is turned into 0 or 1 because later code takes
      // a nonzero argument for true.
      head.argument = additional == 21 ? 1 : 0;
      return head;
    case 22: head.kind = CborHead::Kind::null; return head;
    case 23: head.kind = CborHead::Kind::undefined; return head;
    case 24:
      // Simple values below 32 must not use the two-byte form, so F8 14 is malformed although F4
      // is a plain false.
      if (argument < 32) return malformed();
      head.kind = CborHead::Kind::simple;
      return head;
    case 25:
    case 26:
    case 27:
      head.kind = CborHead::Kind::float_value;
      head.float_value = cbor_float_from_bits(additional, argument);
      return head;
    default: head.kind = CborHead::Kind::simple; return head;
  }
}

double cbor_float_from_bits(std::uint8_t additional, std::uint64_t argument) {
  if (additional == 25) return widen_exactly(argument, kHalf);
  if (additional == 26) return widen_exactly(argument, kSingle);
  return std::bit_cast<double>(argument);
}

// Drops leading tags in a loop, so a long chain of them takes neither stack nor nesting budget.
// The head returned may be a break, which callers have to handle.
CborRead<CborHead> CborDecoder::pull_skipping_tags() {
  while (true) {
    auto head = pull();
    if (!head || head->kind != CborHead::Kind::tag) return head;
  }
}

// Grows the string piece by piece: a length of 200000 arrives as three pieces of 65536 and one of
// 3392. A false length of many gigabytes therefore fails at the first piece the source cannot
// fill.
CborRead<void> CborDecoder::append_chunk(std::string& out, std::uint64_t length) {
  while (length > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadPiece));
    const std::size_t start = out.size();
    out.resize(start + piece);
    if (auto read = read_into(reinterpret_cast<std::uint8_t*>(out.data() + start), piece); !read) return read;
    length -= piece;
  }
  return {};
}

// Reads the content that belongs to a head just pulled. `kind` must match the head, since it
// decides whether UTF-8 is checked and which chunks are allowed in an indefinite string.
CborRead<std::string> CborDecoder::read_string(const CborHead& head, CborHead::Kind kind) {
  const bool is_text = kind == CborHead::Kind::text;
  std::string out;
  if (!head.indefinite) {
    if (auto read = append_chunk(out, head.argument); !read) return std::unexpected(read.error());
    if (is_text && !is_valid_utf8(out)) return std::unexpected(CborDecodeError::syntax(head.offset));
    return out;
  }
  while (true) {
    auto chunk = pull();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->kind == CborHead::Kind::break_code) return out;
    // The chunks must be of the string's own kind and have a declared length; indefinite strings
    // do not nest.
    if (chunk->kind != kind || chunk->indefinite) return std::unexpected(CborDecodeError::syntax(chunk->offset));
    const std::size_t start = out.size();
    if (auto read = append_chunk(out, chunk->argument); !read) return std::unexpected(read.error());
    // Checked chunk by chunk, so a character split across two chunks is refused even if the joined
    // text would be valid.
    if (is_text && !is_valid_utf8(std::string_view(out).substr(start))) {
      return std::unexpected(CborDecodeError::syntax(chunk->offset));
    }
  }
}

CborRead<std::string> CborDecoder::read_text(const CborHead& head) { return read_string(head, CborHead::Kind::text); }
CborRead<std::string> CborDecoder::read_bytes(const CborHead& head) { return read_string(head, CborHead::Kind::bytes); }

CborRead<std::string> CborDecoder::read_key(const CborHead& head) {
  const bool string_kind = head.kind == CborHead::Kind::text || head.kind == CborHead::Kind::bytes;
  // The length is compared with the limit before any content is read, and a key of exactly
  // scratch_bytes still passes. Keys that are too long or indefinite get the same wrong-type
  // message as a key that is no string.
  if (!string_kind || head.indefinite || head.argument > limits_.scratch_bytes) {
    return std::unexpected(cbor_invalid_type(head, "str or bytes"));
  }
  return read_string(head, head.kind);
}

// Counts open containers and tags. From depth 0 a budget of 2 admits [[1]] but refuses the third
// bracket of [[[1]]]. A refused entry leaves depth_ unchanged, so it must not be paired with
// leave_level.
CborRead<void> CborDecoder::enter_level() {
  if (depth_ >= limits_.nesting_budget) return std::unexpected(CborDecodeError::recursion_limit());
  ++depth_;
  return {};
}

void CborDecoder::leave_level() {
  if (depth_ > 0) --depth_;
}

// A guard is made only after the level has been granted; a refusal hands back the error instead.
CborRead<CborNestingLevel> CborNestingLevel::enter(CborDecoder& decoder) {
  if (auto entered = decoder.enter_level(); !entered) return std::unexpected(entered.error());
  return CborNestingLevel(decoder);
}

CborRead<void> CborDecoder::skip_item() {
  auto head = pull();
  if (!head) return std::unexpected(head.error());
  return skip(*head);
}

// Skips the item whose head was already pulled, including its content. A chain of tags is
// unwrapped in a loop, while nested containers come back here through skip_untagged.
CborRead<void> CborDecoder::skip(const CborHead& first) {
  // Each tag takes a level while its item is skipped, as it does while the item is decoded.
  std::uint32_t tags = 0;
  // Starts out as success. Later failures are stored here rather than returned, so that control
  // reaches the loop giving back the tag levels.
  CborRead<void> skipped;
  CborHead head = first;
  while (skipped && head.kind == CborHead::Kind::tag) {
    skipped = enter_level();
    if (!skipped) break;
    // Counted only after the level was granted, so exactly as many are given back as were taken.
    ++tags;
    auto next = pull();
    if (next) {
      head = *next;
    } else {
      skipped = std::unexpected(next.error());
    }
  }
  if (skipped) skipped = skip_untagged(head);
  for (; tags > 0; --tags) leave_level();
  return skipped;
}

CborRead<void> CborDecoder::skip_untagged(const CborHead& head) {
  switch (head.kind) {
    // A break is legal only where a caller looks for it before skipping; one that arrives here
    // stands in place of an item.
    case CborHead::Kind::break_code: return std::unexpected(CborDecodeError::syntax(head.offset));
    case CborHead::Kind::bytes:
    case CborHead::Kind::text: {
      // Skipped strings are not kept: read them through one small buffer.
      std::array<std::uint8_t, 4096> buffer;  // only written to: left uninitialized
      // Reads and drops the content in pieces of up to 4096 bytes. Text is not tested for UTF-8 on
      // this path, unlike in read_string.
      auto discard = [&](std::uint64_t length) -> CborRead<void> {
        while (length > 0) {
          const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
          if (auto read = read_into(buffer.data(), piece); !read) return read;
          length -= piece;
        }
        return {};
      };
      if (!head.indefinite) return discard(head.argument);
      while (true) {
        auto chunk = pull();
        if (!chunk) return std::unexpected(chunk.error());
        if (chunk->kind == CborHead::Kind::break_code) return {};
        if (chunk->kind != head.kind || chunk->indefinite) return std::unexpected(CborDecodeError::syntax(chunk->offset));
        if (auto done = discard(chunk->argument); !done) return done;
      }
    }
    case CborHead::Kind::array:
    case CborHead::Kind::map: {
      auto level = CborNestingLevel::enter(*this);
      if (!level) return std::unexpected(level.error());
      const int items_per_entry = head.kind == CborHead::Kind::map ? 2 : 1;
      if (!head.indefinite) {
        // Counts entries and handles the two halves of a map entry inside, because doubling a
        // declared count near the 64-bit limit would overflow.
        for (std::uint64_t entry = 0; entry < head.argument; ++entry) {
          for (int part = 0; part < items_per_entry; ++part) {
            auto item = pull();
            if (!item) return std::unexpected(item.error());
            if (auto skipped = skip(*item); !skipped) return skipped;
          }
        }
        return {};
      }
      while (true) {
        auto item = pull();
        if (!item) return std::unexpected(item.error());
        // The break is accepted only where a new item or key could start. In BF 01 FF it stands
        // where the value of key 1 is due, so skip refuses it.
        if (item->kind == CborHead::Kind::break_code) return {};
        if (auto skipped = skip(*item); !skipped) return skipped;
        if (items_per_entry == 2) {
          auto value = pull();
          if (!value) return std::unexpected(value.error());
          if (auto skipped = skip(*value); !skipped) return skipped;
        }
      }
    }
    // The remaining kinds are complete once their head is read. Tags do not get this far, as skip
    // has already unwrapped them.
    default: return {};
  }
}

// ---- Generic value ----

CborValue CborValue::unsigned_integer(std::uint64_t value) { return CborValue(Kind::unsigned_integer, value); }
CborValue CborValue::negative_integer(std::uint64_t argument) { return CborValue(Kind::negative_integer, argument); }
// Keeps the bit pattern in the argument, so a NaN payload or the sign of zero survives storing and
// comparing.
CborValue CborValue::floating(double value) { return CborValue(Kind::float_value, std::bit_cast<std::uint64_t>(value)); }
CborValue CborValue::boolean(bool value) { return CborValue(Kind::boolean, value ? 1 : 0); }
CborValue CborValue::null() { return CborValue(Kind::null); }
CborValue CborValue::undefined() { return CborValue(Kind::undefined); }
CborValue CborValue::simple(std::uint8_t value) { return CborValue(Kind::simple, value); }

CborValue CborValue::text(std::string text) {
  CborValue value(Kind::text);
  value.string_ = std::move(text);
  return value;
}

CborValue CborValue::bytes(std::string bytes) {
  CborValue value(Kind::bytes);
  value.string_ = std::move(bytes);
  return value;
}

CborValue CborValue::array(std::vector<CborValue> items) {
  CborValue value(Kind::array);
  value.items_ = std::move(items);
  return value;
}

CborValue CborValue::map(std::vector<CborEntry> entries) {
  CborValue value(Kind::map);
  value.entries_ = std::move(entries);
  return value;
}

// A tagged value holds exactly one item in items_, which encode_cbor_value relies on when it takes
// the front one.
CborValue CborValue::tagged(std::uint64_t tag, CborValue item) {
  CborValue value(Kind::tagged, tag);
  value.items_.push_back(std::move(item));
  return value;
}

CborValue::CborValue(const CborValue&) = default;
CborValue::CborValue(CborValue&&) noexcept = default;
CborValue& CborValue::operator=(const CborValue&) = default;
CborValue& CborValue::operator=(CborValue&&) noexcept = default;
CborValue::~CborValue() = default;

double CborValue::float_value() const { return std::bit_cast<double>(argument_); }

// Compares stored form, not numeric value: floats match by bits, so a NaN equals one of the same
// pattern while 0.0 and -0.0 differ, and an integer 1 differs from a float 1.0. Map entries must
// also be in the same order.
bool operator==(const CborValue& a, const CborValue& b) {
  return a.kind_ == b.kind_ && a.argument_ == b.argument_ && a.string_ == b.string_ && a.items_ == b.items_ &&
         a.entries_ == b.entries_;
}

namespace {

// Declared ahead because decoding is mutually recursive: a container or tag decodes its items
// through this function. Both take a nesting level first, which bounds the stack depth.
CborRead<CborValue> decode_value_from(CborDecoder& decoder, const CborHead& head);

CborRead<CborValue> decode_next_value(CborDecoder& decoder) {
  auto head = decoder.pull();
  if (!head) return std::unexpected(head.error());
  return decode_value_from(decoder, *head);
}

CborRead<CborValue> decode_container(CborDecoder& decoder, const CborHead& head) {
  auto level = CborNestingLevel::enter(decoder);
  if (!level) return std::unexpected(level.error());
  const bool is_map = head.kind == CborHead::Kind::map;
  // No space is reserved from the declared count, which comes from the input and may be far larger
  // than the items that follow.
  std::vector<CborValue> items;
  std::vector<CborEntry> entries;
  // An indefinite container ignores the count and runs until its break; a declared one stops after
  // `argument` items, or entries for a map.
  for (std::uint64_t index = 0; head.indefinite || index < head.argument; ++index) {
    auto first = decoder.pull();
    if (!first) return std::unexpected(first.error());
    // Looked for only in place of an item or key. A break in a container of declared length, or
    // where a map value is due, falls through to decode_value_from and becomes a syntax error.
    if (head.indefinite && first->kind == CborHead::Kind::break_code) break;
    auto item = decode_value_from(decoder, *first);
    if (!item) return item;
    if (!is_map) {
      items.push_back(std::move(*item));
      continue;
    }
    auto value = decode_next_value(decoder);
    if (!value) return value;
    entries.push_back(CborEntry{std::move(*item), std::move(*value)});
  }
  return is_map ? CborValue::map(std::move(entries)) : CborValue::array(std::move(items));
}

CborRead<CborValue> decode_value_from(CborDecoder& decoder, const CborHead& head) {
  using Kind = CborHead::Kind;
  switch (head.kind) {
    case Kind::unsigned_integer: return CborValue::unsigned_integer(head.argument);
    case Kind::negative_integer: return CborValue::negative_integer(head.argument);
    case Kind::float_value: return CborValue::floating(head.float_value);
    case Kind::boolean: return CborValue::boolean(head.argument != 0);
    case Kind::null: return CborValue::null();
    case Kind::undefined: return CborValue::undefined();
    // The narrowing loses nothing: pull takes a simple value from five bits or from one further
    // byte.
    case Kind::simple: return CborValue::simple(static_cast<std::uint8_t>(head.argument));
    case Kind::break_code: return std::unexpected(CborDecodeError::syntax(head.offset));
    case Kind::text: {
      auto text = decoder.read_text(head);
      if (!text) return std::unexpected(text.error());
      return CborValue::text(std::move(*text));
    }
    case Kind::bytes: {
      auto bytes = decoder.read_bytes(head);
      if (!bytes) return std::unexpected(bytes.error());
      return CborValue::bytes(std::move(*bytes));
    }
    case Kind::tag: {
      // A tag takes a level like a container, since a chain of tags recurses here once for each
      // tag.
      auto level = CborNestingLevel::enter(decoder);
      if (!level) return std::unexpected(level.error());
      auto item = decode_next_value(decoder);
      if (!item) return item;
      return CborValue::tagged(head.argument, std::move(*item));
    }
    case Kind::array:
    case Kind::map: return decode_container(decoder, head);
  }
  return std::unexpected(CborDecodeError::syntax(head.offset));
}

}  // namespace

CborRead<CborValue> decode_cbor_value(CborDecoder& decoder) { return decode_next_value(decoder); }

CborRead<CborValue> decode_cbor_value_from(CborDecoder& decoder, const CborHead& head) {
  return decode_value_from(decoder, head);
}

// Writes the tree depth first, with containers in declared-length form. An array read as 9F 01 FF
// therefore goes out as 81 01. On an error it stops at once, and what was already written stays in
// the output.
CborWrite encode_cbor_value(CborEncoder& encoder, const CborValue& value) {
  using Kind = CborValue::Kind;
  switch (value.kind()) {
    case Kind::unsigned_integer: return encoder.write_unsigned(value.argument());
    case Kind::negative_integer: return encoder.write_negative(value.argument());
    case Kind::float_value: return encoder.write_float(value.float_value());
    case Kind::text: return encoder.write_text(value.string());
    case Kind::bytes:
      return encoder.write_bytes(
          std::span(reinterpret_cast<const std::uint8_t*>(value.string().data()), value.string().size()));
    case Kind::boolean: return encoder.write_bool(value.boolean_value());
    case Kind::null: return encoder.write_null();
    case Kind::undefined: return encoder.write_undefined();
    // Fails for 24 to 31, which write_simple rejects.
    case Kind::simple: return encoder.write_simple(static_cast<std::uint8_t>(value.argument()));
    case Kind::array: {
      if (auto head = encoder.begin_array(value.items().size()); !head) return head;
      for (const auto& item : value.items()) {
        if (auto written = encode_cbor_value(encoder, item); !written) return written;
      }
      return {};
    }
    case Kind::map: {
      if (auto head = encoder.begin_map(value.entries().size()); !head) return head;
      for (const auto& entry : value.entries()) {
        if (auto key = encode_cbor_value(encoder, entry.key); !key) return key;
        if (auto written = encode_cbor_value(encoder, entry.value); !written) return written;
      }
      return {};
    }
    case Kind::tagged: {
      if (auto tag = encoder.write_tag(value.argument()); !tag) return tag;
      return encode_cbor_value(encoder, value.items().front());
    }
  }
  return {};
}

// Accepts a text item under any number of tags and drops the tags. Another kind gives a semantic
// error, with the head consumed but its content left unread.
CborRead<std::string> decode_cbor_text(CborDecoder& decoder) {
  auto head = decoder.pull_skipping_tags();
  if (!head) return std::unexpected(head.error());
  if (head->kind != CborHead::Kind::text) return std::unexpected(cbor_invalid_type(*head, "string"));
  return decoder.read_text(*head);
}

CborRead<std::vector<std::string>> decode_cbor_text_list(CborDecoder& decoder) {
  auto head = decoder.pull_skipping_tags();
  if (!head) return std::unexpected(head.error());
  if (head->kind != CborHead::Kind::array) return std::unexpected(cbor_invalid_type(*head, "array"));
  // The list takes one nesting level itself; its texts take none, and tags in front of them are
  // not counted.
  auto level = CborNestingLevel::enter(decoder);
  if (!level) return std::unexpected(level.error());
  std::vector<std::string> texts;
  for (std::uint64_t index = 0; head->indefinite || index < head->argument; ++index) {
    auto element = decoder.pull_skipping_tags();
    if (!element) return std::unexpected(element.error());
    // Must be tested before the kind check below, which would report the closing break as a wrong
    // type. In a list of declared length a break does end there, as: invalid type: break, expected
    // string.
    if (head->indefinite && element->kind == CborHead::Kind::break_code) break;
    if (element->kind != CborHead::Kind::text) return std::unexpected(cbor_invalid_type(*element, "string"));
    auto text = decoder.read_text(*element);
    if (!text) return std::unexpected(text.error());
    texts.push_back(std::move(*text));
  }
  return texts;
}

}  // namespace tarvix::platform
