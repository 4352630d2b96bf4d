// `big prepare` through the built program: a manifest and discovered folders of the sample screen, the
// project state afterwards, the refusal of a second prepare and the parser's conflicts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/sample_screen.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace big_prepare_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::Finished;
using tarvix::testing::read_whole_file;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;

const fs::path kExamples = tarvix::testing::sample_screen_folder();

std::string new_project(const ScratchDir& dir, const char* name) {
  const fs::path target = dir.path() / name;
  const Finished init = run_tarvix({"big", "init", target.string(), "--phenotype", "size"});
  EXPECT_EQ(init.code, 0) << init.err;
  return fs::canonical(target).string();
}

TEST(BigPrepare, ManifestAndFoldersGiveTheSamePlateListAndMarkTheProjectPrepared) {
  ScratchDir dir;
  const std::string from_manifest = new_project(dir, "m");
  const std::string from_folders = new_project(dir, "f");

  const Finished manifest =
      run_tarvix({"big", "prepare", from_manifest, "--manifest", (kExamples / "manifest.csv").string()});
  ASSERT_EQ(manifest.code, 0) << manifest.err;
  const Finished folders = run_tarvix({"big", "prepare", "--input", (kExamples / "plates").string(), from_folders});
  ASSERT_EQ(folders.code, 0) << folders.err;

  const std::string plates = read_whole_file(fs::path(from_manifest) / "inputs/plates.json");
  const std::string first_plate = fs::canonical(kExamples / "plates/control__SP01__B1__R1.tsv").string();
  EXPECT_NE(plates.find(first_plate), std::string::npos) << plates;
  EXPECT_EQ(read_whole_file(fs::path(from_folders) / "inputs/plates.json"), plates);
  const std::string stage = read_whole_file(fs::path(from_manifest) / "provenance/prepare.json");
  EXPECT_NE(stage.find(first_plate), std::string::npos) << stage;

  for (const std::string& root : {from_manifest, from_folders}) {
    const Finished status = run_tarvix({"big", "status", root});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with("prepare: complete (" + root + "/provenance/prepare.json)\n"
                                       "normalize: waiting (" + root + "/provenance/normalize.json)\n"))
        << status.out;
  }
}

TEST(BigPrepare, ASecondPrepareNeedsForce) {
  ScratchDir dir;
  const std::string root = new_project(dir, "p");
  const std::string manifest = (kExamples / "manifest.csv").string();
  ASSERT_EQ(run_tarvix({"big", "prepare", root, "--manifest", manifest}).code, 0);
  const std::string plates = read_whole_file(fs::path(root) / "inputs/plates.json");

  const Finished again = run_tarvix({"big", "prepare", root, "--manifest", manifest});
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(again.err.ends_with("\nI/O error at " + root + "/inputs/plates.json: output exists\n")) << again.err;
  EXPECT_EQ(read_whole_file(fs::path(root) / "inputs/plates.json"), plates);

  const Finished forced = run_tarvix({"--force", "big", "prepare", root, "--manifest", manifest});
  EXPECT_EQ(forced.code, 0) << forced.err;
}

TEST(BigPrepare, ConflictingOptionsAreUsageErrors) {
  ScratchDir dir;
  const std::string root = new_project(dir, "p");
  const std::string before = read_whole_file(fs::path(root) / "tarvix.json");
  const struct {
    std::vector<std::string> words;
    std::string first_line;
  } cases[] = {
      {{"big", "prepare", root}, "error: the following required arguments were not provided:\n"},
      {{"big", "prepare", root, "--manifest", "m.csv", "--input", "d"}, "error: the argument '--manifest <FILE>' cannot be used with '--input <DIRECTORY>'\n"},
      {{"big", "prepare", root, "--input", "d", "--filename-regex", "x", "--filename-preset", "pao1-batch4"}, "error: the argument '--filename-preset <FILENAME_PRESET>' cannot be used with '--filename-regex <REGEX>'\n"},
      {{"big", "prepare", root, "--manifest", "m.csv", "--filename-regex", "x"}, "error: the argument '--filename-regex <REGEX>' cannot be used with '--manifest <FILE>'\n"},
      {{"big", "prepare", root, "--input", "d", "--recursive", "--recursive"}, "error: the argument '--recursive' cannot be used multiple times\n"},
      {{"big", "prepare", root, "--input", "d", "--filename-preset", "PAO1-batch4"}, "error: invalid value 'PAO1-batch4' for '--filename-preset <FILENAME_PRESET>'\n"},
  };
  for (const auto& c : cases) {
    const Finished run = run_tarvix(c.words);
    EXPECT_EQ(run.code, 2) << ::testing::PrintToString(c.words);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.first_line)) << run.err;
  }
  EXPECT_EQ(read_whole_file(fs::path(root) / "tarvix.json"), before);
}

}  // namespace
}  // namespace big_prepare_test
