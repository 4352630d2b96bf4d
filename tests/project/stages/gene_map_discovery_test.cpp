/*
 * Checks how mapping files in a folder are paired with a project's source plates by filename. The
 * first test exercises the name rule alone against a plain list of plates. The fixture tests build
 * a project in a scratch folder, fill a maps folder beside it and run discovery over that folder.
 * They compare the returned pairs and the unmatched list, or the refusal, and import nothing.
 */
#include "project/stages/gene_map_discovery.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/project/stages/gene_map_project.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace gene_map_discovery_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTable = "row,column,strain\n1,1,YAL001C\n";

// Folds the three results into one string: an error gets the `refused: ` prefix, a name that
// matches no plate becomes `none`, and a match is the plate itself.
std::string outcome(const std::vector<std::string>& plates, const fs::path& file) {
  const auto matched = source_plate_from_mapping_filename(file, plates);
  if (!matched) return "refused: " + matched.error();
  return matched->value_or("none");
}

TEST(MappingFilename, MatchesTheStemWithAndWithoutAPlatePrefix) {
  // The spellings are chosen to show where case counts: `plate_A` finds `_a` once its prefix is
  // gone, while the bare `sp01` misses `SP01`.
  const std::vector<std::string> plates = {"1", "7", "SP01", "_a", "9"};
  const struct {
    const char* file;
    const char* expected;
  } cases[] = {
      {"dir/Plate7.csv", "7"},    {"plate_A.tsv", "_a"},   {"SP01.txt", "SP01"},   {"PLATE1.csv", "1"},
      {"Plat9.csv", "9"},  {"Plate5.csv", "none"},       {"sp01.csv", "none"},    {"platform.csv", "none"}, {"plate1.tar.csv", "none"},
      {".plate1", "none"},        {"7", "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(plates, c.file), c.expected) << c.file;

  // The whole stem matches plate `Plate7` and the part after the prefix matches plate `7`, so
  // neither reading wins and the name is refused.
  EXPECT_EQ(outcome({"Plate7", "7"}, "Plate7.csv"),
            "refused: ambiguous mapping filename `Plate7`; supply explicit --source-plate and --input associations");
  EXPECT_EQ(outcome(plates, "dir/\xff\xfe.csv"), "refused: mapping filename must be UTF-8");
  // `..` is valid UTF-8 but names no file, and it draws the same message.
  EXPECT_EQ(outcome(plates, "dir/.."), "refused: mapping filename must be UTF-8");
}

class GeneMapDiscoveryTest : public ::testing::Test {
 protected:
  Result<DiscoveredGeneMapFiles> discover(const fs::path& folder, bool force = false) {
    return discover_gene_map_files(testing::opened_project(root), folder, force);
  }

  // Must stay declared before `root`, whose initializer writes the project into it.
  testing::ScratchDir dir;
  fs::path root = testing_support::make_gene_map_project(dir, {"1", "2", "SP01"});
};

TEST_F(GeneMapDiscoveryTest, PairsFilesInPathOrderAndListsTheUnmatched) {
  dir.write("maps/SP01.tsv", "row\tcolumn\tstrain\n1\t1\tYAL001C\n");
  dir.write("maps/Plate1.csv", kTable);
  // The text would not parse as a table, yet discovery succeeds and lists the file as unmatched.
  dir.write("maps/notes.txt", "not a table at all");
  dir.write("maps/readme.md", "skipped: not a mapping extension");
  // Would match plate 2 if subfolders were searched.
  dir.write("maps/deeper/plate2.csv", kTable);
  // Neither a pipe nor a folder is a table, whatever its name: plate 2 stays unmatched.
  ASSERT_EQ(mkfifo((dir.path() / "maps/plate2.tsv").c_str(), 0600), 0);
  fs::create_directories(dir.path() / "maps/2.csv");
  // The link's own name would match plate 2.
  fs::create_symlink(dir.path() / "elsewhere.csv", dir.path() / "maps/plat2.CSV");
  dir.write("elsewhere.csv", kTable);

  // The detour through `..` must not show in the results, and the force flag returns as `true` in
  // each mapping.
  const auto found = discover(dir.path() / "maps/../maps", true);
  ASSERT_TRUE(found) << found.error().message();
  const fs::path maps = fs::canonical(dir.path() / "maps");
  // Each keeps the place it was found at, which the import reads: here outside the project, by path.
  EXPECT_EQ(found->mappings,
            (std::vector<GeneMapFileMapping>{{"1", maps / "Plate1.csv", true, platform::Location::outside(maps / "Plate1.csv")},
                                             {"SP01", maps / "SP01.tsv", true, platform::Location::outside(maps / "SP01.tsv")}}));
  // The link counts as the file it leads to, whose name matches nothing.
  EXPECT_EQ(found->unmatched, (std::vector<fs::path>{fs::canonical(dir.path() / "elsewhere.csv"), maps / "notes.txt"}));
}

TEST_F(GeneMapDiscoveryTest, RefusesTwoFilesForOnePlateAndAnyInvalidTable) {
  dir.write("maps/Plate1.csv", kTable);
  // Differs from the first file in case and extension, but both names reduce to plate `1`.
  dir.write("maps/plate1.tsv", "row\tcolumn\tstrain\n1\t1\tYAL001C\n");
  const auto twice = discover(dir.path() / "maps");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "invalid configuration: multiple mapping files match plate `1`; supply explicit --source-plate and --input "
            "associations");

  // With the duplicate gone, discovery gets as far as the faulty table, which fails the whole
  // folder although `Plate1.csv` is valid.
  fs::remove(dir.path() / "maps/plate1.tsv");
  const fs::path bad = dir.write("maps/plate2.csv", "row,column,strain\n0,1,x\n");
  const auto invalid = discover(dir.path() / "maps");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(),
            "coordinate error: " + fs::canonical(bad).string() + " row 2 has zero row; coordinates are one-based");
}

TEST_F(GeneMapDiscoveryTest, RefusesAFolderThatIsMissingOrNotAFolder) {
  const fs::path missing = dir.path() / "missing";
  const auto absent = discover(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "I/O error at " + missing.string() + ": No such file or directory");

  const auto file = discover(dir.write("maps.csv", kTable));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "invalid configuration: mapping input must be a directory");

  fs::create_directories(dir.path() / "maps");
  // The link's name matches plate 1 but its target does not exist; this is an I/O error, not an
  // unmatched file.
  fs::create_symlink(dir.path() / "gone.csv", dir.path() / "maps/plate1.csv");
  const auto dangling = discover(dir.path() / "maps");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace gene_map_discovery_test
}  // namespace tarvix::project
