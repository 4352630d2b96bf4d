/*
 * Pins the texts of the analysis profiles and the check that ties a settings entry to its
 * project's profile. A table drives both directions, profile to text and file text back to
 * profile, while near-miss texts must find nothing.
 */
#include "core/settings/analysis_profile.hpp"

#include <gtest/gtest.h>

namespace tarvix::core {
namespace analysis_profile_test {
namespace {

TEST(AnalysisProfile, TextsInEveryFormAndExactLookup) {
  // Rows stand in the order of the enumerators' numeric values, because the loop compares each
  // value with its row index.
  const struct {
    AnalysisProfile profile;
    const char* file;
    const char* cli;
    const char* display;
  } cases[] = {
      {AnalysisProfile::quorvane_compatible_v1, "quorvane_compatible_v1", "quorvane-compatible-v1",
       "QuorvaneCompatibleV1"},
      {AnalysisProfile::scientific_v1, "scientific_v1", "scientific-v1", "ScientificV1"},
      {AnalysisProfile::scientific_v2, "scientific_v2", "scientific-v2", "ScientificV2"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(static_cast<std::size_t>(c.profile), i);
    EXPECT_EQ(analysis_profile_file_text(c.profile), c.file);
    EXPECT_EQ(debug_analysis_profile(c.profile), c.display);
    EXPECT_EQ(find_analysis_profile_file_text(c.file), c.profile);
    // The command-line and display texts are not file texts.
    EXPECT_EQ(find_analysis_profile_file_text(c.cli), std::nullopt) << c.cli;
    EXPECT_EQ(find_analysis_profile_file_text(c.display), std::nullopt) << c.display;
  }
  // The lookup neither trims, folds case nor accepts a prefix: the trailing space in
  // "scientific_v1 " is enough to refuse it.
  for (const char* text : {"", "Scientific_v1", "SCIENTIFIC_V2", "scientific_v1 ", "scientific"})
    EXPECT_EQ(find_analysis_profile_file_text(text), std::nullopt) << text;
}

TEST(AnalysisProfile, ProjectEntryMustShareTheProjectProfile) {
  EXPECT_TRUE(check_profile_matches_project("z_qc", AnalysisProfile::scientific_v1, AnalysisProfile::scientific_v1));
  const auto refused =
      check_profile_matches_project("plate_qc", AnalysisProfile::scientific_v2, AnalysisProfile::quorvane_compatible_v1);
  // Stops here if the check passed, since the lines below read the error. Its message names both
  // profiles by their display texts.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidConfiguration);
  EXPECT_EQ(refused.error().message(),
            "invalid configuration: plate_qc.profile ScientificV2 does not match project profile QuorvaneCompatibleV1");
}

}  // namespace
}  // namespace analysis_profile_test
}  // namespace tarvix::core
