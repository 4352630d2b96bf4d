#include "bench/unbatched_bootstrap.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>

#include "platform/chacha.hpp"
#include "tools/plain_bootstrap.hpp"

namespace tarvix::bench {
namespace {

using Words = std::array<std::uint32_t, 16>;

// The block function as it stood, in the same shape, so that the compiler builds it as it did then:
// each quarter round a call over indices into a state in memory.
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

Words block_words(const std::array<std::uint32_t, 8>& key, std::uint64_t counter) {
  Words input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
  std::copy(key.begin(), key.end(), input.begin() + 4);
  input[12] = static_cast<std::uint32_t>(counter);
  input[13] = static_cast<std::uint32_t>(counter >> 32);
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

// The generator's words are platform::ChaCha20's, one block computed whenever the one before is used up.
class BlockAtATimeChaCha20 {
 public:
  explicit BlockAtATimeChaCha20(std::uint64_t seed) : key_(platform::chacha20_key_from_seed(seed)) {}

  // A call from the drawing loop, as it was when the generator lived in a file of its own.
  [[gnu::noinline]] std::uint64_t uniform_index(std::uint64_t n) {
    if (n == 0) std::abort();
    if (n < (std::uint64_t{1} << 32)) return platform::index_below_2_32(n, [this] { return next_u32(); });
    return platform::index_below_2_64(n, [this] { return next_u64(); });
  }

 private:
  std::uint32_t next_u32() {
    if (next_word_ == block_.size()) {
      block_ = block_words(key_, counter_++);
      next_word_ = 0;
    }
    return block_[next_word_++];
  }

  std::uint64_t next_u64() {
    const std::uint64_t low = next_u32();
    const std::uint64_t high = next_u32();
    return low | (high << 32);
  }

  std::array<std::uint32_t, 8> key_;
  std::uint64_t counter_ = 0;
  Words block_{};
  std::size_t next_word_ = 16;
};

}  // namespace

std::optional<double> unbatched_bootstrap_resample_correlation(std::span<const double> x, std::span<const double> y,
                                                               std::uint64_t resample_seed) {
  return tools::plain_bootstrap_resample_correlation_from(x, y, BlockAtATimeChaCha20(resample_seed));
}

}  // namespace tarvix::bench
