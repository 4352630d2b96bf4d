// The sample screen's 36 plates as a project whose prepare and normalize stages are committed, built
// once per test program into a folder of its own and copied, file times kept so the stages stay
// current, into each test's scratch folder. Normalizing is the slow part; the copy is cheap.
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/ingest/manifest.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_commit.hpp"
#include "project/stages/normalization_stage.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::project::testing_support {

inline const std::filesystem::path kSampleScreen =
    std::filesystem::path(TARVIX_FIXTURES).parent_path().parent_path() / "examples";

inline std::string quoted_json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Writes the project file and the plate list at `root` and commits prepare and normalize there.
inline void build_normalized_sample_project(const tarvix::testing::ScratchDir& scratch,
                                            const std::filesystem::path& root, const ProjectConfig& config) {
  ASSERT_TRUE(write_project_config_file(root, config));
  const auto records = core::read_plate_manifest(kSampleScreen / "manifest.csv");
  ASSERT_TRUE(records) << records.error().message();
  std::string plates = "[";
  for (const auto& record : *records) {
    if (plates.size() > 1) plates += ",";
    plates += "{\"path\":" + quoted_json_text(record.path.string()) +
              ",\"condition\":" + quoted_json_text(record.condition) +
              ",\"detail\":null,\"source_plate\":" + quoted_json_text(record.source_plate) +
              ",\"batch\":" + quoted_json_text(record.batch) +
              ",\"replicate\":" + quoted_json_text(record.replicate) + "}";
  }
  std::filesystem::create_directories(root / "inputs");
  std::ofstream(root / "inputs/plates.json") << plates << "]";
  {
    RunningOperation operation(scratch, root);
    const auto run = begin_stage_run(root, ProjectStage::prepare, true, *operation.stage);
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_TRUE(commit_stage_outputs(*run, run->config, {}, std::vector{root / "inputs/plates.json"}, {}));
  }
  RunningOperation operation(scratch, root);
  const auto normalized = run_normalize_stage(root, std::nullopt, std::nullopt, false, operation.context);
  ASSERT_TRUE(normalized) << normalized.error().message();
}

// Copies the project's records (not its runtime folder), keeping every file's modification time.
inline void copy_project_records(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  for (auto entry = fs::recursive_directory_iterator(from); entry != fs::recursive_directory_iterator(); ++entry) {
    const fs::path relative = fs::relative(entry->path(), from);
    if (relative == ".tarvix") {
      entry.disable_recursion_pending();
      continue;
    }
    if (entry->is_directory()) {
      fs::create_directories(to / relative);
    } else {
      fs::create_directories((to / relative).parent_path());
      fs::copy_file(entry->path(), to / relative, fs::copy_options::overwrite_existing);
      fs::last_write_time(to / relative, fs::last_write_time(entry->path()));
    }
  }
}

// Every file of the project but its runtime folder, by relative path, with its bytes.
inline std::map<std::string, std::string> project_files(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator(); ++entry) {
    if (entry->path().filename() == ".tarvix") {
      entry.disable_recursion_pending();
      continue;
    }
    if (entry->is_regular_file()) files[fs::relative(entry->path(), root).string()] = tarvix::testing::read_whole_file(entry->path());
  }
  return files;
}

// The sample project under the quorvane-compatible profile, normalized once per program.
class NormalizedSampleProject {
 public:
  static const std::filesystem::path& original() {
    static const auto built = [] {
      auto scratch = std::make_unique<tarvix::testing::ScratchDir>();
      const std::filesystem::path root = scratch->path() / "normalized";
      build_normalized_sample_project(*scratch, root, project_of(core::AnalysisProfile::quorvane_compatible_v1));
      return scratch;
    }();
    static const std::filesystem::path root = built->path() / "normalized";
    return root;
  }

  // A fresh copy at `root`.
  static void copy_to(const std::filesystem::path& root) { copy_project_records(original(), root); }
};

}  // namespace tarvix::project::testing_support
