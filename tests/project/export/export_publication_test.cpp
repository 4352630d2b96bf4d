/*
 * Exercises the publication of a folder of files: the destination is classified, the files are
 * staged beside it, an earlier export is moved aside, the staged folder is renamed into place and
 * the backup is dropped. The fixture's publish_in runs that path over a scratch folder, with one
 * callback between staging and publishing and, through the pause point "export-moved-aside",
 * another between the two renames. Tests use these to disturb the folders midway, then compare
 * contents, error text and the names left beside the destination.
 */
#include "project/export/export_publication.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/door_testing.hpp"
#include "platform/export_folder_hold.hpp"
#include "project/export/export_destination.hpp"
#include "tests/support/pause_point.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace export_publication_test {
namespace {

namespace fs = std::filesystem;

// The complete set of names an export may hold here. A destination with a subset of them can be
// replaced; one other entry makes it unrelated.
const std::vector<std::string> kNames = {"q.csv", "q_S_scores.csv"};

using Folder = std::map<std::string, std::string>;  // file name to content

// Each test gets its own scratch folder, with "out" as the destination and staging and backup
// folders as its siblings.
class ExportPublication : public ::testing::Test {
 protected:
  // The pause callbacks capture locals of the test body by reference, so they must be gone before
  // another test publishes. Doing it here also covers a test that an ASSERT ended early.
  ~ExportPublication() override {
    platform::set_door_call_pause_for_testing({});
  }

  fs::path destination() const { return scratch.path() / "out"; }

  // Adds to the folder without clearing it, so entries under other names stay. Paths are made
  // relative because the scratch folder writes by relative path.
  void fill(const fs::path& folder, const Folder& files) const {
    fs::create_directories(folder);
    for (const auto& [name, content] : files) scratch.write(fs::relative(folder / name, scratch.path()), content);
  }
  // Returns a map, so comparisons ignore the order of the directory listing and report a missing,
  // extra or changed file alike. A folder that does not exist makes the iterator throw.
  Folder contents(const fs::path& folder) const {
    Folder files;
    for (const auto& entry : fs::directory_iterator(folder))
      files[entry.path().filename().string()] = scratch.read(fs::relative(entry.path(), scratch.path()));
    return files;
  }
  // The names beside the destination, which a publication must leave as it found them.
  std::vector<std::string> siblings() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch.path())) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order; sorting lets tests compare against a literal list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Stages `files` in a staging folder made in `parent` and publishes it as "out"; `meanwhile` runs
  // once the files are staged. A failure is worded as every command words it.
  Result<void> publish_in(const platform::OpenFolder& parent, const Folder& files, bool replace = true,
                          const std::function<void(const fs::path& staging)>& meanwhile = {}) const {
    auto staged = StagedExport::make(parent, plan_publication("out", kNames));
    if (!staged) return std::unexpected(staged.error());
    // The plan holds the staging name relative to the parent, so it is joined to the parent's path
    // before the test writes there.
    const fs::path staging = parent.path() / staged->plan().staging;
    fill(staging, files);
    if (meanwhile) meanwhile(staging);
    // Publishing consumes the staged export, so `staged` must not be used afterwards. The parent's
    // path is joined with "out" to name the destination in the error, which works for a parent
    // other than the scratch folder too.
    if (auto published = publish_export_directory(*std::move(staged), replace); !published)
      return std::unexpected(said_with_publication(published.error(), parent.path() / "out"));
    return {};
  }
  // The ordinary case: the parent is the scratch folder itself, opened afresh for each
  // publication. Tests that need a parent already held call publish_in directly.
  Result<void> publish(const Folder& files, bool replace = true,
                       const std::function<void(const fs::path& staging)>& meanwhile = {}) const {
    const auto parent = platform::OpenFolder::open(scratch.path());
    EXPECT_TRUE(parent);
    return publish_in(*parent, files, replace, meanwhile);
  }

  tarvix::testing::ScratchDir scratch;
  // Both sets use the same names with different contents, so a comparison tells which export is in
  // place and a mixture of the two matches neither.
  const Folder earlier{{"q.csv", "old data"}, {"q_S_scores.csv", "old scores"}};
  const Folder later{{"q.csv", "new data"}, {"q_S_scores.csv", "new scores"}};
};

TEST_F(ExportPublication, ClassifiesTheDestinationOrRefusesIt) {
  const std::string unrelated =
      "invalid configuration: export directory contains unrelated files; choose another directory: " +
      destination().string();
  const std::string not_empty =
      "invalid configuration: The export folder is not empty. Choose another folder or enable replacement.";
  const std::string not_folder = "invalid configuration: export destination must be a directory, not a file or symlink";
  // A case with a `state` must be accepted with that state; one with nullopt must be refused with
  // `message`.
  const struct {
    const char* name;
    std::function<void()> make;
    bool replace;
    std::optional<ExportDestinationState> state;
    std::string message;
  } cases[] = {
      {"absent", [] {}, false, ExportDestinationState::Absent, ""},
      {"empty folder", [&] { fs::create_directory(destination()); }, false, ExportDestinationState::Empty, ""},
      {"earlier export", [&] { fill(destination(), earlier); }, true, ExportDestinationState::Replaceable, ""},
      {"one expected file", [&] { fill(destination(), {{"q.csv", ""}}); }, true, ExportDestinationState::Replaceable, ""},
      {"earlier export, no replacement", [&] { fill(destination(), earlier); }, false, std::nullopt, not_empty},
      {"unrelated file, no replacement", [&] { fill(destination(), {{"x", ""}}); }, false, std::nullopt, not_empty},
      {"hidden extra file", [&] { fill(destination(), {{"q.csv", ""}, {".keep", ""}}); }, true, std::nullopt, unrelated},
      {"name in other case", [&] { fill(destination(), {{"Q.csv", ""}}); }, true, std::nullopt, unrelated},
      {"subfolder of an expected name", [&] { fs::create_directories(destination() / "q.csv"); }, true, std::nullopt,
       unrelated},
      {"link of an expected name",
       [&] {
         // The link's target does not exist. An expected name is not enough: the entry is refused
         // for being a link, as the subfolder above is for being a folder.
         fs::create_directory(destination());
         fs::create_symlink(scratch.path() / "elsewhere", destination() / "q.csv");
       },
       true, std::nullopt, unrelated},
      {"file", [&] { scratch.write("out", "x"); }, true, std::nullopt, not_folder},
      {"link to a folder",
       [&] {
         // The target holds a replaceable export, so the refusal can come from nothing but the
         // link at the destination.
         fill(scratch.path() / "real", earlier);
         fs::create_directory_symlink(scratch.path() / "real", destination());
       },
       true, std::nullopt, not_folder},
  };
  for (const auto& c : cases) {
    // For a link, remove_all deletes the link and not its target, so "real" has to be removed
    // separately or the last case's files would outlive it.
    fs::remove_all(destination());
    fs::remove_all(scratch.path() / "real");
    c.make();
    const auto state = inspect_export_destination(platform::Location::outside(destination()), kNames, c.replace);
    if (c.state) {
      ASSERT_TRUE(state) << c.name << ": " << state.error().message();
      EXPECT_EQ(*state, *c.state) << c.name;
    } else {
      ASSERT_FALSE(state) << c.name;
      EXPECT_EQ(state.error().message(), c.message) << c.name;
    }
  }
}

TEST_F(ExportPublication, TheStagedFolderBecomesAMissingOrEmptyDestination) {
  // Replacement is off in both rounds: neither a missing nor an empty folder counts as something
  // to replace.
  for (const bool make_empty : {false, true}) {
    fs::remove_all(destination());
    if (make_empty) fs::create_directory(destination());
    ASSERT_TRUE(publish(later, false)) << make_empty;
    EXPECT_EQ(contents(destination()), later);
    // The staging folder was renamed into place and not copied, so no second folder remains beside
    // "out".
    EXPECT_EQ(siblings(), std::vector<std::string>{"out"});
  }
}

TEST_F(ExportPublication, ReplacesAnEarlierExportAndKeepsNoBackup) {
  fill(destination(), earlier);
  ASSERT_TRUE(publish(later));
  EXPECT_EQ(contents(destination()), later);
  EXPECT_EQ(siblings(), std::vector<std::string>{"out"});
}

// A refused publication removes the files it staged, by their names, and its staging folder only when
// nothing else is in it: a file someone dropped into it meanwhile stays, with the folder.
TEST_F(ExportPublication, ARefusedPublicationRemovesOnlyWhatItStaged) {
  // One expected name and one unrelated one, with replacement on by default: "notes.txt" alone
  // causes the refusal, and "q.csv" must survive with its old content.
  const Folder mine{{"q.csv", "old"}, {"notes.txt", "mine"}};
  fill(destination(), mine);
  const auto published = publish(later);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message(),
            "invalid configuration: export directory contains unrelated files; choose another directory: " +
                destination().string());
  EXPECT_EQ(contents(destination()), mine);
  EXPECT_EQ(siblings(), std::vector<std::string>{"out"});

  // The destination still holds `mine`, so this publication is refused as well. The callback
  // records the staging path, which the test needs after the call has returned, and adds a file
  // the export did not stage.
  fs::path staging;
  ASSERT_FALSE(publish(later, true, [&](const fs::path& folder) {
    staging = folder;
    scratch.write(fs::relative(folder / "dropped.txt", scratch.path()), "someone's");
  }));
  EXPECT_EQ(contents(staging), (Folder{{"dropped.txt", "someone's"}}));
  EXPECT_EQ(contents(destination()), mine);
}

// The parent folder is renamed and another put in its place while a publication holds it: the
// publication goes on in the folder it holds, and the folder now at the parent's path stays empty.
TEST_F(ExportPublication, APublicationWritesIntoTheParentFolderItHoldsWhenItsPathIsReplaced) {
  const fs::path parent = scratch.path() / "parent";
  const fs::path moved = scratch.path() / "moved";
  fill(parent / "out", earlier);
  // The hold is taken before the swap, and its open folder is passed to publish_in; publish would
  // open the scratch folder instead.
  const auto held = platform::HeldExportFolder::hold(parent);
  ASSERT_TRUE(held) << held.error().message();
  // At this point the earlier export is already aside and the final rename is still to come, so
  // both the rename into place and the removal of the backup happen after the parent's path has
  // changed.
  tarvix::testing::at_pause_point("export-moved-aside", [&](const fs::path&) {
    fs::rename(parent, moved);
    fs::create_directory(parent);
  });
  const auto published = publish_in(held->folder(), later);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(contents(moved / "out"), later);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(moved)) left.push_back(entry.path().filename().string());
  // No staging or backup folder is left in the moved parent, so the cleanup also worked through
  // the held folder.
  EXPECT_EQ(left, std::vector<std::string>{"out"});
  EXPECT_TRUE(fs::is_empty(parent));
}

TEST_F(ExportPublication, AFailedFinalRenameRestoresTheEarlierExport) {
  fill(destination(), earlier);
  // The staged folder vanishes before it can be renamed into place.
  fs::path staging;
  // `staging` is still empty when this callback is registered. The `meanwhile` callback below
  // fills it once the files are staged, which is before the pause point is reached.
  tarvix::testing::at_pause_point("export-moved-aside", [&](const fs::path&) {
    fs::rename(staging, scratch.path() / "moved-away");
  });
  const auto published = publish(later, true, [&](const fs::path& folder) { staging = folder; });
  ASSERT_FALSE(published);
  // The first part is the failed rename of the missing staging folder; the rest tells the user
  // that the earlier export was put back.
  EXPECT_EQ(published.error().message(), "I/O error at " + destination().string() +
                                         ": No such file or directory; the new export was not published: " +
                                         destination().string() + " is as it was");
  EXPECT_EQ(contents(destination()), earlier);
  // The run emptied the folder it made, wherever it went, and never touched a name it did not make.
  EXPECT_EQ(siblings(), (std::vector<std::string>{"moved-away", "out"}));
  // The staged files were removed although their folder now has another name, so the cleanup does
  // not depend on the staging path. The folder itself remains, empty.
  EXPECT_TRUE(fs::is_empty(scratch.path() / "moved-away"));
}

TEST_F(ExportPublication, AnEntryThatAppearedInTheEarlierExportStopsThePublication) {
  fill(destination(), earlier);
  fs::path previous_seen;
  // `previous` is where the earlier export lies while it is aside. The file arrives after the
  // destination passed its first inspection, so a second look at the moved folder is what finds
  // it.
  tarvix::testing::at_pause_point("export-moved-aside", [&](const fs::path& previous) {
    previous_seen = previous;
    scratch.write(fs::relative(previous / "late.txt", scratch.path()), "late");
  });
  const auto published = publish(later);
  ASSERT_FALSE(published);
  // The message names the folder aside, where the entry was found, and then the destination, to
  // which the export has returned.
  EXPECT_EQ(published.error().message(),
            "invalid configuration: export directory contains unrelated files; choose another directory: " +
                previous_seen.string() + "; the new export was not published: " + destination().string() +
                " is as it was");
  // The whole folder is renamed back, so the late file comes back with the earlier export and is
  // not lost with a backup.
  Folder expected = earlier;
  expected["late.txt"] = "late";
  EXPECT_EQ(contents(destination()), expected);
  EXPECT_EQ(siblings(), std::vector<std::string>{"out"});
}

// A folder someone put at the destination while the earlier export was aside stays as it is: the
// earlier export cannot go back, and the message names where it is kept.
TEST_F(ExportPublication, WhenTheRestoreFailsTooTheBackupIsKeptAndNamed) {
  fill(destination(), earlier);
  fs::path previous_seen;
  // The folder created here blocks two renames in turn: the staged export into place, then the
  // earlier export back to it. That is why the expected message says "File exists" twice.
  tarvix::testing::at_pause_point("export-moved-aside", [&](const fs::path& previous) {
    previous_seen = previous;
    fill(destination(), {{"intruder", "x"}});
  });
  const auto published = publish(later);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message(),
            "invalid configuration: export publication failed (I/O error at " + destination().string() +
                ": File exists); restoration failed (File exists); previous files are preserved in " +
                previous_seen.string());
  // The earlier export lies one level inside the backup folder: scratch, then
  // ".tarvix-export-backup-" with a suffix, then the export. Hence the two parent_path steps, and
  // the backup folder's own name in the list of siblings.
  EXPECT_EQ(previous_seen.parent_path().parent_path(), scratch.path());
  EXPECT_TRUE(previous_seen.parent_path().filename().string().starts_with(".tarvix-export-backup-"));
  EXPECT_EQ(contents(previous_seen), earlier);
  EXPECT_EQ(contents(destination()), (Folder{{"intruder", "x"}}));
  // The backup folder sorts first because '.' comes before 'o'. The staging folder is gone even
  // though the backup is kept.
  EXPECT_EQ(siblings(), (std::vector<std::string>{previous_seen.parent_path().filename().string(), "out"}));
}

}  // namespace
}  // namespace export_publication_test
}  // namespace tarvix::project
