// The buffered writer and reader that the native files stream through: writes collected in a buffer
// of fixed capacity in front of an atomic write, reads through an 8192-byte buffer.
// Thread-safety: each writer and reader belongs to one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "platform/io_stream.hpp"

namespace tarvix::platform {

class InputFile;

// Collects writes in a buffer of fixed capacity in front of an AtomicFile. Nothing reaches the file
// before `flush`, so a writer flushes before it commits.
class BufferedFileWriter final : public ByteSink {
 public:
  static constexpr std::size_t kTableBuffer = 8192;
  static constexpr std::size_t kCacheBuffer = 8388608;

  explicit BufferedFileWriter(AtomicFile& file, std::size_t capacity = kTableBuffer);

  std::error_code write(std::span<const std::uint8_t> bytes) override;
  std::error_code flush();
  // Flushes, then moves the file position to an absolute byte.
  std::error_code seek(std::uint64_t position);

 private:
  AtomicFile& file_;
  std::size_t capacity_;
  std::vector<std::uint8_t> buffer_;
};

// Reads a file through an 8192-byte buffer; owns its descriptor.
class BufferedFileReader final : public ByteSource {
 public:
  // Opens a regular file only, as InputFile::open does.
  static std::expected<BufferedFileReader, std::error_code> open(const Location& path);
  // Reads an open file from its present position on; takes over its descriptor.
  static BufferedFileReader over(InputFile file);

  BufferedFileReader(BufferedFileReader&& other) noexcept;
  BufferedFileReader& operator=(BufferedFileReader&&) = delete;
  BufferedFileReader(const BufferedFileReader&) = delete;
  BufferedFileReader& operator=(const BufferedFileReader&) = delete;
  ~BufferedFileReader() override;

  std::expected<std::size_t, std::error_code> read_some(std::uint8_t* data, std::size_t size) override;

  // Copies `size` bytes when the buffer already holds them all and tells whether it did; otherwise
  // nothing is taken. Lets a decoder pulling a few bytes at a time skip the call through the source.
  bool take_buffered(std::uint8_t* data, std::size_t size) {
    if (end_ - start_ < size) return false;
    std::memcpy(data, buffer_.data() + start_, size);
    start_ += size;
    return true;
  }

  // The first error the system gave reading the file, none while every read succeeded: a decoder that
  // knows it only as text leaves its caller to name the file that could not be read.
  std::error_code read_failure() const { return read_failure_; }

  // The bytes read ahead and not yet taken; valid until the next read or drop.
  std::span<const std::uint8_t> buffered() const { return {buffer_.data() + start_, end_ - start_}; }
  // Takes the first `count` of those bytes, no more than they are.
  void drop_buffered(std::size_t count) { start_ += std::min(count, end_ - start_); }

 private:
  explicit BufferedFileReader(int descriptor);

  int descriptor_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::error_code read_failure_;
};

}  // namespace tarvix::platform
