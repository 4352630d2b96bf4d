// Input files: every file the program reads is opened here, as a regular file only, and a file read
// whole is read within a bound. Opening never blocks: a FIFO is opened without waiting for a writer
// and then refused like a device or socket ("not a regular file"); a folder is refused with the
// system's "Is a directory". A whole read never takes more bytes than the file's size when it was
// opened, so neither an endless device nor a file that grows while it is read can grow memory past it.
// Thread-safety: an InputFile belongs to one thread at a time; the functions share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <system_error>

#include "platform/core_error.hpp"
#include "platform/io_stream.hpp"

namespace tarvix::platform {

// An open regular file with its size when it was opened; owns its descriptor.
class InputFile final : public ByteSource {
 public:
  // Failing to open or to query the file gives the system's error; a folder gives EISDIR, any other
  // file that is not regular IoFailure::not_regular_file.
  static std::expected<InputFile, std::error_code> open(const std::string& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() override;

  std::uint64_t size() const { return size_; }

  // Reads at the current position; interrupted reads are repeated. Gives 0 only at the end.
  std::expected<std::size_t, std::error_code> read_some(std::uint8_t* data, std::size_t size) override;
  // Fills `bytes` from the file's first byte without moving the position; fewer bytes only where the
  // file ends before.
  std::expected<std::size_t, std::error_code> read_start(std::span<std::uint8_t> bytes) const;
  // Hands the descriptor to the caller, who closes it.
  int release();

 private:
  InputFile(int descriptor, std::uint64_t size) : descriptor_(descriptor), size_(size) {}

  int descriptor_;
  std::uint64_t size_;
};

// The step of a whole read that failed. A folder counts as failing to be read, as it always has on
// this system (it opens, and its first read is refused); every other refusal is a failure to open.
enum class ReadStep : std::uint8_t { open, read };

// How a reader words a failure of `step` with the system's `error` at `path`.
using ReadFailureRule = CoreError (*)(const std::string& path, ReadStep step, std::error_code error);

// CoreError::Io at the path, whatever the step.
CoreError io_error_at_path(const std::string& path, ReadStep step, std::error_code error);
// CoreError::Io at the path for a file that cannot be opened; for one that cannot be read, the form of
// a document parsed as it is read: CoreError::Serialization with the system's text.
CoreError serialization_error_after_open(const std::string& path, ReadStep step, std::error_code error);

inline constexpr std::uint64_t kUnboundedRead = std::numeric_limits<std::uint64_t>::max();

// The whole file at `path`: at most its size when opened. A file larger than `max_bytes` fails at the
// read step with EFBIG before anything is read, as does memory refused for its bytes (ENOMEM). Every
// failure goes through `failure`.
Result<std::string> read_whole_file(const std::string& path, ReadFailureRule failure,
                                    std::uint64_t max_bytes = kUnboundedRead);

}  // namespace tarvix::platform
