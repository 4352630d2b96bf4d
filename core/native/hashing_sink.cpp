#include "core/native/hashing_sink.hpp"

#include <string_view>

namespace tarvix::core {

std::error_code HashingSink::write(std::span<const std::uint8_t> bytes) {
  hash_only(bytes);
  return next_.write(bytes);
}

void HashingSink::hash_only(std::span<const std::uint8_t> bytes) {
  hasher_.update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string HashingSink::finish_hex() { return platform::to_hex(hasher_.finish()); }

}  // namespace tarvix::core
