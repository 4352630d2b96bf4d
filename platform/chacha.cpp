/*
 * Produces the ChaCha20 keystream and turns it into random indices. A refill builds sixteen states
 * that differ in their block counter, runs them through the rounds together and stores the words
 * in block order. Draws take those words one at a time by a shared position, and reaching the end
 * triggers the next refill. Since every draw moves that position, the order and kind of calls
 * decide what a caller receives, not the key alone.
 */
#include "platform/chacha.hpp"

#include <algorithm>
#include <bit>
#include <unordered_set>

#include "platform/core_error.hpp"

namespace tarvix::platform {
namespace {

using Words = std::array<std::uint32_t, 16>;

// Blocks computed side by side, one block to each lane of a vector.
constexpr std::size_t kWideBlocks = ChaCha20::kBufferedBlocks;
using WideWords = std::array<std::uint32_t, 16 * kWideBlocks>;
using Lanes = std::uint32_t __attribute__((vector_size(4 * kWideBlocks)));

// Word is std::uint32_t, or Lanes for several blocks at once.
// Inlined, so that the state stays in registers.
template <class Word>
[[gnu::always_inline]] inline void quarter_round(Word& a, Word& b, Word& c, Word& d) {
  // The sums must wrap modulo 2^32, as unsigned arithmetic does. Rotations are written as two
  // shifts because std::rotl does not accept a vector type.
  a += b;
  d ^= a;
  d = (d << 16) | (d >> 16);
  c += d;
  b ^= c;
  b = (b << 12) | (b >> 20);
  a += b;
  d ^= a;
  d = (d << 8) | (d >> 24);
  c += d;
  b ^= c;
  b = (b << 7) | (b >> 25);
}

template <class Word>
[[gnu::always_inline]] inline void twenty_rounds(std::array<Word, 16>& s) {
  for (int double_round = 0; double_round < 10; ++double_round) {
    // The columns: these four calls share no word, so their order among themselves is free.
    quarter_round(s[0], s[4], s[8], s[12]);
    quarter_round(s[1], s[5], s[9], s[13]);
    quarter_round(s[2], s[6], s[10], s[14]);
    quarter_round(s[3], s[7], s[11], s[15]);
    // The diagonals, which mix words that the column step kept apart. They need the finished
    // columns.
    quarter_round(s[0], s[5], s[10], s[15]);
    quarter_round(s[1], s[6], s[11], s[12]);
    quarter_round(s[2], s[7], s[8], s[13]);
    quarter_round(s[3], s[4], s[9], s[14]);
  }
}

Words initial_state(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream) {
  // "expand 32-byte k"
  Words input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  std::copy(key.begin(), key.end(), input.begin() + 4);
  // Low half first: counter 2^32 + 5 gives word 12 the value 5 and word 13 the value 1.
  input[12] = static_cast<std::uint32_t>(counter);
  input[13] = static_cast<std::uint32_t>(counter >> 32);
  input[14] = static_cast<std::uint32_t>(stream);
  input[15] = static_cast<std::uint32_t>(stream >> 32);
  return input;
}

Words block_words(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream) {
  const Words input = initial_state(key, counter, stream);
  Words s = input;
  twenty_rounds(s);
  // The rounds alone can be run backwards; adding the input is what prevents recovering the state
  // from the output.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] += input[i];
  return s;
}

// The kWideBlocks blocks from `counter` on, each as block_words gives it, one after the other. Built
// also for the wider vector units of newer x86 processors, picked when the program loads; the words
// are the same on every path.
#if defined(__x86_64__)
[[gnu::target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")]]
#endif
void wide_block_words(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                      WideWords& out) {
  std::array<Lanes, 16> input{};
  for (std::size_t lane = 0; lane < kWideBlocks; ++lane) {
    // The lane is added to the full 64-bit counter before the split, so a carry reaches word 13 of
    // that lane.
    const Words block = initial_state(key, counter + lane, stream);
    for (std::size_t i = 0; i < 16; ++i) input[i][lane] = block[i];
  }

  std::array<Lanes, 16> s = input;
  twenty_rounds(s);
  for (std::size_t i = 0; i < 16; ++i) {
    const Lanes word = s[i] + input[i];
    // Turns lanes back into consecutive blocks: word 3 of lane 2 goes to out[35].
    for (std::size_t lane = 0; lane < kWideBlocks; ++lane) out[16 * lane + i] = word[lane];
  }
}

std::uint32_t pcg32_step(std::uint64_t& state) {
  // The state advances before the output is formed, so even the first output comes from a stepped
  // state.
  state = state * 0x5851F42D4C957F2DULL + 0xA17654E46FBE17F3ULL;
  const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
  // The top five bits give a rotation from 0 to 31.
  return std::rotr(xorshifted, static_cast<int>(state >> 59));
}

}  // namespace

std::array<std::uint8_t, 64> chacha20_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                            std::uint64_t stream) {
  const Words words = block_words(key, counter, stream);
  std::array<std::uint8_t, 64> bytes{};
  // Shifts fix the byte order whatever the host uses: 0x61707865 becomes 65 78 70 61.
  for (std::size_t i = 0; i < words.size(); ++i)
    for (std::size_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  return bytes;
}

ChaCha20::ChaCha20(const std::array<std::uint32_t, 8>& key) : key_(key) {}

std::array<std::uint32_t, 8> chacha20_key_from_seed(std::uint64_t seed) {
  std::array<std::uint32_t, 8> key{};
  std::uint64_t state = seed;
  for (auto& word : key) word = pcg32_step(state);
  return key;
}

ChaCha20 ChaCha20::from_seed(std::uint64_t seed) { return ChaCha20(chacha20_key_from_seed(seed)); }

void ChaCha20::refill() {
  wide_block_words(key_, counter_, 0, words_);
  // Must follow the computation: the first refill covers blocks 0 to 15 and leaves 16 here.
  counter_ += kBufferedBlocks;
  next_word_ = 0;
}

std::uint32_t ChaCha20::next_u32() {
  if (next_word_ == words_.size()) refill();
  return words_[next_word_++];
}

std::uint64_t ChaCha20::next_u64() {
  // Two statements, because the operands of | have no fixed evaluation order.
  const std::uint64_t low = next_u32();
  const std::uint64_t high = next_u32();
  return low | (high << 32);
}

std::uint64_t ChaCha20::uniform_index(std::uint64_t n) {
  if (n == 0) fault("uniform_index needs a non-empty range");
  // With n = 6 and output 3000000000 the product is 18000000000, whose high half is index 4.
  if (n < (std::uint64_t{1} << 32)) return index_below_2_32(n, [this] { return next_u32(); });
  return index_below_2_64(n, [this] { return next_u64(); });
}

void ChaCha20::uniform_indices(std::uint64_t n, std::span<std::uint64_t> indices) {
  if (n == 0) fault("uniform_indices needs a non-empty range");
  if (n >= (std::uint64_t{1} << 32)) {
    for (std::uint64_t& index : indices) index = uniform_index(n);
    return;
  }
  // The position is kept in a local so that the loop need not store it after every word.
  std::size_t position = next_word_;
  const auto next_word = [&] {
    if (position == words_.size()) {
      refill();
      position = 0;
    }
    return words_[position++];
  };
  for (std::uint64_t& index : indices) index = index_below_2_32(n, next_word);
  // Overwrites the 0 that a refill left in the member; without it later draws would repeat words.
  next_word_ = position;
}

std::vector<std::uint64_t> sample_distinct_indices(ChaCha20& generator, std::uint64_t count, std::uint64_t amount) {
  if (amount > count) fault("sample_distinct_indices asked for more indices than the range holds");
  std::unordered_set<std::uint64_t> chosen;
  chosen.reserve(amount);
  std::vector<std::uint64_t> indices;
  indices.reserve(amount);
  for (std::uint64_t j = count - amount; j < count; ++j) {
    // The range includes j itself. If amount equals count, the first draw is over one index and
    // gives 0.
    const std::uint64_t t = generator.uniform_index(j + 1);
    // j is still free, as earlier picks were all smaller. For count 5 and amount 3, draws 2, 0, 0
    // pick 2, 0, 4.
    const std::uint64_t pick = chosen.contains(t) ? j : t;
    chosen.insert(pick);
    indices.push_back(pick);
  }
  std::sort(indices.begin(), indices.end());
  return indices;
}

}  // namespace tarvix::platform
