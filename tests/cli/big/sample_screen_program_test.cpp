// The sample screen of examples/ through the built program: a new project takes every plate and every
// mapping table of the screen, and `big status --json` counts what was imported.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/project/stages/sample_screen_project.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace sample_screen_program_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::Finished;
using tarvix::testing::read_whole_file;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;

const fs::path kExamples = tarvix::project::testing_support::sample_screen_folder();

// The records of a table with a header line.
std::size_t data_lines(const fs::path& table) {
  const std::string text = read_whole_file(table);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) - 1;
}

std::string counted(const std::string& key, std::size_t count) {
  return "\"" + key + "\": " + std::to_string(count) + ",";
}

TEST(SampleScreenProgram, EveryTableImportsAndStatusCountsThem) {
  ScratchDir dir;
  const fs::path target = dir.path() / "screen";
  const auto big = [](std::vector<std::string> words) {
    words.insert(words.begin(), "big");
    const Finished run = run_tarvix(words);
    EXPECT_EQ(run.code, 0) << ::testing::PrintToString(words) << run.err;
    return run;
  };
  const auto status = [&] { return big({"status", "--json", target.string()}).out; };
  const fs::path maps = kExamples / "gene-maps";
  const std::size_t sp01 = data_lines(maps / "SP01.csv");
  const std::size_t all_positions = sp01 + data_lines(maps / "SP02.csv");

  big({"init", target.string(), "--phenotype", "size"});
  big({"prepare", target.string(), "--input", (kExamples / "plates").string()});
  big({"normalize", target.string()});
  big({"import-gene-maps", target.string(), "--source-plate", "SP01", "--input", (maps / "SP01.csv").string()});
  EXPECT_NE(status().find(counted("gene_map_rows", sp01)), std::string::npos);

  // The folder holds SP01 again: it replaces an imported plate only with --force.
  const Finished unforced = run_tarvix({"big", "import-gene-maps", target.string(), "--input-directory", maps.string(), "--yes"});
  EXPECT_EQ(unforced.code, 1);
  EXPECT_TRUE(unforced.err.ends_with("invalid configuration: source plate `SP01` already has a gene map; confirm replacement\n"))
      << unforced.err;
  EXPECT_NE(status().find(counted("gene_map_rows", sp01)), std::string::npos);
  ASSERT_EQ(run_tarvix({"--force", "big", "import-gene-maps", target.string(), "--input-directory", maps.string(), "--yes"}).code,
            0);

  big({"import-clusters", target.string(), (kExamples / "clusters.csv").string()});
  // The inputs import beside the stages, which stay as they were.
  EXPECT_NE(big({"status", target.string()}).out.find("\nnormalize: complete ("), std::string::npos);
  const std::string shown = status();
  EXPECT_NE(shown.find(counted("plate_count", data_lines(kExamples / "manifest.csv"))), std::string::npos) << shown;
  EXPECT_NE(shown.find(counted("gene_map_rows", all_positions)), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"cluster_assignments\": " + std::to_string(data_lines(kExamples / "clusters.csv")) + "\n"),
            std::string::npos)
      << shown;
}

}  // namespace
}  // namespace sample_screen_program_test
