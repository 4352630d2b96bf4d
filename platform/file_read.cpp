#include "platform/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "platform/codec_failure.hpp"

namespace tarvix::platform {
namespace {

std::error_code last_os_error() { return std::error_code(errno, std::system_category()); }

std::error_code kind_error(mode_t mode) {
  if (S_ISDIR(mode)) return std::error_code(EISDIR, std::system_category());
  return make_error_code(IoFailure::not_regular_file);
}

}  // namespace

std::expected<InputFile, std::error_code> InputFile::open(const std::string& path) {
  int descriptor = -1;
  do {
    // Without O_NONBLOCK opening a FIFO waits for a writer; the file is refused right after anyway.
    descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return std::unexpected(last_os_error());
  InputFile file(descriptor, 0);
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(status.st_mode)) return std::unexpected(kind_error(status.st_mode));
  // Reads of a regular file block as they always do, also on file systems that heed the flag.
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_os_error());
  file.size_ = static_cast<std::uint64_t>(status.st_size);
  return file;
}

InputFile::InputFile(InputFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), size_(other.size_) {}

InputFile::~InputFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

int InputFile::release() { return std::exchange(descriptor_, -1); }

std::expected<std::size_t, std::error_code> InputFile::read_some(std::uint8_t* data, std::size_t size) {
  while (true) {
    const ssize_t got = ::read(descriptor_, data, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

std::expected<std::size_t, std::error_code> InputFile::read_start(std::span<std::uint8_t> bytes) const {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::pread(descriptor_, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
    if (got == 0) break;
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (errno != EINTR) {
      return std::unexpected(last_os_error());
    }
  }
  return filled;
}

CoreError io_error_at_path(const std::string& path, ReadStep, std::error_code error) { return CoreError::io(path, error); }

CoreError serialization_error_after_open(const std::string& path, ReadStep step, std::error_code error) {
  if (step == ReadStep::open) return CoreError::io(path, error);
  return io_error_to_serialization_error(error);
}

Result<std::string> read_whole_file(const std::string& path, ReadFailureRule failure, std::uint64_t max_bytes) {
  auto file = InputFile::open(path);
  if (!file) {
    const ReadStep step = file.error() == std::errc::is_a_directory ? ReadStep::read : ReadStep::open;
    return std::unexpected(failure(path, step, file.error()));
  }
  if (file->size() > max_bytes) {
    return std::unexpected(failure(path, ReadStep::read, std::make_error_code(std::errc::file_too_large)));
  }
  std::string bytes;
  try {
    bytes.resize(static_cast<std::size_t>(file->size()));
  } catch (const std::exception&) {
    return std::unexpected(failure(path, ReadStep::read, std::make_error_code(std::errc::not_enough_memory)));
  }
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const auto got = file->read_some(reinterpret_cast<std::uint8_t*>(bytes.data()) + filled, bytes.size() - filled);
    if (!got) return std::unexpected(failure(path, ReadStep::read, got.error()));
    if (*got == 0) break;
    filled += *got;
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace tarvix::platform
