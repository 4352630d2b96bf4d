/*
 * Ties the project stages' long core calls to the operation they run in: a wrapper hands
 * run_with_stage_adapter a callable, which gets an analysis context for progress and cancellation
 * and gives back the core result. Work that reports a single step of its own, such as a save or an
 * export, is nested once more in run_own_analysis_step. Digests taken while a file is written can
 * be handed to the QC wrappers, which then need not read that file again to learn its hash. For
 * cluster tables, the column indices from find_cluster_columns drive the row loop, which fills
 * containers owned by the caller. The error helpers add to a failure what became of the published
 * file or of the committed stages.
 */
#include "project/stages/stage_adapters.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "core/analysis/hashing.hpp"
#include "core/native/dataset_cache.hpp"
#include "core/qc_records/z_audit_json.hpp"
#include "core/reproducibility/replicate_reproducibility.hpp"
#include "core/reproducibility/scientific_reproducibility.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "project/export/export_file.hpp"
#include "project/export/publication_outcome.hpp"
#include "project/persistence/project_records.hpp"
#include "project/persistence/stage_commit.hpp"
#include "project/stages/stage_adapter.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

// The hash of the dataset file: the digest its writer took, while the file is still the one written
// (reported as the same `hash_file` step, all of its bytes at once), else the file hashed.
Result<std::string> dataset_file_hash(const platform::Location& dataset_path, const WrittenOutputDigest* written,
                                      const core::AnalysisContext& context) {
  // The null test has to come first because the other two read through the pointer. A digest noted
  // for another path, or for a file that no longer matches what was written, falls back to reading
  // the whole file.
  if (written == nullptr || written->path.shown() != dataset_path.shown() || !still_as_written(*written))
    return core::hash_file_with_progress(dataset_path, context);
  TARVIX_TRY(core::check_cancelled(context.cancel));
  const std::uint64_t size = written->identity->size;
  // The total is the size noted with the digest, and the single advance covers all of it: a file
  // of 1000 bytes goes from 0 of 1000 straight to 1000 of 1000. Listeners thus see a hash_file
  // step whichever way the hash was obtained.
  core::AnalysisProgress progress(context, core::AnalysisStep::hash_file, core::Progress::count(0, size));
  TARVIX_TRY(core::check_cancelled(context.cancel));
  core::advance_analysis_progress(progress, size);
  core::finish_analysis_progress(progress);
  TARVIX_TRY(core::check_cancelled(context.cancel));
  return written->file_hash;
}

// Hashes the dataset file and runs the QC components with that hash as the source hash.
Result<core::QcComponentsResult> hash_and_run_qc(const platform::Location& dataset_path, const WrittenOutputDigest* written,
                                                 const core::NormalizedDataset& dataset, const core::ZQcConfig& z_qc,
                                                 const core::PlateQcConfig& plate_qc,
                                                 const core::QcComponentConfig& components,
                                                 const core::AnalysisContext& context) {
  // The hash must be complete before the QC starts, since the components take it over as their
  // source hash. A failed or cancelled hash returns here and no component runs. Both parts share
  // one context, so their events belong to one adapter.
  std::string source_hash = TARVIX_TRY(dataset_file_hash(dataset_path, written, context));
  return core::run_qc_components(dataset, z_qc, plate_qc, components, std::move(source_hash), context);
}

// The scan goes from left to right and stops at the first match: for the header "Gene ", "gene" it
// gives 0, and the second column is ignored.
std::optional<std::size_t> find_column(const std::vector<std::string>& header, std::string_view name) {
  for (std::size_t index = 0; index < header.size(); ++index)
    if (platform::equals_ignoring_ascii_case(trim_white_space(header[index]), name)) return index;
  return std::nullopt;
}

// A row shorter than the index gives an empty cell.
std::string_view trimmed_cell(const std::vector<std::string>& row, std::size_t index) {
  // The view points into the row's own string, so it must be copied before that row is released.
  return index < row.size() ? trim_white_space(row[index]) : std::string_view();
}

}  // namespace

Result<core::QcComponentsResult> compute_original_qc_with_progress(
    StageOperation& operation, const platform::Location& dataset_path, const WrittenOutputDigest* written,
    const core::NormalizedDataset& dataset, const core::ZQcConfig& z_qc, const core::PlateQcConfig& plate_qc,
    const core::QcComponentConfig& components) {
  // Capturing by reference is enough because the callable runs and ends within this call.
  return run_with_stage_adapter(operation, ProjectStage::normalize, [&](const core::AnalysisContext& context) {
    return hash_and_run_qc(dataset_path, written, dataset, z_qc, plate_qc, components, context);
  });
}

Result<core::QcComponentsResult> compute_curated_qc_with_progress(StageOperation& operation,
                                                                  const platform::Location& dataset_path,
                                                                  const WrittenOutputDigest* written,
                                                                  const core::NormalizedDataset& dataset,
                                                                  const ProjectConfig& config) {
  return run_with_stage_adapter(operation, ProjectStage::thresholds, [&](const core::AnalysisContext& context) {
    return hash_and_run_qc(dataset_path, written, dataset, config.z_qc, config.plate_qc, config.qc_components, context);
  });
}

Result<QcTablesWritten> write_original_qc_tables_with_progress(StageOperation& operation, const platform::OpenFolder& root,
                                                               const core::QcComponentsResult& result, bool replace) {
  return run_with_stage_adapter(operation, ProjectStage::normalize, [&](const core::AnalysisContext& context) {
    // The flag true asks for the threshold suggestions, which belong to the original branch only.
    return write_qc_tables(root, core::Branch::original, result, true, replace, context);
  });
}

Result<QcTablesWritten> write_curated_qc_tables_with_progress(StageOperation& operation, const platform::OpenFolder& root,
                                                              const core::QcComponentsResult& result, bool replace) {
  return run_with_stage_adapter(operation, ProjectStage::thresholds, [&](const core::AnalysisContext& context) {
    return write_qc_tables(root, core::Branch::curated, result, false, replace, context);
  });
}

Result<core::ZQcResult> compute_z_audit_with_progress(StageOperation& operation, const core::NormalizedDataset& dataset,
                                                      const core::ZQcConfig& z_qc) {
  return run_with_stage_adapter(operation, ProjectStage::normalize, [&](const core::AnalysisContext& context) {
    return core::run_z_score_qc(dataset, z_qc, context);
  });
}

Result<void> write_z_audit_with_progress(StageOperation& operation, const platform::Location& output,
                                         const fs::path& shown, const core::ZQcResult& audit, bool replace,
                                         const platform::OpenFolder* recorded_in) {
  // The audit writer gets `output` as well as the sink, but its bytes go to the sink, which
  // write_export_bytes supplies.
  return write_stage_export_with_progress(
      operation, ProjectStage::normalize, output, shown, replace, recorded_in,
      [&](platform::ByteSink& file) { return core::write_z_qc_audit_json(audit, output, file); });
}

Result<void> write_stage_export_with_progress(StageOperation& operation, ProjectStage stage,
                                              const platform::Location& target, const fs::path& shown, bool replace,
                                              const platform::OpenFolder* recorded_in,
                                              const std::function<Result<void>(platform::ByteSink&)>& bytes) {
  ExportFileOptions options;
  options.existing = replace ? platform::ExistingTarget::replace : platform::ExistingTarget::refuse;
  options.recorded_in = recorded_in;
  // Kept outside the callables so that three outcomes can be told apart afterwards: empty when the
  // write was never reached, an error when the write itself failed, and a success when the file
  // was published, even if a later check fails.
  std::optional<Result<void>> written;
  Result<void> ran = run_with_stage_adapter(operation, stage, [&](const core::AnalysisContext& context) {
    return run_own_analysis_step(context, core::AnalysisStep::write_cache, [&] {
      written = write_export_bytes(target, shown, options, bytes);
      return *written;
    });
  });
  // When the write failed, its own error is preferred to `ran`, which may instead carry an adapter
  // error or a cancellation that ranks higher in run_with_stage_adapter.
  if (ran) return {};
  // The write's own error says whether the file took the target's name; a cancellation or a lost event
  // around it does not, so it is told here.
  if (written && !*written) return std::unexpected(written->error());
  // Here the write either succeeded or did not run. A cancellation raised just after the
  // publication finds `written` set and reports a new export; one caught by the first check finds
  // it empty and reports the target as it was.
  return std::unexpected(
      said_with_publication(ran.error(), shown, written ? AtDestination::new_export : AtDestination::as_it_was));
}

CoreError stage_changes_kept(const CoreError& error, ProjectStage stage) {
  // The one-element span refers to the by-value parameter, which lives until the call returns.
  return stages_changes_kept(error, std::span(&stage, 1));
}

CoreError stages_changes_kept(const CoreError& error, std::span<const ProjectStage> committed) {
  if (committed.empty()) return error;
  std::string names;
  for (std::size_t i = 0; i < committed.size(); ++i) {
    // The separator before the last name depends on the count: two stages give "a and b", three
    // give "a, b, and c". For three, i = 1 adds ", " and i = 2 adds ", and ".
    if (i > 0) names += i + 1 == committed.size() ? (committed.size() > 2 ? ", and " : " and ") : ", ";
    names += project_stage_text(committed[i]);
  }
  // The possessive follows the count as well: one name ends in "stage's", several in "stages'".
  return error.with_note("the " + names + (committed.size() == 1 ? " stage's" : " stages'") + " changes were kept");
}

Result<core::ReproducibilityResult> compute_reproducibility_with_progress(StageOperation& operation,
                                                                          const core::NormalizedDataset& original,
                                                                          const core::NormalizedDataset& curated,
                                                                          const ProjectConfig& config) {
  return run_with_stage_adapter(
      operation, ProjectStage::thresholds,
      [&](const core::AnalysisContext& context) -> Result<core::ReproducibilityResult> {
        const std::uint64_t seed = config.reproducibility_seed;
        // Both branches are computed in one call with the same seed, and their observation counts
        // are judged next.
        auto [before, after] = TARVIX_TRY(core::compute_branch_reproducibility(original, curated, seed, context));
        // One weak branch is enough to fail: 5 observations in the original and 1 in the curated
        // dataset give the error. Stopping here also spares the two scientific computations below.
        if (before.observation_count < 2 || after.observation_count < 2)
          return std::unexpected(CoreError::insufficient_data("no reproducibility replicate pairs were matched"));
        auto scientific_before = TARVIX_TRY(core::compute_scientific_reproducibility(original, context));
        auto scientific_after = TARVIX_TRY(core::compute_scientific_reproducibility(curated, context));
        return core::ReproducibilityResult{std::move(before), std::move(after), std::move(scientific_before),
                                           std::move(scientific_after)};
      });
}

Result<WrittenOutputDigest> save_curated_dataset_with_progress(StageOperation& operation, const platform::Location& path,
                                                               core::NormalizedDataset& dataset,
                                                               const std::string& parent_artifact_hash,
                                                               const std::string& exclusion_plan_hash, bool replace) {
  // The step's work can only return Result<void>, so the digest leaves the nested callables
  // through this variable.
  std::string digest;
  TARVIX_TRY(run_with_stage_adapter(operation, ProjectStage::thresholds, [&](const core::AnalysisContext& context) {
    return run_own_analysis_step(context, core::AnalysisStep::write_cache, [&]() -> Result<void> {
      // The provenance is filled by position: the parent hash is first and the exclusion-plan hash
      // third, with the second and fourth left unset.
      const core::ArtifactProvenance provenance{parent_artifact_hash, std::nullopt, exclusion_plan_hash, std::nullopt};
      core::StoredDataset stored = core::build_normalized_stored_dataset(std::move(dataset), provenance);
      const Result<std::string> written = core::write_hashed_dataset_cache(path, stored, replace);
      // The dataset was moved into `stored` for the write and has to be moved back before the
      // result is tested. If the TARVIX_TRY came first, a failed write would return early and
      // leave the caller with a moved-from dataset. A cancellation before this step leaves the
      // dataset untouched, as nothing was moved yet.
      dataset = std::move(std::get<core::StoredDataset::Normalized>(stored.value).dataset);
      digest = TARVIX_TRY(written);
      return {};
    });
  }));
  // Reached only when the write, the adapter and the closing checks all succeeded. The value
  // returned has the type that compute_curated_qc_with_progress accepts as `written`.
  return note_written_output(path, std::move(digest));
}

Result<core::ClusterAssignmentSet> read_cluster_assignments_with_progress(StageOperation& operation,
                                                                          const platform::Location& table_path,
                                                                          std::span<const core::GeneProfile> profiles) {
  return run_with_stage_adapter(operation, ProjectStage::compare, [&](const core::AnalysisContext& context) {
    return core::read_cluster_assignments(table_path, profiles, context);
  });
}

Result<ClusterColumns> find_cluster_columns(const std::vector<std::string>& header) {
  // The gene column is looked up first, so a header lacking both columns is reported as lacking
  // the gene column.
  const auto gene = find_column(header, "gene");
  if (!gene) return std::unexpected(CoreError::schema("cluster assignments require a gene column"));
  const auto cluster = find_column(header, "cluster");
  if (!cluster) return std::unexpected(CoreError::schema("cluster assignments require a cluster column"));
  return ClusterColumns{*gene, *cluster};
}

Result<void> collect_cluster_assignments_with_progress(StageOperation& operation, core::TableRowReader& table,
                                                       const fs::path& table_path, ClusterColumns columns,
                                                       std::set<std::string>& genes_seen,
                                                       std::vector<core::ClusterAssignment>& assignments) {
  // Rows accepted before a failure or cancellation stay in `genes_seen` and `assignments`; nothing
  // here takes them out again, so a caller must not treat the containers as complete unless the
  // call succeeded.
  const auto collect = [&](const core::AnalysisContext& context) -> Result<void> {
    TARVIX_TRY(core::check_cancelled(context.cancel));
    // The row total is unknown while the table is being read, so the count starts at 0 with no
    // upper bound.
    core::AnalysisProgress progress(context, core::AnalysisStep::read_map_rows, core::Progress::count(0, std::nullopt));
    TARVIX_TRY(core::check_cancelled(context.cancel));
    {
      // The inner scope ends the batch's lifetime before the progress it refers to is finished.
      core::ProgressBatch batch(progress, core::kItemBatchSize);
      while (true) {
        TARVIX_TRY(core::check_cancelled(context.cancel));
        // The reader gives three outcomes: an error, which is rewrapped with the table's path; an
        // empty optional at the end of the table, which ends the loop; or a row.
        auto row = core::next_table_text_row(table);
        if (!row) return std::unexpected(CoreError::parse(table_path.native(), row.error().text()));
        if (!*row) break;
        const std::string_view gene = trimmed_cell(**row, columns.gene);
        const std::string_view cluster = trimmed_cell(**row, columns.cluster);
        // A row too short to reach either column yields an empty cell and is refused here too,
        // rather than being skipped.
        if (gene.empty() || cluster.empty())
          return std::unexpected(CoreError::schema("cluster gene and cluster values must be nonempty"));
        // The insertion doubles as the duplicate test. Genes already in the caller's set count as
        // seen, and case matters: "ABC" and " ABC " collide, while "ABC" and "abc" do not.
        if (!genes_seen.emplace(gene).second)
          return std::unexpected(CoreError::schema("duplicate cluster assignment for gene " + std::string(gene)));
        // The pair is copied into owned strings because both views end with the current row.
        assignments.push_back({std::string(gene), std::string(cluster)});
        core::tick_progress_batch(batch);
      }
    }
    // A cancellation raised after the last row returns here, before the step is reported as
    // finished.
    TARVIX_TRY(core::check_cancelled(context.cancel));
    core::finish_analysis_progress(progress);
    TARVIX_TRY(core::check_cancelled(context.cancel));
    return {};
  };
  return run_with_stage_adapter(operation, ProjectStage::compare, collect);
}

Result<void> write_gene_map_table_with_progress(StageOperation& operation, const platform::Location& path,
                                                std::span<const core::GeneMapEntry> rows) {
  // There is no `replace` argument to pass on, unlike in the other writers here.
  return run_with_stage_adapter(operation, ProjectStage::score, [&](const core::AnalysisContext& context) {
    return write_gene_map_records(path, rows, context);
  });
}

}  // namespace tarvix::project
