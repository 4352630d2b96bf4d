#include "core/native/hashing_sink.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/io_stream.hpp"
#include "platform/sha256.hpp"
#include "tests/support/worker_pool.hpp"

namespace tarvix::core {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Pieces on both sides of the size from which hashing runs beside the write, and an empty one.
std::vector<std::string> mixed_pieces() {
  std::vector<std::string> pieces;
  for (const std::size_t size : {std::size_t{3}, std::size_t{0}, std::size_t{64 * 1024 - 1}, std::size_t{64 * 1024},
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
  for (const std::size_t threads : {1, 8}) {
    platform::MemorySink file;
    const std::string digest = testing::run_in_pool(threads, [&] {
      HashingSink sink(file);
      // Bytes that reached the file before the sink existed count at their place.
      sink.hash_only(bytes_of(header));
      for (const auto& piece : pieces) EXPECT_FALSE(sink.write(bytes_of(piece))) << threads;
      return sink.finish_hex();
    });
    EXPECT_EQ(file.bytes, joined.substr(header.size())) << threads;
    EXPECT_EQ(digest, platform::sha256_hex(joined)) << threads;
  }
}

class FailingSink final : public platform::ByteSink {
 public:
  std::error_code write(std::span<const std::uint8_t>) override { return std::make_error_code(std::errc::no_space_on_device); }
};

TEST(HashingSink, GivesTheFailureOfTheSinkItFeeds) {
  FailingSink full;
  HashingSink sink(full);
  for (const auto& piece : {std::string(10, 'a'), std::string(200 * 1024, 'b')})
    EXPECT_EQ(sink.write(bytes_of(piece)), std::make_error_code(std::errc::no_space_on_device)) << piece.size();
}

}  // namespace
}  // namespace tarvix::core
