/*
 * Checks how an analysis profile is read from three kinds of input, JSON text, a TOML document and
 * an already parsed JSON value, and that settings refuse numbers that are not finite. The same
 * reader serves all three, but each input has its own accepted forms and its own wording for
 * failures. The profile tests are tables of ProfileCase rows, which pass through the matching
 * helper and end in expect_profile. A row either names the expected profile or gives the exact
 * message of the refusal.
 */
#include "core/settings/settings_read.hpp"

#include <gtest/gtest.h>

#include "core/settings/normalization_settings.hpp"
#include "tests/core/settings/settings_test_support.hpp"

namespace tarvix::core {
namespace settings_read_test {
namespace {

using settings_testing::from_content;
using settings_testing::from_json;
using settings_testing::from_toml;
using settings_testing::toml_message;

// Holds the message without a position. The JSON text test adds the line and column, while the
// TOML and parsed value tests compare it as it stands.
constexpr const char* unknown_dashed =
    "unknown variant `scientific-v1`, expected one of `quorvane_compatible_v1`, `scientific_v1`, `scientific_v2`";

// A TOML document is always a table: the profile is read as its `profile` entry.
struct ProfileHolder {
  // This default is what an empty TOML document yields, because the field below may be absent.
  AnalysisProfile profile = AnalysisProfile::quorvane_compatible_v1;
};

// Wraps read_analysis_profile in a one-field record so that it can be handed a whole TOML
// document. The field table is static and so is built once, on the first call. A failure inside
// the field is passed on by TARVIX_TRY.
platform::JsonResult<AnalysisProfile> read_profile_field(platform::ValueSource& source) {
  static const auto fields = platform::RecordFields<ProfileHolder>(platform::struct_expecting("ProfileHolder"))
                                 .field("profile", &ProfileHolder::profile, read_analysis_profile,
                                        platform::FieldPresence::defaulted);
  return TARVIX_TRY(fields.read(source)).profile;
}

struct ProfileCase {
  const char* input;
  std::optional<AnalysisProfile> profile;  // absent: refused
  std::string message;                     // the reader's text, for a refusal
};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, so the
// caller's loop still goes on to its next case. For TOML the last line of the report is compared,
// since the lines before it quote the input.
void expect_profile(const Result<AnalysisProfile>& result, const ProfileCase& c, bool toml) {
  if (c.profile) {
    ASSERT_TRUE(result) << c.input << ": " << result.error().message();
    EXPECT_EQ(*result, *c.profile) << c.input;
    return;
  }
  ASSERT_FALSE(result) << c.input;
  EXPECT_EQ(result.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(toml ? toml_message(result.error()) : result.error().text(), c.message) << c.input;
}

// The name may stand alone or as the single key of an object whose value is null. Matching is by
// exact case and punctuation. In `{"scientific_v2":1}` the key ends at column 16 and the colon is
// column 17, so the wrong value is reported at column 18.
TEST(AnalysisProfileReading, JsonTakesTheFileTextOrAOneKeyObjectWithNull) {
  const ProfileCase cases[] = {
      {R"("scientific_v1")", AnalysisProfile::scientific_v1, ""},
      {R"({"scientific_v2":null})", AnalysisProfile::scientific_v2, ""},
      {R"({ "quorvane_compatible_v1" : null })", AnalysisProfile::quorvane_compatible_v1, ""},
      {R"("scientific-v1")", std::nullopt, std::string(unknown_dashed) + " at line 1 column 15"},
      {R"("Scientific_V1")", std::nullopt,
       "unknown variant `Scientific_V1`, expected one of `quorvane_compatible_v1`, `scientific_v1`, `scientific_v2` "
       "at line 1 column 15"},
      {R"({"scientific_v2":1})", std::nullopt, "invalid type: integer `1`, expected unit at line 1 column 18"},
      {R"({"scientific_v2":{}})", std::nullopt, "invalid type: map, expected unit at line 1 column 17"},
      {"5", std::nullopt, "expected value at line 1 column 1"},
      {"{}", std::nullopt, "expected value at line 1 column 2"},
  };
  for (const auto& c : cases) expect_profile(from_json(c.input, &read_analysis_profile), c, false);
}

// TOML has no null, so an empty table or an empty array takes its place. A bare header
// `[profile.scientific_v2]` also makes an empty table and therefore names a profile. An empty
// document gives the default rather than a refusal.
TEST(AnalysisProfileReading, TomlTakesTheFileTextOrAOneEntryTableWithAnEmptyValue) {
  const ProfileCase cases[] = {
      {"profile = \"scientific_v1\"", AnalysisProfile::scientific_v1, ""},
      {"profile = { scientific_v1 = {} }", AnalysisProfile::scientific_v1, ""},
      {"[profile]\nscientific_v2 = []", AnalysisProfile::scientific_v2, ""},
      {"[profile.scientific_v2]", AnalysisProfile::scientific_v2, ""},
      {"", AnalysisProfile::quorvane_compatible_v1, ""},
      {"profile = \"scientific-v1\"", std::nullopt, unknown_dashed},
      {"profile = 1", std::nullopt, "wanted string or table"},
      {"profile = {}", std::nullopt, "wanted exactly 1 element, found 0 elements"},
      {"profile = { scientific_v1 = {}, scientific_v2 = {} }", std::nullopt,
       "wanted exactly 1 element, more than 1 element"},
      {"profile = { scientific_v1 = [1] }", std::nullopt, "expected empty array"},
      {"profile = { scientific_v1 = { a = 1 } }", std::nullopt, "expected empty table"},
      {"profile = { scientific_v1 = 1.5 }", std::nullopt, "expected table, found float"},
  };
  for (const auto& c : cases) expect_profile(from_toml(c.input, &read_profile_field), c, true);
}

// An empty object is accepted as the value here, though the same input is refused when read from
// JSON text. The source text is gone by this point, so the messages have no line or column.
TEST(AnalysisProfileReading, ParsedValueAlsoTakesAnEmptyObjectAndHasNoPositions) {
  const ProfileCase cases[] = {
      {R"("scientific_v1")", AnalysisProfile::scientific_v1, ""},
      {R"({"scientific_v2":{}})", AnalysisProfile::scientific_v2, ""},
      {R"({"scientific_v2":null})", AnalysisProfile::scientific_v2, ""},
      {"5", std::nullopt, "invalid type: integer `5`, expected string or map"},
      {"{}", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"scientific_v1":null,"scientific_v2":null})", std::nullopt,
       "invalid value: map, expected map with a single key"},
      {R"({"scientific-v1":null})", std::nullopt, unknown_dashed},
  };
  for (const auto& c : cases) expect_profile(from_content(c.input, &read_analysis_profile), c, false);
}

TEST(AnalysisProfileReading, IdentifiesOnlyExactFileTexts) {
  EXPECT_EQ(identify_analysis_profile_variant("scientific_v2"), AnalysisProfile::scientific_v2);
  const auto refused = identify_analysis_profile_variant("ScientificV2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "unknown variant `ScientificV2`, expected one of `quorvane_compatible_v1`, `scientific_v1`, `scientific_v2`");
}

// The message names the innermost field without its table, so `numeric.absolute_tolerance` appears
// as `absolute_tolerance`. In the array form the name comes from the position: the fifth element
// of `numeric` is relative_tolerance.
TEST(SettingsReading, NonFiniteNumbersAreRefusedNamingTheField) {
  // Only TOML can write them; a writer would turn them into null, which no reader takes back.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"edge_alpha = nan", "invalid value: floating point `NaN`, expected a finite number for field `edge_alpha`"},
      {"max_value = inf", "invalid value: floating point `inf`, expected a finite number for field `max_value`"},
      {"[numeric]\nabsolute_tolerance = -inf",
       "invalid value: floating point `-inf`, expected a finite number for field `absolute_tolerance`"},
      {"numeric = [\"sample\", \"explicit_only\", \"neumaier\", 0, nan]",
       "invalid value: floating point `NaN`, expected a finite number for field `relative_tolerance`"},
  };
  for (const auto& c : cases) {
    const auto result = from_toml(c.text, &read_normalization_config);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(toml_message(result.error()), c.message) << c.text;
  }
  // Finite values of any size and sign read unchanged.
  const auto finite = from_toml("max_value = -1e308\nedge_alpha = 1.5\n", &read_normalization_config);
  ASSERT_TRUE(finite) << finite.error().message();
  EXPECT_EQ(finite->max_value, -1e308);
  EXPECT_EQ(finite->edge_alpha, 1.5);
}

}  // namespace
}  // namespace settings_read_test
}  // namespace tarvix::core
