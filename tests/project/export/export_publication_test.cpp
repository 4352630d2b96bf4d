#include "project/export/export_publication.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/door_testing.hpp"
#include "platform/export_folder_hold.hpp"
#include "project/export/export_backups.hpp"
#include "project/export/export_destination.hpp"
#include "project/export/interrupted_publication_notes.hpp"
#include "tests/support/pause_point.hpp"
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
    platform::set_door_call_pause_for_testing({});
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
    auto folder = platform::TemporaryFolder::create(platform::Location::outside(scratch.path()), ".tarvix-export-");
    EXPECT_TRUE(folder) << folder.error().message();
    fill(folder->path().shown(), files);
    return *std::move(folder);
  }
  Result<void> publish(const Folder& files, bool replace = true) const {
    return publish_export_directory(staged(files), platform::Location::outside(destination()), kNames, replace);
  }

  // Publishes `later` over `earlier` in a child that `arm` makes kill itself part way.
  void publish_killed(const std::function<void()>& arm) {
    fill(destination(), earlier);
    EXPECT_EXIT(
        {
          arm();
          (void)publish(later);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
  }
  static void kill_between_renames() {
    tarvix::testing::at_pause_point("export-moved-aside", [](const fs::path&) { ::raise(SIGKILL); });
  }

  // What settling the backups beside `destination` said; it must succeed.
  static std::vector<std::string> settled(const fs::path& destination) {
    std::vector<std::string> warnings;
    const auto done = settle_export_backups(platform::Location::outside(destination), warnings);
    EXPECT_TRUE(done) << done.error().message();
    return warnings;
  }
  // The entry beside the destination whose name starts with `prefix` (and not with `unless`).
  fs::path sibling(const std::string& prefix, const std::string& unless = "\n") const {
    for (const auto& entry : fs::directory_iterator(scratch.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix) && !name.starts_with(unless)) return entry.path();
    }
    return {};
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

// The parent folder is renamed and another put in its place while a publication holds it: the
// publication goes on in the folder it holds, and the folder now at the parent's path stays empty.
TEST_F(ExportPublication, APublicationWritesIntoTheParentFolderItHoldsWhenItsPathIsReplaced) {
  const fs::path parent = scratch.path() / "parent";
  const fs::path moved = scratch.path() / "moved";
  fill(parent / "out", earlier);
  const auto held = platform::HeldExportFolder::hold(parent);
  ASSERT_TRUE(held) << held.error().message();
  auto staging = platform::TemporaryFolder::create(held->folder(), ".tarvix-export-");
  ASSERT_TRUE(staging) << staging.error().message();
  fill(staging->path().shown(), later);
  tarvix::testing::at_pause_point("export-moved-aside", [&](const fs::path&) {
    fs::rename(parent, moved);
    fs::create_directory(parent);
  });
  const auto published = publish_export_directory(*std::move(staging), held->folder() / "out", kNames, true);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(contents(moved / "out"), later);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(moved)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"out"});
  EXPECT_TRUE(fs::is_empty(parent));
}

TEST_F(ExportPublication, AFailedFinalRenameRestoresTheEarlierExport) {
  fill(destination(), earlier);
  // The staged folder vanishes before it can be renamed into place.
  tarvix::testing::at_pause_point("export-moved-aside", [&](const fs::path&) {
    fs::rename(sibling(".tarvix-export-", ".tarvix-export-backup-"), scratch.path() / "moved-away");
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
  tarvix::testing::at_pause_point("export-moved-aside", [&](const fs::path& previous) {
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
  EXPECT_EQ(previous_seen.parent_path().parent_path(), scratch.path());
  EXPECT_TRUE(previous_seen.parent_path().filename().string().starts_with(".tarvix-export-backup-"));
  EXPECT_EQ(contents(previous_seen), earlier);
  // The message called it preserved: a complete export of the same files in the destination does not
  // make it garbage.
  platform::set_door_call_pause_for_testing({});
  fs::remove_all(destination());
  fill(destination(), later);
  EXPECT_EQ(settled(destination()), std::vector<std::string>{});
  EXPECT_EQ(contents(previous_seen), earlier);
}

// The same double failure, and the backup's record cannot be rewritten either: the backup the
// message calls preserved still holds its staging folder, so no settling judges it garbage.
TEST_F(ExportPublication, ABackupCalledPreservedStaysWhenItsRecordCannotBeRewritten) {
  fill(destination(), earlier);
  fs::path previous_seen;
  // Once the earlier export is moved aside, an intruder takes the destination, and every rename of a
  // temporary file in the backup folder finds its file gone.
  platform::set_door_call_pause_for_testing([&](std::string_view call, const std::string& path) {
    if (call == "export-moved-aside") {
      previous_seen = path;
      fill(destination(), {{"intruder", "x"}});
    } else if (call == "rename" && !previous_seen.empty() &&
               path.starts_with((previous_seen.parent_path() / ".tmp").string())) {
      fs::remove(path);
    }
  });
  const auto published = publish(later);
  ASSERT_FALSE(published);
  EXPECT_TRUE(published.error().message().ends_with("previous files are preserved in " + previous_seen.string()));
  platform::set_door_call_pause_for_testing({});
  fs::remove_all(destination());
  fs::create_directory(destination());
  fill(destination(), {{"q.csv", "other"}});
  (void)settled(destination());
  EXPECT_EQ(contents(previous_seen), earlier);
}

// Death tests run before every other test, while the process has a single thread to fork.
using ExportPublicationDeathTest = ExportPublication;

TEST_F(ExportPublicationDeathTest, AnInterruptedPublicationIsRestoredToItsOwnDestinationOnly) {
  publish_killed(kill_between_renames);
  // The kill came between the two renames: the earlier export waits in its backup folder, the new one
  // in the staging folder.
  ASSERT_FALSE(fs::exists(destination()));
  const fs::path backup = sibling(".tarvix-export-backup-");
  const fs::path staging = sibling(".tarvix-export-", ".tarvix-export-backup-");
  ASSERT_FALSE(backup.empty());
  ASSERT_FALSE(staging.empty());
  EXPECT_EQ(contents(backup / "previous"), earlier);
  EXPECT_EQ(contents(staging), later);
  EXPECT_EQ(interrupted_publication_notes(platform::Location::outside(scratch.path())),
            std::vector<std::string>{"the publication of " + destination().string() +
                                     " was interrupted: the previous export is preserved in " +
                                     (backup / "previous").string() +
                                     "; run `tarvix big repair` on this project to put it back"});

  // Another destination beside it is not the one the backup came from.
  EXPECT_EQ(settled(scratch.path() / "other"), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(backup / "previous"));

  EXPECT_EQ(settled(destination()), (std::vector<std::string>{
                           "restored the previous export from " + (backup / "previous").string() + " to " +
                               destination().string() + " after an interrupted publication",
                           "removed " + staging.string() + ", left behind by an interrupted export"}));
  EXPECT_EQ(contents(destination()), earlier);
  EXPECT_EQ(siblings(), std::vector<std::string>{"out"});
  EXPECT_EQ(interrupted_publication_notes(platform::Location::outside(scratch.path())), std::vector<std::string>{});

  // With the destination in place there is nothing to restore.
  EXPECT_EQ(settled(destination()), std::vector<std::string>{});
}

// Once a note called the earlier export preserved, no later judge takes its backup for garbage, not
// even when a complete export of the same files takes the destination; it goes back only into a
// missing one.
TEST_F(ExportPublicationDeathTest, ABackupANoteCalledPreservedIsNeverGarbage) {
  publish_killed(kill_between_renames);
  const fs::path backup = sibling(".tarvix-export-backup-");
  ASSERT_EQ(interrupted_publication_notes(platform::Location::outside(scratch.path())).size(), 1u);
  fill(destination(), later);
  EXPECT_EQ(settled(destination()), std::vector<std::string>{});
  EXPECT_EQ(contents(backup / "previous"), earlier);

  fs::remove_all(destination());
  const std::vector<std::string> warnings = settled(destination());
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.front(), "restored the previous export from " + (backup / "previous").string() + " to " +
                                  destination().string() + " after an interrupted publication");
  EXPECT_EQ(contents(destination()), earlier);
}

// A backup a finished publication left behind, in each way it can be left, is garbage: never
// restored, even once the user removed the published export, and only the next export of that
// destination (or a repair) takes it away, naming it.
TEST_F(ExportPublicationDeathTest, WhatAFinishedPublicationLeftIsRemovedAndNeverRestored) {
  const struct {
    const char* name;
    std::function<void()> arm;  // run in the child before it publishes
    Folder left_previous;
  } cases[] = {
      {"killed before the marking",
       [] {
         platform::set_door_call_pause_for_testing([](std::string_view call, const std::string& path) {
           if (call == "rename" && path.ends_with("/destination")) ::raise(SIGKILL);
         });
       },
       Folder{{"q.csv", "old data"}, {"q_S_scores.csv", "old scores"}}},
      {"killed while removing, after the marking",
       [] {
         tarvix::testing::at_pause_point("export-backup-removal", [](const fs::path& backup) {
           fs::remove(backup / "previous/q.csv");
           ::raise(SIGKILL);
         });
       },
       Folder{{"q_S_scores.csv", "old scores"}}},
      // The marking fails (its name is taken by a folder), and the removal that goes on is cut short.
      {"killed while removing, after a failed marking",
       [] {
         platform::set_door_call_pause_for_testing([](std::string_view point, const std::string& path) {
           if (point == "export-moved-aside") {
             fs::create_directories(fs::path(path).parent_path() / "published/taken");
           } else if (point == "export-backup-removal") {
             fs::remove(fs::path(path) / "previous/q.csv");
             ::raise(SIGKILL);
           }
         });
       },
       Folder{{"q_S_scores.csv", "old scores"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish_killed(c.arm);
    EXPECT_EQ(contents(destination()), later);
    const fs::path backup = sibling(".tarvix-export-backup-");
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(contents(backup / "previous"), c.left_previous);

    // The user removes the published export: the backup is not put in its place, nor named as waiting.
    fs::remove_all(destination());
    EXPECT_EQ(interrupted_publication_notes(platform::Location::outside(scratch.path())), std::vector<std::string>{});
    EXPECT_EQ(settled(scratch.path() / "other"), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_EQ(settled(destination()),
              std::vector<std::string>{"removed " + backup.string() + ", left behind by an interrupted export"});
    EXPECT_EQ(siblings(), std::vector<std::string>{});
    ASSERT_TRUE(publish(later, false));
    EXPECT_EQ(contents(destination()), later);
    fs::remove_all(destination());
  }
}

// A publication cut short between its renames whose destination someone else filled since: with a
// complete newer export of the same files the backup is garbage; with anything else it is kept, and so
// is the staging folder that could still complete it.
TEST_F(ExportPublicationDeathTest, ABackupWhoseDestinationWasRefilledIsGarbageOnlyBesideANewerExport) {
  for (const bool newer_export : {true, false}) {
    publish_killed(kill_between_renames);
    const fs::path backup = sibling(".tarvix-export-backup-");
    const fs::path staging = sibling(".tarvix-export-", ".tarvix-export-backup-");
    const Folder refill = newer_export ? Folder{{"q.csv", "newer"}, {"q_S_scores.csv", "newer"}}
                                       : Folder{{"notes.txt", "mine"}};
    fill(destination(), refill);
    EXPECT_EQ(is_claimed_staging_folder(platform::Location::outside(staging)), !newer_export);
    const std::vector<std::string> warnings = settled(destination());
    EXPECT_EQ(contents(destination()), refill);
    if (newer_export) {
      EXPECT_EQ(warnings, (std::vector<std::string>{
                              "removed " + backup.string() + ", left behind by an interrupted export",
                              "removed " + staging.string() + ", left behind by an interrupted export"}));
      EXPECT_EQ(siblings(), std::vector<std::string>{"out"});
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{});
      EXPECT_EQ(contents(backup / "previous"), earlier);
    }
    fs::remove_all(staging);
    fs::remove_all(backup);
    fs::remove_all(destination());
  }
}

}  // namespace
}  // namespace export_publication_test
}  // namespace tarvix::project
