#include "project/persistence/plate_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/sha256.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace plate_list_test {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// A plate list whose records name `paths` (JSON-escaped already), each plate of its own replicate.
std::string plate_list_of(const std::vector<std::string>& paths) {
  std::string list = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) list += ",";
    list += R"({"path":")" + paths[i] + R"(","condition":"c","detail":null,"source_plate":"SP01","batch":"B1",)" +
            R"("replicate":"R)" + std::to_string(i + 1) + R"("})";
  }
  return list + "]";
}

StageManifest prepare_recording(const std::vector<std::string>& plate_files) {
  StageManifest manifest;
  for (const std::string& file : plate_files) manifest.inputs.push_back({file, std::string(64, '0')});
  return manifest;
}

TEST(PreparedPlateList, ReadsPlatesInsideTheProjectFromItsRootAndOthersWhereTheyAre) {
  ScratchDir project;
  ScratchDir elsewhere;
  const fs::path root = fs::canonical(project.path());
  project.write("raw/p1.tsv", "row\tcolumn\tsize\n");
  const fs::path outside = fs::canonical(elsewhere.write("p2.tsv", "row\tcolumn\tsize\n"));
  const std::string list = plate_list_of({"raw/p1.tsv", outside.string()});
  project.write("inputs/plates.json", list);

  const auto read = read_prepared_plate_list(tarvix::testing::opened_root(root));
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->records.size(), 2u);
  EXPECT_EQ(read->records[0].path, root / "raw/p1.tsv");
  EXPECT_EQ(read->records[1].path, outside);
  EXPECT_EQ(read->file_sha256, platform::sha256_hex(list));
}

std::string corrupt(const std::string& shown) {
  return "project record is corrupt: recorded path " + shown + " in inputs/plates.json leads outside the project root";
}

// A path that climbs out is a corrupt list; one that a link leads out of is named as that link, never
// read through it.
TEST(PreparedPlateList, RefusesARelativePlatePathLeadingOutAndNamesTheListOrTheLink) {
  ScratchDir project;
  ScratchDir elsewhere;
  elsewhere.write("p.tsv", "row\tcolumn\tsize\n");
  fs::create_directory_symlink(elsewhere.path(), project.path() / "linked");
  const std::string climbing = "../" + elsewhere.path().filename().string() + "/p.tsv";
  const struct {
    std::string listed;  // as JSON writes it
    std::string message;  // after "invalid configuration: "
  } cases[] = {
      {climbing, corrupt(climbing)},
      {"raw/../../" + elsewhere.path().filename().string() + "/p.tsv",
       corrupt("raw/../../" + elsewhere.path().filename().string() + "/p.tsv")},
      {"linked/p.tsv",
       "linked is a link leading outside the project, to " + fs::canonical(elsewhere.path()).string()},
      // A control character in the path is shown escaped, never raw.
      {"../out\\u0001\\u001b[2J.tsv", corrupt(R"(../out$'\x01\x1b'[2J.tsv)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed);
    project.write("inputs/plates.json", plate_list_of({c.listed}));
    const auto read = read_prepared_plate_list(tarvix::testing::opened_root(project.path()));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "invalid configuration: " + c.message);
  }
}

TEST(PlateListAgreement, HoldsOnlyWhereTheListNamesTheFilesThePrepareManifestStamps) {
  ScratchDir project;
  ScratchDir elsewhere;
  const fs::path root = fs::canonical(project.path());
  project.write("raw/a.tsv", "row\tcolumn\tsize\n");
  const fs::path link = elsewhere.path() / "link-to-project";
  fs::create_directory_symlink(root, link);
  const struct {
    const char* name;
    std::vector<std::string> listed;
    std::vector<std::string> stamped;
    bool agrees;
    std::optional<fs::path> original;
  } cases[] = {
      {"the same paths, inside and outside", {"raw/a.tsv", "/data/b.tsv"}, {"raw/a.tsv", "/data/b.tsv"}, true, {}},
      {"an older project where it was prepared", {(root / "raw/a.tsv").string()}, {"raw/a.tsv"}, true, {}},
      {"an older project named through a link to it", {(link / "raw/a.tsv").string()}, {"raw/a.tsv"}, true, {}},
      {"a missing file named where the project is", {(root / "raw/b.tsv").string()}, {"raw/b.tsv"}, true, {}},
      {"an older project copied from elsewhere",
       {"/old/A/raw/a.tsv", "/data/b.tsv", "/old/A/c.tsv"},
       {"raw/a.tsv", "/data/b.tsv", "c.tsv"},
       false,
       fs::path("/old/A")},
      {"two originals", {"/old/A/raw/a.tsv", "/old/B/raw/b.tsv"}, {"raw/a.tsv", "raw/b.tsv"}, false, {}},
      {"another file", {"raw/c.tsv"}, {"raw/a.tsv"}, false, {}},
      {"an absolute path that is not the stamped one's", {"/old/A/raw/b.tsv"}, {"raw/a.tsv"}, false, {}},
      {"one plate fewer", {"raw/a.tsv"}, {"raw/a.tsv", "raw/b.tsv"}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    project.write("inputs/plates.json", plate_list_of(c.listed));
    const auto agreement = compare_plate_list(tarvix::testing::opened_root(root), prepare_recording(c.stamped));
    ASSERT_TRUE(agreement) << agreement.error().message();
    EXPECT_EQ(agreement->agrees, c.agrees);
    EXPECT_EQ(agreement->original_root, c.original);
  }
  // A list that names no plate file, which the plate reader refuses, has nothing read past the stamps;
  // a record as an array names its file first.
  for (const char* unread : {"{", "[1]", R"([{"condition":"c"}])", R"([{"path":null}])"}) {
    project.write("inputs/plates.json", unread);
    EXPECT_TRUE(compare_plate_list(tarvix::testing::opened_root(root), prepare_recording({"raw/a.tsv"}))->agrees)
        << unread;
  }
  project.write("inputs/plates.json", R"([["raw/b.tsv","c",null,"SP01","B1","R1"]])");
  EXPECT_FALSE(compare_plate_list(tarvix::testing::opened_root(root), prepare_recording({"raw/a.tsv"}))->agrees);
}

// Whether a resolved plate file lies inside is asked of the folders it reaches, so a root opened under
// another spelling of its path still records its own files relative to it.
TEST(RecordedInputPath, IsRelativeForAFileInsideTheRootWhateverSpellingTheRootWasOpenedBy) {
  ScratchDir project;
  ScratchDir elsewhere;
  const fs::path root = fs::canonical(project.path());
  const fs::path inside = fs::canonical(project.write("raw/p1.tsv", "row\tcolumn\tsize\n"));
  const fs::path outside = fs::canonical(elsewhere.write("p2.tsv", "row\tcolumn\tsize\n"));
  const fs::path link = elsewhere.path() / "link-to-project";
  fs::create_directory_symlink(root, link);
  const struct {
    fs::path opened_as;
    fs::path file;
    fs::path recorded;
  } cases[] = {
      {root, inside, "raw/p1.tsv"},
      {link, inside, "raw/p1.tsv"},
      {root, link / "raw/p1.tsv", "raw/p1.tsv"},
      {link, outside, outside},
      {link, root, root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opened_as.string() + " " + c.file.string());
    const auto opened = platform::OpenFolder::open(c.opened_as);
    ASSERT_TRUE(opened);
    const auto entered = enter_input_path(*opened, c.file);
    ASSERT_TRUE(entered) << entered.error().message();
    EXPECT_EQ(recorded_input_path(*opened, *entered), c.recorded);
  }
}

TEST(PrepareRequestPaths, InsideTheRootAreRecordedRelativeAndGivenAgainFromTheRootTheyLieInNow) {
  ScratchDir project;
  ScratchDir elsewhere;
  const fs::path root = fs::canonical(project.path());
  const fs::path outside_folder = fs::canonical(elsewhere.path());
  project.write("raw/manifest.csv", "path\n");
  fs::create_directories(project.path() / "raw/plates");
  fs::create_directory_symlink(project.path(), elsewhere.path() / "link-to-project");
  fs::create_directory_symlink(elsewhere.path(), project.path() / "link-out");
  const fs::path outside = elsewhere.write("manifest.csv", "path\n");

  // Whether a path lies inside is told by where it leads once resolved, not by how it was typed.
  PrepareRequest given;
  given.manifest = elsewhere.path() / "link-to-project/raw/manifest.csv";
  given.input = {project.path() / "raw/plates", project.path() / "link-out", root / "raw/../raw/plates/.."};
  const platform::OpenFolder opened = tarvix::testing::opened_root(root);
  const auto entered = enter_prepare_request(opened, given);
  ASSERT_TRUE(entered) << entered.error().message();
  const PrepareRequest recorded = recorded_prepare_request(opened, *entered);
  EXPECT_EQ(recorded.manifest, fs::path("raw/manifest.csv"));
  EXPECT_EQ(recorded.input, (std::vector<fs::path>{"raw/plates", outside_folder, "raw"}));

  // Given again: recorded relative paths from the root; in a project moved from /old/A, the paths that
  // named its files from there.
  PrepareRequest again = prepare_request_in_root(tarvix::testing::opened_root(root), recorded, std::nullopt);
  EXPECT_EQ(again.manifest, root / "raw/manifest.csv");
  EXPECT_EQ(again.input, (std::vector<fs::path>{root / "raw/plates", outside_folder, root / "raw"}));
  PrepareRequest older;
  older.manifest = fs::path("/old/A/raw/manifest.csv");
  older.input = {"/old/A/raw/plates", "/old/Another/plates", outside};
  again = prepare_request_in_root(tarvix::testing::opened_root(root), older, fs::path("/old/A"));
  EXPECT_EQ(again.manifest, root / "raw/manifest.csv");
  EXPECT_EQ(again.input, (std::vector<fs::path>{root / "raw/plates", "/old/Another/plates", outside}));
  EXPECT_EQ(prepare_request_in_root(tarvix::testing::opened_root(root), older, std::nullopt).manifest, older.manifest);
}

TEST(PrepareRequestPaths, AreResolvedAgainstTheWorkingFolderAndOneThatCannotBeIsRefused) {
  ScratchDir screen;
  const fs::path folder = fs::canonical(screen.path());
  screen.write("sub/manifest.csv", "path\n");
  const fs::path previous = fs::current_path();
  fs::current_path(folder / "sub");
  PrepareRequest typed;
  typed.manifest = fs::path("../sub/./manifest.csv");
  typed.input = {"..", "."};
  ScratchDir project;
  const platform::OpenFolder root = tarvix::testing::opened_root(fs::canonical(project.path()));
  const auto entered = enter_prepare_request(root, typed);
  PrepareRequest missing;
  missing.input = {".", "missing/folder"};
  const auto refused = enter_prepare_request(root, missing);
  fs::current_path(previous);

  ASSERT_TRUE(entered) << entered.error().message();
  EXPECT_EQ(entered->canonical.manifest, folder / "sub/manifest.csv");
  EXPECT_EQ(entered->canonical.input, (std::vector<fs::path>{folder, folder / "sub"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "I/O error at missing/folder: No such file or directory");
}

// A relative path an older version recorded as typed names a file only from the folder it ran in: one
// that climbs is never joined to the root, even where something lies there.
TEST(PrepareRequestPaths, ARecordedPathThatClimbsIsNeverLookedForBelowTheRoot) {
  ScratchDir top;
  top.write("screen/manifest.csv", "path\n");
  top.write("p/screen/manifest.csv", "path\n");
  const fs::path root = fs::canonical(top.path() / "p");
  PrepareRequest older;
  older.manifest = fs::path("../screen/manifest.csv");
  older.input = {"screen/../../screen", "screen"};
  const PrepareRequest again = prepare_request_in_root(tarvix::testing::opened_root(root), older, std::nullopt);
  EXPECT_EQ(again.manifest, older.manifest);
  EXPECT_EQ(again.input, (std::vector<fs::path>{"screen/../../screen", root / "screen"}));
  // Nor is the part after the folder name a moved project had, when that part climbs.
  older.manifest = fs::path("A/../screen/manifest.csv");
  EXPECT_EQ(prepare_request_in_root(tarvix::testing::opened_root(root), older, fs::path("/old/A")).manifest,
            older.manifest);
}

}  // namespace
}  // namespace plate_list_test
}  // namespace tarvix::project
