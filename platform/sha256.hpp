// SHA-256 digests of bytes, whole or fed in pieces, and their lower-case hexadecimal form.
// Thread-safety: a Sha256Hasher belongs to one thread at a time; the free functions are stateless.
#pragma once

#include <array>
#include <cstdint>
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
  // Ends the digest; the hasher starts afresh afterwards.
  Sha256Digest finish();

 private:
  evp_md_ctx_st* context_;
};

Sha256Digest sha256(std::string_view bytes);
// 64 digits from "0123456789abcdef", most significant nibble first, no prefix.
std::string to_hex(const Sha256Digest& digest);
std::string sha256_hex(std::string_view bytes);

}  // namespace tarvix::platform
