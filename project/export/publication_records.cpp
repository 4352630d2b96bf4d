#include "project/export/publication_records.hpp"

#include <limits.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <functional>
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
// A destination's path, a token and a few file names are far shorter.
constexpr std::size_t kRecordLimit = 8 * PATH_MAX;

platform::Location record_path(const platform::OpenFolder& root, const fs::path& staging) {
  return root / runtime_folder() / (std::string(kRecordPrefix) + staging.filename().native());
}

struct RecordedPublication {
  platform::Location record;
  // Outside the project, named by their paths as the record gives them.
  platform::Location destination;
  platform::Location staging;  // a staging folder, or the temporary file of a single-file export
  bool single_file = false;
  std::optional<platform::FolderIdentity> staging_identity;  // once the staging folder or file was made
  std::optional<std::string> token;  // none in a record an earlier build wrote
  std::vector<std::string> file_names;
};

constexpr std::string_view kMarkLine = "mark ";
// How `big status`, then `big repair`, end a note on a folder that holds files an export did not write.
constexpr std::string_view kRepairKeepsStrayFiles = "`tarvix big repair` removes only the export's own files";
constexpr std::string_view kStrayFilesLeft = "it is left there with them";
constexpr std::string_view kFileLine = "file ";

// The line of a record that holds the device and inode of the staging folder, written once it was made.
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

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Reads the lines after the destination: the token, the export's file names and the staging identity.
void parse_record_lines(std::string_view lines, RecordedPublication& publication) {
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    if (line.starts_with(kMarkLine) && line.size() > kMarkLine.size()) {
      publication.token = std::string(line.substr(kMarkLine.size()));
    } else if (line.starts_with(kFileLine) && is_plain_name(line.substr(kFileLine.size()))) {
      publication.file_names.emplace_back(line.substr(kFileLine.size()));
    } else if (const auto identity = parse_identity_line(line)) {
      publication.staging_identity = identity;
    }
  }
}

std::optional<OwnPublication> own_publication(const RecordedPublication& publication) {
  if (!publication.token) return std::nullopt;
  return OwnPublication{*publication.token, publication.file_names};
}

// Whether what lies at the recorded staging place is the publication's own: it carries the mark the
// publication made it with (and is, when the record says, the very folder or file it made). Neither a
// name nor an identity a record gives is enough: a project's runtime folder may come from someone
// else, and a record without a token (an earlier build's) proves nothing.
bool is_own_staging(const RecordedPublication& publication) {
  if (!publication.token) return false;
  const auto status = platform::status_through_door(publication.staging, false);
  if (!status) return false;
  if (publication.single_file ? !S_ISREG(status->st_mode) : !S_ISDIR(status->st_mode)) return false;
  const platform::FolderIdentity found = platform::identity_of(*status);
  if (publication.staging_identity && *publication.staging_identity != found) return false;
  if (publication.single_file) return file_carries_mark(publication.staging, *publication.token);
  // Its own removal ends with an empty folder, and rmdir takes nothing from anyone.
  return read_publication_mark(publication.staging) == publication.token || is_empty_folder(publication.staging);
}

// Whether a live export may still be writing the recorded staging folder or file.
bool is_live(const RecordedPublication& publication) {
  if (publication.single_file) return platform::is_temporary_file_held(publication.staging);
  return is_claimed_staging_folder(publication.staging) || is_held_staging_folder(publication.staging);
}

// Removes what the publication wrote of its own staging folder or temporary file; true when it is gone.
bool remove_own_staging(const RecordedPublication& publication) {
  if (publication.single_file) return platform::remove_abandoned_temporary_file(publication.staging);
  return !is_claimed_staging_folder(publication.staging) &&
         remove_unheld_staging_folder(publication.staging, publication.file_names);
}

// The backups beside the destination that name it but do not carry the publication's mark.
std::vector<platform::Location> foreign_backups(const RecordedPublication& publication) {
  std::vector<platform::Location> foreign;
  const std::string name = publication.destination.filename().native();
  for (const FoundBackup& backup : backups_in(parent_folder(publication.destination))) {
    if (backup.record && backup.record->destination == name && (!publication.token || backup.mark != publication.token))
      foreign.push_back(backup.folder);
  }
  return foreign;
}

bool has_own_backup(const RecordedPublication& publication) {
  return publication.token && has_own_backup_of(publication.destination, *publication.token);
}

// What `big status` says of a publication that left its staging folder, file or backup, and `big
// repair` of one whose record names something it did not make, or that holds more than the export
// wrote.
std::string left_note(const RecordedPublication& publication, const platform::Location& left) {
  return fmt::format("an export to {} was interrupted and left {}; run `tarvix big repair` on this project to remove it",
                     platform::display_path(publication.destination.shown()), platform::display_path(left.shown()));
}
std::string foreign_staging_note(const RecordedPublication& publication, const platform::Location& found,
                                 std::string_view verdict) {
  return fmt::format("this project records an interrupted export to {}, but {} is not that export's own; {}",
                     platform::display_path(publication.destination.shown()), platform::display_path(found.shown()), verdict);
}
std::string stray_files_note(const RecordedPublication& publication, const platform::Location& left,
                             std::string_view verdict) {
  return fmt::format("an export to {} was interrupted and left {}, which holds files the export did not write; {}",
                     platform::display_path(publication.destination.shown()), platform::display_path(left.shown()),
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
    const auto text = read_runtime_record(record, kRecordLimit);
    if (!text) continue;
    const std::string_view whole = *text;
    const std::size_t line_end = whole.find('\n');
    const fs::path destination(std::string(whole.substr(0, line_end)));
    if (!destination.is_absolute() || !destination.has_filename()) continue;
    RecordedPublication publication{record, platform::Location::outside(destination),
                                    platform::Location::outside(destination.parent_path() / staging_name), single_file,
                                    {}, {}, {}};
    if (line_end != std::string_view::npos) parse_record_lines(whole.substr(line_end + 1), publication);
    found.push_back(std::move(publication));
  }
  return found;
}

// Whether the publication of a record has left nothing of its own to settle: no backup carrying its
// mark, and no staging folder of its own or one a live export holds.
bool is_over(const RecordedPublication& publication) {
  if (has_own_backup(publication)) return false;
  if (!platform::entry_exists(publication.staging).value_or(true)) return true;
  return !is_live(publication) && !is_own_staging(publication);
}

// What `big status` says of the staging folder or file a dead publication left.
std::optional<std::string> staging_note(const RecordedPublication& publication) {
  if (!platform::entry_exists(publication.staging).value_or(false) || is_live(publication)) return std::nullopt;
  if (!is_own_staging(publication))
    return foreign_staging_note(publication, publication.staging, "`tarvix big repair` leaves it as it is");
  if (publication.single_file || holds_only_own_entries(publication.staging, publication.file_names))
    return left_note(publication, publication.staging);
  return stray_files_note(publication, publication.staging, kRepairKeepsStrayFiles);
}

// Calls `visit` with each backup beside the destination that may hold something of the publication:
// one carrying its mark, or an empty one. Under the hold of their folder, taken without waiting: a live
// publication's backup is no leftover, and none is visited while one runs.
void visit_own_backups(const RecordedPublication& publication, const std::function<void(const FoundBackup&)>& visit) {
  if (!publication.token) return;
  const platform::Location parent = parent_folder(publication.destination);
  const auto hold = lock_folder(parent, false);
  if (!hold) return;
  for (const FoundBackup& backup : backups_in(parent))
    if (backup.mark == publication.token || is_empty_folder(backup.folder)) visit(backup);
}

// The backups of the publication that nothing will put back: one holding only what the publication
// wrote is named for `big repair` to remove, one holding more with `verdict`.
std::vector<std::string> spent_backup_notes(const RecordedPublication& publication, std::string_view verdict) {
  std::vector<std::string> notes;
  visit_own_backups(publication, [&](const FoundBackup& backup) {
    // A restore waiting to be said is the settling's to say and forget, not a leftover.
    const bool restored = backup.record && backup.record->restored;
    if (restored || judge_backup(backup.folder, backup.record) != BackupFate::garbage) return;
    if (holds_only_publication_entries(backup.folder, publication.file_names)) {
      notes.push_back(left_note(publication, backup.folder));
    } else {
      notes.push_back(stray_files_note(publication, backup.folder, verdict));
    }
  });
  return notes;
}

// What `big status` says of the publication's backups that wait while the destination holds something
// else than the export they were to give way to: `big repair` puts the earlier export back only to a
// destination that holds nothing, and removes the staging folder after it. The note calls the earlier
// export preserved, so the backup is marked so.
std::vector<std::string> kept_backup_notes(const RecordedPublication& publication) {
  std::vector<std::string> notes;
  visit_own_backups(publication, [&](const FoundBackup& backup) {
    if (judge_backup(backup.folder, backup.record) != BackupFate::keep) return;
    if (!backup.record->preserved) mark_backup_preserved(backup.folder);
    const std::string destination = platform::display_path(publication.destination.shown());
    std::string kept = platform::display_path((backup.folder / kPreviousFolder).shown());
    const auto staging = backup.record->staged ? std::optional(backup.folder.parent_path() / *backup.record->staged)
                                               : std::nullopt;
    if (staging && is_real_folder(*staging))
      kept += fmt::format(" and the unpublished one in {}", platform::display_path(staging->shown()));
    notes.push_back(fmt::format("the publication of {} was interrupted and {} now holds something else: the previous "
                                "export is preserved in {}; once {} is removed, `tarvix big repair` puts the "
                                "previous export back",
                                destination, destination, kept, destination));
  });
  return notes;
}

// What `big status` says of the staging folder of a publication cut short between its renames: its
// backup, which carries the publication's mark and names the folder, vouches for it even once it gave
// up its own mark, and repair removes it once the earlier export is back.
std::optional<std::string> interrupted_staging_note(const RecordedPublication& publication) {
  if (publication.single_file || !is_real_folder(publication.staging)) return std::nullopt;
  if (holds_only_own_entries(publication.staging, publication.file_names)) return left_note(publication, publication.staging);
  return stray_files_note(publication, publication.staging, kRepairKeepsStrayFiles);
}

// Settles the staging folder or file a dead publication left: its own loses what it wrote, anything
// else is named and left.
void settle_staging(const RecordedPublication& publication, std::vector<std::string>& warnings) {
  if (!platform::entry_exists(publication.staging).value_or(false) || is_live(publication)) return;
  if (!is_own_staging(publication)) {
    warnings.push_back(foreign_staging_note(publication, publication.staging, "it is left as it is"));
    return;
  }
  if (remove_own_staging(publication)) {
    warnings.push_back(leftover_removed_warning(publication.staging));
  } else if (platform::entry_exists(publication.staging).value_or(false) && !is_live(publication)) {
    warnings.push_back(stray_files_note(publication, publication.staging, kStrayFilesLeft));
  }
}

}  // namespace

bool needs_publication_record(const platform::OpenFolder& root, const fs::path& destination) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(destination, error);
  const auto below = platform::resolved_path_below(error ? destination : resolved, root);
  if (!below) return true;
  const fs::path relative = below->lexically_relative(project_exports_folder());
  return relative.empty() || *relative.begin() == "..";
}

Result<PublicationRecord> PublicationRecord::write(const platform::OpenFolder& root, const fs::path& destination,
                                                   const fs::path& staging, std::span<const std::string> file_names) {
  const platform::Location record = record_path(root, staging);
  std::string token = draw_publication_token();
  std::string text = destination.native() + "\n" + std::string(kMarkLine) + token;
  for (const std::string& name : file_names) text += "\n" + std::string(kFileLine) + name;
  // On disk, with its folder, before anything of the publication is made.
  TARVIX_TRY(platform::write_whole_file(record, text,
                                        platform::AtomicWriteOptions{platform::ExistingTarget::replace, true}));
  return PublicationRecord(record, destination, staging, std::move(token), std::move(text));
}

Result<void> PublicationRecord::note_staging_folder(const platform::Location& staging) {
  TARVIX_TRY(write_publication_mark(staging, token_));
  const auto status = platform::status_through_door(staging, false);
  if (!status) return std::unexpected(CoreError::io(staging.shown_string(), status.error()));
  return record_identity(platform::identity_of(*status));
}

Result<void> PublicationRecord::note_staging_identity(const platform::FolderIdentity& identity) {
  // A temporary file outside that cannot be marked is never removed by a later command, only named.
  if (platform::is_random_temporary_name(staging_.filename().native(), platform::kTemporaryFilePrefix))
    (void)mark_publication_file(staging_, identity, token_);
  return record_identity(identity);
}

Result<void> PublicationRecord::record_identity(const platform::FolderIdentity& identity) {
  return platform::write_whole_file(*record_, text_ + "\n" + identity_line(identity),
                                    platform::AtomicWriteOptions{platform::ExistingTarget::replace, true});
}

PublicationRecord::PublicationRecord(PublicationRecord&& other) noexcept
    : record_(std::exchange(other.record_, std::nullopt)),
      destination_(std::move(other.destination_)),
      staging_(std::move(other.staging_)),
      token_(std::move(other.token_)),
      text_(std::move(other.text_)) {}

PublicationRecord::~PublicationRecord() {
  // A backup left beside the destination (its earlier export could not be put back) keeps the record,
  // so that `big repair` finishes it.
  if (!record_ || has_own_backup_of(destination_, token_)) return;
  (void)platform::remove_file_through_door(*record_);
}

bool has_publication_records(const platform::OpenFolder& root) { return !recorded_publications(root).empty(); }

std::vector<std::string> recorded_publication_notes(const platform::OpenFolder& root) {
  std::vector<std::string> notes;
  for (const RecordedPublication& publication : recorded_publications(root)) {
    std::vector<std::string> interrupted;
    if (publication.token) interrupted = interrupted_publication_notes_of(publication.destination, publication.token);
    if (auto note = interrupted.empty() ? staging_note(publication) : interrupted_staging_note(publication))
      notes.push_back(std::move(*note));
    for (const platform::Location& backup : foreign_backups(publication))
      notes.push_back(foreign_staging_note(publication, backup, "`tarvix big repair` leaves it as it is"));
    for (std::string& note : interrupted) notes.push_back(std::move(note));
    for (std::string& note : spent_backup_notes(publication, kRepairKeepsStrayFiles)) notes.push_back(std::move(note));
    for (std::string& note : kept_backup_notes(publication)) notes.push_back(std::move(note));
  }
  return notes;
}

bool has_unsaid_recorded_restores(const platform::OpenFolder& root) {
  for (const RecordedPublication& publication : recorded_publications(root)) {
    const auto own = own_publication(publication);
    if (own && has_unsaid_restore(parent_folder(publication.destination), &*own)) return true;
  }
  return false;
}

void say_unsaid_recorded_restores(const platform::OpenFolder& root, std::vector<std::string>& warnings,
                                  std::vector<platform::Location>& told) {
  for (const RecordedPublication& publication : recorded_publications(root)) {
    if (const auto own = own_publication(publication))
      say_unsaid_restores(parent_folder(publication.destination), warnings, told, &*own);
  }
}

Result<void> settle_recorded_publications(const platform::OpenFolder& root, std::vector<std::string>& warnings,
                                          std::vector<platform::Location>* told) {
  Result<void> outcome;
  for (const RecordedPublication& publication : recorded_publications(root)) {
    // A restore that fails leaves the backup, and the record with it, for later; the other publications
    // are still settled.
    if (const auto own = own_publication(publication)) {
      Result<void> settled = settle_export_backups(publication.destination, warnings, told, &*own);
      if (outcome && !settled) outcome = std::move(settled);
    }
    for (const platform::Location& backup : foreign_backups(publication))
      warnings.push_back(foreign_staging_note(publication, backup, "it is left as it is"));
    settle_staging(publication, warnings);
    for (std::string& warning : spent_backup_notes(publication, kStrayFilesLeft)) warnings.push_back(std::move(warning));
    if (is_over(publication)) (void)platform::remove_file_through_door(publication.record);
  }
  return outcome;
}

void remove_ended_publication_records(const platform::OpenFolder& root) {
  for (const RecordedPublication& publication : recorded_publications(root))
    if (is_over(publication)) (void)platform::remove_file_through_door(publication.record);
}

}  // namespace tarvix::project
