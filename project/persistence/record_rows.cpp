/*
 * Hands a row to a table sink field by field, so the order of the calls sets the order of the keys
 * and nothing here depends on the file's form. Enumerations go out as the text the core functions
 * give them. The overloads share no state, and the plate QC row is passed on whole to the core
 * writer.
 */
#include "project/persistence/record_rows.hpp"

#include "core/settings/settings_enum.hpp"

namespace tarvix::project {

namespace {

// Writes null instead of skipping the key: a native table takes its columns from its first row, so
// a first row without the value would leave the column out.
void optional_text(core::TableFieldSink& sink, std::string_view key, const std::optional<std::string>& value) {
  if (value) {
    sink.text(key, *value);
  } else {
    sink.null(key);
  }
}

}  // namespace

void write_record_fields(core::TableFieldSink& sink, const UnmatchedFile& row) {
  sink.path("path", row.path.native());
  sink.text("reason", row.reason);
}

void write_record_fields(core::TableFieldSink& sink, const core::ManifestRecord& row) {
  sink.path("path", row.path.native());
  sink.text("condition", row.condition);
  optional_text(sink, "detail", row.detail);
  sink.text("source_plate", row.source_plate);
  sink.text("batch", row.batch);
  sink.text("replicate", row.replicate);
}

void write_record_fields(core::TableFieldSink& sink, const core::GeneMapEntry& row) {
  sink.text("source_plate", row.source_plate);
  sink.unsigned_integer("row", row.row);
  sink.unsigned_integer("column", row.column);
  optional_text(sink, "gene", row.gene);
  sink.text("kind", core::gene_position_kind_text(row.kind));
}

void write_record_fields(core::TableFieldSink& sink, const core::ClusterAssignment& row) {
  sink.text("gene", row.gene);
  sink.text("cluster", row.cluster);
}

void write_record_fields(core::TableFieldSink& sink, const core::PlateQcTableRow& row) {
  core::write_table_fields(sink, row);
}

void write_record_fields(core::TableFieldSink& sink, const ThresholdSuggestion& row) {
  sink.text("metric", core::qc_metric_name(row.metric));
  sink.floating("fraction", row.fraction);
  sink.floating("suggested_threshold", row.suggested_threshold);
  sink.text("direction", core::settings_enum_text(row.direction));
  sink.unsigned_integer("affected_count", row.affected_count);
  // Written as stored, since the row does not carry the number of values it was divided by: 3
  // affected of 12 gives 25.
  sink.floating("affected_percent", row.affected_percent);
}

void write_record_fields(core::TableFieldSink& sink, const ComparisonSummaryRecord& row) {
  sink.text("branch", core::branch_name(row.branch));
  sink.floating("auc", row.auc);
  sink.unsigned_integer("positive_count", row.positive_count);
  sink.unsigned_integer("negative_count", row.negative_count);
  sink.unsigned_integer("seed", row.seed);
  // A curated auc of 0.75 against an original 0.5 gives 0.25; the original branch gets null.
  sink.optional_float("delta_auc", row.delta_auc);
}

}  // namespace tarvix::project
