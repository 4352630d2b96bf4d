/*
 * Pins down the text form of threshold decisions and exclusion plans: what the writers put out
 * byte for byte, and which JSON and TOML inputs the readers take or refuse with which message.
 * Many cases start from a complete sample text, swap one fragment with replaced() and hand the
 * outcome to expect_read, so an error can be traced to that fragment. File loading picks TOML by
 * extension and reads other names as JSON. Struct and enum values also have array or table forms,
 * and the two formats differ in how strictly they treat them.
 */
#include "core/curation/curation_files.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/core/curation/curation_samples.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::core {
namespace curation_files_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::condition_of;
using testing::decision_with;
using testing::key_of;
using testing::plan_for;

constexpr auto lt = ThresholdOperator::less_than;
constexpr auto gt = ThresholdOperator::greater_than;

template <typename T>
std::string error_of(const Result<T>& result) {
  return result ? "ok" : result.error().message();
}

enum class Form { json, toml };

// `expected` is "ok" or the reader's message: a JSON failure starts with it and then names the
// position; a TOML failure is the report holding it.
template <typename T>
void expect_read(const Result<T>& result, const std::string& expected, Form form, const std::string& input) {
  if (expected == "ok") {
    EXPECT_TRUE(result) << error_of(result) << "\n" << input;
    return;
  }
  // ASSERT_FALSE returns from this helper only, so a caller's loop goes on to its next case.
  ASSERT_FALSE(result) << expected;
  EXPECT_EQ(result.error().kind(), ErrorKind::Serialization);
  if (form == Form::json) {
    // Matching the message right up to the position keeps a longer or differently ended message
    // from passing.
    EXPECT_THAT(result.error().message(), StartsWith("serialization error: " + expected + " at line ")) << input;
  } else {
    EXPECT_THAT(result.error().message(), HasSubstr("TOML parse error at line ")) << input;
    EXPECT_THAT(result.error().message(), HasSubstr(expected)) << result.error().message();
  }
}

// ---- Decision files -----------------------------------------------------------------------------

const char* const kDecisionJson = R"({
  "schema_version": 1,
  "mode": "thresholds",
  "criteria": [
    {
      "metric": "percent_normal",
      "operator": "less_than",
      "value": 50.0
    },
    {
      "metric": "mean_p_variance",
      "operator": "greater_than",
      "value": 1e-7
    }
  ],
  "profile": "scientific_v1",
  "source_imported_hash": "imp",
  "source_normalized_hash": "norm",
  "source_qc_hash": "qc",
  "decision_file_hash": "file\u0001\"",
  "created_unix_seconds": 1700000000
})";

ThresholdDecision sample_decision() {
  ThresholdDecision decision = decision_with({{QcMetric::percent_normal, lt, 50.0}, {QcMetric::mean_p_variance, gt, 1e-7}});
  decision.decision_file_hash = "file\x01\"";
  return decision;
}

TEST(ThresholdDecisionFile, WritesPrettyJsonInFieldOrderAndReadsItBack) {
  const auto written = write_threshold_decision_json(sample_decision());
  ASSERT_TRUE(written);
  // The comparison covers key order, two-space indents and number spelling: 50.0 keeps its
  // fraction and 1e-7 its exponent.
  EXPECT_EQ(*written, kDecisionJson);
  EXPECT_EQ(read_threshold_decision_json(*written), sample_decision());

  // No criteria still gives an empty list, but a decision without a file hash leaves the key out
  // instead of writing null.
  ThresholdDecision approve = decision_with({});
  const auto approve_text = write_threshold_decision_json(approve);
  ASSERT_TRUE(approve_text);
  EXPECT_THAT(*approve_text, HasSubstr("\n  \"criteria\": [],\n"));
  EXPECT_THAT(*approve_text, ::testing::Not(HasSubstr("decision_file_hash")));
  EXPECT_EQ(read_threshold_decision_json(*approve_text), approve);

  // JSON has no spelling for infinity, so the writer refuses the decision instead of writing text
  // that could not be read back.
  ThresholdDecision infinite = sample_decision();
  infinite.criteria[0].value = std::numeric_limits<double>::infinity();
  const auto refused = write_threshold_decision_json(infinite);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InternalInvariant);
}

// `text` with the first occurrence of `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first match changes: replacing "less_than" in the JSON sample, for instance, touches
  // the first criterion alone.
  const auto at = text.find(from);
  // A fragment that is not in the text is a mistake in the test. It fails here, and the text comes
  // back unchanged, since replace() with npos would throw.
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::string decision_json_with(const std::string& from, const std::string& to) { return replaced(kDecisionJson, from, to); }

// Decision objects are strict: an unknown key is refused with the list of known ones, and the
// check comes while reading, so swapping schema_version for note reports note and not the missing
// field. The decision_file_hash may be left out or null, while a missing source_qc_hash is an
// error.
TEST(ThresholdDecisionFile, JsonReaderAcceptsTheListedFormsAndRefusesTheRest) {
  const std::string all_keys =
      "one of `schema_version`, `mode`, `criteria`, `profile`, `source_imported_hash`, `source_normalized_hash`, "
      "`source_qc_hash`, `decision_file_hash`, `created_unix_seconds`";
  // schema_version is an unsigned 32-bit integer: 4294967295 is the last value taken, 4294967296
  // is one too many, and 1.0 is refused although it is whole. An operator is a name, or an object
  // with that name as its key and null as its value.
  const struct {
    std::string text;
    std::string message;  // "ok", or the reader's message the error starts with
  } cases[] = {
      {decision_json_with("\"schema_version\": 1", "\"schema_version\": 1.0"),
       "invalid type: floating point `1.0`, expected u32"},
      {decision_json_with("\"schema_version\": 1", "\"schema_version\": -1"), "invalid value: integer `-1`, expected u32"},
      {decision_json_with("\"schema_version\": 1", "\"schema_version\": 4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {decision_json_with("\"schema_version\": 1", "\"schema_version\": 4294967295"), "ok"},
      {decision_json_with("\"schema_version\": 1", "\"note\": 1"), "unknown field `note`, expected " + all_keys},
      {decision_json_with("\"mode\"", "\"schema_version\": 1, \"mode\""), "duplicate field `schema_version`"},
      {decision_json_with("  \"criteria\": [", "  \"criteria\": {\"a\": 1}, \"x\": ["), "invalid type: map, expected a sequence"},
      {decision_json_with("\"less_than\"", "{\"less_than\": null}"), "ok"},
      {decision_json_with("\"less_than\"", "{\"less_than\": 1}"), "invalid type: integer `1`, expected unit"},
      {decision_json_with("\"percent_normal\"", "\"percent_normals\""),
       "unknown variant `percent_normals`, expected one of `percent_normal`, `percent_outliers`, `mean_p`, "
       "`mean_p_variance`, `direct_variance`"},
      {decision_json_with("\"less_than\"", "\"Less_than\""),
       "unknown variant `Less_than`, expected `less_than` or `greater_than`"},
      {decision_json_with("\"value\": 50.0", "\"value\": 50.0, \"note\": 1"),
       "unknown field `note`, expected one of `metric`, `operator`, `value`"},
      {decision_json_with("\"operator\": \"less_than\",", ""), "missing field `operator`"},
      {decision_json_with("  \"decision_file_hash\": \"file\\u0001\\\"\",\n", ""), "ok"},
      {decision_json_with("\"file\\u0001\\\"\"", "null"), "ok"},
      {decision_json_with("  \"source_qc_hash\": \"qc\",\n", ""), "missing field `source_qc_hash`"},
      {std::string(kDecisionJson) + " x", "trailing characters"},
  };
  for (const auto& c : cases) expect_read(read_threshold_decision_json(c.text), c.message, Form::json, c.text);
  // A whole number is accepted where a double is expected, and writing it again adds the fraction:
  // 50 becomes 50.0.
  const auto integral = read_threshold_decision_json(decision_json_with("\"value\": 50.0", "\"value\": 50"));
  ASSERT_TRUE(integral);
  EXPECT_EQ(integral->criteria[0].value, 50.0);
  EXPECT_THAT(*write_threshold_decision_json(*integral), HasSubstr("\"value\": 50.0\n"));
}

TEST(ThresholdDecisionFile, ArrayFormsCountTheOptionalHash) {
  // Seven values, ending just before the optional hash. If the text stops here, the hash counts as
  // absent and the missing ninth value is reported as length 8; six values are reported as 6,
  // since source_qc_hash is required. A null is accepted in the eighth place.
  const std::string head = R"([1, "approve_all", [], "scientific_v1", "imp", "norm", "qc")";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {head + R"(, null, 5])", "ok"},
      {R"([1, "approve_all", [], "scientific_v1", "imp", "norm"])",
       "invalid length 6, expected struct ThresholdDecision with 9 elements"},
      {head + "]", "invalid length 8, expected struct ThresholdDecision with 9 elements"},
      {head + R"(, null, 5, 6])", "trailing characters"},
      {R"([1, "thresholds", [["mean_p", "less_than", 0.05]], "scientific_v1", "imp", "norm", "qc", "h", 5])", "ok"},
      {R"([1, "thresholds", [["mean_p", "less_than"]], "scientific_v1", "imp", "norm", "qc", "h", 5])",
       "invalid length 2, expected struct ThresholdCriterion with 3 elements"},
      {R"([1, "thresholds", [["mean_p", "less_than", 0.05, 1]], "scientific_v1", "imp", "norm", "qc", "h", 5])",
       "trailing characters"},
  };
  // A value too many is not a length error: the reader has all it needs and trips over the rest of
  // the array as trailing characters.
  for (const auto& c : cases) expect_read(read_threshold_decision_json(c.text), c.message, Form::json, c.text);
}

// The decision of kDecisionJson without its hash, spelled with other accepted forms: an enum name
// as the key of an empty table or array, and a whole number for a double. The plain keys stand
// before the first [[criteria]], because TOML assigns what follows such a header to that table.
const char* const kDecisionToml = R"(schema_version = 1
mode = "thresholds"
profile = { scientific_v1 = {} }
source_imported_hash = "imp"
source_normalized_hash = "norm"
source_qc_hash = "qc"
created_unix_seconds = 1700000000

[[criteria]]
metric = "percent_normal"
operator = { less_than = [] }
value = 50

[[criteria]]
metric = "mean_p_variance"
operator = "greater_than"
value = 1e-7
)";

// The extension is compared without regard to case, as decision.TOML shows. The name .toml is a
// stem with no extension in std::filesystem terms, and it is read as JSON.
TEST(ThresholdDecisionFile, TomlFilesReadTheSameDecision) {
  testing::ScratchDir dir;
  const auto toml = load_threshold_decision_file(platform::Location::outside(dir.write("decision.TOML", kDecisionToml)));
  ASSERT_TRUE(toml) << toml.error().message();
  ThresholdDecision expected = sample_decision();
  expected.decision_file_hash.reset();
  EXPECT_EQ(*toml, expected);

  // Only the extension "toml" selects TOML.
  for (const char* name : {"decision", "decision.yaml", ".toml"})
    EXPECT_TRUE(load_threshold_decision_file(platform::Location::outside(dir.write(name, kDecisionJson)))) << name;

  // An enum table must have exactly one key, and its value must be an empty table or array. A line
  // added at the end of the sample lands in the last criterion, which is why note is refused with
  // the criterion's field names and not the decision's.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {replaced(kDecisionToml, "schema_version = 1", "schema_version = 1\nextra = 2"),
       "unknown field `extra`, expected one of `schema_version`"},
      {R"(schema_version = 1
mode = "approve_all"
profile = "scientific_v1"
source_imported_hash = "imp"
source_normalized_hash = "norm"
source_qc_hash = "qc"
created_unix_seconds = 5
)",
       "missing field `criteria`"},
      {std::string(kDecisionToml) + "note = 1\n", "unknown field `note`, expected one of `metric`, `operator`, `value`"},
      {replaced(kDecisionToml, "{ less_than = [] }", "{ less_than = 1 }"), "expected table, found integer"},
      {replaced(kDecisionToml, "{ less_than = [] }", "{ less_than = [1] }"), "expected empty array"},
      {replaced(kDecisionToml, "{ less_than = [] }", "{ less_than = [], greater_than = [] }"),
       "wanted exactly 1 element, more than 1 element"},
      {replaced(kDecisionToml, "{ less_than = [] }", "{}"),
       "wanted exactly 1 element, found 0 elements"},
      {replaced(kDecisionToml, "schema_version = 1", "schema_version = 1.0"), "invalid type: floating point `1.0`, expected u32"},
  };
  // The cases share one file name; each text is read before the next one overwrites it.
  for (const auto& c : cases)
    expect_read(load_threshold_decision_file(platform::Location::outside(dir.write("case.toml", c.text))), c.message, Form::toml, c.text);
  // A three-value criterion reads in TOML, and values past the third are ignored.
  const std::string head = kDecisionToml;
  // The text before the first [[criteria]] is reused and criteria becomes a plain array instead;
  // both in one file would define the key twice. The fourth value "extra" is passed over here,
  // while the JSON reader refuses a fourth value.
  const std::string arrays =
      "criteria = [[\"percent_normal\", \"less_than\", 50, \"extra\"], [\"mean_p_variance\", \"greater_than\", 1e-7]]\n" +
      head.substr(0, head.find("[[criteria]]"));
  EXPECT_EQ(load_threshold_decision_file(platform::Location::outside(dir.write("arrays.toml", arrays))), *toml);
}

// ---- Plan files ---------------------------------------------------------------------------------

ExclusionPlan sample_plan() {
  ExclusionPlan plan = plan_for(decision_with({{QcMetric::mean_p, lt, 0.05}}), "dec");
  // Plate a has no detail and plate b an empty one; the file keeps them apart as null and "".
  plan.plates = {{key_of("a"), {{QcMetric::mean_p, 0.01, 0.05, lt}}},
                 {key_of("b", std::string("")), {{QcMetric::percent_normal, 40.0, 50.0, lt}, {QcMetric::mean_p, 1e-7, 0.05, lt}}}};
  plan.conditions = {{condition_of("C"), {{QcMetric::direct_variance, 3.0, 2.0, gt}}},
                     {condition_of("D", std::string("5uM"), "b2"), {}}};
  // 40 of 96 expected positions is about 42 percent, below the minimum of 80.
  plan.incomplete_z_qc = {{key_of("c"), QcMetric::percent_outliers, 40, 96, 80}};
  return plan;
}

// The two kinds of key treat an absent detail differently: a plate key writes null, a condition
// key leaves the field out, as for C. In an object the reader accepts both ways for either.
const char* const kPlanJson = R"({
  "plates": [
    {
      "plate": {
        "condition": "a",
        "detail": null,
        "source_plate": "p1",
        "batch": "b1",
        "replicate": "r1"
      },
      "reasons": [
        {
          "metric": "mean_p",
          "value": 0.01,
          "threshold": 0.05,
          "operator": "less_than"
        }
      ]
    },
    {
      "plate": {
        "condition": "b",
        "detail": "",
        "source_plate": "p1",
        "batch": "b1",
        "replicate": "r1"
      },
      "reasons": [
        {
          "metric": "percent_normal",
          "value": 40.0,
          "threshold": 50.0,
          "operator": "less_than"
        },
        {
          "metric": "mean_p",
          "value": 1e-7,
          "threshold": 0.05,
          "operator": "less_than"
        }
      ]
    }
  ],
  "conditions": [
    {
      "key": {
        "condition": "C",
        "batch": "b1"
      },
      "reasons": [
        {
          "metric": "direct_variance",
          "value": 3.0,
          "threshold": 2.0,
          "operator": "greater_than"
        }
      ]
    },
    {
      "key": {
        "condition": "D",
        "detail": "5uM",
        "batch": "b2"
      },
      "reasons": []
    }
  ],
  "incomplete_z_qc": [
    {
      "plate": {
        "condition": "c",
        "detail": null,
        "source_plate": "p1",
        "batch": "b1",
        "replicate": "r1"
      },
      "metric": "percent_outliers",
      "assessed_positions": 40,
      "expected_positions": 96,
      "minimum_coverage_percent": 80
    }
  ],
  "profile": "scientific_v1",
  "source_imported_hash": "imp",
  "source_normalized_hash": "norm",
  "source_qc_hash": "qc",
  "threshold_decision_hash": "dec",
  "created_unix_seconds": 1700000000
})";

TEST(ExclusionPlanFile, WritesPrettyJsonAndReadsItBackEqual) {
  const auto written = write_exclusion_plan_json(sample_plan());
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, kPlanJson);
  EXPECT_EQ(read_exclusion_plan_json(*written), sample_plan());

  // Empty plates and conditions are written as [], while an empty incomplete_z_qc is left out;
  // reading the shorter text must give the same plan.
  ExclusionPlan empty = plan_for(decision_with({}));
  const auto empty_text = write_exclusion_plan_json(empty);
  ASSERT_TRUE(empty_text);
  EXPECT_EQ(*empty_text, R"({
  "plates": [],
  "conditions": [],
  "profile": "scientific_v1",
  "source_imported_hash": "imp",
  "source_normalized_hash": "norm",
  "source_qc_hash": "qc",
  "threshold_decision_hash": "dec",
  "created_unix_seconds": 1700000000
})");
  EXPECT_EQ(read_exclusion_plan_json(*empty_text), empty);

  ExclusionPlan not_finite = sample_plan();
  not_finite.plates[0].reasons[0].value = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(write_exclusion_plan_json(not_finite).error().kind(), ErrorKind::InternalInvariant);
}

std::string plan_json_with(const std::string& from, const std::string& to) { return replaced(kPlanJson, from, to); }

// The first reason of the first plate exclusion replaced by `reason`.
std::string with_reason(const std::string& reason) {
  // The fragment must match kPlanJson down to its indents, or replaced() fails the test. The value
  // 0.01 occurs in this reason alone, so no other reason can be hit.
  return plan_json_with(R"({
          "metric": "mean_p",
          "value": 0.01,
          "threshold": 0.05,
          "operator": "less_than"
        })",
                        reason);
}

// The key of the first plate exclusion replaced by `key`.
std::string with_plate_key(const std::string& key) {
  // The condition "a" makes this fragment unique. A key given as an array has a place of its own
  // for the detail: without it, ["a", "p1", "b1", "r1"] reads p1 as the detail and runs out at the
  // fifth value, hence the length error of 4.
  return plan_json_with(R"({
        "condition": "a",
        "detail": null,
        "source_plate": "p1",
        "batch": "b1",
        "replicate": "r1"
      })",
                        key);
}

// The incomplete-coverage entry's minimum and assessed counts replaced.
std::string with_coverage(const std::string& assessed, const std::string& minimum) {
  std::string text = plan_json_with("\"assessed_positions\": 40", "\"assessed_positions\": " + assessed);
  const auto at = text.find("\"minimum_coverage_percent\": 80");
  // 30 is the length of the fragment searched for, 80 included, so the old number goes too.
  return text.replace(at, 30, "\"minimum_coverage_percent\": " + minimum);
}

// Unlike a decision, a plan lets unknown keys pass, in the plan itself, its condition entries and
// its reasons. A misspelled key such as Conditions is therefore reported as the missing
// conditions. A repeated known key is still an error.
TEST(ExclusionPlanFile, JsonReaderAcceptsTheListedFormsAndRefusesTheRest) {
  // Fragments are chosen for their first match: the empty reasons list is found in condition D,
  // and the one that opens with "key" puts an extra entry in front of condition C. The plan itself
  // may be an array, in which case [1] fails on its first value, where the plates belong.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      // Plan level.
      {plan_json_with("\"incomplete_z_qc\"", "\"note\": {\"x\": [1]}, \"incomplete_z_qc\""), "ok"},
      {plan_json_with("\"conditions\"", "\"Conditions\""), "missing field `conditions`"},
      {plan_json_with("\"plates\"", "\"Plates\""), "missing field `plates`"},
      {plan_json_with("\"profile\"", "\"plates\": [], \"profile\""), "duplicate field `plates`"},
      {plan_json_with("1700000000", "-1"), "invalid value: integer `-1`, expected u64"},
      {plan_json_with("1700000000", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {plan_json_with("1700000000", "1e3"), "invalid type: floating point `1000.0`, expected u64"},
      {plan_json_with("1700000000", "\"5\""), "invalid type: string \"5\", expected u64"},
      {plan_json_with("1700000000", "0"), "ok"},
      {std::string(kPlanJson) + "}", "trailing characters"},
      {"[1]", "invalid type: integer `1`, expected a sequence"},
      {R"([[], [], [], "scientific_v1", "i", "n", "q", "d", 0])", "ok"},
      {R"([[], [], [], "scientific_v1", "i", "n", "q", "d"])", "invalid length 8, expected struct ExclusionPlan with 9 elements"},
      {"\"plan\"", "invalid type: string \"plan\", expected struct ExclusionPlan"},
      // Entries.
      {plan_json_with("\"reasons\": []", "\"reasons\": [], \"note\": 1"), "ok"},
      {plan_json_with("\"reasons\": []", "\"reasons\": {}"), "invalid type: map, expected a sequence"},
      {plan_json_with("\"reasons\": []", "\"reasons\": null"), "invalid type: null, expected a sequence"},
      {plan_json_with("\"reasons\": []", "\"Reasons\": []"), "missing field `reasons`"},
      {plan_json_with("{\n      \"key\"", "[{\"condition\": \"x\", \"batch\": \"y\"}, []], {\n      \"key\""), "ok"},
      {plan_json_with("{\n      \"key\"", "[{\"condition\": \"x\", \"batch\": \"y\"}], {\n      \"key\""),
       "invalid length 1, expected struct ConditionExclusion with 2 elements"},
      {plan_json_with("\"batch\": \"b1\"\n      }", "\"detail\": null, \"batch\": \"b1\"\n      }"), "ok"},
      {plan_json_with("\"condition\": \"C\",\n        \"batch\": \"b1\"", "\"condition\": \"C\""), "missing field `batch`"},
      {plan_json_with("\"condition\": \"C\",\n        \"batch\": \"b1\"", "\"x\": 1"), "missing field `condition`"},
      // Reasons.
      {with_reason(R"({"operator": "less_than", "threshold": 0.05, "value": 0.01, "metric": "mean_p", "Metric": 1})"), "ok"},
      {with_reason(R"(["mean_p", 0.01, 0.05, "less_than"])"), "ok"},
      {with_reason(R"({"metric": "mean_p", "value": 0.01, "operator": "less_than"})"), "missing field `threshold`"},
      {with_reason(R"({"threshold": 0.05, "operator": "less_than"})"), "missing field `metric`"},
      {with_reason(R"({"Metric": "mean_p", "value": 0.01, "threshold": 0.05, "operator": "less_than"})"),
       "missing field `metric`"},
      {with_reason(R"({"metric": "mean_p", "value": "40", "threshold": 0.05, "operator": "less_than"})"),
       "invalid type: string \"40\", expected f64"},
      {with_reason(R"({"metric": "mean_p", "value": 1e999, "threshold": 0.05, "operator": "less_than"})"),
       "number out of range"},
      {with_reason(R"(["mean_p", 0.01, 0.05])"), "invalid length 3, expected struct ExclusionReason with 4 elements"},
      {with_reason(R"(["mean_p", 0.01, 0.05, "less_than", 1])"), "trailing characters"},
      // Coverage entries.
      {with_coverage("0", "0"), "ok"},
      {with_coverage("18446744073709551615", "255"), "ok"},
      {with_coverage("40", "256"), "invalid value: integer `256`, expected u8"},
      {with_coverage("40", "-1"), "invalid value: integer `-1`, expected u8"},
      {with_coverage("40", "50.0"), "invalid type: floating point `50.0`, expected u8"},
      {with_coverage("40", "\"50\""), "invalid type: string \"50\", expected u8"},
      {with_coverage("-1", "80"), "invalid value: integer `-1`, expected u64"},
      {with_coverage("1.5", "80"), "invalid type: floating point `1.5`, expected u64"},
      {with_coverage("1e3", "80"), "invalid type: floating point `1000.0`, expected u64"},
      // Plate keys.
      {with_plate_key(R"({"condition": "a", "source_plate": "p1", "batch": "b1", "replicate": "r1"})"), "ok"},
      {with_plate_key(R"(["a", null, "p1", "b1", "r1"])"), "ok"},
      {with_plate_key(R"(["a", "p1", "b1", "r1"])"), "invalid length 4, expected struct PlateKey with 5 elements"},
      {with_plate_key(R"({"condition": "a", "detail": null, "detail": null, "source_plate": "p1", "batch": "b1", "replicate": "r1"})"),
       "duplicate field `detail`"},
      {with_plate_key(R"({"condition": "a", "replicate": "r1"})"), "missing field `source_plate`"},
  };
  // Counts and the creation time are unsigned integers: 18446744073709551615 and 255 are the
  // largest values that fit u64 and u8, and 1e3 is refused as the double 1000.0 although it is
  // whole. A double that overflows, such as 1e999, is an error and not infinity.
  for (const auto& c : cases) expect_read(read_exclusion_plan_json(c.text), c.message, Form::json, c.text);
}

TEST(ExclusionPlanFile, ReadEntriesKeepTheirValues) {
  // The fields are in another order and the value is the integer 40, yet each lands in its own
  // member and 40 becomes 40.0.
  const auto reordered = read_exclusion_plan_json(
      with_reason(R"({"operator": "less_than", "threshold": 0.05, "value": 40, "metric": "mean_p"})"));
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->plates[0].reasons[0], (ExclusionReason{QcMetric::mean_p, 40.0, 0.05, lt}));

  // Entries are taken as written: the readers judge form only.
  const auto odd = read_exclusion_plan_json(with_coverage("500", "255"));
  ASSERT_TRUE(odd);
  // 500 assessed of 96 expected and a minimum of 255 percent make no sense together but fit their
  // types, so they are read unchanged.
  EXPECT_EQ(odd->incomplete_z_qc[0].assessed_positions, 500u);
  EXPECT_EQ(odd->incomplete_z_qc[0].minimum_coverage_percent, 255);

  // Renaming the key turns the list into an unknown field, which is ignored, and leaves the
  // optional incomplete_z_qc absent. That reads as an empty list.
  const auto plain = read_exclusion_plan_json(plan_json_with(",\n  \"incomplete_z_qc\": [", ",\n  \"x\": ["));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->incomplete_z_qc.empty());
}

// Nearly the plan of kPlanJson, written in mixed forms: inline and header tables, an enum as a
// table, structs as arrays, and 0x28 for 40. The unknown note and the fifth value of the first
// condition's reason are to be ignored. A [plates.plate] or [[plates.reasons]] header belongs to
// the latest [[plates]] entry, so the order of the blocks matters.
const char* const kPlanToml = R"(profile = "scientific_v1"
source_imported_hash = "imp"
source_normalized_hash = "norm"
source_qc_hash = "qc"
threshold_decision_hash = "dec"
created_unix_seconds = 1700000000
conditions = [
  { key = { condition = "C", batch = "b1", note = [1, 2] }, reasons = [["direct_variance", 3, 2.0, "greater_than", "ignored"]] },
  { key = ["D", "5uM", "b2"], reasons = [] },
]

[[plates]]
reasons = [{ metric = "mean_p", value = 0.01, threshold = 0.05, operator = "less_than" }]
[plates.plate]
condition = "a"
source_plate = "p1"
batch = "b1"
replicate = "r1"

[[plates]]
plate = { condition = "b", detail = "", source_plate = "p1", batch = "b1", replicate = "r1" }
[[plates.reasons]]
metric = { percent_normal = {} }
value = 40
threshold = 50
operator = "less_than"
[[plates.reasons]]
metric = "mean_p"
value = 1e-7
threshold = 0.05
operator = "less_than"

[[incomplete_z_qc]]
plate = ["c", "", "p1", "b1", "r1"]
metric = "percent_outliers"
assessed_positions = 0x28
expected_positions = 96
minimum_coverage_percent = 80
)";

TEST(ExclusionPlanFile, TomlPlansReadLikeJsonOnes) {
  testing::ScratchDir dir;
  const auto plan = read_exclusion_plan_file(platform::Location::outside(dir.write("plan.Toml", kPlanToml)));
  ASSERT_TRUE(plan) << plan.error().message();
  ExclusionPlan expected = sample_plan();
  expected.incomplete_z_qc[0].plate.detail = "";  // a TOML array form must give the detail
  EXPECT_EQ(*plan, expected);

  // Every other name reads JSON.
  for (const char* name : {"plan.json", "plan.txt", "plan", "plan.toml.bak", ".toml"})
    EXPECT_EQ(read_exclusion_plan_file(platform::Location::outside(dir.write(name, kPlanJson))), sample_plan()) << name;

  const auto toml_with = [](const std::string& from, const std::string& to) { return replaced(kPlanToml, from, to); };
  // TOML can spell nan, so the reader lets through a value that the JSON writer refuses. It is
  // checked with isnan because NaN differs from itself.
  const auto nan_reason = read_exclusion_plan_toml(toml_with("value = 0.01", "value = nan"));
  ASSERT_TRUE(nan_reason);
  EXPECT_TRUE(std::isnan(nan_reason->plates[0].reasons[0].value));

  // The field errors are worded as in the JSON cases, but inside the TOML report; the repeated
  // profile is caught by the TOML parser, with its own wording.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {toml_with("condition = \"b\", detail = \"\"", "condition = \"b\", detail = 5"), "invalid type: integer `5`, expected a string"},
      {toml_with("assessed_positions = 0x28", "assessed_positions = -1"), "invalid value: integer `-1`, expected u64"},
      {toml_with("assessed_positions = 0x28", "assessed_positions = 1.5"), "invalid type: floating point `1.5`, expected u64"},
      {toml_with("minimum_coverage_percent = 80", "minimum_coverage_percent = 256"), "invalid value: integer `256`, expected u8"},
      {toml_with("[\"D\", \"5uM\", \"b2\"]", "[\"D\", \"5uM\"]"), "invalid length 2, expected struct ConditionBatchKey with 3 elements"},
      {toml_with("threshold_decision_hash = \"dec\"\n", ""), "missing field `threshold_decision_hash`"},
      {toml_with("profile = \"scientific_v1\"", "profile = \"scientific_v1\"\nprofile = \"scientific_v2\""), "cannot redefine existing string 'profile'"},
  };
  for (const auto& c : cases) expect_read(read_exclusion_plan_toml(c.text), c.message, Form::toml, c.text);

  // Nothing was written under this name. A file that is not there is an Io error, distinct from
  // the Serialization error for bad content.
  const auto missing = read_exclusion_plan_file(platform::Location::outside(dir.path() / "absent.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace curation_files_test
}  // namespace tarvix::core
