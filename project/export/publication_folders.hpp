// What every part of a multi-file export's publication knows of the folders it works in: the names of
// its staging and backup folders, the hold of a parent folder's destinations (an exclusive lock on
// that folder), and looks at an entry that never follow a link.
// Thread-safety: stateless; a FileLock given out belongs to its caller.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/file_lock.hpp"
#include "platform/folder_tree.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project {

// The name of a multi-file export's staging folder beside its destination: this and six letters or
// digits.
inline constexpr std::string_view kExportStagingPrefix = ".tarvix-export-";
// The name of a publication's backup folder beside its destination: this and six letters or digits.
inline constexpr std::string_view kExportBackupPrefix = ".tarvix-export-backup-";

// The folder `destination` lies in; "." for a bare name.
platform::Location parent_folder(const platform::Location& destination);

// An exclusive lock on `folder` itself; the system error when it is held elsewhere (`wait` false) or
// cannot be had at all. On a parent folder it is the hold of that folder's destinations: every
// publication into it holds it while its backup folder exists, and every staging folder's creation
// while it makes and locks that folder.
std::expected<platform::FileLock, std::error_code> lock_folder(const platform::Location& folder, bool wait);

// Calls `visit` with each entry of `folder` and its own kind (links not followed), in listing order,
// until it returns false. The folder that cannot be listed is the system error.
std::error_code visit_folder(const platform::Location& folder,
                             const std::function<bool(const platform::FolderEntry&)>& visit);

// What is at `path` itself, a link not followed; none when it cannot be read.
std::optional<struct stat> own_status(const platform::Location& path);
bool is_real_folder(const platform::Location& path);
// Whether anything, a link included, lies at `path`; what cannot be read counts as something.
bool something_at(const platform::Location& path);

// Whether a listed entry is a publication's backup folder, by its name and its own kind.
bool is_export_backup_folder(const platform::FolderEntry& entry);

// Renames `from` to `to`, never onto something that exists; CoreError::Io at `to` on failure.
Result<void> rename_with_target_error(const platform::Location& from, const platform::Location& to);

// "removed {path}, left behind by an interrupted export": how an export and `big repair` name what a
// killed export left and they removed.
std::string leftover_removed_warning(const platform::Location& path);

}  // namespace tarvix::project
