// The seeded pseudo-random generator of the analyses: ChaCha20 (20 rounds, 64-bit block counter
// from 0, stream 0) keyed from a 64-bit seed by PCG-32 steps, with the range rule that draws an
// index with one or two outputs and the sampling of distinct indices built on it. The same seed
// gives the same outputs on every machine.
// Thread-safety: a generator is a plain value owned by one thread at a time; the free functions
// are pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvix::platform {

// The 64-byte keystream block for the key (eight words; word i holds key bytes 4i..4i+3 in little
// endian), a 64-bit block counter and a 64-bit stream number.
std::array<std::uint8_t, 64> chacha20_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                            std::uint64_t stream);

// The key from_seed expands `seed` into: each key word is one step of a PCG-32 sequence whose state
// starts at the seed.
std::array<std::uint32_t, 8> chacha20_key_from_seed(std::uint64_t seed);

// The range rule of uniform_index for 1 <= n < 2^32, on 32-bit outputs taken from `next_word`.
template <class NextWord>
std::uint64_t index_below_2_32(std::uint64_t n, NextWord&& next_word) {
  const std::uint64_t product = std::uint64_t{next_word()} * n;
  std::uint64_t index = product >> 32;
  const std::uint64_t low = product & 0xFFFFFFFFULL;
  if (low > (std::uint64_t{1} << 32) - n) {
    const std::uint64_t carry_in = (std::uint64_t{next_word()} * n) >> 32;
    if (low + carry_in >= (std::uint64_t{1} << 32)) ++index;
  }
  return index;
}

// The range rule of uniform_index for n >= 2^32, on 64-bit outputs taken from `next_pair`.
template <class NextPair>
std::uint64_t index_below_2_64(std::uint64_t n, NextPair&& next_pair) {
  using Wide = unsigned __int128;
  const Wide product = Wide{next_pair()} * n;
  std::uint64_t index = static_cast<std::uint64_t>(product >> 64);
  const auto low = static_cast<std::uint64_t>(product);
  if (low > 0 - n) {  // 2^64 - n
    const Wide carry_in = (Wide{next_pair()} * n) >> 64;
    if (Wide{low} + carry_in >= (Wide{1} << 64)) ++index;
  }
  return index;
}

// The keystream is computed kBufferedBlocks blocks at a time, side by side in the lanes of the vector
// unit; the words of a computed block are handed out before the next blocks are computed.
class ChaCha20 {
 public:
  static constexpr std::size_t kBufferedBlocks = 16;

  explicit ChaCha20(const std::array<std::uint32_t, 8>& key);

  // Keyed by chacha20_key_from_seed(seed).
  static ChaCha20 from_seed(std::uint64_t seed);

  // The keystream's little-endian 32-bit words in order, block after block.
  std::uint32_t next_u32();
  // Two consecutive outputs, the earlier one as the low half.
  std::uint64_t next_u64();

  // An index in [0, n), n >= 1, from the widening multiply w x n: its high half is the index; when
  // its low half is within n of overflowing, one more output decides whether a carry adds 1. Uses
  // 32-bit outputs for n < 2^32, 64-bit outputs and 128-bit products otherwise.
  std::uint64_t uniform_index(std::uint64_t n);

  // Fills `indices` with what as many uniform_index(n) calls would return, in order, and leaves the
  // generator where those calls would. For long runs of draws.
  void uniform_indices(std::uint64_t n, std::span<std::uint64_t> indices);

 private:
  // Computes the next kBufferedBlocks blocks into the words.
  void refill();

  std::array<std::uint32_t, 8> key_;
  std::uint64_t counter_ = 0;  // of the first block not computed yet
  std::array<std::uint32_t, 16 * kBufferedBlocks> words_{};
  std::size_t next_word_ = 16 * kBufferedBlocks;  // at the end: every word is used up
};

// `amount` distinct indices drawn uniformly from [0, count), in ascending order (Floyd's method:
// `amount` draws from `generator`, memory for `amount` indices). Requires amount <= count.
std::vector<std::uint64_t> sample_distinct_indices(ChaCha20& generator, std::uint64_t count, std::uint64_t amount);

}  // namespace tarvix::platform
