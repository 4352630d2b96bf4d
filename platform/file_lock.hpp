// Whole-file locks that belong to one open descriptor (flock), so a second descriptor of the same
// process is refused like another process, and closing some other descriptor of the file never drops
// the lock. The kernel drops the lock when its holder dies. The small records other programs write
// beside a lock are read through platform/file_read.
// Thread-safety: a FileLock belongs to one owner.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "platform/open_folder.hpp"

namespace tarvix::platform {

enum class LockMode : std::uint8_t { shared, exclusive };

class FileLock {
 public:
  // Opens for reading and writing, creating a missing file and never truncating it.
  static std::expected<FileLock, std::error_code> open_or_create(const Location& path);
  // Opens for reading only and never creates the file: a lock probe that needs no write access.
  static std::expected<FileLock, std::error_code> open_existing_read_only(const Location& path);
  // Opens a folder (never a link to one) for reading: a lock on the folder itself.
  static std::expected<FileLock, std::error_code> open_folder(const Location& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Closes the descriptor, which releases a lock still held.
  ~FileLock();

  // Takes the lock without waiting. A lock held elsewhere fails with EWOULDBLOCK; any other error
  // is the system's.
  std::error_code try_lock(LockMode mode);
  // Takes the lock, waiting while it is held elsewhere; any error is the system's.
  std::error_code lock(LockMode mode);
  // Releases the lock; an error is ignored (closing releases it anyway).
  void unlock();

 private:
  explicit FileLock(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

// Whether a lock failure means that someone else holds the lock.
bool is_lock_held_elsewhere(std::error_code error);

}  // namespace tarvix::platform
