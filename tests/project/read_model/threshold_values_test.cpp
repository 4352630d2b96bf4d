/*
 * Checks how threshold choices are read and turned into exclusion criteria. Text in JSON or TOML
 * becomes a record of five optional numbers, where absent means not selected; the file reader adds
 * the choice of format by extension and a hash of the bytes. The criteria test starts from such a
 * record and shows the comparison each value leads to.
 */
#include "project/read_model/threshold_values.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/sha256.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace threshold_values_test {
namespace {

using core::QcMetric;
using core::SettingsFormat;
using core::ThresholdOperator;

TEST(ThresholdValues, BecomeOneCriterionPerSelectedValueInMetricOrder) {
  ThresholdValues values;
  // The assignments run against metric order, so the sequence of criteria below cannot come from
  // the order of setting. A minimum excludes what is less than it and a maximum what is greater,
  // and the zero in mean_p_min still counts as selected.
  values.direct_variance_max = 0.2;
  values.percent_normal_min = 80.0;
  values.mean_p_min = -0.0;
  const auto criteria = threshold_criteria_from_values(values);
  ASSERT_EQ(criteria.size(), 3u);
  EXPECT_EQ(criteria[0], (core::ThresholdCriterion{QcMetric::percent_normal, ThresholdOperator::less_than, 80.0}));
  EXPECT_EQ(criteria[1], (core::ThresholdCriterion{QcMetric::mean_p, ThresholdOperator::less_than, -0.0}));
  EXPECT_EQ(criteria[2], (core::ThresholdCriterion{QcMetric::direct_variance, ThresholdOperator::greater_than, 0.2}));
  EXPECT_TRUE(threshold_criteria_from_values({}).empty());
}

TEST(ThresholdValuesText, ReadsTheFiveKeysInEitherForm) {
  // A JSON array is read by position: percent_normal_min, percent_outliers_max, mean_p_min,
  // mean_p_variance_max, direct_variance_max. So [1, null, 0.05, null, 2] selects the first, third
  // and fifth. A null and a missing key both leave the value absent, and whole numbers such as 80
  // are accepted.
  const struct {
    SettingsFormat format;
    const char* text;
    ThresholdValues expected;
  } cases[] = {
      {SettingsFormat::json, "{}\n", {}},
      {SettingsFormat::toml, "", {}},
      {SettingsFormat::json, R"({"mean_p_min": null})", {}},
      {SettingsFormat::json, R"({"percent_normal_min": 80, "mean_p_variance_max": 0.5})",
       {80.0, std::nullopt, std::nullopt, 0.5, std::nullopt}},
      {SettingsFormat::toml, "percent_outliers_max = 12\ndirect_variance_max = 1.5e-3\n",
       {std::nullopt, 12.0, std::nullopt, std::nullopt, 0.0015}},
      {SettingsFormat::json, "[1, null, 0.05, null, 2]", {1.0, std::nullopt, 0.05, std::nullopt, 2.0}},
  };
  for (const auto& c : cases) {
    const auto values = read_threshold_values_text(c.format, c.text);
    ASSERT_TRUE(values) << c.text << ": " << values.error().message();
    EXPECT_EQ(*values, c.expected) << c.text;
  }
}

TEST(ThresholdValuesText, RefusesWithTheReadersText) {
  // For the unknown and the duplicate JSON key, the column is that of the second key's closing
  // quote: counted from 1, that key spans columns 22 to 33. An array of two elements is refused
  // instead of being filled up with absent values, and NaN, which TOML can express, is refused
  // too.
  const struct {
    SettingsFormat format;
    const char* text;
    const char* message;
  } cases[] = {
      {SettingsFormat::json, R"({"mean_p_min": 0.05, "mean_p_max": 1})",
       "unknown field `mean_p_max`, expected one of `percent_normal_min`, `percent_outliers_max`, `mean_p_min`, "
       "`mean_p_variance_max`, `direct_variance_max` at line 1 column 33"},
      {SettingsFormat::json, R"({"mean_p_min": 0.05, "mean_p_min": 0.1})",
       "duplicate field `mean_p_min` at line 1 column 33"},
      {SettingsFormat::json, "[1, 2]", "invalid length 2, expected struct ThresholdValues with 5 elements at line 1 column 6"},
      {SettingsFormat::json, R"({"mean_p_min": "0.05"})",
       "invalid type: string \"0.05\", expected f64 at line 1 column 21"},
      {SettingsFormat::json, "{} x", "trailing characters at line 1 column 4"},
      {SettingsFormat::json, "{\"mean_p_min\": 0.05,", "EOF while parsing a value at line 1 column 20"},
      {SettingsFormat::toml, "mean_p_min = nan\n",
       "invalid value: floating point `NaN`, expected a finite number for field `mean_p_min`"},
      {SettingsFormat::toml, "mean_p_min = 0.05\nextra = 1\n",
       "unknown field `extra`, expected one of `percent_normal_min`, `percent_outliers_max`, `mean_p_min`, "
       "`mean_p_variance_max`, `direct_variance_max`"},
  };
  for (const auto& c : cases) {
    const auto values = read_threshold_values_text(c.format, c.text);
    ASSERT_FALSE(values) << c.text;
    EXPECT_EQ(values.error().kind(), ErrorKind::Serialization) << c.text;
    // The search accepts text before or after the expected message, so just this part is pinned.
    EXPECT_NE(values.error().message().find(c.message), std::string::npos) << values.error().message();
  }
}

TEST(ThresholdValuesFile, ChoosesTomlByAnyCaseOfItsExtensionAndHashesTheBytesRead) {
  tarvix::testing::ScratchDir scratch;
  const std::string toml = "mean_p_min = 0.05\n";
  for (const char* name : {"decision.toml", "decision.TOML", "decision.Toml"}) {
    const auto file = read_threshold_values_file(platform::Location::outside(scratch.write(name, toml)));
    ASSERT_TRUE(file) << name << ": " << file.error().message();
    EXPECT_EQ(file->values.mean_p_min, 0.05) << name;
    // The hash covers the raw bytes, so two files with equal values but different spacing hash
    // differently.
    EXPECT_EQ(file->file_hash, platform::sha256_hex(toml));
  }
  // Every other name is read as JSON, so the TOML text fails there.
  for (const char* name : {"decision.json", "decision.txt", "decision", ".toml"})
    EXPECT_FALSE(read_threshold_values_file(platform::Location::outside(scratch.write(name, toml)))) << name;
  EXPECT_TRUE(read_threshold_values_file(platform::Location::outside(scratch.write("plain", "{\"mean_p_min\": 0.05}"))));

  // A missing file gives an Io error that names the path, unlike malformed text, which gives a
  // Serialization error.
  const auto missing = read_threshold_values_file(platform::Location::outside(scratch.path() / "absent.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_NE(missing.error().message().find("absent.json"), std::string::npos) << missing.error().message();
}

}  // namespace
}  // namespace threshold_values_test
}  // namespace tarvix::project
