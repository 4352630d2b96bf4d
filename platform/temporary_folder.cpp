/*
 * Makes folders through the project door and ties each to a handle whose `owned_` flag decides
 * whether the destructor removes the tree. Both factories build the handle only once the folder is
 * made, so a failed creation has nothing to remove. The rename stands apart from the handles and
 * works on any two locations.
 */
#include "platform/temporary_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <string>

#include "platform/core_error.hpp"
#include "platform/project_door.hpp"
#include "platform/folder_tree.hpp"
#include "platform/random_name.hpp"

namespace tarvix::platform {
namespace {

constexpr std::size_t kMaxNameAttempts = 65536;

}  // namespace

std::expected<TemporaryFolder, std::error_code> TemporaryFolder::create(const Location& parent,
                                                                        std::string_view prefix) {
  for (std::size_t attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    Location path = parent / random_temporary_name(prefix);
    const std::error_code error = make_folder_through_door(path);
    if (!error) return TemporaryFolder(std::move(path));
    // Only a taken name is worth another draw; any other error is returned at once.
    if (error != std::errc::file_exists) return std::unexpected(error);
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::expected<TemporaryFolder, std::error_code> TemporaryFolder::create_named(Location path) {
  if (const std::error_code error = make_folder_through_door(path)) return std::unexpected(error);
  return TemporaryFolder(std::move(path));
}

TemporaryFolder::TemporaryFolder(TemporaryFolder&& other) noexcept
    : path_(std::move(other.path_)), owned_(other.owned_) {
  // Without this the moved-from handle's destructor would remove the folder its new owner still
  // uses.
  other.owned_ = false;
}

TemporaryFolder::~TemporaryFolder() {
  if (!owned_) return;
  (void)remove_tree(path_);
}

std::error_code rename_no_replace(const Location& from, const Location& to) {
  const std::error_code renamed = rename_through_door(from, to, RENAME_NOREPLACE);
  // Success also leaves here, as an empty error code; only these three errors lead to the
  // fallback.
  if (renamed != std::errc::invalid_argument && renamed != std::errc::function_not_supported &&
      renamed != std::errc::not_supported)
    return renamed;
  // A file system without the flag: refuse a target seen to exist; a plain rename would replace an
  // empty folder or a file there.
  const auto exists = entry_exists(to);
  // When the check itself fails, nothing is renamed.
  if (!exists) return exists.error();
  if (*exists) return std::make_error_code(std::errc::file_exists);
  return rename_through_door(from, to);
}

}  // namespace tarvix::platform
