/*
 * Follows a run configuration from file to pre-run check. Loading picks TOML or JSON by extension,
 * fills nested records with their defaults, and reports read failures apart from malformed
 * content. The loaded record can then be turned into a generic JSON value or handed to the
 * pipeline check, which looks at threads, matching profiles and existing output. Tests that touch
 * the disk work in a scratch folder removed when the test leaves its scope.
 */
#include "core/settings/run_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "tests/core/settings/settings_test_support.hpp"

namespace tarvix::core {
namespace run_config_test {
namespace {

using settings_testing::from_json;
using settings_testing::stored_text;

// Owns one temporary directory for the lifetime of the object. The path is built from the run's
// random seed and the name of the running test, so it must be created inside a test, where
// current_test_info() is not null. Two objects alive in one test would share the same path, and
// the second would wipe the first, so keep one at a time.
class ScratchFolder {
 public:
  ScratchFolder() {
    path_ = std::filesystem::temp_directory_path() /
            ("tarvix-run-config-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing before creating guarantees an empty folder even if an earlier process died before
    // its destructor ran.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Replaces any existing content. The temporary stream closes at the end of the statement, so the
// text is on disk before a loader opens the path.
void write_file(const std::filesystem::path& path, std::string_view text) { std::ofstream(path) << text; }

// The smallest TOML that loads: the three tables may be empty but must be present. Further
// top-level keys have to go in front of this text, because after `[score]` they would belong to
// that table.
constexpr const char* minimal_toml =
    "manifest = \"plates/manifest.tsv\"\noutput_directory = \"out\"\n[import]\n[normalization]\n[score]\n";

// The extension is compared without regard to case, and everything that is not TOML is read as
// JSON. The name ".toml" lands on the JSON side because std::filesystem treats a leading-dot name
// as a stem without an extension.
TEST(RunConfigLoading, TomlOrJsonByExtensionWithEveryNestedDefault) {
  ScratchFolder folder;
  RunConfig expected;
  expected.manifest = "plates/manifest.tsv";
  expected.output_directory = "out";
  for (const char* name : {"run.toml", "run.TOML", "run.Toml"}) {
    write_file(folder.path() / name, minimal_toml);
    EXPECT_EQ(load_run_config(folder.path() / name), expected) << name;
  }
  // The misspelled key `thread` is an unknown key and is skipped, so `threads` stays absent and
  // the record still equals the expected one.
  const char* json = R"({"manifest":"plates/manifest.tsv","import":{},"normalization":[],"score":{},)"
                     R"("output_directory":"out","thread":4})";
  for (const char* name : {"run.json", "run.cfg", "run", ".toml"}) {
    write_file(folder.path() / name, std::string(json) + "\n\n");
    EXPECT_EQ(load_run_config(folder.path() / name), expected) << name;
  }
}

TEST(RunConfigLoading, NestedTomlTablesAndThreads) {
  ScratchFolder folder;
  write_file(folder.path() / "run.toml",
             "manifest = \"m.tsv\"\noutput_directory = \"/tmp/o\"\nthreads = 0\n"
             "[import]\nphenotype = \"opacity\"\ndimensions = { rows = 8, columns = 12 }\n[import.limits]\nmax_rows = 9\n"
             "[normalization]\nprofile = \"scientific_v1\"\n[normalization.numeric]\nrandom_seed = 7\n"
             "[score]\nprofile = \"scientific_v1\"\n");
  const auto config = load_run_config(folder.path() / "run.toml");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->threads, 0u);
  EXPECT_EQ(config->import.phenotype, "opacity");
  EXPECT_EQ(config->import.dimensions, (PlateDimensions{8, 12}));
  // A partly filled nested table changes just the keys it names; the other limits keep their
  // defaults.
  EXPECT_EQ(config->import.limits, (ImportLimits{.max_rows = 9}));
  EXPECT_EQ(config->normalization.profile, AnalysisProfile::scientific_v1);
  EXPECT_EQ(config->normalization.numeric.random_seed, 7u);
  EXPECT_EQ(config->score.profile, AnalysisProfile::scientific_v1);
  // A thread count of 0 loads, and is refused with the other settings before the run reads anything.
  EXPECT_EQ(check_pipeline_run(*config, true).error().message(), "invalid configuration: threads must be positive");
}

// Absent, null and a missing sixth array element all mean "no thread count given". The first five
// array elements are required, in declaration order.
TEST(RunConfigLoading, JsonFormsOfThreads) {
  const char* head = R"({"manifest":"m","import":{},"normalization":{},"score":{},"output_directory":"o")";
  const struct {
    std::string text;
    std::optional<std::uint64_t> threads;
  } cases[] = {
      {std::string(head) + "}", std::nullopt},
      {std::string(head) + R"(,"threads":null})", std::nullopt},
      {std::string(head) + R"(,"threads":3})", 3},
      {R"(["m",{},{},{},"o"])", std::nullopt},
      {R"(["m",{},{},{},"o",8])", 8},
  };
  for (const auto& c : cases) {
    const auto config = from_json(c.text, &read_run_config);
    ASSERT_TRUE(config) << c.text << ": " << config.error().message();
    EXPECT_EQ(config->threads, c.threads) << c.text;
  }
}

// Positions point at the value or character that stopped the reader. In bad.toml column 11 is the
// minus sign; in short.json column 14 is the closing bracket, where `output_directory` was still
// due; in two.json column 83 opens a second object. When several fields are missing, the first in
// declaration order is named, so an empty document reports `manifest` and one with just a manifest
// reports `import`.
TEST(RunConfigLoading, FailuresNameTheReadersTextAndPosition) {
  ScratchFolder folder;
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"empty.toml", "", "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `manifest`\n"},
      {"only.toml", "manifest = \"m\"\n", "TOML parse error at line 1, column 1\n  |\n1 | manifest = \"m\"\n  | ^\nmissing field `import`\n"},
      {"bad.toml", "threads = -1\n" + std::string(minimal_toml),
       "TOML parse error at line 1, column 11\n  |\n1 | threads = -1\n  |           ^\ninvalid value: integer `-1`, expected usize\n"},
      {"empty.json", "{}", "missing field `manifest` at line 1 column 2"},
      {"short.json", R"(["m",{},{},{}])", "invalid length 4, expected struct RunConfig with 6 elements at line 1 column 14"},
      {"long.json", R"(["m",{},{},{},"o",1,2])", "trailing characters at line 1 column 21"},
      {"twice.json", R"({"manifest":"m","manifest":"m"})", "duplicate field `manifest` at line 1 column 26"},
      {"path.json", R"({"manifest":7})", "invalid type: integer `7`, expected a string at line 1 column 13"},
      // Cut at the NUL, each path would name another file than the one written.
      {"nul.json", R"({"manifest":"m\u0000.tsv"})",
       R"(invalid value: string "m\0.tsv", expected a path without a NUL byte at line 1 column 25)"},
      {"nul.toml", "manifest = \"m\"\noutput_directory = \"out\\u0000x\"\n[import]\n[normalization]\n[score]\n",
       "TOML parse error at line 2, column 20\n  |\n2 | output_directory = \"out\\u0000x\"\n  |                    ^\n"
       "invalid value: string \"out\\0x\", expected a path without a NUL byte\n"},
      {"two.json", R"({"manifest":"m","import":{},"normalization":{},"score":{},"output_directory":"o"} {})",
       "trailing characters at line 1 column 83"},
  };
  for (const auto& c : cases) {
    write_file(folder.path() / c.name, c.text);
    const auto result = load_run_config(folder.path() / c.name);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::Serialization) << c.name;
    EXPECT_EQ(result.error().text(), c.message) << c.name;
  }
  // Malformed TOML gets the same error kind as a wrong value. Only the start of the message is
  // compared, which leaves the column and the parser's wording free.
  const auto syntax = [&] {
    write_file(folder.path() / "syntax.toml", "manifest = \n");
    return load_run_config(folder.path() / "syntax.toml");
  }();
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind(), ErrorKind::Serialization);
  EXPECT_TRUE(syntax.error().message().starts_with("serialization error: TOML parse error at line 1, column"))
      << syntax.error().message();

  // A file that cannot be opened is an Io error carrying its path, so callers can tell a missing
  // file from a broken one.
  const auto missing = load_run_config(folder.path() / "missing.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().path(), (folder.path() / "missing.toml").native());
}

TEST(RunConfig, GenericValueNestsEveryRecordInByteOrder) {
  RunConfig config;
  config.manifest = "plates/manifest.tsv";
  config.output_directory = "out";
  const auto value = run_config_to_json_value(config);
  ASSERT_TRUE(value);
  // The text is checked in pieces: the part before `limits`, the join between import and
  // normalization, and the tail. Longer nested content can then change without touching this test.
  const std::string text = stored_text(*value);
  // Top-level keys in byte order, threads null when absent, nested records sorted too.
  EXPECT_EQ(text.substr(0, text.find("\"limits\"")), R"({"import":{"column_aliases":["column","col"],"coordinate_policy":"strict","dimensions":null,)");
  EXPECT_NE(text.find(R"(},"manifest":"plates/manifest.tsv","normalization":{"edge_alpha":0.05,)"), std::string::npos);
  EXPECT_NE(text.find(R"("zero_policy":"mixed_replicate_zeros_are_missing"},"output_directory":"out",)"
                      R"("score":{"iqr_scale":true,"profile":"quorvane_compatible_v1"},"threads":null})"),
            std::string::npos)
      << text;

  // An explicit 0 is written as 0 and not as null, so it stays distinct from an absent count.
  // `threads` sorts last, which makes the suffix check enough.
  config.threads = 0;
  EXPECT_TRUE(stored_text(*run_config_to_json_value(config)).ends_with(R"("threads":0})"));
  // One non-finite number deep in a nested record fails the whole conversion, so no partial value
  // is returned.
  config.normalization.edge_alpha = std::numeric_limits<double>::infinity();
  EXPECT_EQ(run_config_to_json_value(config).error().kind(), ErrorKind::InternalInvariant);
}

TEST(RunConfig, PipelineRefusesDifferentProfilesBeforeLookingForTheBundle) {
  ScratchFolder folder;
  // With this file in place an unforced run would be refused for existing output too. Getting the
  // profile message in both rounds shows that the mismatch is tested first and that force does not
  // excuse it.
  std::ofstream(folder.path() / "scores.csv") << "x";
  RunConfig config;
  config.output_directory = folder.path().native();
  config.normalization.profile = AnalysisProfile::scientific_v1;  // the score keeps the default profile
  for (const bool force : {false, true}) {
    const auto result = check_pipeline_run(config, force);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "invalid configuration: pipeline normalization and scoring profiles must match");
  }
  // Once the profiles agree, the existing file is the remaining obstacle, and force alone decides
  // the outcome.
  config.score.profile = AnalysisProfile::scientific_v1;
  EXPECT_FALSE(check_pipeline_run(config, false));
  EXPECT_TRUE(check_pipeline_run(config, true));
}

TEST(RunConfig, AnyBundleNameTakenRefusesTheRunUnlessForced) {
  for (const std::string_view name : pipeline_bundle_file_names) {
    for (const bool as_folder : {false, true}) {
      // Created inside the loop so that each round starts from an empty folder, and the single
      // name placed in it is what causes the refusal.
      ScratchFolder folder;
      RunConfig config;
      config.output_directory = folder.path().native();
      // Baseline: an output folder that exists but is empty is accepted, so the refusal below must
      // come from the entry added next.
      ASSERT_TRUE(check_pipeline_run(config, false));
      if (as_folder) {
        // A directory under a bundle name blocks the run just like a file does, and so does an
        // empty file: the check is about the name being taken, not the content.
        std::filesystem::create_directory(folder.path() / name);
      } else {
        std::ofstream(folder.path() / name) << "";
      }
      const auto result = check_pipeline_run(config, false);
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error().message(),
                "invalid configuration: pipeline output already exists; use --force to replace the complete bundle");
      EXPECT_TRUE(check_pipeline_run(config, true)) << name;
    }
  }
  // A missing output folder holds no bundle yet.
  RunConfig config;
  config.output_directory = "/nonexistent-tarvix-folder/out";
  EXPECT_TRUE(check_pipeline_run(config, false));
}

}  // namespace
}  // namespace run_config_test
}  // namespace tarvix::core
