#include "project/export/export_publication.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "project/export/publication_test_seam.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace export_publication_test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kNames = {"q.csv", "q_S_scores.csv"};

using Folder = std::map<std::string, std::string>;  // file name to content

class ExportPublication : public ::testing::Test {
 protected:
  ~ExportPublication() override {
    set_publication_pause_for_testing({});
    set_backup_removal_pause_for_testing({});
  }

  fs::path destination() const { return scratch.path() / "out"; }

  void fill(const fs::path& folder, const Folder& files) const {
    fs::create_directories(folder);
    for (const auto& [name, content] : files) scratch.write(fs::relative(folder / name, scratch.path()), content);
  }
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
    std::sort(names.begin(), names.end());
    return names;
  }
  platform::TemporaryFolder staged(const Folder& files) const {
    auto folder = platform::TemporaryFolder::create(scratch.path(), ".tarvix-export-");
    EXPECT_TRUE(folder) << folder.error().message();
    fill(folder->path(), files);
    return *std::move(folder);
  }
  Result<void> publish(const Folder& files, bool replace = true) const {
    return publish_export_directory(staged(files), destination(), kNames, replace);
  }

  tarvix::testing::ScratchDir scratch;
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
         fs::create_directory(destination());
         fs::create_symlink(scratch.path() / "elsewhere", destination() / "q.csv");
       },
       true, std::nullopt, unrelated},
      {"file", [&] { scratch.write("out", "x"); }, true, std::nullopt, not_folder},
      {"link to a folder",
       [&] {
         fill(scratch.path() / "real", earlier);
         fs::create_directory_symlink(scratch.path() / "real", destination());
       },
       true, std::nullopt, not_folder},
  };
  for (const auto& c : cases) {
    fs::remove_all(destination());
    fs::remove_all(scratch.path() / "real");
    c.make();
    const auto state = inspect_export_destination(destination(), kNames, c.replace);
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
  for (const bool make_empty : {false, true}) {
    fs::remove_all(destination());
    if (make_empty) fs::create_directory(destination());
    ASSERT_TRUE(publish(later, false)) << make_empty;
    EXPECT_EQ(contents(destination()), later);
    EXPECT_EQ(siblings(), std::vector<std::string>{"out"});
  }
}

TEST_F(ExportPublication, ReplacesAnEarlierExportAndKeepsNoBackup) {
  fill(destination(), earlier);
  ASSERT_TRUE(publish(later));
  EXPECT_EQ(contents(destination()), later);
  EXPECT_EQ(siblings(), std::vector<std::string>{"out"});
}

TEST_F(ExportPublication, RefusesAnUnrelatedDestinationAndLeavesItAlone) {
  const Folder mine{{"q.csv", "old"}, {"notes.txt", "mine"}};
  fill(destination(), mine);
  const auto published = publish(later);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message(),
            "invalid configuration: export directory contains unrelated files; choose another directory: " +
                destination().string());
  EXPECT_EQ(contents(destination()), mine);
  EXPECT_EQ(siblings(), std::vector<std::string>{"out"});
}

TEST_F(ExportPublication, AFailedFinalRenameRestoresTheEarlierExport) {
  fill(destination(), earlier);
  // The staged folder vanishes before it can be renamed into place.
  set_publication_pause_for_testing([&](const fs::path& staged, const fs::path&) {
    fs::rename(staged, scratch.path() / "moved-away");
  });
  const auto published = publish(later);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message(), "I/O error at " + destination().string() + ": No such file or directory");
  EXPECT_EQ(contents(destination()), earlier);
  EXPECT_EQ(siblings(), (std::vector<std::string>{"moved-away", "out"}));
}

TEST_F(ExportPublication, AnEntryThatAppearedInTheEarlierExportStopsThePublication) {
  fill(destination(), earlier);
  fs::path previous_seen;
  set_publication_pause_for_testing([&](const fs::path&, const fs::path& previous) {
    previous_seen = previous;
    scratch.write(fs::relative(previous / "late.txt", scratch.path()), "late");
  });
  const auto published = publish(later);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message(),
            "invalid configuration: export directory contains unrelated files; choose another directory: " +
                previous_seen.string());
  Folder expected = earlier;
  expected["late.txt"] = "late";
  EXPECT_EQ(contents(destination()), expected);
  EXPECT_EQ(siblings(), std::vector<std::string>{"out"});
}

TEST_F(ExportPublication, WhenTheRestoreFailsTooTheBackupIsKeptAndNamed) {
  fill(destination(), earlier);
  fs::path previous_seen;
  set_publication_pause_for_testing([&](const fs::path&, const fs::path& previous) {
    previous_seen = previous;
    fill(destination(), {{"intruder", "x"}});
  });
  const auto published = publish(later);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message(),
            "invalid configuration: export publication failed (I/O error at " + destination().string() +
                ": File exists); restoration failed (File exists); previous files are preserved in " +
                previous_seen.string());
  EXPECT_EQ(previous_seen.parent_path().parent_path(), scratch.path());
  EXPECT_TRUE(previous_seen.parent_path().filename().string().starts_with(".tarvix-export-backup-"));
  EXPECT_EQ(contents(previous_seen), earlier);
}

// Death tests run before every other test, while the process has a single thread to fork.
using ExportPublicationDeathTest = ExportPublication;

TEST_F(ExportPublicationDeathTest, AnInterruptedPublicationIsRestoredToItsOwnDestinationOnly) {
  fill(destination(), earlier);
  EXPECT_EXIT(
      {
        set_publication_pause_for_testing([](const fs::path&, const fs::path&) { ::raise(SIGKILL); });
        (void)publish(later);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  // The kill came between the two renames: the earlier export waits in its backup folder.
  ASSERT_FALSE(fs::exists(destination()));
  fs::path backup;
  for (const auto& entry : fs::directory_iterator(scratch.path()))
    if (entry.path().filename().string().starts_with(".tarvix-export-backup-")) backup = entry.path();
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(contents(backup / "previous"), earlier);

  // Another destination beside it is not the one the backup came from.
  const auto other = restore_interrupted_export(scratch.path() / "other");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_FALSE(*other);

  const auto restored = restore_interrupted_export(destination());
  ASSERT_TRUE(restored) << restored.error().message();
  ASSERT_TRUE(*restored);
  EXPECT_EQ(**restored, "restored the previous export from " + (backup / "previous").string() + " to " +
                            destination().string() + " after an interrupted publication");
  EXPECT_EQ(contents(destination()), earlier);
  EXPECT_FALSE(fs::exists(backup));

  // With the destination in place there is nothing to restore.
  const auto again = restore_interrupted_export(destination());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(ExportPublicationDeathTest, ABackupWhoseRemovalWasKilledIsRemovedAndNeverRestored) {
  fill(destination(), earlier);
  EXPECT_EXIT(
      {
        // The removal had got as far as one file of the earlier export when the process was killed.
        set_backup_removal_pause_for_testing([](const fs::path& backup) {
          fs::remove(backup / "previous/q.csv");
          ::raise(SIGKILL);
        });
        (void)publish(later);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(contents(destination()), later);
  fs::path backup;
  for (const auto& entry : fs::directory_iterator(scratch.path()))
    if (entry.path().filename().string().starts_with(".tarvix-export-backup-")) backup = entry.path();
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(contents(backup / "previous"), (Folder{{"q_S_scores.csv", "old scores"}}));

  // The user removes the published export: the partial backup is not put in its place.
  fs::remove_all(destination());
  const auto restored = restore_interrupted_export(destination());
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_FALSE(*restored);
  EXPECT_FALSE(fs::exists(destination()));

  // Only the next export of that destination takes it away.
  EXPECT_EQ(remove_completed_export_backups(scratch.path() / "other"), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(backup));
  EXPECT_EQ(remove_completed_export_backups(destination()),
            std::vector<std::string>{"removed " + backup.string() + ", left behind by an interrupted export"});
  EXPECT_EQ(siblings(), std::vector<std::string>{});
  ASSERT_TRUE(publish(later, false));
  EXPECT_EQ(contents(destination()), later);
}

}  // namespace
}  // namespace export_publication_test
}  // namespace tarvix::project
