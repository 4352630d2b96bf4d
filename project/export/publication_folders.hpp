// What every part of a multi-file export's publication knows of the folders it works in: the names of
// its staging and backup folders, the hold of a parent folder's destinations (an exclusive lock on
// that folder), and looks at an entry that never follow a link.
// Thread-safety: stateless; a FileLock given out belongs to its caller.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/file_lock.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project {

// The name of a multi-file export's staging folder beside its destination: this and six letters or
// digits.
inline constexpr std::string_view kExportStagingPrefix = ".tarvix-export-";
// The name of a publication's backup folder beside its destination: this and six letters or digits.
inline constexpr std::string_view kExportBackupPrefix = ".tarvix-export-backup-";
// Inside a backup folder: the earlier export.
inline constexpr std::string_view kPreviousFolder = "previous";

// The folder `destination` lies in; "." for a bare name.
platform::Location parent_folder(const platform::Location& destination);

// An exclusive lock on `folder` itself; the system error when it is held elsewhere (`wait` false) or
// cannot be had at all. On a parent folder it is the hold of that folder's destinations: two
// publications into one folder publish one after the other.
std::expected<platform::FileLock, std::error_code> lock_folder(const platform::Location& folder, bool wait);

// What is at `path` itself, a link not followed; none when it cannot be read.
std::optional<struct stat> own_status(const platform::Location& path);
bool is_real_folder(const platform::Location& path);
// Whether anything, a link included, lies at `path`; what cannot be read counts as something.
bool something_at(const platform::Location& path);

}  // namespace tarvix::project
