// A file read through a few windows of bounded length, for walking a large archive without holding
// it whole: each request for a stretch of bytes is served from a window that holds it, else the least
// recently used window is read again from the stretch on. A walk that moves forwards through one or
// two regions of the file (an archive's pieces and the records that refer to them) reads each byte
// about once and never holds more than the windows.
// Thread-safety: one owner; requests and reads happen on the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include "platform/file_read.hpp"

namespace tarvix::platform {

class FileWindows {
 public:
  // `length` is the file's length when it was opened: the bytes the walk may ask for.
  FileWindows(const InputFile& file, std::uint64_t length) : file_(file), length_(length) {}

  std::uint64_t size() const { return length_; }
  // The `length` bytes from `position` on, which lie within the file's opened length; valid until the
  // next request. A stretch longer than a window gets a buffer of its own. A failed or short read
  // gives zero bytes for what it missed and is kept for failure() and shrank().
  const std::uint8_t* at(std::uint64_t position, std::uint64_t length);

  // The system's error of the first read that failed, none when every read succeeded.
  std::error_code failure() const { return failure_; }
  // Whether the file ended before its opened length.
  bool shrank() const { return shrank_; }
  // After a walk that read nothing amiss: whether the file now holds bytes past its opened length.
  std::error_code check_not_grown() const;

 private:
  static constexpr std::size_t kWindowCount = 4;
  static constexpr std::uint64_t kWindowBytes = std::uint64_t{4} << 20;
  static constexpr std::uint64_t kPage = 4096;

  struct Window {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // empty while start == end
    std::uint64_t last_use = 0;
    std::vector<std::uint8_t> bytes;
  };

  void fill(std::vector<std::uint8_t>& bytes, std::uint64_t start, std::uint64_t end);

  const InputFile& file_;
  std::uint64_t length_;
  std::array<Window, kWindowCount> windows_;
  std::size_t latest_ = 0;
  std::uint64_t uses_ = 0;
  std::vector<std::uint8_t> oversized_;
  std::error_code failure_;
  bool shrank_ = false;
};

// A FileWindows as the byte source of an archive's checker and view.
class WindowedArchiveBytes {
 public:
  explicit WindowedArchiveBytes(FileWindows& windows) : windows_(&windows) {}

  std::uint64_t size() const { return windows_->size(); }
  const std::uint8_t* at(std::uint64_t position, std::uint64_t length) const { return windows_->at(position, length); }

 private:
  FileWindows* windows_;
};

}  // namespace tarvix::platform
