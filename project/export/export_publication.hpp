// Publication of a multi-file export as one folder: the files are staged in a temporary folder beside
// the destination, which then replaces the destination by folder renames, never file by file. A
// destination is accepted only when it is missing, an empty real folder, or (with replacement
// allowed) a real folder holding nothing but regular files of the export's own names. An earlier
// export is moved aside into a backup folder (".tarvix-export-backup-" and six letters or digits,
// beside the destination) while the staged folder is renamed into place, restored when that fails, and
// removed once it succeeded. A publication cut short between those two renames (the process killed)
// leaves the earlier export in its backup folder, which the next export of that destination restores
// before anything else.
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
#include <vector>

#include "platform/core_error.hpp"
#include "platform/temporary_folder.hpp"

namespace tarvix::project {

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

}  // namespace tarvix::project
