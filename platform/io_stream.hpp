// Byte sinks and sources that the codecs write to and read from, reading a source whole or piece by
// piece, the program's own I/O failures (an existing output, a short read, a write that accepts
// nothing) as std::error_code values, and the diagnostic form in which codec messages show an I/O
// failure.
// Thread-safety: sinks and sources are single-owner objects; the error category is stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace tarvix::platform {

// Failures the program raises itself. Each compares equal to the std::errc of its sort, so
// `code == std::errc::file_exists` holds for the two refusals of an existing output.
enum class IoFailure {
  output_exists = 1,
  output_exists_use_force,
  too_many_temporary_files,
  write_zero,
  unexpected_eof,
  changed_size,  // a file read whole grew or shrank while it was read
  not_regular_file,  // an input that is a FIFO, device or socket
  traversal_failed,  // a directory walk came back to a folder it was already inside
  leads_outside_project,  // a project path that resolves, or would resolve, outside the project root
  replaced_since_entered,  // an outside input that is another file than the one entered
  output_is_folder,  // a file's output names a folder, which no replacement may take
};

const std::error_category& io_failure_category();
std::error_code make_error_code(IoFailure failure);

// "Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" }" for the program's own
// failures, "Os { code: 28, message: \"No space left on device\" }" for operating-system errors.
std::string io_error_diagnostic(std::error_code error);

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all bytes or fails; a failure leaves an unknown prefix written.
  virtual std::error_code write(std::span<const std::uint8_t> bytes) = 0;
};

// Passes bytes on to another sink and keeps its first failure, for writers that remember only that
// something failed: the disk's own error (a full disk, a failing device) still reaches the user.
class FailureKeepingSink final : public ByteSink {
 public:
  explicit FailureKeepingSink(ByteSink& next) : next_(next) {}
  std::error_code write(std::span<const std::uint8_t> bytes) override {
    const std::error_code error = next_.write(bytes);
    if (error && !failure) failure = error;
    return error;
  }
  std::error_code failure;

 private:
  ByteSink& next_;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes into `data`; gives 0 only at the end of the input.
  virtual std::expected<std::size_t, std::error_code> read_some(std::uint8_t* data, std::size_t size) = 0;
};

// Fills `size` bytes or fails; the end of the input before that is IoFailure::unexpected_eof.
std::error_code read_exact(ByteSource& source, std::uint8_t* data, std::size_t size);

// Takes one piece of an input as it is read and tells whether to read on.
using ChunkConsumer = std::function<bool(std::span<const std::uint8_t> piece)>;
inline constexpr std::uint64_t kReadToEnd = std::numeric_limits<std::uint64_t>::max();

// Reads `source` through `buffer` and hands each piece read to `consume`, until the end of the input,
// `limit` bytes read or `consume` stops it. A piece is never larger than the buffer, nor reaches past
// the limit, so the caller's buffer decides how much stands in memory at once. Gives the failure of a
// read, if one failed.
std::error_code read_in_chunks(ByteSource& source, std::span<std::uint8_t> buffer, const ChunkConsumer& consume,
                               std::uint64_t limit = kReadToEnd);
// Reads as read_in_chunks does and appends every piece to `text`.
std::error_code append_chunks(ByteSource& source, std::span<std::uint8_t> buffer, std::string& text,
                              std::uint64_t limit = kReadToEnd);

// Appends everything written to `bytes`; never fails.
class MemorySink final : public ByteSink {
 public:
  std::error_code write(std::span<const std::uint8_t> bytes) override;
  std::string bytes;
};

// Reads a byte range the caller keeps alive.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  explicit MemorySource(std::string_view bytes)
      : bytes_(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) {}
  std::expected<std::size_t, std::error_code> read_some(std::uint8_t* data, std::size_t size) override;
  std::size_t remaining() const { return bytes_.size() - position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace tarvix::platform

template <>
struct std::is_error_code_enum<tarvix::platform::IoFailure> : std::true_type {};
