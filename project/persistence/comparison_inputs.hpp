// What one branch's profile comparison runs on: the profiles to compare (gene profiles, or one per
// mapped position under the non-averaged mode) with the cluster of each, joined from a saved profile
// set and the project's cluster table; and the deep check that the original branch's profiles with
// the current cluster table still give both a same-cluster and a different-cluster pair.
// Thread-safety: stateless; every call runs on the calling thread. The context's flag may be raised
// from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/gene_profile.hpp"
#include "core/domain/event.hpp"
#include "core/gene_map/cluster_table.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/project_config.hpp"

namespace tarvix::project {

struct ComparisonInputs {
  // Averaged: the set's gene profiles in stored order. Non-averaged: one per position in stored order,
  // named by its position label.
  std::vector<core::GeneProfile> profiles;
  // The cluster table as matched against the set's gene profiles.
  core::ClusterAssignmentSet assignments;
  // Profile identity to cluster, for the profiles whose gene has a cluster.
  core::GeneClusterAssignments profile_clusters;
};

// "position-v1:{gene length}:{gene}{source plate length}:{source plate}:{row}:{column}", lengths in
// bytes: unambiguous whatever the texts hold.
std::string position_label(const core::PositionProfile& position);

// Joins an already matched cluster table to the set, consuming it: its columns and whichever of
// positions and genes the mode leaves unused are dropped.
ComparisonInputs join_comparison_inputs(core::ProfileSet set, core::ClusterAssignmentSet assignments,
                                        CompareMode mode);

// Reads the cluster table at `cluster_table` against the set's gene profiles, then joins. The reader's
// errors come back unchanged; the set is consumed in every case.
Result<ComparisonInputs> load_cluster_assignments(core::ProfileSet set, const std::filesystem::path& cluster_table,
                                                  CompareMode mode, const core::AnalysisContext& context);
// The same over the text of the JSON cluster table, read once by the caller.
Result<ComparisonInputs> load_cluster_assignments_json_text(core::ProfileSet set, std::string_view cluster_table,
                                                            CompareMode mode, const core::AnalysisContext& context);

// Same-cluster pairs and all pairs among the profiles with a cluster; a product too large for 64 bits
// counts as the largest value before it is halved, and sums stop there too.
struct ClusterPairCounts {
  std::uint64_t same_cluster = 0;
  std::uint64_t all = 0;
};
ClusterPairCounts count_comparison_cluster_pairs(const ComparisonInputs& inputs);

// Passes at once while the compare stage has no manifest. Otherwise reads the original branch's
// profile cache and "inputs/clusters.json" under `mode` (never cancelled, no events) and requires at
// least one same-cluster and one different-cluster pair, else InsufficientData "cluster assignments
// need at least one same-cluster and one different-cluster gene pair". Readers' errors come back
// unchanged. Writes nothing.
Result<void> check_comparison_cluster_pairs(const platform::OpenFolder& root, CompareMode mode);

}  // namespace tarvix::project
