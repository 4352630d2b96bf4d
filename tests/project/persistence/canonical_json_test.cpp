/*
 * Fixes the exact text that JSON values and settings are turned into, since a hash over that text
 * changes with a single byte. The tests go from number notation through key order and escaping to
 * the settings converters, whose output is compared as whole strings so that an added, renamed or
 * dropped field shows up. The last test covers the step that removes repeated keys from a value in
 * place.
 */
#include "project/persistence/canonical_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/settings/import_settings.hpp"
#include "core/settings/inference_settings.hpp"
#include "core/settings/normalization_settings.hpp"
#include "core/settings/qc_settings.hpp"
#include "core/settings/score_settings.hpp"

namespace tarvix::project {
namespace canonical_json_test {
namespace {

using platform::JsonArray;
using platform::JsonObject;
using platform::JsonValue;

// Every configuration hash digests this notation: it must never change.
TEST(CanonicalJson, NumberNotationIsFixed) {
  // The switch to exponents sits between 0.00001 and 0.000001 at the low end and between 1e15 and
  // 1e16 at the high end. Whole doubles keep ".0", negative zero keeps its sign, a large exponent
  // is written with a plus, and NaN and infinity become null because JSON has no notation for
  // them.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},       {0.05, "0.05"},      {1.4, "1.4"},         {1e-12, "1e-12"},   {100.0, "100.0"},
      {0.00001, "0.00001"}, {0.000001, "1e-6"}, {1.5e-6, "1.5e-6"},  {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},    {-0.0, "-0.0"},      {0.0, "0.0"},         {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"}, {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_json_text(JsonValue(c.value)), c.text) << c.text;
}

TEST(CanonicalJson, SortsKeysByBytesAtEveryDepthAndEscapesOnlyWhatItMust) {
  // Byte order puts B (0x42) before a (0x61), a before its extension ab, and the two-byte key
  // starting with 0xc3 last. In the string, the quote, backslash, tab and 0x1f are escaped, while
  // the slash, 0x7f and the UTF-8 bytes pass through. The largest 64-bit integer must keep all its
  // digits, which a detour through double would lose.
  const JsonValue value(JsonObject{
      {"b", JsonArray{JsonValue(JsonObject{{"z", std::uint64_t{1}}, {"a", JsonValue()}})}},
      {"\xc3\xa9", true},
      {"a", std::string("q\"b\\t\tu\x1f/\xc3\xa9\x7f")},
      {"ab", false},
      {"B", std::uint64_t{18446744073709551615u}},
  });
  EXPECT_EQ(canonical_json_text(value),
            "{\"B\":18446744073709551615,\"a\":\"q\\\"b\\\\t\\tu\\u001f/\xc3\xa9\x7f\",\"ab\":false,"
            "\"b\":[{\"a\":null,\"z\":1}],\"\xc3\xa9\":true}");
}

TEST(CanonicalJson, SettingsValuesMatchTheirCanonicalExamples) {
  EXPECT_EQ(canonical_json_text(core::qc_components_to_json_value({})),
            R"({"condition_mw_variance":true,"direct_variance":true,"plate_mann_whitney":true,"z_normality":true})");
  const auto z_qc = core::z_qc_config_to_json_value({.profile = core::AnalysisProfile::scientific_v1});
  ASSERT_TRUE(z_qc);
  EXPECT_EQ(canonical_json_text(*z_qc), R"({"grouping":"within_batch","profile":"scientific_v1","threshold":1.4})");
  EXPECT_EQ(canonical_json_text(analysis_profile_to_json_value(core::AnalysisProfile::scientific_v2)),
            R"("scientific_v2")");

  core::RoroConfig import = core::default_roro_config();
  import.row_aliases.clear();
  // An emptied list is still written as [] and unset dimensions as null, so neither key drops out
  // of the hashed text.
  EXPECT_EQ(canonical_json_text(core::roro_config_to_json_value(import)),
            R"({"column_aliases":["column","col"],"coordinate_policy":"strict","dimensions":null,)"
            R"("limits":{"max_columns":256,"max_file_bytes":16777216,"max_files":20000,"max_rows":2000},)"
            R"("missing_policy":"empty_and_na_n_tokens","missing_tokens":["","NA","NaN"],"phenotype":"size",)"
            R"("row_aliases":[],"strict":true})");
  import.dimensions = core::PlateDimensions{16, 24};
  EXPECT_NE(canonical_json_text(core::roro_config_to_json_value(import)).find(R"("dimensions":{"columns":24,"rows":16})"),
            std::string::npos);

  core::NormalizationConfig normalization;
  // Infinity has no JSON form, so the expected text carries null for max_value.
  normalization.max_value = std::numeric_limits<double>::infinity();
  const auto normalization_value = core::serialize_normalization_config_value(normalization);
  ASSERT_TRUE(normalization_value);
  EXPECT_EQ(canonical_json_text(*normalization_value),
            R"({"edge_alpha":0.05,"edge_effect_method":"historical_mann_whitney",)"
            R"("edge_intersection":"published_precedence","max_value":null,)"
            R"("numeric":{"absolute_tolerance":1e-12,"missing_value_policy":"empty_and_na_n_tokens",)"
            R"("random_seed":0,"relative_tolerance":1e-10,"summation_method":"neumaier","variance_divisor":"population"},)"
            R"("profile":"quorvane_compatible_v1","undefined_edge":"skip_correction","zero_policy":"mixed_replicate_zeros_are_missing"})");
  // The replicate minimum appears because it is set here; a score configuration that leaves it
  // unset is written without the key.
  EXPECT_EQ(canonical_json_text(core::serialize_s_score_config_value({.minimum_experimental_replicates = 2})),
            R"({"iqr_scale":true,"minimum_experimental_replicates":2,"profile":"quorvane_compatible_v1"})");
  EXPECT_EQ(canonical_json_text(core::comparison_config_to_json_value({.seed = 7})),
            R"({"minimum_overlap":2,"profile":"quorvane_compatible_v1","seed":7,"unique_score_thresholds":false})");
  EXPECT_EQ(canonical_json_text(core::plate_qc_config_to_json_value({.retain_untestable_replicates = false})),
            R"({"continuity_correction":true,"exact_limit":200,"minimum_sample":2,"profile":"quorvane_compatible_v1",)"
            R"("retain_untestable_replicates":false})");
}

TEST(CanonicalJson, RepeatedKeysKeepTheirLastValueAtEveryDepth) {
  JsonValue value(JsonObject{{"a", std::uint64_t{1}},
                             {"b", JsonArray{JsonValue(JsonObject{{"x", true}, {"x", false}})}},
                             {"a", std::uint64_t{2}}});
  // The last copy wins and stands where it stood: the leading a with value 1 goes, so the expected
  // object is b, then a with value 2. The object inside the array is reduced the same way, to x
  // false.
  keep_last_of_repeated_keys(value);
  EXPECT_EQ(value, JsonValue(JsonObject{{"b", JsonArray{JsonValue(JsonObject{{"x", false}})}}, {"a", std::uint64_t{2}}}));
}

}  // namespace
}  // namespace canonical_json_test
}  // namespace tarvix::project
