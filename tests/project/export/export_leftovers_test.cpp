#include "project/export/export_leftovers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "project/export/export_publication.hpp"
#include "tests/project/runtime/driver_process.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace export_leftovers_test {
namespace {

namespace fs = std::filesystem;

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

TEST_F(ExportLeftovers, RemovesOnlyThePatternsOfKilledExportsAndNamesEach) {
  const std::vector<std::string> expected = leave_killed_exports();
  // Backups that hold no earlier export: a completed publication's whose removal was cut short.
  file(exports() / ".tarvix-export-backup-Zz9Zz9/published", "quorvane");
  file(exports() / ".tarvix-export-backup-Zz9Zz9/previous/project.csv");
  // One killed before the earlier export was moved into it: nothing in it to restore.
  file(exports() / "run/.tarvix-export-backup-Yy8Yy8/destination", "quorvane");
  // Kept: the user's files, names that only look alike, an interrupted publication's backup (the
  // earlier export, restored by the next export of its destination) and links, whatever they lead to.
  const std::vector<std::string> kept_files = {
      "keep.csv", ".tmpabcde", ".tmpabcdefg", ".tmp-abcde", "tmpabcdef1", ".tmpab_def", "run/.tarvix-export-abc",
      ".tarvix-export-backup-Qq1Qq1/destination", ".tarvix-export-backup-Qq1Qq1/previous/project.csv"};
  for (const std::string& name : kept_files) file(exports() / name, "mine");
  fs::create_directories(exports() / ".tmpFolder");  // the temporary name's pattern, but a folder
  file(outside() / ".tarvix-export-Out001/file", "outside");
  file(outside() / "target.csv", "outside");
  fs::create_directory_symlink(outside() / ".tarvix-export-Out001", exports() / ".tarvix-export-Lnk001");
  fs::create_symlink(outside() / "target.csv", exports() / ".tmpLnk001");
  fs::create_directory_symlink(outside(), exports() / "linked");

  // In walk order: a folder's entries by name, then its inner folders, each in turn.
  EXPECT_EQ(remove_export_leftovers(root()),
            (std::vector<std::string>{expected[0], removed(exports() / ".tarvix-export-backup-Zz9Zz9"), expected[1],
                                      removed(exports() / "run/.tarvix-export-backup-Yy8Yy8"), expected[2]}));

  EXPECT_EQ(tree(exports()),
            (std::vector<std::string>{".tarvix-export-Lnk001", ".tarvix-export-backup-Qq1Qq1",
                                      ".tarvix-export-backup-Qq1Qq1/destination",
                                      ".tarvix-export-backup-Qq1Qq1/previous",
                                      ".tarvix-export-backup-Qq1Qq1/previous/project.csv", ".tmp-abcde", ".tmpFolder",
                                      ".tmpLnk001", ".tmpab_def", ".tmpabcde", ".tmpabcdefg", "keep.csv", "linked",
                                      "run", "run/.tarvix-export-abc", "run/deeper", "tmpabcdef1"}));
  EXPECT_EQ(tree(outside()), (std::vector<std::string>{".tarvix-export-Out001", ".tarvix-export-Out001/file",
                                                       "target.csv"}));
  EXPECT_EQ(remove_export_leftovers(root()), std::vector<std::string>{});
}

TEST_F(ExportLeftovers, AnExportsFolderThatIsALinkIsLeftAlone) {
  file(outside() / ".tmpXy12Z9");
  file(outside() / ".tarvix-export-Ab12Cd/project.csv");
  fs::create_directories(root());
  fs::create_directory_symlink(outside(), exports());
  EXPECT_EQ(remove_export_leftovers(root()), std::vector<std::string>{});
  EXPECT_EQ(remove_export_leftovers_if_idle(root()), std::vector<std::string>{});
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
    EXPECT_EQ(remove_export_leftovers_if_idle(root()), std::vector<std::string>{}) << holding;
    EXPECT_EQ(tree(exports()), before) << holding;

    holder.kill_now();
    EXPECT_EQ(remove_export_leftovers_if_idle(root()), expected) << holding;
    EXPECT_EQ(tree(exports()), (std::vector<std::string>{"run", "run/deeper"})) << holding;
    fs::remove(ready);
  }
}

}  // namespace
}  // namespace export_leftovers_test
}  // namespace tarvix::project
