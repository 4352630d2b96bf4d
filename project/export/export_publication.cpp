#include "project/export/export_publication.hpp"

#include <functional>
#include <utility>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/door_testing.hpp"
#include "platform/folder_tree.hpp"
#include "project/export/export_backups.hpp"
#include "project/export/export_destination.hpp"
#include "project/export/publication_folders.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

std::string unheld_publication_warning(const platform::Location& parent, std::error_code error) {
  return fmt::format(
      "could not lock {} ({}); the export is published there without holding it, so no other export may write "
      "into that folder at the same time",
      platform::display_path(parent.shown()), error.message());
}

// Renames the staged folder to the destination, its mark taken out first: the export holds only its
// own files.
Result<void> publish_staged(const platform::TemporaryFolder& staged, const platform::Location& destination) {
  if (const std::error_code error = remove_publication_mark(staged.path()))
    return std::unexpected(CoreError::io(staged.path().shown_string(), error));
  return rename_with_target_error(staged.path(), destination);
}

// Publishes the staged folder and flushes the folder holding it. A flush that fails takes the
// publication back, so that the failed command leaves nothing at the destination it may lose.
Result<void> publish_staged_durably(platform::TemporaryFolder& staged, const platform::Location& destination) {
  TARVIX_TRY(publish_staged(staged, destination));
  const platform::Location parent = parent_folder(destination);
  if (const std::error_code error = platform::sync_folder(parent)) {
    if (platform::rename_no_replace(destination, staged.path())) staged.keep();
    return std::unexpected(CoreError::io(parent.shown_string(), error));
  }
  return {};
}

// Puts the earlier export back at the destination after a failed publication; the backup folder is
// removed with the handle when that worked, and kept, named in the error, when it did not.
CoreError restore_previous_export(platform::TemporaryFolder& backup, platform::TemporaryFolder& staged,
                                  const platform::Location& destination, const CoreError& publication_error) {
  const platform::Location previous = backup.path() / kPreviousFolder;
  if (const std::error_code restore_error = platform::rename_no_replace(previous, destination)) {
    backup.keep();
    // The staging folder goes with this failure: its absence must not mark the backup as garbage. When
    // the record cannot say so, the staging folder stays, and the backup it names stays live with it.
    if (!write_backup_record(backup.path(), destination, std::nullopt, platform::ExistingTarget::replace))
      staged.keep();
    // The message below calls it preserved.
    mark_backup_preserved(backup.path());
    return CoreError::invalid_configuration(
        fmt::format("export publication failed ({}); restoration failed ({}); previous files are preserved in {}",
                    publication_error.message(), restore_error.message(), platform::display_path(previous.shown())));
  }
  // The command fails with the publication's error whatever this flush gives: the earlier export is
  // back under its name, and that error is the one the user must see.
  (void)platform::sync_folder(parent_folder(destination));
  return publication_error;
}

// The Replaceable case: the earlier export goes into a backup folder while the staged one takes its
// place.
Result<void> replace_earlier_export(platform::TemporaryFolder& staged, const platform::Location& destination,
                                    std::span<const std::string> expected_files, bool replace) {
  const platform::Location parent = parent_folder(destination);
  auto created = platform::TemporaryFolder::create(parent, kExportBackupPrefix);
  if (!created) return std::unexpected(CoreError::io(parent.shown_string(), created.error()));
  platform::TemporaryFolder backup = *std::move(created);
  // A staging folder outside the project hands its mark on: the backup is then the publication's own.
  if (const auto mark = read_publication_mark(staged.path())) TARVIX_TRY(write_publication_mark(backup.path(), *mark));
  TARVIX_TRY(write_backup_record(backup.path(), destination, staged.path(), platform::ExistingTarget::refuse));

  const platform::Location previous = backup.path() / kPreviousFolder;
  if (const std::error_code error = platform::rename_no_replace(destination, previous))
    return std::unexpected(CoreError::io(destination.shown_string(), error));
  if (const std::error_code error = platform::sync_folder(parent)) {
    const CoreError unsynced = CoreError::io(parent.shown_string(), error);
    return std::unexpected(restore_previous_export(backup, staged, destination, unsynced));
  }
  platform::reach_pause_point("export-moved-aside", previous.shown_string());

  // Something may have been put into the destination between its inspection and the move.
  if (auto moved = inspect_export_destination(previous, expected_files, replace); !moved)
    return std::unexpected(restore_previous_export(backup, staged, destination, moved.error()));
  if (auto renamed = publish_staged_durably(staged, destination); !renamed)
    return std::unexpected(restore_previous_export(backup, staged, destination, renamed.error()));
  staged.keep();
  mark_publication_complete(backup.path());
  backup.keep();
  platform::reach_pause_point("export-backup-removal", backup.path().shown_string());
  (void)remove_spent_backup(backup.path(), expected_files);
  return {};
}

}  // namespace

Result<void> publish_export_directory(platform::TemporaryFolder staged, const platform::Location& destination,
                                      std::span<const std::string> expected_files, bool replace,
                                      const std::function<void(const std::string&)>& warn) {
  // The destination is a place beneath the folder its caller holds: every call below is made beneath
  // that descriptor, so the folder locked is the folder written even when the parent's path is renamed
  // and another folder put in its place meanwhile.
  const platform::Location parent = parent_folder(destination);
  // Locked until the backup folder is gone; a folder that cannot be locked at all is published unheld.
  const auto hold = lock_folder(parent, true);
  if (!hold && warn) warn(unheld_publication_warning(parent, hold.error()));
  const ExportDestinationState state = TARVIX_TRY(inspect_export_destination(destination, expected_files, replace));
  if (state == ExportDestinationState::Replaceable)
    return replace_earlier_export(staged, destination, expected_files, replace);
  // An empty folder goes with rmdir, never a recursive removal: a file dropped in meanwhile stays.
  if (state == ExportDestinationState::Empty) {
    if (const auto error = platform::remove_folder_through_door(destination))
      return std::unexpected(CoreError::io(destination.shown_string(), error));
  }
  TARVIX_TRY(publish_staged_durably(staged, destination));
  staged.keep();
  return {};
}

namespace {

// Makes the staging folder with `make` and locks it. The parent's hold is taken without waiting, so
// that a publication paused in this folder never stalls another export's writing; while one runs (or
// where folders cannot be locked) the staging folder is made unheld and locked at once.
std::expected<StagingFolder, std::error_code> make_staging_folder(
    const platform::Location& parent,
    const std::function<std::expected<platform::TemporaryFolder, std::error_code>()>& make) {
  const auto held = lock_folder(parent, false);
  auto folder = make();
  if (!folder) return std::unexpected(folder.error());
  auto hold = lock_folder(folder->path(), true);
  return StagingFolder{hold ? std::optional(*std::move(hold)) : std::nullopt, *std::move(folder)};
}

}  // namespace

std::expected<StagingFolder, std::error_code> create_staging_folder(const platform::Location& parent) {
  return make_staging_folder(parent, [&] { return platform::TemporaryFolder::create(parent, kExportStagingPrefix); });
}

std::expected<StagingFolder, std::error_code> create_staging_folder(const platform::Location& parent,
                                                                    const std::string& name) {
  return make_staging_folder(parent, [&] { return platform::TemporaryFolder::create_named(parent / name); });
}

bool is_held_staging_folder(const platform::Location& staging) { return !lock_folder(staging, false); }

namespace {

bool remove_unheld_staging_folder_with(const platform::Location& staging, const std::function<bool()>& remove) {
  const auto held = lock_folder(parent_folder(staging), false);
  if (!held || !is_real_folder(staging)) return false;
  const auto unheld = lock_folder(staging, false);
  return unheld && remove();
}

}  // namespace

bool remove_unheld_staging_folder(const platform::Location& staging) {
  return remove_unheld_staging_folder_with(staging, [&] { return !platform::remove_tree(staging); });
}

bool remove_unheld_staging_folder(const platform::Location& staging, std::span<const std::string> own_files) {
  return remove_unheld_staging_folder_with(staging, [&] { return remove_own_entries(staging, own_files); });
}

}  // namespace tarvix::project
