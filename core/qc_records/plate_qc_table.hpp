// The rows of the per-plate QC table: one flat row per Z-score QC plate summary (the plate key's
// texts, its counts and, when the plate was assessed, the ten assessment cells with the unassessed
// counts rendered as one readable text), written by the native table writer as a native table (rows
// after the first as indefinite-length maps) or a JSON array.
// Thread-safety: stateless; a row borrows the summary's texts and lives while the summary does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/native/native_table.hpp"
#include "core/qc/z_score.hpp"

namespace tarvix::core {

// The assessment group of a row, in column order.
struct ZAssessmentCells {
  std::uint64_t assessed = 0;
  std::uint64_t not_assessed = 0;
  std::uint64_t no_outlier_detected = 0;  // the plate's normal count
  std::optional<double> percent_outliers;
  double qc_coverage_percent = 0.0;
  std::uint8_t minimum_z_coverage_percent = 100;
  bool qc_incomplete = false;
  std::string not_assessed_reasons;  // rendered by render_not_assessed_reasons
  std::uint64_t duplicate_positions = 0;
  std::optional<double> mean_duplicate_absolute_difference;

  friend bool operator==(const ZAssessmentCells&, const ZAssessmentCells&) = default;
};

struct PlateQcTableRow {
  std::string_view condition;
  std::string_view detail;  // empty when the key has no detail
  std::string_view source_plate;
  std::string_view batch;
  std::string_view replicate;
  std::uint64_t expected = 0;
  std::uint64_t missing = 0;
  std::uint64_t smaller = 0;
  std::uint64_t bigger = 0;
  std::optional<std::uint64_t> normal;  // only for a plate without an assessment
  std::optional<double> percent_normal;
  std::optional<ZAssessmentCells> assessment;

  friend bool operator==(const PlateQcTableRow&, const PlateQcTableRow&) = default;
};

// "Insufficient replication: 3; Group skipped because a replicate is missing: 1": one part per reason
// present, in declaration order; the empty text for no reasons.
std::string render_not_assessed_reasons(const std::map<ZNotAssessedReason, std::uint64_t>& reasons);

PlateQcTableRow flatten_plate_z_summary_row(const PlateZSummary& summary);
PlateQcTableRow flatten_plate_z_summary_row(const PlateZSummary&& summary) = delete;  // the row borrows

// The ten assessment cells in column order; the two optional floats are null when absent, never left
// out, and the reasons text is written even when empty.
void write_z_assessment_fields(TableFieldSink& sink, const ZAssessmentCells& cells);

// The plate's texts and counts, normal or percent_normal only when set, then the assessment cells
// when the plate has them.
void write_table_fields(TableFieldSink& sink, const PlateQcTableRow& row);

template <>
inline constexpr bool kIndefiniteLaterTableRows<PlateQcTableRow> = true;

}  // namespace tarvix::core
