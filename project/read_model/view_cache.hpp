// The one-slot view cache under ".tarvix/cache" (its slot is the one the artifact registry names): the
// last derived reproducibility density view, kept with the content hash of every project record it
// was derived from, so that a repeated query answers without decoding the datasets. A view reads
// project records only through a CacheView, which names them in advance; the cache hashes exactly
// those records before and after it obtains the view.
// The cache is derived data: any slot that cannot be read, decoded or matched is a miss and is
// rewritten, a slot reached through a symbolic link is neither read nor written, and a slot that
// cannot be written costs only the next query a recomputation.
// Thread-safety: runs on the caller's thread, takes no project lock. Concurrent queries (also from
// other processes) may store into the slot together: each file is replaced atomically, and a mixed
// pair fails the value hash or key check of the next reader, which then counts a miss.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/reproducibility/reproducibility_result_file.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/artifact_registry.hpp"

namespace tarvix::project {

// The project records a cached view may read, in the order they are hashed.
struct CacheView {
  platform::OpenFolder root;
  std::vector<ArtifactId> declared;
};

// The reproducibility result, then the original and the curated normalized dataset.
CacheView reproducibility_density_cache_view(const platform::OpenFolder& root);

// The root joined with the record's registry path; a record the view did not declare is a program
// fault: InternalInvariant "cache view read an undeclared project record".
Result<platform::Location> resolve_cache_view_record(const CacheView& view, ArtifactId id);

// SHA-256 over, per declared record, its registry path, a zero byte, the hexadecimal SHA-256 of the
// file's bytes and a zero byte; fails with the first record's hashing error.
Result<std::string> compute_view_source_identity(const CacheView& view);

// The cache key of the reproducibility density view for a source identity and a bin count.
std::string reproducibility_density_cache_key(const std::string& source_identity, std::uint64_t bins);

// The reproducibility density view with `bins` cells per axis, from the slot when it holds the view of
// exactly these record bytes and this bin count, else derived and stored (value file, its hash, then
// the entry). The answer carries `revision`; the stored copy keeps an empty one.
// Fails with a record's hashing error, the derivation's error, or InvalidConfiguration "project
// records changed while deriving a cached view; retry the query" when a record changed while the
// view was derived (then nothing is stored).
Result<core::ReproducibilityDensityView> query_cached_reproducibility_density(const platform::OpenFolder& root,
                                                                               std::uint64_t bins,
                                                                               const std::string& revision);

}  // namespace tarvix::project
