// SHA-256 digests of bytes, whole, fed in pieces, or taken on a thread of their own while a buffer is
// being filled, and their lower-case hexadecimal form.
// Thread-safety: a Sha256Hasher belongs to one thread at a time; the free functions are stateless; a
// BackgroundSha256 is driven from one thread (see there).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace tarvix::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Feeds bytes in pieces; the digest equals that of all pieces joined.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::string_view bytes);
  // Feeds the low `width` bytes of value (at most 16), least significant first.
  void update_little_endian(unsigned __int128 value, std::size_t width);
  // Ends the digest; the hasher starts afresh afterwards.
  Sha256Digest finish();

 private:
  evp_md_ctx_st* context_;
};

// Hashes a buffer on a thread of its own while the buffer is filled from its start onwards, so that
// the digest is ready soon after the last byte is. `extend` says how many bytes from the start are
// complete; `finish` gives the digest of those bytes. Where no thread can be started, `finish` hashes
// them all itself. Lifetimes: the buffer's complete bytes must stay alive and unchanged until `finish`
// returns or the hasher is dropped; dropping it first stops its thread.
class BackgroundSha256 {
 public:
  explicit BackgroundSha256(const std::uint8_t* buffer);
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  // The first `complete` bytes are written and will not change; never less than before.
  void extend(std::size_t complete);
  // Waits for the thread and gives the digest of the complete bytes. Call once.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::string_view bytes);
// 64 digits from "0123456789abcdef", most significant nibble first, no prefix.
std::string to_hex(const Sha256Digest& digest);
std::string sha256_hex(std::string_view bytes);

}  // namespace tarvix::platform
