/*
 * Draws temporary names from the system's random source and recognises names of the same shape.
 * Both functions rely on one alphabet and a suffix of six characters, so a change to either must
 * reach both.
 */
#include "platform/random_name.hpp"

#include <sys/random.h>

#include <array>
#include <cstdint>

#include "platform/core_error.hpp"

namespace tarvix::platform {
namespace {

constexpr std::string_view kNameCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

std::string random_temporary_name(std::string_view prefix) {
  std::string name(prefix);
  const std::size_t length = prefix.size() + 6;
  while (name.size() < length) {
    // One draw of 16 bytes usually suffices; when dropped bytes leave the name short, the loop
    // draws afresh.
    std::array<std::uint8_t, 16> random{};
    if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
      fault("the system random source failed");
    }
    for (std::uint8_t byte : random) {
      // 248 = 4 * 62: dropping the bytes above keeps every character equally likely.
      if (byte < 248 && name.size() < length) name += kNameCharacters[byte % kNameCharacters.size()];
    }
  }
  return name;
}

bool is_random_temporary_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  // Only the shape is checked: ".tmpabc123" passes for prefix ".tmp", whoever made it.
  return name.substr(prefix.size()).find_first_not_of(kNameCharacters) == std::string_view::npos;
}

}  // namespace tarvix::platform
