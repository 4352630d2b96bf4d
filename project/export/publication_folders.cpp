#include "project/export/publication_folders.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "platform/random_name.hpp"
#include "platform/temporary_folder.hpp"

namespace tarvix::project {

namespace fs = std::filesystem;

fs::path parent_folder(const fs::path& destination) {
  fs::path parent = destination.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::expected<platform::FileLock, std::error_code> lock_folder(const fs::path& folder, bool wait) {
  auto opened = platform::FileLock::open_folder(folder.native());
  if (!opened) return std::unexpected(opened.error());
  const std::error_code error =
      wait ? opened->lock(platform::LockMode::exclusive) : opened->try_lock(platform::LockMode::exclusive);
  if (error) return std::unexpected(error);
  return *std::move(opened);
}

std::error_code visit_folder(const fs::path& folder, const std::function<bool(const platform::FolderEntry&)>& visit) {
  const auto entries = platform::list_folder(folder);
  if (!entries) return entries.error();
  for (const platform::FolderEntry& entry : *entries) {
    if (!visit(entry)) break;
  }
  return {};
}

std::optional<struct stat> own_status(const fs::path& path) {
  auto status = platform::status_through_door(path.native(), false);
  if (!status) return std::nullopt;
  return *status;
}

bool is_real_folder(const fs::path& path) {
  const auto status = own_status(path);
  return status && S_ISDIR(status->st_mode);
}

bool something_at(const fs::path& path) { return platform::entry_exists(path.native()).value_or(true); }

bool is_export_backup_folder(const platform::FolderEntry& entry) {
  return entry.is_folder && platform::is_random_temporary_name(entry.name, kExportBackupPrefix);
}

Result<void> rename_with_target_error(const fs::path& from, const fs::path& to) {
  if (const std::error_code error = platform::rename_no_replace(from, to))
    return std::unexpected(CoreError::io(to.native(), error));
  return {};
}

std::vector<fs::path> list_export_files(std::vector<std::string> expected_files, const fs::path& folder) {
  std::vector<fs::path> paths;
  paths.reserve(expected_files.size());
  for (std::string& name : expected_files) paths.push_back(folder / std::move(name));
  return paths;
}

std::string leftover_removed_warning(const fs::path& path) {
  return fmt::format("removed {}, left behind by an interrupted export", platform::display_path(path));
}

}  // namespace tarvix::project
