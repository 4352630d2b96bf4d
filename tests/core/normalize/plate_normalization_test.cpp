/*
 * Exercises the scaling of a plate to a reference median, from the geometry of edge lines and
 * their medians up to whole runs of normalize_plate_job. Helpers build a plate from a function or
 * a list, and run_job then changes that plate in place and returns a report with diagnostics, so a
 * test that needs the input values keeps a copy or builds the plate again. The PMM and the line
 * medians are taken before masked wells are dropped, and capping comes after scaling. Doubles are
 * compared exactly, so the order of the arithmetic in an expected value is part of what is
 * checked.
 */
#include "core/normalize/plate_normalization.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/normalize/plate_builder.hpp"
#include "tests/support/recording_sink.hpp"

namespace tarvix::core {
namespace plate_normalization_test {
namespace {

using testing::build_plate;
using testing::is_interior;
using testing::plate_key;
using testing::value_of;

// NaN does not compare equal to itself, so the tables must be read with std::isnan, not with ==.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();  // marks a missing value in tables

// Leaves the other settings at their defaults; tests that depend on the significance level, the
// intersection rule or the cap set those themselves.
NormalizationConfig settings_for(AnalysisProfile profile) {
  NormalizationConfig settings;
  settings.profile = profile;
  return settings;
}

// With the edge test off there is no p value and no correction, which isolates the PMM and plain
// scaling from the edge rules.
NormalizationConfig without_edge_test(AnalysisProfile profile) {
  NormalizationConfig settings = settings_for(profile);
  settings.edge_effect_method = EdgeEffectMethod::disabled_no_correction;
  return settings;
}

// Normalizes `plate` in place, so a second run on the same object would start from scaled values.
// The default empty mask drops no wells; a filled mask has one flag per well, in the order of
// plate.values. The context has no sink set here, so progress is left to the test that passes its
// own.
Result<PlateNormalizationOutcome> run_job(Plate& plate, const NormalizationConfig& settings, double reference_median,
                                          const std::vector<bool>& mask = {}) {
  const AnalysisContext context;
  AnalysisProgress progress(AnalysisProgress::started_elsewhere, context, AnalysisStep::normalise_plates,
                            Progress::count(0, 1));
  return normalize_plate_job(plate, mask, reference_median, settings, context.cancel, progress);
}

// An 8 x 12 plate with interior value `interior` and the edge band from `edge`.
Plate plate_8x12(double interior, const testing::ValueAt& edge) {
  // The edge function is called for the interior wells too, and its results there are overwritten
  // by the loop below, so callers need not treat the interior specially. The loop turns 1-based
  // coordinates into an index: (3, 3) becomes 2 * 12 + 2 = 26.
  Plate plate = build_plate(plate_key("c"), 8, 12, edge);
  for (int row = 3; row <= 6; ++row)
    for (int column = 3; column <= 10; ++column) plate.values[(row - 1) * 12 + column - 1] = interior;
  return plate;
}

// An 8 x 12 plate whose interior holds the given values in row-major order (NaN: missing) and whose
// edge band holds `edge`.
Plate plate_with_interior(const std::vector<double>& interior, std::optional<double> edge) {
  // Counts the interior wells filled so far. This works because build_plate visits wells in
  // row-major order: the first value lands on (3, 3), the ninth on (4, 3). A list shorter than 32
  // leaves the remaining interior wells missing, and entries past the 32nd would go unused.
  std::size_t next = 0;
  return build_plate(plate_key("c"), 8, 12, [&](int row, int column) -> std::optional<double> {
    if (row < 3 || row > 6 || column < 3 || column > 10) return edge;
    const double value = next < interior.size() ? interior[next] : kNone;
    ++next;
    return std::isnan(value) ? std::nullopt : std::optional<double>(value);
  });
}

// One value for each of the 32 interior wells of an 8 x 12 plate, so none is missing.
std::vector<double> one_to_thirty_two() {
  std::vector<double> values;
  for (int k = 1; k <= 32; ++k) values.push_back(k);
  return values;
}

// The cases pin the order in which lines claim a well: outermost row, outermost column, second
// row, second column. So (2, 1) goes to column 1 although it also lies in row 2, while (2, 2) goes
// to row 2. Interior wells and rows outside the plate, 0 and 9 of 8, have no line.
TEST(PlateGeometry, PublishedPrecedenceNamesTheCorrectingLine) {
  const struct {
    std::uint16_t rows, columns, row, column;
    char kind;  // 'R': row line, 'C': column line, '-': interior
    std::uint16_t line;
  } cases[] = {
      {8, 12, 3, 3, '-', 0},   {8, 12, 6, 10, '-', 0},  {8, 12, 3, 2, 'C', 2},   {8, 12, 2, 3, 'R', 2},
      {8, 12, 6, 11, 'C', 11}, {8, 12, 7, 10, 'R', 7},  {8, 12, 1, 1, 'R', 1},   {8, 12, 8, 12, 'R', 8},
      {8, 12, 2, 1, 'C', 1},   {8, 12, 2, 2, 'R', 2},   {8, 12, 7, 12, 'C', 12}, {8, 12, 7, 11, 'R', 7},
      {32, 48, 31, 47, 'R', 31}, {32, 48, 30, 2, 'C', 2}, {32, 48, 30, 46, '-', 0}, {16, 24, 15, 1, 'C', 1},
      {8, 12, 0, 1, '-', 0},   {8, 12, 9, 1, '-', 0},
  };
  for (const auto& c : cases) {
    const auto line = published_edge_line(c.rows, c.columns, c.row, c.column);
    const std::string where = std::to_string(c.rows) + "x" + std::to_string(c.columns) + " (" +
                              std::to_string(c.row) + "," + std::to_string(c.column) + ")";
    if (c.kind == '-') {
      EXPECT_FALSE(line.has_value()) << where;
      continue;
    }
    ASSERT_TRUE(line.has_value()) << where;
    // The returned line is a list of positions, so it is compared with the list built for the
    // expected row or column; a row and a column through the same well give different lists.
    EXPECT_EQ(*line, c.kind == 'R' ? row_line_positions(c.rows, c.columns, c.line)
                                   : column_line_positions(c.rows, c.columns, c.line))
        << where;
  }
}

TEST(PlateGeometry, LinesListTheirPositionsInRowMajorIndices) {
  // Row 2 of a 12-column plate starts at index (2 - 1) * 12 = 12. Lines run the full length of the
  // plate, corners included, which matters for the medians taken over them.
  EXPECT_EQ(row_line_positions(8, 12, 2), (std::vector<std::size_t>{12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}));
  EXPECT_EQ(column_line_positions(8, 12, 3), (std::vector<std::size_t>{2, 14, 26, 38, 50, 62, 74, 86}));
  // The last well of 32 x 48 has index 31 * 48 + 47 = 1535. Line numbers are 1-based, and one
  // outside the plate gives an empty list instead of an error.
  EXPECT_EQ(column_line_positions(32, 48, 48).back(), 31u * 48 + 47);
  EXPECT_TRUE(row_line_positions(8, 12, 9).empty());
  EXPECT_TRUE(column_line_positions(8, 12, 0).empty());
}

// Missing values are left out before the middle is found: 4, 1, 3 give 3, and 4, 1, 3, 10 give (3
// + 4) / 2 = 3.5. A median of zero is refused because the line's factor divides by it. That covers
// zeros in the majority, negative zeros, and -3 with 3, whose midpoint is 0. A line with no values
// has its own message.
TEST(EdgeLineMedian, TakesTheMedianOfThePresentValuesAndRefusesZero) {
  const struct {
    std::vector<double> values;  // NaN: missing
    double median;               // NaN: an error is expected
    const char* message;
  } cases[] = {
      {{4, kNone, 1, 3}, 3, ""},
      {{4, kNone, 1, 3, 10}, 3.5, ""},
      {{-2, -6, kNone}, -4, ""},
      {{kNone, kNone}, kNone, "undefined statistic: edge line median is undefined"},
      {{0, 0, 5}, kNone, "undefined statistic: edge line median is zero or non-finite"},
      {{-0.0, 7, -0.0, kNone}, kNone, "undefined statistic: edge line median is zero or non-finite"},
      {{-3, 3}, kNone, "undefined statistic: edge line median is zero or non-finite"},
  };
  for (const auto& c : cases) {
    std::vector<std::optional<double>> values;
    std::vector<std::size_t> positions;
    // Each value gets its own index as position, so the line covers the whole list, missing
    // entries included.
    for (const double value : c.values) {
      positions.push_back(values.size());
      values.push_back(std::isnan(value) ? std::nullopt : std::optional<double>(value));
    }
    const auto median = edge_line_median(values, positions);
    if (std::isnan(c.median)) {
      ASSERT_FALSE(median.has_value());
      EXPECT_EQ(median.error().message(), c.message);
    } else {
      ASSERT_TRUE(median.has_value()) << median.error().message();
      EXPECT_EQ(*median, c.median);
    }
  }
}

TEST(PlateMiddleMean, AveragesTheInteriorBetweenTheFortiethAndSixtiethPercentiles) {
  // 1..32: the bounds are 13.4 and 19.6, so the window is 14..19.
  for (const auto profile : {AnalysisProfile::quorvane_compatible_v1, AnalysisProfile::scientific_v1}) {
    // With 32 sorted values the bounds lie at 1 + 0.4 * 31 = 13.4 and 1 + 0.6 * 31 = 19.6. The
    // values 14 to 19 sum to 99, and 99 / 6 = 16.5. These sums are exact in binary, so both
    // profiles must give the same double.
    Plate plate = plate_with_interior(one_to_thirty_two(), 3.0);
    const auto outcome = run_job(plate, without_edge_test(profile), 16.5);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->report.pmm, 16.5);
  }
}

TEST(PlateMiddleMean, CompatibleProfileSumsPlainlyAndScientificProfilesCompensate) {
  // Twelve low values, the seven window values in row-major order, twelve high values and one
  // missing: the bounds fall exactly on 0.1 and 0.6.
  std::vector<double> interior(12, 0.05);
  // The 31 present values put the bounds at sorted positions 0.4 * 30 = 12 and 0.6 * 30 = 18,
  // counted from 0, which hold 0.1 and 0.6. Both bounds are inclusive and both 0.6s count, so the
  // mean is 2.7 / 7. The listed order matters because rounding in a plain sum depends on the order
  // of addition.
  for (const double value : {0.3, 0.5, 0.4, 0.6, 0.6, 0.2, 0.1}) interior.push_back(value);
  interior.insert(interior.end(), 12, 0.95);
  interior.push_back(kNone);
  const struct {
    AnalysisProfile profile;
    double pmm;
  } cases[] = {
      {AnalysisProfile::quorvane_compatible_v1, 0.3857142857142858},
      {AnalysisProfile::scientific_v1, 0.38571428571428573},
      {AnalysisProfile::scientific_v2, 0.38571428571428573},
  };
  for (const auto& c : cases) {
    Plate plate = plate_with_interior(interior, 1.0);
    const auto outcome = run_job(plate, without_edge_test(c.profile), 1.0);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    // The two expected results differ in their last digits, so a tolerance here would hide a swap
    // of the summation methods.
    EXPECT_EQ(outcome->report.pmm, c.pmm) << static_cast<int>(c.profile);
  }
}

// The rank test sorts the interior and the window bounds are then read off the sorted values; they
// must be the order statistics a selection finds without the test.
TEST(PlateMiddleMean, IsTheSameWhetherOrNotTheRankTestSortedTheInterior) {
  // 13 and 32 share no factor, so k * 13 % 32 takes each value from 0 to 31 once: 32 distinct
  // values, out of order.
  std::vector<double> scrambled;
  for (int k = 0; k < 32; ++k) scrambled.push_back((k * 13) % 32 + 0.25);
  std::vector<double> ties;
  // Four distinct values, eight times each, so the window bounds fall inside runs of equal values.
  for (int k = 0; k < 32; ++k) ties.push_back(1.0 + (k * 7) % 4);
  // These 24 values leave eight interior wells missing. The lower bound lies at sorted position
  // 0.4 * 23 = 9.2, among the eight zeros at positions 3 to 10. Since -0.0 and 0.0 compare equal,
  // sorting and selection may order them differently, and the PMM must not depend on that.
  std::vector<double> signed_zeros = {3.0, -0.0, 0.0, 2.5, -1.0, 0.0, -0.0, 4.0, 5.0, -2.0, 0.0, 1.0,
                                      1.0, -0.0, 6.0, 0.5,  7.0, -3.0, 8.0, 0.0,  9.0, 10.0, -0.0, 11.0};
  std::vector<double> with_missing = scrambled;
  for (const std::size_t gap : {0u, 9u, 30u}) with_missing[gap] = kNone;
  for (const auto profile : {AnalysisProfile::scientific_v1, AnalysisProfile::scientific_v2}) {
    for (const auto* interior : {&scrambled, &ties, &signed_zeros, &with_missing}) {
      // Each run needs its own plate because the first would leave scaled values behind for the
      // second.
      Plate tested = plate_with_interior(*interior, 2.0);
      Plate untested = plate_with_interior(*interior, 2.0);
      const auto with_test = run_job(tested, settings_for(profile), 5.0);
      const auto without_test = run_job(untested, without_edge_test(profile), 5.0);
      ASSERT_TRUE(with_test.has_value()) << with_test.error().message();
      ASSERT_TRUE(without_test.has_value()) << without_test.error().message();
      // Shows that the rank test really produced a p value; without it both runs could take the
      // same path and the comparison would prove nothing.
      EXPECT_TRUE(with_test->report.edge_p_value.has_value());
      EXPECT_EQ(std::bit_cast<std::uint64_t>(with_test->report.pmm),
                std::bit_cast<std::uint64_t>(without_test->report.pmm))
          << static_cast<int>(profile) << " " << interior->size();
    }
  }
}

// Two different limits apply. One present value fails before any window is formed, with a message
// that names the plate. Two values 1 and 2 pass that check, but the bounds 1.4 and 1.6 leave
// nothing between them. With 5 and 5 both bounds are 5 and both values stay in. A PMM of zero is
// refused since the scaling factor divides by it.
TEST(PlateMiddleMean, RefusesTooFewOrZeroInteriorValues) {
  const std::string key_text =
      "PlateKey { condition: ConditionId(\"c\"), detail: None, source_plate: SourcePlateId(\"p1\"), "
      "batch: BatchId(\"b1\"), replicate: ReplicateId(\"r1\") }";
  const struct {
    std::vector<double> interior;
    const char* message;  // empty: succeeds
    double pmm;
  } cases[] = {
      {{7}, "", 0},
      {{1, 2}, "insufficient data: PMM trimmed interior contains fewer than two values", 0},
      {{5, 5}, "", 5},
      {{0, 0, 0, 0}, "undefined statistic: PMM is zero or non-finite", 0},
      {{-0.0, 0.0}, "undefined statistic: PMM is zero or non-finite", 0},
  };
  for (const auto profile : {AnalysisProfile::quorvane_compatible_v1, AnalysisProfile::scientific_v1}) {
    for (const auto& c : cases) {
      Plate plate = plate_with_interior(c.interior, 2.0);
      const auto outcome = run_job(plate, without_edge_test(profile), 1.0);
      // The one-value case is picked out by its size, not by its empty message, because its
      // expected text is assembled from key_text.
      if (c.interior.size() == 1) {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message(),
                  "insufficient data: plate " + key_text + " has fewer than two valid interior values");
      } else if (*c.message != '\0') {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message(), c.message);
      } else {
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        EXPECT_EQ(outcome->report.pmm, c.pmm);
      }
    }
  }
}

TEST(PlateNormalization, WithoutEdgeTestScalesEveryValueByThePlainFactor) {
  Plate plate = plate_8x12(10.0, [](int row, int column) -> std::optional<double> {
    if (row == 1 && column == 4) return std::nullopt;
    return 3.0;
  });
  const auto outcome = run_job(plate, without_edge_test(AnalysisProfile::scientific_v1), 7.0);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  // The whole report is compared: key, PMM, reference median, no p value, no correction and
  // nothing capped.
  EXPECT_EQ(outcome->report, (PlateNormalizationReport{plate_key("c"), 10.0, 7.0, std::nullopt, false, 0}));
  EXPECT_TRUE(outcome->diagnostics.empty());
  // The factor is formed first and then multiplied: 3.0 * (7.0 / 10.0) can round differently from
  // 3.0 * 7.0 / 10.0, and the exact comparisons below need the same order. The edge gets this
  // factor too, and a missing well stays missing.
  const double factor = 7.0 / 10.0;
  EXPECT_EQ(value_of(plate, 1, 1), 3.0 * factor);
  EXPECT_EQ(value_of(plate, 4, 5), 10.0 * factor);
  EXPECT_EQ(value_of(plate, 1, 4), std::nullopt);
}

// Interior around 10, edge values differing by line: every line median is distinct and the edge
// band differs clearly from the interior.
Plate striped_plate() {
  // Over twelve columns the median of row r is 651 + r, and over eight rows that of column c is
  // 100c + 5.5. Row 1 gives 652 and column 1 gives 105.5, so a correction by the wrong line shows
  // up in the result.
  return build_plate(plate_key("c"), 8, 12, [](int row, int column) -> std::optional<double> {
    if (row >= 3 && row <= 6 && column >= 3 && column <= 10) return 10.0 + (row + column) % 3;
    return 1.0 + row + 100.0 * column;
  });
}

// Interior and edge values that overlap, so the edge test gives a p value well inside (0, 1).
Plate overlapping_plate() {
  // The interior spans 10 to 16 and the edge 8 to 16. No well is missing, which lets the test
  // below dereference the original values directly.
  return build_plate(plate_key("c"), 8, 12, [](int row, int column) -> std::optional<double> {
    if (row >= 3 && row <= 6 && column >= 3 && column <= 10) return 10.0 + (row * column) % 7;
    return 8.0 + (row + 2 * column) % 9;
  });
}

TEST(PlateNormalization, EdgeEffectOnlyWhenPIsStrictlyBelowAlpha) {
  for (const auto profile : {AnalysisProfile::quorvane_compatible_v1, AnalysisProfile::scientific_v1}) {
    NormalizationConfig settings = settings_for(profile);
    // No p value lies below 0, so this first run reports p without correcting. That p then serves
    // as the threshold for the cases, which spares the test a hard-coded number.
    settings.edge_alpha = 0.0;
    Plate probe = overlapping_plate();
    const auto probed = run_job(probe, settings, 50.0);
    ASSERT_TRUE(probed.has_value()) << probed.error().message();
    ASSERT_TRUE(probed->report.edge_p_value.has_value());
    const double p = *probed->report.edge_p_value;
    ASSERT_GT(p, 0.0);
    ASSERT_LT(p, 1.0);
    EXPECT_FALSE(probed->report.edge_corrected);

    const struct {
      double alpha;
      bool corrected;
    } cases[] = {{p, false}, {std::nextafter(p, 1.0), true}, {1.0, true}, {0.0, false}};
    // Alpha equal to p must not correct, while the next larger double must; this pair separates <
    // from <=. Each case starts from a fresh plate, and the reported p must not depend on alpha.
    for (const auto& c : cases) {
      settings.edge_alpha = c.alpha;
      Plate plate = overlapping_plate();
      const auto outcome = run_job(plate, settings, 50.0);
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
      EXPECT_EQ(outcome->report.edge_p_value, p);
      EXPECT_EQ(outcome->report.edge_corrected, c.corrected) << c.alpha;
      // Corrected or not, the plate is what plain scaling gives exactly when nothing was corrected.
      const double plain = 50.0 / outcome->report.pmm;
      const Plate original = overlapping_plate();
      // Stays true only if all 96 wells match plain scaling exactly, so a single well changed by
      // an edge line is enough to turn it false.
      bool plainly_scaled = true;
      for (std::size_t i = 0; i < plate.values.size(); ++i)
        plainly_scaled = plainly_scaled && plate.values[i] == *original.values[i] * plain;
      EXPECT_EQ(plainly_scaled, !c.corrected) << c.alpha;
    }
  }
}

// The test is undefined in two ways: no edge values at all, or 10 in all 96 wells, where the ties
// leave the ranks without variance. With the default policy the run goes on uncorrected and
// reports a warning; with the fail policy the same text comes back as the error.
TEST(PlateNormalization, UndefinedEdgeTestWarnsThenSkipsOrFails) {
  const struct {
    double edge;  // NaN: every edge value missing
    const char* message;
  } cases[] = {
      {kNone, "insufficient data: Mann-Whitney requires two non-empty samples"},
      {10.0, "undefined statistic: Mann-Whitney variance is zero"},
  };
  for (const auto& c : cases) {
    NormalizationConfig settings = settings_for(AnalysisProfile::scientific_v1);
    const std::optional<double> edge = std::isnan(c.edge) ? std::nullopt : std::optional<double>(c.edge);
    Plate plate = plate_8x12(10.0, [&](int, int) { return edge; });
    const auto skipped = run_job(plate, settings, 5.0);
    ASSERT_TRUE(skipped.has_value()) << skipped.error().message();
    EXPECT_EQ(skipped->report.edge_p_value, std::nullopt);
    EXPECT_FALSE(skipped->report.edge_corrected);
    ASSERT_EQ(skipped->diagnostics.size(), 1u);
    EXPECT_EQ(skipped->diagnostics[0],
              (Diagnostic{DiagnosticCode::EDGE_TEST_UNDEFINED, DiagnosticSeverity::warning, c.message, std::nullopt,
                          plate_key("c"), std::nullopt}));
    // The PMM is 10 and the reference 5, so plain scaling still takes place and halves each
    // present value.
    EXPECT_EQ(value_of(plate, 4, 4), 5.0);
    if (edge) {
      EXPECT_EQ(value_of(plate, 1, 1), 5.0);
    }

    settings.undefined_edge = UndefinedEdgePolicy::fail;
    // A fresh plate is needed, since the skipped run has already halved the first one.
    Plate failing = plate_8x12(10.0, [&](int, int) { return edge; });
    const auto failed = run_job(failing, settings, 5.0);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.message);
  }
}

// Outside the 2 x 2 corner blocks a well has one edge line, and the rules agree on it. Inside
// them, nearest_boundary takes the closer line and gives ties to the row: (2, 1) uses column 1,
// (2, 2) uses row 2. The blend uses both lines there.
TEST(PlateNormalization, ScientificEdgeRulesCorrectByTheirLines) {
  const Plate original = striped_plate();
  // Takes the medians from the unscaled plate, because the correction must use input values and
  // not wells already changed in the same run.
  const auto median_of = [&](char kind, std::uint16_t line) {
    const auto positions = kind == 'R' ? row_line_positions(8, 12, line) : column_line_positions(8, 12, line);
    return *edge_line_median(original.values, positions);
  };
  const double reference = 50.0;
  const struct {
    EdgeIntersection rule;
    std::uint16_t row, column;
    char kind;  // 'R': the row's line, 'C': the column's line, 'G': both, blended
  } cases[] = {
      {EdgeIntersection::nearest_boundary, 1, 2, 'R'},     {EdgeIntersection::nearest_boundary, 2, 1, 'C'},
      {EdgeIntersection::nearest_boundary, 1, 1, 'R'},     {EdgeIntersection::nearest_boundary, 2, 2, 'R'},
      {EdgeIntersection::nearest_boundary, 1, 5, 'R'},     {EdgeIntersection::nearest_boundary, 5, 1, 'C'},
      {EdgeIntersection::nearest_boundary, 7, 12, 'C'},    {EdgeIntersection::nearest_boundary, 8, 11, 'R'},
      {EdgeIntersection::published_precedence, 2, 1, 'C'}, {EdgeIntersection::published_precedence, 1, 1, 'R'},
      {EdgeIntersection::published_precedence, 2, 2, 'R'}, {EdgeIntersection::published_precedence, 7, 12, 'C'},
      {EdgeIntersection::published_precedence, 7, 11, 'R'}, {EdgeIntersection::published_precedence, 4, 2, 'C'},
      {EdgeIntersection::geometric_blend, 1, 5, 'R'},      {EdgeIntersection::geometric_blend, 5, 2, 'C'},
      {EdgeIntersection::geometric_blend, 1, 1, 'G'},      {EdgeIntersection::geometric_blend, 2, 2, 'G'},
      {EdgeIntersection::geometric_blend, 7, 11, 'G'},
  };
  for (const auto& c : cases) {
    NormalizationConfig settings = settings_for(AnalysisProfile::scientific_v1);
    // The largest threshold used here: a p value below 1 is enough to correct, so the case does
    // not rest on the default level.
    settings.edge_alpha = 1.0;
    settings.edge_intersection = c.rule;
    Plate plate = striped_plate();
    const auto outcome = run_job(plate, settings, reference);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    ASSERT_TRUE(outcome->report.edge_corrected);
    const double v = *value_of(original, c.row, c.column);
    double expected = 0.0;
    if (c.kind == 'G') {
      // Two separate roots are multiplied, not one root of the product, because the exact
      // comparison depends on how the result is rounded.
      expected = v * (std::sqrt(reference / median_of('R', c.row)) * std::sqrt(reference / median_of('C', c.column)));
    } else {
      expected = v * (reference / median_of(c.kind, c.kind == 'R' ? c.row : c.column));
    }
    EXPECT_EQ(value_of(plate, c.row, c.column), expected)
        << static_cast<int>(c.rule) << " (" << c.row << "," << c.column << ")";
    // Interior wells keep the plain factor, reference over PMM, even when the edge is corrected.
    EXPECT_EQ(value_of(plate, 4, 4), *value_of(original, 4, 4) * (reference / outcome->report.pmm));
  }
}

// Row 1 all 9, column 1 below it all 4: at (1, 1) the row factor is 36 / 9 = 4 and the column
// factor 36 / 4 = 9.
Plate blend_plate() {
  // Column 1 has 9 at the top and seven 4s below, so its median is 4 although it shares the corner
  // with row 1.
  return plate_8x12(10.0, [](int row, int column) -> std::optional<double> {
    if (row == 1) return 9.0;
    if (column == 1) return 4.0;
    return 1.0;
  });
}

TEST(PlateNormalization, GeometricBlendMultipliesTheRootsOfBothFactors) {
  NormalizationConfig settings = settings_for(AnalysisProfile::scientific_v2);
  settings.edge_alpha = 1.0;
  settings.edge_intersection = EdgeIntersection::geometric_blend;
  Plate plate = blend_plate();
  const auto outcome = run_job(plate, settings, 36.0);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  // 9 * (sqrt(4) * sqrt(9)) = 9 * 6 = 54.
  EXPECT_EQ(value_of(plate, 1, 1), 54.0);

  // A reference of -36 makes the factors -4 and -9. Their product is positive, but the roots are
  // taken one by one, so the run must end with an error and not store NaN.
  Plate negative = blend_plate();
  const auto failed = run_job(negative, settings, -36.0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "undefined statistic: geometric edge blend received a negative factor");
}

// The published rule looks up just the line it applies, so the zero median of column 2 does not
// stop it. The other two rules need the row and the column median in a corner block and fail, even
// where nearest_boundary would go on to use the row.
TEST(PlateNormalization, CornerBlockTakesBothMediansEvenWhenOneIsUsed) {
  // Column 2 holds zeros only in its corner blocks, which every rule corrects by their rows; its
  // median is 0 all the same.
  const auto build = [] {
    return plate_8x12(10.0, [](int row, int column) -> std::optional<double> {
      // Rows 3 to 6 of column 2 would be corrected by column 2 itself; leaving them missing keeps
      // the published rule from needing that median.
      if (column == 2) return row >= 3 && row <= 6 ? std::nullopt : std::optional<double>(0.0);
      return 1.0 + row + 100.0 * column;
    });
  };
  const struct {
    EdgeIntersection rule;
    const char* message;  // empty: succeeds
  } cases[] = {
      {EdgeIntersection::published_precedence, ""},
      {EdgeIntersection::nearest_boundary, "undefined statistic: edge line median is zero or non-finite"},
      {EdgeIntersection::geometric_blend, "undefined statistic: edge line median is zero or non-finite"},
  };
  for (const auto& c : cases) {
    NormalizationConfig settings = settings_for(AnalysisProfile::scientific_v1);
    settings.edge_alpha = 1.0;
    settings.edge_intersection = c.rule;
    Plate plate = build();
    const auto outcome = run_job(plate, settings, 50.0);
    if (*c.message == '\0') {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
      EXPECT_TRUE(outcome->report.edge_corrected);
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message(), c.message);
    }
  }
}

// The compatible profile first scales an edge value by PMM over line median and then applies the
// plain factor, while the scientific one multiplies once by reference over line median. The
// expected last digit tells the two apart, and it must come out the same whichever intersection
// rule is set.
TEST(PlateNormalization, CompatibleProfileScalesTheEdgeInTwoStepsByThePublishedLine) {
  // Row 1 holds 0.7 once and 3 elsewhere (median 3); PMM 10, reference 3. The two-step product
  // (0.7 x (10 / 3)) x (3 / 10) differs in its last bit from 0.7 x (3 / 3).
  const auto build = [] {
    return plate_8x12(10.0, [](int row, int column) { return row == 1 && column == 1 ? 0.7 : 3.0; });
  };
  for (const auto rule :
       {EdgeIntersection::published_precedence, EdgeIntersection::nearest_boundary, EdgeIntersection::geometric_blend}) {
    NormalizationConfig settings = settings_for(AnalysisProfile::quorvane_compatible_v1);
    settings.edge_intersection = rule;
    Plate plate = build();
    const auto outcome = run_job(plate, settings, 3.0);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    ASSERT_TRUE(outcome->report.edge_corrected);
    EXPECT_EQ(value_of(plate, 1, 1), 0.7000000000000001) << static_cast<int>(rule);
    EXPECT_EQ(value_of(plate, 4, 4), 3.0);
  }
  NormalizationConfig scientific = settings_for(AnalysisProfile::scientific_v1);
  Plate plate = build();
  ASSERT_TRUE(run_job(plate, scientific, 3.0).has_value());
  // Here the single factor is 3 / 3 = 1, so 0.7 comes back unchanged.
  EXPECT_EQ(value_of(plate, 1, 1), 0.7);
}

TEST(PlateNormalization, MaskedValuesStillCountForTheLineMedian) {
  // Row 1: 0.7, six 3s and five 8s (median 3). Without the three masked 3s the median would be 8.
  Plate plate = plate_8x12(10.0, [](int row, int column) {
    if (row != 1) return 3.0;
    return column == 1 ? 0.7 : column <= 7 ? 3.0 : 8.0;
  });
  std::vector<bool> mask(plate.values.size(), false);
  // Indices 1 to 3 are the wells (1, 2) to (1, 4). With them the two middle values of row 1 are 3
  // and 3; without them nine values remain and the fifth is 8.
  mask[1] = mask[2] = mask[3] = true;
  const auto outcome = run_job(plate, settings_for(AnalysisProfile::quorvane_compatible_v1), 3.0, mask);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  ASSERT_TRUE(outcome->report.edge_corrected);
  // This result needs a line median of 3, so it shows that the mask had not yet been applied when
  // the median was taken.
  EXPECT_EQ(value_of(plate, 1, 1), 0.7000000000000001);
  EXPECT_EQ(value_of(plate, 1, 2), std::nullopt);
  EXPECT_EQ(value_of(plate, 1, 4), std::nullopt);
  EXPECT_EQ(outcome->report.capped_count, 0u);
}

TEST(PlateNormalization, LineOfMostlyZerosFailsOnlyWhenTheEdgeIsCorrected) {
  const auto build = [] {
    // Row 1 holds seven zeros and five 3s, so the sixth and seventh sorted values are both 0 and
    // so is the median.
    return plate_8x12(10.0, [](int row, int column) { return row == 1 && column <= 7 ? 0.0 : 3.0; });
  };
  NormalizationConfig settings = settings_for(AnalysisProfile::quorvane_compatible_v1);
  settings.edge_alpha = 1.0;
  Plate corrected = build();
  const auto failed = run_job(corrected, settings, 5.0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "undefined statistic: edge line median is zero or non-finite");

  // The same values pass once the edge method is disabled, because a line median is then not
  // needed.
  settings.edge_effect_method = EdgeEffectMethod::disabled_no_correction;
  Plate plain = build();
  EXPECT_TRUE(run_job(plain, settings, 5.0).has_value());
}

TEST(PlateNormalization, MaskedValuesBecomeMissingAfterTheStatisticsAndAreNeverCapped) {
  // Interior 1..32 (PMM 16.5) scaled by 16.5 / 16.5; values above 29 are capped, 29 itself is not.
  const struct {
    std::vector<int> masked;  // interior values whose positions are masked
    std::uint64_t capped;
  } cases[] = {{{}, 3}, {{16, 32}, 2}};
  // In the first case 30, 31 and 32 are capped. In the second 32 is masked, so two remain. Masking
  // 16 tests the order of steps: had the mask come first, the window would be 13, 14, 15, 17, 18,
  // 19 and the PMM 16 instead of 16.5.
  for (const auto& c : cases) {
    NormalizationConfig settings = without_edge_test(AnalysisProfile::quorvane_compatible_v1);
    settings.max_value = 29.0;
    Plate plate = plate_with_interior(one_to_thirty_two(), 5.0);
    std::vector<bool> mask(plate.values.size(), false);
    for (std::size_t i = 0; i < plate.values.size(); ++i)
      for (const int value : c.masked)
        if (plate.values[i] == value && is_interior(plate, static_cast<int>(i / 12) + 1, static_cast<int>(i % 12) + 1))
          mask[i] = true;
    // Keeps the input for the comparison below, since run_job overwrites the plate. With a factor
    // of 1, an unmasked well must equal its old value or the cap.
    const Plate before = plate;
    const auto outcome = run_job(plate, settings, 16.5, mask);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->report.pmm, 16.5);
    EXPECT_EQ(outcome->report.capped_count, c.capped);
    ASSERT_EQ(outcome->diagnostics.size(), 1u);
    EXPECT_EQ(outcome->diagnostics[0],
              (Diagnostic{DiagnosticCode::CAPPED_OBSERVATION, DiagnosticSeverity::info,
                          "capped " + std::to_string(c.capped) + " normalized observations", std::nullopt,
                          plate_key("c"), std::nullopt}));
    for (std::size_t i = 0; i < plate.values.size(); ++i) {
      if (mask[i]) {
        EXPECT_EQ(plate.values[i], std::nullopt);
      } else {
        EXPECT_EQ(plate.values[i], std::min(*before.values[i], 29.0)) << i;
      }
    }
  }
}

TEST(PlateNormalization, DiagnosticsListTheUndefinedTestBeforeTheCap) {
  NormalizationConfig settings = settings_for(AnalysisProfile::scientific_v1);
  // The interior scales to 10 * (5 / 10) = 5, above the cap of 1, so all 32 interior wells are
  // capped. The 64 missing edge wells are not counted.
  settings.max_value = 1.0;
  Plate plate = plate_8x12(10.0, [](int, int) { return std::nullopt; });
  const auto outcome = run_job(plate, settings, 5.0);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  ASSERT_EQ(outcome->diagnostics.size(), 2u);
  EXPECT_EQ(outcome->diagnostics[0].code, DiagnosticCode::EDGE_TEST_UNDEFINED);
  EXPECT_EQ(outcome->diagnostics[1].message, "capped 32 normalized observations");
}

// A job counts as progress only when it succeeds. The failures cover unsupported sizes, including
// 12 x 8 with its sides swapped, a cancelled run on a supported size, and overflow: the factor is
// 1e308 / 10 = 1e307, which keeps the interior finite but takes the edge value 100 past the range
// of a double.
TEST(PlateNormalization, FailuresDoNotAdvanceTheProgress) {
  const auto uniform = [](int, int) -> std::optional<double> { return 10.0; };
  const struct {
    Plate plate;
    double reference;
    bool cancelled;
    const char* message;
  } cases[] = {
      {build_plate(plate_key("c"), 8, 13, uniform), 1.0, false, "coordinate error: unsupported dimensions 8x13"},
      {build_plate(plate_key("c"), 12, 8, uniform), 1.0, false, "coordinate error: unsupported dimensions 12x8"},
      {build_plate(plate_key("c"), 16, 24, uniform), 1.0, true, "operation cancelled"},
      {plate_8x12(10.0, [](int, int) { return 100.0; }), 1e308, false,
       "undefined statistic: normalization produced a non-finite value"},
  };
  for (const auto& c : cases) {
    testing::RecordingSink sink;
    AnalysisContext context{CancelFlag{}, &sink};
    // The flag is raised before the job starts, so the job must notice it by itself and return the
    // cancellation as an error.
    if (c.cancelled) context.cancel.raise();
    AnalysisProgress progress(AnalysisProgress::started_elsewhere, context, AnalysisStep::normalise_plates,
                              Progress::count(0, 1));
    Plate plate = c.plate;
    const auto outcome = normalize_plate_job(plate, {}, c.reference, without_edge_test(AnalysisProfile::scientific_v1),
                                             context.cancel, progress);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), c.message);
    // An empty sink also shows that constructing the progress object with started_elsewhere
    // reports nothing.
    EXPECT_TRUE(sink.lines().empty());
  }

  testing::RecordingSink sink;
  const AnalysisContext context{CancelFlag{}, &sink};
  AnalysisProgress progress(AnalysisProgress::started_elsewhere, context, AnalysisStep::normalise_plates,
                            Progress::count(0, 1));
  // The success case gives the failures their meaning: the same setup reports one step. The
  // uniform plate leaves the edge test undefined, and under the default policy that still counts
  // as a finished job.
  Plate plate = build_plate(plate_key("c"), 32, 48, uniform);
  ASSERT_TRUE(normalize_plate_job(plate, {}, 1.0, settings_for(AnalysisProfile::quorvane_compatible_v1),
                                  context.cancel, progress)
                  .has_value());
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"Advanced normalise_plates 1/1"});
}

}  // namespace
}  // namespace plate_normalization_test
}  // namespace tarvix::core
