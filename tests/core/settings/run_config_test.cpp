#include "core/settings/run_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "tests/core/settings/settings_test_support.hpp"

namespace tarvix::core {
namespace {

using testing::stored_text;

class ScratchFolder {
 public:
  ScratchFolder() {
    path_ = std::filesystem::temp_directory_path() /
            ("tarvix-run-config-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(RunConfig, GenericValueNestsEveryRecordInByteOrder) {
  RunConfig config;
  config.manifest = "plates/manifest.tsv";
  config.output_directory = "out";
  const auto value = run_config_to_json_value(config);
  ASSERT_TRUE(value);
  const std::string text = stored_text(*value);
  // Top-level keys in byte order, threads null when absent, nested records sorted too.
  EXPECT_EQ(text.substr(0, text.find("\"limits\"")), R"({"import":{"column_aliases":["column","col"],"coordinate_policy":"strict","dimensions":null,)");
  EXPECT_NE(text.find(R"(},"manifest":"plates/manifest.tsv","normalization":{"edge_alpha":0.05,)"), std::string::npos);
  EXPECT_NE(text.find(R"("zero_policy":"mixed_replicate_zeros_are_missing"},"output_directory":"out",)"
                      R"("score":{"iqr_scale":true,"profile":"quorvane_compatible_v1"},"threads":null})"),
            std::string::npos)
      << text;

  config.threads = 0;
  EXPECT_TRUE(stored_text(*run_config_to_json_value(config)).ends_with(R"("threads":0})"));
  config.normalization.edge_alpha = std::numeric_limits<double>::infinity();
  EXPECT_EQ(run_config_to_json_value(config).error().kind(), ErrorKind::InternalInvariant);
}

TEST(RunConfig, PipelineRefusesDifferentProfilesBeforeLookingForTheBundle) {
  ScratchFolder folder;
  std::ofstream(folder.path() / "scores.csv") << "x";
  RunConfig config;
  config.output_directory = folder.path().native();
  config.normalization.profile = AnalysisProfile::scientific_v1;  // the score keeps the default profile
  for (const bool force : {false, true}) {
    const auto result = check_pipeline_run(config, force);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "invalid configuration: pipeline normalization and scoring profiles must match");
  }
  config.score.profile = AnalysisProfile::scientific_v1;
  EXPECT_FALSE(check_pipeline_run(config, false));
  EXPECT_TRUE(check_pipeline_run(config, true));
}

TEST(RunConfig, AnyBundleNameTakenRefusesTheRunUnlessForced) {
  for (const std::string_view name : pipeline_bundle_file_names) {
    for (const bool as_folder : {false, true}) {
      ScratchFolder folder;
      RunConfig config;
      config.output_directory = folder.path().native();
      ASSERT_TRUE(check_pipeline_run(config, false));
      if (as_folder) {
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
}  // namespace tarvix::core
