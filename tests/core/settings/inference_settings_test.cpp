/*
 * Pins the written and read forms of the small-screen, interaction and profile settings, and the
 * range check on alpha. The control reference is the intricate part: one of three kinds, each
 * carrying its own data, written as an object whose single key names the kind. Reading and writing
 * do not enforce the range of alpha: 1.0 goes through both, and check_inference_alpha is what
 * refuses it. The writers with an alpha do fail on NaN.
 */
#include "core/settings/inference_settings.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/core/settings/settings_test_support.hpp"

namespace tarvix::core {
namespace inference_settings_test {
namespace {

using settings_testing::from_json;
using settings_testing::from_toml;
using settings_testing::stored_text;
using settings_testing::toml_message;
using settings_testing::written_text;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::string small_screen_text(const SmallScreenConfig& config) {
  // ASSERT_TRUE needs a function returning void, which the lambda is and this helper is not. A
  // failure is recorded and leaves only the lambda.
  return written_text([&](auto& w) { ASSERT_TRUE(write_small_screen_config_json(w, config)); });
}

TEST(SmallScreenSettings, WritesEachReferenceKindAsAOneMemberObject) {
  EXPECT_EQ(small_screen_text(default_small_screen_config()),
            R"({"profile":"quorvane_compatible_v1","reference":{"wild_type":"WT"},"excluded_genes":[],"alpha":0.05})");

  // A treatment without a detail drops the key altogether instead of writing null, unlike the
  // unset dimensions of the import settings.
  const struct {
    SmallScreenControl reference;
    SmallScreenControlKind kind;
    const char* text;
  } cases[] = {
      {{SmallScreenControl::ControlCondition{"dmso"}}, SmallScreenControlKind::control_condition,
       R"({"control_condition":"dmso"})"},
      {{SmallScreenControl::ControlTreatment{{"dmso", std::nullopt}}}, SmallScreenControlKind::control_treatment,
       R"({"control_treatment":{"condition":"dmso"}})"},
      {{SmallScreenControl::ControlTreatment{{"dmso", "10uM"}}}, SmallScreenControlKind::control_treatment,
       R"({"control_treatment":{"condition":"dmso","detail":"10uM"}})"},
      {{SmallScreenControl::WildType{"BY4741"}}, SmallScreenControlKind::wild_type, R"({"wild_type":"BY4741"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reference.kind(), c.kind);
    SmallScreenConfig config;
    config.reference = c.reference;
    const std::string text = small_screen_text(config);
    // Looks for the reference inside the whole record. The trailing comma makes sure that the
    // object ends where expected and that another field follows.
    EXPECT_NE(text.find(std::string(R"("reference":)") + c.text + ","), std::string::npos) << text;
  }
}

TEST(SmallScreenSettings, ExcludedGenesAreWrittenOnceInByteOrder) {
  SmallScreenConfig config;
  config.profile = AnalysisProfile::scientific_v1;
  // 1.0 lies outside the range that check_inference_alpha accepts but is still written, and it
  // keeps its decimal point.
  config.alpha = 1.0;
  // Five inserts leave four genes, as "yfg2" comes twice. Bytes decide the order: 'Y' is 0x59, 'a'
  // 0x61, 'y' 0x79 and the accented letter starts with 0xc3, so it comes last. It is written as
  // raw UTF-8, not as an escape.
  for (const char* gene : {"yfg2", "YFG1", "yfg2", "\xc3\xa9t\xc3\xa9", "a"}) config.excluded_genes.insert(gene);
  EXPECT_EQ(small_screen_text(config),
            "{\"profile\":\"scientific_v1\",\"reference\":{\"wild_type\":\"WT\"},"
            "\"excluded_genes\":[\"YFG1\",\"a\",\"yfg2\",\"\xc3\xa9t\xc3\xa9\"],\"alpha\":1.0}");
}

TEST(InferenceSettings, OtherRecordsWriteInFieldOrder) {
  EXPECT_EQ(written_text([](auto& w) { ASSERT_TRUE(write_interaction_config_json(w, InteractionConfig{})); }),
            R"({"profile":"quorvane_compatible_v1","inference":"legacy_group_anova_tukey","alpha":0.05})");
  // The initializers follow the declared order: profile, seed, minimum overlap, unique thresholds.
  // The largest seed must keep all its digits, since a rounded seed would be a different seed.
  const ProfileConfig profile{AnalysisProfile::scientific_v2, UINT64_MAX, 3, true};
  EXPECT_EQ(written_text([&](auto& w) { write_profile_config_json(w, profile); }),
            R"({"profile":"scientific_v2","seed":18446744073709551615,"minimum_overlap":3,"unique_score_thresholds":true})");
  // The generic value sorts its keys, so minimum_overlap moves ahead of profile.
  EXPECT_EQ(stored_text(comparison_config_to_json_value(ProfileConfig{})),
            R"({"minimum_overlap":2,"profile":"quorvane_compatible_v1","seed":0,"unique_score_thresholds":false})");
}

// JSON has no spelling for NaN, so the writers return an error naming the setting. It is reported
// as a broken internal invariant, not as a configuration error.
TEST(InferenceSettings, NonFiniteAlphaFailsTheWriters) {
  platform::JsonWriter small_writer;
  SmallScreenConfig small;
  small.alpha = nan;
  const auto small_result = write_small_screen_config_json(small_writer, small);
  ASSERT_FALSE(small_result);
  EXPECT_EQ(small_result.error().message(), "internal invariant failed: setting `alpha` holds a non-finite number");
  // A separate writer, so nothing left over from the failed record above can affect this one.
  platform::JsonWriter interaction_writer;
  EXPECT_FALSE(write_interaction_config_json(interaction_writer, InteractionConfig{.alpha = nan}));
}

TEST(InferenceSettings, AlphaMustLieStrictlyBetweenZeroAndOne) {
  // 1e-300 passes: there is no lower cut-off other than zero itself.
  for (const double valid : {0.999, 0.05, 1e-300}) EXPECT_TRUE(check_inference_alpha(valid)) << valid;
  // -0.0 compares equal to 0.0 and is refused with it. NaN needs care when the check is changed:
  // each ordered comparison with it is false, so testing for "at most 0 or at least 1" would let
  // it through.
  for (const double invalid : {0.0, -0.0, 1.0, 1.5, -0.5, nan}) {
    const auto result = check_inference_alpha(invalid);
    ASSERT_FALSE(result) << invalid;
    EXPECT_EQ(result.error().message(), "invalid configuration: alpha must lie strictly between zero and one");
  }
}

SmallScreenControl treatment(const char* condition, std::optional<std::string> detail) {
  return {SmallScreenControl::ControlTreatment{{condition, std::move(detail)}}};
}

TEST(SmallScreenSettingsReading, ReferenceCarriesItsDataInEveryForm) {
  // The detail may be absent, null or missing from the end of the array form; all three read as
  // nullopt. The unknown key "note" is skipped.
  const struct {
    const char* text;
    SmallScreenControl reference;
  } cases[] = {
      {R"({"wild_type":"WT2"})", {SmallScreenControl::WildType{"WT2"}}},
      {R"({"control_condition":"dmso"})", {SmallScreenControl::ControlCondition{"dmso"}}},
      {R"({"control_treatment":{"condition":"dmso"}})", treatment("dmso", std::nullopt)},
      {R"({"control_treatment":{"condition":"dmso","detail":null,"note":1}})", treatment("dmso", std::nullopt)},
      {R"({"control_treatment":["dmso"]})", treatment("dmso", std::nullopt)},
      {R"({"control_treatment":["dmso","10uM"]})", treatment("dmso", "10uM")},
  };
  for (const auto& c : cases) {
    const auto config = from_json(std::string(R"({"reference":)") + c.text + "}", &read_small_screen_config);
    ASSERT_TRUE(config) << c.text << ": " << config.error().message();
    EXPECT_EQ(config->reference, c.reference) << c.text;
  }
  // alpha stands before the table header, as it would otherwise belong to the treatment. The
  // quoted "1" stays text.
  const auto toml = from_toml("alpha = 0.01\n[reference.control_treatment]\ncondition = \"dmso\"\ndetail = \"1\"\n",
                              &read_small_screen_config);
  ASSERT_TRUE(toml) << toml.error().message();
  EXPECT_EQ(toml->reference, treatment("dmso", "1"));
  EXPECT_EQ(toml->alpha, 0.01);

  // A bare kind name is refused because each kind needs data. The array form needs at least the
  // condition: ["dmso"] is read above, while [] has length 0 and fails.
  const struct {
    const char* text;
    const char* message;
  } refused[] = {
      {R"("wild_type")", "invalid type: unit variant, expected newtype variant at line 1 column 25"},
      {R"("control_condition")", "invalid type: unit variant, expected newtype variant at line 1 column 33"},
      {R"({"control":"x"})",
       "unknown variant `control`, expected one of `wild_type`, `control_condition`, `control_treatment` at line 1 "
       "column 23"},
      {R"({"control_treatment":[]})",
       "invalid length 0, expected struct TreatmentKey with 2 elements at line 1 column 36"},
      {R"({"control_treatment":{"detail":"x"}})", "missing field `condition` at line 1 column 48"},
      {R"({"control_treatment":{"condition":"a","condition":"b"}})",
       "duplicate field `condition` at line 1 column 62"},
      {R"({"wild_type":5})", "invalid type: integer `5`, expected a string at line 1 column 27"},
  };
  for (const auto& c : refused) {
    // The wrapper puts 13 characters before the text, and the expected columns include them. The
    // bare "wild_type" fills columns 14 to 24, so its error at 25 falls on the closing brace.
    const auto result = from_json(std::string(R"({"reference":)") + c.text + "}", &read_small_screen_config);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().text(), c.message) << c.text;
  }
  EXPECT_EQ(toml_message(from_toml("reference = \"wild_type\"", &read_small_screen_config).error()),
            "invalid type: unit variant, expected newtype variant");
}

TEST(SmallScreenSettingsReading, DefaultsSetsAndArrayForm) {
  EXPECT_EQ(from_json("{}", &read_small_screen_config), default_small_screen_config());
  EXPECT_EQ(from_toml("", &read_small_screen_config), default_small_screen_config());
  // Repeated entries in the list collapse into the set without an error, whereas a repeated key,
  // as with alpha below, is refused.
  const auto genes = from_json(R"({"excluded_genes":["b","a","b"]})", &read_small_screen_config);
  ASSERT_TRUE(genes);
  EXPECT_EQ(genes->excluded_genes, (std::set<std::string>{"a", "b"}));
  const auto array = from_json(R"(["scientific_v1"])", &read_small_screen_config);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->profile, AnalysisProfile::scientific_v1);
  EXPECT_EQ(array->reference, SmallScreenControl{});
  // The record has four fields, so the fifth element, at column 45, counts as trailing characters.
  EXPECT_EQ(from_json(R"(["scientific_v1",{"wild_type":"WT"},[],0.05,1])", &read_small_screen_config).error().text(),
            "trailing characters at line 1 column 45");
  EXPECT_EQ(from_json(R"({"alpha":0.1,"alpha":0.2})", &read_small_screen_config).error().text(),
            "duplicate field `alpha` at line 1 column 20");
}

TEST(InferenceSettingsReading, InteractionAndProfileSettings) {
  // An integer is accepted for alpha and becomes 1.0. The reverse does not hold: minimum_overlap
  // below refuses 2.0, although its value is whole.
  const auto interaction = from_json(R"({"inference":"paired_difference","alpha":1})", &read_interaction_config);
  ASSERT_TRUE(interaction);
  EXPECT_EQ(interaction->inference, InteractionDesign::paired_difference);
  EXPECT_EQ(interaction->alpha, 1.0);
  // The table form names a design by its key, with an empty table because a design carries no
  // data.
  EXPECT_EQ(from_toml("inference = { both = {} }", &read_interaction_config)->inference, InteractionDesign::both);
  EXPECT_EQ(from_json("[]", &read_interaction_config), InteractionConfig{});
  EXPECT_EQ(from_json(R"({"inference":"Both"})", &read_interaction_config).error().text(),
            "unknown variant `Both`, expected one of `legacy_group_anova_tukey`, `paired_difference`, `both` at line 1 "
            "column 19");
  EXPECT_EQ(parse_interaction_design("legacy_group_anova_tukey"), InteractionDesign::legacy_group_anova_tukey);
  EXPECT_EQ(identify_small_screen_control_variant("control_treatment"), SmallScreenControlKind::control_treatment);

  EXPECT_EQ(from_json("{}", &read_profile_config), ProfileConfig{});
  // All four fields by position; the seed is the largest u64 and must not lose digits on the way
  // in.
  const auto profile = from_json(R"(["scientific_v2",18446744073709551615,3,true])", &read_profile_config);
  EXPECT_EQ(profile, (ProfileConfig{AnalysisProfile::scientific_v2, UINT64_MAX, 3, true}));
  EXPECT_EQ(from_json(R"({"minimum_overlap":2.0})", &read_profile_config).error().text(),
            "invalid type: floating point `2.0`, expected usize at line 1 column 22");
  // TOML integers are signed, so -1 parses as a number and is refused only when it is converted to
  // the unsigned seed.
  EXPECT_EQ(toml_message(from_toml("seed = -1", &read_profile_config).error()),
            "invalid value: integer `-1`, expected u64");
}

}  // namespace
}  // namespace inference_settings_test
}  // namespace tarvix::core
