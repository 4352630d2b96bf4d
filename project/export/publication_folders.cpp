#include "project/export/publication_folders.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/open_folder.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/random_name.hpp"
#include "platform/temporary_folder.hpp"

namespace tarvix::project {

namespace fs = std::filesystem;

platform::Location parent_folder(const platform::Location& destination) {
  if (destination.folder() == nullptr && destination.path().parent_path().empty()) return platform::Location(".");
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

std::error_code visit_folder(const platform::Location& folder, const std::function<bool(const platform::FolderEntry&)>& visit) {
  const auto entries = platform::list_folder(folder);
  if (!entries) return entries.error();
  for (const platform::FolderEntry& entry : *entries) {
    if (!visit(entry)) break;
  }
  return {};
}

std::optional<struct stat> own_status(const platform::Location& path) {
  auto status = platform::status_through_door(path, false);
  if (!status) return std::nullopt;
  return *status;
}

bool is_real_folder(const platform::Location& path) {
  const auto status = own_status(path);
  return status && S_ISDIR(status->st_mode);
}

bool something_at(const platform::Location& path) { return platform::entry_exists(path).value_or(true); }

bool is_export_backup_folder(const platform::FolderEntry& entry) {
  return entry.is_folder && platform::is_random_temporary_name(entry.name, kExportBackupPrefix);
}

Result<void> rename_with_target_error(const platform::Location& from, const platform::Location& to) {
  if (const std::error_code error = platform::rename_no_replace(from, to))
    return std::unexpected(CoreError::io(to.shown_string(), error));
  return {};
}

std::string leftover_removed_warning(const platform::Location& path) {
  return fmt::format("removed {}, left behind by an interrupted export", platform::display_path(path.shown()));
}

}  // namespace tarvix::project
