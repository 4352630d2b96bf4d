/*
 * Turns a plate's Z-score summary into one flat table row and passes the row's cells to a table
 * sink. Flattening comes first: the key's texts are borrowed as views, the counts are copied, and
 * an assessment, when present, becomes its own group with its reasons rendered to text. Writing
 * then only tests which optional parts the row holds, so the choice of columns is made while
 * flattening.
 */
#include "core/qc_records/plate_qc_table.hpp"

namespace tarvix::core {

std::string render_not_assessed_reasons(const std::map<ZNotAssessedReason, std::uint64_t>& reasons) {
  std::string text;
  for (const auto& [reason, count] : reasons) {
    // The text is empty only before the first part, so the separator lands between parts and never
    // at either end.
    if (!text.empty()) text += "; ";
    text += z_not_assessed_reason_label(reason);
    text += ": ";
    text += std::to_string(count);
  }
  return text;
}

PlateQcTableRow flatten_plate_z_summary_row(const PlateZSummary& summary) {
  PlateQcTableRow row;
  row.condition = summary.plate.condition.text;
  // Both branches are views, so the result points into the summary's own text; a temporary string
  // here would leave the row with a dangling view. An absent detail and an empty one give the same
  // cell.
  row.detail = summary.plate.detail ? std::string_view(*summary.plate.detail) : std::string_view();
  row.source_plate = summary.plate.source_plate.text;
  row.batch = summary.plate.batch.text;
  row.replicate = summary.plate.replicate.text;
  row.expected = summary.expected;
  row.missing = summary.missing;
  row.smaller = summary.smaller;
  row.bigger = summary.bigger;
  row.percent_normal = summary.percent_normal;
  // The normal count goes to one place only: to `normal` here, or to `no_outlier_detected` below
  // when there is an assessment. Filling both would write the same count under two columns.
  if (!summary.assessment) {
    row.normal = summary.normal;
    return row;
  }
  const ZAssessmentSummary& assessment = *summary.assessment;
  row.assessment = ZAssessmentCells{
      .assessed = assessment.assessed,
      .not_assessed = assessment.not_assessed,
      .no_outlier_detected = summary.normal,
      .percent_outliers = assessment.percent_outliers,
      .qc_coverage_percent = assessment.coverage_percent,
      .minimum_z_coverage_percent = assessment.minimum_coverage_percent,
      .qc_incomplete = assessment.qc_incomplete,
      .not_assessed_reasons = render_not_assessed_reasons(assessment.not_assessed_reasons),
      .duplicate_positions = assessment.duplicate_positions,
      .mean_duplicate_absolute_difference = assessment.mean_duplicate_absolute_difference,
  };
  return row;
}

void write_z_assessment_fields(TableFieldSink& sink, const ZAssessmentCells& cells) {
  sink.unsigned_integer("assessed", cells.assessed);
  sink.unsigned_integer("not_assessed", cells.not_assessed);
  sink.unsigned_integer("no_outlier_detected", cells.no_outlier_detected);
  sink.optional_float("percent_outliers", cells.percent_outliers);
  sink.floating("qc_coverage_percent", cells.qc_coverage_percent);
  sink.unsigned_integer("minimum_z_coverage_percent", cells.minimum_z_coverage_percent);
  sink.boolean("qc_incomplete", cells.qc_incomplete);
  sink.text("not_assessed_reasons", cells.not_assessed_reasons);
  sink.unsigned_integer("duplicate_positions", cells.duplicate_positions);
  sink.optional_float("mean_duplicate_absolute_difference", cells.mean_duplicate_absolute_difference);
}

void write_table_fields(TableFieldSink& sink, const PlateQcTableRow& row) {
  sink.text("condition", row.condition);
  sink.text("detail", row.detail);
  sink.text("source_plate", row.source_plate);
  sink.text("batch", row.batch);
  sink.text("replicate", row.replicate);
  sink.unsigned_integer("expected", row.expected);
  sink.unsigned_integer("missing", row.missing);
  sink.unsigned_integer("smaller", row.smaller);
  sink.unsigned_integer("bigger", row.bigger);
  if (row.normal) sink.unsigned_integer("normal", *row.normal);
  if (row.percent_normal) sink.floating("percent_normal", *row.percent_normal);
  if (row.assessment) write_z_assessment_fields(sink, *row.assessment);
}

}  // namespace tarvix::core
