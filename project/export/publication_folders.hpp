// What every part of a multi-file export's publication knows of the folders it works in: the names of
// its staging and backup folders, the hold of a parent folder's destinations (an exclusive lock on
// that folder), looks at an entry that never follow a link, and the mark by which a publication
// outside the project knows the folders and files it made there.
// Outside the project a folder's name proves nothing, and neither does a record in the project's
// runtime folder (a project may come from someone else): a folder or file is a publication's own only
// when it carries the token that publication drew and wrote into it when it made it, and of such a
// folder only the entries the publication wrote are removed, the folder itself by rmdir.
// Thread-safety: stateless; a FileLock given out belongs to its caller.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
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
bool is_empty_folder(const platform::Location& path);
// Whether anything, a link included, lies at `path`; what cannot be read counts as something.
bool something_at(const platform::Location& path);

// Whether a listed entry is a publication's backup folder, by its name and its own kind.
bool is_export_backup_folder(const platform::FolderEntry& entry);

// ---- The mark of a publication outside the project -----------------------------------------------

// Inside a staging or backup folder a publication outside the project made: a file holding its token.
inline constexpr std::string_view kPublicationMark = ".tarvix-mark";

// A token drawn from the system's random source: 32 hexadecimal digits.
std::string draw_publication_token();
// Creates the mark holding `token` in `folder`, exclusively, and flushes it and the folder to disk.
Result<void> write_publication_mark(const platform::Location& folder, std::string_view token);
// The token the mark in `folder` holds; none when there is none, or something else lies in its place.
std::optional<std::string> read_publication_mark(const platform::Location& folder);
// Removes the mark from `folder`; a missing mark is no failure.
std::error_code remove_publication_mark(const platform::Location& folder);
// Gives the regular file at `path` the mark holding `token` (an extended attribute: a file has no
// inside), provided it is still the file `identity` names. Fails where the file system refuses.
std::error_code mark_publication_file(const platform::Location& path, const platform::FolderIdentity& identity,
                                      std::string_view token);
// Whether the regular file at `path` (a link not followed) carries the mark holding `token`.
bool file_carries_mark(const platform::Location& path, std::string_view token);

// Whether `folder` holds nothing but the files `names`, temporary files of atomic writes, `records`
// and the mark: nothing but what a publication wrote.
bool holds_only_own_entries(const platform::Location& folder, std::span<const std::string> names,
                            std::span<const std::string_view> records = {});
// Removes from `folder` what a publication wrote there: the entries `names` (never a folder),
// temporary files of atomic writes, then, once nothing else is left, `records` in their order and the
// mark last, and the folder itself with rmdir. Anything else stays, with the folder and its mark.
// True when the folder is gone.
bool remove_own_entries(const platform::Location& folder, std::span<const std::string> names,
                        std::span<const std::string_view> records = {});

// Renames `from` to `to`, never onto something that exists; CoreError::Io at `to` on failure.
Result<void> rename_with_target_error(const platform::Location& from, const platform::Location& to);

// "removed {path}, left behind by an interrupted export": how an export and `big repair` name what a
// killed export left and they removed.
std::string leftover_removed_warning(const platform::Location& path);

}  // namespace tarvix::project
