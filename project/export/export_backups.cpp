#include "project/export/export_backups.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "platform/open_folder.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/folder_tree.hpp"
#include "platform/random_name.hpp"
#include "platform/temporary_folder.hpp"
#include "project/export/publication_folders.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

// Inside a backup folder, written before the earlier export is moved in: the final names of the
// destination its "previous" folder came from and of the staging folder meant to replace it, joined
// by "/" (which no name holds), so that an interrupted publication is restored to its own destination
// and no other, and a publication whose staging folder is gone is known to have happened.
constexpr std::string_view kDestinationRecord = "destination";
// The same record renamed once the staged folder took the destination's place.
constexpr std::string_view kPublishedRecord = "published";
// Made once a message called the backup's earlier export preserved: from then on no judge takes the
// backup for garbage, whatever its staging folder or destination hold.
constexpr std::string_view kPreservedRecord = "preserved";
// Made before an interrupted publication's earlier export is put back, and kept, once the backup is
// emptied, until the warning that says so reached the user: a command killed before it could say so
// leaves the restore for the next one to say.
constexpr std::string_view kRestoredRecord = "restored";
// Two final names are far shorter; a longer record is not one of ours.
constexpr std::size_t kRecordLimit = 4096;

// Nothing at `path`, or an empty real folder: a destination that holds no export. A publication never
// leaves its destination empty beside its backup; a rollback that took the restored files away does.
bool is_vacant(const platform::Location& path) { return !something_at(path) || is_empty_folder(path); }

// Whether `folder` holds nothing but regular files named as the atomic write names its temporary files,
// and the mark.
bool holds_only_temporary_files(const platform::Location& folder) { return holds_only_own_entries(folder, {}); }

constexpr std::array<std::string_view, 4> kRecords{kDestinationRecord, kPublishedRecord, kPreservedRecord,
                                                   kRestoredRecord};
constexpr std::array<std::string_view, 5> kBackupEntries{kDestinationRecord, kPublishedRecord, kPreservedRecord,
                                                         kRestoredRecord, kPreviousFolder};

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The content of `record` in `backup`, or none when it is missing, a link, not a regular file or too
// long to be one of ours.
std::optional<std::string> read_record_file(const platform::Location& backup, std::string_view record) {
  const auto file = platform::InputFile::open((backup / record), platform::FinalLink::refuse);
  if (!file || file->size() > kRecordLimit) return std::nullopt;
  auto content = platform::read_whole_open_file(*file);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// The sorted names of a real folder that holds regular files only; none for anything else.
std::optional<std::vector<std::string>> regular_file_names(const platform::Location& folder) {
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

std::optional<BackupRecord> read_backup_record(const platform::Location& backup) {
  BackupRecord record;
  std::optional<std::string> text = read_record_file(backup, kPublishedRecord);
  record.published = text.has_value();
  record.preserved = read_record_file(backup, kPreservedRecord).has_value();
  record.restored = read_record_file(backup, kRestoredRecord).has_value();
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

// Removes the staging folder a settled backup's publication was to publish: the hold shows that
// publication dead, and its backup no longer needs the folder. The staging folder of a marked backup
// (which its record names) loses only what the publication wrote: it gave up its own mark right before
// its rename.
void remove_dead_staging_folder(const FoundBackup& backup, std::span<const std::string> names,
                                std::vector<std::string>& warnings) {
  if (!backup.record || !backup.record->staged) return;
  const platform::Location staging = backup.folder.parent_path() / *backup.record->staged;
  if (!is_real_folder(staging)) return;
  // Taken whatever the hold of the parent says: a writer of another project holds only this.
  const auto unheld = lock_folder(staging, false);
  if (!unheld) return;
  const bool removed = backup.mark ? remove_own_entries(staging, names) : !platform::remove_tree(staging);
  if (removed) warnings.push_back(leftover_removed_warning(staging));
}

}  // namespace

Result<void> write_backup_record(const platform::Location& backup, const platform::Location& destination,
                                 const std::optional<platform::Location>& staged, platform::ExistingTarget existing) {
  std::string text = destination.filename().native();
  if (staged) text += "/" + staged->filename().native();
  return platform::write_whole_file((backup / kDestinationRecord), text,
                                    platform::AtomicWriteOptions{existing, true});
}

void mark_backup_preserved(const platform::Location& backup) {
  // Made where a note or a failure says "preserved" whatever the mark gives: one that cannot be written
  // or flushed cannot take that message back, so it fails nothing.
  (void)platform::write_whole_file((backup / kPreservedRecord), "",
                                   platform::AtomicWriteOptions{platform::ExistingTarget::replace, true});
}

void mark_publication_complete(const platform::Location& backup) {
  const bool marked =
      !platform::rename_through_door((backup / kDestinationRecord), (backup / kPublishedRecord));
  // A flush that fails loses nothing a judge needs: the staging folder's rename, already flushed with
  // the destination's folder, tells the same, and the export itself is on disk.
  if (marked) (void)platform::sync_folder(backup);
}

bool remove_spent_backup(const platform::Location& backup, std::span<const std::string> names) {
  if (read_publication_mark(backup)) {
    const platform::Location previous = backup / kPreviousFolder;
    if (is_real_folder(previous)) (void)remove_own_entries(previous, names);
    return remove_own_entries(backup, {}, kRecords);
  }
  std::vector<std::string> inner;
  (void)visit_folder(backup, [&](const platform::FolderEntry& entry) {
    if (std::ranges::find(kRecords, entry.name) == kRecords.end() && entry.name != kPublicationMark)
      inner.push_back(entry.name);
    return true;
  });
  for (const std::string& name : inner) (void)platform::remove_tree(backup / name);
  // The restore's record last: until it goes, what is left still says the restore.
  for (const std::string_view record : kRecords) (void)platform::remove_tree(backup / record);
  const bool removed = !platform::remove_folder_through_door(backup);
  return removed;
}

BackupFate judge_backup(const platform::Location& backup, const std::optional<BackupRecord>& record) {
  const platform::Location previous = backup / kPreviousFolder;
  // Records are written before the earlier export is moved in and removed after it: a backup without
  // one holds nothing of a publication that could still be finished.
  if (!record || !is_real_folder(previous)) return BackupFate::garbage;
  const platform::Location parent = backup.parent_path();
  const platform::Location destination = parent / record->destination;
  // The user was told it is kept: it stays until it is put back.
  if (record->preserved) return is_vacant(destination) ? BackupFate::restore : BackupFate::keep;
  if (record->published) return BackupFate::garbage;
  // Only the publication's own rename takes the staging folder's name away.
  if (record->staged && !something_at(parent / *record->staged)) return BackupFate::garbage;
  if (is_vacant(destination)) return BackupFate::restore;
  const auto now = regular_file_names(destination);
  const auto before = regular_file_names(previous);
  return now && before && !now->empty() && *now == *before ? BackupFate::garbage : BackupFate::keep;
}

std::vector<FoundBackup> backups_in(const platform::Location& parent) {
  std::vector<FoundBackup> found;
  (void)visit_folder(parent, [&](const platform::FolderEntry& entry) {
    if (!is_export_backup_folder(entry)) return true;
    const std::string& name = entry.name;
    FoundBackup backup{parent / name, read_backup_record(parent / name), {0, 0, name},
                       read_publication_mark(parent / name)};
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

namespace {

std::string restored_warning(const FoundBackup& backup) {
  const platform::Location destination = backup.folder.parent_path() / backup.record->destination;
  return fmt::format("restored the previous export from {} to {} after an interrupted publication",
                     platform::display_path((backup.folder / kPreviousFolder).shown()),
                     platform::display_path(destination.shown()));
}

// A restore an earlier command made, recorded before it, whose backup still waits for it to be said.
bool is_unsaid_restore(const FoundBackup& backup) {
  return backup.record && backup.record->restored && !something_at(backup.folder / kPreviousFolder);
}

std::span<const std::string> own_file_names(const OwnPublication* own) {
  return own ? std::span<const std::string>(own->file_names) : std::span<const std::string>();
}

// Whether the backup belongs to the settling: any, or with `own`, one carrying its mark or an empty one
// (the removal of the mark leaves it right before its rmdir, and rmdir takes nothing from anyone).
bool is_settled_by(const FoundBackup& backup, const OwnPublication* own) {
  return !own || backup.mark == own->token || is_empty_folder(backup.folder);
}

// A restore said in a warning: its emptied backup, which still says the restore, goes now, or, when
// the caller tells the warnings itself, once they reached the user (forget_told_restores).
void settle_said_restore(const FoundBackup& backup, std::span<const std::string> names,
                         std::vector<std::string>& warnings, std::vector<platform::Location>* told) {
  warnings.push_back(restored_warning(backup));
  remove_dead_staging_folder(backup, names, warnings);
  if (told) {
    told->push_back(backup.folder);
  } else {
    (void)remove_spent_backup(backup.folder, names);
  }
}

// Puts the earlier export of an interrupted publication back at its destination, then removes the
// staging folder it was to be replaced by and the emptied backup folder, naming each. The restore is
// recorded in the backup before it is made.
Result<void> restore_interrupted(const FoundBackup& backup, std::span<const std::string> names,
                                 std::vector<std::string>& warnings, std::vector<platform::Location>* told) {
  const platform::Location parent = backup.folder.parent_path();
  const platform::Location previous = backup.folder / kPreviousFolder;
  const platform::Location destination = parent / backup.record->destination;
  // Without the record the restore is still made, and said by this command only.
  (void)platform::write_whole_file((backup.folder / kRestoredRecord), "",
                                   platform::AtomicWriteOptions{platform::ExistingTarget::replace, true});
  // An empty folder goes with rmdir, never a recursive removal: a file dropped in meanwhile stays.
  if (is_real_folder(destination)) (void)platform::remove_folder_through_door(destination);
  if (const std::error_code error = platform::rename_no_replace(previous, destination))
    return std::unexpected(CoreError::io(destination.shown_string(), error));
  // The earlier export stays where it was put back, whatever the disk keeps of the rename: the user's
  // files must not vanish again. The command fails, and its backup, staging folder and record stay, so
  // that the next command says the restore again.
  if (const std::error_code error = platform::sync_folder(parent)) {
    warnings.push_back(restored_warning(backup));
    return std::unexpected(CoreError::io(parent.shown_string(), error));
  }
  settle_said_restore(backup, names, warnings, told);
  return {};
}

// Settles the backups in `parent` whose destination `wanted` accepts; see settle_export_backups.
Result<void> settle_backups(const platform::Location& parent, const std::function<bool(const std::string&)>& wanted,
                            std::vector<std::string>& warnings, std::vector<platform::Location>* told,
                            const OwnPublication* own = nullptr) {
  const auto hold = lock_folder(parent, false);
  if (!hold) return {};
  const std::span<const std::string> names = own_file_names(own);
  for (const FoundBackup& backup : backups_in(parent)) {
    if (!is_settled_by(backup, own)) continue;
    // A backup folder without records, holding nothing or only the temporary file of its record's
    // write (cut short before the record or after the removal of its records), is garbage whatever
    // destination is settled: nothing says whose it was, and nothing in it could be lost. One carrying
    // the settled publication's mark is that publication's, whatever records it lost.
    const bool unrecorded_and_spent =
        !backup.record && (holds_only_temporary_files(backup.folder) || (own && backup.mark == own->token));
    if (!unrecorded_and_spent && !wanted(backup.record ? backup.record->destination : std::string())) continue;
    switch (judge_backup(backup.folder, backup.record)) {
      case BackupFate::restore: TARVIX_TRY(restore_interrupted(backup, names, warnings, told)); break;
      case BackupFate::garbage:
        // A restore made by a command that never said it, or never knew it was seen.
        if (is_unsaid_restore(backup)) {
          settle_said_restore(backup, names, warnings, told);
          break;
        }
        if (remove_spent_backup(backup.folder, names)) warnings.push_back(leftover_removed_warning(backup.folder));
        remove_dead_staging_folder(backup, names, warnings);
        break;
      case BackupFate::keep: break;
    }
  }
  return {};
}

}  // namespace

Result<void> settle_export_backups(const platform::Location& destination, std::vector<std::string>& warnings,
                                   std::vector<platform::Location>* told, const OwnPublication* own) {
  const std::string name = destination.filename().native();
  return settle_backups(
      parent_folder(destination), [&](const std::string& recorded) { return recorded == name; }, warnings, told, own);
}

Result<void> settle_export_backups_in(const platform::Location& parent, std::vector<std::string>& warnings,
                                      std::vector<platform::Location>* told) {
  return settle_backups(parent, [](const std::string&) { return true; }, warnings, told);
}

bool has_unsaid_restore(const platform::Location& parent, const OwnPublication* own) {
  const auto backups = backups_in(parent);
  return std::ranges::any_of(backups, [&](const FoundBackup& backup) {
    return (!own || backup.mark == own->token) && is_unsaid_restore(backup);
  });
}

void say_unsaid_restores(const platform::Location& parent, std::vector<std::string>& warnings,
                         std::vector<platform::Location>& told, const OwnPublication* own) {
  const auto hold = lock_folder(parent, false);
  if (!hold) return;
  for (const FoundBackup& backup : backups_in(parent)) {
    if ((!own || backup.mark == own->token) && is_unsaid_restore(backup))
      settle_said_restore(backup, own_file_names(own), warnings, &told);
  }
}

bool holds_only_publication_entries(const platform::Location& backup, std::span<const std::string> names) {
  const platform::Location previous = backup / kPreviousFolder;
  if (something_at(previous) && !(is_real_folder(previous) && holds_only_own_entries(previous, names))) return false;
  return holds_only_own_entries(backup, {}, kBackupEntries);
}

void forget_told_restores(std::span<const platform::Location> backups) {
  for (const platform::Location& backup : backups) {
    const auto hold = lock_folder(backup.parent_path(), false);
    if (hold && !something_at(backup / kPreviousFolder)) (void)remove_spent_backup(backup);
  }
}

bool is_unsettled_export_backup(const platform::Location& folder) {
  if (!is_real_folder(folder) || !platform::is_random_temporary_name(folder.filename().native(), kExportBackupPrefix))
    return false;
  return judge_backup(folder, read_backup_record(folder)) != BackupFate::keep;
}

bool is_claimed_staging_folder(const platform::Location& staging) {
  const std::string name = staging.filename().native();
  for (const FoundBackup& backup : backups_in(parent_folder(staging))) {
    if (backup.record && backup.record->staged == name && judge_backup(backup.folder, backup.record) != BackupFate::garbage)
      return true;
  }
  return false;
}

bool has_own_backup_of(const platform::Location& destination, const std::string& token) {
  const auto backups = backups_in(parent_folder(destination));
  return std::ranges::any_of(backups, [&](const FoundBackup& backup) {
    return backup.mark == token || is_empty_folder(backup.folder);
  });
}

}  // namespace tarvix::project
