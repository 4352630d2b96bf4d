// Helpers shared by the project store tests: a project whose every section follows one profile, and
// the check of a record read from a file.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/settings/analysis_profile.hpp"
#include "platform/core_error.hpp"
#include "project/persistence/project_config.hpp"

namespace tarvix::project::testing_support {

// Phenotype "size", every section's profile the project's, everything else at its default.
inline ProjectConfig project_of(core::AnalysisProfile profile) {
  ProjectConfig config;
  config.phenotype = "size";
  set_project_profile(config, profile);
  return config;
}

// "ok", or the reader's message that must come before " at line L column C".
template <typename T>
void expect_parse(const Result<T>& result, const std::string& expected, const std::string& text) {
  if (expected == "ok") {
    EXPECT_TRUE(result) << result.error().message() << "\n" << text;
    return;
  }
  ASSERT_FALSE(result) << expected << "\n" << text;
  EXPECT_EQ(result.error().kind(), ErrorKind::Serialization) << text;
  EXPECT_THAT(result.error().message(), ::testing::StartsWith("serialization error: " + expected + " at line ")) << text;
}

}  // namespace tarvix::project::testing_support
