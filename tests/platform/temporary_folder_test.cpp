/*
 * Checks the life of a TemporaryFolder and the rename that refuses an existing target. Each folder
 * is created in an inner block, so leaving the block runs the destructors and the checks after it
 * see what is left on disk. One test creates folders by path, another beneath a held OpenFolder,
 * where the folder's identity counts and not its path. Paths are noted in variables outside the
 * block because the objects are gone by then.
 */
#include "platform/temporary_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/scratch_dir.hpp"

namespace tarvix::platform {
namespace temporary_folder_test {
namespace {

namespace fs = std::filesystem;

TEST(TemporaryFolder, IsNamedByItsPrefixAndGoesWithItsContentsUnlessKept) {
  tarvix::testing::ScratchDir scratch;
  fs::path dropped;
  fs::path kept;
  {
    auto first = TemporaryFolder::create(Location::outside(scratch.path()), ".stage-");
    auto second = TemporaryFolder::create(Location::outside(scratch.path()), ".stage-");
    ASSERT_TRUE(first && second);
    dropped = first->path().shown();
    kept = second->path().shown();
    EXPECT_EQ(dropped.parent_path(), scratch.path());
    const std::string name = dropped.filename().string();
    // The prefix ".stage-" has 7 characters, so a length of 13 leaves 6 that tell folders with the
    // same prefix apart.
    EXPECT_TRUE(name.starts_with(".stage-") && name.size() == 13) << name;
    EXPECT_NE(dropped, kept);
    // A link inside is removed, never followed.
    const fs::path outside = scratch.write("outside/file", "stays");
    fs::create_directory_symlink(outside.parent_path(), dropped / "link");
    scratch.write(fs::relative(dropped / "sub/file", scratch.path()), "x");
    second->keep();
    // Moving hands over the duty to remove the folder: it must still exist under the same path
    // now, and goes when moved is destroyed at the end of the block.
    const TemporaryFolder moved = *std::move(first);
    EXPECT_EQ(moved.path().shown(), dropped);
  }
  EXPECT_FALSE(fs::exists(dropped));
  EXPECT_TRUE(fs::is_directory(kept));
  EXPECT_EQ(scratch.read("outside/file"), "stays");

  // The parent must exist already; create reports its absence and does not make it.
  const auto missing = TemporaryFolder::create(Location::outside(scratch.path() / "none"), ".stage-");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// Made in a held folder, the temporary folder is a place beneath it: it is emptied and removed there
// even after the folder's path was swapped for another folder.
TEST(TemporaryFolder, MadeInAHeldFolderStaysBeneathIt) {
  tarvix::testing::ScratchDir scratch;
  fs::create_directories(scratch.path() / "held");
  const auto held = OpenFolder::open(fs::canonical(scratch.path() / "held"));
  ASSERT_TRUE(held);
  fs::path made;
  {
    auto temporary = TemporaryFolder::create(*held, ".stage-");
    ASSERT_TRUE(temporary);
    ASSERT_NE(temporary->path().folder(), nullptr);
    EXPECT_EQ(temporary->path().folder()->identity(), held->identity());
    // The place is a single name relative to the held folder, hence the empty parent.
    EXPECT_EQ(temporary->path().path().parent_path(), fs::path());
    made = temporary->path().path();
    EXPECT_EQ(temporary->path().shown(), held->path() / made);
    scratch.write(fs::path("held") / made / "file", "x");
    // The held folder now lives at "moved", and a decoy with the same inner name takes its old
    // path. Removal by path would delete the decoy's "other" and leave the real folder behind.
    fs::rename(scratch.path() / "held", scratch.path() / "moved");
    fs::create_directories(scratch.path() / "held" / made);
    scratch.write(fs::path("held") / made / "other", "stays");
  }
  EXPECT_FALSE(fs::exists(scratch.path() / "moved" / made));
  EXPECT_EQ(scratch.read(fs::path("held") / made / "other"), "stays");
}

TEST(TemporaryFolder, RenameNeverReplacesATarget) {
  tarvix::testing::ScratchDir scratch;
  fs::create_directories(scratch.path() / "from/inner");
  // An empty directory is the telling target, since a plain POSIX rename of a directory would
  // silently replace it.
  fs::create_directory(scratch.path() / "empty");
  EXPECT_EQ(rename_no_replace(Location::outside(scratch.path() / "from"), Location::outside(scratch.path() / "empty")), std::errc::file_exists);
  scratch.write("file", "x");
  EXPECT_EQ(rename_no_replace(Location::outside(scratch.path() / "from"), Location::outside(scratch.path() / "file")), std::errc::file_exists);
  EXPECT_TRUE(fs::is_directory(scratch.path() / "from/inner"));
  // The result is an error code, so false means the rename succeeded.
  EXPECT_FALSE(rename_no_replace(Location::outside(scratch.path() / "from"), Location::outside(scratch.path() / "to")));
  EXPECT_TRUE(fs::is_directory(scratch.path() / "to/inner"));
}

}  // namespace
}  // namespace temporary_folder_test
}  // namespace tarvix::platform
