// Publication of a multi-file export as one folder: the files are staged in a temporary folder beside
// the destination, which then replaces the destination by folder renames, never file by file. A
// destination is accepted only when it is missing, an empty real folder, or (with replacement
// allowed) a real folder holding nothing but regular files of the export's own names. An earlier
// export is moved aside into a backup folder (".tarvix-export-backup-" and six letters or digits,
// beside the destination) while the staged folder is renamed into place, restored when that fails, and
// removed once it succeeded.
// The backup folder records, before the earlier export is moved into it, the destination's name and
// the staging folder's ("destination", holding "{destination}/{staging folder}"), and renames that
// record to "published" once the staged folder took the destination's place; its removal takes the
// records last. So whatever a killed publication leaves tells its own story: a backup holding the
// earlier export whose staging folder still exists while the destination is missing was cut short
// between the two renames (the earlier export is put back); one whose staging folder is gone, or that
// is marked, or whose destination holds a complete newer export of the same files, is garbage (removed,
// never restored).
// Every publication holds the destinations of its parent folder (an exclusive lock on that folder)
// from before its backup folder is made until that folder is gone; another publication's backup is
// judged, restored or removed only under that hold, taken without waiting, so a live backup is never
// taken.
// A staging folder is locked by its writer from its creation until the writer lets it go, and is
// swept only by whoever can take that lock.
// Thread-safety: stateless; the holds above are the only locks. Two publications into one parent folder
// publish one after the other.
// Failures leave the destination as it was, except the one named in the double-failure message,
// where the earlier export stays in the backup folder that message names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/files.hpp"
#include "platform/project_door.hpp"
#include "platform/temporary_folder.hpp"

namespace tarvix::project {

// The name of a multi-file export's staging folder beside its destination: this and six letters or
// digits.
inline constexpr std::string_view kExportStagingPrefix = ".tarvix-export-";
// The name of a publication's backup folder beside its destination: this and six letters or digits.
inline constexpr std::string_view kExportBackupPrefix = ".tarvix-export-backup-";

enum class ExportDestinationState : std::uint8_t {
  Absent,       // nothing at the destination path
  Empty,        // a real folder without entries
  Replaceable,  // a real folder of expected regular files only, with replacement allowed
};

// Reads the destination without changing it (links are never followed). Failures: InvalidConfiguration
// "export destination must be a directory, not a file or symlink"; with entries and no replacement
// "The export folder is not empty. Choose another folder or enable replacement."; an entry that is a
// folder, a link or a file of another name "export directory contains unrelated files; choose another
// directory: {destination}"; CoreError::Io at the destination when it cannot be read or listed.
Result<ExportDestinationState> inspect_export_destination(const std::filesystem::path& destination,
                                                          std::span<const std::string> expected_files,
                                                          bool replace);

// Makes the staged folder the destination. The handle is taken over: after success its folder is the
// destination (and the handle no longer owns it); after a failure it has been removed. An earlier
// export is restored on failure; when even that fails, InvalidConfiguration "export publication failed
// ({}); restoration failed ({}); previous files are preserved in {}" names both errors and the backup's
// "previous" folder.
// When the destination's parent folder cannot be held (a file system without whole-file locks), the
// publication goes ahead unheld and says so to `warn`.
Result<void> publish_export_directory(platform::TemporaryFolder staged, const std::filesystem::path& destination,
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
std::expected<StagingFolder, std::error_code> create_staging_folder(const std::filesystem::path& parent);

// Whether a live writer may hold the staging folder: its lock is held elsewhere, or cannot be tried.
bool is_held_staging_folder(const std::filesystem::path& staging);
// Removes a staging folder that no live writer holds, judged and removed under the hold of its parent
// folder (taken without waiting) and its own lock; true when it was removed whole.
bool remove_unheld_staging_folder(const std::filesystem::path& staging);

// Renames `from` to `to`, never onto something that exists; CoreError::Io at `to` on failure.
Result<void> rename_with_target_error(const std::filesystem::path& from, const std::filesystem::path& to);

// The folder joined with each name, in list order.
std::vector<std::filesystem::path> list_export_files(std::vector<std::string> expected_files,
                                                     const std::filesystem::path& folder);

// Under the hold of the destination's parent folder, taken without waiting (nothing is done while a
// publication there is alive): settles the backup folders beside `destination` that a killed
// publication of it left, newest first. The earlier export of one cut short between its renames goes
// back to the missing destination ("restored the previous export from {previous} to {destination}
// after an interrupted publication") and its staging folder goes; garbage backups go; each removal is
// named with leftover_removed_warning; the warnings are added to `warnings` as each step is done. A
// restore that fails is CoreError::Io at the destination and ends the settling; failures to remove are
// ignored, and a folder not removed whole is not named.
Result<void> settle_export_backups(const std::filesystem::path& destination, std::vector<std::string>& warnings);
// The same for every backup folder in `parent`, whatever its destination (`big repair`).
Result<void> settle_export_backups_in(const std::filesystem::path& parent, std::vector<std::string>& warnings);

// Whether `folder` is a backup folder the settling above would act on (restore or remove), judged
// without the hold.
bool is_unsettled_export_backup(const std::filesystem::path& folder);
// Whether a listed entry is a publication's backup folder, by its name and its own kind.
bool is_export_backup_folder(const platform::FolderEntry& entry);
// Whether a backup folder beside the staging folder `staging` still needs it: a publication whose
// destination is taken by something else than a complete newer export, which could still be completed.
bool is_claimed_staging_folder(const std::filesystem::path& staging);

// One note per publication in `parent` that was cut short between its renames and waits to be put
// back; none while a publication there is alive. Changes nothing.
std::vector<std::string> interrupted_publication_notes(const std::filesystem::path& parent);
// The same for the publication of `destination` alone.
std::vector<std::string> interrupted_publication_notes_of(const std::filesystem::path& destination);

// Whether a backup folder of a publication of `destination` lies beside it.
bool has_export_backup_of(const std::filesystem::path& destination);

// "removed {path}, left behind by an interrupted export": how an export and `big repair` name what a
// killed export left and they removed.
std::string leftover_removed_warning(const std::filesystem::path& path);

}  // namespace tarvix::project
