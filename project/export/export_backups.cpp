#include "project/export/export_backups.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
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
// Two final names are far shorter; a longer record is not one of ours.
constexpr std::size_t kRecordLimit = 4096;

// Nothing at `path`, or an empty real folder: a destination that holds no export. A publication never
// leaves its destination empty beside its backup; a rollback that took the restored files away does.
bool is_vacant(const platform::Location& path) {
  if (!something_at(path)) return true;
  if (!is_real_folder(path)) return false;
  const auto entries = platform::list_folder(path);
  return entries && entries->empty();
}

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
// publication dead, and its backup no longer needs the folder.
void remove_dead_staging_folder(const FoundBackup& backup, std::vector<std::string>& warnings) {
  if (!backup.record || !backup.record->staged) return;
  const platform::Location staging = backup.folder.parent_path() / *backup.record->staged;
  if (!is_real_folder(staging)) return;
  // Taken whatever the hold of the parent says: a writer of another project holds only this.
  const auto unheld = lock_folder(staging, false);
  if (!unheld) return;
  const bool removed = !platform::remove_tree(staging);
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

void mark_publication_complete(const platform::Location& backup) {
  const bool marked =
      !platform::rename_through_door((backup / kDestinationRecord), (backup / kPublishedRecord));
  if (marked) (void)platform::sync_folder(backup);
}

bool remove_spent_backup(const platform::Location& backup) {
  std::vector<std::string> names;
  (void)visit_folder(backup, [&](const platform::FolderEntry& entry) {
    if (entry.name != kPublishedRecord && entry.name != kDestinationRecord) names.push_back(entry.name);
    return true;
  });
  for (const std::string& name : names) (void)platform::remove_tree(backup / name);
  (void)platform::remove_tree(backup / kDestinationRecord);
  (void)platform::remove_tree(backup / kPublishedRecord);
  const bool removed = !platform::remove_folder_through_door(backup);
  return removed;
}

BackupFate judge_backup(const platform::Location& backup, const std::optional<BackupRecord>& record) {
  const platform::Location previous = backup / kPreviousFolder;
  // Records are written before the earlier export is moved in and removed after it: a backup without
  // one holds nothing of a publication that could still be finished.
  if (!record || record->published || !is_real_folder(previous)) return BackupFate::garbage;
  const platform::Location parent = backup.parent_path();
  // Only the publication's own rename takes the staging folder's name away.
  if (record->staged && !something_at(parent / *record->staged)) return BackupFate::garbage;
  const platform::Location destination = parent / record->destination;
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

namespace {

// Puts the earlier export of an interrupted publication back at its destination, then removes the
// staging folder it was to be replaced by and the emptied backup folder, naming each.
Result<void> restore_interrupted(const FoundBackup& backup, std::vector<std::string>& warnings) {
  const platform::Location parent = backup.folder.parent_path();
  const platform::Location previous = backup.folder / kPreviousFolder;
  const platform::Location destination = parent / backup.record->destination;
  // An empty folder goes with rmdir, never a recursive removal: a file dropped in meanwhile stays.
  if (is_real_folder(destination)) (void)platform::remove_folder_through_door(destination);
  if (const std::error_code error = platform::rename_no_replace(previous, destination))
    return std::unexpected(CoreError::io(destination.shown_string(), error));
  (void)platform::sync_folder(parent);
  warnings.push_back(fmt::format("restored the previous export from {} to {} after an interrupted publication",
                                 platform::display_path(previous.shown()), platform::display_path(destination.shown())));
  remove_dead_staging_folder(backup, warnings);
  (void)remove_spent_backup(backup.folder);
  return {};
}

// Settles the backups in `parent` whose destination `wanted` accepts; see settle_export_backups.
Result<void> settle_backups(const platform::Location& parent, const std::function<bool(const std::string&)>& wanted,
                            std::vector<std::string>& warnings) {
  const auto hold = lock_folder(parent, false);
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

}  // namespace

Result<void> settle_export_backups(const platform::Location& destination, std::vector<std::string>& warnings) {
  const std::string name = destination.filename().native();
  return settle_backups(
      parent_folder(destination), [&](const std::string& recorded) { return recorded == name; }, warnings);
}

Result<void> settle_export_backups_in(const platform::Location& parent, std::vector<std::string>& warnings) {
  return settle_backups(parent, [](const std::string&) { return true; }, warnings);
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

bool has_export_backup_of(const platform::Location& destination) {
  const std::string name = destination.filename().native();
  const auto backups = backups_in(parent_folder(destination));
  return std::any_of(backups.begin(), backups.end(),
                     [&](const FoundBackup& backup) { return backup.record && backup.record->destination == name; });
}

}  // namespace tarvix::project
