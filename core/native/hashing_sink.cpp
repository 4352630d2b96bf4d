/*
 * Feeds each piece both to a hasher and to the next sink, one after the other when it is small and
 * side by side when it is large.
 */
#include "core/native/hashing_sink.hpp"

#include <string_view>

#include "platform/workers.hpp"

namespace tarvix::core {

namespace {

// Below this the hashing costs less than handing it to a worker.
constexpr std::size_t kHashBesideFrom = 128 * 1024;

}  // namespace

std::error_code HashingSink::write(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHashBesideFrom) {
    hash_only(bytes);
    return next_.write(bytes);
  }
  std::error_code error;
  // One task touches only the hasher, the other only the next sink and `error`, so they share
  // nothing but the bytes they read.
  platform::WorkerPool::shared_default().for_each_index(2, [&](std::size_t task) {
    if (task == 0)
      hash_only(bytes);
    else
      error = next_.write(bytes);
  });
  return error;
}

void HashingSink::hash_only(std::span<const std::uint8_t> bytes) {
  hasher_.update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string HashingSink::finish_hex() { return platform::to_hex(hasher_.finish()); }

}  // namespace tarvix::core
