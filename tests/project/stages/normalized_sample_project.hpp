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

#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_commit.hpp"
#include "project/stages/normalization_stage.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/project/stages/normalized_project.hpp"
#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::project::testing_support {

// Writes the project file and the plate list at `root` and commits prepare and normalize there.
inline void build_normalized_sample_project(const tarvix::testing::ScratchDir& scratch,
                                            const std::filesystem::path& root, const ProjectConfig& config) {
  std::filesystem::create_directories(root);
  ASSERT_TRUE(write_project_config_file(tarvix::testing::opened_root(root), config));
  std::filesystem::create_directories(root / "inputs");
  std::ofstream(root / "inputs/plates.json") << sample_screen_plate_list();
  commit_prepare_stage(scratch, root);
  RunningOperation operation(scratch, root);
  const auto normalized =
      run_normalize_stage(tarvix::testing::opened_root(root), std::nullopt, std::nullopt, false, operation.context);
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

// The sample project under the quorvane-compatible profile, normalized once per program: with every QC
// component, or with the direct variance switched off.
class NormalizedSampleProject {
 public:
  // A fresh copy at `root`.
  static void copy_to(const std::filesystem::path& root, bool direct_variance = true) {
    copy_project_records(built(direct_variance), root);
  }

 private:
  static std::filesystem::path build(tarvix::testing::ScratchDir& scratch, bool direct_variance) {
    const std::filesystem::path root = scratch.path() / "normalized";
    ProjectConfig config = project_of(core::AnalysisProfile::quorvane_compatible_v1);
    config.qc_components.direct_variance = direct_variance;
    build_normalized_sample_project(scratch, root, config);
    return root;
  }
  static const std::filesystem::path& built(bool direct_variance) {
    static tarvix::testing::ScratchDir all_scratch, without_scratch;
    if (direct_variance) {
      static const std::filesystem::path all = build(all_scratch, true);
      return all;
    }
    static const std::filesystem::path without = build(without_scratch, false);
    return without;
  }
};

}  // namespace tarvix::project::testing_support
