/*
 * Exercises loading and saving of tarvix.json in a project folder. A text is written to a scratch
 * folder and loaded through load_project_config, which first parses it and then applies the rules
 * that span several fields. Failures fall into three kinds that the tests keep apart: Io when the
 * file cannot be read, Serialization when the text cannot be parsed, and InvalidConfiguration when
 * a parsed config breaks a rule.
 */
#include "project/persistence/project_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace project_file_test {
namespace {

// Each call overwrites the same file, so one scratch folder can serve a whole table of cases.
Result<ProjectConfig> load_text(const testing::ScratchDir& dir, const std::string& text) {
  dir.write("tarvix.json", text);
  return load_project_config(tarvix::testing::opened_root(dir.path()));
}

TEST(ProjectFile, AFileWithOnlyPhenotypeAndProfileLoadsWithEveryDefault) {
  testing::ScratchDir dir;
  const auto config = load_text(dir, R"({"profile":"quorvane_compatible_v1", "phenotype":"size"})");
  ASSERT_TRUE(config) << config.error().message();
  ProjectConfig expected;
  expected.phenotype = "size";
  EXPECT_EQ(*config, expected);
}

TEST(ProjectFile, WritesBackInItsOwnKeyOrderWhateverOrderWasRead) {
  testing::ScratchDir dir;
  // The keys are out of order on purpose, and the text holds two unknown ones: note inside a
  // section and unknown at the top.
  const auto config = load_text(dir, R"({
    "comparison_mode": "non_averaged", "z_qc": {"grouping": "across_batches", "threshold": 2, "note": 1},
    "profile": "quorvane_compatible_v1", "unknown": {"a": [1]}, "phenotype": "size",
    "prepare_request": null, "reproducibility_seed": 9})");
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_TRUE(write_project_config_file(tarvix::testing::opened_root(dir.path()), *config));
  const std::string written = dir.read("tarvix.json");
  // The file must hold the serializer's text and nothing else.
  EXPECT_EQ(written, *serialize_project_config_json(*config));
  EXPECT_TRUE(written.starts_with("{\n  \"phenotype\": \"size\",\n  \"profile\": \"quorvane_compatible_v1\",\n"));
  // Unknown keys are dropped on reading, so a load followed by a write loses them. A null
  // prepare_request vanishes too, since an unset one has no key.
  EXPECT_EQ(written.find("unknown"), std::string::npos);
  EXPECT_EQ(written.find("prepare_request"), std::string::npos);
  // The threshold was read as the integer 2 and is written as a real.
  EXPECT_NE(written.find("\"threshold\": 2.0,"), std::string::npos);
  EXPECT_EQ(load_project_config(tarvix::testing::opened_root(dir.path())), *config);
  // Writing must leave no temporary file behind in the project folder.
  EXPECT_TRUE(dir.temporaries().empty());
}

TEST(ProjectFile, ValidationRulesFireInOrderWithTheirTexts) {
  // Members carry their own leading comma, so an empty string would give the minimal object.
  const auto with = [](const std::string& members) {
    return std::string(R"({"phenotype":"size","profile":"quorvane_compatible_v1")") + members + "}";
  };
  // Several texts break two rules at once, and the message of the earlier rule is expected. With
  // plate_mann_whitney off and a threshold of -1, the component rule answers first; with a
  // coverage of 101 and 0 replicates, the coverage rule does. Profiles are compared last, section
  // by section. A threshold of -0.0 is valid because it equals zero, while -1e-300 is already
  // negative.
  const struct {
    std::string text;
    const char* message;  // "" when the file is valid
  } cases[] = {
      {R"({"phenotype":"   ","profile":"quorvane_compatible_v1","import":{"phenotype":"   "}})",
       "project phenotype must be nonempty and match import.phenotype"},
      {R"({"phenotype":" size","profile":"quorvane_compatible_v1"})",
       "project phenotype must be nonempty and match import.phenotype"},
      {R"({"phenotype":"area","profile":"quorvane_compatible_v1"})",
       "project phenotype must be nonempty and match import.phenotype"},
      {with(R"(,"qc_components":{"plate_mann_whitney":false},"z_qc":{"threshold":-1})"),
       "condition MW variance requires plate Mann-Whitney QC; enable both or disable condition_mw_variance"},
      {with(R"(,"z_qc":{"threshold":-1e-300,"minimum_z_coverage_percent":101})"),
       "Z threshold must be finite and nonnegative"},
      {with(R"(,"z_qc":{"threshold":-0.0})"), ""},
      {with(R"(,"z_qc":{"minimum_z_coverage_percent":101},"scoring":{"minimum_experimental_replicates":0})"),
       "minimum Z-QC coverage must be between 0 and 100 percent"},
      {with(R"(,"z_qc":{"minimum_z_coverage_percent":100})"), ""},
      {with(R"(,"scoring":{"minimum_experimental_replicates":0},"comparison":{"profile":"scientific_v2"})"),
       "minimum experimental replication must be at least 1 (historical eligibility); use 2 or more to require "
       "replication"},
      {R"({"phenotype":"size","profile":"scientific_v1"})",
       "normalization.profile QuorvaneCompatibleV1 does not match project profile ScientificV1"},
      {R"({"phenotype":"size","profile":"scientific_v1","normalization":{"profile":"scientific_v1"}})",
       "z_qc.profile QuorvaneCompatibleV1 does not match project profile ScientificV1"},
      {with(R"(,"comparison":{"profile":"scientific_v2"})"),
       "comparison.profile ScientificV2 does not match project profile QuorvaneCompatibleV1"},
  };
  testing::ScratchDir dir;
  for (const auto& c : cases) {
    const auto config = load_text(dir, c.text);
    if (std::string(c.message).empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a config that loaded.
      EXPECT_TRUE(config) << c.text << "\n" << config.error().message();
      continue;
    }
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().kind(), ErrorKind::InvalidConfiguration) << c.text;
    EXPECT_EQ(config.error().text(), c.message) << c.text;
  }
}

TEST(ProjectFile, ReadingFailuresNameTheirPosition) {
  testing::ScratchDir dir;
  // Columns count from 1 and mark where reading stopped: the closing brace for a missing field,
  // the last digit of 256, the stray x at 57, the closing quote of the repeated key at 66. An
  // empty file gives column 0, as nothing was read.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"{\n  \"phenotype\": \"size\"\n}", "serialization error: missing field `profile` at line 3 column 1"},
      {"", "serialization error: EOF while parsing a value at line 1 column 0"},
      {R"({"phenotype":"size","profile":"quorvane_compatible_v1","z_qc":{"minimum_z_coverage_percent":256}})",
       "serialization error: invalid value: integer `256`, expected u8 at line 1 column 95"},
      {R"({"phenotype":"size","profile":"quorvane_compatible_v1"} x)",
       "serialization error: trailing characters at line 1 column 57"},
      {R"({"phenotype":"size","profile":"quorvane_compatible_v1","phenotype":"size"})",
       "serialization error: duplicate field `phenotype` at line 1 column 66"},
  };
  for (const auto& c : cases) {
    const auto config = load_text(dir, c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().message(), c.message) << c.text;
  }
}

TEST(ProjectFile, AFileThatCannotBeReadIsAnIoErrorAtItsPath) {
  testing::ScratchDir dir;
  // No text was written to the folder beforehand, so the file does not exist.
  const auto missing = load_project_config(tarvix::testing::opened_root(dir.path()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  // The error names the file itself and not the folder that was opened.
  EXPECT_EQ(missing.error().path(), (dir.path() / "tarvix.json").string());
}

}  // namespace
}  // namespace project_file_test
}  // namespace tarvix::project
