// A project prepared over the sample screen of examples/ without running `big prepare`: the plate list
// written from the screen's manifest and the prepare stage committed over it.
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/ingest/manifest.hpp"
#include "project/persistence/plate_list.hpp"
#include "project/persistence/stage_commit.hpp"
#include "project/stages/prepare_stage.hpp"
#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/sample_screen.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project::testing_support {

using tarvix::testing::sample_screen_folder;

// Commits the prepare stage of the project at `root` over its plate list as it stands, recording the
// plate files the list names as prepare does.
inline void commit_prepare_stage(const tarvix::testing::ScratchDir& scratch, const std::filesystem::path& root) {
  RunningOperation operation(scratch, root);
  const auto run = begin_stage_run(tarvix::testing::opened_root(root), ProjectStage::prepare, true, *operation.stage);
  ASSERT_TRUE(run) << run.error().message();
  const auto list = read_prepared_plate_list(tarvix::testing::opened_root(root));
  ASSERT_TRUE(list) << list.error().message();
  const std::vector<platform::Location> plate_files = collect_plate_file_paths(list->records);
  ASSERT_TRUE(commit_stage_outputs(*run, run->config, plate_files, std::vector{run->root / "inputs/plates.json"}, {}));
}

inline std::string quoted_json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The sample screen's 36 plates as a project plate list.
inline std::string sample_screen_plate_list() {
  const auto records = core::read_plate_manifest(sample_screen_folder() / "manifest.csv");
  EXPECT_TRUE(records) << records.error().message();
  if (!records) return "[]";
  std::string plates = "[";
  for (const auto& record : *records) {
    if (plates.size() > 1) plates += ",";
    plates += "{\"path\":" + quoted_json_text(record.path.string()) +
              ",\"condition\":" + quoted_json_text(record.condition) +
              ",\"detail\":null,\"source_plate\":" + quoted_json_text(record.source_plate) +
              ",\"batch\":" + quoted_json_text(record.batch) + ",\"replicate\":" + quoted_json_text(record.replicate) + "}";
  }
  return plates + "]";
}

// Writes the sample screen's plates as the plate list of the project at `root`, whose project file
// exists, and commits the prepare stage over it.
inline void prepare_sample_screen(const tarvix::testing::ScratchDir& scratch, const std::filesystem::path& root) {
  scratch.write(root / "inputs/plates.json", sample_screen_plate_list());
  commit_prepare_stage(scratch, root);
}

}  // namespace tarvix::project::testing_support
