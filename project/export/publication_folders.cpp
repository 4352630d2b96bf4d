/*
 * Finds, locks and inspects the folders a publication works in, passing failures back as values;
 * both entry checks read the entry itself, not a link's target.
 */
#include "project/export/publication_folders.hpp"

#include <utility>

#include "platform/project_door.hpp"

namespace tarvix::project {

platform::Location parent_folder(const platform::Location& destination) {
  // A bare name such as "out" has an empty parent path, which could not be opened for locking.
  if (destination.folder() == nullptr && destination.path().parent_path().empty()) return platform::Location::outside(".");
  return destination.parent_path();
}

std::expected<platform::FileLock, std::error_code> lock_folder(const platform::Location& folder, bool wait) {
  auto opened = platform::FileLock::open_folder(folder);
  if (!opened) return std::unexpected(opened.error());
  const std::error_code error =
      wait ? opened->lock(platform::LockMode::exclusive) : opened->try_lock(platform::LockMode::exclusive);
  if (error) return std::unexpected(error);
  return *std::move(opened);
}

std::optional<struct stat> own_status(const platform::Location& path) {
  auto status = platform::status_through_door(path, false);
  if (!status) return std::nullopt;
  return *status;
}

bool is_real_folder(const platform::Location& path) {
  const auto status = own_status(path);
  // A link to a folder gives false, as does an unreadable entry.
  return status && S_ISDIR(status->st_mode);
}

// A failed lookup gives true, so ~PublicationRecord keeps its record when in doubt.
bool something_at(const platform::Location& path) { return platform::entry_exists(path).value_or(true); }

}  // namespace tarvix::project
