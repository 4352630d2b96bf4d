// The project's record of each publication whose destination lies outside the project: written, and
// flushed, before its staging folder (or, for a single-file export, its temporary file) is made, a file
// in the runtime folder named "publication-" and the staging folder's name. It holds the destination's
// path, the token the publication marks what it makes outside with (publication_folders), the names of
// the files it exports and, once the staging folder or file exists, that one's device and inode, so
// that a publication killed part way is found again by `big status` (which names it) and `big repair`
// (which finishes it) wherever its destination lies; inside the project's "exports" folder the walk of
// that folder finds it. The record goes when the publication has ended and left no backup to settle:
// none carrying its mark and no empty one beside the destination. A backup's removal takes the mark
// last, right before the folder's rmdir, and the record goes only after that rmdir, so a kill at any
// point leaves the record or the mark, and either lets the next command name and remove what is left.
// Repair removes outside only a staging folder, temporary file or backup that carries the record's
// mark, and of it only what the publication wrote (an empty folder the record names it may rmdir): a
// record alone, which may come with a project received from someone else, never leads it to remove
// anything. A record without a token (written by
// an earlier build) is only named; `big repair` forgets it once nothing of its own is left.
// Thread-safety: stateless; an export writes and removes its own record under its share of the
// operation lock, and `big repair` settles records under the exclusive lock.
// Failures: writing a record fails with the atomic write's CoreError; a record that cannot be read
// is passed over and stays.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project {

// Whether an export into `destination` (resolved) needs a record: it lies outside the project's
// "exports" folder, judged by what the folders on its way are, not by the spelling of its path.
bool needs_publication_record(const platform::OpenFolder& root, const std::filesystem::path& destination);

// The record of one running publication; releasing it removes the record unless a backup of its
// destination is left beside it (a publication that failed to restore the earlier export).
class PublicationRecord {
 public:
  // Before the staging folder `staging` (a drawn name) is made: draws the publication's token.
  // `file_names` are the files a multi-file export writes into its staging folder.
  static Result<PublicationRecord> write(const platform::OpenFolder& root, const std::filesystem::path& destination,
                                         const std::filesystem::path& staging,
                                         std::span<const std::string> file_names = {});
  // Right after the staging folder was made: writes the mark into it, then adds its identity to the
  // record.
  Result<void> note_staging_folder(const platform::Location& staging);
  // Right after the staging folder or a single-file export's temporary file was made: adds its
  // identity, and marks such a temporary file where its file system allows.
  Result<void> note_staging_identity(const platform::FolderIdentity& identity);
  PublicationRecord(PublicationRecord&& other) noexcept;
  PublicationRecord& operator=(PublicationRecord&&) = delete;
  PublicationRecord(const PublicationRecord&) = delete;
  PublicationRecord& operator=(const PublicationRecord&) = delete;
  ~PublicationRecord();

 private:
  PublicationRecord(platform::Location record, std::filesystem::path destination, std::filesystem::path staging,
                    std::string token, std::string text)
      : record_(std::move(record)),
        destination_(platform::Location::outside(std::move(destination))),
        staging_(platform::Location::outside(std::move(staging))),
        token_(std::move(token)),
        text_(std::move(text)) {}
  Result<void> record_identity(const platform::FolderIdentity& identity);

  std::optional<platform::Location> record_;  // none once moved from
  platform::Location destination_;  // outside the project, named by its path
  platform::Location staging_;
  std::string token_;
  std::string text_;  // the record as written before the identity
};

// Whether any publication is recorded.
bool has_publication_records(const platform::OpenFolder& root);

// One note per recorded publication that was cut short between its renames (as
// interrupted_publication_notes says it, marking the backup preserved), or that left its staging
// folder, temporary file or a backup nothing will put back, or whose record names one it did not make;
// and one per backup of it kept while its destination holds something else (marked preserved too).
std::vector<std::string> recorded_publication_notes(const platform::OpenFolder& root);

// Whether a recorded publication's own backup records a restore an earlier command made and never
// said (has_unsaid_restore); and, under the operation lock held exclusively, the saying of those
// restores (say_unsaid_restores).
bool has_unsaid_recorded_restores(const platform::OpenFolder& root);
void say_unsaid_recorded_restores(const platform::OpenFolder& root, std::vector<std::string>& warnings,
                                  std::vector<platform::Location>& told);

// For a caller holding the operation lock exclusively: settles each recorded publication (the earlier
// export put back, garbage and its unheld staging folder removed, each named in a warning added to
// `warnings`) and removes the records of those that left nothing to settle. `told` as
// settle_export_backups takes it. The first restore that failed, or whose flush failed, is the error;
// the other publications are settled all the same.
Result<void> settle_recorded_publications(const platform::OpenFolder& root, std::vector<std::string>& warnings,
                                          std::vector<platform::Location>* told = nullptr);

// Removes the records of the publications that left nothing to settle (no backup, no staging folder).
void remove_ended_publication_records(const platform::OpenFolder& root);

}  // namespace tarvix::project
