// A scratch project over the sample screen's 36 plates with its prepare stage committed, for the tests
// of the normalize stage and of the stages after it: the stage's run with its events and messages, and
// small helpers for reading records back.
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_commit.hpp"
#include "project/stages/normalization_stage.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/project/stages/sample_screen_project.hpp"
#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project::testing_support {

// A file that can't be opened gives an empty string, so a caller can't tell it from an empty file.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class PreparedProject : public ::testing::Test {
 protected:
  // Writes the project file and the sample inputs only. commit_prepare is not called here, so a
  // test calls it itself before it normalizes.
  void SetUp() override {
    root = scratch.path() / "project";
    std::filesystem::create_directories(root);
    config = project_of(core::AnalysisProfile::scientific_v1);
    ASSERT_TRUE(write_project_config_file(tarvix::testing::opened_root(root), config));
    prepare_sample_screen(scratch, root);
  }

  void commit_prepare() { commit_prepare_stage(scratch, root); }

  // What one normalize call left behind; phases and messages are filled on failure too.
  struct Outcome {
    Result<void> result;
    std::vector<std::string> phases;
    std::vector<std::string> messages;
  };
  // The stage only collects its exports. They are published after it has succeeded, and a failure
  // to publish then becomes the result, so a good result covers both steps.
  Outcome normalize(bool replace, std::optional<std::filesystem::path> z_audit = std::nullopt,
                    std::optional<std::uint64_t> threads = std::nullopt) {
    RunningOperation operation(scratch, root);
    std::vector<CommittedExport> exports;
    Result<void> result = run_normalize_stage(tarvix::testing::opened_root(root), z_audit, threads, replace,
                                              operation.context, EarlierStages::check, &exports);
    if (result) result = operation.publish(exports);
    Outcome outcome{std::move(result), operation.phases(), {}};
    // Messages are read while the operation is still alive, since its context holds them.
    for (const auto& message : operation.context->state_snapshot().messages) outcome.messages.push_back(message.text);
    return outcome;
  }
  static bool has_phase(const Outcome& outcome, const std::string& phase) {
    return std::find(outcome.phases.begin(), outcome.phases.end(), phase) != outcome.phases.end();
  }

  // Declared before root, which is a path inside this folder.
  tarvix::testing::ScratchDir scratch;
  std::filesystem::path root;
  // The settings as SetUp wrote them; a later change here reaches the project only when the file
  // is written again.
  ProjectConfig config;
};

}  // namespace tarvix::project::testing_support
