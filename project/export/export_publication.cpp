#include "project/export/export_publication.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/core_error.hpp"
#include "platform/file_read.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/random_name.hpp"
#include "project/export/publication_test_seam.hpp"
#include "project/read_model/export_policy.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPreviousFolder = "previous";
// Inside a backup folder, written before the earlier export is moved in: the final names of the
// destination its "previous" folder came from and of the staging folder meant to replace it, joined
// by "/" (which no name holds), so that an interrupted publication is restored to its own destination
// and no other, and a publication whose staging folder is gone is known to have happened.
constexpr std::string_view kDestinationRecord = "destination";
// The same record renamed once the staged folder took the destination's place.
constexpr std::string_view kPublishedRecord = "published";
// Two final names are far shorter; a longer record is not one of ours.
constexpr std::size_t kRecordLimit = 4096;

PublicationPause& publication_pause() {
  static PublicationPause pause;
  return pause;
}

BackupRemovalPause& backup_removal_pause() {
  static BackupRemovalPause pause;
  return pause;
}

// Calls `visit` with each entry of `folder` and its own kind (links not followed), in listing order,
// until it returns false. The folder that cannot be listed is the system error.
std::error_code visit_folder(const fs::path& folder, const std::function<bool(const platform::FolderEntry&)>& visit) {
  const auto entries = platform::list_folder(folder);
  if (!entries) return entries.error();
  for (const platform::FolderEntry& entry : *entries) {
    if (!visit(entry)) break;
  }
  return {};
}

bool is_expected_file(const platform::FolderEntry& entry, std::span<const std::string> expected_files) {
  return entry.is_regular_file && std::any_of(expected_files.begin(), expected_files.end(),
                                              [&](const std::string& expected) { return expected == entry.name; });
}

fs::path parent_folder(const fs::path& destination) {
  fs::path parent = destination.parent_path();
  return parent.empty() ? fs::path(".") : parent;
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

// Whether anything, a link included, lies at `path`; what cannot be read counts as something.
bool something_at(const fs::path& path) { return platform::entry_exists(path.native()).value_or(true); }

// Nothing at `path`, or an empty real folder: a destination that holds no export. A publication never
// leaves its destination empty beside its backup; a rollback that took the restored files away does.
bool is_vacant(const fs::path& path) {
  if (!something_at(path)) return true;
  if (!is_real_folder(path)) return false;
  const auto entries = platform::list_folder(path);
  return entries && entries->empty();
}

// ---- The hold of a parent folder's destinations ---------------------------------------------------

// An exclusive lock on `folder` itself; the system error when it is held elsewhere (`wait` false) or
// cannot be had at all.
std::expected<platform::FileLock, std::error_code> lock_folder(const fs::path& folder, bool wait) {
  auto opened = platform::FileLock::open_folder(folder.native());
  if (!opened) return std::unexpected(opened.error());
  const std::error_code error =
      wait ? opened->lock(platform::LockMode::exclusive) : opened->try_lock(platform::LockMode::exclusive);
  if (error) return std::unexpected(error);
  return *std::move(opened);
}

// The lock on a parent folder that every publication into it holds while its backup folder exists,
// and every staging folder's creation while it makes and locks that folder.
std::expected<platform::FileLock, std::error_code> hold_destinations(const fs::path& parent, bool wait) {
  return lock_folder(parent, wait);
}

std::string unheld_publication_warning(const fs::path& parent, std::error_code error) {
  return fmt::format(
      "could not lock {} ({}); the export is published there without holding it, so no other export may write "
      "into that folder at the same time",
      platform::display_path(parent), error.message());
}

// ---- Backup records ---------------------------------------------------------------------------------

struct BackupRecord {
  std::string destination;            // the destination's final name
  std::optional<std::string> staged;  // the staging folder's final name, when recorded
  bool published = false;
};

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The content of `record` in `backup`, or none when it is missing, a link, not a regular file or too
// long to be one of ours.
std::optional<std::string> read_record_file(const fs::path& backup, std::string_view record) {
  const auto file = platform::InputFile::open((backup / record).native(), platform::FinalLink::refuse);
  if (!file || file->size() > kRecordLimit) return std::nullopt;
  auto content = platform::read_whole_open_file(*file);
  if (!content) return std::nullopt;
  return std::move(*content);
}

std::optional<BackupRecord> read_backup_record(const fs::path& backup) {
  BackupRecord record;
  std::optional<std::string> text = read_record_file(backup, kPublishedRecord);
  record.published = text.has_value();
  if (!text) text = read_record_file(backup, kDestinationRecord);
  if (!text) return std::nullopt;
  const std::size_t separator = text->find('/');
  record.destination = text->substr(0, separator);
  if (separator != std::string::npos) {
    record.staged = text->substr(separator + 1);
    if (!platform::is_random_temporary_name(*record.staged, kExportStagingPrefix)) return std::nullopt;
  }
  if (!is_plain_name(record.destination)) return std::nullopt;
  return record;
}

// Written before the earlier export is moved into the backup folder, so a backup that holds
// "previous" always says where it came from. Without `staged` (after a failed restoration) the record
// no longer lets the staging folder's absence mark the backup as garbage.
Result<void> write_backup_record(const fs::path& backup, const fs::path& destination,
                                 const std::optional<fs::path>& staged, platform::ExistingTarget existing) {
  std::string text = destination.filename().native();
  if (staged) text += "/" + staged->filename().native();
  return platform::write_whole_file((backup / kDestinationRecord).string(), text,
                                    platform::AtomicWriteOptions{existing, true});
}

// Marks the publication complete, durably, before anything of its backup is removed. When the mark
// fails the backup still tells the same: its staging folder is gone.
void mark_publication_complete(const fs::path& backup) {
  if (!platform::rename_through_door((backup / kDestinationRecord).native(), (backup / kPublishedRecord).native()))
    (void)platform::sync_folder(backup);
}

// Removes a backup that holds nothing to restore, its records last, so that whatever is left when this
// is cut short is still known as garbage. Links inside are removed, never followed.
bool remove_spent_backup(const fs::path& backup) {
  std::vector<std::string> names;
  (void)visit_folder(backup, [&](const platform::FolderEntry& entry) {
    if (entry.name != kPublishedRecord && entry.name != kDestinationRecord) names.push_back(entry.name);
    return true;
  });
  for (const std::string& name : names) (void)platform::remove_tree(backup / name);
  (void)platform::remove_tree(backup / kDestinationRecord);
  (void)platform::remove_tree(backup / kPublishedRecord);
  return !platform::remove_folder_through_door(backup.native());
}

// ---- Judging a backup -----------------------------------------------------------------------------

enum class BackupFate : std::uint8_t {
  restore,  // cut short between the renames: the earlier export goes back to the missing destination
  garbage,  // nothing in it will ever be restored
  keep,     // the destination is taken by something else than a complete newer export
};

// The sorted names of a real folder that holds regular files only; none for anything else.
std::optional<std::vector<std::string>> regular_file_names(const fs::path& folder) {
  if (!is_real_folder(folder)) return std::nullopt;
  std::vector<std::string> names;
  bool only_files = true;
  const std::error_code listed = visit_folder(folder, [&](const platform::FolderEntry& entry) {
    only_files = entry.is_regular_file;
    names.push_back(entry.name);
    return only_files;
  });
  if (listed || !only_files) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

BackupFate judge_backup(const fs::path& backup, const std::optional<BackupRecord>& record) {
  const fs::path previous = backup / kPreviousFolder;
  // Records are written before the earlier export is moved in and removed after it: a backup without
  // one holds nothing of a publication that could still be finished.
  if (!record || record->published || !is_real_folder(previous)) return BackupFate::garbage;
  const fs::path parent = backup.parent_path();
  // Only the publication's own rename takes the staging folder's name away.
  if (record->staged && !something_at(parent / *record->staged)) return BackupFate::garbage;
  const fs::path destination = parent / record->destination;
  if (is_vacant(destination)) return BackupFate::restore;
  const auto now = regular_file_names(destination);
  const auto before = regular_file_names(previous);
  return now && before && !now->empty() && *now == *before ? BackupFate::garbage : BackupFate::keep;
}

struct FoundBackup {
  fs::path folder;
  std::optional<BackupRecord> record;
  std::tuple<std::int64_t, std::int64_t, std::string> age;  // record time (s, ns), then name: newest first
};

// The backup folders in `parent`, newest record first.
std::vector<FoundBackup> backups_in(const fs::path& parent) {
  std::vector<FoundBackup> found;
  (void)visit_folder(parent, [&](const platform::FolderEntry& entry) {
    if (!is_export_backup_folder(entry)) return true;
    const std::string& name = entry.name;
    FoundBackup backup{parent / name, read_backup_record(parent / name), {0, 0, name}};
    for (const std::string_view record : {kPublishedRecord, kDestinationRecord}) {
      if (const auto time = own_status(backup.folder / record)) {
        backup.age = {time->st_mtim.tv_sec, time->st_mtim.tv_nsec, name};
        break;
      }
    }
    found.push_back(std::move(backup));
    return true;
  });
  std::sort(found.begin(), found.end(), [](const FoundBackup& a, const FoundBackup& b) { return a.age > b.age; });
  return found;
}

// Removes the staging folder a settled backup's publication was to publish: the hold shows that
// publication dead, and its backup no longer needs the folder.
void remove_dead_staging_folder(const FoundBackup& backup, std::vector<std::string>& warnings) {
  if (!backup.record || !backup.record->staged) return;
  const fs::path staging = backup.folder.parent_path() / *backup.record->staged;
  if (!is_real_folder(staging)) return;
  // Taken whatever the hold of the parent says: a writer of another project holds only this.
  const auto unheld = lock_folder(staging, false);
  if (unheld && !platform::remove_tree(staging)) warnings.push_back(leftover_removed_warning(staging));
}

// Puts the earlier export of an interrupted publication back at its destination, then removes the
// staging folder it was to be replaced by and the emptied backup folder, naming each.
Result<void> restore_interrupted(const FoundBackup& backup, std::vector<std::string>& warnings) {
  const fs::path parent = backup.folder.parent_path();
  const fs::path previous = backup.folder / kPreviousFolder;
  const fs::path destination = parent / backup.record->destination;
  // An empty folder goes with rmdir, never a recursive removal: a file dropped in meanwhile stays.
  if (is_real_folder(destination)) (void)platform::remove_folder_through_door(destination.native());
  if (const std::error_code error = platform::rename_no_replace(previous, destination))
    return std::unexpected(export_error_with_path(destination, error));
  (void)platform::sync_folder(parent);
  warnings.push_back(fmt::format("restored the previous export from {} to {} after an interrupted publication",
                                 platform::display_path(previous), platform::display_path(destination)));
  remove_dead_staging_folder(backup, warnings);
  (void)remove_spent_backup(backup.folder);
  return {};
}

// Settles the backups in `parent` whose destination `wanted` accepts; see settle_export_backups.
Result<void> settle_backups(const fs::path& parent, const std::function<bool(const std::string&)>& wanted,
                            std::vector<std::string>& warnings) {
  const auto hold = hold_destinations(parent, false);
  if (!hold) return {};
  for (const FoundBackup& backup : backups_in(parent)) {
    if (!wanted(backup.record ? backup.record->destination : std::string())) continue;
    switch (judge_backup(backup.folder, backup.record)) {
      case BackupFate::restore: TARVIX_TRY(restore_interrupted(backup, warnings)); break;
      case BackupFate::garbage:
        if (remove_spent_backup(backup.folder)) warnings.push_back(leftover_removed_warning(backup.folder));
        remove_dead_staging_folder(backup, warnings);
        break;
      case BackupFate::keep: break;
    }
  }
  return {};
}

// Puts the earlier export back at the destination after a failed publication; the backup folder is
// removed with the handle when that worked, and kept, named in the error, when it did not.
CoreError restore_previous_export(platform::TemporaryFolder& backup, platform::TemporaryFolder& staged,
                                  const fs::path& destination, const CoreError& publication_error) {
  const fs::path previous = backup.path() / kPreviousFolder;
  if (const std::error_code restore_error = platform::rename_no_replace(previous, destination)) {
    backup.keep();
    // The staging folder goes with this failure: its absence must not mark the backup as garbage. When
    // the record cannot say so, the staging folder stays, and the backup it names stays live with it.
    if (!write_backup_record(backup.path(), destination, std::nullopt, platform::ExistingTarget::replace))
      staged.keep();
    return CoreError::invalid_configuration(
        fmt::format("export publication failed ({}); restoration failed ({}); previous files are preserved in {}",
                    publication_error.message(), restore_error.message(), platform::display_path(previous)));
  }
  (void)platform::sync_folder(parent_folder(destination));
  return publication_error;
}

// The Replaceable case: the earlier export goes into a backup folder while the staged one takes its
// place.
Result<void> replace_earlier_export(platform::TemporaryFolder& staged, const fs::path& destination,
                                    std::span<const std::string> expected_files, bool replace) {
  const fs::path parent = parent_folder(destination);
  auto created = platform::TemporaryFolder::create(parent, kExportBackupPrefix);
  if (!created) return std::unexpected(export_error_with_path(parent, created.error()));
  platform::TemporaryFolder backup = *std::move(created);
  TARVIX_TRY(write_backup_record(backup.path(), destination, staged.path(), platform::ExistingTarget::refuse));

  const fs::path previous = backup.path() / kPreviousFolder;
  if (const std::error_code error = platform::rename_no_replace(destination, previous))
    return std::unexpected(export_error_with_path(destination, error));
  (void)platform::sync_folder(parent);
  if (const PublicationPause& pause = publication_pause()) pause(staged.path(), previous);

  // Something may have been put into the destination between its inspection and the move.
  if (auto moved = inspect_export_destination(previous, expected_files, replace); !moved)
    return std::unexpected(restore_previous_export(backup, staged, destination, moved.error()));
  if (auto renamed = rename_with_target_error(staged.path(), destination); !renamed)
    return std::unexpected(restore_previous_export(backup, staged, destination, renamed.error()));
  staged.keep();
  (void)platform::sync_folder(parent);
  mark_publication_complete(backup.path());
  backup.keep();
  if (const BackupRemovalPause& pause = backup_removal_pause()) pause(backup.path());
  (void)remove_spent_backup(backup.path());
  return {};
}

// The notes of interrupted_publication_notes for the backups in `parent` whose destination `wanted`
// accepts.
std::vector<std::string> interrupted_notes(const fs::path& parent,
                                           const std::function<bool(const std::string&)>& wanted) {
  std::vector<std::string> notes;
  const auto hold = hold_destinations(parent, false);
  if (!hold) return notes;
  for (const FoundBackup& backup : backups_in(parent)) {
    if (!backup.record || !wanted(backup.record->destination)) continue;
    if (judge_backup(backup.folder, backup.record) != BackupFate::restore) continue;
    notes.push_back(fmt::format(
        "the publication of {} was interrupted: the previous export is preserved in {}; run `tarvix big "
        "repair` on this project to put it back",
        platform::display_path(parent / backup.record->destination),
        platform::display_path(backup.folder / kPreviousFolder)));
  }
  return notes;
}

}  // namespace

void set_publication_pause_for_testing(PublicationPause pause) { publication_pause() = std::move(pause); }

void set_backup_removal_pause_for_testing(BackupRemovalPause pause) { backup_removal_pause() = std::move(pause); }

Result<ExportDestinationState> inspect_export_destination(const fs::path& destination,
                                                          std::span<const std::string> expected_files,
                                                          bool replace) {
  const auto status = platform::status_through_door(destination.native(), false);
  if (!status) {
    if (status.error() == std::errc::no_such_file_or_directory) return ExportDestinationState::Absent;
    return std::unexpected(export_error_with_path(destination, status.error()));
  }
  if (!S_ISDIR(status->st_mode))
    return std::unexpected(
        CoreError::invalid_configuration("export destination must be a directory, not a file or symlink"));

  bool has_entries = false;
  std::optional<CoreError> refusal;
  const std::error_code listed = visit_folder(destination, [&](const platform::FolderEntry& entry) {
    has_entries = true;
    if (!replace) {
      refusal = CoreError::invalid_configuration(
          "The export folder is not empty. Choose another folder or enable replacement.");
    } else if (!is_expected_file(entry, expected_files)) {
      refusal = CoreError::invalid_configuration("export directory contains unrelated files; choose another directory: " +
                                                 platform::display_path(destination));
    }
    return !refusal;
  });
  if (listed) return std::unexpected(export_error_with_path(destination, listed));
  if (refusal) return std::unexpected(*std::move(refusal));
  return has_entries ? ExportDestinationState::Replaceable : ExportDestinationState::Empty;
}

Result<void> publish_export_directory(platform::TemporaryFolder staged, const fs::path& destination,
                                      std::span<const std::string> expected_files, bool replace,
                                      const std::function<void(const std::string&)>& warn) {
  // Held until the backup folder is gone; a folder that cannot be locked at all is published unheld.
  const auto hold = hold_destinations(parent_folder(destination), true);
  if (!hold && warn) warn(unheld_publication_warning(parent_folder(destination), hold.error()));
  const ExportDestinationState state = TARVIX_TRY(inspect_export_destination(destination, expected_files, replace));
  if (state == ExportDestinationState::Replaceable)
    return replace_earlier_export(staged, destination, expected_files, replace);
  // An empty folder goes with rmdir, never a recursive removal: a file dropped in meanwhile stays.
  if (state == ExportDestinationState::Empty) {
    if (const auto error = platform::remove_folder_through_door(destination.native()))
      return std::unexpected(export_error_with_path(destination, error));
  }
  TARVIX_TRY(rename_with_target_error(staged.path(), destination));
  staged.keep();
  (void)platform::sync_folder(parent_folder(destination));
  return {};
}

std::expected<StagingFolder, std::error_code> create_staging_folder(const fs::path& parent) {
  // Taken without waiting, so that a publication paused in this folder never stalls another export's
  // writing; while one runs (or where folders cannot be locked) the staging folder is made unheld and
  // locked at once.
  const auto held = hold_destinations(parent, false);
  auto folder = platform::TemporaryFolder::create(parent, kExportStagingPrefix);
  if (!folder) return std::unexpected(folder.error());
  auto hold = lock_folder(folder->path(), true);
  return StagingFolder{hold ? std::optional(*std::move(hold)) : std::nullopt, *std::move(folder)};
}

bool is_held_staging_folder(const fs::path& staging) { return !lock_folder(staging, false); }

bool remove_unheld_staging_folder(const fs::path& staging) {
  const auto held = hold_destinations(parent_folder(staging), false);
  if (!held || !is_real_folder(staging)) return false;
  const auto unheld = lock_folder(staging, false);
  return unheld && !platform::remove_tree(staging);
}

Result<void> rename_with_target_error(const fs::path& from, const fs::path& to) {
  if (const std::error_code error = platform::rename_no_replace(from, to))
    return std::unexpected(export_error_with_path(to, error));
  return {};
}

std::vector<fs::path> list_export_files(std::vector<std::string> expected_files, const fs::path& folder) {
  std::vector<fs::path> paths;
  paths.reserve(expected_files.size());
  for (std::string& name : expected_files) paths.push_back(folder / std::move(name));
  return paths;
}

Result<void> settle_export_backups(const fs::path& destination, std::vector<std::string>& warnings) {
  const std::string name = destination.filename().native();
  return settle_backups(
      parent_folder(destination), [&](const std::string& recorded) { return recorded == name; }, warnings);
}

Result<void> settle_export_backups_in(const fs::path& parent, std::vector<std::string>& warnings) {
  return settle_backups(parent, [](const std::string&) { return true; }, warnings);
}

bool is_export_backup_folder(const platform::FolderEntry& entry) {
  return entry.is_folder && platform::is_random_temporary_name(entry.name, kExportBackupPrefix);
}

bool is_unsettled_export_backup(const fs::path& folder) {
  if (!is_real_folder(folder) || !platform::is_random_temporary_name(folder.filename().native(), kExportBackupPrefix))
    return false;
  return judge_backup(folder, read_backup_record(folder)) != BackupFate::keep;
}

bool is_claimed_staging_folder(const fs::path& staging) {
  const std::string name = staging.filename().native();
  for (const FoundBackup& backup : backups_in(parent_folder(staging))) {
    if (backup.record && backup.record->staged == name && judge_backup(backup.folder, backup.record) != BackupFate::garbage)
      return true;
  }
  return false;
}

bool has_export_backup_of(const fs::path& destination) {
  const std::string name = destination.filename().native();
  const auto backups = backups_in(parent_folder(destination));
  return std::any_of(backups.begin(), backups.end(),
                     [&](const FoundBackup& backup) { return backup.record && backup.record->destination == name; });
}

std::vector<std::string> interrupted_publication_notes(const fs::path& parent) {
  return interrupted_notes(parent, [](const std::string&) { return true; });
}

std::vector<std::string> interrupted_publication_notes_of(const fs::path& destination) {
  const std::string name = destination.filename().native();
  return interrupted_notes(parent_folder(destination), [&](const std::string& recorded) { return recorded == name; });
}

std::string leftover_removed_warning(const fs::path& path) {
  return fmt::format("removed {}, left behind by an interrupted export", platform::display_path(path));
}

}  // namespace tarvix::project
