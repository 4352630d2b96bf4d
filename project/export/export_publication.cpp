#include "project/export/export_publication.hpp"

#include <algorithm>

#include <linux/fs.h>

#include <utility>

#include <fmt/format.h>

#include "platform/door_testing.hpp"
#include "platform/folder_tree.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/random_name.hpp"
#include "project/export/export_destination.hpp"
#include "project/export/publication_folders.hpp"
#include "project/export/publication_records.hpp"

namespace tarvix::project {
namespace {

std::string unheld_publication_warning(const platform::OpenFolder& parent, std::error_code error) {
  return fmt::format(
      "could not lock {} ({}); the export is published there without holding it, so no other export may write "
      "into that folder at the same time",
      platform::printed_path(parent.path().native()), error.message());
}

Result<platform::OpenFolder> make_held_folder(const platform::OpenFolder& parent, const std::string& name) {
  const platform::Location place = parent / name;
  if (const std::error_code error = platform::make_folder_through_door(place))
    return std::unexpected(CoreError::io(place.shown_string(), error));
  auto held = parent.open_subfolder_following_no_link(name);
  if (!held) {
    // Made a moment ago by this run: an empty folder goes with rmdir, anything else stays.
    (void)platform::remove_folder_through_door(place);
    return std::unexpected(CoreError::io(place.shown_string(), held.error()));
  }
  return *std::move(held);
}

// Removes from `folder` the files `names` this run wrote or moved there, by name through its
// descriptor; a name that is missing is no failure.
void remove_own_files(const platform::OpenFolder& folder, const std::vector<std::string>& names) {
  for (const std::string& name : names) (void)platform::remove_file_through_door(folder / name);
}

// The backup folder of one publication while the earlier export lies in it.
struct Backup {
  platform::OpenFolder folder;
  platform::Location previous;
};

// Moves the earlier export at the destination into a backup folder made for it, never onto anything.
Result<Backup> move_earlier_export_aside(const StagedExport& staged) {
  const PublicationPlan& plan = staged.plan();
  const platform::Location destination = staged.parent() / plan.destination;
  platform::OpenFolder folder = TARVIX_TRY(make_held_folder(staged.parent(), plan.backup));
  const platform::Location previous = folder / std::string(kPreviousFolder);
  if (const std::error_code error = platform::rename_through_door(destination, previous, RENAME_NOREPLACE)) {
    (void)platform::remove_folder_through_door(staged.parent() / plan.backup);
    return std::unexpected(CoreError::io(destination.shown_string(), error));
  }
  return Backup{std::move(folder), previous};
}

// Puts the earlier export back under the destination's name, never onto anything: a folder someone put
// there meanwhile stays, and the earlier export then stays in the backup, which the error names.
PublicationFailure restore_earlier_export(const StagedExport& staged, const Backup& backup, const CoreError& failure) {
  const platform::Location destination = staged.parent() / staged.plan().destination;
  if (const std::error_code error = platform::rename_through_door(backup.previous, destination, RENAME_NOREPLACE)) {
    if (staged.record()) staged.record()->note_unpublished();
    return PublicationFailure{
        CoreError::invalid_configuration(fmt::format(
            "export publication failed ({}); restoration failed ({}); previous files are preserved in {}",
            failure.message(), error.message(), platform::printed_path(backup.previous.shown().native()))),
        AtDestination::earlier_export_aside};
  }
  // The command fails with the publication's error whatever this flush gives: the earlier export is
  // back under its name, and that error is the one the user must see.
  (void)platform::sync_folder(staged.parent());
  (void)platform::remove_folder_through_door(staged.parent() / staged.plan().backup);
  return PublicationFailure{failure, AtDestination::as_it_was};
}

// Once the new export stands at the destination: the earlier export's files go by the names the
// export writes and those its record gave it (the only names a replaceable destination holds), then
// the two folders by rmdir.
void remove_backup(const StagedExport& staged, const Backup& backup) {
  platform::reach_pause_point("export-backup-removal", (staged.parent() / staged.plan().backup).shown_string());
  if (auto previous = backup.folder.open_subfolder_following_no_link(std::string(kPreviousFolder))) {
    remove_own_files(*previous, staged.plan().files);
    // A name the export writes was tried above: trying it again would hide a removal that failed.
    const std::vector<std::string>& written = staged.plan().files;
    for (const PublishedFile& file : staged.plan().earlier)
      if (std::find(written.begin(), written.end(), file.name) == written.end())
        (void)platform::remove_file_through_door(*previous / file.name);
    (void)platform::remove_folder_through_door(backup.previous);
  }
  (void)platform::remove_folder_through_door(staged.parent() / staged.plan().backup);
}

}  // namespace

PublicationPlan plan_publication(std::string destination, std::vector<std::string> files) {
  return PublicationPlan{std::move(destination), platform::random_temporary_name(kExportStagingPrefix),
                         platform::random_temporary_name(kExportBackupPrefix), std::move(files)};
}

Result<StagedExport> StagedExport::make(const platform::OpenFolder& parent, PublicationPlan plan,
                                       const PublicationRecord* record) {
  platform::OpenFolder staging = TARVIX_TRY(make_held_folder(parent, plan.staging));
  return StagedExport(parent, std::move(staging), std::move(plan), record);
}

StagedExport::StagedExport(StagedExport&& other) noexcept
    : parent_(other.parent_),
      staging_(std::exchange(other.staging_, std::nullopt)),
      plan_(std::move(other.plan_)),
      record_(other.record_) {}

StagedExport::~StagedExport() {
  if (!staging_) return;
  remove_own_files(*staging_, plan_.files);
  (void)platform::remove_folder_through_door(parent_ / plan_.staging);
}

Publishing<void> publish_export_directory(StagedExport staged, bool replace,
                                          const std::function<void(const std::string&)>& warn) {
  const platform::OpenFolder& parent = staged.parent();
  const PublicationPlan& plan = staged.plan();
  const platform::Location destination = parent / plan.destination;
  const auto failed = [](CoreError error, AtDestination at) {
    return std::unexpected(PublicationFailure{std::move(error), at});
  };
  // Held from the look at the destination until the backup is gone.
  const auto hold = lock_folder(parent, true);
  if (!hold && warn) warn(unheld_publication_warning(parent, hold.error()));

  const auto state = inspect_export_destination(destination, plan.files, replace, plan.earlier);
  if (!state) return failed(state.error(), AtDestination::unsaid);
  std::optional<Backup> backup;
  if (*state == ExportDestinationState::Replaceable) {
    auto moved_aside = move_earlier_export_aside(staged);
    if (!moved_aside) return failed(std::move(moved_aside).error(), AtDestination::as_it_was);
    backup.emplace(*std::move(moved_aside));
    platform::reach_pause_point("export-moved-aside", backup->previous.shown_string());
    // The move is flushed before the staged folder takes the name, and what was moved is what was
    // inspected: something may have been put into the destination between the two.
    if (const std::error_code error = platform::sync_folder(parent))
      return std::unexpected(restore_earlier_export(staged, *backup, CoreError::io(parent.path().native(), error)));
    if (auto moved = inspect_export_destination(backup->previous, plan.files, replace, plan.earlier); !moved)
      return std::unexpected(restore_earlier_export(staged, *backup, moved.error()));
  } else if (*state == ExportDestinationState::Empty) {
    // An empty folder goes with rmdir: a file dropped in meanwhile keeps it, and the export fails.
    if (const std::error_code error = platform::remove_folder_through_door(destination))
      return failed(CoreError::io(destination.shown_string(), error), AtDestination::as_it_was);
  }

  if (const std::error_code error = platform::rename_through_door(parent / plan.staging, destination, RENAME_NOREPLACE)) {
    const CoreError failure = CoreError::io(destination.shown_string(), error);
    if (backup) return std::unexpected(restore_earlier_export(staged, *backup, failure));
    return failed(failure, AtDestination::as_it_was);
  }
  staged.published();
  // Nothing is taken back from here: another writer's file may stand at the destination by the next
  // moment. The backup stays when the flush failed, the earlier export with it, named by the record.
  if (const std::error_code error = platform::sync_folder(parent))
    return failed(CoreError::io(parent.path().native(), error), AtDestination::new_export_unflushed);
  if (backup) remove_backup(staged, *backup);
  return {};
}

}  // namespace tarvix::project
