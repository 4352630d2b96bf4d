#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tarvix::platform {
namespace {

constexpr std::size_t kMaxTemporaryAttempts = 65536;
constexpr std::string_view kNameCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::error_code last_os_error() { return std::error_code(errno, std::system_category()); }

// ".tmp" and six characters drawn evenly from the 62 letters and digits.
std::string temporary_name() {
  std::string name = ".tmp";
  while (name.size() < 10) {
    std::array<std::uint8_t, 16> random{};
    if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
      fault("the system random source failed");
    }
    for (std::uint8_t byte : random) {
      // 248 = 4 * 62: dropping the bytes above keeps every character equally likely.
      if (byte < 248 && name.size() < 10) name += kNameCharacters[byte % kNameCharacters.size()];
    }
  }
  return name;
}

// The directory the target lives in, as written; "." for a bare file name.
std::string target_directory(const std::string& target) {
  const std::string parent = std::filesystem::path(target).parent_path().string();
  return parent.empty() ? "." : parent;
}

bool target_exists(const std::string& target) {
  struct stat status {};
  return ::stat(target.c_str(), &status) == 0;
}

std::error_code sync_descriptor(int descriptor) {
  while (::fsync(descriptor) != 0) {
    if (errno != EINTR) return last_os_error();
  }
  return {};
}

void sync_directory_of(const std::string& target) {
  const int directory = ::open(target_directory(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return;
  // The file already carries its name; a directory that cannot be flushed does not undo that.
  (void)sync_descriptor(directory);
  ::close(directory);
}

// Renames without ever replacing: renameat2 where the file system has it, else link and unlink,
// which refuses an existing target just the same.
std::error_code rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return IoFailure::output_exists;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return last_os_error();
  if (::link(from.c_str(), to.c_str()) != 0) {
    return errno == EEXIST ? std::error_code(IoFailure::output_exists) : last_os_error();
  }
  ::unlink(from.c_str());
  return {};
}

Result<void> write_whole_file(const std::string& path, std::string_view bytes, AtomicWriteOptions options) {
  auto file = AtomicFile::create(path, options);
  if (!file) return std::unexpected(file.error());
  const auto error = file->write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (error) return std::unexpected(file->fail(error));
  return file->commit();
}

}  // namespace

Result<AtomicFile> AtomicFile::create(std::string target, AtomicWriteOptions options) {
  if (options.existing != ExistingTarget::replace && target_exists(target)) {
    const IoFailure refusal = options.existing == ExistingTarget::refuse_use_force ? IoFailure::output_exists_use_force
                                                                                     : IoFailure::output_exists;
    return std::unexpected(CoreError::io(std::move(target), refusal));
  }

  const std::string directory = target_directory(target);
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(CoreError::io(directory, error));
  const std::filesystem::path absolute = std::filesystem::absolute(directory, error);
  if (error) return std::unexpected(CoreError::io(directory, error));

  for (std::size_t attempt = 0; attempt < kMaxTemporaryAttempts; ++attempt) {
    std::string temporary = (absolute / temporary_name()).string();
    const int descriptor =
        ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor >= 0) return AtomicFile(std::move(target), std::move(temporary), descriptor, options);
    if (errno != EEXIST) return std::unexpected(CoreError::io(directory, last_os_error()));
  }
  return std::unexpected(CoreError::io(directory, IoFailure::too_many_temporary_files));
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_path_(std::move(other.temporary_path_)),
      descriptor_(other.descriptor_), options_(other.options_) {
  other.descriptor_ = -1;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::close_descriptor() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

void AtomicFile::discard() {
  if (descriptor_ < 0) return;
  ::unlink(temporary_path_.c_str());
  close_descriptor();
}

CoreError AtomicFile::fail(std::error_code error) {
  discard();
  return CoreError::io(target_, error);
}

std::error_code AtomicFile::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (written == 0) return IoFailure::write_zero;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::error_code AtomicFile::seek(std::uint64_t position) {
  if (::lseek(descriptor_, static_cast<off_t>(position), SEEK_SET) < 0) return last_os_error();
  return {};
}

Result<void> AtomicFile::commit(const CancelCheck& cancelled) {
  if (descriptor_ < 0) fault("an atomic file was committed after it was closed");
  if (const auto error = sync_descriptor(descriptor_)) return std::unexpected(fail(error));
  if (cancelled && cancelled()) {
    discard();
    return std::unexpected(CoreError::cancelled());
  }
  std::error_code error;
  if (options_.existing == ExistingTarget::replace) {
    if (::rename(temporary_path_.c_str(), target_.c_str()) != 0) error = last_os_error();
  } else {
    error = rename_no_replace(temporary_path_, target_);
  }
  if (error) return std::unexpected(fail(error));
  close_descriptor();
  if (options_.sync_directory) sync_directory_of(target_);
  return {};
}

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
  buffer_.clear();
  return error;
}

std::error_code BufferedFileWriter::seek(std::uint64_t position) {
  if (const auto error = flush()) return error;
  return file_.seek(position);
}

std::expected<BufferedFileReader, std::error_code> BufferedFileReader::open(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return std::unexpected(last_os_error());
  return BufferedFileReader(descriptor);
}

BufferedFileReader::BufferedFileReader(int descriptor) : descriptor_(descriptor), buffer_(8192) {}

BufferedFileReader::BufferedFileReader(BufferedFileReader&& other) noexcept
    : descriptor_(other.descriptor_), buffer_(std::move(other.buffer_)), start_(other.start_), end_(other.end_) {
  other.descriptor_ = -1;
}

BufferedFileReader::~BufferedFileReader() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::expected<std::size_t, std::error_code> BufferedFileReader::read_some(std::uint8_t* data, std::size_t size) {
  if (start_ == end_) {
    while (true) {
      const ssize_t got = ::read(descriptor_, buffer_.data(), buffer_.size());
      if (got >= 0) {
        start_ = 0;
        end_ = static_cast<std::size_t>(got);
        break;
      }
      if (errno != EINTR) return std::unexpected(last_os_error());
    }
  }
  const std::size_t count = std::min(size, end_ - start_);
  std::memcpy(data, buffer_.data() + start_, count);
  start_ += count;
  return count;
}

Result<void> write_file_atomically(const std::string& path, std::string_view bytes) {
  return write_whole_file(path, bytes, AtomicWriteOptions{ExistingTarget::replace, false});
}

Result<void> write_file_no_clobber(const std::string& path, std::string_view bytes, bool replace) {
  const auto existing = replace ? ExistingTarget::replace : ExistingTarget::refuse_use_force;
  return write_whole_file(path, bytes, AtomicWriteOptions{existing, true});
}


// ---- Whole-file locks and bounded reads ---------------------------------------------------------

namespace {

std::error_code os_error_now() { return std::error_code(errno, std::system_category()); }

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
std::expected<std::string, std::error_code> read_range(int descriptor, off_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::pread(descriptor, bytes.data() + filled, size - filled, offset + static_cast<off_t>(filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_now());
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

std::expected<RegularFileHandle, std::error_code> open_regular_file_for_reading(const std::string& path,
                                                                                bool follow_final_link) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_final_link ? 0 : O_NOFOLLOW);
  const int descriptor = ::open(path.c_str(), flags);
  if (descriptor < 0) return std::unexpected(os_error_now());
  struct ::stat own {};
  std::error_code error;
  if (::fstat(descriptor, &own) != 0) {
    error = os_error_now();
  } else if (!S_ISREG(own.st_mode)) {
    error = std::make_error_code(std::errc::invalid_argument);
  }
  if (error) {
    ::close(descriptor);
    return std::unexpected(error);
  }
  return RegularFileHandle{descriptor, static_cast<std::uint64_t>(own.st_size), own.st_mtim.tv_sec,
                           own.st_mtim.tv_nsec};
}

std::expected<FileLock, std::error_code> FileLock::open_or_create(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (descriptor < 0) return std::unexpected(os_error_now());
  return FileLock(descriptor);
}

std::expected<FileLock, std::error_code> FileLock::open_existing_read_only(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) return std::unexpected(os_error_now());
  return FileLock(descriptor);
}

FileLock::FileLock(FileLock&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::error_code FileLock::try_lock(LockMode mode) {
  const int operation = (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(descriptor_, operation) != 0) {
    if (errno != EINTR) return os_error_now();
  }
  return {};
}

void FileLock::unlock() {
  if (descriptor_ >= 0) (void)::flock(descriptor_, LOCK_UN);
}

bool is_lock_held_elsewhere(std::error_code error) {
  return error == std::errc::operation_would_block || error == std::errc::resource_unavailable_try_again;
}

std::expected<std::string, std::error_code> read_regular_file_bounded(const std::string& path, std::size_t max_bytes) {
  const auto opened = open_regular_file_for_reading(path, true);
  if (!opened) return std::unexpected(opened.error());
  const int descriptor = opened->descriptor;
  if (opened->size > max_bytes) {
    ::close(descriptor);
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  // One byte more than allowed tells a file that grew since its size was read.
  auto bytes = read_range(descriptor, 0, max_bytes + 1);
  ::close(descriptor);
  if (bytes && bytes->size() > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  return bytes;
}

std::expected<FileTail, std::error_code> read_regular_file_tail(const std::string& path, std::size_t max_bytes) {
  const auto opened = open_regular_file_for_reading(path, true);
  if (!opened) return std::unexpected(opened.error());
  const int descriptor = opened->descriptor;
  const std::uint64_t size = opened->size;
  const std::uint64_t start = size > max_bytes ? size - max_bytes : 0;
  auto bytes = read_range(descriptor, static_cast<off_t>(start), static_cast<std::size_t>(size - start));
  ::close(descriptor);
  if (!bytes) return std::unexpected(bytes.error());
  return FileTail{std::move(*bytes), start > 0};
}

}  // namespace tarvix::platform
