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

Result<void> feed_record(platform::Sha256Hasher& hasher, const platform::OpenFolder& root,
                         const std::filesystem::path& relative) {
  const auto path = root / relative;
  const auto status = platform::status_through_door(path, true);
  if (!status) return {};
  const std::string digest = TARVIX_TRY(hash_record(path, *status));
  hasher.update(relative.native());
  hasher.update(kZero);
  hasher.update(digest);
  hasher.update(kZero);
  return {};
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
  platform::Sha256Hasher hasher;
  hasher.update(kRevisionTag);
  hasher.update(kZero);
  for (const ArtifactKind kind :
       {ArtifactKind::ProjectFile, ArtifactKind::PlateInputs, ArtifactKind::GeneMapInput, ArtifactKind::ClusterInput})
    TARVIX_TRY(feed_record(hasher, root, std::filesystem::path(std::string(lookup_registered_artifact(kind).path))));
  for (const ProjectStage stage : all_project_stages)
    TARVIX_TRY(feed_record(hasher, root, stage_manifest_path(stage)));
  return platform::to_hex(hasher.finish());
}

Result<LineageSourceHashes> hash_original_lineage_sources(const platform::OpenFolder& root) {
  LineageSourceHashes hashes;
  hashes.imported_path = registered_artifact_path(root, ArtifactKind::ImportedCache);
  hashes.normalized_path = registered_artifact_path(root, {ArtifactKind::NormalizedCache, Branch::original});
  hashes.qc_summary_path = registered_artifact_path(root, {ArtifactKind::QcSummary, Branch::original});
  hashes.imported_hash = TARVIX_TRY(hash_record(hashes.imported_path));
  hashes.normalized_hash = TARVIX_TRY(hash_record(hashes.normalized_path));
  hashes.qc_summary_hash = TARVIX_TRY(hash_record(hashes.qc_summary_path));
  return hashes;
}

}  // namespace tarvix::project
