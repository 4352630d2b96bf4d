// Publication of a multi-file export as one folder: the files are staged in a temporary folder beside
// the destination, which then replaces the destination by folder renames, never file by file. A
// destination is accepted only when it is missing, an empty real folder, or (with replacement
// allowed) a real folder holding nothing but regular files of the export's own names. An earlier
// export is moved aside into a backup folder (".tarvix-export-backup-" and six letters or digits,
// beside the destination) while the staged folder is renamed into place, restored when that fails, and
// removed once it succeeded. A publication cut short between those two renames (the process killed)
// leaves the earlier export in its backup folder, which the next export of that destination restores
// before anything else. A publication that succeeded marks its backup complete, durably, before it
// removes it; a backup so marked is never restored, and the next export removes what is left of it.
// Thread-safety: stateless; nothing is locked here. Two publications into one destination at once are
// told apart by the renames, which never replace an existing folder.
// Failures leave the destination as it was, except the one named in the double-failure message,
// where the earlier export stays in the backup folder that message names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/temporary_folder.hpp"

namespace tarvix::project {

// The name of a multi-file export's staging folder beside its destination: this and six letters or
// digits.
inline constexpr std::string_view kExportStagingPrefix = ".tarvix-export-";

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
Result<void> publish_export_directory(platform::TemporaryFolder staged, const std::filesystem::path& destination,
                                      std::span<const std::string> expected_files, bool replace);

// Renames `from` to `to`, never onto something that exists; CoreError::Io at `to` on failure.
Result<void> rename_with_target_error(const std::filesystem::path& from, const std::filesystem::path& to);

// The folder joined with each name, in list order.
std::vector<std::filesystem::path> list_export_files(std::vector<std::string> expected_files,
                                                     const std::filesystem::path& folder);

// When nothing lies at the destination but a backup folder beside it still holds the earlier export
// of that very destination (its publication was cut short), moves that export back and returns the
// warning that says so; none when there is nothing to restore. A restore that fails is CoreError::Io
// at the destination. Only the backup folder's own record of its destination and the emptied folder
// are removed, never anything recursively.
Result<std::optional<std::string>> restore_interrupted_export(const std::filesystem::path& destination);

// Removes, beside the destination, the backup folders of completed publications of that destination
// that a cut-short removal left, and returns one warning naming each folder removed. Failures to
// remove are ignored; a folder not removed whole is not named.
std::vector<std::string> remove_completed_export_backups(const std::filesystem::path& destination);

// Whether `folder` is a backup folder that holds no earlier export to restore: its publication
// completed, or it never received the earlier export (a publication or a restoration cut short). Only
// meaningful while no publication is alive (the operation lock held exclusively): a live one passes
// through the second state.
bool is_spent_export_backup(const std::filesystem::path& folder);
// Removes such a folder, its completion record last; false when it is not one or was not removed whole.
bool remove_spent_export_backup(const std::filesystem::path& folder);

// "removed {path}, left behind by an interrupted export": how an export and `big repair` name what a
// killed export left and they removed.
std::string leftover_removed_warning(const std::filesystem::path& path);

}  // namespace tarvix::project
