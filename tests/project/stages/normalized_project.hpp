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
#include <string_view>
#include <vector>

#include "core/ingest/manifest.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_commit.hpp"
#include "project/stages/normalization_stage.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project::testing_support {

inline const std::filesystem::path kExamples =
    std::filesystem::path(TARVIX_FIXTURES).parent_path().parent_path() / "examples";

inline std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes "inputs/plates.json" under `root` listing the sample screen's plates.
inline void write_sample_plate_list(const std::filesystem::path& root) {
  const auto records = core::read_plate_manifest(kExamples / "manifest.csv");
  ASSERT_TRUE(records) << records.error().message();
  std::string plates = "[";
  for (const auto& record : *records) {
    if (plates.size() > 1) plates += ",";
    plates += "{\"path\":" + json_text(record.path.string()) + ",\"condition\":" + json_text(record.condition) +
              ",\"detail\":null,\"source_plate\":" + json_text(record.source_plate) +
              ",\"batch\":" + json_text(record.batch) + ",\"replicate\":" + json_text(record.replicate) + "}";
  }
  std::filesystem::create_directories(root / "inputs");
  std::ofstream(root / "inputs/plates.json") << plates << "]";
}

class PreparedProject : public ::testing::Test {
 protected:
  void SetUp() override {
    root = scratch.path() / "project";
    config = project_of(core::AnalysisProfile::scientific_v1);
    ASSERT_TRUE(write_project_config_file(root, config));
    write_sample_plate_list(root);
    commit_prepare();
  }

  void commit_prepare() {
    RunningOperation operation(scratch, root);
    const auto run = begin_stage_run(root, ProjectStage::prepare, true, *operation.stage);
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_TRUE(commit_stage_outputs(*run, run->config, {}, std::vector{root / "inputs/plates.json"}, {}));
  }

  struct Outcome {
    Result<void> result;
    std::vector<std::string> phases;
    std::vector<std::string> messages;
  };
  Outcome normalize(bool replace, std::optional<std::filesystem::path> z_audit = std::nullopt,
                    std::optional<std::uint64_t> threads = std::nullopt) {
    RunningOperation operation(scratch, root);
    Outcome outcome{run_normalize_stage(root, z_audit, threads, replace, operation.context), operation.phases(), {}};
    for (const auto& message : operation.context->state_snapshot().messages) outcome.messages.push_back(message.text);
    return outcome;
  }
  static bool has_phase(const Outcome& outcome, const std::string& phase) {
    return std::find(outcome.phases.begin(), outcome.phases.end(), phase) != outcome.phases.end();
  }

  tarvix::testing::ScratchDir scratch;
  std::filesystem::path root;
  ProjectConfig config;
};

}  // namespace tarvix::project::testing_support
