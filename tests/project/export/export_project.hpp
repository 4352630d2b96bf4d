// A scratch project whose five stages are committed over the records a test wrote: every registered
// record a stage owns that the test left unwritten gets a placeholder, then each stage is begun and
// committed in order, so every stage is complete and current. Also the native tables and caches the
// export tests read, written with the program's own writers.
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/native/native_table.hpp"
#include "core/native/profile_cache.hpp"
#include "core/score/s_score_table.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_commit.hpp"
#include "project/read_model/project_snapshot.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/project/persistence/recording_operation.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project::testing_support {

// A profile set with one column per (condition, detail), indexed in order, and no profiles.
inline core::ProfileSet set_of(std::vector<std::pair<std::string, std::optional<std::string>>> treatments) {
  core::ProfileSet set;
  for (auto& [condition, detail] : treatments)
    set.columns.push_back({std::move(condition), std::move(detail), set.columns.size()});
  return set;
}

class ExportProject {
 public:
  ExportProject()
      : root_(created(std::filesystem::canonical(scratch.path()) / "project")),
        folder_(tarvix::testing::opened_root(root_)) {
    const auto written = write_project_config_file(folder_, project_of(core::AnalysisProfile::quorvane_compatible_v1));
    EXPECT_TRUE(written);
    write("inputs/gene-map.json", "[]");
    write("inputs/clusters.json", "[]");
  }

  const std::filesystem::path& root() const { return root_; }
  // The project folder, opened once.
  const platform::OpenFolder& folder() const { return folder_; }
  ResolvedProject resolved() const { return tarvix::testing::opened_project(root_); }
  std::filesystem::path path(std::string_view relative) const { return root_ / relative; }

  std::filesystem::path write(std::string_view relative, std::string_view bytes) const {
    return scratch.write(std::filesystem::path("project") / relative, bytes);
  }

  // Commits the stages up to and including `last`.
  void commit_through(ProjectStage last) {
    for (const ProjectStage stage : all_project_stages) {
      commit(stage);
      if (stage == last) break;
    }
  }
  void commit_all() { commit_through(ProjectStage::compare); }

  // Position scores as the score stage writes them.
  void write_scores(Branch branch, std::span<const core::PositionScore> scores) const {
    const auto target = registered_artifact_path(folder_, ArtifactId(ArtifactKind::CoordinateScores, branch));
    std::filesystem::create_directories(target.parent_path().shown());
    const auto written = core::write_table_records(target, scores, true);
    ASSERT_TRUE(written) << written.error().message();
  }
  void write_profiles(Branch branch, const core::ProfileSet& set) const {
    const auto target = registered_artifact_path(folder_, ArtifactId(ArtifactKind::ProfileCache, branch));
    std::filesystem::create_directories(target.parent_path().shown());
    const auto written = core::write_profile_cache(target, set, true);
    ASSERT_TRUE(written) << written.error().message();
  }

  tarvix::testing::ScratchDir scratch;

 private:
  void commit(ProjectStage stage) {
    std::vector<std::filesystem::path> outputs;
    for (const RegisteredArtifact& record : registered_artifacts()) {
      if (record.stage != stage) continue;
      const auto path = root_ / record.path;
      if (!std::filesystem::exists(path)) write(record.path, placeholder(record.path));
      outputs.push_back(path);
    }
    auto run = begin_stage_run(folder_, stage, true, operation_);
    ASSERT_TRUE(run) << run.error().message();
    const auto committed =
        commit_stage_outputs(*run, run->config, {}, tarvix::testing::places_in(run->root, outputs), {});
    ASSERT_TRUE(committed) << committed.error().message();
  }

  static std::filesystem::path created(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    return path;
  }

  static std::string placeholder(std::string_view path) {
    if (path.ends_with(".json")) return "[]";
    return "placeholder";
  }

  std::filesystem::path root_;
  platform::OpenFolder folder_;
  RecordingOperation operation_;
};

}  // namespace tarvix::project::testing_support
