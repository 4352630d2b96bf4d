// Test helpers for the QC payload readers: a payload as a generic CBOR tree that a test edits at a path
// ({"z_normality", "value", "plates", 0, "plate"}) and encodes again, definite or with indefinite
// lengths, and decodes through a reader.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cbor.hpp"
#include "platform/io_stream.hpp"

namespace tarvix::testing {

using platform::CborEntry;
using platform::CborValue;

// A map key or an array index.
struct TreeStep {
  TreeStep(const char* key) : key(key), is_key(true) {}
  TreeStep(std::string_view key) : key(key), is_key(true) {}
  TreeStep(int index) : index(static_cast<std::size_t>(index)) {}
  std::string_view key;
  std::size_t index = 0;
  bool is_key = false;
};
using TreePath = std::vector<TreeStep>;

inline CborValue tree_of(std::string_view bytes) {
  platform::MemorySource source(bytes);
  platform::CborDecoder decoder(source);
  auto value = platform::decode_cbor_value(decoder);
  EXPECT_TRUE(value.has_value());
  return value ? *value : CborValue::null();
}

inline std::string bytes_of(const CborValue& value) {
  platform::MemorySink sink;
  platform::CborEncoder encoder(sink);
  EXPECT_TRUE(platform::encode_cbor_value(encoder, value).has_value());
  return sink.bytes;
}

inline CborValue* entry_value(CborValue& map, std::string_view key) {
  for (auto& entry : map.entries()) {
    if (entry.key.kind() == CborValue::Kind::text && entry.key.string() == key) return &entry.value;
  }
  return nullptr;
}

// The node at `path`; the test fails when a step finds nothing.
inline CborValue& node_at(CborValue& root, const TreePath& path) {
  CborValue* node = &root;
  for (const TreeStep& step : path) {
    CborValue* next = nullptr;
    if (step.is_key) {
      next = entry_value(*node, step.key);
    } else if (step.index < node->items().size()) {
      next = &node->items()[step.index];
    }
    EXPECT_NE(next, nullptr) << "no step " << (step.is_key ? std::string(step.key) : std::to_string(step.index));
    if (next == nullptr) return *node;
    node = next;
  }
  return *node;
}

inline void erase_key(CborValue& map, std::string_view key) {
  std::erase_if(map.entries(), [&](const CborEntry& entry) {
    return entry.key.kind() == CborValue::Kind::text && entry.key.string() == key;
  });
}

inline void append_entry(CborValue& map, std::string_view key, CborValue value) {
  map.entries().push_back(CborEntry{CborValue::text(std::string(key)), std::move(value)});
}

// Puts the `value` entry of a component map before its `state` entry.
inline void value_first(CborValue& component) {
  auto& entries = component.entries();
  std::stable_partition(entries.begin(), entries.end(),
                        [](const CborEntry& entry) { return entry.key.string() == "value"; });
}

// Every map's entries in reverse order, all the way down.
inline void reverse_all_maps(CborValue& value) {
  if (value.kind() == CborValue::Kind::map) {
    std::reverse(value.entries().begin(), value.entries().end());
    for (auto& entry : value.entries()) reverse_all_maps(entry.value);
  }
  for (auto& item : value.items()) reverse_all_maps(item);
}

// Every map and array with indefinite length, and each text value under a key that is not in
// `whole_texts` as an indefinite text of two chunks. Keys stay definite texts.
inline std::string indefinite_bytes(const CborValue& value, const std::vector<std::string_view>& whole_texts,
                                    bool chunk_text = true) {
  std::string out;
  switch (value.kind()) {
    case CborValue::Kind::map:
      out += '\xBF';
      for (const auto& entry : value.entries()) {
        out += bytes_of(entry.key);
        const bool whole = entry.key.kind() == CborValue::Kind::text &&
                           std::find(whole_texts.begin(), whole_texts.end(), entry.key.string()) != whole_texts.end();
        out += indefinite_bytes(entry.value, whole_texts, !whole);
      }
      return out + '\xFF';
    case CborValue::Kind::array:
      out += '\x9F';
      for (const auto& item : value.items()) out += indefinite_bytes(item, whole_texts, chunk_text);
      return out + '\xFF';
    case CborValue::Kind::text:
      if (chunk_text) {
        const std::string& text = value.string();
        const std::size_t half = text.size() / 2;
        return '\x7F' + bytes_of(CborValue::text(text.substr(0, half))) + bytes_of(CborValue::text(text.substr(half))) +
               '\xFF';
      }
      return bytes_of(value);
    default: return bytes_of(value);
  }
}

template <typename Reader>
auto decode_bytes(std::string_view bytes, Reader&& reader) {
  platform::MemorySource source(bytes);
  platform::CborDecoder decoder(source);
  return reader(decoder);
}

}  // namespace tarvix::testing
