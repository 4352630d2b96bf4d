/*
 * Turns one plate's raw values into normalized ones. The job splits the values into interior and
 * edge band, takes the PMM from the interior, tests the edge against it, and only then lets
 * scale_plate_values write to the plate, so the statistics before it come from unscaled values.
 * The flag historical_edge_test selects one of two numeric paths throughout: plain sum,
 * rank_sum_test and a two-step edge correction, or compensated mean, Mann-Whitney test and a
 * single edge factor. Failures travel up through TARVIX_TRY, so the first one ends the job. The
 * line functions at the end supply the row-major positions whose medians correct the edge band.
 */
#include "core/normalize/plate_normalization.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>
#include <utility>

#include "core/analysis/numeric.hpp"
#include "core/analysis/rank.hpp"

namespace tarvix::core {
namespace {

// The accepted sizes guarantee that the two-deep bands on opposite sides do not meet: the smallest
// plate, 8x12, still keeps 4 x 8 = 32 interior positions. split_regions and the line slots rely on
// this.
bool is_supported_size(PlateDimensions dimensions) {
  constexpr std::array<PlateDimensions, 3> supported = {PlateDimensions{8, 12}, PlateDimensions{16, 24},
                                                        PlateDimensions{32, 48}};
  return std::find(supported.begin(), supported.end(), dimensions) != supported.end();
}

// Positions are counted from 1; int arithmetic keeps R - 1 meaningful for any size.
bool in_row_band(int rows, int row) { return row <= 2 || row >= rows - 1; }
// With 12 columns the band is 1, 2, 11 and 12. A position belongs to the edge when either this
// test or the row test holds.
bool in_column_band(int columns, int column) { return column <= 2 || column >= columns - 1; }

// Names one whole row or column by its number from 1; the default 0 is no valid line.
struct EdgeLine {
  bool is_row = true;
  std::uint16_t number = 0;
};

// The order of the four tests is the precedence. On an 8x12 plate (1, 1) takes row 1, (2, 1) takes
// column 1 because the outermost column is asked before the second row, and (2, 2) takes row 2.
// The result is empty exactly when the position is in neither band, which is why callers that have
// checked the bands dereference it directly.
std::optional<EdgeLine> published_line(int rows, int columns, std::uint16_t row, std::uint16_t column) {
  if (row == 1 || row == rows) return EdgeLine{true, row};
  if (column == 1 || column == columns) return EdgeLine{false, column};
  if (row == 2 || row == rows - 1) return EdgeLine{true, row};
  if (column == 2 || column == columns - 1) return EdgeLine{false, column};
  return std::nullopt;
}

// The medians of the eight correction lines, each taken once from the values as they were before
// scaling and kept with its failure, so a plate fails at the first position whose line fails.
class EdgeLineMedians {
 public:
  // Keeps a view, not a copy: the values passed in must outlive this object and stay unchanged
  // while medians are still being taken.
  EdgeLineMedians(std::span<const std::optional<double>> original, PlateDimensions dimensions)
      : original_(original), dimensions_(dimensions) {}

  // Works on demand, so a line is evaluated only when a position needs it. A line whose positions
  // are all missing or masked is never asked for and cannot fail the plate.
  Result<double> of(EdgeLine line) {
    auto& slot = slots_[slot_of(line)];
    // This tests whether the slot has been filled, not whether the median succeeded; a stored
    // failure is returned again without recomputing.
    if (!slot) {
      const auto positions = line.is_row ? row_line_positions(dimensions_.rows, dimensions_.columns, line.number)
                                         : column_line_positions(dimensions_.rows, dimensions_.columns, line.number);
      slot = edge_line_median(original_, positions);
    }
    return *slot;
  }

 private:
  // Lines 1, 2, last - 1 and last of the rows, then of the columns.
  std::size_t slot_of(EdgeLine line) const {
    const int count = line.is_row ? dimensions_.rows : dimensions_.columns;
    // Column 11 of 12 gets side 2 and so slot 6. A number outside the band would fall through to
    // side 3 and share the slot of the last line, so only band lines may be asked for.
    const std::size_t side = line.number == 1 ? 0 : line.number == 2 ? 1 : line.number == count - 1 ? 2 : 3;
    return (line.is_row ? 0 : 4) + side;
  }

  std::span<const std::optional<double>> original_;
  PlateDimensions dimensions_;
  // An empty optional means not asked yet; the Result inside holds the median or the error.
  std::array<std::optional<Result<double>>, 8> slots_;
};

// Each region is held twice, in row-major order: once with its gaps, as rank_sum_test takes it,
// and once with the present values alone for the PMM and the sorted rank test.
struct PlateRegions {
  std::vector<std::optional<double>> interior;
  std::vector<double> interior_present;
  std::vector<std::optional<double>> edge;
  std::vector<double> edge_present;
};

PlateRegions split_regions(const Plate& plate) {
  const int rows = plate.dimensions.rows;
  const int columns = plate.dimensions.columns;
  PlateRegions regions;
  // Needs more than four rows and columns, which the size check in normalize_plate_job ensures. An
  // 8x12 plate gives 32 interior and 64 edge positions.
  regions.interior.reserve(static_cast<std::size_t>((rows - 4) * (columns - 4)));
  regions.edge.reserve(plate.values.size() - regions.interior.capacity());
  std::size_t index = 0;
  for (int row = 1; row <= rows; ++row) {
    for (int column = 1; column <= columns; ++column, ++index) {
      const auto& value = plate.values[index];
      const bool edge = in_row_band(rows, row) || in_column_band(columns, column);
      (edge ? regions.edge : regions.interior).push_back(value);
      if (value) (edge ? regions.edge_present : regions.interior_present).push_back(*value);
    }
  }
  return regions;
}

// Adds from left to right without compensation, so the order of the values can affect the last
// bits. A sum that overflows to infinity is caught by the check after the division. The caller
// guarantees a non-empty list.
Result<double> plain_mean(std::span<const double> values) {
  double sum = 0.0;
  for (const double value : values) {
    if (!std::isfinite(value)) return std::unexpected(CoreError::undefined_statistic("PMM is not representable"));
    sum += value;
  }
  const double mean = sum / static_cast<double>(values.size());
  if (!std::isfinite(mean)) return std::unexpected(CoreError::undefined_statistic("PMM is not representable"));
  return mean;
}

// The present values of both regions sorted in the total order, for the rank test; both empty when
// the rank test does not run.
struct SortedRegions {
  std::vector<double> interior;
  std::vector<double> edge;
};

// Sorts copies, because plate_middle_mean still walks the interior in its plate order. The two
// work buffers are handed to both sorts so that their storage can be reused.
SortedRegions sorted_regions(const PlateRegions& regions) {
  SortedRegions sorted{regions.interior_present, regions.edge_present};
  std::vector<std::int64_t> keys;
  std::vector<std::int64_t> scratch;
  radix_sort_total_order(sorted.interior, keys, scratch);
  radix_sort_total_order(sorted.edge, keys, scratch);
  return sorted;
}

// The 40th and 60th percentiles of the interior; read off its sorted values when the rank test has
// sorted them, which gives the same order statistics as selecting them.
std::pair<double, double> middle_window_bounds(std::span<const double> interior_present,
                                               std::span<const double> sorted_interior) {
  // The sorted list is empty when the rank test does not run, while the caller has already
  // required at least two interior values, so equal sizes mean the sorted copy is there. That
  // requirement is also what the unchecked dereferences below rely on.
  if (sorted_interior.size() == interior_present.size())
    return {*quantile_linear_of_sorted(sorted_interior, 0.4), *quantile_linear_of_sorted(sorted_interior, 0.6)};
  return *quantile_pair_linear(interior_present, 0.4, 0.6);
}

// The mean of the interior values between the 40th and 60th percentiles, bounds included.
Result<double> plate_middle_mean(const Plate& plate, std::span<const double> interior_present,
                                 std::span<const double> sorted_interior, bool plain_sum) {
  if (interior_present.size() < 2)
    return std::unexpected(CoreError::insufficient_data(
        fmt::format("plate {} has fewer than two valid interior values", debug_plate_key(plate.key))));
  // The bounds may come from the sorted copy, but the window is filled from the unsorted values,
  // so the order of summation is the same whichever way the bounds were found. With bounds 4.6 and
  // 6.4, the values 5 and 6 remain and the PMM is 5.5.
  const auto [low, high] = middle_window_bounds(interior_present, sorted_interior);
  std::vector<double> window;
  for (const double value : interior_present)
    if (low <= value && value <= high) window.push_back(value);
  // Enough interior values do not ensure a usable window: if interpolation puts both bounds
  // strictly between the only two values, nothing is left to average.
  if (window.size() < 2)
    return std::unexpected(CoreError::insufficient_data("PMM trimmed interior contains fewer than two values"));

  double pmm = 0.0;
  if (plain_sum) {
    pmm = TARVIX_TRY(plain_mean(window));
  } else {
    const auto mean = compensated_mean(window);
    if (!mean) return std::unexpected(CoreError::undefined_statistic("PMM is not representable"));
    pmm = *mean;
  }
  // The PMM becomes a divisor in the job, so zero has to stop here. A negative PMM is accepted.
  if (pmm == 0.0 || !std::isfinite(pmm))
    return std::unexpected(CoreError::undefined_statistic("PMM is zero or non-finite"));
  return pmm;
}

// Two short sorts rank the regions faster than one sort of their pooled values.
Result<double> mann_whitney_p_value(const SortedRegions& sorted, AnalysisProfile profile) {
  // Both lists must already be sorted. They are, because this path is reached under the same
  // conditions as rank_test_runs in normalize_plate_job: the test is enabled and is not the
  // historical one.
  const auto result =
      mann_whitney_u_test_of_sorted(sorted.interior, sorted.edge, profile, scientific_edge_test_exact_limit, true);
  if (!result) return std::unexpected(result.error());
  return result->p_value;
}

// The default value stands both for a disabled test and for an undefined one that the settings
// tolerate; the warning alone tells them apart.
struct EdgeTestOutcome {
  std::optional<double> p_value;
  bool edge_effect = false;
};

// Runs the profile's edge test. An undefined test leaves a warning and, unless the settings say to
// fail, no p value and no correction.
Result<EdgeTestOutcome> run_edge_test(const Plate& plate, const PlateRegions& regions, const SortedRegions& sorted,
                                      const NormalizationConfig& settings, bool historical_test,
                                      std::vector<Diagnostic>& diagnostics) {
  if (settings.edge_effect_method == EdgeEffectMethod::disabled_no_correction) return EdgeTestOutcome{};
  const Result<double> p_value = historical_test ? rank_sum_test(regions.interior, regions.edge)
                                                 : mann_whitney_p_value(sorted, settings.profile);
  // The comparison is strict: with edge_alpha at 0.05, a p value of exactly 0.05 leaves the edge
  // uncorrected.
  if (p_value) return EdgeTestOutcome{*p_value, *p_value < settings.edge_alpha};

  diagnostics.push_back(Diagnostic{DiagnosticCode::EDGE_TEST_UNDEFINED, DiagnosticSeverity::warning,
                                   display_core_error(p_value.error()), std::nullopt, plate.key, std::nullopt});
  // Under the fail policy the warning just added is lost together with the job's unfinished
  // outcome, so the returned error has to carry the reason.
  if (settings.undefined_edge == UndefinedEdgePolicy::fail) return std::unexpected(p_value.error());
  return EdgeTestOutcome{};
}

// The factor of an edge-band position under a scientific profile.
Result<double> scientific_edge_factor(EdgeLineMedians& medians, EdgeIntersection rule, double reference_median,
                                      PlateDimensions dimensions, std::uint16_t row, std::uint16_t column) {
  const int rows = dimensions.rows;
  const int columns = dimensions.columns;
  // Only called for positions in an edge band, so published_line has a value here.
  if (rule == EdgeIntersection::published_precedence)
    return reference_median / TARVIX_TRY(medians.of(*published_line(rows, columns, row, column)));

  const bool row_band = in_row_band(rows, row);
  const bool column_band = in_column_band(columns, column);
  // Outside the column band, an edge position must lie in the row band, and the other way round on
  // the next line.
  if (!column_band) return reference_median / TARVIX_TRY(medians.of(EdgeLine{true, row}));
  if (!row_band) return reference_median / TARVIX_TRY(medians.of(EdgeLine{false, column}));

  // A corner block takes both medians, row first, even when only one of them is used.
  const double row_factor = reference_median / TARVIX_TRY(medians.of(EdgeLine{true, row}));
  const double column_factor = reference_median / TARVIX_TRY(medians.of(EdgeLine{false, column}));
  // On an 8x12 plate (2, 12) is one step from the nearest outer row and none from the outer
  // column, so the column factor applies. At (2, 2) the distances tie and the row factor wins.
  if (rule == EdgeIntersection::nearest_boundary) {
    const int row_distance = std::min(row - 1, rows - row);
    const int column_distance = std::min(column - 1, columns - column);
    return column_distance < row_distance ? column_factor : row_factor;
  }
  // Two negative factors would have a positive product, yet they are refused too, since each root
  // is taken by itself.
  if (row_factor < 0.0 || column_factor < 0.0)
    return std::unexpected(CoreError::undefined_statistic("geometric edge blend received a negative factor"));
  // Taking the roots first keeps the product of two very large or very small factors from
  // overflowing or underflowing. Factors 4 and 0.25 give 2 x 0.5 = 1.
  return std::sqrt(row_factor) * std::sqrt(column_factor);
}

// The plain factor is reference_median / pmm and serves the interior, or the whole plate without
// an edge effect. In the edge band, the historical path also uses pmm, while the other path uses
// reference_median and no PMM.
struct ScalingInputs {
  double reference_median;
  double pmm;
  double plain_factor;
  bool edge_effect;
  bool historical;
  EdgeIntersection edge_intersection;
  std::optional<double> max_value;
};

// Scales every value of the plate in row-major order; returns how many were capped.
Result<std::uint64_t> scale_plate_values(Plate& plate, const std::vector<bool>& mask, const ScalingInputs& inputs) {
  // Line medians come from the values before any of them is scaled or masked.
  std::vector<std::optional<double>> original;
  // The loop below overwrites the plate while medians are still being taken: under the published
  // precedence, column 1 is first needed at (2, 1), when (1, 1) is already scaled. Without an edge
  // effect no median is asked for, so the copy is spared and the view stays empty.
  if (inputs.edge_effect) original = plate.values;
  EdgeLineMedians medians(original, plate.dimensions);

  const int rows = plate.dimensions.rows;
  const int columns = plate.dimensions.columns;
  std::uint64_t capped = 0;
  std::size_t index = 0;
  for (int row = 1; row <= rows; ++row) {
    for (int column = 1; column <= columns; ++column, ++index) {
      auto& value = plate.values[index];
      // Masked entries are skipped before any factor is worked out, so they cannot trigger a line
      // failure. An empty mask hides nothing.
      if (index < mask.size() && mask[index]) {
        value.reset();
        continue;
      }
      if (!value) continue;
      const double v = *value;
      double scaled = 0.0;
      if (!inputs.edge_effect || !(in_row_band(rows, row) || in_column_band(columns, column))) {
        scaled = v * inputs.plain_factor;
      } else if (inputs.historical) {
        const auto line = *published_line(rows, columns, static_cast<std::uint16_t>(row),
                                          static_cast<std::uint16_t>(column));
        // With v = 20, PMM 50, line median 25 and reference 100, the first step gives 20 x 2 = 40
        // and the second 40 x 2 = 80, arithmetically the same as 20 x 100 / 25.
        const double line_median = TARVIX_TRY(medians.of(line));
        // Two steps in this order: folding them into one factor changes the last bits.
        scaled = (v * (inputs.pmm / line_median)) * inputs.plain_factor;
      } else {
        scaled = v * TARVIX_TRY(scientific_edge_factor(medians, inputs.edge_intersection, inputs.reference_median,
                                                       plate.dimensions, static_cast<std::uint16_t>(row),
                                                       static_cast<std::uint16_t>(column)));
      }
      // Checked before the cap, which would otherwise turn positive infinity into an ordinary
      // max_value.
      if (!std::isfinite(scaled))
        return std::unexpected(CoreError::undefined_statistic("normalization produced a non-finite value"));
      // With a cap of 10, a value of 12 becomes 10 and is counted, while exactly 10 is left alone
      // and not counted.
      if (inputs.max_value && scaled > *inputs.max_value) {
        scaled = *inputs.max_value;
        ++capped;
      }
      value = scaled;
    }
  }
  return capped;
}

}  // namespace

// Takes its measurements first and writes last, so a failure before scale_plate_values leaves the
// plate unchanged.
Result<PlateNormalizationOutcome> normalize_plate_job(Plate& plate, const std::vector<bool>& mask,
                                                      double reference_median, const NormalizationConfig& settings,
                                                      const CancelFlag& cancel, AnalysisProgress& progress) {
  TARVIX_TRY(check_cancelled(cancel));
  if (!is_supported_size(plate.dimensions))
    return std::unexpected(CoreError::coordinate(
        fmt::format("unsupported dimensions {}x{}", plate.dimensions.rows, plate.dimensions.columns)));
  // split_regions and scale_plate_values index the values with a running counter and no bounds
  // check, so the size must match exactly.
  if (plate.values.size() != plate.dimensions.positions())
    return std::unexpected(CoreError::internal_invariant(
        fmt::format("plate {} does not hold one value per position", debug_plate_key(plate.key))));

  const NormalizationConventions conventions = resolve_normalization_conventions(settings);
  const PlateRegions regions = split_regions(plate);
  const bool rank_test_runs = settings.edge_effect_method != EdgeEffectMethod::disabled_no_correction &&
                              !conventions.historical_edge_test;
  // Sorting is done ahead of the PMM because both the percentile bounds and the rank test can use
  // the sorted interior.
  const SortedRegions sorted = rank_test_runs ? sorted_regions(regions) : SortedRegions{};
  // The historical flag doubles as the choice of the plain sum. A PMM failure ends the job before
  // the edge test runs.
  const double pmm = TARVIX_TRY(
      plate_middle_mean(plate, regions.interior_present, sorted.interior, conventions.historical_edge_test));

  PlateNormalizationOutcome outcome;
  const EdgeTestOutcome edge = TARVIX_TRY(
      run_edge_test(plate, regions, sorted, settings, conventions.historical_edge_test, outcome.diagnostics));

  // The compatible profile's conventions pin the published precedence whatever the settings say.
  const ScalingInputs inputs{reference_median,
                             pmm,
                             reference_median / pmm,
                             edge.edge_effect,
                             conventions.historical_edge_test,
                             conventions.edge_intersection,
                             settings.max_value};
  const std::uint64_t capped = TARVIX_TRY(scale_plate_values(plate, mask, inputs));

  if (capped > 0)
    outcome.diagnostics.push_back(Diagnostic{DiagnosticCode::CAPPED_OBSERVATION, DiagnosticSeverity::info,
                                             fmt::format("capped {} normalized observations", capped), std::nullopt,
                                             plate.key, std::nullopt});
  outcome.report = PlateNormalizationReport{plate.key, pmm, reference_median, edge.p_value, edge.edge_effect, capped};
  advance_analysis_progress(progress, 1);
  return outcome;
}

// Missing values are dropped rather than counted as zero: 3, missing and 5 have the median 4.
Result<double> edge_line_median(std::span<const std::optional<double>> values, std::span<const std::size_t> positions) {
  std::vector<double> present;
  present.reserve(positions.size());
  for (const std::size_t position : positions)
    if (position < values.size() && values[position]) present.push_back(*values[position]);
  const auto median = quantile_linear(present, 0.5);
  if (!median) return std::unexpected(CoreError::undefined_statistic("edge line median is undefined"));
  if (*median == 0.0 || !std::isfinite(*median))
    return std::unexpected(CoreError::undefined_statistic("edge line median is zero or non-finite"));
  return *median;
}

std::optional<std::vector<std::size_t>> published_edge_line(std::uint16_t rows, std::uint16_t columns,
                                                            std::uint16_t row, std::uint16_t column) {
  // published_line does not check its input; row 0 with column 1, for instance, would be given
  // column 1.
  if (row == 0 || column == 0 || row > rows || column > columns) return std::nullopt;
  const auto line = published_line(rows, columns, row, column);
  if (!line) return std::nullopt;
  return line->is_row ? row_line_positions(rows, columns, line->number)
                      : column_line_positions(rows, columns, line->number);
}

// On an 8x12 plate row 2 starts at index 12 and covers 12 to 23.
std::vector<std::size_t> row_line_positions(std::uint16_t rows, std::uint16_t columns, std::uint16_t row) {
  if (row == 0 || row > rows) return {};
  std::vector<std::size_t> positions(columns);
  const std::size_t start = (std::size_t{row} - 1) * columns;
  for (std::size_t c = 0; c < columns; ++c) positions[c] = start + c;
  return positions;
}

// On an 8x12 plate column 3 gives 2, 14, 26 and so on up to 86, one step of 12 per row.
std::vector<std::size_t> column_line_positions(std::uint16_t rows, std::uint16_t columns, std::uint16_t column) {
  if (column == 0 || column > columns) return {};
  std::vector<std::size_t> positions(rows);
  for (std::size_t r = 0; r < rows; ++r) positions[r] = r * columns + (std::size_t{column} - 1);
  return positions;
}

}  // namespace tarvix::core
