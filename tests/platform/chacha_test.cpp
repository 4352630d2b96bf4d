#include "platform/chacha.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvix::platform {
namespace chacha_test {
namespace {

std::string hex(const std::array<std::uint8_t, 64>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

TEST(ChaCha20Block, MatchesPublishedKeystreamBlocks) {
  const std::array<std::uint32_t, 8> zero_key{};
  // All-zero key and nonce, blocks 0 and 1.
  EXPECT_EQ(hex(chacha20_block(zero_key, 0, 0)),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
            "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
  EXPECT_EQ(hex(chacha20_block(zero_key, 1, 0)),
            "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
            "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f");
  // Key bytes 00..1f, block counter 1, nonce 00000009 0000004a 00000000: the nonce's first word
  // is the counter's high half here, the other two the stream number.
  std::array<std::uint32_t, 8> key{};
  for (std::uint32_t i = 0; i < 8; ++i) key[i] = (4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (4 * i + 3) << 24;
  EXPECT_EQ(hex(chacha20_block(key, 1 | std::uint64_t{0x09000000} << 32, 0x4a000000)),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
}

TEST(ChaCha20Generator, ExpandsTheSeedAndStreamsBlocksInOrder) {
  // Seed 0: key words from eight PCG-32 steps.
  const std::array<std::uint32_t, 8> seed_zero_key{0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06,
                                                   0xe3a3d0d0, 0x67e71733, 0x72ea9bf2, 0xfe7d8ad7};
  ChaCha20 seeded = ChaCha20::from_seed(0);
  ChaCha20 keyed(seed_zero_key);
  std::vector<std::uint32_t> outputs;
  for (int i = 0; i < 18; ++i) {
    outputs.push_back(seeded.next_u32());
    EXPECT_EQ(keyed.next_u32(), outputs.back()) << i;
  }
  EXPECT_EQ((std::vector<std::uint32_t>(outputs.begin(), outputs.begin() + 4)),
            (std::vector<std::uint32_t>{0x81f5f7b2, 0x063cded6, 0x6efd22a8, 0xfb65827e}));
  // Outputs 16 and 17 open the second block (counter 1).
  EXPECT_EQ(outputs[16], 0x0e58dce4u);
  EXPECT_EQ(outputs[17], 0x7f1a622fu);

  ChaCha20 wide = ChaCha20::from_seed(0);
  EXPECT_EQ(wide.next_u64(), 0x063cded681f5f7b2u);  // the earlier output is the low half
  EXPECT_NE(ChaCha20::from_seed(1).next_u32(), outputs[0]);

  // Past the blocks computed together: every output is still the next word of the block function's
  // keystream, counter after counter.
  ChaCha20 long_run(seed_zero_key);
  for (std::uint64_t block = 0; block < 3 * ChaCha20::kBufferedBlocks + 1; ++block) {
    const std::array<std::uint8_t, 64> bytes = chacha20_block(seed_zero_key, block, 0);
    for (std::size_t word = 0; word < 16; ++word) {
      std::uint32_t expected = 0;
      for (std::size_t b = 0; b < 4; ++b) expected |= std::uint32_t{bytes[4 * word + b]} << (8 * b);
      ASSERT_EQ(long_run.next_u32(), expected) << block << " " << word;
    }
  }
}

TEST(ChaCha20Generator, DrawsIndicesWithOneOrTwoOutputsInSequence) {
  // One generator across all draws, so every output a draw consumes shifts the later draws; the
  // second output appears for ranges near the word size, with and without the carry.
  const struct {
    std::uint64_t n;
    std::uint64_t index;
  } draws[] = {
      {6, 0},
      {6, 0},
      {6, 5},
      {6, 3},
      {3000000000, 2155891935},
      {3000000000, 396411353},
      {3000000000, 851430890},
      {3000000000, 555050181},
      {3000000000, 1146994626},
      {3000000000, 2104750716},
      {std::uint64_t{1} << 40, 906174447785},  // 64-bit outputs from here on
      {std::uint64_t{1} << 40, 768122365873},
      {0xC000000000000000, 13703651287771538071u},
      {0xC000000000000000, 12218398828706306082u},
      {0xC000000000000000, 9019065909285261602u},
      {0xC000000000000000, 7420975864558799933u},
      {0xC000000000000000, 10244010020831677436u},
      {0xC000000000000000, 9287466747337543079u},
      {UINT64_MAX, 13215428845530084907u},
      {UINT64_MAX, 7855277184772995827u},
      {1, 0},
      {1, 0},
  };
  ChaCha20 generator = ChaCha20::from_seed(7);
  for (const auto& d : draws) EXPECT_EQ(generator.uniform_index(d.n), d.index) << d.n;
  // 44 outputs consumed: the next is the 45th.
  EXPECT_EQ(generator.next_u32(), 0xa21aea2eu);
}

TEST(ChaCha20Generator, BatchedDrawsMatchSingleDrawsAndLeaveTheSameState) {
  // Runs that start inside a block, end on and between block boundaries and on and across the end of
  // the blocks computed together, one run after another, and ranges where a second output is often or
  // never needed; afterwards both generators must give the same outputs.
  const struct {
    std::uint64_t n;
    int before;  // single outputs consumed first
    std::size_t draws;
    int runs;  // runs of `draws` one after the other
  } cases[] = {
      {6, 0, 0, 1},          {6, 0, 1, 1},          {6, 3, 13, 1},          {6, 0, 16, 1},
      {6, 0, 64, 1},         {6, 5, 75, 1},         {6, 16, 200, 1},        {6, 1, 1000, 1},
      {6, 0, 256, 3},        {6, 250, 6, 2},        {6, 255, 1, 3},         {6, 7, 512, 5},
      {3000000000, 0, 77, 1}, {3000000000, 7, 300, 4}, {4294967295, 2, 129, 9}, {std::uint64_t{1} << 40, 3, 50, 7},
  };
  for (const auto& c : cases) {
    ChaCha20 single = ChaCha20::from_seed(c.n + c.draws);
    ChaCha20 batched = single;
    for (int i = 0; i < c.before; ++i) EXPECT_EQ(batched.next_u32(), single.next_u32());
    for (int run = 0; run < c.runs; ++run) {
      std::vector<std::uint64_t> indices(c.draws);
      batched.uniform_indices(c.n, indices);
      for (std::size_t i = 0; i < c.draws; ++i)
        ASSERT_EQ(indices[i], single.uniform_index(c.n)) << c.n << " " << run << " " << i;
    }
    for (int i = 0; i < 300; ++i) ASSERT_EQ(batched.next_u32(), single.next_u32()) << c.n << " " << c.draws << " " << i;
  }
}

TEST(DistinctIndices, DrawsSortedDistinctIndicesReproducibly) {
  ChaCha20 generator = ChaCha20::from_seed(11);
  EXPECT_EQ(sample_distinct_indices(generator, 10, 4), (std::vector<std::uint64_t>{2, 5, 6, 8}));
  EXPECT_EQ(sample_distinct_indices(generator, std::uint64_t{1} << 33, 3),
            (std::vector<std::uint64_t>{2420127006, 2800577820, 3359017663}));
  EXPECT_EQ(sample_distinct_indices(generator, 5, 5), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sample_distinct_indices(generator, 5, 0), std::vector<std::uint64_t>{});  // draws nothing
  EXPECT_EQ(generator.next_u32(), 0x1821ac6fu);
}

TEST(DistinctIndices, EveryIndexIsEquallyLikely) {
  // A fixed seed makes this exact; the bounds only reject a biased method (for instance one
  // that could never pick the last index), not the chance of a fair one.
  ChaCha20 generator = ChaCha20::from_seed(3);
  const struct {
    std::uint64_t count, amount;
  } shapes[] = {{3, 1}, {4, 2}, {7, 5}};
  for (const auto& shape : shapes) {
    std::vector<int> hits(shape.count, 0);
    const int rounds = 6000;
    for (int r = 0; r < rounds; ++r)
      for (std::uint64_t index : sample_distinct_indices(generator, shape.count, shape.amount)) ++hits[index];
    const double expected = static_cast<double>(rounds) * shape.amount / shape.count;
    for (std::uint64_t i = 0; i < shape.count; ++i)
      EXPECT_NEAR(hits[i], expected, expected * 0.06) << shape.count << " choose " << shape.amount << " index " << i;
  }
}

}  // namespace
}  // namespace chacha_test
}  // namespace tarvix::platform
