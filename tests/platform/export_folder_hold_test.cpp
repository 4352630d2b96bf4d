#include "platform/export_folder_hold.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/door_testing.hpp"
#include "tests/support/pause_point.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::platform {
namespace export_folder_hold_test {
namespace {

namespace fs = std::filesystem;

class ExportFolderHold : public ::testing::Test {
 protected:
  ExportFolderHold() {
    fs::create_directories(root / "exports/sub");
    fs::create_directories(root / "qc");
    fs::create_directories(outside);
  }
  ~ExportFolderHold() override { set_door_call_pause_for_testing({}); }

  tarvix::testing::ScratchDir scratch;
  const fs::path base = fs::canonical(scratch.path());
  const fs::path root = base / "project";
  const fs::path outside = base / "outside";
};

// A name made a link just before the hold makes it, into a folder that lies beneath the folder held
// (the project, say): the hold fails there and never enters it.
TEST_F(ExportFolderHold, ALinkPutInAMissingFoldersPlaceIsNeverFollowed) {
  for (const fs::path& missing : {fs::path("new"), fs::path("new/deeper")}) {
    SCOPED_TRACE(missing);
    tarvix::testing::at_pause_point("mkdir", [&](const fs::path& path) {
      if (path == base / missing.begin()->string()) fs::create_directory_symlink(root / "qc", path);
    });
    const auto held = HeldExportFolder::hold(base / missing);
    set_door_call_pause_for_testing({});
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(),
              "I/O error at " + (base / missing).string() + ": Too many levels of symbolic links");
    EXPECT_TRUE(fs::is_empty(root / "qc"));
    fs::remove(base / "new");
  }
}

// The folders a hold made go with it when nothing was written in them; a folder holding a file stays,
// with those around it, and so does a folder that was there before.
TEST_F(ExportFolderHold, TakesBackOnlyTheEmptyFoldersItMade) {
  {
    const auto held = HeldExportFolder::hold(outside / "a/b/c");
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(held->folder().path(), outside / "a/b/c");
    EXPECT_TRUE(fs::is_directory(outside / "a/b/c"));
  }
  EXPECT_TRUE(fs::is_empty(outside));
  {
    const auto held = HeldExportFolder::hold(outside / "a/b/c");
    ASSERT_TRUE(held) << held.error().message();
    scratch.write("outside/a/b/kept.txt", "kept");
  }
  EXPECT_FALSE(fs::exists(outside / "a/b/c"));
  EXPECT_TRUE(fs::exists(outside / "a/b/kept.txt"));
  { ASSERT_TRUE(HeldExportFolder::hold(outside / "a/b")); }
  EXPECT_TRUE(fs::exists(outside / "a/b/kept.txt"));
}

// Judged by identity from the folder held up to the file system's root.
TEST_F(ExportFolderHold, JudgesTheFolderHeldByWhatItAndItsParentsAre) {
  const auto project = OpenFolder::open(root);
  const auto exports = OpenFolder::open(root / "exports");
  ASSERT_TRUE(project && exports);
  const struct {
    fs::path folder;
    bool within_except_exports;
  } cases[] = {
      {root, true},           {root / "qc", true},       {root / "exports", false},
      {root / "exports/sub", false}, {outside, false},   {base, false},
  };
  for (const auto& c : cases) {
    const auto held = HeldExportFolder::hold(c.folder);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(lies_within_except(held->folder(), project->identity(), exports->identity()), c.within_except_exports)
        << c.folder;
  }
  const auto held = HeldExportFolder::hold(root / "exports/sub");
  ASSERT_TRUE(held);
  EXPECT_EQ(lies_within_except(held->folder(), project->identity(), std::nullopt), true);
}

}  // namespace
}  // namespace export_folder_hold_test
}  // namespace tarvix::platform
