#include "platform/chacha.hpp"

#include <algorithm>
#include <bit>
#include <unordered_set>

#include "platform/core_error.hpp"

namespace tarvix::platform {
namespace {

using Words = std::array<std::uint32_t, 16>;

void quarter_round(Words& s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = std::rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = std::rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = std::rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = std::rotl(s[b] ^ s[c], 7);
}

Words block_words(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream) {
  // "expand 32-byte k"
  Words input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  std::copy(key.begin(), key.end(), input.begin() + 4);
  input[12] = static_cast<std::uint32_t>(counter);
  input[13] = static_cast<std::uint32_t>(counter >> 32);
  input[14] = static_cast<std::uint32_t>(stream);
  input[15] = static_cast<std::uint32_t>(stream >> 32);

  Words s = input;
  for (int double_round = 0; double_round < 10; ++double_round) {
    quarter_round(s, 0, 4, 8, 12);
    quarter_round(s, 1, 5, 9, 13);
    quarter_round(s, 2, 6, 10, 14);
    quarter_round(s, 3, 7, 11, 15);
    quarter_round(s, 0, 5, 10, 15);
    quarter_round(s, 1, 6, 11, 12);
    quarter_round(s, 2, 7, 8, 13);
    quarter_round(s, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < s.size(); ++i) s[i] += input[i];
  return s;
}

std::uint32_t pcg32_step(std::uint64_t& state) {
  state = state * 0x5851F42D4C957F2DULL + 0xA17654E46FBE17F3ULL;
  const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
  return std::rotr(xorshifted, static_cast<int>(state >> 59));
}

}  // namespace

std::array<std::uint8_t, 64> chacha20_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                            std::uint64_t stream) {
  const Words words = block_words(key, counter, stream);
  std::array<std::uint8_t, 64> bytes{};
  for (std::size_t i = 0; i < words.size(); ++i)
    for (std::size_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  return bytes;
}

ChaCha20::ChaCha20(const std::array<std::uint32_t, 8>& key) : key_(key) {}

ChaCha20 ChaCha20::from_seed(std::uint64_t seed) {
  std::array<std::uint32_t, 8> key{};
  std::uint64_t state = seed;
  for (auto& word : key) word = pcg32_step(state);
  return ChaCha20(key);
}

std::uint32_t ChaCha20::next_u32() {
  if (next_word_ == block_.size()) {
    block_ = block_words(key_, counter_++, 0);
    next_word_ = 0;
  }
  return block_[next_word_++];
}

std::uint64_t ChaCha20::next_u64() {
  const std::uint64_t low = next_u32();
  const std::uint64_t high = next_u32();
  return low | (high << 32);
}

std::uint64_t ChaCha20::uniform_index(std::uint64_t n) {
  if (n == 0) fault("uniform_index needs a non-empty range");
  if (n < (std::uint64_t{1} << 32)) {
    const std::uint64_t product = std::uint64_t{next_u32()} * n;
    std::uint64_t index = product >> 32;
    const std::uint64_t low = product & 0xFFFFFFFFULL;
    if (low > (std::uint64_t{1} << 32) - n) {
      const std::uint64_t carry_in = (std::uint64_t{next_u32()} * n) >> 32;
      if (low + carry_in >= (std::uint64_t{1} << 32)) ++index;
    }
    return index;
  }
  using Wide = unsigned __int128;
  const Wide product = Wide{next_u64()} * n;
  std::uint64_t index = static_cast<std::uint64_t>(product >> 64);
  const auto low = static_cast<std::uint64_t>(product);
  if (low > 0 - n) {  // 2^64 - n
    const Wide carry_in = (Wide{next_u64()} * n) >> 64;
    if (Wide{low} + carry_in >= (Wide{1} << 64)) ++index;
  }
  return index;
}

std::vector<std::uint64_t> sample_distinct_indices(ChaCha20& generator, std::uint64_t count, std::uint64_t amount) {
  if (amount > count) fault("sample_distinct_indices asked for more indices than the range holds");
  std::unordered_set<std::uint64_t> chosen;
  chosen.reserve(amount);
  std::vector<std::uint64_t> indices;
  indices.reserve(amount);
  for (std::uint64_t j = count - amount; j < count; ++j) {
    const std::uint64_t t = generator.uniform_index(j + 1);
    const std::uint64_t pick = chosen.contains(t) ? j : t;
    chosen.insert(pick);
    indices.push_back(pick);
  }
  std::sort(indices.begin(), indices.end());
  return indices;
}

}  // namespace tarvix::platform
