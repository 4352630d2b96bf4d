/*
 * Gives each kind of project record a plain function over the write_project_records templates,
 * fixing whether the target may be replaced and which context reports progress and carries
 * cancellation. Most calls only forward. The cluster assignments also drive a stage operation, so
 * the order of checks, write and adapter finish matters there.
 */
#include "project/persistence/project_records.hpp"

#include <memory>

namespace tarvix::project {

// This overload lets PlateZSummary meet the ProjectRecordRow concept; the inner call takes the
// flattened row and so resolves to that row's own overload.
void write_record_fields(core::TableFieldSink& sink, const core::PlateZSummary& summary) {
  write_record_fields(sink, core::flatten_plate_z_summary_row(summary));
}

Result<void> write_unmatched_file_records(const platform::Location& target, std::span<const UnmatchedFile> rows) {
  return write_project_records(target, rows, true, core::AnalysisContext{});
}

Result<void> write_manifest_records(const platform::Location& target, std::span<const core::ManifestRecord> rows,
                                    bool replace) {
  return write_project_records(target, rows, replace, core::AnalysisContext{});
}

Result<void> write_gene_map_records(const platform::Location& target, std::span<const core::GeneMapEntry> rows,
                                    const core::AnalysisContext& context) {
  return write_project_records(target, rows, true, context);
}

Result<void> write_cluster_assignment_records(StageOperation& operation, const platform::Location& target,
                                              std::span<const core::ClusterAssignment> rows) {
  TARVIX_TRY(operation.check_operation_cancellation());
  const std::unique_ptr<StageProgressAdapter> adapter = operation.start_analysis_progress_adapter(ProjectStage::compare);
  // The result is held rather than returned at once, so the adapter is finished even when the
  // write failed.
  const Result<void> written = write_project_records(target, rows, true, adapter->analysis_context());
  TARVIX_TRY(adapter->finish());
  // A cancellation seen here is reported although the new file may already be in place, and it
  // hides a write error.
  TARVIX_TRY(operation.check_operation_cancellation());
  return written;
}

Result<void> write_plate_qc_records(const platform::Location& target, std::span<const core::PlateZSummary> summaries,
                                    bool replace, const core::AnalysisContext& context) {
  return write_project_records(target, summaries, replace, context);
}

Result<void> write_threshold_suggestion_records(const platform::Location& target,
                                                RecordRowSource<ThresholdSuggestion>& rows, bool replace) {
  return write_project_records(target, rows, replace, core::AnalysisContext{});
}

Result<void> write_comparison_summary_records(const platform::Location& target,
                                              const std::array<ComparisonSummaryRecord, 2>& rows, bool replace) {
  // The span is spelled out because Row cannot be deduced through an array's conversion to a span.
  return write_project_records(target, std::span<const ComparisonSummaryRecord>(rows), replace,
                               core::AnalysisContext{});
}

}  // namespace tarvix::project
