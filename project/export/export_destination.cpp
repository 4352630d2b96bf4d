/*
 * Decides whether an export may take a destination folder, reading the disk and changing nothing.
 * The destination itself is checked first, then its entries one by one until the first that
 * refuses. An entry passes by name alone when the new export has a file of that name, otherwise
 * only when it still matches a file of an earlier export. No lock is taken here, so the answer
 * holds only for the moment of the look.
 */
#include "project/export/export_destination.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/open_folder.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/folder_tree.hpp"
#include "project/export/publication_folders.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

// The entry as a published file, when it is a regular file whose status can be read.
std::optional<PublishedFile> as_published(const platform::Location& destination, const platform::FolderEntry& entry) {
  const auto status = platform::status_through_door(destination / entry.name, false);
  if (!status || !S_ISREG(status->st_mode)) return std::nullopt;
  // Size and modification time stand in for the content, which is not read.
  return PublishedFile{entry.name, static_cast<std::uint64_t>(status->st_size), status->st_mtim.tv_sec,
                       status->st_mtim.tv_nsec};
}

bool is_expected_file(const platform::Location& destination, const platform::FolderEntry& entry,
                      std::span<const std::string> expected_files, std::span<const PublishedFile> earlier) {
  if (!entry.is_regular_file) return false;
  // A regular file under an expected name passes whatever its content, even if edited since.
  if (std::ranges::find(expected_files, entry.name) != expected_files.end()) return true;
  if (std::ranges::find(earlier, entry.name, &PublishedFile::name) == earlier.end()) return false;
  const auto standing = as_published(destination, entry);
  // With an earlier a.txt of 120 bytes, one now of 125 bytes matches no record and counts as
  // unrelated.
  return standing && std::ranges::find(earlier, *standing) != earlier.end();
}

}  // namespace

CoreError export_destination_not_a_folder_error() {
  return CoreError::invalid_configuration("export destination must be a directory, not a file or symlink");
}

Result<ExportDestinationState> inspect_export_destination(const platform::Location& destination,
                                                          std::span<const std::string> expected_files,
                                                          bool replace, std::span<const PublishedFile> earlier) {
  const auto status = platform::status_through_door(destination, false);
  if (!status) {
    // Only a missing path counts as absent; another failure, such as denied permission, is an
    // error, so an unreadable destination is not mistaken for a free one.
    if (status.error() == std::errc::no_such_file_or_directory) return ExportDestinationState::Absent;
    return std::unexpected(CoreError::io(destination.shown_string(), status.error()));
  }
  if (!S_ISDIR(status->st_mode)) return std::unexpected(export_destination_not_a_folder_error());

  const auto entries = platform::list_folder(destination);
  if (!entries) return std::unexpected(CoreError::io(destination.shown_string(), entries.error()));
  const bool has_entries = !entries->empty();
  std::optional<CoreError> refusal;
  for (const platform::FolderEntry& entry : *entries) {
    // Without replacement the first entry refuses, even one with an expected name.
    if (!replace) {
      refusal = CoreError::invalid_configuration(
          "The export folder is not empty. Choose another folder or enable replacement.");
    } else if (!is_expected_file(destination, entry, expected_files, earlier)) {
      refusal = CoreError::invalid_configuration("export directory contains unrelated files; choose another directory: " +
                                                 platform::printed_path(destination.shown().native()));
    }
    if (refusal) break;
  }
  if (refusal) return std::unexpected(*std::move(refusal));
  // Entries can be present here only with `replace` set and each of them accepted.
  return has_entries ? ExportDestinationState::Replaceable : ExportDestinationState::Empty;
}

}  // namespace tarvix::project
