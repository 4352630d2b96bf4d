#include "platform/files.hpp"

#include "platform/file_read.hpp"

#include <fcntl.h>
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
  auto file = InputFile::open(path);
  if (!file) return std::unexpected(file.error());
  return BufferedFileReader(file->release());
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

}  // namespace tarvix::platform
