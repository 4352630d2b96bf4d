#include "platform/temporary_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <string>

#include "platform/core_error.hpp"
#include "platform/random_name.hpp"

namespace tarvix::platform {
namespace {

constexpr std::size_t kMaxNameAttempts = 65536;

}  // namespace

std::expected<TemporaryFolder, std::error_code> TemporaryFolder::create(const std::filesystem::path& parent,
                                                                        std::string_view prefix) {
  for (std::size_t attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::filesystem::path path = parent / random_temporary_name(prefix);
    if (::mkdir(path.c_str(), 0777) == 0) return TemporaryFolder(std::move(path));
    if (errno != EEXIST) return std::unexpected(last_os_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

TemporaryFolder::TemporaryFolder(TemporaryFolder&& other) noexcept
    : path_(std::move(other.path_)), owned_(other.owned_) {
  other.owned_ = false;
}

TemporaryFolder::~TemporaryFolder() {
  if (!owned_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return last_os_error();
  // A file system without the flag: refuse a target seen to exist; a plain rename would replace an
  // empty folder or a file there.
  struct stat status {};
  if (::lstat(to.c_str(), &status) == 0) return std::make_error_code(std::errc::file_exists);
  if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
  return {};
}

std::error_code sync_folder(const std::filesystem::path& folder) {
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return last_os_error();
  std::error_code error;
  while (::fsync(descriptor) != 0) {
    if (errno == EINTR) continue;
    error = last_os_error();
    break;
  }
  ::close(descriptor);
  return error;
}

}  // namespace tarvix::platform
