/*
 * Compares the tables of two folders and reports counts, largest errors and a limited list of
 * differences. run_checkpoint_comparison takes the tables from a manifest. For each,
 * compare_checkpoint_table walks both sides together, one row of each at a time, and pairs rows by
 * position or by key. Paired rows go on to compare_checkpoint_row, which compares them cell by
 * cell. A difference is counted in the table's summary and also offered to one collector shared by
 * all tables. The verdict rests on the counters, so it does not depend on how many differences the
 * collector keeps.
 */
#include "project/checkpoint/checkpoint_comparison.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <variant>

namespace tarvix::project {
namespace {

using Category = CheckpointNumber::Category;

// Null for a cell that is no number and for a number of another category. The pointer leads into
// `value` and lasts no longer than it does.
const CheckpointNumber* finite_number(const CheckpointValue& value) {
  const auto* number = std::get_if<CheckpointNumber>(&value);
  return number != nullptr && number->category == Category::finite ? number : nullptr;
}

// Two finite numbers are equal by value (+0 equals -0) unless the field tells the signs of zero apart;
// everything else by variant and content, finite numbers then by their bit patterns.
bool cells_equal(const CheckpointValue& expected, const CheckpointValue& actual, bool signed_zero_exact) {
  const CheckpointNumber* e = finite_number(expected);
  const CheckpointNumber* a = finite_number(actual);
  if (e != nullptr && a != nullptr && !signed_zero_exact) return e->value == a->value;
  // Cells of different variant alternatives are unequal whatever they hold, so a finite number
  // never equals a text that spells it.
  if (expected.index() != actual.index()) return false;
  if (const auto* en = std::get_if<CheckpointNumber>(&expected)) {
    const auto& an = std::get<CheckpointNumber>(actual);
    // Outside the finite category the category alone decides and `value` is not looked at. For
    // finite doubles equal values have equal bits except for the two zeros, so the bit test
    // differs from == only in telling +0 from -0.
    if (en->category != an.category) return false;
    return en->category != Category::finite ||
           std::bit_cast<std::uint64_t>(en->value) == std::bit_cast<std::uint64_t>(an.value);
  }
  return expected == actual;
}

// An empty maximum means that no error was measured, which is not the same as a largest error of
// 0.
void raise_maximum(std::optional<double>& maximum, double value) {
  maximum = maximum ? std::max(*maximum, value) : value;
}

// Builds on the row-level difference and replaces its branch_controlling with the field's own
// setting. The tolerances are copied whatever the field's comparison, so they may be empty.
CheckpointDifference field_difference(const TableSpec& table, const CheckpointRow& expected, const FieldSpec& field,
                                      CheckpointDifferenceKind kind, const CheckpointValue& expected_cell,
                                      const CheckpointValue& actual_cell) {
  CheckpointDifference difference = new_checkpoint_difference(table, expected, kind);
  difference.field = field.name;
  difference.expected = expected_cell;
  difference.actual = actual_cell;
  difference.atol = field.atol;
  difference.rtol = field.rtol;
  difference.branch_controlling = field.branch_controlling;
  return difference;
}

// The tests run from the coarsest to the finest, and each later one relies on those before it: by
// the time an error is computed, both cells are finite numbers that are not both zero. A call adds
// at most one count and one record.
void compare_checkpoint_field(const TableSpec& table, const CheckpointRow& expected, const FieldSpec& field,
                              const CheckpointValue& e, const CheckpointValue& a, CheckpointTableSummary& summary,
                              CheckpointDifferenceCollector& collector) {
  if (cells_equal(e, a, field.signed_zero_exact)) return;
  const auto record = [&](CheckpointDifferenceKind kind, std::optional<double> absolute,
                          std::optional<double> relative) {
    // The collector gets a function that builds the difference, so one it does not want need not
    // be built. The function refers to locals of this call and can only be used before record()
    // returns.
    collector.record([&] {
      CheckpointDifference difference = field_difference(table, expected, field, kind, e, a);
      difference.absolute_error = absolute;
      difference.relative_error = relative;
      return difference;
    });
  };

  const bool either_missing =
      std::holds_alternative<CheckpointMissing>(e) || std::holds_alternative<CheckpointMissing>(a);
  // Comes before the number test, which would otherwise count a missing cell as an exact mismatch.
  if (either_missing) {
    ++summary.missingness_mismatches;
    record(CheckpointDifferenceKind::missingness, std::nullopt, std::nullopt);
    return;
  }
  const CheckpointNumber* en = finite_number(e);
  const CheckpointNumber* an = finite_number(a);
  if (en == nullptr || an == nullptr) {
    // Texts, integers or Booleans that differ, or numbers of different categories: no error to measure.
    ++summary.exact_mismatches;
    record(CheckpointDifferenceKind::exact, std::nullopt, std::nullopt);
    return;
  }
  if (en->value == 0.0 && an->value == 0.0) {
    // Zeros of opposite signs where the field tells them apart.
    ++summary.exact_mismatches;
    // Records a measured error of 0, so the table's maximum becomes 0 where it was empty. The
    // relative error stays empty because the expected value is zero.
    raise_maximum(summary.maximum_absolute_error, 0.0);
    record(CheckpointDifferenceKind::exact, 0.0, std::nullopt);
    return;
  }

  // Two finite values can be too far apart for a double: 1e308 against -1e308 gives infinity here.
  const double absolute = std::fabs(an->value - en->value);
  std::optional<double> relative;
  // Left empty for an expected zero, where the division has no meaning. The absolute error still
  // counts.
  if (en->value != 0.0) relative = std::fabs((an->value - en->value) / en->value);
  CheckpointDifferenceKind kind = CheckpointDifferenceKind::exact;
  // With expected 200, rtol 0.01 and atol 0.5 the bound is 2.5: an actual 202 passes, while 203 is
  // a mismatch with absolute error 3 and relative error 0.015. The bound scales with the expected
  // value only, so swapping the two folders can change the outcome. For an expected 0 only atol is
  // left.
  if (field.comparison == FieldComparison::approximate) {
    // Validation guarantees both tolerances on an approximate field. An overflowed difference is
    // never within tolerance, however large the bound.
    const double bound = std::fabs(en->value) * field.rtol.value_or(0.0) + field.atol.value_or(0.0);
    // Returns before the maxima are raised, so they describe mismatches only. A deviation within
    // tolerance leaves no trace in the summary.
    if (std::isfinite(absolute) && absolute <= bound) return;
    kind = CheckpointDifferenceKind::numerical;
    ++summary.numerical_mismatches;
  } else {
    // On a field that is not approximate, tolerances play no part and any difference in value
    // counts.
    ++summary.exact_mismatches;
  }
  raise_maximum(summary.maximum_absolute_error, absolute);
  if (relative) raise_maximum(summary.maximum_relative_error, *relative);
  record(kind, absolute, relative);
}

// Enters a difference that concerns a whole row, with its key and occurrence but no field or
// cells. `count` is the summary's counter for `kind`; the caller has to pass the two that belong
// together.
void record_row(const TableSpec& table, const CheckpointRow& row, CheckpointDifferenceKind kind,
                std::uint64_t& count, CheckpointDifferenceCollector& collector) {
  ++count;
  collector.record([&] { return new_checkpoint_difference(table, row, kind); });
}

// The order of two rows' (key, occurrence) pairs.
std::strong_ordering row_position_order(const CheckpointRow& a, const CheckpointRow& b) {
  // The key decides first and the occurrence only breaks ties, so a repeated key sorts as (A, 0),
  // (A, 1), (B, 0).
  const std::strong_ordering keys = compare_checkpoint_keys(a.key, b.key);
  if (keys != std::strong_ordering::equal) return keys;
  return a.occurrence <=> b.occurrence;
}

}  // namespace

std::string_view checkpoint_difference_kind_name(CheckpointDifferenceKind kind) {
  switch (kind) {
    case CheckpointDifferenceKind::header: return "header";
    case CheckpointDifferenceKind::missing_row: return "missing_row";
    case CheckpointDifferenceKind::unexpected_row: return "unexpected_row";
    case CheckpointDifferenceKind::ordering: return "ordering";
    case CheckpointDifferenceKind::duplicate: return "duplicate";
    case CheckpointDifferenceKind::missingness: return "missingness";
    case CheckpointDifferenceKind::exact: return "exact";
    case CheckpointDifferenceKind::numerical: return "numerical";
  }
  // Reached only by a value that is none of the cases above. The switch has no default, so a
  // compiler can warn when a new kind lacks its name.
  fault("unknown checkpoint difference kind");
}

// Looks at the mismatch counters alone, not at the maxima or the row totals. A counter added to
// the summary has to be added here too, or its differences would not keep a report from being
// equivalent.
bool CheckpointTableSummary::has_differences() const {
  return exact_mismatches != 0 || numerical_mismatches != 0 || missingness_mismatches != 0 || missing_rows != 0 ||
         unexpected_rows != 0 || ordering_mismatches != 0 || duplicate_mismatches != 0;
}

CheckpointDifference new_checkpoint_difference(const TableSpec& table, const CheckpointRow& row,
                                               CheckpointDifferenceKind kind) {
  CheckpointDifference difference;
  difference.stage = table.stage;
  difference.table = table.name;
  difference.component = table.component;
  difference.kind = kind;
  difference.key = row.key;
  difference.occurrence = row.occurrence;
  // A difference of a whole row counts as branch-controlling, as there is no field to say
  // otherwise.
  difference.branch_controlling = true;
  return difference;
}

void compare_checkpoint_row(const TableSpec& table, const CheckpointRow& expected,
                            const std::vector<CheckpointValue>& actual_cells, CheckpointTableSummary& summary,
                            CheckpointDifferenceCollector& collector) {
  // The table walk pairs only rows of equal occurrence, so testing the expected row speaks for
  // both. The duplicate is counted on top of any cell differences, since the cells are still
  // compared below.
  if (expected.occurrence > 0 && table.duplicate_policy == DuplicatePolicy::reject)
    record_row(table, expected, CheckpointDifferenceKind::duplicate, summary.duplicate_mismatches, collector);
  // The shortest of the three lengths bounds the index, so no list is read past its end. Cells
  // beyond it are not compared.
  const std::size_t fields = std::min({table.fields.size(), expected.cells.size(), actual_cells.size()});
  for (std::size_t i = 0; i < fields; ++i)
    compare_checkpoint_field(table, expected, table.fields[i], expected.cells[i], actual_cells[i], summary, collector);
}

Result<CheckpointTableSummary> compare_checkpoint_table(const std::filesystem::path& expected_folder,
                                                        const std::filesystem::path& actual_folder,
                                                        const TableSpec& table, const CsvDialect& dialect,
                                                        CheckpointDifferenceCollector& collector) {
  CheckpointTableReader expected_reader = TARVIX_TRY(open_checkpoint_table(expected_folder, table, dialect));
  CheckpointTableReader actual_reader = TARVIX_TRY(open_checkpoint_table(actual_folder, table, dialect));
  CheckpointTableSummary summary;
  summary.stage = table.stage;
  summary.table = table.name;
  summary.component = table.component;

  std::optional<CheckpointRow> expected = TARVIX_TRY(read_checkpoint_row(expected_reader, table, dialect));
  std::optional<CheckpointRow> actual = TARVIX_TRY(read_checkpoint_row(actual_reader, table, dialect));
  // Goes on until both sides have ended; an empty row marks the end of its side. Each pass
  // advances at least one side, so the loop ends when the files do.
  while (expected || actual) {
    // The branches only say which side moves on. The reading waits until the end of the pass
    // because it replaces the row that was just compared.
    bool advance_expected = false;
    bool advance_actual = false;
    if (!expected) {
      record_row(table, *actual, CheckpointDifferenceKind::unexpected_row, summary.unexpected_rows, collector);
      advance_actual = true;
    } else if (!actual) {
      record_row(table, *expected, CheckpointDifferenceKind::missing_row, summary.missing_rows, collector);
      advance_expected = true;
    } else if (table.alignment == RowAlignment::row_order) {
      // Rows pair strictly by position, and both sides advance even when they do not match. One
      // extra row therefore shifts all that follow: expected A, B, C against actual A, X, B, C
      // gives one match, two ordering mismatches (B against X, C against B) and an unexpected C.
      if (checkpoint_keys_equal(expected->key, actual->key) && expected->occurrence == actual->occurrence) {
        compare_checkpoint_row(table, *expected, actual->cells, summary, collector);
      } else {
        record_row(table, *expected, CheckpointDifferenceKind::ordering, summary.ordering_mismatches, collector);
      }
      advance_expected = advance_actual = true;
    } else {
      // A merge that relies on both tables being in ascending order of key and occurrence.
      // Expected A, C against actual A, B, C pairs A, finds C after B, reports B as unexpected and
      // advances only the actual side, then pairs C. On unsorted rows it would report rows as
      // missing and unexpected though both sides have them.
      const std::strong_ordering order = row_position_order(*expected, *actual);
      if (order == std::strong_ordering::equal) {
        compare_checkpoint_row(table, *expected, actual->cells, summary, collector);
        advance_expected = advance_actual = true;
      } else if (order == std::strong_ordering::less) {
        record_row(table, *expected, CheckpointDifferenceKind::missing_row, summary.missing_rows, collector);
        advance_expected = true;
      } else {
        record_row(table, *actual, CheckpointDifferenceKind::unexpected_row, summary.unexpected_rows, collector);
        advance_actual = true;
      }
    }
    if (advance_expected) expected = TARVIX_TRY(read_checkpoint_row(expected_reader, table, dialect));
    if (advance_actual) actual = TARVIX_TRY(read_checkpoint_row(actual_reader, table, dialect));
  }
  // Read after the loop, when both readers have reached their end, so the counts cover the whole
  // of each table.
  summary.expected_rows = expected_reader.row_count();
  summary.actual_rows = actual_reader.row_count();
  return summary;
}

Result<CheckpointComparisonReport> run_checkpoint_comparison(const std::filesystem::path& fixture_folder,
                                                            const std::filesystem::path& actual_folder,
                                                            std::uint64_t max_differences) {
  const FixtureManifest manifest = TARVIX_TRY(read_checkpoint_fixture(fixture_folder, actual_folder));
  // One collector serves the whole run, so max_differences applies to all tables together and not
  // to each.
  CheckpointDifferenceCollector collector(max_differences);
  CheckpointComparisonReport report;
  report.fixture_id = manifest.fixture_id;
  report.expected_fixture = fixture_folder;
  report.actual_run = actual_folder;
  // The fixture keeps its tables in a subfolder, whereas those of the actual run are looked for
  // directly in its folder.
  const std::filesystem::path expected_folder = fixture_folder / "expected";
  for (const TableSpec& table : manifest.tables) {
    report.tables.push_back(
        TARVIX_TRY(compare_checkpoint_table(expected_folder, actual_folder, table, manifest.csv, collector)));
  }
  // A manifest that lists no tables gives an equivalent report, since none_of is true for an empty
  // range.
  report.equivalent = std::none_of(report.tables.begin(), report.tables.end(),
                                   [](const CheckpointTableSummary& summary) { return summary.has_differences(); });
  report.differences_truncated = collector.dropped();
  report.differences = collector.take_retained();
  return report;
}

}  // namespace tarvix::project
