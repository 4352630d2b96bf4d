/*
 * Pins how import settings are written, read and checked before an import. Records go out through
 * a streaming writer in field order or through a generic value with sorted keys, and come back
 * from JSON text, from an already parsed value or from TOML. Readers start from the default
 * record, so input only has to name what differs. The pre-checks are a separate step taking the
 * configuration, a record count and an optional thread count, and they report the first failure.
 */
#include "core/settings/import_settings.hpp"

#include <gtest/gtest.h>

#include "tests/core/settings/settings_test_support.hpp"

namespace tarvix::core {
namespace import_settings_test {
namespace {

using settings_testing::from_content;
using settings_testing::from_json;
using settings_testing::from_toml;
using settings_testing::stored_text;
using settings_testing::toml_message;
using settings_testing::written_text;

// Adjacent literals join into one compact text, so any whitespace between members would fail the
// comparison. Dimensions that are not set are written as null, not left out.
constexpr const char* default_roro_text =
    R"({"phenotype":"size","row_aliases":["row"],"column_aliases":["column","col"],)"
    R"("missing_tokens":["","NA","NaN"],"dimensions":null,"coordinate_policy":"strict",)"
    R"("missing_policy":"empty_and_na_n_tokens","strict":true,)"
    R"("limits":{"max_files":20000,"max_file_bytes":16777216,"max_rows":2000,"max_columns":256}})";

TEST(ImportSettings, DefaultRecordWritesEveryFieldInFieldOrder) {
  EXPECT_EQ(written_text([](auto& w) { write_roro_config_json(w, default_roro_config()); }), default_roro_text);
}

// Starts from a default RoroConfig, so the alias and token lists keep their defaults in the
// expected text while the changed fields show their file texts.
TEST(ImportSettings, WritesAFixedSizeAndEnumerationsAsFileTexts) {
  RoroConfig config;
  config.phenotype = "opacity";
  config.dimensions = PlateDimensions{16, 24};
  config.coordinate_policy = CoordinatePolicy::union_missing;
  config.missing_policy = MissingValuePolicy::explicit_only;
  config.strict = false;
  // The largest 64-bit value must come out with all its digits; passing it through a double would
  // round it, as doubles are exact only up to 2^53. The zero max_rows is written too, although
  // check_import_settings refuses it: the writer does not judge limits.
  config.limits = {.max_files = 1, .max_file_bytes = UINT64_MAX, .max_rows = 0, .max_columns = 3};
  EXPECT_EQ(written_text([&](auto& w) { write_roro_config_json(w, config); }),
            R"({"phenotype":"opacity","row_aliases":["row"],"column_aliases":["column","col"],)"
            R"("missing_tokens":["","NA","NaN"],"dimensions":{"rows":16,"columns":24},)"
            R"("coordinate_policy":"union_missing","missing_policy":"explicit_only","strict":false,)"
            R"("limits":{"max_files":1,"max_file_bytes":18446744073709551615,"max_rows":0,"max_columns":3}})");
}

// Same record as default_roro_text, but with sorted object keys. Within limits, max_file_bytes
// precedes max_files because '_' (0x5f) is below 's' (0x73). Arrays are not sorted: "column" stays
// ahead of "col".
TEST(ImportSettings, GenericValueOrdersKeysByBytesAtEveryDepth) {
  EXPECT_EQ(stored_text(roro_config_to_json_value(default_roro_config())),
            R"({"column_aliases":["column","col"],"coordinate_policy":"strict","dimensions":null,)"
            R"("limits":{"max_columns":256,"max_file_bytes":16777216,"max_files":20000,"max_rows":2000},)"
            R"("missing_policy":"empty_and_na_n_tokens","missing_tokens":["","NA","NaN"],"phenotype":"size",)"
            R"("row_aliases":["row"],"strict":true})");
}

TEST(ImportSettings, PolicyTextsInFilesAreNotTheCommandLineWords) {
  const struct {
    CoordinatePolicy policy;
    const char* file;
  } cases[] = {
      {CoordinatePolicy::strict, "strict"},
      {CoordinatePolicy::union_missing, "union_missing"},
      {CoordinatePolicy::intersection, "intersection"},
      {CoordinatePolicy::per_plate, "per_plate"},
  };
  // Each policy goes to its text and back, so the two directions cannot drift apart.
  for (const auto& c : cases) {
    EXPECT_EQ(coordinate_policy_file_text(c.policy), c.file);
    EXPECT_EQ(find_coordinate_policy_file_text(c.file), c.policy);
  }
  // A hyphen, a space or a capital letter in place of the exact spelling finds nothing; the lookup
  // reports that as nullopt, not as an error.
  EXPECT_EQ(find_coordinate_policy_file_text("union-missing"), std::nullopt);
  EXPECT_EQ(find_coordinate_policy_file_text("per plate"), std::nullopt);
  EXPECT_EQ(find_missing_value_policy_file_text("empty_and_na_n_tokens"), MissingValuePolicy::empty_and_na_n_tokens);
  EXPECT_EQ(find_missing_value_policy_file_text("Explicit_only"), std::nullopt);
}

// The order shown is phenotype, limits, manifest size, then threads. Rows that break several rules
// at once prove it, since only the first broken rule may appear in the message.
TEST(ImportSettings, PreChecksRunInOrderAndLetLimitsPass) {
  // Applies one change to a fresh default record, so a row differs from the defaults only where it
  // says so.
  const auto with = [](auto change) {
    RoroConfig config;
    change(config);
    return config;
  };
  // With 5 records and 0 threads this breaks all four rules: empty phenotype, zero rows, 5 records
  // over a limit of 1, and no threads. The phenotype message must win.
  const RoroConfig everything_wrong = with([](RoroConfig& c) {
    c.phenotype = "";
    c.limits.max_rows = 0;
    c.limits.max_files = 1;
  });
  // Two columns are too few while three pass in a later row, so the lowest accepted column limit
  // is 3. One record also exceeds the zero file limit, yet the limits message comes first.
  const RoroConfig tiny_limits = with([](RoroConfig& c) {
    c.limits.max_columns = 2;
    c.limits.max_files = 0;
  });
  // The file limit is inclusive: 3 records against 2 are refused, 2 records pass. An empty
  // manifest likewise passes a limit of 0.
  const RoroConfig few_files = with([](RoroConfig& c) { c.limits.max_files = 2; });
  const struct {
    const char* name;
    RoroConfig config;
    std::uint64_t records;
    // nullopt means that no thread count was given, which passes; a given count of 0 is refused.
    std::optional<std::uint64_t> threads;
    const char* message;  // nullptr: passes
  } cases[] = {
      {"empty phenotype first", everything_wrong, 5, 0, "phenotype cannot be empty"},
      {"limits before the manifest size", tiny_limits, 1, 0, "import limits are too small"},
      {"zero rows", with([](RoroConfig& c) { c.limits.max_rows = 0; }), 0, {}, "import limits are too small"},
      {"three columns pass", with([](RoroConfig& c) { c.limits.max_columns = 3; }), 0, {}, nullptr},
      {"manifest over the limit before threads", few_files, 3, 0, "manifest exceeds file limit"},
      {"manifest at the limit", few_files, 2, 1, nullptr},
      {"zero threads", few_files, 2, 0, "threads must be positive"},
      {"empty manifest under zero files", with([](RoroConfig& c) { c.limits.max_files = 0; }), 0, {}, nullptr},
  };
  for (const auto& c : cases) {
    const auto result = check_import_settings(c.config, c.records, c.threads);
    if (!c.message) {
      EXPECT_TRUE(result) << c.name;
      // A passing result holds no error, so the checks below must be skipped.
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidConfiguration) << c.name;
    // text() is the message without the "invalid configuration: " lead that message() puts in
    // front for this kind.
    EXPECT_EQ(result.error().text(), c.message) << c.name;
  }
}

// An empty object, an empty array and an empty TOML document all leave each field at its default.
// Unknown keys are skipped together with whatever is nested under them.
TEST(ImportSettingsReading, EmptyFormsAreTheDefaultRecord) {
  for (const char* text : {"{}", "[]", " { \"unknown\" : [1, {\"x\": null}] } "}) {
    EXPECT_EQ(from_json(text, &read_roro_config), default_roro_config()) << text;
    EXPECT_EQ(from_content(text, &read_roro_config), default_roro_config()) << text;
  }
  EXPECT_EQ(from_toml("", &read_roro_config), default_roro_config());
}

TEST(ImportSettingsReading, EveryFieldReadsFromJsonAndToml) {
  // Every field differs from its default, so a field the reader dropped would show. The empty
  // column_aliases must replace the default list, and the leading space in " Row" must survive.
  RoroConfig expected;
  expected.phenotype = "opacity";
  expected.row_aliases = {" Row"};
  expected.column_aliases = {};
  expected.missing_tokens = {"-"};
  expected.dimensions = PlateDimensions{32, 48};
  expected.coordinate_policy = CoordinatePolicy::per_plate;
  expected.missing_policy = MissingValuePolicy::explicit_only;
  expected.strict = false;
  expected.limits = {.max_files = 3, .max_file_bytes = 0, .max_rows = 1, .max_columns = 2000};
  // The fields come in the reverse of their declared order, as keys of an object may. Dimensions
  // use the array form [rows, columns], and the policy uses the object form, whose null says that
  // the variant carries no data.
  const auto json = from_json(
      R"({"limits":{"max_rows":1,"max_files":3,"max_columns":2000,"max_file_bytes":0},"strict":false,)"
      R"("missing_policy":{"explicit_only":null},"coordinate_policy":"per_plate","dimensions":[32,48],)"
      R"("missing_tokens":["-"],"column_aliases":[],"row_aliases":[" Row"],"phenotype":"opacity"})",
      &read_roro_config);
  EXPECT_EQ(json, expected);
  // Plain keys must precede [dimensions], because a TOML table header claims all keys up to the
  // next header. TOML has no null, so an empty table takes its place in the policy's object form.
  const auto toml = from_toml(
      "phenotype = \"opacity\"\nrow_aliases = [\" Row\"]\ncolumn_aliases = []\nmissing_tokens = [\"-\"]\n"
      "coordinate_policy = \"per_plate\"\nmissing_policy = { explicit_only = {} }\nstrict = false\n"
      "[dimensions]\nrows = 32\ncolumns = 48\n[limits]\nmax_files = 3\nmax_file_bytes = 0\nmax_rows = 1\n"
      "max_columns = 2000\n",
      &read_roro_config);
  EXPECT_EQ(toml, expected);
  // Written and read back, the record is unchanged.
  EXPECT_EQ(from_json(written_text([&](auto& w) { write_roro_config_json(w, expected); }), &read_roro_config), expected);
}

// An array fills fields by position and may stop early: two elements set phenotype and
// row_aliases, and the other seven fields keep their defaults. Likewise [100] sets max_files, the
// first limit.
TEST(ImportSettingsReading, ArrayFormTakesFieldsInOrderAndKeepsTheRest) {
  RoroConfig expected;
  expected.phenotype = "growth";
  expected.row_aliases = {"r"};
  EXPECT_EQ(from_json(R"(["growth",["r"]])", &read_roro_config), expected);
  const auto limits = from_json("[100]", &read_import_limits);
  ASSERT_TRUE(limits);
  EXPECT_EQ(*limits, (ImportLimits{.max_files = 100}));
  const auto only_rows = from_json(R"({"max_rows":5})", &read_import_limits);
  EXPECT_EQ(only_rows, (ImportLimits{.max_rows = 5}));
}

TEST(ImportSettingsReading, AbsentDimensionsAndNullMeanInferredSizes) {
  // The second text spells the key "dimension", so it counts as unknown and is skipped without an
  // error, leaving the size unset.
  for (const char* text : {R"({"dimensions":null})", R"({"dimension":{"rows":8,"columns":12}})"}) {
    const auto config = from_json(text, &read_roro_config);
    ASSERT_TRUE(config) << text;
    EXPECT_EQ(config->dimensions, std::nullopt) << text;
  }
  // The keys may come in either order, and the unknown "wells" is skipped inside the nested object
  // as well.
  const auto fixed = from_json(R"({"dimensions":{"columns":10,"rows":10,"wells":100}})", &read_roro_config);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->dimensions, (PlateDimensions{10, 10}));
}

TEST(ImportSettingsReading, RefusesWrongTypesRangesAndRepeats) {
  // Columns count from 1 and show where reading stopped. In the first row, column 24 is the inner
  // closing brace, where the missing field becomes certain. For 65536, one above the u16 maximum,
  // column 27 is its last digit. A repeated key is reported at its closing quote, before its
  // second value is read.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"dimensions":{"rows":8}})", "missing field `columns` at line 1 column 24"},
      {R"({"dimensions":[8]})", "invalid length 1, expected struct PlateDimensions with 2 elements at line 1 column 17"},
      {R"({"dimensions":[8,12,1]})", "trailing characters at line 1 column 21"},
      {R"({"dimensions":{"rows":65536,"columns":1}})", "invalid value: integer `65536`, expected u16 at line 1 column 27"},
      {R"({"limits":{"max_rows":1,"max_rows":2}})", "duplicate field `max_rows` at line 1 column 34"},
      {R"({"limits":{"max_rows":-1}})", "invalid value: integer `-1`, expected usize at line 1 column 24"},
      {R"({"limits":{"max_rows":2.0}})", "invalid type: floating point `2.0`, expected usize at line 1 column 25"},
      {R"({"limits":{"max_file_bytes":"16"}})", "invalid type: string \"16\", expected u64 at line 1 column 32"},
      {R"({"limits":[1,2,3,4,5]})", "trailing characters at line 1 column 20"},
      {R"({"coordinate_policy":"union-missing"})",
       "unknown variant `union-missing`, expected one of `strict`, `union_missing`, `intersection`, `per_plate` "
       "at line 1 column 36"},
      {R"({"missing_policy":"Explicit_only"})",
       "unknown variant `Explicit_only`, expected `explicit_only` or `empty_and_na_n_tokens` at line 1 column 33"},
      {R"({"strict":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 16"},
      {R"({"row_aliases":"row"})", "invalid type: string \"row\", expected a sequence at line 1 column 20"},
      {R"(["size",["row"],["col"],[],null,"strict","explicit_only",true,[],"extra"])",
       "trailing characters at line 1 column 66"},
      {"7", "invalid type: integer `7`, expected struct RoroConfig at line 1 column 1"},
  };
  for (const auto& c : cases) {
    const auto result = from_json(c.text, &read_roro_config);
    // Ends the test at the first text that is wrongly accepted, because the next line reads the
    // error.
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().text(), c.message) << c.text;
  }
  // A parsed value has no positions, and an over-long array is an invalid length there.
  const auto content = from_content(R"(["size",["row"],["col"],[],null,"strict","explicit_only",true,[],"extra"])",
                                    &read_roro_config);
  ASSERT_FALSE(content);
  // The array holds the nine fields of the record plus "extra", hence length 10.
  EXPECT_EQ(content.error().text(), "invalid length 10, expected 9 elements in sequence");
  // TOML integers are signed; a negative count is refused there too.
  const auto toml = from_toml("[limits]\nmax_rows = -1\n", &read_roro_config);
  ASSERT_FALSE(toml);
  EXPECT_EQ(toml_message(toml.error()), "invalid value: integer `-1`, expected usize");
}

// Unlike find_coordinate_policy_file_text, which returns nullopt, this form explains a refusal by
// listing the accepted names. It sees a bare name and not a document, so the message has no line
// or column.
TEST(ImportSettingsReading, MatchesCoordinatePolicyNamesExactly) {
  EXPECT_EQ(match_coordinate_policy_name("intersection"), CoordinatePolicy::intersection);
  const auto refused = match_coordinate_policy_name("per plate");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "unknown variant `per plate`, expected one of `strict`, `union_missing`, `intersection`, `per_plate`");
}

}  // namespace
}  // namespace import_settings_test
}  // namespace tarvix::core
