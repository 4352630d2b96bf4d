// Publication of a multi-file export as one folder, as one short sequence of states:
//   1. the staging folder is made beneath the held parent folder and held by descriptor; the export
//      writes into it through that descriptor;
//   2. under the hold of the parent folder's destinations, an earlier export is moved into the
//      backup folder's "previous" (made and held the same way), and inspected again there;
//   3. the staged folder is renamed to the destination, never onto anything (RENAME_NOREPLACE);
//   4. the parent folder is flushed; a failure fails the export, the new export standing there;
//   5. the backup goes: the files the earlier export held, by their names, then two rmdirs.
// A failure before step 3 puts the earlier export back under the destination's name, never onto
// anything, and the staging folder loses the files this run wrote in it, then goes by rmdir. When the
// earlier export cannot be put back, the backup stays with it and the record says so. Nothing
// is taken back after step 3, and nothing is ever removed recursively or by the destination's name:
// whatever another writer or the user put there meanwhile stays.
// What a killed run leaves (the staging folder, the backup) is found by the publication's record
// (publication_records), written with the names below before anything is made.
// Crash tests stop a publication through the door's test pause (platform/project_door) at
// "export-moved-aside", once the earlier export was moved into the backup folder (told its new place),
// and at "export-backup-removal", once the export was published, right before its backup goes (told
// the backup folder).
// Thread-safety: one publication belongs to one thread; two publications into one parent folder
// publish one after the other.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/export/export_destination.hpp"
#include "project/export/publication_outcome.hpp"

namespace tarvix::project {

class PublicationRecord;

// The names one publication uses beside its destination, drawn before anything is made so that its
// record can hold them.
struct PublicationPlan {
  std::string destination;  // the destination's name in the parent folder
  std::string staging;      // ".tarvix-export-" and six letters or digits
  std::string backup;       // ".tarvix-export-backup-" and six letters or digits
  std::vector<std::string> files;
  // The project's earlier export at the destination under other names, as its record tells it: with
  // replacement it is replaced like an export of these names, and its files go with the backup.
  std::vector<PublishedFile> earlier = {};
};
PublicationPlan plan_publication(std::string destination, std::vector<std::string> files);

// The staging folder of one publication, made and held by this run. Until it is published, its end
// removes the files of the plan it holds and then the folder with rmdir; anything else keeps it.
class StagedExport {
 public:
  // Makes the staging folder in `parent` (a name taken fails with EEXIST) and enters it without
  // following a link. CoreError::Io at the staging folder. `record`, when given, is the publication's
  // record (publication_records), which must outlive the publication.
  static Result<StagedExport> make(const platform::OpenFolder& parent, PublicationPlan plan,
                                   const PublicationRecord* record = nullptr);
  StagedExport(StagedExport&& other) noexcept;
  StagedExport& operator=(StagedExport&&) = delete;
  StagedExport(const StagedExport&) = delete;
  StagedExport& operator=(const StagedExport&) = delete;
  ~StagedExport();

  const platform::OpenFolder& folder() const { return *staging_; }
  const platform::OpenFolder& parent() const { return parent_; }
  const PublicationPlan& plan() const { return plan_; }
  const PublicationRecord* record() const { return record_; }
  // From now on the folder is the destination's, no longer this run's to remove.
  void published() { staging_.reset(); }

 private:
  StagedExport(platform::OpenFolder parent, platform::OpenFolder staging, PublicationPlan plan,
               const PublicationRecord* record)
      : parent_(std::move(parent)), staging_(std::move(staging)), plan_(std::move(plan)), record_(record) {}

  platform::OpenFolder parent_;
  std::optional<platform::OpenFolder> staging_;  // none once published or moved from
  PublicationPlan plan_;
  const PublicationRecord* record_;
};

// Publishes the staged folder, through the states after its making listed above, and on failure says
// what it left at the destination. The destination must be missing, an empty folder (removed with
// rmdir) or, with `replace`, an earlier export (export_destination): otherwise the inspection's
// refusal, the destination unsaid. A failure before the publishing rename leaves it as it was, the
// earlier export put back; when that cannot be put back, InvalidConfiguration "export publication
// failed ({}); restoration failed ({}); previous files are preserved in {}" names both errors and the
// backup's "previous" folder (earlier_export_aside). A failed flush after the publishing rename is the
// disk's error, the new export standing there unflushed.
// When the parent folder cannot be held (a file system without whole-file locks), the publication goes
// ahead unheld and says so to `warn`.
Publishing<void> publish_export_directory(StagedExport staged, bool replace,
                                          const std::function<void(const std::string&)>& warn = {});

}  // namespace tarvix::project
