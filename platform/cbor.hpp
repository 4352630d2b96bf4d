// CBOR (RFC 8949) as the program's files hold it. The encoder writes the shortest head for every
// argument and each 64-bit float in the shortest of half, single and double precision that widens
// back to the same bits (NaN payloads and signs included). The decoder pulls one head at a time from
// a byte source, keeps a byte offset for its messages, bounds nesting by a budget and key lengths by
// a scratch size, and never sizes an allocation from a declared length: strings and containers grow
// only as their bytes arrive. `CborValue` is the generic tree of one data item.
// Every reader that recurses into what an item holds (decoding a generic value, skipping, reading an
// item as another generic form) takes one level of the one budget for each array, map and tag it is
// inside, so no input can nest the recursion deeper than the budget. Readers that step over a run of
// tags in a loop (pull_skipping_tags) do not recurse and take none.
// Thread-safety: encoders and decoders are single-owner objects over their sink or source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/io_stream.hpp"

namespace tarvix::platform {

class BufferedFileReader;

// ---- Encoding ----

class CborEncodeError {
 public:
  enum class Kind : std::uint8_t { io, value };

  static CborEncodeError io(std::error_code error) { return CborEncodeError(Kind::io, error, {}); }
  // A value the format cannot carry, for example a path that is not valid UTF-8.
  static CborEncodeError value(std::string message) { return CborEncodeError(Kind::value, {}, std::move(message)); }

  Kind kind() const { return kind_; }
  std::error_code io_error() const { return io_; }
  // "Io(<diagnostic>)" or "Value(\"<message>\")".
  std::string text() const;

  friend bool operator==(const CborEncodeError&, const CborEncodeError&) = default;

 private:
  CborEncodeError(Kind kind, std::error_code io, std::string message)
      : kind_(kind), io_(io), message_(std::move(message)) {}

  Kind kind_;
  std::error_code io_;
  std::string message_;
};

using CborWrite = std::expected<void, CborEncodeError>;

class CborEncoder {
 public:
  explicit CborEncoder(ByteSink& sink) : sink_(sink), memory_(dynamic_cast<MemorySink*>(&sink)) {}

  CborWrite write_unsigned(std::uint64_t value);
  // The negative integer -1 - `argument`: the full range down to -2^64.
  CborWrite write_negative(std::uint64_t argument);
  CborWrite write_signed(std::int64_t value);
  CborWrite write_float(double value);
  CborWrite write_bool(bool value);
  CborWrite write_null();
  CborWrite write_undefined();
  CborWrite write_simple(std::uint8_t value);
  CborWrite write_text(std::string_view text);
  CborWrite write_bytes(std::span<const std::uint8_t> bytes);
  CborWrite write_tag(std::uint64_t tag);
  CborWrite begin_array(std::uint64_t length);
  CborWrite begin_map(std::uint64_t entries);
  CborWrite begin_indefinite_array();
  CborWrite begin_indefinite_map();
  // Closes the innermost indefinite-length container.
  CborWrite write_break();

 private:
  CborWrite write_head(std::uint8_t major, std::uint64_t argument);
  CborWrite write_raw(std::span<const std::uint8_t> bytes);

  ByteSink& sink_;
  // The same sink when it only gathers bytes in memory: appended to directly, which the many small
  // pieces of a table's rows make worth it.
  MemorySink* const memory_;
};

// The float head and payload bytes (0xf9 + 2, 0xfa + 4 or 0xfb + 8) for `value`.
std::vector<std::uint8_t> cbor_float_bytes(double value);

// ---- Decoding ----

class CborDecodeError {
 public:
  enum class Kind : std::uint8_t { io, syntax, semantic, recursion_limit };

  static CborDecodeError io(std::error_code error);
  static CborDecodeError syntax(std::uint64_t offset);
  // A well-formed item of the wrong shape; the offset is shown only where a message carries one.
  static CborDecodeError semantic(std::string message);
  static CborDecodeError semantic_at(std::uint64_t offset, std::string message);
  static CborDecodeError recursion_limit();

  Kind kind() const { return kind_; }
  std::error_code io_error() const { return io_; }
  std::optional<std::uint64_t> offset() const { return offset_; }
  const std::string& message() const { return message_; }
  // "Io(<diagnostic>)", "Syntax(12)", "Semantic(None, \"missing field `key`\")",
  // "Semantic(Some(7), \"expected bool\")" or "RecursionLimitExceeded".
  std::string text() const;

  friend bool operator==(const CborDecodeError&, const CborDecodeError&) = default;

 private:
  CborDecodeError(Kind kind, std::error_code io, std::optional<std::uint64_t> offset, std::string message)
      : kind_(kind), io_(io), offset_(offset), message_(std::move(message)) {}

  Kind kind_;
  std::error_code io_;
  std::optional<std::uint64_t> offset_;
  std::string message_;
};

template <typename T>
using CborRead = std::expected<T, CborDecodeError>;

// One item head as pulled from the stream.
struct CborHead {
  enum class Kind : std::uint8_t {
    unsigned_integer,
    negative_integer,  // the value is -1 - argument
    bytes,
    text,
    array,
    map,
    tag,
    boolean,
    null,
    undefined,
    simple,
    float_value,
    break_code,
  };

  Kind kind;
  // Integer value or negative argument, length or entry count, tag number, simple value, boolean.
  std::uint64_t argument = 0;
  bool indefinite = false;  // bytes, text, array and map only
  double float_value = 0.0;
  std::uint64_t offset = 0;  // where the head starts in the decoder's stream

  // Declared length of bytes, text, array or map; none when indefinite.
  std::optional<std::uint64_t> length() const {
    return indefinite ? std::nullopt : std::optional<std::uint64_t>(argument);
  }
};

// The value of a float item from its additional information (25 half, 26 single, 27 double precision)
// and argument bits, widened exactly to a double as a pulled head's float_value is.
double cbor_float_from_bits(std::uint8_t additional, std::uint64_t argument);

// How messages name an item: "integer `5`", "integer `-5`", "floating point `2.0`", "boolean `true`",
// "null", "undefined", "simple", "break", "bytes", "string", "sequence", "map", "tag".
std::string describe_cbor_head(const CborHead& head);
// "invalid type: {described head}, expected {expected}", without an offset.
CborDecodeError cbor_invalid_type(const CborHead& head, std::string_view expected);

struct CborLimits {
  std::size_t scratch_bytes = 4096;     // longest key or variant name
  std::uint32_t nesting_budget = 256;   // containers open at once
};

class CborDecoder {
 public:
  explicit CborDecoder(ByteSource& source, CborLimits limits = {});

  // Bytes consumed since the decoder was made.
  std::uint64_t offset() const { return offset_; }
  const CborLimits& limits() const { return limits_; }

  // The next head, tags included. Malformed heads (reserved additional information, an indefinite
  // integer or tag, a two-byte simple value below 32) fail with Syntax at the head's offset.
  CborRead<CborHead> pull();
  // The next head that is not a tag.
  CborRead<CborHead> pull_skipping_tags();

  // The content of a text item whose head was pulled (definite, or definite text chunks), checked as
  // UTF-8. Invalid UTF-8, or a chunk that is not a definite text, fails with Syntax.
  CborRead<std::string> read_text(const CborHead& head);
  // The content of a byte-string item whose head was pulled (definite, or definite byte chunks).
  CborRead<std::string> read_bytes(const CborHead& head);
  // A map key or variant name: a definite text or byte string no longer than the scratch size.
  // Anything else fails with "invalid type: {found}, expected str or bytes".
  CborRead<std::string> read_key(const CborHead& head);

  // Reads the rest of the item whose head was pulled, whatever it holds; nested containers and tags
  // take levels of the budget.
  CborRead<void> skip(const CborHead& head);
  CborRead<void> skip_item();

  // One level of the nesting budget; RecursionLimitExceeded when it is used up.
  CborRead<void> enter_level();
  void leave_level();

 private:
  CborRead<void> read_into(std::uint8_t* data, std::size_t size);
  CborRead<std::string> read_string(const CborHead& head, CborHead::Kind kind);
  CborRead<void> append_chunk(std::string& out, std::uint64_t length);
  CborRead<void> skip_untagged(const CborHead& head);

  ByteSource& source_;
  // The same source when it is a file read through a buffer: the bytes it already holds are taken
  // from it directly, which the many one-byte heads of a table's rows make worth it.
  BufferedFileReader* const buffered_;
  CborLimits limits_;
  std::uint64_t offset_ = 0;
  std::uint32_t depth_ = 0;
};

// Takes one level of the budget for its scope.
class CborNestingLevel {
 public:
  static CborRead<CborNestingLevel> enter(CborDecoder& decoder);
  CborNestingLevel(CborNestingLevel&& other) noexcept : decoder_(other.decoder_) { other.decoder_ = nullptr; }
  CborNestingLevel(const CborNestingLevel&) = delete;
  CborNestingLevel& operator=(const CborNestingLevel&) = delete;
  CborNestingLevel& operator=(CborNestingLevel&&) = delete;
  ~CborNestingLevel() {
    if (decoder_ != nullptr) decoder_->leave_level();
  }

 private:
  explicit CborNestingLevel(CborDecoder& decoder) : decoder_(&decoder) {}
  CborDecoder* decoder_;
};

// ---- Generic value ----

struct CborEntry;

class CborValue {
 public:
  enum class Kind : std::uint8_t {
    unsigned_integer,
    negative_integer,
    float_value,
    text,
    bytes,
    boolean,
    null,
    undefined,
    simple,
    array,
    map,
    tagged,
  };

  static CborValue unsigned_integer(std::uint64_t value);
  static CborValue negative_integer(std::uint64_t argument);  // -1 - argument
  static CborValue floating(double value);
  static CborValue text(std::string text);
  static CborValue bytes(std::string bytes);
  static CborValue boolean(bool value);
  static CborValue null();
  static CborValue undefined();
  static CborValue simple(std::uint8_t value);
  static CborValue array(std::vector<CborValue> items);
  static CborValue map(std::vector<CborEntry> entries);
  static CborValue tagged(std::uint64_t tag, CborValue item);

  CborValue(const CborValue&);
  CborValue(CborValue&&) noexcept;
  CborValue& operator=(const CborValue&);
  CborValue& operator=(CborValue&&) noexcept;
  ~CborValue();

  Kind kind() const { return kind_; }
  // Integer value, negative argument, tag number, simple value or boolean (0 or 1).
  std::uint64_t argument() const { return argument_; }
  double float_value() const;
  bool boolean_value() const { return argument_ != 0; }
  // Text or byte-string content.
  const std::string& string() const { return string_; }
  // Array elements, or the one item of a tagged value.
  const std::vector<CborValue>& items() const { return items_; }
  const std::vector<CborEntry>& entries() const { return entries_; }
  std::vector<CborValue>& items() { return items_; }
  std::vector<CborEntry>& entries() { return entries_; }

  // Equal kinds and contents; floats compare by bits.
  friend bool operator==(const CborValue& a, const CborValue& b);

 private:
  explicit CborValue(Kind kind, std::uint64_t argument = 0) : kind_(kind), argument_(argument) {}

  Kind kind_;
  std::uint64_t argument_;  // float bits for float_value
  std::string string_;
  std::vector<CborValue> items_;
  std::vector<CborEntry> entries_;
};

struct CborEntry {
  CborValue key;
  CborValue value;
  friend bool operator==(const CborEntry&, const CborEntry&) = default;
};

// Decodes one whole item; every array, map and tag takes one level of the budget. A break where an
// item should stand fails with Syntax.
CborRead<CborValue> decode_cbor_value(CborDecoder& decoder);
// The same for the item whose head was pulled.
CborRead<CborValue> decode_cbor_value_from(CborDecoder& decoder, const CborHead& head);
// Writes the value with definite lengths and the shortest forms.
CborWrite encode_cbor_value(CborEncoder& encoder, const CborValue& value);

// One array (definite or indefinite, tags skipped before it and before each element) of text strings
// (definite or chunked, valid UTF-8). The array takes one level of the budget. Failures:
// "invalid type: {found}, expected array" and "invalid type: {found}, expected string".
CborRead<std::vector<std::string>> decode_cbor_text_list(CborDecoder& decoder);
// One text string, tags skipped before it; "invalid type: {found}, expected string" otherwise.
CborRead<std::string> decode_cbor_text(CborDecoder& decoder);

}  // namespace tarvix::platform
