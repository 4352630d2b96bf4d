// Publication of a multi-file export as one folder: the files are staged in a temporary folder beside
// the destination, which then replaces the destination by folder renames, never file by file. The
// destination is inspected first (project/export/export_destination). An earlier export is moved aside
// into a backup folder (project/export/export_backups) while the staged folder is renamed into place,
// restored when that fails, and removed once it succeeded.
// Every publication holds the destinations of its parent folder (an exclusive lock on that folder)
// from before its backup folder is made until that folder is gone.
// Crash tests stop a publication through the door's test pause (platform/project_door) at
// "export-moved-aside", once the earlier export was moved into the backup folder and before the staged
// folder is renamed into place (told the earlier export's new place), and at "export-backup-removal",
// once the publication succeeded and its backup folder was marked complete, right before that folder
// is removed (told the backup folder).
// A staging folder is locked by its writer from its creation until the writer lets it go, and is
// swept only by whoever can take that lock.
// A staging folder outside the project carries its publication's mark (publication_folders), which the
// publication copies into its backup folder and takes out of the staging folder right before that
// folder becomes the destination.
// Thread-safety: stateless; the holds above are the only locks. Two publications into one parent folder
// publish one after the other.
// Failures leave the destination as it was, except the one named in the double-failure message,
// where the earlier export stays in the backup folder that message names.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "platform/core_error.hpp"
#include "platform/file_lock.hpp"
#include "platform/open_folder.hpp"
#include "platform/temporary_folder.hpp"

namespace tarvix::project {

// Makes the staged folder the destination. The handle is taken over: after success its folder is the
// destination (and the handle no longer owns it); after a failure it has been removed. An earlier
// export is restored on failure; when even that fails, InvalidConfiguration "export publication failed
// ({}); restoration failed ({}); previous files are preserved in {}" names both errors and the backup's
// "previous" folder.
// When the destination's parent folder cannot be held (a file system without whole-file locks), the
// publication goes ahead unheld and says so to `warn`.
Result<void> publish_export_directory(platform::TemporaryFolder staged, const platform::Location& destination,
                                      std::span<const std::string> expected_files, bool replace,
                                      const std::function<void(const std::string&)>& warn = {});

// A staging folder with the lock its writer holds on it for as long as the folder is the writer's.
struct StagingFolder {
  std::optional<platform::FileLock> hold;  // declared first: let go only after the folder's handle
  platform::TemporaryFolder folder;
};

// Makes a staging folder in `parent` and locks it, both while holding the destinations of `parent`,
// so that a sweep (which holds them too) never finds it unlocked while its writer lives. Fails with
// the system error of making it; on a file system without locks it is made unlocked (and no sweep
// can then prove it dead).
std::expected<StagingFolder, std::error_code> create_staging_folder(const platform::Location& parent);
// The same with the name `name`, drawn (random_temporary_name with kExportStagingPrefix) and recorded
// beforehand; a name taken fails with EEXIST.
std::expected<StagingFolder, std::error_code> create_staging_folder(const platform::Location& parent,
                                                                    const std::string& name);

// Whether a live writer may hold the staging folder: its lock is held elsewhere, or cannot be tried.
bool is_held_staging_folder(const platform::Location& staging);
// Removes a staging folder that no live writer holds, judged and removed under the hold of its parent
// folder (taken without waiting) and its own lock; true when it was removed whole. With `own_files`
// (a publication outside the project), only what that publication wrote goes (remove_own_entries).
bool remove_unheld_staging_folder(const platform::Location& staging);
bool remove_unheld_staging_folder(const platform::Location& staging, std::span<const std::string> own_files);

}  // namespace tarvix::project
