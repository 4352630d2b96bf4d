// Input files: every file the program reads is opened here, as a regular file only, and a file read
// whole is read within a bound. Opening never blocks: a FIFO is opened without waiting for a writer
// and then refused like a device or socket ("not a regular file"); a folder is refused with the
// system's "Is a directory". A whole read never takes more bytes than the file's size when it was
// opened, so neither an endless device nor a file that grows while it is read can grow memory past it.
// One whole-file reader serves every caller; each names how its failures are worded. The runtime's
// small records use the same reader, and a tail reader on the same opening, with the system's codes.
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
#include "platform/open_folder.hpp"

namespace tarvix::platform {

// Whether opening follows a symbolic link in the last component of the path.
enum class FinalLink : std::uint8_t { follow, refuse };

// The length and last-write time a file had when it was opened to be read, taken from that descriptor:
// what a stamp may vouch for is the bytes read through it.
struct OpenedFileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;

  friend bool operator==(const OpenedFileStamp&, const OpenedFileStamp&) = default;
};

// An open regular file with its size and modification time when it was opened; owns its descriptor.
class InputFile final : public ByteSource {
 public:
  // Failing to open or to query the file gives the system's error; a folder gives EISDIR, any other
  // file that is not regular IoFailure::not_regular_file, and a refused final link ELOOP.
  static std::expected<InputFile, std::error_code> open(const Location& path,
                                                        FinalLink final_link = FinalLink::follow);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() override;

  std::uint64_t size() const { return size_; }
  std::int64_t modified_seconds() const { return modified_seconds_; }
  std::int64_t modified_nanoseconds() const { return modified_nanoseconds_; }
  OpenedFileStamp stamp() const { return {size_, modified_seconds_, modified_nanoseconds_}; }

  // Reads at the current position; interrupted reads are repeated. Gives 0 only at the end.
  std::expected<std::size_t, std::error_code> read_some(std::uint8_t* data, std::size_t size) override;
  // Fills `bytes` from the file's first byte without moving the position; fewer bytes only where the
  // file ends before.
  std::expected<std::size_t, std::error_code> read_start(std::span<std::uint8_t> bytes) const;
  // Fills `bytes` from the file's byte `offset` without moving the position; fewer bytes only where
  // the file ends before.
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> bytes) const;
  // Hands the descriptor to the caller, who closes it.
  int release();
  // A second descriptor of this same opening, moved to the first byte: reading the file again through
  // it reads the very file opened, even when its path has been given to another file since. The two
  // share one position, so only the newer one may be read from afterwards.
  std::expected<InputFile, std::error_code> duplicate_from_start() const;

 private:
  explicit InputFile(int descriptor) : descriptor_(descriptor) {}

  int descriptor_;
  std::uint64_t size_ = 0;
  std::int64_t modified_seconds_ = 0;
  std::int64_t modified_nanoseconds_ = 0;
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
Result<std::string> read_whole_file(const Location& path, ReadFailureRule failure,
                                    std::uint64_t max_bytes = kUnboundedRead);
// The same bytes with the stamp of the descriptor they were read through.
struct FileAsOpened {
  std::string bytes;
  OpenedFileStamp opened;
};
Result<FileAsOpened> read_whole_file_as_opened(const Location& path, ReadFailureRule failure,
                                               std::uint64_t max_bytes = kUnboundedRead);
// The whole of an open file, at most its size when opened; memory refused for its bytes is ENOMEM.
std::expected<std::string, std::error_code> read_whole_open_file(const InputFile& file);

// A file the kernel makes up as it is read (under /proc), whose size reads as 0: read to its end, at
// most `max_bytes` (more fails with EFBIG); the system's error as it is.
std::expected<std::string, std::error_code> read_kernel_file(const std::string& path, std::size_t max_bytes);

// ---- The system's error codes, for the runtime's small records --------------------------------------
// These give the system's error as it is, except that any file that is not regular (a folder, a FIFO,
// a device) fails with EINVAL.

// A regular file open for reading, with what its metadata said when it was opened. The holder owns
// the descriptor and closes it.
struct RegularFileHandle {
  int descriptor = -1;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
};
// Opens a file that must be a regular file, never blocking on a FIFO; without `follow_final_link` a
// final symbolic link fails (ELOOP).
std::expected<RegularFileHandle, std::error_code> open_regular_file_for_reading(const Location& path,
                                                                                bool follow_final_link);

// Reads a regular file whole, as read_whole_file does, when it holds at most `max_bytes`; a larger file
// fails with EFBIG and nothing of it is read.
std::expected<std::string, std::error_code> read_regular_file_bounded(const Location& path, std::size_t max_bytes);

// The last `max_bytes` of a regular file as it was when opened (the whole file when smaller), and
// whether bytes before them were left unread.
struct FileTail {
  std::string bytes;
  bool cut = false;
};
std::expected<FileTail, std::error_code> read_regular_file_tail(const Location& path, std::size_t max_bytes);

}  // namespace tarvix::platform
