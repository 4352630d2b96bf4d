#include "platform/file_windows.hpp"

#include <algorithm>
#include <cstring>

namespace tarvix::platform {

const std::uint8_t* FileWindows::at(std::uint64_t position, std::uint64_t length) {
  const std::uint64_t end = position + length;
  ++uses_;
  // The window served last serves most requests, so it is asked first.
  for (std::size_t probe = 0; probe < kWindowCount; ++probe) {
    Window& window = windows_[(latest_ + probe) % kWindowCount];
    if (window.start <= position && end <= window.end && window.start < window.end) {
      latest_ = (latest_ + probe) % kWindowCount;
      window.last_use = uses_;
      return window.bytes.data() + (position - window.start);
    }
  }
  if (length > kWindowBytes) {
    oversized_.assign(static_cast<std::size_t>(length), 0);
    fill(oversized_, position, end);
    return oversized_.data();
  }
  const auto oldest = std::min_element(windows_.begin(), windows_.end(),
                                       [](const Window& a, const Window& b) { return a.last_use < b.last_use; });
  Window& window = *oldest;
  // From the page the stretch begins in, unless the stretch would then not fit.
  window.start = position - position % kPage;
  if (end - window.start > kWindowBytes) window.start = position;
  window.end = std::min(length_, window.start + kWindowBytes);
  // A window is never longer than the file, so a small file costs only its own length.
  if (window.bytes.empty()) window.bytes.resize(static_cast<std::size_t>(std::min(kWindowBytes, length_)));
  fill(window.bytes, window.start, window.end);
  window.last_use = uses_;
  latest_ = static_cast<std::size_t>(oldest - windows_.begin());
  return window.bytes.data() + (position - window.start);
}

void FileWindows::fill(std::vector<std::uint8_t>& bytes, std::uint64_t start, std::uint64_t end) {
  const auto wanted = static_cast<std::size_t>(end - start);
  const auto read = file_.read_at(start, std::span(bytes.data(), wanted));
  std::size_t got = 0;
  if (!read) {
    if (!failure_) failure_ = read.error();
  } else {
    got = *read;
    if (got < wanted) shrank_ = true;
  }
  std::memset(bytes.data() + got, 0, wanted - got);
}

std::error_code FileWindows::check_not_grown() const {
  std::array<std::uint8_t, 32> probe{};
  const auto beyond = file_.read_at(length_, probe);
  if (!beyond) return beyond.error();
  if (*beyond > 0) return make_error_code(IoFailure::changed_size);
  return {};
}

}  // namespace tarvix::platform
