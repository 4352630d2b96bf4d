// A project for the gene-map and cluster tests: a default project file, the three input records as
// creation leaves them, and a plate list whose plate files exist, one per source plate given.
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "project/persistence/project_file.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project::testing_support {

inline std::filesystem::path make_gene_map_project(const testing::ScratchDir& dir,
                                                   std::initializer_list<std::string> source_plates) {
  const std::filesystem::path root = dir.path() / "project";
  std::filesystem::create_directories(root);
  EXPECT_TRUE(write_project_config_file(tarvix::testing::opened_root(root),
                                        project_of(core::AnalysisProfile::quorvane_compatible_v1)));
  for (const char* input : {"project/inputs/gene-map.json", "project/inputs/clusters.json"}) dir.write(input, "[]\n");
  std::string plates = "[";
  for (const std::string& plate : source_plates) {
    const std::filesystem::path file = dir.write("plates/control__" + plate + "__B1__R1.tsv", "row\tcolumn\tsize\n1\t1\t5\n");
    if (plates.size() > 1) plates += ",";
    plates += R"({"path":")" + file.string() + R"(","condition":"control","detail":null,"source_plate":")" + plate +
              R"(","batch":"B1","replicate":"R1"})";
  }
  dir.write("project/inputs/plates.json", plates + "]");
  return root;
}

}  // namespace tarvix::project::testing_support
