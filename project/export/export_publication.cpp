#include "project/export/export_publication.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "platform/core_error.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/random_name.hpp"
#include "project/export/publication_test_seam.hpp"
#include "project/read_model/export_policy.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBackupPrefix = ".tarvix-export-backup-";
constexpr std::string_view kPreviousFolder = "previous";
// Inside a backup folder: the final name of the destination its "previous" folder was moved from, so
// that an interrupted publication is restored to its own destination and no other.
constexpr std::string_view kDestinationRecord = "destination";
// The same record renamed once the staged folder took the destination's place: the backup is then
// garbage, and a removal cut short leaves a backup that is never taken for an interrupted one.
constexpr std::string_view kPublishedRecord = "published";
// A destination's final name is far shorter; a longer record is not one of ours.
constexpr std::size_t kDestinationRecordLimit = 4096;

PublicationPause& publication_pause() {
  static PublicationPause pause;
  return pause;
}

BackupRemovalPause& backup_removal_pause() {
  static BackupRemovalPause pause;
  return pause;
}

// Calls `visit` with the name and the own metadata (links not followed) of each entry of `folder`, in
// listing order, until it returns false. The folder that cannot be opened, or an entry that cannot be
// read, is the system error.
std::error_code visit_folder(const fs::path& folder,
                             const std::function<bool(std::string_view, const struct stat&)>& visit) {
  const auto entries = platform::list_folder(folder);
  if (!entries) return entries.error();
  for (const platform::FolderEntry& entry : *entries) {
    const auto status = platform::status_through_door((folder / entry.name).native(), false);
    if (!status) return status.error();
    if (!visit(entry.name, *status)) break;
  }
  return {};
}

bool is_expected_file(std::string_view name, const struct stat& status, std::span<const std::string> expected_files) {
  return S_ISREG(status.st_mode) &&
         std::any_of(expected_files.begin(), expected_files.end(), [&](const std::string& expected) { return expected == name; });
}

fs::path parent_folder(const fs::path& destination) {
  fs::path parent = destination.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The record is written before the earlier export is moved into the backup folder, so a backup that
// holds "previous" always says where it came from.
Result<void> write_destination_record(const fs::path& backup, const fs::path& destination) {
  return platform::write_whole_file((backup / kDestinationRecord).string(), destination.filename().native(),
                                    platform::AtomicWriteOptions{platform::ExistingTarget::refuse, true});
}

// The destination name a backup folder records (in `record`, the destination record or the published
// one), or none when the record is missing, a link, not a regular file or too long to be one of ours.
std::optional<std::string> read_destination_record(const fs::path& backup,
                                                   std::string_view record = kDestinationRecord) {
  const auto opened = platform::open_through_door((backup / record).native(), O_RDONLY | O_NOFOLLOW);
  if (!opened) return std::nullopt;
  const int descriptor = *opened;
  std::optional<std::string> name;
  struct stat status {};
  if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
      static_cast<std::uint64_t>(status.st_size) <= kDestinationRecordLimit) {
    std::array<char, kDestinationRecordLimit + 1> buffer{};
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      const ssize_t got = ::read(descriptor, buffer.data() + filled, buffer.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
    }
    if (filled <= kDestinationRecordLimit) name = std::string(buffer.data(), filled);
  }
  ::close(descriptor);
  return name;
}

bool is_backup_folder(std::string_view name, const struct stat& status) {
  return platform::is_random_temporary_name(name, kBackupPrefix) && S_ISDIR(status.st_mode);
}

// Marks the publication complete, durably, before anything of its backup is removed.
void mark_publication_complete(const fs::path& backup) {
  if (!platform::rename_through_door((backup / kDestinationRecord).native(), (backup / kPublishedRecord).native()))
    (void)platform::sync_folder(backup);
}

// Removes a backup that holds nothing to restore, a published record last, so that whatever is left
// when this is cut short is still known as garbage. Links inside are removed, never followed.
bool remove_spent_backup(const fs::path& backup) {
  std::vector<std::string> names;
  (void)visit_folder(backup, [&](std::string_view name, const struct stat&) {
    if (name != kPublishedRecord) names.emplace_back(name);
    return true;
  });
  for (const std::string& name : names) (void)platform::remove_tree(backup / name);
  (void)platform::remove_file_through_door((backup / kPublishedRecord).native());
  return !platform::remove_folder_through_door(backup.native());
}

struct InterruptedBackup {
  fs::path folder;
  std::tuple<std::int64_t, std::int64_t, std::string> age;  // record time (s, ns), then name: newest wins
};

// The newest backup folder beside the destination whose record names it and that still holds a real
// "previous" folder.
std::optional<InterruptedBackup> find_interrupted_backup(const fs::path& destination) {
  const fs::path parent = parent_folder(destination);
  std::optional<InterruptedBackup> newest;
  (void)visit_folder(parent, [&](std::string_view name, const struct stat& status) {
    if (!is_backup_folder(name, status)) return true;
    const fs::path folder = parent / name;
    struct stat previous {};
    struct stat record {};
    if (::lstat((folder / kPreviousFolder).c_str(), &previous) != 0 || !S_ISDIR(previous.st_mode)) return true;
    if (read_destination_record(folder) != destination.filename().native()) return true;
    if (::lstat((folder / kDestinationRecord).c_str(), &record) != 0) return true;
    InterruptedBackup candidate{folder, {record.st_mtim.tv_sec, record.st_mtim.tv_nsec, std::string(name)}};
    if (!newest || newest->age < candidate.age) newest = std::move(candidate);
    return true;
  });
  return newest;
}

// Puts the earlier export back at the destination after a failed publication; the backup folder is
// removed with the handle when that worked, and kept, named in the error, when it did not.
CoreError restore_previous_export(platform::TemporaryFolder& backup, const fs::path& destination,
                                  const CoreError& publication_error) {
  const fs::path previous = backup.path() / kPreviousFolder;
  if (const std::error_code restore_error = platform::rename_no_replace(previous, destination)) {
    backup.keep();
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
  auto created = platform::TemporaryFolder::create(parent, kBackupPrefix);
  if (!created) return std::unexpected(export_error_with_path(parent, created.error()));
  platform::TemporaryFolder backup = *std::move(created);
  TARVIX_TRY(write_destination_record(backup.path(), destination));

  const fs::path previous = backup.path() / kPreviousFolder;
  if (const std::error_code error = platform::rename_no_replace(destination, previous))
    return std::unexpected(export_error_with_path(destination, error));
  (void)platform::sync_folder(parent);
  if (const PublicationPause& pause = publication_pause()) pause(staged.path(), previous);

  // Something may have been put into the destination between its inspection and the move.
  if (auto moved = inspect_export_destination(previous, expected_files, replace); !moved)
    return std::unexpected(restore_previous_export(backup, destination, moved.error()));
  if (auto renamed = rename_with_target_error(staged.path(), destination); !renamed)
    return std::unexpected(restore_previous_export(backup, destination, renamed.error()));
  staged.keep();
  (void)platform::sync_folder(parent);
  mark_publication_complete(backup.path());
  backup.keep();
  if (const BackupRemovalPause& pause = backup_removal_pause()) pause(backup.path());
  (void)remove_spent_backup(backup.path());
  return {};
}

}  // namespace

void set_publication_pause_for_testing(PublicationPause pause) { publication_pause() = std::move(pause); }

void set_backup_removal_pause_for_testing(BackupRemovalPause pause) { backup_removal_pause() = std::move(pause); }

Result<ExportDestinationState> inspect_export_destination(const fs::path& destination,
                                                          std::span<const std::string> expected_files,
                                                          bool replace) {
  struct stat status {};
  if (::lstat(destination.c_str(), &status) != 0) {
    if (errno == ENOENT) return ExportDestinationState::Absent;
    return std::unexpected(export_error_with_path(destination, last_os_error()));
  }
  if (!S_ISDIR(status.st_mode))
    return std::unexpected(
        CoreError::invalid_configuration("export destination must be a directory, not a file or symlink"));

  bool has_entries = false;
  std::optional<CoreError> refusal;
  const std::error_code listed = visit_folder(destination, [&](std::string_view name, const struct stat& entry) {
    has_entries = true;
    if (!replace) {
      refusal = CoreError::invalid_configuration(
          "The export folder is not empty. Choose another folder or enable replacement.");
    } else if (!is_expected_file(name, entry, expected_files)) {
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
                                      std::span<const std::string> expected_files, bool replace) {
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

Result<std::optional<std::string>> restore_interrupted_export(const fs::path& destination) {
  struct stat status {};
  if (::lstat(destination.c_str(), &status) == 0 || errno != ENOENT) return std::nullopt;
  const std::optional<InterruptedBackup> backup = find_interrupted_backup(destination);
  if (!backup) return std::nullopt;
  const fs::path previous = backup->folder / kPreviousFolder;
  if (const std::error_code error = platform::rename_no_replace(previous, destination)) {
    // Another export restored it first, or something took the destination's place meanwhile.
    if (error == std::errc::no_such_file_or_directory || error == std::errc::file_exists) return std::nullopt;
    return std::unexpected(export_error_with_path(destination, error));
  }
  (void)platform::sync_folder(parent_folder(destination));
  // This process did not make the backup folder: only its record and the emptied folder go.
  (void)platform::remove_file_through_door((backup->folder / kDestinationRecord).native());
  (void)platform::remove_folder_through_door(backup->folder.native());
  return fmt::format("restored the previous export from {} to {} after an interrupted publication",
                     platform::display_path(previous), platform::display_path(destination));
}

bool is_spent_export_backup(const fs::path& folder) {
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0 || !is_backup_folder(folder.filename().native(), status)) return false;
  if (read_destination_record(folder, kPublishedRecord)) return true;
  struct stat previous {};
  return ::lstat((folder / kPreviousFolder).c_str(), &previous) != 0 && errno == ENOENT;
}

bool remove_spent_export_backup(const fs::path& folder) {
  return is_spent_export_backup(folder) && remove_spent_backup(folder);
}

std::vector<std::string> remove_completed_export_backups(const fs::path& destination) {
  const fs::path parent = parent_folder(destination);
  std::vector<fs::path> completed;
  (void)visit_folder(parent, [&](std::string_view name, const struct stat& status) {
    if (is_backup_folder(name, status) &&
        read_destination_record(parent / name, kPublishedRecord) == destination.filename().native())
      completed.push_back(parent / name);
    return true;
  });
  std::sort(completed.begin(), completed.end());
  std::vector<std::string> warnings;
  for (const fs::path& folder : completed)
    if (remove_spent_backup(folder)) warnings.push_back(leftover_removed_warning(folder));
  return warnings;
}

std::string leftover_removed_warning(const fs::path& path) {
  return fmt::format("removed {}, left behind by an interrupted export", platform::display_path(path));
}

}  // namespace tarvix::project
