// The fingerprints of a guided project, each a SHA-256 written as 64 lower-case hexadecimal digits:
// the project id (where the project lives: its canonical root path), the project revision (what it
// holds: the project file, the three input records and the five stage manifests, by relative path and
// content, so moving the folder keeps it), and the content hashes of the three records a threshold
// review rests on.
// None of them takes a lock or writes anything; a revision computed while an operation moves files
// into place may mix old and new records, so callers that must notice a change compare two.
// Thread-safety: stateless.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project {

// Over "tarvix-project-v1", a zero byte and the root's bytes exactly as given: callers pass the
// canonical root. Reads nothing and cannot fail.
std::string compute_project_id(const platform::OpenFolder& root);

// Over "tarvix-project-revision-v1" and a zero byte, then for each record present, in fixed order, its
// relative path, a zero byte, its content hash and a zero byte. A missing record adds nothing; one that
// is there but cannot be hashed (a directory in its place, an unreadable file) fails the whole
// revision with the hashing error, and a FIFO, device or socket in its place with CoreError::Parse
// "not a regular file" at its path.
Result<std::string> compute_project_revision(const platform::OpenFolder& root);

// The records a revision is made of, in its fixed order, each with the content hash of its bytes when
// it is there: what compute_project_revision hashes, kept so that a caller that replaced one record
// itself can name the revision after it without hashing the others again.
class RevisionRecords {
 public:
  static constexpr std::size_t kCount = 9;
  RevisionRecords();
  // The revision as compute_project_revision gives it for these contents.
  std::string revision() const;
  // Notes that the record at `relative` (one of the nine) now holds bytes of content hash `digest`.
  void note_replaced(const std::filesystem::path& relative, std::string digest);

 private:
  friend Result<RevisionRecords> hash_revision_records(const platform::OpenFolder& root);
  std::array<std::filesystem::path, kCount> paths_;
  std::array<std::optional<std::string>, kCount> digests_;
};

// Hashes the records as compute_project_revision does, with the same failures.
Result<RevisionRecords> hash_revision_records(const platform::OpenFolder& root);

struct LineageSourceHashes {
  platform::Location imported_path;
  platform::Location normalized_path;
  platform::Location qc_summary_path;
  std::string imported_hash;
  std::string normalized_hash;
  std::string qc_summary_hash;
};

// The imported dataset, the original normalized dataset and the original QC summary, hashed in that
// order; the first file that cannot be hashed (a missing one included, CoreError::Io at it) ends it
// with its error, and a FIFO, device or socket is refused as for the revision.
Result<LineageSourceHashes> hash_original_lineage_sources(const platform::OpenFolder& root);

}  // namespace tarvix::project
