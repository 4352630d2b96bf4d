/*
 * Checks the comparison of checkpoint tables at two levels: one table against another, and a whole
 * fixture against a run directory. For single tables, small builders make a table specification,
 * and the compare helper writes two CSV texts to disk, runs the comparison and returns its
 * summary, differences and error together. Differences are then turned into short texts, so that a
 * case can state its findings as a list of strings. The whole-run tests share a class that writes
 * a fixture and an identical run, which a test then alters before it runs the comparison again.
 */
#include "project/checkpoint/checkpoint_comparison.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/project/checkpoint/checkpoint_test_support.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace checkpoint_comparison_test {
namespace {

namespace fs = std::filesystem;
using checkpoint_testing::kComparisonToml;
using checkpoint_testing::number;
using Kind = CheckpointDifferenceKind;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The cells in this file's rows must use exactly these tokens. NA marks a missing cell even in a
// text field, whereas an empty text cell is a value, so "NA" against "" is a missingness
// difference and not an exact one.
CsvDialect dialect() { return CsvDialect{U',', U'"', LineEndings::lf, "NA", "NaN", "Inf", "-Inf", "TRUE", "FALSE", "s"}; }

// Sets only the name and the type. Tolerances, signed zero and branch control keep their defaults,
// and later tests rely on this: a difference in such a field carries no atol or rtol.
FieldSpec exact_field(std::string name, CheckpointLogicalType type) {
  FieldSpec field;
  field.name = std::move(name);
  field.logical_type = type;
  return field;
}
// Starts from the exact field and switches the comparison mode, so the type is fixed to number,
// the type that the tolerance cases here are about.
FieldSpec approximate_field(std::string name, double atol, double rtol) {
  FieldSpec field = exact_field(std::move(name), CheckpointLogicalType::number);
  field.comparison = FieldComparison::approximate;
  field.atol = atol;
  field.rtol = rtol;
  return field;
}

// Table "t" keyed by the unsigned field "id", with one more field "value".
TableSpec keyed_table(FieldSpec value, RowAlignment alignment = RowAlignment::semantic_key,
                      DuplicatePolicy duplicates = DuplicatePolicy::preserve) {
  TableSpec table;
  // The error messages expected below contain this name, and the file name set below must match
  // the one the compare helper writes under both roots.
  table.name = "t";
  table.stage = CheckpointStage::normalization;
  table.component = "values";
  table.file = "t.csv";
  table.key = {"id"};
  table.alignment = alignment;
  table.duplicate_policy = duplicates;
  // The key names its column by text, so this first field must stay called "id". The order here is
  // also the column order of the CSV, which makes a row read "1,x".
  table.fields = {exact_field("id", CheckpointLogicalType::unsigned_integer), std::move(value)};
  return table;
}

// Either error is set and summary keeps its default values, or error is empty and summary holds
// the counts. The differences and the dropped count are filled in both cases, so a test checks
// error first.
struct Compared {
  std::optional<CoreError> error;
  CheckpointTableSummary summary;
  std::vector<CheckpointDifference> differences;
  std::uint64_t dropped = 0;
};

// Compares the two table texts (header added) as the expected and the actual table.
Compared compare(const TableSpec& table, std::string_view expected_rows, std::string_view actual_rows,
                 std::uint64_t limit = 100) {
  testing::ScratchDir dir;
  std::string header;
  // Joins the field names with commas, giving "id,value" for the plain keyed table. Since the
  // header follows the specification, a test that adds a field only has to add the cell to its
  // rows.
  for (const FieldSpec& field : table.fields) header += (header.empty() ? "" : ",") + field.name;
  // Both sides use the same file name under different roots, because the comparison is given two
  // directories and finds the table in each through the specification.
  dir.write("expected/t.csv", header + "\n" + std::string(expected_rows));
  dir.write("actual/t.csv", header + "\n" + std::string(actual_rows));
  // The limit belongs to the collector and not to the summary: it bounds how many differences are
  // kept, while the summary's counts go on rising.
  CheckpointDifferenceCollector collector(limit);
  Compared compared;
  auto summary = compare_checkpoint_table(dir.path() / "expected", dir.path() / "actual", table, dialect(), collector);
  if (summary) {
    compared.summary = *summary;
  } else {
    compared.error = summary.error();
  }
  // Read before the kept differences are taken out, so the count describes the collector as the
  // comparison left it.
  compared.dropped = collector.dropped();
  compared.differences = collector.take_retained();
  return compared;
}

// Joins the parts of a key with slashes, so a key of "alpha" and 1 becomes "alpha/1". The tables
// built by keyed_table have one key part and give just the number.
std::string key_text(const CheckpointKey& key) {
  std::string text;
  for (const CheckpointKeyValue& value : key) {
    if (!text.empty()) text += "/";
    // A key part is a variant. The generic lambda formats whichever alternative it holds, so a new
    // alternative has to be formattable by fmt for this to compile.
    std::visit([&](const auto& v) { text += fmt::format("{}", v); }, value);
  }
  return text;
}

// "missing_row 2#0", "exact 3#0 value": kind, key, occurrence and field.
std::vector<std::string> described(const std::vector<CheckpointDifference>& differences) {
  std::vector<std::string> texts;
  for (const CheckpointDifference& d : differences) {
    // Occurrences count from 0 within one key, so "missing_row 5#1" is the second row with key 5.
    // Row-level differences have no field and end after the occurrence.
    texts.push_back(fmt::format("{} {}#{}{}", checkpoint_difference_kind_name(d.kind), key_text(d.key), d.occurrence,
                                d.field ? " " + *d.field : ""));
  }
  return texts;
}

// With nothing dropped, every count equals the number of kept differences of its kind.
void expect_counts_match(const Compared& compared) {
  // The counts cover dropped differences too, so they can only be matched against the kept ones
  // when nothing was dropped. A failure here leaves this helper but not the test that called it.
  ASSERT_EQ(compared.dropped, 0u);
  const auto count = [&](Kind kind) {
    return static_cast<std::uint64_t>(std::count_if(compared.differences.begin(), compared.differences.end(),
                                                    [&](const CheckpointDifference& d) { return d.kind == kind; }));
  };
  const CheckpointTableSummary& s = compared.summary;
  EXPECT_EQ(s.exact_mismatches, count(Kind::exact));
  EXPECT_EQ(s.numerical_mismatches, count(Kind::numerical));
  EXPECT_EQ(s.missingness_mismatches, count(Kind::missingness));
  EXPECT_EQ(s.missing_rows, count(Kind::missing_row));
  EXPECT_EQ(s.unexpected_rows, count(Kind::unexpected_row));
  EXPECT_EQ(s.ordering_mismatches, count(Kind::ordering));
  EXPECT_EQ(s.duplicate_mismatches, count(Kind::duplicate));
}

using Descriptions = std::vector<std::string>;

// Identical tables must give no findings even where a plain floating-point comparison would: NaN
// agrees with NaN, -Inf with -Inf, and a missing cell with a missing cell.
TEST(CheckpointTableComparison, FindsNothingBetweenIdenticalTables) {
  TableSpec table = keyed_table(approximate_field("value", 0.001, 0.0));
  // Inserted between the key and the value, so the columns are id, label, value, the order in
  // which the rows below are written.
  table.fields.insert(table.fields.begin() + 1, exact_field("label", CheckpointLogicalType::text));
  // Key 2 appears twice, which the default preserve policy accepts, and one label holds a quoted
  // comma that must not split the cell.
  const std::string rows = "1,a,0.5\n2,\"b,c\",NA\n2,b,NaN\n3,NA,-Inf\n";
  const Compared same = compare(table, rows, rows);
  ASSERT_FALSE(same.error) << same.error->message();
  EXPECT_EQ(same.summary.stage, CheckpointStage::normalization);
  EXPECT_EQ(same.summary.table, "t");
  EXPECT_EQ(same.summary.component, "values");
  EXPECT_EQ(same.summary.expected_rows, 4u);
  EXPECT_EQ(same.summary.actual_rows, 4u);
  EXPECT_FALSE(same.summary.has_differences());
  // The maxima stay empty and are not 0 when no difference was recorded, so "no error measured"
  // can be told apart from an error of zero.
  EXPECT_EQ(same.summary.maximum_absolute_error, std::nullopt);
  EXPECT_EQ(same.summary.maximum_relative_error, std::nullopt);
  EXPECT_TRUE(same.differences.empty());
}

// The n-th row of a key on one side is paired with the n-th row of that key on the other. For keys
// 1,1,2 against 1,2,2 the pairs are 1#0 and 2#0, which leaves 1#1 missing and 2#1 unexpected.
// Under the reject policy a repeat found on both sides gives one duplicate finding, while a repeat
// absent from the actual table is only a missing row.
TEST(CheckpointTableComparison, PairsRowsByKeyAndOccurrence) {
  const struct {
    DuplicatePolicy duplicates;
    const char* expected;
    const char* actual;
    Descriptions found;
  } cases[] = {
      {DuplicatePolicy::preserve, "1,x\n2,x\n3,x\n", "1,x\n3,y\n4,x\n",
       {"missing_row 2#0", "exact 3#0 value", "unexpected_row 4#0"}},
      {DuplicatePolicy::preserve, "5,x\n5,x\n", "5,x\n", {"missing_row 5#1"}},
      {DuplicatePolicy::preserve, "5,x\n", "5,x\n5,x\n", {"unexpected_row 5#1"}},
      {DuplicatePolicy::preserve, "5,x\n5,x\n", "5,x\n5,y\n", {"exact 5#1 value"}},
      // A refused repeat is still compared field by field.
      {DuplicatePolicy::reject, "5,x\n5,x\n", "5,x\n5,y\n", {"duplicate 5#1", "exact 5#1 value"}},
      {DuplicatePolicy::reject, "5,x\n5,x\n5,x\n", "5,x\n5,x\n", {"duplicate 5#1", "missing_row 5#2"}},
      {DuplicatePolicy::preserve, "1,x\n1,x\n2,x\n", "1,x\n2,x\n2,x\n", {"missing_row 1#1", "unexpected_row 2#1"}},
      {DuplicatePolicy::preserve, "", "1,x\n", {"unexpected_row 1#0"}},
      {DuplicatePolicy::preserve, "1,x\n", "", {"missing_row 1#0"}},
  };
  for (const auto& c : cases) {
    const TableSpec table =
        keyed_table(exact_field("value", CheckpointLogicalType::text), RowAlignment::semantic_key, c.duplicates);
    const Compared compared = compare(table, c.expected, c.actual);
    ASSERT_FALSE(compared.error) << compared.error->message();
    EXPECT_EQ(described(compared.differences), c.found) << c.expected << " against " << c.actual;
    expect_counts_match(compared);
  }

  // Key order is a rule of the table, not a finding: the run ends at the first row out of order.
  const Compared unsorted = compare(keyed_table(exact_field("value", CheckpointLogicalType::text)), "1,x\n2,x\n",
                                    "2,x\n1,x\n");
  // Only the actual table is out of order here, and that is enough to fail. The row number in the
  // message counts data rows from 1 without the header, so key 1 after key 2 is row 2.
  ASSERT_TRUE(unsorted.error);
  EXPECT_EQ(unsorted.error->message(),
            "invalid configuration: checkpoint table t is not sorted by its declared semantic key at row 2");
}

// Row n meets row n whatever the keys are. If the keys differ, one ordering difference is recorded
// under the expected row's key, so 1,1 against 1,2 gives "ordering 1#1". Rows beyond the shorter
// table are missing or unexpected in file order, and keys need not be sorted: 3 before 2 is
// accepted.
TEST(CheckpointTableComparison, PairsRowsByPositionUnderRowOrder) {
  const struct {
    const char* expected;
    const char* actual;
    Descriptions found;
  } cases[] = {
      // Rows that do not meet are never compared field by field.
      {"1,x\n2,y\n", "2,y\n1,x\n", {"ordering 1#0", "ordering 2#0"}},
      {"1,x\n2,x\n3,x\n", "1,x\n2,y\n", {"exact 2#0 value", "missing_row 3#0"}},
      {"1,x\n", "1,x\n3,x\n2,x\n", {"unexpected_row 3#0", "unexpected_row 2#0"}},
      {"1,x\n1,x\n", "1,x\n2,x\n", {"ordering 1#1"}},
  };
  for (const auto& c : cases) {
    const TableSpec table = keyed_table(exact_field("value", CheckpointLogicalType::text), RowAlignment::row_order);
    const Compared compared = compare(table, c.expected, c.actual);
    ASSERT_FALSE(compared.error) << compared.error->message();
    EXPECT_EQ(described(compared.differences), c.found) << c.expected << " against " << c.actual;
    expect_counts_match(compared);
  }
}

TEST(CheckpointTableComparison, ComparesCellsByKindValueAndTolerance) {
  // The tolerance of 0.5 would cover any gap between two zeros, so a reported difference between
  // 0.0 and -0.0 can only come from the signed-zero flag. The case 1.0 against 1.25 shows that the
  // tolerance still applies to other values.
  FieldSpec signed_zero = approximate_field("value", 0.5, 0.0);
  signed_zero.signed_zero_exact = true;
  FieldSpec exact_signed_zero = exact_field("value", CheckpointLogicalType::number);
  exact_signed_zero.signed_zero_exact = true;
  const FieldSpec exact_number = exact_field("value", CheckpointLogicalType::number);
  const FieldSpec absolute = approximate_field("value", 0.001, 0.0);
  const FieldSpec relative = approximate_field("value", 0.0, 0.01);
  // With an expected value of 1e308 the bound 1e300 * 1e308 overflows to infinity, and so does the
  // difference 2e308. A bare test of difference <= bound would then accept the pair.
  const FieldSpec huge_relative = approximate_field("value", 0.0, 1e300);
  const std::optional<double> none;
  const struct {
    FieldSpec field;
    const char* expected;
    const char* actual;
    const char* kind;  // "" when the cells agree
    std::optional<double> absolute_error;
    // The absolute error divided by the size of the expected value: 1.5 / 100 = 0.015 for 100
    // against 101.5. It is empty when the expected value is zero, while the absolute error is
    // still given.
    std::optional<double> relative_error;
  } cases[] = {
      {absolute, "1.0", "1.0005", "", none, none},
      {absolute, "1.0", "1.002", "numerical", 0.002, 0.002},
      {absolute, "-1.0", "-0.9995", "", none, none},
      {relative, "100", "100.9", "", none, none},
      {relative, "100", "101.5", "numerical", 1.5, 0.015},
      {absolute, "0.0", "0.25", "numerical", 0.25, none},
      {exact_number, "2.0", "2.5", "exact", 0.5, 0.25},
      {exact_number, "0.0", "2.0", "exact", 2.0, none},
      {exact_number, "2.0", "2.00", "", none, none},
      {exact_number, "0.0", "-0.0", "", none, none},
      {absolute, "1e-400", "-0", "", none, none},
      {signed_zero, "0.0", "-0.0", "exact", 0.0, none},
      {exact_signed_zero, "-0.0", "0", "exact", 0.0, none},
      {signed_zero, "1.0", "1.25", "", none, none},
      {exact_number, "NaN", "NaN", "", none, none},
      {exact_number, "Inf", "Inf", "", none, none},
      {absolute, "NaN", "1.5", "exact", none, none},
      {absolute, "Inf", "-Inf", "exact", none, none},
      {absolute, "1.5", "Inf", "exact", none, none},
      {absolute, "NA", "1.5", "missingness", none, none},
      {absolute, "NaN", "NA", "missingness", none, none},
      {absolute, "NA", "NA", "", none, none},
      // An overflowed difference is never within tolerance, even of an infinite bound.
      {huge_relative, "1e308", "-1e308", "numerical", kInfinity, kInfinity},
      {exact_field("value", CheckpointLogicalType::text), "a", "A", "exact", none, none},
      {exact_field("value", CheckpointLogicalType::text), "NA", "", "missingness", none, none},
      {exact_field("value", CheckpointLogicalType::unsigned_integer), "7", "+7", "", none, none},
      {exact_field("value", CheckpointLogicalType::unsigned_integer), "7", "8", "exact", none, none},
      {exact_field("value", CheckpointLogicalType::signed_integer), "-7", "7", "exact", none, none},
      {exact_field("value", CheckpointLogicalType::boolean), "TRUE", "FALSE", "exact", none, none},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.expected) + " against " + c.actual;
    const Compared compared = compare(keyed_table(c.field), fmt::format("1,{}\n", c.expected),
                                      fmt::format("1,{}\n", c.actual));
    ASSERT_FALSE(compared.error) << compared.error->message();
    expect_counts_match(compared);
    // Cells that agree must leave no trace, even when they differ slightly: 1.0 against 1.0005
    // lies within 0.001, and the gap of 0.0005 must not show up as a maximum.
    if (std::string_view(c.kind).empty()) {
      EXPECT_TRUE(compared.differences.empty()) << label;
      EXPECT_EQ(compared.summary.maximum_absolute_error, std::nullopt) << label;
      continue;
    }
    // Must stop the test on failure, since the next line takes the first element.
    ASSERT_EQ(compared.differences.size(), 1u) << label;
    const CheckpointDifference& d = compared.differences[0];
    EXPECT_EQ(checkpoint_difference_kind_name(d.kind), c.kind) << label;
    const auto expect_error = [&](std::optional<double> found, std::optional<double> wanted, const char* what) {
      // Compares presence before value, so both optionals are known to be filled once the early
      // return below is passed. A failed assertion returns from the lambda only, and the remaining
      // checks of the case still run.
      ASSERT_EQ(found.has_value(), wanted.has_value()) << label << " " << what;
      if (!wanted) return;
      // Infinity needs plain equality. The difference of two infinities is NaN, which fails a
      // nearness check, and the tolerance scaled by an infinite value would itself be infinite.
      if (std::isinf(*wanted)) {
        EXPECT_EQ(*found, *wanted) << label << " " << what;
      } else {
        // The allowance is 1e-12, growing with wanted values above 1, because decimal inputs such
        // as 1.002 have no exact binary form and their differences carry rounding.
        EXPECT_NEAR(*found, *wanted, 1e-12 * std::max(1.0, *wanted)) << label << " " << what;
      }
    };
    expect_error(d.absolute_error, c.absolute_error, "absolute");
    expect_error(d.relative_error, c.relative_error, "relative");
    // One difference: the maxima are its errors, and only errors between finite numbers set them.
    EXPECT_EQ(compared.summary.maximum_absolute_error, d.absolute_error) << label;
    EXPECT_EQ(compared.summary.maximum_relative_error, d.relative_error) << label;
  }
}

// Row 1 differs by 0.5, but the relative part of its tolerance alone is 0.001 * 1000 = 1, so it
// agrees. Its 0.5 must not become the maximum, although it is larger than any error that is
// recorded.
TEST(CheckpointTableComparison, KeepsTheLargestErrorsOfRecordedDifferencesOnly) {
  FieldSpec value = approximate_field("value", 0.001, 0.001);
  // Set on this field alone, so that the checks below can tell whether a difference takes the flag
  // from its own field or from the table.
  value.branch_controlling = true;
  TableSpec table = keyed_table(value);
  table.fields.push_back(exact_field("count", CheckpointLogicalType::unsigned_integer));
  // Row 1 agrees within tolerance by a larger margin than any recorded error.
  const Compared compared = compare(table, "1,1000,1\n2,1,1\n3,0,1\n4,NA,1\n5,4,NA\n",
                                    "1,1000.5,1\n2,1.01,1\n3,0.25,2\n4,7,1\n5,4,1\n");
  ASSERT_FALSE(compared.error) << compared.error->message();
  expect_counts_match(compared);
  EXPECT_EQ(described(compared.differences),
            (Descriptions{"numerical 2#0 value", "numerical 3#0 value", "exact 3#0 count", "missingness 4#0 value",
                          "missingness 5#0 count"}));
  // Comes from row 3, 0 against 0.25. The count mismatch in the same row adds nothing, because
  // integer fields carry no numeric errors.
  EXPECT_EQ(compared.summary.maximum_absolute_error, 0.25);
  // Comes from row 2: 0.01 / 1. Row 3 has an expected value of zero and therefore no relative
  // error, so the two maxima belong to different rows.
  EXPECT_NEAR(*compared.summary.maximum_relative_error, 0.01, 1e-12);

  const CheckpointDifference& numerical = compared.differences[0];
  EXPECT_EQ(numerical.stage, CheckpointStage::normalization);
  EXPECT_EQ(numerical.table, "t");
  EXPECT_EQ(numerical.component, "values");
  EXPECT_EQ(numerical.expected, number(1.0));
  EXPECT_EQ(numerical.actual, number(1.01));
  EXPECT_EQ(numerical.atol, 0.001);
  EXPECT_EQ(numerical.rtol, 0.001);
  EXPECT_TRUE(numerical.branch_controlling);
  // This is "exact 3#0 count". It sits in the same row as a branch-controlling mismatch, yet
  // carries neither that flag nor the tolerances of the value field.
  const CheckpointDifference& count = compared.differences[2];
  EXPECT_FALSE(count.branch_controlling);
  EXPECT_EQ(count.atol, std::nullopt);
  EXPECT_EQ(count.rtol, std::nullopt);
}

TEST(CheckpointTableComparison, RowLevelDifferencesCarryOnlyTheRow) {
  const Compared compared = compare(keyed_table(approximate_field("value", 0.1, 0.1)), "1,1\n", "");
  ASSERT_EQ(compared.differences.size(), 1u);
  const CheckpointDifference& d = compared.differences[0];
  EXPECT_EQ(d.kind, Kind::missing_row);
  // The integer type is spelled out because variants are equal only when they hold the same
  // alternative, and the id field is unsigned.
  EXPECT_EQ(d.key, (CheckpointKey{std::uint64_t{1}}));
  EXPECT_EQ(d.field, std::nullopt);
  EXPECT_EQ(d.expected, std::nullopt);
  EXPECT_EQ(d.actual, std::nullopt);
  EXPECT_EQ(d.absolute_error, std::nullopt);
  EXPECT_EQ(d.atol, std::nullopt);
  EXPECT_EQ(d.rtol, std::nullopt);
  // Nothing in this table sets the flag, so it comes from the row being missing: a row-level
  // difference counts as branch controlling whatever its fields say.
  EXPECT_TRUE(d.branch_controlling);
  EXPECT_EQ(compared.summary.maximum_absolute_error, std::nullopt);
}

// The two tables differ in three ways: key 1 has another value, key 2 is missing and key 3 is
// unexpected. Kept and dropped therefore add up to 3 for each limit, and the largest possible
// limit acts as no limit.
TEST(CheckpointTableComparison, KeepsDifferencesUpToTheLimitAndCountsEveryOne) {
  const TableSpec table = keyed_table(exact_field("value", CheckpointLogicalType::text));
  const struct {
    std::uint64_t limit;
    std::size_t kept;
    std::uint64_t dropped;
  } cases[] = {{0, 0, 3}, {2, 2, 1}, {3, 3, 0}, {std::numeric_limits<std::uint64_t>::max(), 3, 0}};
  for (const auto& c : cases) {
    const Compared compared = compare(table, "1,a\n2,a\n", "1,b\n3,a\n", c.limit);
    ASSERT_FALSE(compared.error) << compared.error->message();
    EXPECT_EQ(compared.differences.size(), c.kept) << c.limit;
    EXPECT_EQ(compared.dropped, c.dropped) << c.limit;
    const CheckpointTableSummary& s = compared.summary;
    // The sum stays 3 even with a limit of 0, which shows that counting does not depend on what
    // the collector keeps.
    EXPECT_EQ(s.exact_mismatches + s.missing_rows + s.unexpected_rows, 3u) << c.limit;
    // With a limit of 0 there is no first element to look at. Otherwise the earliest difference
    // found is the one kept, and later ones are dropped.
    if (c.kept > 0) {
      EXPECT_EQ(described(compared.differences)[0], "exact 1#0 value");
    }
  }
}

// Two declared tables: "scores" keyed by gene and row, then "flags" in row order.
std::string two_table_comparison_file() {
  // Appending works because each [[tables]] header starts a new array entry, so the added table
  // becomes the last one declared. Reports list tables in this order, and the tests below index
  // them by it.
  return std::string(kComparisonToml) + R"(
[[tables]]
name = "flags"
stage = "quality-control"
component = "plate flags"
file = "flags.csv"
origin = "exported-artifact"
original_observation = "flag table"
key = ["plate"]
key_unique = false
order_meaningful = true
coordinate_base = "not_applicable"
duplicate_policy = "preserve"
alignment = "row_order"
missing_rows = "error"
unexpected_rows = "error"
fields = [
  { name = "plate", logical_type = "text", comparison = "exact", branch_controlling = false },
  { name = "flagged", logical_type = "boolean", comparison = "exact", branch_controlling = true },
]
)";
}

// GoogleTest builds a new object of this class for each test, so files that one test rewrites or
// removes are written afresh for the next.
class CheckpointComparisonRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("fixture/manifest.json", R"({"schema_version":2,"fixture_id":"fx-1"})");
    dir.write("fixture/comparison.toml", two_table_comparison_file());
    // Both sides get the same bytes, so an untouched run is equivalent and whatever a test then
    // finds comes from its own change under "run".
    for (const char* side : {"fixture/expected", "run"}) {
      dir.write(fs::path(side) / "scores/coordinate.csv", kScores);
      dir.write(fs::path(side) / "flags.csv", kFlags);
    }
  }
  // Reads the files anew at each call. A test can therefore change the directory and call it
  // again, and no result carries over from the call before.
  Result<CheckpointComparisonReport> run(std::uint64_t limit = 100) const {
    return run_checkpoint_comparison(dir.path() / "fixture", dir.path() / "run", limit);
  }

  static constexpr std::string_view kScores = "gene,row,score\nalpha,1,0.5\nalpha,2,-0.25\nbeta,1,NaN\n";
  // p2 stands before p1 on purpose: this table is aligned by row order, so its keys need not be
  // sorted.
  static constexpr std::string_view kFlags = "plate,flagged\np2,TRUE\np1,FALSE\n";
  testing::ScratchDir dir;
};

TEST_F(CheckpointComparisonRun, ReportsAnEquivalentRunTableByTable) {
  const auto report = run();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->schema_version, 2u);
  EXPECT_EQ(report->fixture_id, "fx-1");
  EXPECT_EQ(report->expected_fixture, dir.path() / "fixture");
  EXPECT_EQ(report->actual_run, dir.path() / "run");
  EXPECT_TRUE(report->equivalent);
  ASSERT_EQ(report->tables.size(), 2u);
  EXPECT_EQ(report->tables[0].table, "scores");
  EXPECT_EQ(report->tables[0].expected_rows, 3u);
  EXPECT_EQ(report->tables[1].table, "flags");
  // The comparison file spells the stage "quality-control", so this also checks that the text is
  // turned into the right enumerator.
  EXPECT_EQ(report->tables[1].stage, CheckpointStage::quality_control);
  EXPECT_EQ(report->tables[1].actual_rows, 2u);
  EXPECT_TRUE(report->differences.empty());
  EXPECT_EQ(report->differences_truncated, 0u);
}

// The changes make three differences: two in scores (0.5 to 0.6 and NaN to 1) and one in flags
// (TRUE to FALSE). One limit is shared by all tables, so with room for two, scores uses it up and
// the flags difference is only counted.
TEST_F(CheckpointComparisonRun, KeepsTheFirstDifferencesInTableOrder) {
  dir.write("run/scores/coordinate.csv", "gene,row,score\nalpha,1,0.6\nalpha,2,-0.25\nbeta,1,1\n");
  dir.write("run/flags.csv", "plate,flagged\np2,FALSE\np1,FALSE\n");
  const auto report = run(2);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_FALSE(report->equivalent);
  ASSERT_EQ(report->differences.size(), 2u);
  EXPECT_EQ(report->differences[0].table, "scores");
  EXPECT_EQ(report->differences[1].table, "scores");
  EXPECT_EQ(report->differences_truncated, 1u);
  // The second table is still compared and counted after the limit has been reached; only the
  // details of its difference are left out.
  EXPECT_EQ(report->tables[1].exact_mismatches, 1u);

  // The limit keeps differences, never the verdict.
  const auto none_kept = run(0);
  ASSERT_TRUE(none_kept);
  EXPECT_FALSE(none_kept->equivalent);
  EXPECT_TRUE(none_kept->differences.empty());
  EXPECT_EQ(none_kept->differences_truncated, 3u);
}

TEST_F(CheckpointComparisonRun, EndsWithoutAReportAtTheFirstTableThatCannotBeRead) {
  fs::remove(dir.path() / "run/scores/coordinate.csv");
  const auto missing = run();
  ASSERT_FALSE(missing);
  // Built the same way as the path that was removed, since the message has to match character by
  // character. It names the plain file and its ".zst" form, as either would have been accepted.
  const fs::path table = dir.path() / "run/scores/coordinate.csv";
  EXPECT_EQ(missing.error().message(), "invalid configuration: checkpoint table is missing: " + table.string() +
                                           " or " + table.string() + ".zst");

  // A difference found in an earlier table does not save the run from a later table's error.
  dir.write("run/scores/coordinate.csv", "gene,row,score\nalpha,1,0.6\n");
  // "yes" is not one of the Boolean tokens, so reading the cell fails. The result is an error and
  // not an exact mismatch, and it replaces the report altogether.
  dir.write("run/flags.csv", "plate,flagged\np2,yes\n");
  const auto broken = run();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::InvalidConfiguration);
  EXPECT_EQ(broken.error().message(),
            "invalid configuration: checkpoint table flags row 1 field flagged: invalid Boolean token \"yes\"");

  // The fixture is still complete, so the missing run directory alone causes this error, and the
  // message concerns the directories and no single table.
  fs::remove_all(dir.path() / "run");
  EXPECT_EQ(run().error().message(),
            "invalid configuration: checkpoint comparison requires fixture/expected and an actual-run directory");
}

}  // namespace
}  // namespace checkpoint_comparison_test
}  // namespace tarvix::project
