/*
 * Opens regular files and reads them whole, by their tail or in chunks. InputFile::open does the
 * checking and records size and times from the descriptor; read_into then sizes its buffer from
 * that record and fills it through read_at. The public readers differ in the bound they set and in
 * how they report errors: some pass a failed step to a ReadFailureRule, others give plain error
 * codes with not_regular_as_invalid applied. read_kernel_file alone ignores the recorded size and
 * reads on to the end.
 */
#include "platform/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <utility>

#include "platform/codec_failure.hpp"
#include "platform/core_error.hpp"
#include "platform/descriptor_io.hpp"
#include "platform/project_door.hpp"
#include "platform/memory.hpp"

namespace tarvix::platform {
namespace {

// Expects a mode already known not to be regular. A folder keeps its own code because read_whole
// chooses the failed step by it.
std::error_code kind_error(mode_t mode) {
  if (S_ISDIR(mode)) return std::error_code(EISDIR, std::system_category());
  return make_error_code(IoFailure::not_regular_file);
}

// Folds both refusals of kind_error into EINVAL; other errors, such as ENOENT or ELOOP, pass
// unchanged.
std::error_code not_regular_as_invalid(std::error_code error) {
  if (error == std::errc::is_a_directory || error == IoFailure::not_regular_file) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  return error;
}

// Reads `size` bytes of `file` from `offset` into `bytes` (empty), fewer where the file ends before;
// memory refused for them is ENOMEM. The buffer is written first by the read itself, with huge pages
// asked for: a file of many megabytes read into fresh memory otherwise costs a page fault for every
// 4 KiB, more than the read.
std::expected<void, std::error_code> read_into(const InputFile& file, std::uint64_t offset, std::uint64_t size,
                                               std::string& bytes) {
  // Kept outside the callback, which can only return a length: a failed read returns 0 there, and
  // its error is picked up from here afterwards.
  std::expected<std::size_t, std::error_code> filled = 0;
  try {
    // The callback's result becomes the string's length: if 10000 bytes are asked for and the file
    // now ends at 6000, the string holds 6000 and no padding.
    bytes.resize_and_overwrite(static_cast<std::size_t>(size), [&](char* data, std::size_t count) {
      advise_huge_pages(data, count);
      filled = file.read_at(offset, std::span(reinterpret_cast<std::uint8_t*>(data), count));
      return filled ? *filled : 0;
    });
  } catch (const std::exception&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  if (!filled) return std::unexpected(filled.error());
  return {};
}

struct WholeReadFailure {
  ReadStep step;
  std::error_code error;
};

// The whole file at `path`, at most its size when opened, refused past `max_bytes`.
std::expected<FileAsOpened, WholeReadFailure> read_whole(const Location& path, std::uint64_t max_bytes) {
  auto file = InputFile::open(path);
  if (!file) {
    const ReadStep step = file.error() == std::errc::is_a_directory ? ReadStep::read : ReadStep::open;
    return std::unexpected(WholeReadFailure{step, file.error()});
  }
  // Compared before memory is asked for, so an oversized file costs no allocation. A size equal to
  // the bound passes.
  if (file->size() > max_bytes) {
    return std::unexpected(WholeReadFailure{ReadStep::read, std::make_error_code(std::errc::file_too_large)});
  }
  FileAsOpened read{{}, file->stamp()};
  auto filled = read_into(*file, 0, file->size(), read.bytes);
  if (!filled) return std::unexpected(WholeReadFailure{ReadStep::read, filled.error()});
  return read;
}

}  // namespace

std::expected<InputFile, std::error_code> InputFile::open(const Location& path, FinalLink final_link) {
  // Without O_NONBLOCK opening a FIFO waits for a writer; the file is refused right after anyway.
  const int open_flags =
      O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (final_link == FinalLink::refuse ? O_NOFOLLOW : 0);
  std::expected<int, std::error_code> opened;
  do {
    opened = open_through_door(path, open_flags);
  } while (!opened && opened.error() == std::errc::interrupted);
  if (!opened) return std::unexpected(opened.error());
  const int descriptor = *opened;
  // Owned before the checks below, so each early return closes the descriptor.
  InputFile file(descriptor);
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(status.st_mode)) return std::unexpected(kind_error(status.st_mode));
  // Reads of a regular file block as they always do, also on file systems that heed the flag. Of the
  // flags F_SETFL changes, O_NONBLOCK is the only one the file was opened with.
  if (::fcntl(descriptor, F_SETFL, 0) != 0) return std::unexpected(last_os_error());
  file.size_ = static_cast<std::uint64_t>(status.st_size);
  file.modified_seconds_ = status.st_mtim.tv_sec;
  file.modified_nanoseconds_ = status.st_mtim.tv_nsec;
  return file;
}

// Only the descriptor is taken away from the source; -1 there keeps the two destructors from
// closing it twice.
InputFile::InputFile(InputFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      size_(other.size_),
      modified_seconds_(other.modified_seconds_),
      modified_nanoseconds_(other.modified_nanoseconds_) {}

InputFile::~InputFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

int InputFile::release() { return std::exchange(descriptor_, -1); }

// Size and times are copied, not queried again, so the duplicate keeps the bounds of the first
// opening even if the file has changed since.
std::expected<InputFile, std::error_code> InputFile::duplicate_from_start() const {
  const int descriptor = ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) return std::unexpected(last_os_error());
  InputFile file(descriptor);
  file.size_ = size_;
  file.modified_seconds_ = modified_seconds_;
  file.modified_nanoseconds_ = modified_nanoseconds_;
  if (::lseek(descriptor, 0, SEEK_SET) != 0) return std::unexpected(last_os_error());
  return file;
}

std::expected<std::size_t, std::error_code> InputFile::read_some(std::uint8_t* data, std::size_t size) {
  return read_available(descriptor_, std::span(data, size));
}

std::expected<std::size_t, std::error_code> InputFile::read_start(std::span<std::uint8_t> bytes) const {
  return read_at(0, bytes);
}

std::expected<std::size_t, std::error_code> InputFile::read_at(std::uint64_t offset,
                                                               std::span<std::uint8_t> bytes) const {
  std::size_t filled = 0;
  // pread may give less than asked. For 10 bytes at offset 100, a first read of 4 is followed by
  // one for 6 bytes at 104. An error after some progress discards the count and gives only the
  // error.
  while (filled < bytes.size()) {
    const ssize_t got =
        ::pread(descriptor_, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(offset + filled));
    if (got == 0) break;
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (errno != EINTR) {
      return std::unexpected(last_os_error());
    }
  }
  return filled;
}

// Reads by offset, so bytes already taken with read_some are included and the file's position
// stays where it was.
std::expected<std::string, std::error_code> read_whole_open_file(const InputFile& file) {
  std::string bytes;
  auto filled = read_into(file, 0, file.size(), bytes);
  if (!filled) return std::unexpected(filled.error());
  return bytes;
}

std::expected<std::string, std::error_code> read_kernel_file(const std::string& path, std::size_t max_bytes) {
  auto file = InputFile::open(Location::outside(path));
  if (!file) return std::unexpected(file.error());
  std::string bytes;
  try {
    // The whole bound is reserved up front, so a large `max_bytes` costs its memory even for a
    // short file.
    bytes.reserve(max_bytes);
  } catch (const std::exception&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  std::array<std::uint8_t, 4096> chunk{};
  if (const auto error = append_chunks(*file, chunk, bytes, max_bytes)) return std::unexpected(error);
  if (bytes.size() < max_bytes) return bytes;
  // A result of exactly `max_bytes` may be complete or cut, so one more byte is asked for. With a
  // bound of 4096, a file of 4096 bytes gives 0 here and is returned, while one of 4097 gives 1
  // and fails.
  std::uint8_t past_bound = 0;
  const auto got = file->read_some(&past_bound, 1);
  if (!got) return std::unexpected(got.error());
  if (*got == 0) return bytes;
  return std::unexpected(std::make_error_code(std::errc::file_too_large));
}

// The step is unnamed because it changes nothing; it is there to fit ReadFailureRule.
CoreError io_error_at_path(const std::string& path, ReadStep, std::error_code error) { return CoreError::io(path, error); }

CoreError serialization_error_after_open(const std::string& path, ReadStep step, std::error_code error) {
  if (step == ReadStep::open) return CoreError::io(path, error);
  return io_error_to_serialization_error(error);
}

Result<std::string> read_whole_file(const Location& path, ReadFailureRule failure, std::uint64_t max_bytes) {
  return TARVIX_TRY(read_whole_file_as_opened(path, failure, max_bytes)).bytes;
}

Result<FileAsOpened> read_whole_file_as_opened(const Location& path, ReadFailureRule failure, std::uint64_t max_bytes) {
  auto read = read_whole(path, max_bytes);
  // The rule is called only on failure, and it gets the shown form of the path.
  if (!read) return std::unexpected(failure(path.shown_string(), read.error().step, read.error().error));
  return std::move(*read);
}

std::expected<RegularFileHandle, std::error_code> open_regular_file_for_reading(const Location& path,
                                                                                bool follow_final_link) {
  auto file = InputFile::open(path, follow_final_link ? FinalLink::follow : FinalLink::refuse);
  if (!file) return std::unexpected(not_regular_as_invalid(file.error()));
  // Braced initialisers run left to right, so release() comes first. That is fine because it gives
  // up only the descriptor: size and times stay readable, and the destructor then has nothing to
  // close.
  return RegularFileHandle{file->release(), file->size(), file->modified_seconds(), file->modified_nanoseconds()};
}

std::expected<std::string, std::error_code> read_regular_file_bounded(const Location& path, std::size_t max_bytes) {
  auto bytes = read_whole(path, max_bytes);
  // The failed step is dropped here, since callers of this form get only a code.
  if (!bytes) return std::unexpected(not_regular_as_invalid(bytes.error().error));
  return std::move(bytes->bytes);
}

std::expected<FileTail, std::error_code> read_regular_file_tail(const Location& path, std::size_t max_bytes) {
  auto file = InputFile::open(path);
  if (!file) return std::unexpected(not_regular_as_invalid(file.error()));
  // The comparison keeps the unsigned subtraction from wrapping. With a bound of 300, a file of
  // 1000 bytes starts at 700 and is cut; one of 300 or fewer starts at 0 and is not.
  const std::uint64_t start = file->size() > max_bytes ? file->size() - max_bytes : 0;
  FileTail tail{.bytes = {}, .cut = start > 0};
  // If the file has shrunk since it was opened, the tail comes out shorter, or empty when it now
  // ends before `start`; `cut` still follows the opened size.
  auto filled = read_into(*file, start, file->size() - start, tail.bytes);
  if (!filled) return std::unexpected(filled.error());
  return tail;
}

}  // namespace tarvix::platform
