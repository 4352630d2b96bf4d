/*
 * Wraps the system's read and write so that an interrupted call is repeated; writing loops until
 * the span is empty, while reading returns after one successful call, however short.
 */
#include "platform/descriptor_io.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/core_error.hpp"

namespace tarvix::platform {

std::error_code write_all(int descriptor, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // Nothing taken and no error: trying again would loop for ever.
    if (written == 0) return IoFailure::write_zero;
    // The system may take only part: of 10 bytes with 4 taken, the last 6 go to the next round.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<std::size_t, std::error_code> read_available(int descriptor, std::span<std::uint8_t> bytes) {
  while (true) {
    const ssize_t got = ::read(descriptor, bytes.data(), bytes.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

}  // namespace tarvix::platform
