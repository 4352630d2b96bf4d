#include "core/native/hashing_sink.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/io_stream.hpp"
#include "platform/sha256.hpp"

namespace tarvix::core {
namespace hashing_sink_test {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Pieces of many sizes, an empty one among them, crossing the hash's 64-byte blocks every way.
std::vector<std::string> mixed_pieces() {
  std::vector<std::string> pieces;
  for (const std::size_t size : {std::size_t{3}, std::size_t{0}, std::size_t{61}, std::size_t{64 * 1024 - 1},
                                 std::size_t{300 * 1024}, std::size_t{1}}) {
    std::string piece(size, '\0');
    for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<char>((i * 131 + size) % 251);
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

TEST(HashingSink, PassesEveryPieceOnAndHashesAllInOrder) {
  const std::vector<std::string> pieces = mixed_pieces();
  const std::string header = "head";
  std::string joined = header;
  for (const auto& piece : pieces) joined += piece;
  platform::MemorySink file;
  HashingSink sink(file);
  // Bytes that reached the file before the sink existed count at their place.
  sink.hash_only(bytes_of(header));
  for (const auto& piece : pieces) EXPECT_FALSE(sink.write(bytes_of(piece)));
  EXPECT_EQ(file.bytes, joined.substr(header.size()));
  EXPECT_EQ(sink.finish_hex(), platform::sha256_hex(joined));
}

}  // namespace
}  // namespace hashing_sink_test
}  // namespace tarvix::core
