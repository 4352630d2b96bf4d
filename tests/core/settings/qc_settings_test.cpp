/*
 * Exercises the quality-control settings for z-scores, plates and components: writing, profile
 * defaults, cross-checks and reading. Several settings are optional overrides; an absent one is
 * left out of the written record and takes its value from the analysis profile when resolved,
 * while a present one wins under each profile tested. Resolution, grouping and validation
 * therefore work on the same optional fields, and the tests keep "absent" apart from false and 0.
 * Range and consistency checks are separate from reading, so their order and messages are pinned
 * on their own.
 */
#include "core/settings/qc_settings.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/core/settings/settings_test_support.hpp"

namespace tarvix::core {
namespace qc_settings_test {
namespace {

using settings_testing::from_json;
using settings_testing::stored_text;
using settings_testing::written_text;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Shared by the tests that need the z-score record as text. The assertion sits in the lambda, so a
// refused write is recorded as a failure there while this function can still return a string.
std::string z_qc_text(const ZQcConfig& config) {
  return written_text([&](auto& w) { ASSERT_TRUE(write_z_qc_config_json(w, config)); });
}

// Absent overrides produce no key at all, not a null, so a default record shows just its fixed
// fields. Writing null would change the stored text of every default configuration.
TEST(QcSettings, DefaultRecordsWriteOnlyTheirFixedFields) {
  EXPECT_EQ(z_qc_text(ZQcConfig{}), R"({"profile":"quorvane_compatible_v1","threshold":1.4,"grouping":"within_batch"})");
  EXPECT_EQ(written_text([](auto& w) { write_plate_qc_config_json(w, PlateQcConfig{}); }),
            R"({"profile":"quorvane_compatible_v1","exact_limit":200,"continuity_correction":true,"minimum_sample":2})");
  EXPECT_EQ(written_text([](auto& w) { write_qc_component_config_json(w, QcComponentConfig{}); }),
            R"({"z_normality":true,"plate_mann_whitney":true,"condition_mw_variance":true,"direct_variance":true})");
}

TEST(QcSettings, PresentFixesAreWrittenFirstAndGenericValuesSortKeys) {
  // The positional order is the declaration order: the six optional overrides, then profile,
  // threshold and grouping. The writer follows that order, whereas the generic value sorts the
  // same keys by bytes. Overrides set to false are written too, because being present is what
  // counts.
  const ZQcConfig z{true, false, true, false, true, 255, AnalysisProfile::scientific_v1, 0.0, ZQcGrouping::across_batches};
  EXPECT_EQ(z_qc_text(z),
            R"({"check_all_replicates":true,"use_available_replicates":false,"respect_batch_grouping":true,)"
            R"("report_unassessed_z":false,"require_informative_z":true,"minimum_z_coverage_percent":255,)"
            R"("profile":"scientific_v1","threshold":0.0,"grouping":"across_batches"})");
  // The z-score conversion can fail because its threshold may be non-finite, so its result is
  // tested and dereferenced. The plate and component conversions below hand their value straight
  // to stored_text.
  const auto z_value = z_qc_config_to_json_value(z);
  ASSERT_TRUE(z_value);
  EXPECT_EQ(stored_text(*z_value),
            R"({"check_all_replicates":true,"grouping":"across_batches","minimum_z_coverage_percent":255,)"
            R"("profile":"scientific_v1","report_unassessed_z":false,"require_informative_z":true,)"
            R"("respect_batch_grouping":true,"threshold":0.0,"use_available_replicates":false})");

  // Uses 0 and the largest 64-bit value as limits, to show that neither end is treated as "not
  // set" or rounded on output.
  const PlateQcConfig plate{false, AnalysisProfile::scientific_v2, 0, false, UINT64_MAX};
  EXPECT_EQ(written_text([&](auto& w) { write_plate_qc_config_json(w, plate); }),
            R"({"retain_untestable_replicates":false,"profile":"scientific_v2","exact_limit":0,)"
            R"("continuity_correction":false,"minimum_sample":18446744073709551615})");
  EXPECT_EQ(stored_text(plate_qc_config_to_json_value(plate)),
            R"({"continuity_correction":false,"exact_limit":0,"minimum_sample":18446744073709551615,)"
            R"("profile":"scientific_v2","retain_untestable_replicates":false})");
  EXPECT_EQ(stored_text(qc_components_to_json_value({true, false, true, false})),
            R"({"condition_mw_variance":true,"direct_variance":false,"plate_mann_whitney":false,"z_normality":true})");
}

TEST(QcSettings, NonFiniteThresholdFailsTheWriters) {
  // JSON has no spelling for NaN or infinity, so both output paths must fail. Unlike the
  // normalization cap, a non-finite threshold has no null form to fall back on.
  for (const double threshold : {nan, inf, -inf}) {
    ZQcConfig config;
    config.threshold = threshold;
    const auto value = z_qc_config_to_json_value(config);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), "internal invariant failed: setting `threshold` holds a non-finite number");
    platform::JsonWriter writer;
    EXPECT_FALSE(write_z_qc_config_json(writer, config));
  }
}

TEST(QcSettings, AbsentFixesFollowTheProfileTable) {
  // check_all, use_available, respect_batch, report_unassessed, require_informative, retain_untestable
  const struct {
    AnalysisProfile profile;
    // The first five flags belong to the z-score settings and the sixth to the plate settings.
    // They share one array so that a whole profile row can be compared at once.
    std::array<bool, 6> resolved;
  } cases[] = {
      {AnalysisProfile::quorvane_compatible_v1, {false, false, false, false, false, false}},
      {AnalysisProfile::scientific_v1, {true, true, true, false, false, true}},
      {AnalysisProfile::scientific_v2, {true, true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    // Only the profile is named, so the overrides stay empty and each resolved flag has to come
    // from the profile.
    const auto z = resolve_z_qc_settings(ZQcConfig{.profile = c.profile});
    const std::array<bool, 6> got = {z.check_all_replicates, z.use_available_replicates, z.respect_batch_grouping,
                                     z.report_unassessed_z,  z.require_informative_z,
                                     resolve_retain_untestable_replicates(PlateQcConfig{.profile = c.profile})};
    EXPECT_EQ(got, c.resolved) << debug_analysis_profile(c.profile);
    EXPECT_EQ(z.minimum_z_coverage_percent, 100);
    // With no overrides, resolving must equal the plain profile defaults, which keeps the two
    // functions from drifting apart.
    EXPECT_EQ(z, z_qc_profile_defaults(c.profile));
    EXPECT_EQ(z_qc_reports_no_outlier_detected(z), c.profile == AnalysisProfile::scientific_v2);

    // A present value is used unchanged under every profile: the opposite of every default.
    const ZQcConfig given{!got[0], !got[1], !got[2], !got[3], !got[4], 0, c.profile};
    const ResolvedZQcSettings expected{!got[0], !got[1], !got[2], !got[3], !got[4], 0};
    EXPECT_EQ(resolve_z_qc_settings(given), expected) << debug_analysis_profile(c.profile);
    EXPECT_EQ(resolve_retain_untestable_replicates(PlateQcConfig{!got[5], c.profile}), !got[5]);
  }
}

// Grouping by batch needs both conditions: `within_batch` grouping and a resolved
// `respect_batch_grouping` of true. With the flag absent, scientific_v1 resolves it to true and
// groups by batch, while quorvane_compatible_v1 resolves it to false and does not. Asking for
// across_batches turns it off even when the flag is explicitly true.
TEST(QcSettings, BatchJoinsTheGroupOnlyWithinBatchesWhenRespected) {
  const struct {
    AnalysisProfile profile;
    std::optional<bool> respect;
    ZQcGrouping grouping;
    bool by_batch;
  } cases[] = {
      {AnalysisProfile::scientific_v1, {}, ZQcGrouping::within_batch, true},
      {AnalysisProfile::quorvane_compatible_v1, {}, ZQcGrouping::within_batch, false},
      {AnalysisProfile::quorvane_compatible_v1, true, ZQcGrouping::within_batch, true},
      {AnalysisProfile::scientific_v2, true, ZQcGrouping::across_batches, false},
      {AnalysisProfile::scientific_v2, false, ZQcGrouping::within_batch, false},
  };
  for (const auto& c : cases) {
    ZQcConfig config{.respect_batch_grouping = c.respect, .profile = c.profile, .grouping = c.grouping};
    EXPECT_EQ(z_qc_groups_by_batch(config), c.by_batch) << debug_analysis_profile(c.profile);
  }
}

// The component dependency is checked before the profiles: the first row breaks both rules and
// must report the dependency. The next rows mismatch the plate profile alone, then the z-score
// profile alone, then both against the dataset. Disabling a component does not excuse its profile,
// since the third row has all four switched off and is still refused.
TEST(QcSettings, ComponentCheckTestsDependencyThenProfiles) {
  const auto q = AnalysisProfile::quorvane_compatible_v1;
  const auto s1 = AnalysisProfile::scientific_v1;
  const char* dependency =
      "condition MW variance requires plate Mann-Whitney QC; enable both or disable condition_mw_variance";
  const char* profiles = "QC component profiles must match the normalized dataset profile";
  const struct {
    QcComponentConfig components;
    AnalysisProfile dataset, z, plate;
    const char* message;
  } cases[] = {
      {{false, false, true, false}, s1, q, q, dependency},
      {{true, false, false, true}, s1, s1, q, profiles},
      {{false, false, false, false}, s1, q, s1, profiles},
      {{true, true, true, true}, q, s1, s1, profiles},
      {{false, false, false, false}, s1, s1, s1, nullptr},
      {{true, true, true, true}, q, q, q, nullptr},
  };
  for (const auto& c : cases) {
    const auto result =
        check_qc_component_settings(c.components, c.dataset, ZQcConfig{.profile = c.z}, PlateQcConfig{.profile = c.plate});
    if (!c.message) {
      EXPECT_TRUE(result);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidConfiguration);
    EXPECT_EQ(result.error().text(), c.message);
  }
}

// Threshold is judged first: the row with NaN and coverage 101 breaks both rules and reports the
// threshold. Zero, including -0.0, is allowed, and 100 is the highest coverage accepted. An absent
// coverage is valid, as the profile supplies it later.
TEST(QcSettings, ZScoreCheckTestsThresholdThenCoverage) {
  const char* threshold = "Z threshold must be finite and nonnegative";
  const char* coverage = "minimum Z-QC coverage must be between 0 and 100 percent";
  const struct {
    double threshold;
    std::optional<std::uint8_t> coverage;
    const char* message;
  } cases[] = {
      {0.0, 100, nullptr},    {-0.0, 0, nullptr},      {1.4, std::nullopt, nullptr},
      {-1e-9, {}, threshold}, {inf, {}, threshold},    {nan, 101, threshold},
      {1.4, 101, coverage},   {1.4, 255, coverage},
  };
  for (const auto& c : cases) {
    const auto result = check_z_qc_settings(ZQcConfig{.minimum_z_coverage_percent = c.coverage, .threshold = c.threshold});
    if (!c.message) {
      EXPECT_TRUE(result) << c.threshold;
      continue;
    }
    ASSERT_FALSE(result) << c.threshold;
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidConfiguration);
    EXPECT_EQ(result.error().text(), c.message) << c.threshold;
  }
}

TEST(QcSettingsReading, EmptyFormsGiveDefaultsAndWrittenRecordsReadBack) {
  for (const char* text : {"{}", "[]"}) {
    EXPECT_EQ(from_json(text, &read_z_qc_config), ZQcConfig{}) << text;
    EXPECT_EQ(from_json(text, &read_plate_qc_config), PlateQcConfig{}) << text;
    EXPECT_EQ(from_json(text, &read_qc_component_config), QcComponentConfig{}) << text;
  }
  // Mixes present and absent overrides, so the round trip shows that omitted keys come back as
  // absent and not as false. The threshold is compared by value, and -0.0 equals 0.0, so its sign
  // is not proved here.
  const ZQcConfig z{true, std::nullopt, false, std::nullopt, true, 100, AnalysisProfile::scientific_v2, -0.0,
                    ZQcGrouping::across_batches};
  EXPECT_EQ(from_json(written_text([&](auto& w) { ASSERT_TRUE(write_z_qc_config_json(w, z)); }), &read_z_qc_config), z);
  // An explicit null for an override means the same as leaving the key out, so the profile still
  // decides.
  const auto nulls = from_json(R"({"check_all_replicates":null,"minimum_z_coverage_percent":null,"threshold":0})",
                               &read_z_qc_config);
  EXPECT_EQ(nulls, (ZQcConfig{.threshold = 0.0}));
  // In array form null is how an override is skipped: the second slot sets
  // `use_available_replicates`, the sixth sets the coverage, and the fields after it keep their
  // defaults.
  EXPECT_EQ(from_json(R"([null,false,null,null,null,7])", &read_z_qc_config),
            (ZQcConfig{.use_available_replicates = false, .minimum_z_coverage_percent = 7}));
  EXPECT_EQ(from_json(R"([true,"scientific_v1",0,false,0])", &read_plate_qc_config),
            (PlateQcConfig{true, AnalysisProfile::scientific_v1, 0, false, 0}));
  EXPECT_EQ(from_json(R"({"plate_mann_whitney":false})", &read_qc_component_config),
            (QcComponentConfig{.plate_mann_whitney = false}));
}

// The reader enforces the type, not the meaning. Coverage is an 8-bit number, so 256 is refused
// while reading, whereas 255 loads and is left for check_z_qc_settings, which allows at most 100.
TEST(QcSettingsReading, RefusesOutOfRangeAndMistypedValues) {
  const auto coverage = from_json(R"({"minimum_z_coverage_percent":256})", &read_z_qc_config);
  ASSERT_FALSE(coverage);
  EXPECT_EQ(coverage.error().text(), "invalid value: integer `256`, expected u8 at line 1 column 33");
  EXPECT_EQ(from_json(R"({"minimum_z_coverage_percent":255})", &read_z_qc_config)->minimum_z_coverage_percent, 255);
  const auto grouping = from_json(R"({"grouping":"within_batches"})", &read_z_qc_config);
  ASSERT_FALSE(grouping);
  EXPECT_EQ(grouping.error().text(),
            "unknown variant `within_batches`, expected `within_batch` or `across_batches` at line 1 column 28");
  EXPECT_EQ(from_json(R"({"exact_limit":-1})", &read_plate_qc_config).error().text(),
            "invalid value: integer `-1`, expected usize at line 1 column 17");
  // Column 22 is the first letter of the fifth `true`; the record has four fields, so the array
  // should have closed there.
  EXPECT_EQ(from_json(R"([true,true,true,true,true])", &read_qc_component_config).error().text(),
            "trailing characters at line 1 column 22");
  EXPECT_EQ(from_json(R"({"z_normality":1})", &read_qc_component_config).error().text(),
            "invalid type: integer `1`, expected a boolean at line 1 column 16");

  // Reads a grouping on its own, without a surrounding record. Leading whitespace is skipped, and
  // the object form with a null value names the variant just as a plain string would.
  platform::JsonReader reader(R"( {"across_batches":null} )");
  EXPECT_EQ(read_z_qc_grouping_json(reader), ZQcGrouping::across_batches);
}

}  // namespace
}  // namespace qc_settings_test
}  // namespace tarvix::core
