/*
 * Scores the gene profiles of the original and the curated branch against one cluster table, and
 * writes each branch's results and a summary of both. The cluster table is read once; each branch
 * then has its profile cache read, joined with the clusters, compared and written before the next
 * begins. Counts, warnings, output paths, digests and input hashes gather over both passes. They
 * are committed together after the summary is written, so an error or a cancellation before that
 * returns without the commit. The gathered warnings and the closing message follow the commit.
 */
#include "project/stages/compare_stage.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/analysis/hashing.hpp"
#include "core/native/profile_cache.hpp"
#include "core/profile/profile_roc.hpp"
#include "platform/paths.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/operation_stage_run.hpp"
#include "project/persistence/plate_list.hpp"
#include "project/persistence/project_records.hpp"
#include "project/persistence/stage_commit.hpp"
#include "project/persistence/comparison_inputs.hpp"
#include "project/runtime/message_path.hpp"
#include "project/stages/comparison_outputs.hpp"
#include "project/stages/stage_adapter.hpp"
#include "project/stages/stage_warnings.hpp"

namespace tarvix::project {

namespace {

namespace fs = std::filesystem;
using core::Branch;

// The order matters: the loop fills the summaries in it, the check after the loop demands it, and
// the difference in AUC is taken as the second less the first.
constexpr std::array<Branch, 2> kBranches = {Branch::original, Branch::curated};

// The few numbers of a branch's result kept until the combined summary is built, since the result
// itself ends with its pass.
struct BranchSummary {
  Branch branch;
  double auc;
  std::uint64_t positive_count;
  std::uint64_t negative_count;
  std::uint64_t seed;
};

// Adds to the counts instead of setting them, so that a call for each branch gives totals over
// both. A pair without a cosine counts as dropped. A warning counts twice over, as a diagnostic
// and as a warning: three diagnostics of which one is a warning add 3 and 1.
void add_result_counts(const core::ProfileRocResult& result, StageCounts& counts, StageWarnings& warnings) {
  for (const core::ProfilePair& pair : result.pairs)
    if (!pair.cosine) ++counts.dropped_observation_count;
  for (const core::Diagnostic& diagnostic : result.diagnostics) {
    ++counts.diagnostic_count;
    if (diagnostic.severity == core::DiagnosticSeverity::warning) ++counts.warning_count;
  }
  warnings.note(result.diagnostics);
}

// Names the metadata of both branches whichever of them gave the warnings, because the warnings
// are gathered over both.
std::string comparison_warning_records_text(const platform::OpenFolder& root) {
  return "all of them are listed under \"diagnostics\" in " +
         canonical_in_message(registered_artifact_path(root, {ArtifactKind::BranchComparisonMetadata, Branch::original})) +
         " and " +
         canonical_in_message(registered_artifact_path(root, {ArtifactKind::BranchComparisonMetadata, Branch::curated}));
}

// Silent when both lists are empty; otherwise a single message gives both sizes, one of which may
// be 0. This warning is sent at once and is not part of the stage's warning count. A failure to
// send it is returned, and ends the stage.
Result<void> report_cluster_coverage(OperationContext& context, Branch branch, const ComparisonInputs& inputs) {
  const auto& ignored = inputs.assignments.ignored_extra_genes;
  const auto& unassigned = inputs.assignments.unassigned_profile_genes;
  if (ignored.empty() && unassigned.empty()) return {};
  return emit_operation_message(
      context, EventSeverity::warning,
      fmt::format("{} cluster coverage: {} ignored extra assignments, {} unassigned profile genes",
                  core::branch_name(branch), ignored.size(), unassigned.size()));
}

// Reads two summaries by index without checking, so the caller must first make sure that both are
// there, original before curated.
std::array<ComparisonSummaryRecord, 2> combined_summary(const std::vector<BranchSummary>& summaries) {
  std::array<ComparisonSummaryRecord, 2> rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const BranchSummary& summary = summaries[i];
    rows[i] = ComparisonSummaryRecord{summary.branch, summary.auc, summary.positive_count, summary.negative_count,
                                      summary.seed, std::nullopt};
  }
  // Only the curated row carries a difference: an AUC of 0.70 for original and 0.75 for curated
  // gives 0.05 there, while the original row keeps none. A negative value means that curated
  // scored lower.
  rows[1].delta_auc = summaries[1].auc - summaries[0].auc;
  return rows;
}

}  // namespace

// A comparison without a positive or a negative pair to score fails however often it runs: what the
// data lacks is said, and kept in the failure's event as beyond mending by an edit of the cluster table
// alone, so that the step is not offered again as the way out.
void note_pairs_lacking(OperationContext& context, const platform::OpenFolder& root,
                        const platform::Location& clusters, std::uint64_t minimum_overlap) {
  const std::string lack = fmt::format(
      "the screen gives no gene pair with a cosine score within a cluster, or none across clusters: a pair is "
      "scored only when both genes have scores under at least {} of the same conditions; measuring the source plates "
      "under more conditions, or a cluster table that pairs genes measured together under that many, would change it",
      minimum_overlap);
  (void)emit_operation_message(context, EventSeverity::error, lack);
  FailedInput input;
  input.file = recorded_input_path(root, clusters).native();
  // The same sentence as in the message above, so the event and the message give one reason.
  input.problem = lack;
  input.beyond_mending = true;
  note_failed_inputs(context, {std::move(input)});
}

// `context` must not be null: it is dereferenced for the messages here.
Result<void> run_compare_stage(const platform::OpenFolder& root, bool replace, const std::shared_ptr<OperationContext>& context,
                               EarlierStages earlier) {
  OperationStageRun operation(context);
  const StageRun run = TARVIX_TRY(begin_stage_run(root, ProjectStage::compare, replace, operation, earlier));
  const ProjectConfig& config = run.config;
  const platform::Location cluster_path = registered_artifact_path(root, ArtifactKind::ClusterInput);
  StageCounts counts;
  StageWarnings warnings;
  std::vector<BranchSummary> summaries;
  std::vector<platform::Location> outputs;
  std::vector<WrittenOutputDigest> written_tables;
  // The memory of one branch's pairs, once written, holds the next branch's.
  std::vector<core::ProfilePair> pair_room;

  // The calls that need an AnalysisContext go through here, so that they all run under the same
  // operation and stage.
  const auto guarded = [&](auto&& call) {
    return run_with_stage_adapter(operation, ProjectStage::compare, std::forward<decltype(call)>(call));
  };
  // Both branches decode these very bytes, so the hash recorded is the hash of what was compared.
  const core::HashedFile clusters = TARVIX_TRY(guarded([&](const core::AnalysisContext& analysis) {
    return core::read_hashed_file_with_progress(cluster_path, analysis);
  }));
  // Every input is recorded by the hash of the bytes compared, stamped as it was read.
  std::vector<core::ManifestInputDigest> decoded{{cluster_path.shown(), clusters.sha256, clusters.opened}};

  for (const Branch branch : kBranches) {
    const std::string name(core::branch_name(branch));
    TARVIX_TRY(operation.check_operation_cancellation());
    TARVIX_TRY(
        operation.emit_step_event_unless_cancelled(ProjectStage::compare, "compare_" + name, "comparing " + name + " profiles"));
    const platform::Location cache = registered_artifact_path(root, ArtifactId(ArtifactKind::ProfileCache, branch));
    TARVIX_TRY(operation.check_operation_cancellation());
    ComparisonInputs inputs =
        TARVIX_TRY(guarded([&](const core::AnalysisContext& analysis) -> Result<ComparisonInputs> {
          // Averaged profiles compare the genes alone, whose memory does not grow with the plates.
          core::HashedProfileSet read =
              TARVIX_TRY(config.comparison_mode == CompareMode::averaged
                             ? core::read_hashed_profile_cache_genes_with_progress(cache, analysis)
                             : core::read_hashed_profile_cache_with_progress(cache, analysis));
          // The hash and the profile set are separate members, so moving the hash out leaves the
          // set whole for the next line. After both passes the list holds three inputs: the
          // cluster table and two caches.
          decoded.push_back({cache.shown(), std::move(read.file_hash), read.opened});
          return load_cluster_assignments_json_text(std::move(read.set), clusters.bytes, config.comparison_mode,
                                                    analysis);
        }));
    TARVIX_TRY(report_cluster_coverage(*context, branch, inputs));
    // The configuration does not change between passes, so a mismatch is met in the first one,
    // before any comparison is computed or output written.
    if (config.comparison.profile != config.profile)
      return std::unexpected(CoreError::invalid_configuration("comparison profile differs from project profile"));

    // The result is kept with its error, not unwrapped at once, so that the kind of failure can be
    // looked at first. `pair_room` is given away here and must be filled again before the next
    // pass can reuse it.
    auto compared = guarded([&](const core::AnalysisContext& analysis) {
      return core::compute_profile_roc(inputs.profiles, inputs.profile_clusters, config.comparison, analysis,
                                       std::move(pair_room));
    });
    // This only adds an explanation for the user; the error itself is still returned by the line
    // that unwraps the result.
    if (!compared && compared.error().kind() == ErrorKind::InsufficientData)
      note_pairs_lacking(*context, root, cluster_path, config.comparison.minimum_overlap);
    core::ProfileRocResult result = TARVIX_TRY(std::move(compared));
    // Profiles and clusters are not needed once compared, and are emptied before the writing
    // starts. `inputs.assignments` has to stay, because the outputs take its two gene lists.
    inputs.profiles = {};
    inputs.profile_clusters = {};
    add_result_counts(result, counts, warnings);
    summaries.push_back(BranchSummary{branch, result.auc, result.positive_count, result.negative_count, result.seed});

    const auto written = TARVIX_TRY(guarded([&](const core::AnalysisContext& analysis) {
      return write_comparison_outputs(root, branch, result, inputs.assignments.ignored_extra_genes,
                                      inputs.assignments.unassigned_profile_genes, config, clusters.sha256, replace,
                                      analysis);
    }));
    // Must come after the counting and the writing, which still use the result: the move takes the
    // pairs out of it.
    pair_room = std::move(result.pairs);
    outputs.insert(outputs.end(), written.paths.begin(), written.paths.end());
    written_tables.insert(written_tables.end(), written.digests.begin(), written.digests.end());
  }

  // Guards the indexing in combined_summary and the sign of its difference: a changed branch list
  // ends in an error here instead of a wrong summary.
  if (summaries.size() != 2 || summaries[0].branch != Branch::original || summaries[1].branch != Branch::curated)
    return std::unexpected(CoreError::internal_invariant("comparison must produce original and curated summaries"));
  const platform::Location summary_path = registered_artifact_path(root, ArtifactKind::ComparisonSummary);
  TARVIX_TRY(write_comparison_summary_records(summary_path, combined_summary(summaries), replace));
  outputs.push_back(summary_path);
  // The last point at which a cancellation stops the stage before its commit.
  TARVIX_TRY(operation.check_operation_cancellation());

  TARVIX_TRY(commit_stage_outputs(run, config, {}, outputs, counts, decoded, {}, written_tables));
  // The commit is already made here, so a failure to send these messages returns an error but does
  // not take it back.
  TARVIX_TRY(warnings.emit(*context, comparison_warning_records_text(root)));
  // The undefined pairs are those without a cosine, summed over both branches.
  return emit_operation_info_message(
      *context, fmt::format("comparison complete: {} ({} diagnostics, {} warnings, {} undefined pairs)",
                            canonical_in_message(summary_path), counts.diagnostic_count, counts.warning_count,
                            counts.dropped_observation_count));
}

}  // namespace tarvix::project
