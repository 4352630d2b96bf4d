/*
 * Hashes a project's location, its records and the sources of a threshold review into SHA-256
 * text. The id covers the root path alone, while the revision goes through RevisionRecords, which
 * pairs a fixed list of relative paths with content digests and then hashes the pairs. Each file
 * is looked at before it is read, so that one which would block the reader is refused first. The
 * two record groups differ on absence: a revision skips a record it cannot look at, a lineage
 * source must be there.
 */
#include "project/persistence/project_identity.hpp"

#include <sys/stat.h>

#include <array>
#include <string_view>

#include "core/analysis/hashing.hpp"
#include "platform/project_door.hpp"
#include "platform/sha256.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/stage_currency.hpp"

namespace tarvix::project {

namespace {

constexpr std::string_view kProjectIdTag = "tarvix-project-v1";
constexpr std::string_view kRevisionTag = "tarvix-project-revision-v1";
// The explicit length keeps the zero byte: built from the literal alone, the view would stop at
// the terminator and be empty, and no separator would be hashed.
constexpr std::string_view kZero("\0", 1);

// A file that exists but is not a regular file or a folder would hold the reader up (a FIFO waiting
// for a writer, a device streaming forever), so it is refused; a folder fails in the hashing itself.
Result<std::string> hash_record(const platform::Location& path, const struct stat& status) {
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
    return std::unexpected(CoreError::parse(path.shown_string(), "not a regular file"));
  return core::hash_file_sha256(path);
}

Result<std::string> hash_record(const platform::Location& path) {
  const auto status = platform::status_through_door(path, true);
  if (!status) return std::unexpected(CoreError::io(path.shown_string(), status.error()));
  return hash_record(path, *status);
}

// The content hash of the record at `relative`; none when nothing can be looked at there.
Result<std::optional<std::string>> record_digest(const platform::OpenFolder& root, const std::filesystem::path& relative) {
  const auto path = root / relative;
  const auto status = platform::status_through_door(path, true);
  // Failing to look at the path counts as absence, but once the status is known a refusal or
  // hashing error is passed on.
  if (!status) return std::nullopt;
  return TARVIX_TRY(hash_record(path, *status));
}

}  // namespace

std::string compute_project_id(const platform::OpenFolder& root) {
  platform::Sha256Hasher hasher;
  hasher.update(kProjectIdTag);
  hasher.update(kZero);
  hasher.update(root.path().native());
  return platform::to_hex(hasher.finish());
}

Result<std::string> compute_project_revision(const platform::OpenFolder& root) {
  return TARVIX_TRY(hash_revision_records(root)).revision();
}

// Four input records plus one manifest per stage: with five stages, 4 + 5 = 9. A stage added
// without raising kCount stops the build here instead of writing past paths_ in the constructor.
static_assert(RevisionRecords::kCount == 4 + all_project_stages.size());

// Slots 0 to 3 take the inputs and 4 to 8 the manifests. revision() hashes in slot order, so
// reordering changes the revision of unchanged projects.
RevisionRecords::RevisionRecords() {
  std::size_t next = 0;
  for (const ArtifactKind kind :
       {ArtifactKind::ProjectFile, ArtifactKind::PlateInputs, ArtifactKind::GeneMapInput, ArtifactKind::ClusterInput})
    paths_[next++] = std::filesystem::path(std::string(lookup_registered_artifact(kind).path));
  for (const ProjectStage stage : all_project_stages) paths_[next++] = stage_manifest_path(stage);
}

std::string RevisionRecords::revision() const {
  platform::Sha256Hasher hasher;
  hasher.update(kRevisionTag);
  hasher.update(kZero);
  for (std::size_t i = 0; i < kCount; ++i) {
    // With only slots 0 and 4 present, two path and digest pairs follow the tag; the empty slots
    // leave no mark.
    if (!digests_[i]) continue;
    hasher.update(paths_[i].native());
    hasher.update(kZero);
    hasher.update(*digests_[i]);
    hasher.update(kZero);
  }
  return platform::to_hex(hasher.finish());
}

void RevisionRecords::note_replaced(const std::filesystem::path& relative, std::string digest) {
  // Matches by path, not by file identity, so `relative` must be spelled as in paths_; an unlisted
  // path changes nothing. The move relies on the paths being distinct.
  for (std::size_t i = 0; i < kCount; ++i)
    if (paths_[i] == relative) digests_[i] = std::move(digest);
}

Result<RevisionRecords> hash_revision_records(const platform::OpenFolder& root) {
  RevisionRecords records;
  for (std::size_t i = 0; i < RevisionRecords::kCount; ++i)
    records.digests_[i] = TARVIX_TRY(record_digest(root, records.paths_[i]));
  return records;
}

Result<LineageSourceHashes> hash_original_lineage_sources(const platform::OpenFolder& root) {
  LineageSourceHashes hashes;
  hashes.imported_path = registered_artifact_path(root, ArtifactKind::ImportedCache);
  hashes.normalized_path = registered_artifact_path(root, {ArtifactKind::NormalizedCache, Branch::original});
  hashes.qc_summary_path = registered_artifact_path(root, {ArtifactKind::QcSummary, Branch::original});
  // The one-argument hash_record turns a failed look into an Io error, where record_digest would
  // give none.
  hashes.imported_hash = TARVIX_TRY(hash_record(hashes.imported_path));
  hashes.normalized_hash = TARVIX_TRY(hash_record(hashes.normalized_path));
  hashes.qc_summary_hash = TARVIX_TRY(hash_record(hashes.qc_summary_path));
  return hashes;
}

}  // namespace tarvix::project
