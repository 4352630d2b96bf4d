// Table files for the typed reader tests: CBOR rows built from generic values, native tables with a
// chosen declared row count, and files of any form written into a scratch folder.
// Thread-safety: stateless functions returning fresh values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/cbor.hpp"
#include "tests/support/hex.hpp"

namespace tarvix::testing {

using platform::CborValue;

inline std::string cbor_bytes(const CborValue& value) {
  platform::MemorySink sink;
  platform::CborEncoder encoder(sink);
  (void)platform::encode_cbor_value(encoder, value);
  return sink.bytes;
}

// A map with text keys, in the given order.
inline CborValue cbor_row(std::vector<std::pair<std::string, CborValue>> entries) {
  std::vector<platform::CborEntry> map;
  for (auto& [key, value] : entries) map.push_back({CborValue::text(key), std::move(value)});
  return CborValue::map(std::move(map));
}

inline CborValue text(std::string value) { return CborValue::text(std::move(value)); }
inline CborValue number(double value) { return CborValue::floating(value); }
inline CborValue integer(std::uint64_t value) { return CborValue::unsigned_integer(value); }

// "TARVIXT", version 1, the declared row count, an empty column list, then the rows' bytes.
inline std::string native_table(std::uint64_t declared, const std::vector<std::string>& rows) {
  std::string bytes = "TARVIXT\x01";
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>((declared >> (8 * i)) & 0xFF);
  bytes += '\x80';
  for (const auto& row : rows) bytes += row;
  return bytes;
}

inline std::string native_table_of(const std::vector<CborValue>& rows) {
  std::vector<std::string> encoded;
  for (const auto& row : rows) encoded.push_back(cbor_bytes(row));
  return native_table(rows.size(), encoded);
}

}  // namespace tarvix::testing
