// Test helpers for the QC record codecs: expected CBOR bytes built piece by piece, encoding into
// memory, and a sink that fails after a number of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/cbor.hpp"
#include "tests/support/hex.hpp"

namespace tarvix::testing {

// A definite text string item, for texts shorter than 256 bytes.
inline std::string encoded_cbor_text(std::string_view text) {
  std::string out;
  if (text.size() < 24) {
    out += static_cast<char>(0x60 + text.size());
  } else {
    out += static_cast<char>(0x78);
    out += static_cast<char>(text.size());
  }
  out += text;
  return out;
}

template <typename Write>
std::string cbor_encoded(Write write) {
  platform::MemorySink sink;
  platform::CborEncoder encoder(sink);
  const platform::CborWrite result = write(encoder);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
  return sink.bytes;
}

// Accepts `budget` bytes, then fails every write with "No space left on device".
class FullDiskSink final : public platform::ByteSink {
 public:
  explicit FullDiskSink(std::size_t budget) : budget_(budget) {}
  std::error_code write(std::span<const std::uint8_t> bytes) override {
    if (bytes.size() > budget_) return std::make_error_code(std::errc::no_space_on_device);
    budget_ -= bytes.size();
    written += std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  std::string written;

 private:
  std::size_t budget_;
};

}  // namespace tarvix::testing
