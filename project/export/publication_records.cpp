#include "project/export/publication_records.hpp"

#include <limits.h>

#include <string_view>
#include <utility>

#include "platform/files.hpp"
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
  fs::path staging;
};

// The records in the runtime folder that can be read: an absolute destination, and the staging
// folder their name gives, beside it.
std::vector<RecordedPublication> recorded_publications(const platform::OpenFolder& root) {
  std::vector<RecordedPublication> found;
  const auto entries = platform::list_folder(root / runtime_folder());
  if (!entries) return found;
  for (const platform::FolderEntry& entry : *entries) {
    if (!entry.is_regular_file || !entry.name.starts_with(kRecordPrefix)) continue;
    const std::string staging_name = entry.name.substr(kRecordPrefix.size());
    if (!platform::is_random_temporary_name(staging_name, kExportStagingPrefix)) continue;
    const platform::Location record = root / runtime_folder() / entry.name;
    const auto text = read_runtime_record(record, PATH_MAX);
    if (!text) continue;
    const fs::path destination(*text);
    if (!destination.is_absolute() || !destination.has_filename()) continue;
    found.push_back({record, destination, destination.parent_path() / staging_name});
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
  TARVIX_TRY(platform::write_file_atomically(record, destination.native()));
  return PublicationRecord(record, destination);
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
    for (std::string& note : interrupted_publication_notes_of(publication.destination))
      notes.push_back(std::move(note));
  }
  return notes;
}

std::vector<std::string> settle_recorded_publications(const platform::OpenFolder& root) {
  std::vector<std::string> warnings;
  for (const RecordedPublication& publication : recorded_publications(root)) {
    // A restore that fails leaves the backup, and the record with it, for later.
    (void)settle_export_backups(publication.destination, warnings);
    const bool staged = platform::entry_exists(publication.staging).value_or(false);
    if (staged && !is_claimed_staging_folder(publication.staging) && remove_unheld_staging_folder(publication.staging))
      warnings.push_back(leftover_removed_warning(publication.staging));
    if (is_over(publication)) (void)platform::remove_file_through_door(publication.record);
  }
  return warnings;
}

}  // namespace tarvix::project
