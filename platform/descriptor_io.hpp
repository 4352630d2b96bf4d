// Reading and writing an open descriptor: a write that goes on until every byte is taken, a read of
// what is there, and a sink and a source over a descriptor that their caller keeps open. A call that a
// signal interrupted is repeated. Not for a signal handler: nothing here promises async-signal safety.
// Thread-safety: stateless; a sink or source belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

#include "platform/io_stream.hpp"

namespace tarvix::platform {

// Writes every byte or fails with the system's error; a write that takes nothing fails with
// IoFailure::write_zero. A failure leaves an unknown prefix written.
std::error_code write_all(int descriptor, std::span<const std::uint8_t> bytes);

// Reads what the descriptor has, at most `bytes.size()`, into `bytes`; gives 0 only at the end of the
// input (or for an empty span).
std::expected<std::size_t, std::error_code> read_available(int descriptor, std::span<std::uint8_t> bytes);

// Writes everything to a descriptor the caller keeps open.
class DescriptorSink final : public ByteSink {
 public:
  explicit DescriptorSink(int descriptor) : descriptor_(descriptor) {}
  std::error_code write(std::span<const std::uint8_t> bytes) override { return write_all(descriptor_, bytes); }

 private:
  int descriptor_;
};

// Reads from a descriptor the caller keeps open, at its present position.
class DescriptorSource final : public ByteSource {
 public:
  explicit DescriptorSource(int descriptor) : descriptor_(descriptor) {}
  std::expected<std::size_t, std::error_code> read_some(std::uint8_t* data, std::size_t size) override {
    return read_available(descriptor_, std::span(data, size));
  }

 private:
  int descriptor_;
};

}  // namespace tarvix::platform
