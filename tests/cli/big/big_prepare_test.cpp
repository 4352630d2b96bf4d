// `big prepare` through the built program: a manifest and discovered folders of the sample screen, the
// project state afterwards, how the request's paths typed relative to the folder it ran in are
// recorded, the refusal of a second prepare and the parser's conflicts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "project/persistence/project_file.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/sample_screen.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace big_prepare_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::Finished;
using tarvix::testing::read_whole_file;
using tarvix::testing::RunOptions;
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

// The manifest or input folder a user types relative to the folder the command runs in names a file
// from there only: the project reads it and records it relative to its root when it lies inside (once
// links are resolved), else by its canonical path, so that every later command, run from anywhere,
// reads it.
TEST(BigPrepare, TypedPathsAreRecordedRelativeToTheRootInsideItAndCanonicalOutsideIt) {
  ScratchDir dir;
  const fs::path top = fs::canonical(dir.path());
  const fs::path screen = top / "screen";
  fs::copy(kExamples, screen, fs::copy_options::recursive);
  fs::create_directories(top / "sub");
  fs::create_directory_symlink(screen, top / "screen-link");
  const std::string outside_plate = (screen / "plates/control__SP01__B1__R1.tsv").string();
  const std::string inside_plate = "raw/plates/control__SP01__B1__R1.tsv";
  const struct {
    const char* project;   // below `top`
    bool screen_inside;    // the sample screen copied to "raw" in the project
    const char* ran_in;    // below `top`
    std::vector<std::string> request;
    fs::path manifest;           // as tarvix.json records it; empty: input folders
    std::vector<fs::path> input;
    std::string first_plate;     // as the plate list records it
  } cases[] = {
      {"sub/a", false, "sub", {"--manifest", "../screen/manifest.csv"}, screen / "manifest.csv", {}, outside_plate},
      {"b", false, ".", {"--manifest", "screen/manifest.csv"}, screen / "manifest.csv", {}, outside_plate},
      {"c", false, "sub", {"--manifest", "../screen-link/manifest.csv"}, screen / "manifest.csv", {}, outside_plate},
      {"sub/d", false, "sub", {"--input", "../screen-link/plates"}, {}, {screen / "plates"}, outside_plate},
      // Typed from inside the project, or spelled through it, climbing out of it.
      {"h", false, "h", {"--manifest", "../screen/manifest.csv"}, screen / "manifest.csv", {}, outside_plate},
      {"i", false, ".", {"--manifest", "i/../screen/manifest.csv"}, screen / "manifest.csv", {}, outside_plate},
      {"sub/j", false, "sub/j", {"--input", "../../screen/plates"}, {}, {screen / "plates"}, outside_plate},
      {"e", true, "e/raw", {"--manifest", "manifest.csv"}, "raw/manifest.csv", {}, inside_plate},
      {"f", true, ".", {"--manifest", "f-link/manifest.csv"}, "raw/manifest.csv", {}, inside_plate},
      {"g", true, "g/raw/plates", {"--input", "."}, {}, {"raw/plates"}, inside_plate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    const fs::path root = top / c.project;
    ASSERT_EQ(run_tarvix({"big", "init", root.string(), "--phenotype", "size"}).code, 0);
    if (c.screen_inside) {
      fs::copy(kExamples, root / "raw", fs::copy_options::recursive);
      fs::create_directory_symlink(root / "raw", top / (std::string(c.project) + "-link"));
    }
    std::vector<std::string> prepare{"big", "prepare", fs::relative(root, top / c.ran_in).string()};
    prepare.insert(prepare.end(), c.request.begin(), c.request.end());
    const Finished prepared = run_tarvix(prepare, RunOptions{.working_folder = top / c.ran_in});
    EXPECT_EQ(prepared.code, 0) << prepared.err;

    const auto config = tarvix::project::load_project_config(tarvix::testing::opened_root(root));
    ASSERT_TRUE(config) << config.error().message();
    ASSERT_TRUE(config->prepare_request);
    EXPECT_EQ(config->prepare_request->manifest,
              c.manifest.empty() ? std::nullopt : std::optional<fs::path>(c.manifest));
    EXPECT_EQ(config->prepare_request->input, c.input);
    const std::string plates = read_whole_file(root / "inputs/plates.json");
    EXPECT_TRUE(plates.starts_with(R"([{"path":")" + c.first_plate + "\"")) << plates;

    // From another folder the project reads as prepared, and goes on to normalize.
    const RunOptions elsewhere{.working_folder = top / "sub"};
    const Finished status = run_tarvix({"big", "status", root.string()}, elsewhere);
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with("prepare: complete (")) << status.out;
    EXPECT_EQ(run_tarvix({"big", "next", root.string()}, elsewhere).out,
              "tarvix big normalize '" + root.string() + "'\n");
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

// A plate file whose name is not UTF-8 cannot be listed: the refusal names it, its bytes printed so that
// the user can find and rename it, whether a preset or the plain file-name rule reads the name.
TEST(BigPrepare, APlateFileNamedWithBytesThatAreNotUtf8IsNamed) {
  ScratchDir dir;
  ASSERT_EQ(run_tarvix({"big", "init", (dir.path() / "p").string(), "--phenotype", "size"}).code, 0);
  const fs::path plates = dir.path() / "plates";
  fs::create_directories(plates);
  const std::string plate = read_whole_file(tarvix::testing::sample_screen_folder() / "plates/control__SP01__B1__R1.tsv");
  dir.write(plates / "control__SP01__B1__R1.tsv", plate);
  dir.write(plates / "control__SP01__B1__R2\xff.tsv", plate);
  const std::string shown = fs::canonical(plates).string() + "/control__SP01__B1__R2$'\\xff'.tsv";
  for (const std::vector<std::string>& preset : {std::vector<std::string>{}, {"--filename-preset", "quorvane-big"}}) {
    std::vector<std::string> words{"big", "prepare", (dir.path() / "p").string(), "--input", plates.string()};
    words.insert(words.end(), preset.begin(), preset.end());
    const Finished run = run_tarvix(words);
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(run.err.ends_with("metadata error: filename is not UTF-8: " + shown + "\n")) << run.err;
  }
}

}  // namespace
}  // namespace big_prepare_test
