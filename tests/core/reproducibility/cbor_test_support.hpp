// Builders for the CBOR record tests: generic values as maps of text keys, their encoded bytes, and a
// decode of bytes through a given reader.
// Thread-safety: stateless.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <span>
#include <utility>

#include "platform/cbor.hpp"
#include "platform/io_stream.hpp"

namespace tarvix::testing {

using platform::CborEntry;
using platform::CborValue;

inline CborValue cbor_map(std::initializer_list<std::pair<std::string, CborValue>> entries) {
  std::vector<CborEntry> out;
  for (const auto& [key, value] : entries) out.push_back(CborEntry{CborValue::text(key), value});
  return CborValue::map(std::move(out));
}

inline CborValue cbor_text(std::string text) { return CborValue::text(std::move(text)); }
inline CborValue cbor_uint(std::uint64_t value) { return CborValue::unsigned_integer(value); }
inline CborValue cbor_float(double value) { return CborValue::floating(value); }

// Drops the entry of `key` from a map value.
inline void cbor_erase(CborValue& map, std::string_view key) {
  auto& entries = map.entries();
  std::erase_if(entries, [&](const CborEntry& entry) { return entry.key.string() == key; });
}

// Replaces the value of `key`, or appends the entry.
inline void cbor_set(CborValue& map, std::string_view key, CborValue value) {
  for (auto& entry : map.entries()) {
    if (entry.key.string() == key) {
      entry.value = std::move(value);
      return;
    }
  }
  map.entries().push_back(CborEntry{CborValue::text(std::string(key)), std::move(value)});
}

inline std::string cbor_bytes(const CborValue& value) {
  platform::MemorySink sink;
  platform::CborEncoder encoder(sink);
  if (!platform::encode_cbor_value(encoder, value)) return {};
  return sink.bytes;
}

template <typename Reader>
auto decode_with(std::string_view bytes, Reader&& reader) {
  platform::MemorySource source(bytes);
  platform::CborDecoder decoder(source);
  return reader(decoder);
}

// Bytes written by one encoder callback.
template <typename Write>
std::string encoded(Write&& write) {
  platform::MemorySink sink;
  platform::CborEncoder encoder(sink);
  (void)write(encoder);
  return sink.bytes;
}

struct CborRefusal {
  const char* name;
  std::string bytes;
  std::string message;  // of the semantic error expected
};

template <typename Reader>
void expect_cbor_refusals(std::span<const CborRefusal> cases, Reader&& reader) {
  for (const auto& c : cases) {
    const auto read = decode_with(c.bytes, reader);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), platform::CborDecodeError::semantic(c.message)) << c.name << ": " << read.error().text();
  }
}

}  // namespace tarvix::testing
