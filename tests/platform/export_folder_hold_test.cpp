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

// The judge is asked of each folder entered, before anything is made in it: its refusal leaves
// nothing made.
TEST_F(ExportFolderHold, AsksTheJudgeOfEachFolderReachedBeforeMakingAnything) {
  const auto qc = OpenFolder::open(root / "qc");
  ASSERT_TRUE(qc);
  std::vector<fs::path> judged;
  const auto refuse_qc = [&](const OpenFolder& reached) -> Result<void> {
    judged.push_back(reached.path());
    if (reached.identity() == qc->identity()) return std::unexpected(CoreError::invalid_configuration("qc"));
    return {};
  };
  const auto refused = HeldExportFolder::hold(Location::outside(root / "qc/new/deeper"), refuse_qc);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid configuration: qc");
  EXPECT_FALSE(fs::exists(root / "qc/new"));
  EXPECT_EQ(judged.back(), root / "qc");
  judged.clear();
  ASSERT_TRUE(HeldExportFolder::hold(Location::outside(root / "exports/sub"), refuse_qc));
  EXPECT_EQ(judged.back(), root / "exports/sub");
}

}  // namespace
}  // namespace export_folder_hold_test
}  // namespace tarvix::platform
