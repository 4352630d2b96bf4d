// A project committed through the score stage without running the earlier stages: stand-in records
// for prepare, normalize and thresholds, and two real profile caches as the score stage's outputs,
// for the tests of what comes after scoring.
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/native/profile_cache.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_commit.hpp"
#include "tests/project/persistence/recording_operation.hpp"
#include "tests/support/opened_project.hpp"

namespace tarvix::project::testing_support {

// One mapped position of a test profile set: gene, source plate, row, column and one score per column.
struct TestPosition {
  std::string gene;
  std::string source_plate;
  std::uint16_t row;
  std::uint16_t column;
  std::vector<std::optional<double>> values;
};

// A set over as many columns as the first position has scores; positions must come in cache order
// (gene, plate, row, column). Each gene's profile is its first position's scores.
inline core::ProfileSet test_profile_set(const std::vector<TestPosition>& positions) {
  core::ProfileSet set;
  const std::size_t columns = positions.empty() ? 0 : positions.front().values.size();
  for (std::size_t i = 0; i < columns; ++i) set.columns.push_back({"c" + std::to_string(i), std::nullopt, i});
  for (const TestPosition& position : positions) {
    set.positions.push_back({position.gene, position.source_plate, position.row, position.column, position.values});
    if (set.genes.empty() || set.genes.back().gene != position.gene)
      set.genes.push_back({position.gene, position.values});
  }
  return set;
}

// One position per gene on plate "P1", rows 1, 2, ... in the order given.
inline core::ProfileSet test_gene_profiles(const std::vector<std::pair<std::string, std::vector<std::optional<double>>>>& genes) {
  std::vector<TestPosition> positions;
  std::uint16_t row = 0;
  for (const auto& [gene, values] : genes) positions.push_back({gene, "P1", ++row, 1, values});
  return test_profile_set(positions);
}

// [{"gene":..,"cluster":..},...] as the project keeps "inputs/clusters.json".
inline std::string cluster_json(const std::vector<std::pair<std::string, std::string>>& assignments) {
  std::string text = "[";
  for (const auto& [gene, cluster] : assignments) {
    if (text.size() > 1) text += ",";
    text += "{\"gene\":\"" + gene + "\",\"cluster\":\"" + cluster + "\"}";
  }
  return text + "]";
}

inline std::filesystem::path write_project_file(const std::filesystem::path& root, const std::string& relative,
                                                std::string_view bytes) {
  const std::filesystem::path path = root / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Outputs are files below `root`; an extra input below it is taken as the project's own, any other
// (a plate file) by its path.
inline void commit_test_stage(const std::filesystem::path& root, ProjectStage stage,
                              const std::vector<std::filesystem::path>& outputs,
                              const std::vector<std::filesystem::path>& extra_inputs = {}) {
  RecordingOperation operation;
  const auto run = begin_stage_run(tarvix::testing::opened_root(root), stage, true, operation);
  ASSERT_TRUE(run) << run.error().message();
  std::vector<platform::Location> extras;
  for (const std::filesystem::path& input : extra_inputs) {
    if (tarvix::testing::lies_in_folder(input, run->root.path()))
      extras.push_back(tarvix::testing::place_in(run->root, input));
    else
      extras.push_back(platform::Location::outside(input));
  }
  const auto committed =
      commit_stage_outputs(*run, run->config, extras, tarvix::testing::places_in(run->root, outputs), {});
  ASSERT_TRUE(committed) << committed.error().message();
}

// Writes the project file and every record up to the score stage's profile caches, committing the
// four stages in order; "inputs/clusters.json" is left to the test.
inline void commit_scored_project(const std::filesystem::path& root, const ProjectConfig& config,
                                  const core::ProfileSet& original, const core::ProfileSet& curated) {
  std::filesystem::create_directories(root);
  ASSERT_TRUE(write_project_config_file(tarvix::testing::opened_root(root), config));
  commit_test_stage(root, ProjectStage::prepare, {write_project_file(root, "inputs/plates.json", "[]")});
  commit_test_stage(root, ProjectStage::normalize,
                    {write_project_file(root, "artifacts/imported.tarvix", "i"),
                     write_project_file(root, "artifacts/original-normalized.tarvix", "n"),
                     write_project_file(root, "qc/original-summary.tarvixb", "q")});
  commit_test_stage(root, ProjectStage::thresholds,
                    {write_project_file(root, "artifacts/curated-normalized.tarvix", "c")});
  write_project_file(root, "inputs/gene-map.json", "[]");
  const std::filesystem::path caches[] = {root / "scores/original-profiles.tarvixp",
                                          root / "scores/curated-profiles.tarvixp"};
  std::filesystem::create_directories(root / "scores");
  ASSERT_TRUE(core::write_profile_cache(platform::Location::outside(caches[0].string()), original, true));
  ASSERT_TRUE(core::write_profile_cache(platform::Location::outside(caches[1].string()), curated, true));
  commit_test_stage(root, ProjectStage::score, {caches[0], caches[1]});
}

// A scored project of four genes over five positions, the same profiles on both branches; genes a and b
// alike, c and d alike.
inline void commit_small_scored_project(const std::filesystem::path& root, const ProjectConfig& config) {
  const auto set = test_profile_set({{"a", "P1", 1, 1, {1.0, 2.0, 3.0}},
                                     {"a", "P1", 2, 1, {1.2, 2.0, 2.8}},
                                     {"b", "P1", 3, 1, {1.1, 2.1, 2.9}},
                                     {"c", "P1", 4, 1, {-1.0, 0.5, 2.0}},
                                     {"d", "P1", 5, 1, {-1.2, 0.4, 2.2}}});
  commit_scored_project(root, config, set, set);
}

}  // namespace tarvix::project::testing_support
