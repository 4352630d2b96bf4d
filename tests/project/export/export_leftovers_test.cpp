#include "project/export/export_leftovers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "project/export/export_publication.hpp"
#include "project/export/publication_records.hpp"
#include "tests/project/runtime/driver_process.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace export_leftovers_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The warnings of a sweep that must not fail.
std::vector<std::string> swept(const fs::path& root) {
  std::vector<std::string> warnings;
  EXPECT_TRUE(remove_export_leftovers(tarvix::testing::opened_root(root), warnings));
  return warnings;
}
std::vector<std::string> swept_if_idle(const fs::path& root) {
  std::vector<std::string> warnings;
  EXPECT_TRUE(remove_export_leftovers_if_idle(tarvix::testing::opened_root(root), warnings));
  return warnings;
}

class ExportLeftovers : public ::testing::Test {
 protected:
  fs::path root() const { return scratch.path() / "project"; }
  fs::path exports() const { return root() / "exports"; }
  fs::path outside() const { return scratch.path() / "outside"; }
  fs::path file(const fs::path& path, const std::string& content = "partial") const {
    return scratch.write(fs::relative(path, scratch.path()), content);
  }
  // Everything below `folder`, links not followed, as paths relative to it.
  std::vector<std::string> tree(const fs::path& folder) const {
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
      names.push_back(it->path().lexically_relative(folder).string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string removed(const fs::path& path) {
    return "removed " + path.string() + ", left behind by an interrupted export";
  }
  // What killed exports leave, as they leave it: a staging folder with a partial file, temporary
  // files beside single-file targets, at any depth. Returns the warnings their removal gives, in
  // walk order.
  std::vector<std::string> leave_killed_exports() const {
    file(exports() / ".tarvix-export-Ab12Cd/project.csv");
    file(exports() / ".tmpXy12Z9");
    file(exports() / "run/deeper/.tmpQQ1234");
    return {removed(exports() / ".tarvix-export-Ab12Cd"), removed(exports() / ".tmpXy12Z9"),
            removed(exports() / "run/deeper/.tmpQQ1234")};
  }

  tarvix::testing::ScratchDir scratch;
};

TEST_F(ExportLeftovers, SettlesWhatKilledExportsLeftAndNamesEach) {
  const std::vector<std::string> expected = leave_killed_exports();
  // Backups that hold no earlier export to restore: a completed publication's whose removal was cut
  // short, and one killed before the earlier export was moved into it.
  file(exports() / ".tarvix-export-backup-Zz9Zz9/published", "quorvane/.tarvix-export-Pp0Pp0");
  file(exports() / ".tarvix-export-backup-Zz9Zz9/previous/project.csv");
  file(exports() / "run/.tarvix-export-backup-Yy8Yy8/destination", "quorvane/.tarvix-export-Pp0Pp0");
  // A publication killed between its renames: its earlier export goes back, then its staging folder.
  file(exports() / ".tarvix-export-backup-Rr2Rr2/destination", "restored/.tarvix-export-Ss3Ss3");
  file(exports() / ".tarvix-export-backup-Rr2Rr2/previous/project.csv", "earlier");
  file(exports() / ".tarvix-export-Ss3Ss3/project.csv", "new");
  // Newest first: the restoration before the removal.
  fs::last_write_time(exports() / ".tarvix-export-backup-Zz9Zz9/published", fs::file_time_type::clock::now() - 1h);
  // Kept: the user's files, names that only look alike, the backup of a publication whose destination
  // something else took since, with the staging folder that could still complete it, and links,
  // whatever they lead to.
  const std::vector<std::string> kept_files = {
      "keep.csv", ".tmpabcde", ".tmpabcdefg", ".tmp-abcde", "tmpabcdef1", ".tmpab_def", "run/.tarvix-export-abc",
      ".tarvix-export-backup-Qq1Qq1/previous/project.csv", ".tarvix-export-Kk4Kk4/project.csv"};
  for (const std::string& name : kept_files) file(exports() / name, "mine");
  file(exports() / ".tarvix-export-backup-Qq1Qq1/destination", "keep.csv/.tarvix-export-Kk4Kk4");
  fs::create_directories(exports() / ".tmpFolder");  // the temporary name's pattern, but a folder
  file(outside() / ".tarvix-export-Out001/file", "outside");
  file(outside() / "target.csv", "outside");
  fs::create_directory_symlink(outside() / ".tarvix-export-Out001", exports() / ".tarvix-export-Lnk001");
  fs::create_symlink(outside() / "target.csv", exports() / ".tmpLnk001");
  fs::create_directory_symlink(outside(), exports() / "linked");

  // In walk order: a folder's backups, then its other entries by name, then its inner folders, each
  // in turn.
  EXPECT_EQ(swept(root()),
            (std::vector<std::string>{
                "restored the previous export from " + (exports() / ".tarvix-export-backup-Rr2Rr2/previous").string() +
                    " to " + (exports() / "restored").string() + " after an interrupted publication",
                removed(exports() / ".tarvix-export-Ss3Ss3"), removed(exports() / ".tarvix-export-backup-Zz9Zz9"),
                expected[0], expected[1], removed(exports() / "run/.tarvix-export-backup-Yy8Yy8"), expected[2]}));

  EXPECT_EQ(tree(exports()),
            (std::vector<std::string>{".tarvix-export-Kk4Kk4", ".tarvix-export-Kk4Kk4/project.csv",
                                      ".tarvix-export-Lnk001", ".tarvix-export-backup-Qq1Qq1",
                                      ".tarvix-export-backup-Qq1Qq1/destination",
                                      ".tarvix-export-backup-Qq1Qq1/previous",
                                      ".tarvix-export-backup-Qq1Qq1/previous/project.csv", ".tmp-abcde", ".tmpFolder",
                                      ".tmpLnk001", ".tmpab_def", ".tmpabcde", ".tmpabcdefg", "keep.csv", "linked",
                                      "restored", "restored/project.csv", "run", "run/.tarvix-export-abc",
                                      "run/deeper", "tmpabcdef1"}));
  EXPECT_EQ(scratch.read("project/exports/restored/project.csv"), "earlier");
  EXPECT_EQ(tree(outside()), (std::vector<std::string>{".tarvix-export-Out001", ".tarvix-export-Out001/file",
                                                       "target.csv"}));
  EXPECT_EQ(swept(root()), std::vector<std::string>{});
  EXPECT_EQ(interrupted_export_notes(tarvix::testing::opened_root(root())), std::vector<std::string>{});
}

TEST_F(ExportLeftovers, AnExportsFolderThatIsALinkIsLeftAlone) {
  file(outside() / ".tmpXy12Z9");
  file(outside() / ".tarvix-export-Ab12Cd/project.csv");
  fs::create_directories(root());
  fs::create_directory_symlink(outside(), exports());
  EXPECT_EQ(swept(root()), std::vector<std::string>{});
  EXPECT_EQ(swept_if_idle(root()), std::vector<std::string>{});
  EXPECT_EQ(tree(outside()), (std::vector<std::string>{".tarvix-export-Ab12Cd", ".tarvix-export-Ab12Cd/project.csv",
                                                       ".tmpXy12Z9"}));
}

TEST_F(ExportLeftovers, WhatALiveProcessMayHoldStaysUntilThatProcessIsKilled) {
  // A live export (the shared export lock) and a live mutation (the operation lock) alike.
  for (const char* holding : {"export-lock", "start:normalize"}) {
    const std::vector<std::string> expected = leave_killed_exports();
    const std::vector<std::string> before = tree(exports());
    const fs::path ready = scratch.path() / "ready";
    tarvix::testing::DriverProcess holder(root(), {holding, "mark:" + ready.string(), "hold"},
                                          scratch.path() / "driver.err");
    ASSERT_TRUE(holder.wait_for(ready)) << holding;
    EXPECT_EQ(swept_if_idle(root()), std::vector<std::string>{}) << holding;
    EXPECT_EQ(tree(exports()), before) << holding;

    holder.kill_now();
    EXPECT_EQ(swept_if_idle(root()), expected) << holding;
    EXPECT_EQ(tree(exports()), (std::vector<std::string>{"run", "run/deeper"})) << holding;
    fs::remove(ready);
  }
}

// Only a destination outside the exports folder is recorded, judged by what the folders on its way
// are: a link inside "exports" leading out is outside, another spelling of the project is inside.
TEST_F(ExportLeftovers, ARecordIsNeededExactlyWhereTheDestinationReallyLiesOutsideTheExportsFolder) {
  fs::create_directories(exports());
  fs::create_directories(outside());
  fs::create_directory_symlink(outside(), exports() / "out");
  fs::create_directory_symlink(root(), scratch.path() / "alias");
  const auto opened = tarvix::testing::opened_root(root());
  const struct {
    fs::path destination;
    bool recorded;
  } cases[]{
      {exports() / "q", false},
      {scratch.path() / "alias/exports/q", false},
      {exports() / "out/q", true},
      {outside() / "q", true},
      {root() / "q", true},
  };
  for (const auto& [destination, recorded] : cases)
    EXPECT_EQ(needs_publication_record(opened, destination), recorded) << destination;
}

}  // namespace
}  // namespace export_leftovers_test
}  // namespace tarvix::project
