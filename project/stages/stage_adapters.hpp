// The stage execution adapters: each runs one long core call of a project stage inside the stage's
// operation (see stage_adapter.hpp for the calling pattern and its error precedence), so that the
// call's progress becomes step events of the named stage and the operation's cancellation stops it.
// The normalize stage's own save runs through the same pattern (normalization_stage.hpp).
// Thread-safety: every member runs on the stage's thread; core calls may use the worker pool.
// Lifetime: arguments are borrowed for the call only. A member that fails has written nothing of its
// own beyond what its core call wrote before failing; the operation's transaction restores the rest.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/domain/gene_profile.hpp"
#include "core/gene_map/cluster_table.hpp"
#include "core/gene_map/gene_map.hpp"
#include "core/native/table_rows.hpp"
#include "core/qc/components.hpp"
#include "core/qc/z_score.hpp"
#include "core/reproducibility/reproducibility_result_file.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/core_error.hpp"
#include "platform/io_stream.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/project_config.hpp"
#include "project/persistence/stage_commit.hpp"
#include "project/persistence/stage_operation.hpp"
#include "project/stages/qc_tables.hpp"

namespace tarvix::project {

// Hashes the original normalized dataset file (its hash becomes the QC's source hash), then runs
// every enabled QC component; events under stage normalize. With `written`, the digest its writer took
// serves instead while the file is still the one written.
Result<core::QcComponentsResult> compute_original_qc_with_progress(
    StageOperation& operation, const platform::Location& dataset_path, const WrittenOutputDigest* written,
    const core::NormalizedDataset& dataset, const core::ZQcConfig& z_qc, const core::PlateQcConfig& plate_qc,
    const core::QcComponentConfig& components);
// The same on the curated dataset with the project's QC settings; events under stage thresholds.
Result<core::QcComponentsResult> compute_curated_qc_with_progress(StageOperation& operation,
                                                                  const platform::Location& dataset_path,
                                                                  const WrittenOutputDigest* written,
                                                                  const core::NormalizedDataset& dataset,
                                                                  const ProjectConfig& config);

// write_qc_tables for the original branch with the threshold suggestions (stage normalize), and for
// the curated branch without them (stage thresholds).
Result<QcTablesWritten> write_original_qc_tables_with_progress(StageOperation& operation,
                                                               const platform::OpenFolder& root,
                                                               const core::QcComponentsResult& result, bool replace);
Result<QcTablesWritten> write_curated_qc_tables_with_progress(StageOperation& operation,
                                                              const platform::OpenFolder& root,
                                                              const core::QcComponentsResult& result, bool replace);

// The detailed Z-score QC of the normalized dataset, for the audit export; stage normalize.
Result<core::ZQcResult> compute_z_audit_with_progress(StageOperation& operation, const core::NormalizedDataset& dataset,
                                                      const core::ZQcConfig& z_qc);
// Writes the audit JSON to `output` (a name in the folder the caller holds) as write_stage_export_with_progress
// does, as the step write_cache of stage normalize.
Result<void> write_z_audit_with_progress(StageOperation& operation, const platform::Location& output,
                                         const std::filesystem::path& shown, const core::ZQcResult& audit,
                                         bool replace, const platform::OpenFolder* recorded_in);

// Writes an export of a stage's command to `target` (a name in the folder the caller holds) by the
// atomic write of every export (an existing file only with `replace`; a kill leaves at most the
// temporary file, recorded in the project `recorded_in` when given and the target lies outside its
// "exports" folder), as the step write_cache of `stage`: `bytes` writes the whole content. Errors at
// the file name `shown`, and each says whether the file took its name there: a cancellation or a
// lost event has the note that the new export stands at `shown`, or that `shown` is as it was.
Result<void> write_stage_export_with_progress(StageOperation& operation, ProjectStage stage,
                                              const platform::Location& target, const std::filesystem::path& shown,
                                              bool replace, const platform::OpenFolder* recorded_in,
                                              const std::function<Result<void>(platform::ByteSink&)>& bytes);

// The error of an export published after its stage's commit, saying that the stage's changes were kept.
CoreError stage_changes_kept(const CoreError& error, ProjectStage stage);
// The same for the stages that committed before the error, in the order they ran: "the normalize and
// score stages' changes were kept". None committed leaves the error as it is.
CoreError stages_changes_kept(const CoreError& error, std::span<const ProjectStage> committed);

// Bootstrap reproducibility of the original, then the curated dataset (the project's reproducibility
// seed), then the scientific statistics of both; stage thresholds. Unless both branches matched at
// least two observations: InsufficientData "no reproducibility replicate pairs were matched", before
// any scientific statistic is computed.
Result<core::ReproducibilityResult> compute_reproducibility_with_progress(StageOperation& operation,
                                                                          const core::NormalizedDataset& original,
                                                                          const core::NormalizedDataset& curated,
                                                                          const ProjectConfig& config);

// Saves the curated normalized dataset with the parent and exclusion-plan hashes the caller gives, as
// the step write_cache of stage thresholds; gives the file's digest, taken as it was written. The
// dataset is lent to the write, not copied, and given back as it was, whatever the outcome.
Result<WrittenOutputDigest> save_curated_dataset_with_progress(StageOperation& operation,
                                                               const platform::Location& path,
                                                               core::NormalizedDataset& dataset,
                                                               const std::string& parent_artifact_hash,
                                                               const std::string& exclusion_plan_hash, bool replace);

// read_cluster_assignments against the saved original profiles; stage compare.
Result<core::ClusterAssignmentSet> read_cluster_assignments_with_progress(StageOperation& operation,
                                                                          const platform::Location& table_path,
                                                                          std::span<const core::GeneProfile> profiles);

// The gene and cluster columns of a cluster table: the first column whose name, trimmed of white
// space, is "gene" (then "cluster") in any ASCII letter case. Schema errors "cluster assignments
// require a gene column" / "cluster assignments require a cluster column".
struct ClusterColumns {
  std::size_t gene;
  std::size_t cluster;
};
Result<ClusterColumns> find_cluster_columns(const std::vector<std::string>& header);

// Reads the rest of an opened cluster table, appending each row's trimmed (gene, cluster) pair to
// `assignments` in table order and each gene to `genes_seen`, as the step read_map_rows of stage
// compare (advanced every 256 rows). Schema errors: "cluster gene and cluster values must be nonempty",
// "duplicate cluster assignment for gene {}" (genes compared exactly after trimming); a row the reader
// cannot deliver is a parse error at `table_path` with the reader's text.
Result<void> collect_cluster_assignments_with_progress(StageOperation& operation, core::TableRowReader& table,
                                                       const std::filesystem::path& table_path, ClusterColumns columns,
                                                       std::set<std::string>& genes_seen,
                                                       std::vector<core::ClusterAssignment>& assignments);

// Writes the gene-map rows to `path` (always replacing it); stage score.
Result<void> write_gene_map_table_with_progress(StageOperation& operation, const platform::Location& path,
                                                std::span<const core::GeneMapEntry> rows);

}  // namespace tarvix::project
