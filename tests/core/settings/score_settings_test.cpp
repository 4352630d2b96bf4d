/*
 * Pins how the S-score settings are resolved, checked, written and read. Two of them, the use of
 * available replicate counts and the minimum number of experimental replicates, may be left open.
 * An open one is worked out from the record's profile when it is asked for, and it stays open
 * through writing and reading. Reading and checking are separate steps: the reader takes a minimum
 * of 0, and check_s_score_settings refuses it.
 */
#include "core/settings/score_settings.hpp"

#include <gtest/gtest.h>

#include "tests/core/settings/settings_test_support.hpp"

namespace tarvix::core {
namespace score_settings_test {
namespace {

using settings_testing::from_json;
using settings_testing::from_toml;
using settings_testing::stored_text;
using settings_testing::written_text;

// An open value follows the profile: the minimum is 2 under scientific_v2 and 1 under the other
// two. A given value wins even when it is lower than the profile's, as in the last row, where 1
// stands under scientific_v2.
TEST(SScoreSettings, OpenFixesResolveByTheRecordsProfile) {
  const struct {
    AnalysisProfile profile;
    std::optional<bool> count_available;
    std::optional<std::uint64_t> minimum;
    bool effective_count_available;
    std::uint64_t effective_minimum;
  } cases[] = {
      {AnalysisProfile::quorvane_compatible_v1, {}, {}, false, 1},
      {AnalysisProfile::scientific_v1, {}, {}, true, 1},
      {AnalysisProfile::scientific_v2, {}, {}, true, 2},
      {AnalysisProfile::quorvane_compatible_v1, true, 2, true, 2},
      {AnalysisProfile::scientific_v1, false, 7, false, 7},
      {AnalysisProfile::scientific_v2, false, 1, false, 1},
  };
  for (const auto& c : cases) {
    const SScoreConfig config{c.count_available, c.minimum, c.profile, true};
    EXPECT_EQ(effective_count_available_replicates(config), c.effective_count_available)
        << debug_analysis_profile(c.profile);
    EXPECT_EQ(effective_minimum_experimental_replicates(config), c.effective_minimum)
        << debug_analysis_profile(c.profile);
  }
}

// An open setting is left out of the text. Writing its resolved value instead would turn it into a
// fixed one on the next read. The direct writer keeps the record's field order, while the generic
// value holds its keys sorted, so iqr_scale moves before profile there.
TEST(SScoreSettings, WritersLeaveOpenFixesOut) {
  const SScoreConfig open{};
  EXPECT_EQ(written_text([&](auto& w) { write_s_score_config_json(w, open); }),
            R"({"profile":"quorvane_compatible_v1","iqr_scale":true})");
  EXPECT_EQ(stored_text(serialize_s_score_config_value(open)), R"({"iqr_scale":true,"profile":"quorvane_compatible_v1"})");

  // False and 0 are given values, not open ones, so both must appear. Writing does not apply the
  // check that refuses 0.
  const SScoreConfig fixed{false, 0, AnalysisProfile::scientific_v2, false};
  EXPECT_EQ(written_text([&](auto& w) { write_s_score_config_json(w, fixed); }),
            R"({"count_available_replicates":false,"minimum_experimental_replicates":0,)"
            R"("profile":"scientific_v2","iqr_scale":false})");
  EXPECT_EQ(stored_text(serialize_s_score_config_value(fixed)),
            R"({"count_available_replicates":false,"iqr_scale":false,"minimum_experimental_replicates":0,)"
            R"("profile":"scientific_v2"})");
}

TEST(SScoreSettings, RefusesOnlyAnExplicitMinimumOfZero) {
  EXPECT_TRUE(check_s_score_settings(SScoreConfig{}));
  EXPECT_TRUE(check_s_score_settings(SScoreConfig{.minimum_experimental_replicates = 1}));
  const auto refused = check_s_score_settings(SScoreConfig{.minimum_experimental_replicates = 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid configuration: minimum experimental replication must be at least 1 (historical eligibility); "
            "use 2 or more to require replication");
}

TEST(SScoreSettingsReading, OpenFixesStayOpenAndForms) {
  // A missing key, a null and a short array all leave the remaining fields at their defaults. The
  // unknown key `iqr` is passed over, so its false does not reach iqr_scale.
  const struct {
    const char* text;
    SScoreConfig expected;
  } cases[] = {
      {"{}", {}},
      {"[]", {}},
      {"[true]", {.count_available_replicates = true}},
      {R"({"count_available_replicates":null,"minimum_experimental_replicates":null,"iqr":false})", {}},
      {R"({"minimum_experimental_replicates":0,"profile":"scientific_v2","iqr_scale":false})",
       {.minimum_experimental_replicates = 0, .profile = AnalysisProfile::scientific_v2, .iqr_scale = false}},
      {R"([false,3,"scientific_v1",true])",
       {false, 3, AnalysisProfile::scientific_v1, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(from_json(c.text, &read_sscore_config), c.expected) << c.text;
  EXPECT_EQ(from_toml("", &read_sscore_config), SScoreConfig{});
  EXPECT_EQ(from_toml("minimum_experimental_replicates = 2\nprofile = \"scientific_v1\"", &read_sscore_config),
            (SScoreConfig{.minimum_experimental_replicates = 2, .profile = AnalysisProfile::scientific_v1}));

  // The column marks where reading stopped. In the first row the fourth element ends at column 28,
  // so the surplus 1 stands at column 30. A repeated key is refused even when both values agree.
  const struct {
    const char* text;
    const char* message;
  } refused[] = {
      {R"([true,1,"scientific_v1",true,1])", "trailing characters at line 1 column 30"},
      {R"({"iqr_scale":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 19"},
      {R"({"minimum_experimental_replicates":2.0})",
       "invalid type: floating point `2.0`, expected usize at line 1 column 38"},
      {R"({"minimum_experimental_replicates":-2})", "invalid value: integer `-2`, expected usize at line 1 column 37"},
      {R"({"profile":"scientific_v1","profile":"scientific_v1"})", "duplicate field `profile` at line 1 column 36"},
  };
  for (const auto& c : refused) {
    const auto result = from_json(c.text, &read_sscore_config);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().text(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace score_settings_test
}  // namespace tarvix::core
