/*
 * Tests validate_comparison_file on in-memory manifests. The cases start from the valid manifest
 * of the shared test support, change part of it, and compare the outcome with success or with the
 * exact error text. The validator reports a single error, so a case that breaks two rules at once
 * pins which rule is checked first. One test walks through the rules from the schema version down
 * to clashes between tables, and the other varies only a table's path.
 */
#include "project/checkpoint/checkpoint_validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "tests/project/checkpoint/checkpoint_test_support.hpp"

namespace tarvix::project {
namespace checkpoint_validation_test {
namespace {

using checkpoint_testing::valid_manifest;

// The index is unchecked, so a case must not call this after clearing the tables. The reference
// also ends with the next growth of the vector, which is why cases finish with it before calling
// second_table.
TableSpec& first(FixtureManifest& m) { return m.tables[0]; }
// In the valid manifest index 0 is the exact text "gene", 1 the exact unsigned "row" and 2 the
// approximate "score", the one with tolerances.
FieldSpec& field(FixtureManifest& m, std::size_t index) { return m.tables[0].fields[index]; }

// A second table that passes every rule on its own.
TableSpec& second_table(FixtureManifest& m) {
  // The copy carries over whatever a case has already changed in the first table, and leaves that
  // table itself untouched.
  TableSpec copy = m.tables[0];
  // Name and file are what the validator compares between tables, so both must differ here. A case
  // then sets one of them back to provoke exactly one clash.
  copy.name = "other";
  copy.file = "other.csv";
  m.tables.push_back(copy);
  // Taken after push_back, which may move the elements. Index 1 is the new table only because the
  // manifest held a single table before.
  return m.tables[1];
}

// Applies one change to a valid manifest and expects `message`, given without the prefix common to
// these errors, or the word "ok" when the manifest must still be accepted.
void expect_rule(const std::function<void(FixtureManifest&)>& change, const std::string& message) {
  // Built anew on each call, so one case's change cannot leak into the next.
  FixtureManifest manifest = valid_manifest();
  change(manifest);
  const auto result = validate_comparison_file(manifest);
  if (message == "ok") {
    // The streamed part is evaluated only when the expectation fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(result) << result.error().message();
    return;
  }
  // Fatal on purpose: error() below needs a failed result. It returns from this helper only, so
  // the caller's loop goes on to its next case.
  ASSERT_FALSE(result) << message;
  EXPECT_EQ(result.error().kind(), ErrorKind::InvalidConfiguration) << message;
  // The whole text is compared, so the table, field or path named in it is checked as well as the
  // rule.
  EXPECT_EQ(result.error().message(), "invalid configuration: " + message);
}

// The baseline for the other cases: with no change the manifest passes, so an error elsewhere
// comes from the change made there.
TEST(CheckpointValidation, AcceptsTheValidManifest) { expect_rule([](FixtureManifest&) {}, "ok"); }

// Where a case breaks two rules, the expected message is that of the earlier one: schema 3 with an
// empty id and no tables reports only the schema. Rows marked "ok" fix the limits of a rule: an
// rtol of -0.0 passes because it equals zero, while -1e-12 is refused. Files clash by the path
// they spell, so "dir/./t.csv" and "dir\t.csv" are duplicates, but "Dir/t.csv" differs by case.
TEST(CheckpointValidation, ReportsTheFirstBrokenRuleOfTheWholeComparisonFile) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    // A std::function rather than a plain function pointer, because the case that uses `inf`
    // captures it.
    std::function<void(FixtureManifest&)> change;
    std::string message;
  } cases[] = {
      // The schema version is checked before everything else.
      {[](FixtureManifest& m) { m.schema_version = 3; m.fixture_id = ""; m.tables.clear(); },
       "unsupported checkpoint schema 3; expected 2"},
      {[](FixtureManifest& m) { m.schema_version = 1; }, "unsupported checkpoint schema 1; expected 2"},
      {[](FixtureManifest& m) { m.fixture_id = " \t\u3000"; m.csv.quote = U','; }, "checkpoint fixture_id must not be empty"},
      {[](FixtureManifest& m) { m.csv.quote = U','; }, "checkpoint CSV delimiter and quote must be distinct ASCII characters"},
      {[](FixtureManifest& m) { m.csv.delimiter = U'\u00A7'; }, "checkpoint CSV delimiter and quote must be distinct ASCII characters"},
      {[](FixtureManifest& m) { m.csv.quote = U'\u201C'; }, "checkpoint CSV delimiter and quote must be distinct ASCII characters"},
      {[](FixtureManifest& m) { m.csv.delimiter = U'\t'; }, "ok"},
      {[](FixtureManifest& m) { m.csv.nan_token = "NA"; }, "checkpoint CSV special-value tokens must be nonempty and distinct"},
      {[](FixtureManifest& m) { m.csv.false_token = ""; }, "checkpoint CSV special-value tokens must be nonempty and distinct"},
      {[](FixtureManifest& m) { m.csv.true_token = " "; }, "ok"},
      {[](FixtureManifest& m) { m.csv.float_serialization = "  "; }, "checkpoint CSV float_serialization must be named"},
      {[](FixtureManifest& m) { m.tables.clear(); }, "checkpoint comparison must declare at least one table"},
      // Table rules, in order.
      {[](FixtureManifest& m) { first(m).component = " "; first(m).file = "/abs.csv"; },
       "checkpoint table requires name, component, and original_observation"},
      {[](FixtureManifest& m) { first(m).original_observation = ""; }, "checkpoint table requires name, component, and original_observation"},
      {[](FixtureManifest& m) { first(m).file = "a.CSV"; first(m).key.clear(); },
       "checkpoint table path must be a safe relative .csv path: a.CSV"},
      {[](FixtureManifest& m) { first(m).key.clear(); first(m).order_meaningful = true; },
       "checkpoint table scores requires a semantic key"},
      {[](FixtureManifest& m) { first(m).order_meaningful = true; },
       "checkpoint table scores must use row_order alignment exactly when order_meaningful is true"},
      {[](FixtureManifest& m) { first(m).alignment = RowAlignment::row_order; },
       "checkpoint table scores must use row_order alignment exactly when order_meaningful is true"},
      {[](FixtureManifest& m) { first(m).alignment = RowAlignment::row_order; first(m).order_meaningful = true; }, "ok"},
      {[](FixtureManifest& m) { first(m).key_unique = true; },
       "checkpoint table scores declares a unique key but does not reject duplicates"},
      {[](FixtureManifest& m) { first(m).key_unique = true; first(m).duplicate_policy = DuplicatePolicy::reject; }, "ok"},
      {[](FixtureManifest& m) { first(m).duplicate_policy = DuplicatePolicy::reject; }, "ok"},
      // Field rules, field by field.
      {[](FixtureManifest& m) { field(m, 1).name = "gene"; field(m, 2).atol = -1.0; },
       "checkpoint table scores field names must be unique and nonempty"},
      {[](FixtureManifest& m) { field(m, 0).name = "\u00A0"; }, "checkpoint table scores field names must be unique and nonempty"},
      {[](FixtureManifest& m) { field(m, 0).atol = 0.0; }, "exact field scores.gene cannot declare tolerances"},
      {[](FixtureManifest& m) { field(m, 0).rtol = 0.5; }, "exact field scores.gene cannot declare tolerances"},
      {[](FixtureManifest& m) { field(m, 2).logical_type = CheckpointLogicalType::signed_integer; },
       "approximate field scores.score must be numeric"},
      {[](FixtureManifest& m) { field(m, 2).rtol.reset(); }, "approximate field scores.score requires atol and rtol"},
      {[](FixtureManifest& m) { field(m, 2).rtol = -0.0; }, "ok"},
      {[](FixtureManifest& m) { field(m, 2).rtol = -1e-12; }, "field scores.score tolerances must be finite and nonnegative"},
      {[=](FixtureManifest& m) { field(m, 2).rtol = inf; }, "field scores.score tolerances must be finite and nonnegative"},
      {[](FixtureManifest& m) { field(m, 2).atol = std::numeric_limits<double>::quiet_NaN(); },
       "field scores.score tolerances must be finite and nonnegative"},
      // Keys after fields.
      {[](FixtureManifest& m) { first(m).key = {"gene", "plate"}; }, "checkpoint table scores keys must name declared fields"},
      {[](FixtureManifest& m) { first(m).fields.clear(); }, "checkpoint table scores keys must name declared fields"},
      {[](FixtureManifest& m) { first(m).key = {"score", "gene"}; },
       "checkpoint table scores numeric field score cannot be a semantic key"},
      {[](FixtureManifest& m) { first(m).key = {"row", "row"}; }, "ok"},
      // Later tables: each runs all its rules before names and files are compared with earlier ones.
      {[](FixtureManifest& m) { second_table(m).name = "scores"; }, "duplicate checkpoint table name scores"},
      {[](FixtureManifest& m) { TableSpec& t = second_table(m); t.name = "scores"; t.key.clear(); },
       "checkpoint table scores requires a semantic key"},
      {[](FixtureManifest& m) { first(m).file = "dir/t.csv"; second_table(m).file = "dir//t.csv"; },
       "duplicate checkpoint table file dir//t.csv"},
      {[](FixtureManifest& m) { first(m).file = "dir/./t.csv"; second_table(m).file = "dir\\t.csv"; },
       "duplicate checkpoint table file dir\\t.csv"},
      {[](FixtureManifest& m) { first(m).file = "dir/t.csv"; second_table(m).file = "Dir/t.csv"; }, "ok"},
      {[](FixtureManifest& m) { second_table(m).file = "x.txt"; first(m).name = "scores"; },
       "checkpoint table path must be a safe relative .csv path: x.txt"},
  };
  for (const auto& c : cases) expect_rule(c.change, c.message);
}

// The same verdicts are expected on every platform. Dots count only as a whole path component:
// "a..csv" passes and "dir/../scores.csv" does not. A "." is accepted between folders but not at
// the start, the extension must be lower-case ".csv", and it needs a name before it.
TEST(CheckpointValidation, JudgesTablePathsAsTextWithBothSeparators) {
  const struct {
    const char* path;
    bool safe;
  } cases[] = {
      {"scores.csv", true},       {"dir/scores.csv", true},  {"dir\\scores.csv", true},
      {"a/b\\c/d.csv", true},     {"dir/./scores.csv", true}, {"a..csv", true},
      {"scores.CSV", false},      {"scores.tsv", false},      {"scores", false},
      {".csv", false},            {"dir/.csv", false},        {"./scores.csv", false},
      {".\\scores.csv", false},   {"../scores.csv", false},   {"dir/../scores.csv", false},
      {"dir\\..\\scores.csv", false}, {"/scores.csv", false}, {"\\scores.csv", false},
      {"\\\\server\\share\\scores.csv", false}, {"\\\\?\\C:\\scores.csv", false}, {"C:scores.csv", false},
      {"C:\\scores.csv", false},  {"c:/scores.csv", false},   {"", false},
      {"scores.csv.zst", false},  {"dir/", false},
  };
  for (const auto& c : cases) {
    FixtureManifest manifest = valid_manifest();
    // The only change made, and with a single table no duplicate can arise, so a refusal comes
    // from the path rule.
    manifest.tables[0].file = c.path;
    const auto result = validate_comparison_file(manifest);
    // Non-fatal, so one wrong verdict does not hide those on the remaining paths.
    EXPECT_EQ(result.has_value(), c.safe) << c.path;
    // The second condition matters when a path is wrongly accepted: the expectation above has
    // already failed, and there is no error to read.
    if (!c.safe && !result) {
      // The path is repeated as it was written, backslashes included. For the empty path the
      // message simply ends after the colon and space.
      EXPECT_EQ(result.error().message(),
                std::string("invalid configuration: checkpoint table path must be a safe relative .csv path: ") + c.path);
    }
  }
}

}  // namespace
}  // namespace checkpoint_validation_test
}  // namespace tarvix::project
