/*
 * Pins down how normalization settings are written, checked, resolved and read, by comparing exact
 * output and exact error text. Records go out through a field-order writer and through a generic
 * value whose keys are sorted by bytes; they come back through JSON, content and TOML readers that
 * share defaults but differ on surplus array elements. Range checks are a separate step from
 * reading, so an out-of-range number can load and be refused later. A last test sends real files
 * through the loader, which chooses the format by extension.
 */
#include "core/settings/normalization_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "tests/core/settings/settings_test_support.hpp"

namespace tarvix::core {
namespace normalization_settings_test {
namespace {

using settings_testing::from_content;
using settings_testing::from_json;
using settings_testing::from_toml;
using settings_testing::stored_text;
using settings_testing::toml_message;
using settings_testing::written_text;

constexpr double inf = std::numeric_limits<double>::infinity();
// NaN compares false with every bound, so it reaches the branch that a plain "below 0 or above 1"
// test would miss. The tables below use it beside infinity for that reason.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(NormalizationSettings, DefaultRecordWritesAllEightKeysInFieldOrder) {
  // ASSERT_TRUE returns from the enclosing function on failure, which here is the lambda, so the
  // lambda has to return void and the text comparison is a separate check. The expected string
  // fixes field order and number spelling together: 1e-12 stays in exponent form, and an absent
  // cap is written as null, not left out.
  EXPECT_EQ(written_text([](auto& w) { ASSERT_TRUE(write_normalization_config_json(w, NormalizationConfig{})); }),
            R"({"profile":"quorvane_compatible_v1","numeric":{"variance_divisor":"population",)"
            R"("missing_value_policy":"empty_and_na_n_tokens","summation_method":"neumaier",)"
            R"("absolute_tolerance":1e-12,"relative_tolerance":1e-10,"random_seed":0},)"
            R"("zero_policy":"mixed_replicate_zeros_are_missing","edge_effect_method":"historical_mann_whitney",)"
            R"("edge_alpha":0.05,"edge_intersection":"published_precedence","undefined_edge":"skip_correction",)"
            R"("max_value":null})");
}

// Each value set here differs from the default except the two numeric fields left alone, so a key
// paired with the wrong field shows up in the text. Sorting applies inside `numeric` as well:
// `absolute_tolerance` comes first there although `variance_divisor` is the first field of the
// record.
TEST(NormalizationSettings, GenericValueOrdersKeysByBytesIncludingTheNumericPolicy) {
  NormalizationConfig config;
  config.profile = AnalysisProfile::scientific_v2;
  config.numeric.variance_divisor = VarianceDivisor::sample;
  // A negative tolerance is written as it stands; serialization rejects non-finite numbers, not
  // odd ones.
  config.numeric.relative_tolerance = -1.0;
  // The largest 64-bit value must come out digit for digit. Passing it through a double would
  // round it to 18446744073709551616.
  config.numeric.random_seed = UINT64_MAX;
  config.zero_policy = ZeroPolicy::keep;
  config.edge_effect_method = EdgeEffectMethod::disabled_no_correction;
  config.edge_alpha = 0.0;
  config.edge_intersection = EdgeIntersection::geometric_blend;
  config.undefined_edge = UndefinedEdgePolicy::fail;
  // Large doubles are spelled with an explicit exponent sign, so 1e16 becomes 1e+16, while whole
  // numbers such as 0.0 and -1.0 keep their decimal point.
  config.max_value = 1e16;
  const auto value = serialize_normalization_config_value(config);
  ASSERT_TRUE(value);
  EXPECT_EQ(stored_text(*value),
            R"({"edge_alpha":0.0,"edge_effect_method":"disabled_no_correction","edge_intersection":"geometric_blend",)"
            R"("max_value":1e+16,"numeric":{"absolute_tolerance":1e-12,"missing_value_policy":"empty_and_na_n_tokens",)"
            R"("random_seed":18446744073709551615,"relative_tolerance":-1.0,"summation_method":"neumaier",)"
            R"("variance_divisor":"sample"},"profile":"scientific_v2","undefined_edge":"fail","zero_policy":"keep"})");
}

TEST(NormalizationSettings, NonFiniteNumbersAreNeverWrittenAsNumbersTheReaderRefuses) {
  // A cap that is not finite becomes null (no cap); the other numbers fail the writer.
  NormalizationConfig capped;
  // Infinity takes the same path as an absent cap, so reading the text back gives a record without
  // a cap, not the infinite one.
  capped.max_value = inf;
  const auto cap_value = serialize_normalization_config_value(capped);
  ASSERT_TRUE(cap_value);
  EXPECT_NE(stored_text(*cap_value).find(R"("max_value":null)"), std::string::npos);

  // Each entry spoils one field of a fresh default record. The error can then be tied to that
  // field, and its name is reused to build the expected message.
  const struct {
    const char* field;
    void (*spoil)(NormalizationConfig&);
  } cases[] = {
      {"edge_alpha", [](NormalizationConfig& c) { c.edge_alpha = nan; }},
      {"absolute_tolerance", [](NormalizationConfig& c) { c.numeric.absolute_tolerance = -inf; }},
      {"relative_tolerance", [](NormalizationConfig& c) { c.numeric.relative_tolerance = nan; }},
  };
  for (const auto& c : cases) {
    NormalizationConfig config;
    c.spoil(config);
    const auto value = serialize_normalization_config_value(config);
    ASSERT_FALSE(value) << c.field;
    // The kind is InternalInvariant, not InvalidConfiguration: a non-finite number at this point
    // counts as a broken internal rule, since user settings are judged by
    // check_normalization_settings.
    EXPECT_EQ(value.error().kind(), ErrorKind::InternalInvariant) << c.field;
    EXPECT_EQ(value.error().text(), std::string("setting `") + c.field + "` holds a non-finite number");
    // The streaming writer has to refuse the same record as the generic value, otherwise the two
    // output paths would disagree on what can be stored.
    platform::JsonWriter writer;
    EXPECT_FALSE(write_normalization_config_json(writer, config)) << c.field;
  }
}

// The order of the two checks is part of the contract: with alpha NaN and the cap infinite, the
// alpha message is the one returned. Both ends of [0,1] are accepted, and -0.0 passes because it
// compares equal to 0. A value as small as -1e-300 is still refused, so there is no tolerance
// around the bounds. The cap has no sign or size limit, hence -5.0 and 1e300 pass; it only has to
// be finite when present.
TEST(NormalizationSettings, StartCheckTestsEdgeAlphaThenMaxValue) {
  const struct {
    double edge_alpha;
    std::optional<double> max_value;
    const char* message;  // nullptr: valid
  } cases[] = {
      {0.0, std::nullopt, nullptr},
      {1.0, 1e300, nullptr},
      {-0.0, -5.0, nullptr},
      {1.5, std::nullopt, "edge_alpha must be in [0,1]"},
      {-1e-300, std::nullopt, "edge_alpha must be in [0,1]"},
      {nan, std::nullopt, "edge_alpha must be in [0,1]"},
      {nan, inf, "edge_alpha must be in [0,1]"},
      {0.05, inf, "max_value must be finite"},
      {0.05, -inf, "max_value must be finite"},
      {0.05, nan, "max_value must be finite"},
  };
  for (const auto& c : cases) {
    NormalizationConfig config;
    config.edge_alpha = c.edge_alpha;
    config.max_value = c.max_value;
    const auto result = check_normalization_settings(config);
    // A null message marks a valid row. The `continue` keeps such a row away from error(), which
    // is meaningful only for a failed result.
    if (!c.message) {
      EXPECT_TRUE(result) << c.edge_alpha;
      continue;
    }
    ASSERT_FALSE(result) << c.edge_alpha;
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidConfiguration);
    EXPECT_EQ(result.error().text(), c.message) << c.edge_alpha;
  }
}

// Under quorvane_compatible_v1 the configured edge intersection is overridden with
// published_precedence; under the other profiles it passes through. For example, geometric_blend
// with scientific_v1 stays geometric_blend, but with the compatible profile it resolves to
// published_precedence. Crossing each choice with each profile shows that the two boolean
// conventions depend on the profile alone.
TEST(NormalizationSettings, ProfileSettlesZeroOrderEdgeLineAndEdgeTest) {
  for (const EdgeIntersection chosen :
       {EdgeIntersection::nearest_boundary, EdgeIntersection::geometric_blend, EdgeIntersection::published_precedence}) {
    for (const AnalysisProfile profile : all_analysis_profiles) {
      NormalizationConfig config;
      config.profile = profile;
      config.edge_intersection = chosen;
      const auto conventions = resolve_normalization_conventions(config);
      const bool compatible = profile == AnalysisProfile::quorvane_compatible_v1;
      EXPECT_EQ(conventions.zero_policy_first, !compatible);
      EXPECT_EQ(conventions.historical_edge_test, compatible);
      EXPECT_EQ(conventions.edge_intersection, compatible ? EdgeIntersection::published_precedence : chosen);
    }
  }
}

// Lookup is exact and case-sensitive: "Keep" finds nothing although "keep" is valid. An unknown
// text gives an empty optional instead of a fallback value, so the caller has to decide how to
// report it.
TEST(NormalizationSettings, EnumerationTextsInDeclarationOrder) {
  EXPECT_EQ(settings_enum_text(ZeroPolicy::keep), "keep");
  EXPECT_EQ(find_settings_enum_text<ZeroPolicy>("Keep"), std::nullopt);
  EXPECT_EQ(find_settings_enum_text<EdgeIntersection>("nearest_boundary"), EdgeIntersection::nearest_boundary);
  EXPECT_EQ(find_settings_enum_text<EdgeEffectMethod>("disabled_no_correction"),
            EdgeEffectMethod::disabled_no_correction);
  EXPECT_EQ(find_settings_enum_text<UndefinedEdgePolicy>("fail"), UndefinedEdgePolicy::fail);
  EXPECT_EQ(find_settings_enum_text<VarianceDivisor>("sample"), VarianceDivisor::sample);
  EXPECT_EQ(find_settings_enum_text<SummationMethod>("kahan"), std::nullopt);
}

TEST(NormalizationSettingsReading, EmptyFormsAreTheDefaultRecord) {
  // An empty object and an empty array both mean "no field given", at the top level and for the
  // nested numeric policy, so each of them yields the defaults. Both JSON routes must agree on
  // this.
  for (const char* text : {"{}", "[]", R"({"numeric":{}})", R"({"numeric":[]})"}) {
    EXPECT_EQ(from_json(text, &read_normalization_config), NormalizationConfig{}) << text;
    EXPECT_EQ(from_content(text, &read_normalization_config), NormalizationConfig{}) << text;
  }
  // An empty TOML document is already a table without keys, which is why the empty string is valid
  // here.
  for (const char* text : {"", "[numeric]\n", "numeric = []\n"})
    EXPECT_EQ(from_toml(text, &read_normalization_config), NormalizationConfig{}) << text;
}

// In array form, position replaces the key: elements fill the fields in declaration order and
// missing trailing ones keep their defaults. Surplus elements are where the readers part. JSON
// text stops at the first extra element, the content route reports the whole length, and TOML
// drops the extra.
TEST(NormalizationSettingsReading, ArrayFormsTakeLeadingFieldsAndTomlIgnoresSurplus) {
  NormalizationConfig scientific;
  scientific.profile = AnalysisProfile::scientific_v1;
  EXPECT_EQ(from_json(R"(["scientific_v1"])", &read_normalization_config), scientific);

  const char* nine = R"(["scientific_v2",["sample"],"keep","disabled_no_correction",1,"nearest_boundary","fail",2.5,"x"])";
  const auto json = from_json(nine, &read_normalization_config);
  ASSERT_FALSE(json);
  // Column 93 is the opening quote of "x", the ninth element. Eight fields have been filled by
  // then, so the reader expects the closing bracket there.
  EXPECT_EQ(json.error().text(), "trailing characters at line 1 column 93");
  const auto content = from_content(nine, &read_normalization_config);
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().text(), "invalid length 9, expected 8 elements in sequence");

  // The same array text is also valid TOML, so it can be reused under a key; the document root has
  // to be a table, hence the wrapper.
  const auto document = platform::parse_toml(std::string("normalization = ") + nine + "\n");
  ASSERT_TRUE(document);
  const auto toml = read_normalization_config_toml(settings_testing::toml_entry(*document, "normalization"));
  ASSERT_TRUE(toml) << toml.error().text();
  NormalizationConfig expected;
  expected.profile = AnalysisProfile::scientific_v2;
  expected.numeric.variance_divisor = VarianceDivisor::sample;
  expected.zero_policy = ZeroPolicy::keep;
  expected.edge_effect_method = EdgeEffectMethod::disabled_no_correction;
  // The array holds the integer 1. Floating-point fields accept integers, so it arrives as 1.0.
  expected.edge_alpha = 1.0;
  expected.edge_intersection = EdgeIntersection::nearest_boundary;
  expected.undefined_edge = UndefinedEdgePolicy::fail;
  expected.max_value = 2.5;
  EXPECT_EQ(*toml, expected);

  NumericPolicy sample;
  sample.variance_divisor = VarianceDivisor::sample;
  EXPECT_EQ(from_json(R"(["sample"])", &read_numeric_policy), sample);
  const char* seven = R"(["sample","explicit_only","neumaier",0,-1,7,"x"])";
  // Column 45 is where the seventh element starts, one past the six fields of the numeric policy.
  EXPECT_EQ(from_json(seven, &read_numeric_policy).error().text(), "trailing characters at line 1 column 45");
  const auto numeric_document = platform::parse_toml(std::string("numeric = ") + seven + "\n");
  ASSERT_TRUE(numeric_document);
  const auto numeric = read_numeric_policy_toml(settings_testing::toml_entry(*numeric_document, "numeric"));
  ASSERT_TRUE(numeric) << numeric.error().text();
  EXPECT_EQ(*numeric, (NumericPolicy{VarianceDivisor::sample, MissingValuePolicy::explicit_only,
                                     SummationMethod::neumaier, 0.0, -1.0, 7}));
}

TEST(NormalizationSettingsReading, ValuesAndKeysFollowTheSettingsRules) {
  // One input combines several reading rules: an unknown key is skipped with its whole nested
  // value, null clears the optional cap, integers are accepted for floating-point fields, and an
  // enumeration may be given as an object whose single key is the variant with a null value.
  const auto config = from_json(
      R"({"comment":{"any":[1,"thing"]},"zero_policy":"keep","edge_alpha":0,"max_value":null,)"
      R"("numeric":{"variance_divisor":{"sample":null},"random_seed":18446744073709551615,"relative_tolerance":-1}})",
      &read_normalization_config);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->zero_policy, ZeroPolicy::keep);
  EXPECT_EQ(config->edge_alpha, 0.0);
  EXPECT_EQ(config->max_value, std::nullopt);
  EXPECT_EQ(config->numeric.variance_divisor, VarianceDivisor::sample);
  EXPECT_EQ(config->numeric.random_seed, UINT64_MAX);
  EXPECT_EQ(config->numeric.relative_tolerance, -1.0);
  const auto written = serialize_normalization_config_value(*config);
  ASSERT_TRUE(written);
  // The tolerance was read from the integer -1 but is held as a double, so it is written back as
  // -1.0. A round trip keeps the value, not the spelling.
  EXPECT_NE(stored_text(*written).find(R"("relative_tolerance":-1.0)"), std::string::npos);

  // The columns point at the last character consumed when the reader gave up. For the repeated
  // `edge_alpha`, column 30 is the closing quote of the second key, so a duplicate is refused
  // before its value is read. That also explains why `random_seed` fails although both values are
  // 7.
  const struct {
    const char* text;
    const char* message;
  } refused[] = {
      {R"({"edge_alpha":0.1,"edge_alpha":0.2})", "duplicate field `edge_alpha` at line 1 column 30"},
      {R"({"zero_policy":"Keep"})",
       "unknown variant `Keep`, expected `keep` or `mixed_replicate_zeros_are_missing` at line 1 column 21"},
      {R"({"edge_intersection":"nearest"})",
       "unknown variant `nearest`, expected one of `nearest_boundary`, `geometric_blend`, `published_precedence` at "
       "line 1 column 30"},
      {R"({"numeric":{"summation_method":"kahan"}})", "unknown variant `kahan`, expected `neumaier` at line 1 column 38"},
      {R"({"numeric":{"variance_divisor":"Population"}})",
       "unknown variant `Population`, expected `population` or `sample` at line 1 column 43"},
      {R"({"numeric":{"random_seed":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 28"},
      {R"({"numeric":{"random_seed":1.5}})", "invalid type: floating point `1.5`, expected u64 at line 1 column 29"},
      {R"({"numeric":{"random_seed":7,"random_seed":7}})", "duplicate field `random_seed` at line 1 column 41"},
      {R"({"numeric":{"absolute_tolerance":null}})", "invalid type: null, expected f64 at line 1 column 37"},
      {R"({"max_value":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 16"},
      {R"("keep")", "invalid type: string \"keep\", expected struct NormalizationConfig at line 1 column 6"},
  };
  for (const auto& c : refused) {
    const auto result = from_json(c.text, &read_normalization_config);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().text(), c.message) << c.text;
  }
  // TOML integers are signed 64-bit, so 9223372036854775807 is the largest seed that can be
  // written this way; JSON reaches the full unsigned range.
  const auto seed = from_toml("[numeric]\nrandom_seed = 9223372036854775807\n", &read_normalization_config);
  ASSERT_TRUE(seed) << seed.error().message();
  EXPECT_EQ(seed->numeric.random_seed, 9223372036854775807u);
  EXPECT_EQ(toml_message(from_toml("zero_policy = \"Keep\"", &read_normalization_config).error()),
            "unknown variant `Keep`, expected `keep` or `mixed_replicate_zeros_are_missing`");
}

TEST(NormalizationSettingsFile, ReadsTomlOrJsonAndKeepsTheReadersText) {
  const auto folder = std::filesystem::temp_directory_path() / "tarvix-normalization-settings-file";
  // Clears anything left by an earlier run that stopped before the cleanup at the end, so old
  // files cannot influence the result.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // Each stream is a temporary destroyed at the end of its statement, which flushes and closes the
  // file before the loader opens it. The upper-case extension must still select TOML.
  std::ofstream(folder / "n.TOML") << "profile = \"scientific_v2\"\nedge_alpha = 1.5\n";
  // Any other extension is read as JSON. The array form reaches `edge_alpha` as its fifth element,
  // with an empty object standing for the default numeric policy.
  std::ofstream(folder / "n.conf") << "[\"scientific_v2\", {}, \"mixed_replicate_zeros_are_missing\", "
                                      "\"historical_mann_whitney\", 1.5]\n";
  std::ofstream(folder / "bad.json") << "{\"profile\":\"scientific_v2\"}\n{}";
  NormalizationConfig expected;
  expected.profile = AnalysisProfile::scientific_v2;
  expected.edge_alpha = 1.5;  // out of range, yet read: the normalization refuses it
  EXPECT_EQ(load_normalization_settings_file(folder / "n.TOML"), expected);
  EXPECT_EQ(load_normalization_settings_file(folder / "n.conf"), expected);
  const auto bad = load_normalization_settings_file(folder / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "serialization error: trailing characters at line 2 column 1");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace normalization_settings_test
}  // namespace tarvix::core
