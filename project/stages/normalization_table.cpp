/*
 * Turns plate normalization reports into rows of a branch's registered table: the path comes from
 * the artifact registry, and the shared table writer calls the field function for each report.
 */
#include "project/stages/normalization_table.hpp"

#include "core/native/native_table.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/stages/summary_rows.hpp"

namespace tarvix::project {

// Both sides of the detail branch write that field, so every row has the same ten fields in the
// same order.
void write_normalization_table_fields(core::TableFieldSink& sink, const core::PlateNormalizationReport& report) {
  const core::PlateKey& plate = report.plate;
  sink.text("condition", plate.condition.text);
  if (plate.detail) {
    sink.text("detail", *plate.detail);
  } else {
    sink.null("detail");
  }
  sink.text("source_plate", plate.source_plate.text);
  sink.text("batch", plate.batch.text);
  sink.text("replicate", plate.replicate.text);
  sink.floating("pmm", report.pmm);
  sink.floating("dataset_median", report.dataset_median);
  sink.optional_float("edge_p_value", report.edge_p_value);
  sink.boolean("edge_corrected", report.edge_corrected);
  sink.unsigned_integer("capped_count", report.capped_count);
}

Result<void> write_normalization_table(const platform::OpenFolder& root, core::Branch branch,
                                       std::span<const core::PlateNormalizationReport> reports, bool replace) {
  // The branch is part of the artifact identity, so it selects which registered table is written;
  // `replace` is passed on unchanged to the writer, which decides about an existing file.
  const auto path = registered_artifact_path(root, ArtifactId(ArtifactKind::NormalizationTable, branch));
  // A flag of its own that nothing raises and no listener: the table is written to the end.
  return core::write_table_rows(path, SummaryRows(reports, write_normalization_table_fields), replace,
                                core::AnalysisContext{});
}

}  // namespace tarvix::project
