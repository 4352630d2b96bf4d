// Normalizes one plate: the plate middle mean (PMM) of the central interior values, the edge-effect
// test of the two outermost rows and columns against the interior, scaling of every value towards the
// dataset reference median with line-by-line correction of the edge band when the test finds an
// effect, and the cap at `max_value`. Also the plate geometry the correction uses.
// Thread-safety: a job writes only the plate it is given; the settings, the mask and the reference
// median are read-only, the cancellation flag is read once and the progress reporter locks itself,
// so jobs on different plates may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/domain/dataset.hpp"
#include "core/domain/diagnostic.hpp"
#include "core/domain/event.hpp"
#include "core/settings/normalization_settings.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

struct PlateNormalizationReport {
  PlateKey plate;
  double pmm = 0.0;
  double dataset_median = 0.0;          // the reference median, the same for every plate of a run
  std::optional<double> edge_p_value;   // absent when the test is disabled or undefined
  bool edge_corrected = false;          // p < edge_alpha: the edge band was corrected
  std::uint64_t capped_count = 0;       // values lowered to max_value

  friend bool operator==(const PlateNormalizationReport&, const PlateNormalizationReport&) = default;
};

struct PlateNormalizationOutcome {
  PlateNormalizationReport report;
  // EDGE_TEST_UNDEFINED first when the test failed, then CAPPED_OBSERVATION.
  std::vector<Diagnostic> diagnostics;
};

// Rewrites the plate's values in place. Entries of `mask` that are true (it may be shorter than the
// plate, or empty) turn the normalized value into missing; the plate statistics still see it.
// Advances `progress` by one on success only. On failure the values may be partly rewritten.
Result<PlateNormalizationOutcome> normalize_plate_job(Plate& plate, const std::vector<bool>& mask,
                                                      double reference_median, const NormalizationConfig& settings,
                                                      const CancelFlag& cancel, AnalysisProgress& progress);

// The median of the present values at the given row-major positions; an undefined, zero or
// non-finite median fails, since the line would divide by it. Positions past the values are absent.
Result<double> edge_line_median(std::span<const std::optional<double>> values, std::span<const std::size_t> positions);

// The line that corrects (row, column) under the published precedence: an outermost row, else an
// outermost column, else a second row, else a second column. Absent for an interior position.
std::optional<std::vector<std::size_t>> published_edge_line(std::uint16_t rows, std::uint16_t columns,
                                                            std::uint16_t row, std::uint16_t column);

// Row-major indices of every position of one row (by column) or one column (by row), from 1; a line
// outside the plate has none.
std::vector<std::size_t> row_line_positions(std::uint16_t rows, std::uint16_t columns, std::uint16_t row);
std::vector<std::size_t> column_line_positions(std::uint16_t rows, std::uint16_t columns, std::uint16_t column);

}  // namespace tarvix::core
