/*
 * Exercises the export of six CSV files as one bundle from a committed project. Each call opens
 * the project, checks the prefix, the destination and the state of the score stage, writes the
 * files into a staging folder beside the destination and publishes that folder in one step. The
 * tests check the published names and contents, then the refusals, which must come before anything
 * is made on disk, and then failures midway, which must leave an earlier export intact and no
 * staging or backup folder behind.
 */
#include "project/export/legacy_bundle.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/door_testing.hpp"
#include "tests/project/export/quorvane_project.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/pause_point.hpp"

namespace tarvix::project {
namespace legacy_bundle_test {
namespace {

namespace fs = std::filesystem;
using testing_support::QuorvaneProject;
using testing_support::names_in;

// Holds one project per test, whose exports folder does not exist until a bundle is published
// there; several tests rely on that to show that nothing was written.
class LegacyBundle : public ::testing::Test {
 protected:
  // Pause callbacks refer to the fixture and to test locals, so they are cleared even when an
  // ASSERT leaves the test early.
  ~LegacyBundle() override { platform::set_door_call_pause_for_testing({}); }

  fs::path destination() const { return project.root() / "exports/quorvane"; }
  // Opens the project root anew on each call, so a test may change files between two exports.
  // Replacement is off unless asked for.
  Result<std::vector<fs::path>> export_to(const fs::path& output, bool replace = false, std::string_view prefix = "q") {
    return export_legacy_bundle(tarvix::testing::opened_root(project.root()), output, prefix, replace);
  }
  std::string read(const fs::path& path) const { return project.scratch.read(fs::relative(path, project.scratch.path())); }
  // Every staging or backup folder anywhere below the scratch folder.
  std::vector<std::string> leftovers() const {
    // The one prefix finds both kinds of folder, since backup names begin with ".tarvix-export-"
    // too.
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(project.scratch.path()))
      if (entry.path().filename().string().starts_with(".tarvix-export-")) found.push_back(entry.path().string());
    return found;
  }
  // The staging folder beside the destination, while a publication runs.
  fs::path staging_folder() const {
    // While the earlier export is aside, a backup folder stands here as well, and its name also
    // begins with ".tarvix-export-"; hence the second test on the name. With no staging folder
    // present the result is an empty path.
    for (const auto& entry : fs::directory_iterator(destination().parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".tarvix-export-") && !name.starts_with(".tarvix-export-backup-")) return entry.path();
    }
    return {};
  }

  QuorvaneProject project;
};

TEST_F(LegacyBundle, PublishesTheSixFilesInOneFolderAndListsThemInOrder) {
  const auto paths = export_to(destination());
  ASSERT_TRUE(paths) << paths.error().message();
  const std::vector<std::string> names = bundle_file_names("q");
  EXPECT_EQ(names, (std::vector<std::string>{"q.csv", "q_Normalised.csv", "q_curated_dataset.csv",
                                             "q_curated_Normalised.csv", "q_S_scores.csv", "q_Curated_S_scores.csv"}));
  // The sizes must agree before the loop indexes both lists.
  ASSERT_EQ(paths->size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ((*paths)[i], destination() / names[i]);
  // The bundle's own order is not alphabetical, so a sorted copy is compared with the folder
  // listing.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names_in(destination()), sorted);
  // Both score files have the same position, row 1 and column 2, but the values differ: 1.5 here
  // and -2 in the curated file. Swapped branches would show.
  EXPECT_EQ(read(destination() / "q_S_scores.csv"), ",,1\n,,Amp\nrow,column,\n1,2,1.5\n");
  EXPECT_EQ(read(destination() / "q_Curated_S_scores.csv"), ",,1\n,,Amp\nrow,column,\n1,2,-2\n");
  EXPECT_EQ(names_in(project.root() / "exports"), std::vector<std::string>{"quorvane"});
}

TEST_F(LegacyBundle, ARerunNeedsReplacementAndLeavesNoStagingOrBackup) {
  ASSERT_TRUE(export_to(destination()));
  const auto refused = export_to(destination());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid configuration: The export folder is not empty. Choose another folder or enable replacement.");
  EXPECT_TRUE(leftovers().empty());

  // The edit marks the earlier file, so the check below can tell a replaced file from one left in
  // place.
  project.scratch.write("project/exports/quorvane/q.csv", "edited");
  const auto replaced = export_to(destination(), true);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_NE(read(destination() / "q.csv"), "edited");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(names_in(project.root() / "exports"), std::vector<std::string>{"quorvane"});
}

TEST_F(LegacyBundle, AFailedFinalRenameLeavesTheEarlierExportUnchanged) {
  ASSERT_TRUE(export_to(destination()));
  // A rerun over unchanged data could write the same bytes; this text proves that the file found
  // afterwards is the earlier one.
  project.scratch.write("project/exports/quorvane/q.csv", "earlier");
  // The staging folder is looked up inside the callback because its name is not known before the
  // export runs.
  tarvix::testing::at_pause_point("export-moved-aside", [&](const fs::path&) {
    fs::rename(staging_folder(), project.scratch.path() / "moved-away");
  });
  const auto failed = export_to(destination(), true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "I/O error at " + destination().string() +
                                         ": No such file or directory; the new export was not published: " +
                                         destination().string() + " is as it was");
  EXPECT_EQ(read(destination() / "q.csv"), "earlier");
  EXPECT_EQ(names_in(destination()).size(), 6u);
  // The folder moved away no longer has the staging prefix, so this checks the other names: the
  // backup went back to the destination and no second staging folder was made.
  EXPECT_TRUE(leftovers().empty());
}

// The destination's parent exchanged for a link into the project's exports while the bundle writes:
// every file is still written beneath the staging folder made at the start, so nothing lands in the
// project and the published bundle is whole.
TEST_F(LegacyBundle, EveryFileIsWrittenBeneathTheStagingFolderHeldEvenWhenItsPathIsSwapped) {
  const fs::path parent = project.scratch.path() / "out";
  const fs::path moved = project.scratch.path() / "out-moved";
  fs::create_directories(parent);
  bool swapped = false;
  // Swaps the parent at the first "rename" call whose path contains a staging or backup folder,
  // when the bundle is already being written. `swapped` limits this to one time: `parent` is a
  // link afterwards, and renaming it onto the existing `moved` folder would throw.
  platform::set_door_call_pause_for_testing([&](std::string_view call, const std::string& path) {
    if (swapped || call != "rename" || path.find("/.tarvix-export-") == std::string::npos) return;
    swapped = true;
    fs::rename(parent, moved);
    fs::create_directory_symlink(project.root() / "exports", parent);
  });
  const auto paths = export_to(parent / "quorvane");
  platform::set_door_call_pause_for_testing({});
  // Without this check the test would also pass if the callback had not met a matching call.
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_TRUE(leftovers().empty());
  // Five of the six file names contain "q_", so a file that followed the link into the project
  // would be found here.
  for (const auto& entry : fs::recursive_directory_iterator(project.root()))
    EXPECT_EQ(entry.path().string().find("q_"), std::string::npos) << entry.path();
  // The bundle is complete in the folder that was the parent when the export began, now under its
  // new name.
  EXPECT_EQ(names_in(moved / "quorvane").size(), 6u);
}

TEST_F(LegacyBundle, RefusesABadPrefixBeforeWritingAnything) {
  // Covers empty and blank prefixes, the two dot names, both separators and control characters: a
  // tab, 0x7F and U+0085, which is two bytes in UTF-8. The last entry is not valid UTF-8.
  for (const char* prefix : {"", " \t ", ".", "..", "a/b", "a\\b", "a\tb", "x\xc2\x85", "\x7f", "bad\xff"}) {
    const auto refused = export_to(destination(), false, prefix);
    ASSERT_FALSE(refused) << prefix;
    EXPECT_EQ(refused.error().message(),
              "invalid configuration: export prefix must be a nonempty filename prefix without path separators")
        << prefix;
  }
  EXPECT_FALSE(fs::exists(project.root() / "exports"));
  int count = 0;
  for (const char* prefix : {"a b", " lead", "a.b"}) {
    // Each accepted prefix gets its own folder; a second bundle in the same one would be refused,
    // as replacement is off.
    const fs::path outside = project.scratch.path() / ("out" + std::to_string(count++));
    const auto paths = export_to(outside, false, prefix);
    ASSERT_TRUE(paths) << prefix << ": " << paths.error().message();
    // The ending is appended to the prefix as it stands: "a.b" gives "a.b.csv", and the leading
    // space of " lead" is kept.
    EXPECT_EQ(paths->front(), outside / (std::string(prefix) + ".csv"));
  }
}

// Shared by the next two tests, which meet the same refusal inside and outside the project.
const std::string dot_dot = "invalid configuration: export paths must not contain '..'";

TEST_F(LegacyBundle, RefusesAFolderOfTheProjectOutsideExportsBeforeStaging) {
  const std::string outside_exports = "invalid configuration: export outside the project or inside its exports/ directory";
  const struct {
    fs::path output;
    std::string message;
  } cases[] = {
      {project.root() / "exports", outside_exports},
      {project.root() / "exports/", outside_exports},
      {project.root() / "scores", outside_exports},
      {project.root(), outside_exports},
      {project.root() / "exports/../q", dot_dot},
      {"", "serialization error: cannot make an empty path absolute"},
  };
  // Replacement is on, so a refusal of an existing folder such as the project root comes from its
  // location and not from its being full.
  for (const auto& c : cases) {
    const auto refused = export_to(c.output, true);
    ASSERT_FALSE(refused) << c.output;
    EXPECT_EQ(refused.error().message(), c.message) << c.output;
  }
  EXPECT_TRUE(leftovers().empty());
}

// ".." is refused as by every other export, never folded as text: through a link, the shell's ".."
// and the folded text name two different folders, and neither is written to.
TEST_F(LegacyBundle, RefusesADestinationThatClimbs) {
  fs::create_directories(project.scratch.path() / "elsewhere/deep");
  fs::create_directory_symlink(project.scratch.path() / "elsewhere/deep", project.scratch.path() / "link");
  // Three forms: ".." after a link, after a folder that does not exist, and at the start of a
  // relative path.
  for (const fs::path& output : {project.scratch.path() / "link/../out", project.scratch.path() / "new/../out",
                                 fs::path("..") / "out"}) {
    const auto refused = export_to(output, true);
    ASSERT_FALSE(refused) << output;
    EXPECT_EQ(refused.error().message(), dot_dot) << output;
  }
  // For "link/../out" the folded text names the first folder, while the file system, following the
  // link to "elsewhere/deep", would reach the second.
  EXPECT_FALSE(fs::exists(project.scratch.path() / "out"));
  EXPECT_FALSE(fs::exists(project.scratch.path() / "elsewhere/out"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(LegacyBundle, NeedsCurrentScoresAndStagesNothingWithout) {
  // The score table is changed after its stage was committed, so the stage no longer counts as
  // current.
  project.scratch.write("project/scores/original-coordinate-scores.tarvixt", "changed");
  const auto refused = export_to(destination());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid configuration: score must be complete and current before exporting");
  EXPECT_FALSE(fs::exists(project.root() / "exports"));
}

// The score tables are read beside the dataset files: whatever fails, the error is the first in the
// order of the files, and neither the destination nor anything staged for it is left.
TEST_F(LegacyBundle, AFailureIsTheFirstInTheOrderOfTheFilesAndLeavesNothingStaged) {
  // Both cases have the duplicate curated score. The second adds a fault in a dataset file, which
  // comes earlier in the bundle, so its error must win even if the scores are read first.
  const struct {
    const char* name;
    bool curated_plate_not_imported;
    std::string error;
  } cases[] = {
      {"the curated scores", false, "serialization error: duplicate coordinate score"},
      {"a dataset file before the curated scores", true,
       "invalid configuration: curated plate identities do not match the imported dataset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The records differ per case and must be written before the commit, so each case builds its
    // own project.
    QuorvaneProject fresh;
    core::PositionScore score;
    score.condition = "Amp";
    score.source_plate = "1";
    score.coordinate = {1, 2};
    // The same score twice gives two entries for one condition, plate and position, which the
    // reader rejects as a duplicate.
    fresh.write_scores(Branch::curated, std::vector{score, score});
    if (c.curated_plate_not_imported)
      fresh.write_normalized(Branch::curated, testing_support::legacy_data(
                                                  {testing_support::legacy_plate("Tet", std::nullopt, "1", "R1", {1.0, 2.0})}));
    // Committing after the writes makes the stages current over the faulty records. Otherwise the
    // export would stop at the check for current scores and not reach the fault.
    fresh.commit_all();
    const fs::path output = fresh.root() / "exports/quorvane";
    const auto refused = export_legacy_bundle(tarvix::testing::opened_root(fresh.root()), output, "q", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.error + "; the new export was not published: " + output.string() + " is as it was");
    EXPECT_FALSE(fs::exists(output));
    // Searches this project's own scratch folder; leftovers() looks at the fixture's project.
    for (const auto& entry : fs::recursive_directory_iterator(fresh.scratch.path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tarvix-export-")) << entry.path();
  }
}

}  // namespace
}  // namespace legacy_bundle_test
}  // namespace tarvix::project
