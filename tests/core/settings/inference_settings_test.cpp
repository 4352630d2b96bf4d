#include "core/settings/inference_settings.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/core/settings/settings_test_support.hpp"

namespace tarvix::core {
namespace {

using testing::stored_text;
using testing::written_text;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::string small_screen_text(const SmallScreenConfig& config) {
  return written_text([&](auto& w) { ASSERT_TRUE(write_small_screen_config_json(w, config)); });
}

TEST(SmallScreenSettings, WritesEachReferenceKindAsAOneMemberObject) {
  EXPECT_EQ(small_screen_text(default_small_screen_config()),
            R"({"profile":"quorvane_compatible_v1","reference":{"wild_type":"WT"},"excluded_genes":[],"alpha":0.05})");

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
    EXPECT_NE(text.find(std::string(R"("reference":)") + c.text + ","), std::string::npos) << text;
  }
}

TEST(SmallScreenSettings, ExcludedGenesAreWrittenOnceInByteOrder) {
  SmallScreenConfig config;
  config.profile = AnalysisProfile::scientific_v1;
  config.alpha = 1.0;
  for (const char* gene : {"yfg2", "YFG1", "yfg2", "\xc3\xa9t\xc3\xa9", "a"}) config.excluded_genes.insert(gene);
  EXPECT_EQ(small_screen_text(config),
            "{\"profile\":\"scientific_v1\",\"reference\":{\"wild_type\":\"WT\"},"
            "\"excluded_genes\":[\"YFG1\",\"a\",\"yfg2\",\"\xc3\xa9t\xc3\xa9\"],\"alpha\":1.0}");
}

TEST(InferenceSettings, OtherRecordsWriteInFieldOrder) {
  EXPECT_EQ(written_text([](auto& w) { ASSERT_TRUE(write_interaction_config_json(w, InteractionConfig{})); }),
            R"({"profile":"quorvane_compatible_v1","inference":"legacy_group_anova_tukey","alpha":0.05})");
  const ProfileConfig profile{AnalysisProfile::scientific_v2, UINT64_MAX, 3, true};
  EXPECT_EQ(written_text([&](auto& w) { write_profile_config_json(w, profile); }),
            R"({"profile":"scientific_v2","seed":18446744073709551615,"minimum_overlap":3,"unique_score_thresholds":true})");
  EXPECT_EQ(stored_text(comparison_config_to_json_value(ProfileConfig{})),
            R"({"minimum_overlap":2,"profile":"quorvane_compatible_v1","seed":0,"unique_score_thresholds":false})");
}

TEST(InferenceSettings, NonFiniteAlphaFailsTheWriters) {
  platform::JsonWriter small_writer;
  SmallScreenConfig small;
  small.alpha = nan;
  const auto small_result = write_small_screen_config_json(small_writer, small);
  ASSERT_FALSE(small_result);
  EXPECT_EQ(small_result.error().message(), "internal invariant failed: setting `alpha` holds a non-finite number");
  platform::JsonWriter interaction_writer;
  EXPECT_FALSE(write_interaction_config_json(interaction_writer, InteractionConfig{.alpha = nan}));
}

TEST(InferenceSettings, AlphaMustLieStrictlyBetweenZeroAndOne) {
  for (const double valid : {0.999, 0.05, 1e-300}) EXPECT_TRUE(check_inference_alpha(valid)) << valid;
  for (const double invalid : {0.0, -0.0, 1.0, 1.5, -0.5, nan}) {
    const auto result = check_inference_alpha(invalid);
    ASSERT_FALSE(result) << invalid;
    EXPECT_EQ(result.error().message(), "invalid configuration: alpha must lie strictly between zero and one");
  }
}

}  // namespace
}  // namespace tarvix::core
