/*
 * Puts a memory buffer between small reads or writes and the file calls behind them. On the write
 * side bytes gather until the next piece would not fit, and flushing them first keeps the file in
 * call order. Seeking flushes too, so pending bytes land at the old position. On the read side the
 * range from start_ to end_ holds what is unread, and read_some refills only once that range is
 * empty.
 */
#include "platform/buffered_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/core_error.hpp"
#include "platform/descriptor_io.hpp"
#include "platform/file_read.hpp"

namespace tarvix::platform {

BufferedFileWriter::BufferedFileWriter(AtomicFile& file, std::size_t capacity) : file_(file), capacity_(capacity) {
  buffer_.reserve(capacity_);
}

std::error_code BufferedFileWriter::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > capacity_) {
    if (const auto error = flush()) return error;
    // A piece at least as large as the buffer gains nothing from a copy.
    if (bytes.size() >= capacity_) return file_.write(bytes);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

std::error_code BufferedFileWriter::flush() {
  if (buffer_.empty()) return {};
  const auto error = file_.write(buffer_);
  // Cleared even after a failed write, so a later flush does not send the same bytes again.
  buffer_.clear();
  return error;
}

std::error_code BufferedFileWriter::seek(std::uint64_t position) {
  if (const auto error = flush()) return error;
  return file_.seek(position);
}

std::expected<BufferedFileReader, std::error_code> BufferedFileReader::open(const Location& path) {
  auto file = InputFile::open(path);
  if (!file) return std::unexpected(file.error());
  return over(std::move(*file));
}

BufferedFileReader BufferedFileReader::over(InputFile file) { return BufferedFileReader(file.release()); }

BufferedFileReader::BufferedFileReader(int descriptor) : descriptor_(descriptor), buffer_(8192) {}

BufferedFileReader::BufferedFileReader(BufferedFileReader&& other) noexcept
    : descriptor_(other.descriptor_),
      buffer_(std::move(other.buffer_)),
      start_(other.start_),
      end_(other.end_),
      read_failure_(other.read_failure_) {
  // The moved-from reader must give up the descriptor, or both destructors would close it.
  other.descriptor_ = -1;
}

BufferedFileReader::~BufferedFileReader() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::expected<std::size_t, std::error_code> BufferedFileReader::read_some(std::uint8_t* data, std::size_t size) {
  if (start_ == end_) {
    const auto got = read_available(descriptor_, buffer_);
    if (!got) {
      if (!read_failure_) read_failure_ = got.error();
      return std::unexpected(got.error());
    }
    start_ = 0;
    end_ = *got;
  }
  // May deliver less than asked: with 100 bytes left, a request for 300 yields 100.
  const std::size_t count = std::min(size, end_ - start_);
  std::memcpy(data, buffer_.data() + start_, count);
  start_ += count;
  return count;
}

}  // namespace tarvix::platform
