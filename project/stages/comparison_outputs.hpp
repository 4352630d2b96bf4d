// The four records one branch of the compare stage leaves under "comparison/": the pairs table, the
// ROC table, the one-row branch summary table (native tables) and the compact metadata JSON, written
// in that order, each by the atomic write.
// Thread-safety: runs on the calling thread; the context's flag may be raised from any thread.
// On failure the records written before the failing one stay in place (the operation's transaction
// restores the project); the failing one is either complete or as it was, with no temporary file left.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/domain/branch.hpp"
#include "core/domain/event.hpp"
#include "core/profile/profile_roc.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/project_config.hpp"
#include "project/persistence/stage_commit.hpp"

namespace tarvix::project {

// The records of one branch in the order written, with the digests the table writer took of the
// bytes it wrote, so that the commit need not read the tables back.
struct WrittenComparisonOutputs {
  std::array<platform::Location, 4> paths;
  std::vector<WrittenOutputDigest> digests;
};

// Writes the branch's four records under `root`. The flag is tested between records and before every
// table row; an existing record is refused with "output exists" unless `replace`.
// `ignored_extra_genes` and `unassigned_profile_genes` are the branch's cluster coverage lists;
// `cluster_map_hash` the hash of the cluster table the run decoded.
Result<WrittenComparisonOutputs> write_comparison_outputs(
    const platform::OpenFolder& root, core::Branch branch, const core::ProfileRocResult& result,
    std::span<const std::string> ignored_extra_genes, std::span<const std::string> unassigned_profile_genes,
    const ProjectConfig& config, const std::string& cluster_map_hash, bool replace,
    const core::AnalysisContext& context);

}  // namespace tarvix::project
