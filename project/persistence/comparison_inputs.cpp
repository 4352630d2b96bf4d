/*
 * Builds the profiles and cluster map for a comparison and judges whether they can support one.
 * Both loaders match a cluster table against the set's genes and hand the result to the join,
 * which either passes the gene profiles through or relabels each position as a profile of its own.
 * The check runs that same path on stored artifacts, then counts cluster pairs, so it judges the
 * same join that the loaders return.
 */
#include "project/persistence/comparison_inputs.hpp"

#include <limits>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/native/profile_cache.hpp"
#include "platform/project_door.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/stage_currency.hpp"

namespace tarvix::project {
namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// n(n-1) is always even, so the halving is exact: 4 profiles give 4*3/2 = 6 pairs.
std::uint64_t pairs_among(std::uint64_t n) {
  if (n < 2) return 0;
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(n, n - 1, &product)) product = kMaxCount;
  return product / 2;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kMaxCount : sum;
}

}  // namespace

// The byte lengths keep neighbouring texts apart: gene "AB" on plate "P1" starts
// "position-v1:2:AB2:P1:".
std::string position_label(const core::PositionProfile& position) {
  return fmt::format("position-v1:{}:{}{}:{}:{}:{}", position.gene.size(), position.gene, position.source_plate.size(),
                     position.source_plate, position.row, position.column);
}

ComparisonInputs join_comparison_inputs(core::ProfileSet set, core::ClusterAssignmentSet assignments,
                                        CompareMode mode) {
  ComparisonInputs inputs;
  if (mode == CompareMode::averaged) {
    inputs.profiles = std::move(set.genes);
    // Copied, not moved, because the whole assignment set is moved into the result at the end.
    inputs.profile_clusters = assignments.assignments;
  } else {
    inputs.profiles.reserve(set.positions.size());
    for (core::PositionProfile& position : set.positions) {
      std::string label = position_label(position);
      // A position whose gene has no cluster still becomes a profile, but gets no entry in the
      // map. The label is copied here before the push below moves it away.
      if (const auto cluster = assignments.assignments.find(position.gene); cluster != assignments.assignments.end())
        inputs.profile_clusters.insert_or_assign(label, cluster->second);
      inputs.profiles.push_back(core::GeneProfile{std::move(label), std::move(position.values)});
    }
  }
  inputs.assignments = std::move(assignments);
  return inputs;
}

Result<ComparisonInputs> load_cluster_assignments(core::ProfileSet set, const platform::Location& cluster_table,
                                                  CompareMode mode, const core::AnalysisContext& context) {
  // The reader needs the set's genes, so it must run before the set is moved into the join.
  core::ClusterAssignmentSet assignments =
      TARVIX_TRY(core::read_cluster_assignments(cluster_table, set.genes, context));
  return join_comparison_inputs(std::move(set), std::move(assignments), mode);
}

Result<ComparisonInputs> load_cluster_assignments_json_text(core::ProfileSet set, std::string_view cluster_table,
                                                            CompareMode mode, const core::AnalysisContext& context) {
  core::ClusterAssignmentSet assignments =
      TARVIX_TRY(core::read_cluster_assignments_json_text(cluster_table, set.genes, context));
  return join_comparison_inputs(std::move(set), std::move(assignments), mode);
}

ClusterPairCounts count_comparison_cluster_pairs(const ComparisonInputs& inputs) {
  // The views point into the strings of `inputs`, which outlives both local containers.
  std::set<std::string_view> identities;
  for (const core::GeneProfile& profile : inputs.profiles) identities.insert(profile.gene);
  std::map<std::string_view, std::uint64_t> per_cluster;
  for (const auto& [identity, cluster] : inputs.profile_clusters)
    if (identities.contains(identity)) ++per_cluster[cluster];
  ClusterPairCounts counts;
  // Clusters of 3 and 2 profiles give 3 + 1 = 4 same-cluster pairs, out of 5*4/2 = 10 in all.
  for (const auto& [cluster, n] : per_cluster) counts.same_cluster = saturating_add(counts.same_cluster, pairs_among(n));
  counts.all = pairs_among(inputs.profile_clusters.size());
  return counts;
}

Result<void> check_comparison_cluster_pairs(const platform::OpenFolder& root, CompareMode mode) {
  if (!platform::entry_exists(stage_manifest_path(root, ProjectStage::compare), true).value_or(false))
    return {};
  core::ProfileSet set = TARVIX_TRY(core::read_profile_cache(
      registered_artifact_path(root, ArtifactId(ArtifactKind::ProfileCache, Branch::original))));
  const ComparisonInputs inputs = TARVIX_TRY(load_cluster_assignments(
      std::move(set), registered_artifact_path(root, ArtifactKind::ClusterInput), mode, core::AnalysisContext{}));
  const ClusterPairCounts counts = count_comparison_cluster_pairs(inputs);
  // Fewer same-cluster pairs than pairs in all means some pair spans two clusters. Three genes
  // split 2 and 1 pass with 1 of 3; all in one cluster (3 of 3) or each alone (0 of 3) fail.
  if (counts.same_cluster >= 1 && counts.same_cluster < counts.all) return {};
  return std::unexpected(CoreError::insufficient_data(
      "cluster assignments need at least one same-cluster and one different-cluster gene pair"));
}

}  // namespace tarvix::project
