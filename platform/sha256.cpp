#include "platform/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/core_error.hpp"

namespace tarvix::platform {

namespace {

// OpenSSL sets itself up on first use, reading the system's configuration file and entering every
// cipher and digest by name, which costs the first hash of each process several milliseconds. A
// digest needs neither (a configuration cannot change what SHA-256 gives), so the library is set up
// once without them before any hasher is made.
void set_up_digests() {
  static const bool set_up = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                                                     OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                                                 nullptr) == 1;
  if (!set_up) fault("SHA-256 digest failed");
}

}  // namespace

// The digest calls fail only when OpenSSL cannot allocate or is broken: no input can cause it.
Sha256Hasher::Sha256Hasher() : context_((set_up_digests(), EVP_MD_CTX_new())) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) fault("SHA-256 digest failed");
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(context_); }

void Sha256Hasher::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) fault("SHA-256 digest failed");
}

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size() ||
      EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    fault("SHA-256 digest failed");
  }
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Hasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string to_hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const auto byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace tarvix::platform
