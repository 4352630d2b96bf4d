#include "project/export/publication_records.hpp"

#include <limits.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <optional>

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/folder_tree.hpp"
#include "platform/random_name.hpp"
#include "project/export/export_backups.hpp"
#include "project/export/export_publication.hpp"
#include "project/export/interrupted_publication_notes.hpp"
#include "project/export/publication_folders.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/runtime/runtime_folder.hpp"
#include "project/runtime/runtime_records.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordPrefix = "publication-";

platform::Location record_path(const platform::OpenFolder& root, const fs::path& staging) {
  return root / runtime_folder() / (std::string(kRecordPrefix) + staging.filename().native());
}

struct RecordedPublication {
  platform::Location record;
  fs::path destination;
  fs::path staging;  // a staging folder, or the temporary file of a single-file export
  bool single_file = false;
  std::optional<platform::FolderIdentity> staging_identity;  // once the staging folder or file was made
};

// The second line of a record: the device and inode of the staging folder, written once it was made.
std::string identity_line(const platform::FolderIdentity& identity) {
  return std::to_string(identity.device) + " " + std::to_string(identity.inode);
}

std::optional<platform::FolderIdentity> parse_identity_line(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  platform::FolderIdentity identity;
  const std::string_view device = line.substr(0, space);
  const std::string_view inode = line.substr(space + 1);
  const auto [device_end, device_error] = std::from_chars(device.data(), device.data() + device.size(), identity.device);
  const auto [inode_end, inode_error] = std::from_chars(inode.data(), inode.data() + inode.size(), identity.inode);
  if (device_error != std::errc() || inode_error != std::errc() || device_end != device.data() + device.size() ||
      inode_end != inode.data() + inode.size())
    return std::nullopt;
  return identity;
}

// Whether what lies at the recorded staging place can be shown to be the publication's own: it is the
// very folder or file the publication made, or it is empty (whatever made it, removing it loses
// nothing). A name a record merely gives is never enough: a project's runtime folder may come from
// someone else.
bool is_own_staging(const RecordedPublication& publication) {
  const auto status = platform::status_through_door(publication.staging, false);
  if (!status) return false;
  if (publication.single_file ? !S_ISREG(status->st_mode) : !S_ISDIR(status->st_mode)) return false;
  const platform::FolderIdentity found{static_cast<std::uint64_t>(status->st_dev), static_cast<std::uint64_t>(status->st_ino)};
  if (publication.staging_identity && *publication.staging_identity == found) return true;
  if (publication.single_file) return status->st_size == 0;
  const auto entries = platform::list_folder(publication.staging);
  return entries && entries->empty();
}

// Whether a live export may still be writing the recorded staging folder or file.
bool is_live(const RecordedPublication& publication) {
  if (publication.single_file) return platform::is_temporary_file_held(publication.staging);
  return is_claimed_staging_folder(publication.staging) || is_held_staging_folder(publication.staging);
}

// Removes the publication's own staging folder or temporary file; true when it is gone.
bool remove_own_staging(const RecordedPublication& publication) {
  if (publication.single_file) return platform::remove_abandoned_temporary_file(publication.staging);
  return !is_claimed_staging_folder(publication.staging) && remove_unheld_staging_folder(publication.staging);
}

// What `big status` says of a publication that left its staging folder or file, and `big repair` of
// one whose record names something it did not make.
std::string left_staging_note(const RecordedPublication& publication) {
  return fmt::format("an export to {} was interrupted and left {}; run `tarvix big repair` on this project to remove it",
                     platform::display_path(publication.destination), platform::display_path(publication.staging));
}
std::string foreign_staging_note(const RecordedPublication& publication, std::string_view verdict) {
  return fmt::format("this project records an interrupted export to {}, but {} is not that export's own; {}",
                     platform::display_path(publication.destination), platform::display_path(publication.staging),
                     verdict);
}

// The records in the runtime folder that can be read: an absolute destination, and the staging
// folder their name gives, beside it.
std::vector<RecordedPublication> recorded_publications(const platform::OpenFolder& root) {
  std::vector<RecordedPublication> found;
  const auto entries = platform::list_folder(root / runtime_folder());
  if (!entries) return found;
  for (const platform::FolderEntry& entry : *entries) {
    if (!entry.is_regular_file || !entry.name.starts_with(kRecordPrefix)) continue;
    const std::string staging_name = entry.name.substr(kRecordPrefix.size());
    const bool single_file = platform::is_random_temporary_name(staging_name, platform::kTemporaryFilePrefix);
    if (!single_file && !platform::is_random_temporary_name(staging_name, kExportStagingPrefix)) continue;
    const platform::Location record = root / runtime_folder() / entry.name;
    const auto text = read_runtime_record(record, 2 * PATH_MAX);
    if (!text) continue;
    const std::string_view whole = *text;
    const std::size_t line_end = whole.find('\n');
    const fs::path destination(std::string(whole.substr(0, line_end)));
    if (!destination.is_absolute() || !destination.has_filename()) continue;
    std::optional<platform::FolderIdentity> identity;
    if (line_end != std::string_view::npos) identity = parse_identity_line(whole.substr(line_end + 1));
    found.push_back({record, destination, destination.parent_path() / staging_name, single_file, identity});
  }
  return found;
}

// Whether the publication of a record has left nothing to settle: no backup of its destination and no
// staging folder.
bool is_over(const RecordedPublication& publication) {
  return !has_export_backup_of(publication.destination) &&
         !platform::entry_exists(publication.staging).value_or(true);
}

}  // namespace

bool needs_publication_record(const platform::OpenFolder& root, const fs::path& destination) {
  const fs::path relative = destination.lexically_relative(root.path() / project_exports_folder());
  return relative.empty() || *relative.begin() == "..";
}

Result<PublicationRecord> PublicationRecord::write(const platform::OpenFolder& root, const fs::path& destination,
                                                   const fs::path& staging) {
  const platform::Location record = record_path(root, staging);
  // On disk, with its folder, before anything of the publication is made.
  TARVIX_TRY(platform::write_whole_file(record, destination.native(),
                                        platform::AtomicWriteOptions{platform::ExistingTarget::replace, true}));
  return PublicationRecord(record, destination);
}

Result<void> PublicationRecord::note_staging_folder(const platform::Location& staging) {
  const auto status = platform::status_through_door(staging, false);
  if (!status) return std::unexpected(CoreError::io(staging.shown_string(), status.error()));
  return note_staging_identity(platform::FolderIdentity{static_cast<std::uint64_t>(status->st_dev),
                                                        static_cast<std::uint64_t>(status->st_ino)});
}

Result<void> PublicationRecord::note_staging_identity(const platform::FolderIdentity& identity) {
  return platform::write_whole_file(*record_, destination_.native() + "\n" + identity_line(identity),
                                    platform::AtomicWriteOptions{platform::ExistingTarget::replace, true});
}

PublicationRecord::PublicationRecord(PublicationRecord&& other) noexcept
    : record_(std::exchange(other.record_, std::nullopt)), destination_(std::move(other.destination_)) {}

PublicationRecord::~PublicationRecord() {
  // A backup left beside the destination (its earlier export could not be put back) keeps the record,
  // so that `big repair` finishes it.
  if (!record_ || has_export_backup_of(destination_)) return;
  (void)platform::remove_file_through_door(*record_);
}

bool has_publication_records(const platform::OpenFolder& root) { return !recorded_publications(root).empty(); }

std::vector<std::string> recorded_publication_notes(const platform::OpenFolder& root) {
  std::vector<std::string> notes;
  for (const RecordedPublication& publication : recorded_publications(root)) {
    std::vector<std::string> interrupted = interrupted_publication_notes_of(publication.destination);
    if (interrupted.empty() && platform::entry_exists(publication.staging).value_or(false) && !is_live(publication)) {
      notes.push_back(is_own_staging(publication)
                          ? left_staging_note(publication)
                          : foreign_staging_note(publication, "`tarvix big repair` leaves it as it is"));
    }
    for (std::string& note : interrupted) notes.push_back(std::move(note));
  }
  return notes;
}

std::vector<std::string> settle_recorded_publications(const platform::OpenFolder& root,
                                                      std::vector<platform::Location>* told) {
  std::vector<std::string> warnings;
  for (const RecordedPublication& publication : recorded_publications(root)) {
    // A restore that fails leaves the backup, and the record with it, for later.
    (void)settle_export_backups(publication.destination, warnings, told);
    const bool staged = platform::entry_exists(publication.staging).value_or(false);
    if (staged && !is_live(publication)) {
      if (is_own_staging(publication)) {
        if (remove_own_staging(publication)) warnings.push_back(leftover_removed_warning(publication.staging));
      } else if (!has_export_backup_of(publication.destination)) {
        // Someone else's: left alone, and the record that named it forgotten.
        warnings.push_back(foreign_staging_note(publication, "it is left as it is and the record removed"));
        (void)platform::remove_file_through_door(publication.record);
        continue;
      }
    }
    if (is_over(publication)) (void)platform::remove_file_through_door(publication.record);
  }
  return warnings;
}

void remove_ended_publication_records(const platform::OpenFolder& root) {
  for (const RecordedPublication& publication : recorded_publications(root))
    if (is_over(publication)) (void)platform::remove_file_through_door(publication.record);
}

}  // namespace tarvix::project
