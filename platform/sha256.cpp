#include "platform/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/core_error.hpp"
#include "platform/threads.hpp"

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

void Sha256Hasher::update_little_endian(unsigned __int128 value, std::size_t width) {
  std::array<char, 16> bytes{};
  if (width > bytes.size()) width = bytes.size();
  for (std::size_t i = 0; i < width; ++i) {
    bytes[i] = static_cast<char>(static_cast<std::uint8_t>(value & 0xFF));
    value >>= 8;
  }
  update(std::string_view(bytes.data(), width));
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

struct BackgroundSha256::State {
  const std::uint8_t* buffer = nullptr;
  Sha256Hasher hasher;
  std::mutex mutex;
  std::condition_variable more;
  std::size_t complete = 0;  // guarded by mutex
  bool finishing = false;    // guarded by mutex
  bool dropped = false;      // guarded by mutex
  std::size_t hashed = 0;    // the thread's until it is joined
  std::thread thread;

  std::string_view bytes(std::size_t from, std::size_t to) const {
    return {reinterpret_cast<const char*>(buffer) + from, to - from};
  }

  // Hashes each newly complete stretch as it is announced, until finished (all of it hashed) or dropped.
  void hash_as_filled() {
    std::unique_lock lock(mutex);
    for (;;) {
      more.wait(lock, [&] { return dropped || finishing || complete > hashed; });
      if (dropped || (finishing && complete == hashed)) return;
      const std::size_t until = complete;
      lock.unlock();
      hasher.update(bytes(hashed, until));
      hashed = until;
      lock.lock();
    }
  }
};

BackgroundSha256::BackgroundSha256(const std::uint8_t* buffer) : state_(std::make_unique<State>()) {
  state_->buffer = buffer;
  // Without a thread the bytes are hashed by finish, which gives the same digest, only later.
  try {
    state_->thread = start_thread_without_signals([state = state_.get()] { state->hash_as_filled(); });
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
}

BackgroundSha256::~BackgroundSha256() {
  if (!state_->thread.joinable()) return;
  {
    const std::lock_guard lock(state_->mutex);
    state_->dropped = true;
  }
  state_->more.notify_one();
  state_->thread.join();
}

void BackgroundSha256::extend(std::size_t complete) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->complete = complete;
  }
  state_->more.notify_one();
}

Sha256Digest BackgroundSha256::finish() {
  if (state_->thread.joinable()) {
    {
      const std::lock_guard lock(state_->mutex);
      state_->finishing = true;
    }
    state_->more.notify_one();
    state_->thread.join();
  }
  state_->hasher.update(state_->bytes(state_->hashed, state_->complete));
  state_->hashed = state_->complete;
  return state_->hasher.finish();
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
