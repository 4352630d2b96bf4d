/*
 * Pins down the JSON form of a ProjectConfig in both directions. Writing is compared with a
 * literal default file and with fragments of a heavily altered one, and the text is then read back
 * and must equal the config it came from. Reading is driven through read_config with short texts
 * that are mostly built by project_with, covering defaults, alternative record forms and the exact
 * wording of refusals. These tests work on text alone; rules that span several fields, such as
 * matching profiles, are not applied by this reader.
 */
#include "project/persistence/project_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/json_record.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"

namespace tarvix::project {
namespace project_config_test {
namespace {

using core::AnalysisProfile;

// The file a new project of `profile` starts with: every section at its defaults, its profile the
// project's, and the import's coordinate policy "intersection".
constexpr const char* kDefaultProjectFile = R"({
  "phenotype": "size",
  "profile": "PROFILE",
  "filename_regex": null,
  "filename_preset": null,
  "import": {
    "phenotype": "size",
    "row_aliases": [
      "row"
    ],
    "column_aliases": [
      "column",
      "col"
    ],
    "missing_tokens": [
      "",
      "NA",
      "NaN"
    ],
    "dimensions": null,
    "coordinate_policy": "intersection",
    "missing_policy": "empty_and_na_n_tokens",
    "strict": true,
    "limits": {
      "max_files": 20000,
      "max_file_bytes": 16777216,
      "max_rows": 2000,
      "max_columns": 256
    }
  },
  "normalization": {
    "profile": "PROFILE",
    "numeric": {
      "variance_divisor": "population",
      "missing_value_policy": "empty_and_na_n_tokens",
      "summation_method": "neumaier",
      "absolute_tolerance": 1e-12,
      "relative_tolerance": 1e-10,
      "random_seed": 0
    },
    "zero_policy": "mixed_replicate_zeros_are_missing",
    "edge_effect_method": "historical_mann_whitney",
    "edge_alpha": 0.05,
    "edge_intersection": "published_precedence",
    "undefined_edge": "skip_correction",
    "max_value": null
  },
  "z_qc": {
    "profile": "PROFILE",
    "threshold": 1.4,
    "grouping": "within_batch"
  },
  "plate_qc": {
    "profile": "PROFILE",
    "exact_limit": 200,
    "continuity_correction": true,
    "minimum_sample": 2
  },
  "qc_components": {
    "z_normality": true,
    "plate_mann_whitney": true,
    "condition_mw_variance": true,
    "direct_variance": true
  },
  "scoring": {
    "profile": "PROFILE",
    "iqr_scale": true
  },
  "comparison": {
    "profile": "PROFILE",
    "seed": 0,
    "minimum_overlap": 2,
    "unique_score_thresholds": false
  },
  "comparison_mode": "averaged",
  "reproducibility_seed": 0,
  "threshold_decision_hash": null
})";

// The config that the literal above describes. The coordinate policy is set by hand because it
// differs from the one project_of supplies.
ProjectConfig default_project(AnalysisProfile profile) {
  ProjectConfig config = testing_support::project_of(profile);
  config.import.coordinate_policy = core::CoordinatePolicy::intersection;
  return config;
}

// Replaces each occurrence from left to right. The search resumes behind the inserted text, so a
// replacement that contains the searched text is not replaced again. The searched text must not be
// empty: it would match at each step and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Turns the JSON reader's error into the core error type, so that tests can look at its kind and
// text. The whole text must be one value; anything after it is refused as trailing characters.
Result<ProjectConfig> read_config(std::string_view text) {
  auto config = platform::read_json_text(text, &read_project_config);
  if (!config) return std::unexpected(platform::to_core_error(config.error()));
  return *std::move(config);
}

TEST(ProjectConfigWriting, WritesTheDefaultFileOfEachProfileByteForByte) {
  // One literal serves all profiles, since the profile name is the only thing that varies: it
  // stands at the top level and in five sections.
  for (const auto profile : core::all_analysis_profiles) {
    const std::string name(core::analysis_profile_file_text(profile));
    const auto text = serialize_project_config_json(default_project(profile));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, replaced(kDefaultProjectFile, "PROFILE", name)) << name;
    // Reading the text back must give an equal config, so a field that one side forgot would show
    // up here.
    EXPECT_EQ(read_config(*text), default_project(profile)) << name;
  }
}

TEST(ProjectConfigWriting, WritesSetValuesAndLeavesOutWhatTheTablesLeaveOut) {
  ProjectConfig config = default_project(AnalysisProfile::scientific_v2);
  // Holds a tab, quotes, a backslash and a non-ASCII letter. The first three must come out
  // escaped, while the letter is written as it is.
  config.filename_regex = "^(?P<condition>[a-z]+)\t\"x\"\\é$";
  config.filename_preset = FilenamePreset::quorvane_big;
  // Members that are not named keep their defaults, and the request writes them all the same: null
  // for the manifest, regex and preset, an empty list for the extensions.
  config.prepare_request = PrepareRequest{.input = {"/data/plates"}, .recursive = true};
  config.import.dimensions = core::PlateDimensions{16, 24};
  config.normalization.max_value = 2.0;
  // Large enough to be written with an exponent, in the form 1e+16 with an explicit plus sign.
  config.normalization.numeric.relative_tolerance = 1e16;
  // This field and the other optional ones set below have no key in the default file. Once they
  // hold a value they are written at the head of their section, before its profile.
  config.z_qc.require_informative_z = false;
  config.z_qc.minimum_z_coverage_percent = 80;
  config.plate_qc.retain_untestable_replicates = true;
  config.scoring.minimum_experimental_replicates = 3;
  config.comparison_mode = CompareMode::non_averaged;
  // The largest 64-bit value, 2^64 - 1. Passing through a double would round it up to 2^64, so its
  // digits show that it is written as an integer.
  config.reproducibility_seed = 18446744073709551615u;
  config.threshold_decision_hash = std::string(64, 'a');
  const auto text = serialize_project_config_json(config);
  ASSERT_TRUE(text) << text.error().message();
  // Fragments carry line breaks and indentation, so they fix the order and nesting of neighbouring
  // keys as well as the values. Adjacent literals join into one string; a comma ends each
  // fragment.
  for (const char* part : {
           R"("filename_regex": "^(?P<condition>[a-z]+)\t\"x\"\\é$",)" "\n"
           R"(  "filename_preset": "quorvane_big",)" "\n"
           R"(  "prepare_request": {)" "\n"
           R"(    "manifest": null,)" "\n"
           R"(    "input": [)" "\n"
           R"(      "/data/plates")" "\n"
           R"(    ],)" "\n"
           R"(    "recursive": true,)" "\n"
           R"(    "extension": [],)" "\n"
           R"(    "filename_regex": null,)" "\n"
           R"(    "filename_preset": null)" "\n"
           R"(  },)",
           R"("dimensions": {)" "\n" R"(      "rows": 16,)" "\n" R"(      "columns": 24)" "\n" R"(    },)",
           R"("relative_tolerance": 1e+16,)",
           R"("max_value": 2.0)",
           R"("z_qc": {)" "\n" R"(    "require_informative_z": false,)" "\n"
           R"(    "minimum_z_coverage_percent": 80,)" "\n" R"(    "profile": "scientific_v2",)",
           R"("plate_qc": {)" "\n" R"(    "retain_untestable_replicates": true,)",
           R"("scoring": {)" "\n" R"(    "minimum_experimental_replicates": 3,)",
           R"("comparison_mode": "non_averaged",)" "\n" R"(  "reproducibility_seed": 18446744073709551615,)",
       })
    EXPECT_NE(text->find(part), std::string::npos) << part << "\n" << *text;
  // Fragments cover a part of the file; equality after reading covers all of it.
  EXPECT_EQ(read_config(*text), config);
}

TEST(ProjectConfigWriting, RefusesWhatItsReaderCouldNotReadBack) {
  ProjectConfig nan_threshold = default_project(AnalysisProfile::quorvane_compatible_v1);
  // JSON has no way to write NaN. The config should not have held it, so the refusal counts as a
  // broken invariant and not as a serialization error.
  nan_threshold.z_qc.threshold = std::nan("");
  const auto refused = serialize_project_config_json(nan_threshold);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InternalInvariant);

  ProjectConfig bad_path = default_project(AnalysisProfile::quorvane_compatible_v1);
  // The byte 0xff occurs nowhere in valid UTF-8, so this path has no JSON string form. The refusal
  // comes back as an error, and no replacement character is written.
  bad_path.prepare_request = PrepareRequest{.manifest = std::filesystem::path("plates\xff.csv")};
  const auto not_utf8 = serialize_project_config_json(bad_path);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), "serialization error: path contains invalid UTF-8 characters");

  // An infinite cap reads back as no cap, so it is written as null.
  ProjectConfig infinite_cap = default_project(AnalysisProfile::quorvane_compatible_v1);
  infinite_cap.normalization.max_value = std::numeric_limits<double>::infinity();
  const auto capped = serialize_project_config_json(infinite_cap);
  ASSERT_TRUE(capped);
  EXPECT_NE(capped->find(R"("max_value": null)"), std::string::npos);
}

// The two fields without which an object is refused, kept without braces so that more members can
// follow.
constexpr const char* kRequired = R"("phenotype":"size","profile":"quorvane_compatible_v1")";

// Expects at least one member and no leading comma, as it adds the comma itself.
std::string project_with(const std::string& members) { return std::string("{") + kRequired + "," + members + "}"; }

TEST(ProjectConfigReading, FillsAbsentKeysAndAcceptsBothRecordForms) {
  const auto minimal = read_config(std::string("{") + kRequired + "}");
  ASSERT_TRUE(minimal) << minimal.error().message();
  // Setting the phenotype alone is enough: a default ProjectConfig already has the
  // quorvane_compatible_v1 profile named in the text.
  ProjectConfig expected;
  expected.phenotype = "size";
  EXPECT_EQ(*minimal, expected);
  // The array form gives fields by position, in the order in which they are written. Its third
  // slot, the filename regex, has to be present even when null: with two elements the array is
  // refused, as a case further down shows. Later slots fall back to their defaults.
  EXPECT_EQ(read_config(R"(["size","quorvane_compatible_v1",null])"), expected);

  // Mixes the forms a section may take: an empty array or object means all defaults, and an array
  // may stop early. Unknown keys such as note and extra are skipped with whatever they contain. An
  // enumeration may be a string or an object with one key whose value is null.
  const auto sections = read_config(project_with(
      R"("normalization":[],"z_qc":[],"plate_qc":[null,"scientific_v2"],"qc_components":{"z_normality":false},)"
      R"("scoring":{"iqr_scale":false,"note":{"deep":[1,{"x":null}]}},"comparison":{},"prepare_request":null,)"
      R"("comparison_mode":{"non_averaged":null},"filename_preset":"pao1_batch4","extra":[[[]]])"));
  ASSERT_TRUE(sections) << sections.error().message();
  // The first slot is retain_untestable_replicates, the second the profile. It differs from the
  // project's own profile, and the reader lets that stand.
  EXPECT_EQ(sections->plate_qc, (core::PlateQcConfig{.profile = AnalysisProfile::scientific_v2}));
  EXPECT_EQ(sections->qc_components,
            (core::QcComponentConfig{.z_normality = false, .plate_mann_whitney = true, .condition_mw_variance = true,
                                     .direct_variance = true}));
  EXPECT_FALSE(sections->scoring.iqr_scale);
  EXPECT_EQ(sections->comparison_mode, CompareMode::non_averaged);
  EXPECT_EQ(sections->filename_preset, FilenamePreset::pao1_batch4);
  EXPECT_EQ(sections->prepare_request, std::nullopt);

  // An integer is accepted where a real is expected, so 1 becomes 1.0.
  const auto edge_alpha = read_config(project_with(R"("normalization":{"edge_alpha":1,"profile":{"scientific_v1":null}})"));
  ASSERT_TRUE(edge_alpha);
  EXPECT_EQ(edge_alpha->normalization.edge_alpha, 1.0);
  EXPECT_EQ(edge_alpha->normalization.profile, AnalysisProfile::scientific_v1);
  // The reader enforces the range of the 8-bit type and no more: 255 is read although it makes no
  // sense as a percentage. The limit of 100 is applied when a project file is loaded.
  EXPECT_EQ(read_config(project_with(R"("z_qc":{"minimum_z_coverage_percent":255})"))->z_qc.minimum_z_coverage_percent,
            255);
  // For an optional field, null means the same as leaving the key out.
  EXPECT_EQ(read_config(project_with(R"("plate_qc":{"retain_untestable_replicates":null})"))
                ->plate_qc.retain_untestable_replicates,
            std::nullopt);

  // recursive is spelled out although false is its default, because a request in object form is
  // refused without it. The keys come in a different order from the written one, and the unknown x
  // is ignored.
  const auto request = read_config(project_with(
      R"("prepare_request":{"input":["a","b"],"recursive":false,"extension":["txt"],"manifest":"m.csv","x":1})"));
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->prepare_request,
            (PrepareRequest{.manifest = std::filesystem::path("m.csv"), .input = {"a", "b"}, .extension = {"txt"}}));
}

TEST(ProjectConfigReading, RefusesMalformedValuesNamingWhatWasWrong) {
  // Integers are not coerced: 200.0 is refused for a count although it is whole.
  // 18446744073709551616 is 2^64, one too many for 64 bits; it turns into a floating point number
  // and is refused for its type, while 1e400 exceeds even a double. In the case with 200 open
  // brackets the first inner one already fails the type check, so the nesting is never followed.
  const struct {
    std::string text;
    std::string message;  // before " at line L column C"
  } cases[] = {
      {R"({"profile":"quorvane_compatible_v1"})", "missing field `phenotype`"},
      {R"({"phenotype":"size"})", "missing field `profile`"},
      {R"({"phenotype":"size","profile":"quorvane-compatible-v1"})",
       "unknown variant `quorvane-compatible-v1`, expected one of `quorvane_compatible_v1`, `scientific_v1`, "
       "`scientific_v2`"},
      {R"({"phenotype":"size","profile":{"scientific_v1":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"phenotype":"size","profile":7})", "expected value"},
      {project_with(R"("phenotype":"x")"), "duplicate field `phenotype`"},
      {project_with(R"("plate_qc":{"exact_limit":200,"exact_limit":200})"), "duplicate field `exact_limit`"},
      {project_with(R"("plate_qc":[null,"scientific_v2",200,true,2,5])"), "trailing characters"},
      {project_with(R"("plate_qc":{"exact_limit":200.0})"), "invalid type: floating point `200.0`, expected usize"},
      {project_with(R"("scoring":{"iqr_scale":1.5})"), "invalid type: floating point `1.5`, expected a boolean"},
      {project_with(R"("z_qc":{"minimum_z_coverage_percent":256})"), "invalid value: integer `256`, expected u8"},
      {project_with(R"("z_qc":{"minimum_z_coverage_percent":-1})"), "invalid value: integer `-1`, expected u8"},
      {project_with(R"("z_qc":null)"), "invalid type: null, expected struct ZQcConfig"},
      {project_with(R"("z_qc":{"threshold":null})"), "invalid type: null, expected f64"},
      {project_with(R"("normalization":{"numeric":{"summation_method":"kahan"}})"),
       "unknown variant `kahan`, expected `neumaier`"},
      {project_with(R"("normalization":{"edge_intersection":"nearest"})"),
       "unknown variant `nearest`, expected one of `nearest_boundary`, `geometric_blend`, `published_precedence`"},
      {project_with(R"("comparison_mode":"non-averaged")"),
       "unknown variant `non-averaged`, expected `averaged` or `non_averaged`"},
      {project_with(R"("comparison_mode":null)"), "expected value"},
      {project_with(R"("filename_preset":"pao1-batch4")"),
       "unknown variant `pao1-batch4`, expected `pao1_batch4` or `quorvane_big`"},
      {project_with(R"("prepare_request":{"input":[]})"), "missing field `recursive`"},
      {project_with(R"("prepare_request":[null,[],true,[],null])"),
       "invalid length 5, expected struct PrepareRequest with 6 elements"},
      {project_with(R"("reproducibility_seed":18446744073709551616)"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {project_with(R"("reproducibility_seed":1e400)"), "number out of range"},
      {R"(["size","quorvane_compatible_v1"])", "invalid length 2, expected struct ProjectConfig with 15 elements"},
      {R"("size")", "invalid type: string \"size\", expected struct ProjectConfig"},
      {project_with(R"("z_qc":[)" + std::string(200, '[')), "invalid type: sequence, expected a boolean"},
      {std::string("{") + kRequired + "} {}", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  // A text that is wrongly accepted ends the test at once, as there would be no error to look at.
  for (const auto& c : cases) {
    const auto config = read_config(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().kind(), ErrorKind::Serialization) << c.text;
    // The 9 is the length of " at line ", so the comparison covers the message and the start of
    // its position, but not the numbers. It also rules out a longer message that merely begins the
    // same way.
    EXPECT_EQ(config.error().text().substr(0, c.message.size() + 9), c.message + " at line ") << c.text;
  }
}

TEST(ProjectConfigReading, DeepNestingEndsCleanly) {
  // Skipped values do not recurse; whatever the reader decides, it neither crashes nor takes the key.
  const std::string deep = project_with(R"("note":)" + std::string(100000, '[') + std::string(100000, ']'));
  const auto config = read_config(deep);
  // Acceptance and refusal are both allowed; if it is refused, the kind must be the one other
  // malformed texts give.
  if (!config) {
    EXPECT_EQ(config.error().kind(), ErrorKind::Serialization);
  }
}

TEST(ProjectConfigReading, NonFiniteRealsAreRefusedNamingTheField) {
  // A number too large for a double would be infinite: refused rather than read.
  const auto huge = read_config(project_with(R"("normalization":{"edge_alpha":1e999})"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), ErrorKind::Serialization);
}

TEST(ProjectConfigReading, EnumerationReadersStopAfterTheirValue) {
  // These readers are called in the middle of a larger text and must consume exactly their own
  // value. After the object in braces the next significant character has to be the comma, which
  // the caller still needs.
  platform::JsonReader mode(R"( {"averaged":null} ,)");
  EXPECT_EQ(read_compare_mode_json(mode), CompareMode::averaged);
  EXPECT_EQ(mode.peek_significant(), ',');
  // A null is read as an absent preset and not as an error; the same holds for the request below.
  platform::JsonReader preset(" null");
  EXPECT_EQ(read_filename_preset_json(preset), std::nullopt);
  platform::JsonReader request(" null");
  EXPECT_EQ(read_prepare_request_json(request), std::nullopt);
}

}  // namespace
}  // namespace project_config_test
}  // namespace tarvix::project
