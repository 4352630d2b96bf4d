// Reads a cluster table (which gene belongs to which named cluster) from JSON or delimited text and
// matches it against the genes of a list of gene profiles: the assignments of profiled genes, the
// table's genes without a profile and the profiled genes the table leaves out.
// Thread-safety: stateless; each call reads its own file on the calling thread. Another thread may
// raise the context's cancellation flag at any time; events reach the sink from the calling thread.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/gene_profile.hpp"
#include "core/domain/event.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

// One row of a table; both texts are kept exactly as written.
struct ClusterAssignment {
  std::string gene;
  std::string cluster;

  friend bool operator==(const ClusterAssignment&, const ClusterAssignment&) = default;
};

struct ClusterAssignmentSet {
  // Genes of the table without a profile, ascending bytewise, each once.
  std::vector<std::string> ignored_extra_genes;
  // Profiled genes without a row in the table, ascending bytewise, each once.
  std::vector<std::string> unassigned_profile_genes;
  // The table's rows of profiled genes.
  GeneClusterAssignments assignments;

  friend bool operator==(const ClusterAssignmentSet&, const ClusterAssignmentSet&) = default;
};

// Checks the whole table (no blank gene or cluster, no gene twice) before matching; only the gene of
// each profile is read. The result is complete or the first failure.
Result<ClusterAssignmentSet> read_cluster_assignments(const platform::Location& path,
                                                      std::span<const GeneProfile> profiles,
                                                      const AnalysisContext& context);

// The same over the text of a JSON cluster table already read (its bytes exactly as they were hashed).
Result<ClusterAssignmentSet> read_cluster_assignments_json_text(std::string_view text,
                                                                std::span<const GeneProfile> profiles,
                                                                const AnalysisContext& context);

}  // namespace tarvix::core
