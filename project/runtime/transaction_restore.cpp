#include "project/runtime/transaction_restore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>

#include "platform/door_testing.hpp"
#include "platform/file_read.hpp"
#include "platform/files.hpp"
#include "platform/folder_tree.hpp"
#include "platform/owned_descriptor.hpp"
#include "platform/path_destination.hpp"
#include "platform/project_door.hpp"
#include "platform/random_name.hpp"
#include "project/runtime/message_path.hpp"
#include "project/runtime/quarantine.hpp"
#include "project/runtime/transaction.hpp"
#include "project/runtime/transaction_copy.hpp"
#include "project/runtime/transaction_records.hpp"

namespace tarvix::project::transaction_parts {

namespace {

// Where an earlier recovery moved the backup entry `backup` into quarantine, if its full list says so.
std::optional<std::string> earlier_set_aside(const platform::OpenFolder& root, const platform::Location& backup) {
  const auto text = platform::read_regular_file_bounded(quarantine_list_path(root), kManifestReadLimit);
  if (!text) return std::nullopt;
  const std::string origin = backup.path().native();
  for (const QuarantineEntry& entry : parse_quarantine_list(*text))
    if (entry.origin == origin) return entry.kept;
  return std::nullopt;
}

}  // namespace

// What is wrong with the backup of `relative` in the transaction folder, if anything; an error that may
// pass fails the rollback.
Result<std::optional<UnusableBackup>> unusable_backup(const platform::OpenFolder& root,
                                                      const platform::OpenFolder& transaction,
                                                      const platform::Location& transaction_dir,
                                                      const std::string& relative) {
  const std::string spelled = "backup/" + relative;
  const platform::Location backup = transaction / spelled;
  const auto destination = platform::where_place_leads(backup, platform::LinksOnTheWay::refused);
  if (!destination) {
    if (may_pass(destination.error().error))
      return std::unexpected(CoreError::io(shown_in_message(transaction / destination.error().part), destination.error().error));
    return UnusableBackup{relative, "cannot be looked at", destination.error().part.native(), std::nullopt};
  }
  if (destination->leading_out) {
    const std::string link = destination->leading_out->native();
    if (link == spelled) return UnusableBackup{relative, "is a symbolic link", link, std::nullopt};
    return UnusableBackup{relative, "lies behind the symbolic link " + shown_in_message(transaction / link), link, std::nullopt};
  }
  if (!destination->exists) {
    // A recovery killed after it set the backup aside, and before it finished, left it in quarantine.
    if (auto kept = earlier_set_aside(root, transaction_dir / spelled))
      return UnusableBackup{relative, "could not be used and was set aside by an earlier recovery", std::nullopt, std::move(kept)};
    return UnusableBackup{relative, "is missing", std::nullopt, std::nullopt};
  }
  const auto status = platform::status_through_door(backup, false);
  if (!status) return std::unexpected(CoreError::io(shown_in_message(backup), status.error()));
  if (!S_ISREG(status->st_mode)) return UnusableBackup{relative, "is not a regular file", spelled, std::nullopt};
  const auto opened = platform::open_regular_file_for_reading(backup, false);
  if (opened) {
    ::close(opened->descriptor);
    return std::nullopt;
  }
  if (may_pass(opened.error())) return std::unexpected(CoreError::io(shown_in_message(backup), opened.error()));
  return UnusableBackup{relative, "cannot be read", spelled, std::nullopt};
}

bool same_inode(const platform::Location& a, const platform::Location& b) {
  const auto first = platform::status_through_door(a, false);
  const auto second = platform::status_through_door(b, false);
  return first && second && S_ISREG(first->st_mode) && platform::identity_of(*first) == platform::identity_of(*second);
}

namespace {

// Puts the backup itself back under the target's name, through a temporary link beside it: the file
// keeps its identity, which the records of an earlier transaction stacked below may name.
std::error_code link_back(const platform::Location& backup, const platform::Location& target) {
  const platform::Location temporary =
      target.parent_path() / platform::random_temporary_name(platform::kTemporaryFilePrefix);
  if (const auto error = platform::link_through_door(backup, temporary)) return error;
  const auto error = platform::rename_through_door(temporary, target);
  if (error) (void)platform::remove_file_through_door(temporary);
  return error;
}

}  // namespace

// Puts one baseline file back from its backup, never writing through a backup link: the backup linked
// back where the file system allows, else a copy through a temporary file beside the target.
Result<void> restore_file(const platform::Location& backup, const platform::Location& target) {
  // A target still linked to its backup already holds the baseline content and time.
  if (same_inode(backup, target)) return {};
  if (!link_back(backup, target)) return {};
  auto file = TARVIX_TRY(platform::AtomicFile::create(
      target, platform::AtomicWriteOptions{platform::ExistingTarget::replace, false}));
  const auto opened = platform::open_regular_file_for_reading(backup, false);
  if (!opened) return std::unexpected(CoreError::io(backup.shown_string(), opened.error()));
  const platform::OwnedDescriptor input(opened->descriptor);
  if (const auto error = copy_content(input.get(), file)) return std::unexpected(file.fail(error));
  if (const auto error = file.set_modified_time(opened->modified_seconds, opened->modified_nanoseconds)) {
    return std::unexpected(file.fail(error));
  }
  return file.commit();
}

Result<void> restore_and_finalize(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                  const std::vector<std::string>& files) {
  std::set<std::string> restored_names;
  std::vector<platform::Location> restored_folders;
  for (const std::string& relative : files) {
    const platform::Location target = root / relative;
    if (const auto error = platform::make_folders(target.parent_path()))
      return std::unexpected(CoreError::io(shown_in_message(target.parent_path()), error));
    TARVIX_TRY(restore_file(transaction_dir / "backup" / relative, target));
    platform::reach_pause_point("rollback-restored-file", target.shown_string());
    if (restored_names.insert(target.parent_path().path().native()).second)
      restored_folders.push_back(target.parent_path());
  }
  // The restored names must be on disk before the transaction that could restore them again is gone.
  for (const platform::Location& folder : restored_folders) TARVIX_TRY(sync_or_fail(folder));
  return finalize_transaction_directory(transaction_dir);
}

}  // namespace tarvix::project::transaction_parts
