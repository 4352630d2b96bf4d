/*
 * Opens a file or folder through open_through_door and puts a flock lock on the descriptor it
 * gives. The three openers differ only in their flags, and each hands its descriptor to a
 * FileLock, which owns it from then on. Opening takes no lock, so try_lock or lock has to follow;
 * is_lock_held_elsewhere then tells a busy lock from a real failure.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core_error.hpp"
#include "platform/door_testing.hpp"
#include "platform/project_door.hpp"

namespace tarvix::platform {

std::expected<FileLock, std::error_code> FileLock::open_or_create(const Location& path) {
  const auto descriptor = open_through_door(path, O_RDWR | O_CREAT | O_NOCTTY, 0666);
  if (!descriptor) return std::unexpected(descriptor.error());
  return FileLock(*descriptor);
}

std::expected<FileLock, std::error_code> FileLock::open_folder(const Location& path) {
  const auto descriptor = open_through_door(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY);
  if (!descriptor) return std::unexpected(descriptor.error());
  return FileLock(*descriptor);
}

std::expected<FileLock, std::error_code> FileLock::open_existing_read_only(const Location& path) {
  // O_NONBLOCK only keeps the opening of a FIFO from waiting for a writer. Whether taking the lock
  // waits is decided by LOCK_NB in try_lock.
  const auto descriptor = open_through_door(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!descriptor) return std::unexpected(descriptor.error());
  return FileLock(*descriptor);
}

FileLock::FileLock(FileLock&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this test a self-move would close the descriptor and then mark it as gone.
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::error_code FileLock::try_lock(LockMode mode) {
  reach_pause_point("lock", {});
  const int operation = (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(descriptor_, operation) != 0) {
    // A signal can interrupt flock before it decides, so EINTR means asking again.
    if (errno != EINTR) return last_os_error();
  }
  return {};
}

std::error_code FileLock::lock(LockMode mode) {
  reach_pause_point("lock", {});
  const int operation = mode == LockMode::exclusive ? LOCK_EX : LOCK_SH;
  while (::flock(descriptor_, operation) != 0) {
    if (errno != EINTR) return last_os_error();
  }
  return {};
}

void FileLock::unlock() {
  if (descriptor_ >= 0) (void)::flock(descriptor_, LOCK_UN);
}

bool is_lock_held_elsewhere(std::error_code error) {
  // POSIX lets EWOULDBLOCK and EAGAIN be different numbers, so both are accepted.
  return error == std::errc::operation_would_block || error == std::errc::resource_unavailable_try_again;
}

}  // namespace tarvix::platform
