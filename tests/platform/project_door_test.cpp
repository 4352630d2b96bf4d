#include "platform/project_door.hpp"
#include "platform/door_testing.hpp"
#include "platform/path_destination.hpp"
#include "platform/folder_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_lock.hpp"
#include "platform/file_read.hpp"
#include "platform/files.hpp"
#include "platform/io_stream.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::platform {
namespace project_door_test {
namespace {

namespace fs = std::filesystem;

const std::error_code kLeadsOutside = make_error_code(IoFailure::leads_outside_project);

// A project root holding a link that leads out ("out") and one that stays inside ("in" -> "real"),
// opened into a handle; the bool chooses the walk that a system without openat2 takes.
class ProjectDoor : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    root = fs::canonical(scratch.path()) / "root";
    outside = fs::canonical(scratch.path()) / "outside";
    fs::create_directories(root / "real");
    fs::create_directories(outside);
    scratch.write("outside/secret.txt", "outside");
    fs::create_directory_symlink(outside, root / "out");
    fs::create_directory_symlink("real", root / "in");
    walk_door_without_openat2(GetParam());
    auto opened = OpenFolder::open(root);
    ASSERT_TRUE(opened);
    project.emplace(std::move(*opened));
  }
  void TearDown() override { walk_door_without_openat2(false); }

  // The place `relative` beneath the project's handle.
  Location in_project(const fs::path& relative) const { return *project / relative; }

  bool outside_untouched() const {
    return fs::exists(outside / "secret.txt") && std::distance(fs::directory_iterator(outside), {}) == 1;
  }

  tarvix::testing::ScratchDir scratch;
  fs::path root;
  fs::path outside;
  std::optional<OpenFolder> project;
};

TEST_P(ProjectDoor, NothingIsWrittenMovedOrMadeThroughALinkLeadingOut) {
  const auto written = write_file_atomically(in_project("out/new.txt"), "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "I/O error at " + (root / "out").string() + ": path leads outside the project root");

  scratch.write("root/kept.txt", "kept");
  EXPECT_EQ(rename_through_door(in_project("kept.txt"), in_project("out/kept.txt")), kLeadsOutside);
  EXPECT_TRUE(fs::exists(root / "kept.txt"));
  EXPECT_EQ(link_through_door(in_project("kept.txt"), in_project("out/linked.txt")), kLeadsOutside);
  EXPECT_EQ(make_folders(in_project("out/made/deeper")), kLeadsOutside);
  EXPECT_EQ(make_folder_through_door(in_project("out/made")), kLeadsOutside);
  EXPECT_EQ(remove_file_through_door(in_project("out/secret.txt")), kLeadsOutside);
  EXPECT_FALSE(FileLock::open_or_create(in_project("out/lock")));
  EXPECT_TRUE(outside_untouched());
}

TEST_P(ProjectDoor, NothingIsReadThroughALinkLeadingOut) {
  const auto opened = InputFile::open(in_project("out/secret.txt"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kLeadsOutside);
  fs::create_symlink(outside / "secret.txt", root / "record.json");
  EXPECT_EQ(InputFile::open(in_project("record.json")).error(), kLeadsOutside);
  EXPECT_FALSE(list_folder(in_project("out")));
}

TEST_P(ProjectDoor, ALinkThatStaysInsideIsFollowedWhateverItsForm) {
  fs::create_directories(root / "sub");
  const std::vector<fs::path> targets{"real", root / "real", "../" + root.filename().string() + "/real",
                                      "sub/../real", "../root/sub/../in"};
  for (std::size_t index = 0; index < targets.size(); ++index) {
    SCOPED_TRACE(targets[index].string());
    const fs::path link = "link" + std::to_string(index);
    fs::create_directory_symlink(targets[index], root / link);
    const std::string name = "file" + std::to_string(index) + ".txt";
    const auto written = write_file_atomically(in_project(link / name), "inside");
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(scratch.read("root/real/" + name), "inside");
    const auto read = InputFile::open(in_project(link / name));
    EXPECT_TRUE(read) << read.error().message();
    fs::create_symlink(root / link / name, root / ("file-link" + std::to_string(index)));
    EXPECT_TRUE(InputFile::open(in_project("file-link" + std::to_string(index))));
  }
  // Links that only pass through the root on the way out, or loop, still lead nowhere inside.
  fs::create_directory_symlink("../root/../outside", root / "through");
  EXPECT_EQ(InputFile::open(in_project("through/secret.txt")).error(), kLeadsOutside);
  fs::create_directory_symlink("loop", root / "loop");
  EXPECT_EQ(InputFile::open(in_project("loop/file")).error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_TRUE(outside_untouched());
}

// A link's ".." climbs from the folder the walk reached, not from the one its text names: through
// "store/sub" (a link to "deep/deeper") it climbs to "store/deep", through "store/shallow" (a link to
// the root) it climbs out of the root. A decoy at the place the text names shows a wrong reading.
TEST_P(ProjectDoor, ALinkClimbsFromTheFolderItsWayReallyReached) {
  fs::create_directories(root / "store/deep/deeper");
  fs::create_directories(root / "store/deep/inputs");
  fs::create_directories(root / "store/inputs");
  scratch.write("root/store/deep/inputs/plates.txt", "reached");
  scratch.write("root/store/inputs/plates.txt", "decoy");
  scratch.write("root/real/file.txt", "real");
  fs::create_directory_symlink("deep/deeper", root / "store/sub");
  fs::create_directory_symlink("..", root / "store/shallow");
  fs::create_directory_symlink(root / "store/sub/../inputs", root / "absolute");
  fs::create_directory_symlink("store/sub/../inputs", root / "relative");
  fs::create_directory_symlink("store/sub/../../../real", root / "climbing");
  fs::create_directory_symlink("store/shallow/../outside", root / "escape");
  const struct {
    const char* relative;
    const char* reached;      // below the root; empty when leading out
    const char* leading_out;  // empty when it stays inside
  } cases[] = {
      {"absolute/plates.txt", "store/deep/inputs/plates.txt", ""},
      {"relative/plates.txt", "store/deep/inputs/plates.txt", ""},
      {"climbing/file.txt", "real/file.txt", ""},
      {"escape/secret.txt", "", "escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const Location place = in_project(c.relative);
    const auto destination = where_place_leads(place);
    ASSERT_TRUE(destination) << destination.error().error.message();
    EXPECT_EQ(destination->leading_out.value_or(""), fs::path(c.leading_out));
    const auto below = place_below_its_folder(place);
    ASSERT_TRUE(below);
    const auto read = InputFile::open(place);
    if (*c.leading_out != '\0') {
      EXPECT_FALSE(*below);
      EXPECT_EQ(read.error(), kLeadsOutside);
      continue;
    }
    EXPECT_TRUE(destination->exists);
    EXPECT_EQ(below->value_or(""), fs::path(c.reached));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read_whole_open_file(*read).value_or(""), scratch.read(fs::path("root") / c.reached));
  }
  ASSERT_TRUE(write_file_atomically(in_project("absolute/new.txt"), "new"));
  EXPECT_EQ(scratch.read("root/store/deep/inputs/new.txt"), "new");
  EXPECT_EQ(write_file_atomically(in_project("escape/new.txt"), "x").error().source(), kLeadsOutside);
  EXPECT_FALSE(fs::exists(root / "store/outside"));
  EXPECT_TRUE(outside_untouched());
}

TEST_P(ProjectDoor, AFolderSwappedForALinkBeforeTheDescentIsRemovedAsALink) {
  // The subfolder the removal lists is a link into the project by the time it descends: the pause
  // puts the link in place right before the first removal below the tree.
  fs::create_directories(root / "tree/sub");
  scratch.write("root/tree/file.txt", "x");
  scratch.write("root/tree/sub/inner.txt", "x");
  scratch.write("root/real/kept.txt", "kept");
  bool swapped = false;
  set_door_call_pause_for_testing([&](std::string_view, const std::string&) {
    if (swapped) return;
    swapped = true;
    fs::rename(root / "tree/sub", root / "moved-sub");
    fs::create_directory_symlink(root / "real", root / "tree/sub");
  });
  EXPECT_FALSE(remove_tree(in_project("tree")));
  set_door_call_pause_for_testing({});
  EXPECT_FALSE(fs::exists(root / "tree"));
  EXPECT_EQ(scratch.read("root/real/kept.txt"), "kept");
}

TEST_P(ProjectDoor, RemovingATreeRemovesLinksNeverWhatTheyLeadTo) {
  fs::create_directories(root / "tree/deeper");
  scratch.write("root/tree/deeper/file.txt", "x");
  fs::create_directory_symlink(outside, root / "tree/deeper/away");
  EXPECT_FALSE(remove_tree(in_project("tree")));
  EXPECT_FALSE(fs::exists(root / "tree"));
  EXPECT_TRUE(outside_untouched());
  EXPECT_FALSE(remove_tree(in_project("tree")));  // already gone: no error
}

// A place named by path is opened by that path, wherever it lies: one below the project's folder is
// not routed beneath its handle, so the very write the door refused beneath it goes through the link.
TEST_P(ProjectDoor, PlacesNamedByPathAreOpenedByPathWhereverTheyLie) {
  ASSERT_TRUE(write_file_atomically(Location::outside((outside / "export.csv").string()), "a,b\n"));
  EXPECT_EQ(scratch.read("outside/export.csv"), "a,b\n");
  ASSERT_FALSE(write_file_atomically(in_project("out/new.txt"), "x"));
  ASSERT_TRUE(write_file_atomically(Location::outside((root / "out/new.txt").string()), "x"));
  EXPECT_TRUE(fs::exists(outside / "new.txt"));
  EXPECT_TRUE(InputFile::open(Location::outside(root / "out/secret.txt")));
  EXPECT_FALSE(part_leading_out(Location::outside(root / "out/secret.txt")));
  EXPECT_EQ(part_leading_out(in_project("out/secret.txt")), fs::path("out"));
}

TEST_P(ProjectDoor, WhatExistsIsAskedBeneathTheRootWithTheLastLinkFollowedOrNot) {
  fs::create_symlink(outside / "secret.txt", root / "secret-link");
  fs::create_symlink(root / "real/nowhere", root / "gone");
  const struct {
    const char* path;
    bool follow;
    std::expected<bool, std::error_code> exists;
  } cases[] = {
      {"in", true, true},
      {"gone", false, true},
      {"gone", true, false},
      {"secret-link", false, true},
      {"secret-link", true, std::unexpected(kLeadsOutside)},
      {"out/secret.txt", false, std::unexpected(kLeadsOutside)},
      {"real/nowhere", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.follow ? " followed" : ""));
    EXPECT_EQ(entry_exists(in_project(c.path), c.follow), c.exists);
  }
}

TEST_P(ProjectDoor, WherePathsLeadIsOneAnswerWithLinksFollowedOrRefused) {
  scratch.write("root/real/file.txt", "x");
  fs::create_symlink(outside / "nowhere", root / "gone-out");
  fs::create_symlink("real/nowhere", root / "gone-in");
  const auto refused = LinksOnTheWay::refused;
  const auto followed = LinksOnTheWay::followed_inside;
  const struct {
    const char* relative;
    LinksOnTheWay links;
    const char* resolved;  // below the root; empty when leading out
    bool exists;
    const char* leading_out;  // empty when nothing leads out
  } cases[] = {
      {"real/file.txt", followed, "real/file.txt", true, ""},
      {"in/file.txt", followed, "real/file.txt", true, ""},
      {"in/new/file.txt", followed, "real/new/file.txt", false, ""},
      {"out/secret.txt", followed, "", true, "out"},
      // A link that leads nowhere leads out, wherever its target would be and whatever lies below it.
      {"gone-out/file.txt", followed, "", false, "gone-out"},
      {"gone-in", followed, "", false, "gone-in"},
      {"real/../out", followed, "", false, "real/../out"},
      {"real/file.txt", refused, "real/file.txt", true, ""},
      {"real/new/file.txt", refused, "real/new/file.txt", false, ""},
      {"in/file.txt", refused, "", false, "in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const auto destination = where_place_leads(in_project(c.relative), c.links);
    ASSERT_TRUE(destination) << destination.error().error.message();
    EXPECT_EQ(destination->leading_out.value_or(""), fs::path(c.leading_out));
    if (destination->leading_out) continue;
    EXPECT_EQ(destination->exists, c.exists);
    if (c.links == refused) continue;
    const auto below = place_below_its_folder(in_project(c.relative));
    ASSERT_TRUE(below && *below);
    EXPECT_EQ(**below, fs::path(c.resolved));
  }
}

// Handles share no state: opening another folder, even the one a link leads to, or letting it go
// changes nothing for a place beneath the project's handle, and each place goes beneath its own.
TEST_P(ProjectDoor, EachPlaceGoesBeneathItsOwnFolderWhateverElseIsOpen) {
  const fs::path other = fs::canonical(scratch.path()) / "other";
  fs::create_directories(other);
  {
    const auto inner = OpenFolder::open(other);
    ASSERT_TRUE(inner);
    const auto elsewhere = OpenFolder::open(outside);
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(InputFile::open(in_project("out/secret.txt")).error(), kLeadsOutside);
    EXPECT_TRUE(InputFile::open(*elsewhere / "secret.txt"));
    // Beneath "other", the project's path is only a name below it.
    EXPECT_EQ(InputFile::open(*inner / "out/secret.txt").error(), std::errc::no_such_file_or_directory);
  }
  const auto refused = InputFile::open(in_project("out/secret.txt"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kLeadsOutside);
  // A place outlives the handle it was made from: it holds the folder open itself.
  Location place = in_project("real");
  project.reset();
  EXPECT_FALSE(make_folders(place / "kept"));
  EXPECT_TRUE(fs::is_directory(root / "real/kept"));
  EXPECT_EQ(InputFile::open(place / "../out/secret.txt").error(), kLeadsOutside);
}

// A home folder reached through a link: the project root is opened by its resolved path, and its own
// links are written through the other spelling. They reach the root, so they are followed.
TEST_P(ProjectDoor, ALinkThroughAnotherSpellingOfTheRootIsFollowed) {
  const fs::path base = fs::canonical(scratch.path());
  fs::create_directories(base / "real/p/qc_real");
  fs::create_directory_symlink(base / "real", base / "home");
  const auto project = OpenFolder::open(base / "real/p");
  ASSERT_TRUE(project);
  fs::create_directory_symlink(base / "home/p/qc_real", base / "real/p/qc");
  fs::create_directory_symlink("../../../home/p/qc_real", base / "real/p/qc_real/again");
  fs::create_directory_symlink(base / "home/p/../p/qc_real", base / "real/p/climbing");
  for (const char* name : {"qc/a.txt", "qc_real/again/b.txt", "climbing/c.txt"}) {
    SCOPED_TRACE(name);
    const auto written = write_file_atomically(*project / name, "inside");
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_TRUE(InputFile::open(*project / name));
  }
  EXPECT_EQ(scratch.read("real/p/qc_real/c.txt"), "inside");
  // A link through the other spelling that leaves the root is still refused.
  fs::create_directory_symlink(base / "home/p/../../outside", base / "real/p/away");
  EXPECT_EQ(InputFile::open(*project / "away/secret.txt").error(), kLeadsOutside);
  EXPECT_TRUE(outside_untouched());
}

// A place beneath a handle keeps reaching the folder opened, whatever its path names later: renamed,
// with a link leading out put at its old path, the project's folder is still the one read and written,
// while its old path, named as a path, now leads where the link does.
TEST_P(ProjectDoor, APlaceKeepsReachingTheFolderOpenedAfterItsPathIsSwapped) {
  scratch.write("root/real/file.txt", "before");
  fs::rename(root, scratch.path() / "moved");
  fs::create_directory_symlink(outside, root);
  ASSERT_TRUE(write_file_atomically(in_project("real/file.txt"), "after"));
  EXPECT_EQ(scratch.read("moved/real/file.txt"), "after");
  EXPECT_TRUE(InputFile::open(in_project("in/file.txt")));
  EXPECT_EQ(InputFile::open(in_project("out/secret.txt")).error(), kLeadsOutside);
  EXPECT_FALSE(write_file_atomically(in_project("out/new.txt"), "x"));
  EXPECT_TRUE(outside_untouched());
  // The place is still shown by the path the folder was opened by.
  EXPECT_EQ(in_project("real/file.txt").shown(), root / "real/file.txt");
  EXPECT_TRUE(InputFile::open(Location::outside(root / "secret.txt")));
}

// Each missing folder of a write is made in the folder opened before it and entered without following
// a link: a link put in its place right after it was found missing is never followed, not even one
// that stays inside the folder held (which may hold a project).
TEST_P(ProjectDoor, AMissingFolderReplacedByALinkIsNeverEntered) {
  const fs::path destination = fs::canonical(scratch.path());
  const auto held = OpenFolder::open(destination);
  ASSERT_TRUE(held);
  set_door_call_pause_for_testing([&](std::string_view call, const std::string& path) {
    if (call == "mkdir" && fs::path(path).filename() == "new") fs::create_directory_symlink(root / "real", destination / "new");
  });
  const auto written = write_file_atomically(*held / "new/deeper/file.txt", "x");
  set_door_call_pause_for_testing({});
  ASSERT_FALSE(written);
  EXPECT_TRUE(fs::is_empty(root / "real"));
  EXPECT_TRUE(fs::is_symlink(destination / "new"));
}

// A path that climbs back through a folder it makes ("new/../new") names that one folder: it is made
// once, never a second time inside itself; beneath the root, ".." never climbs out of it.
TEST_P(ProjectDoor, AMadePathThatClimbsBackNamesTheFolderItClimbsThrough) {
  const auto project = OpenFolder::open(root);
  ASSERT_TRUE(project);
  ASSERT_TRUE(write_file_atomically(*project / "new/../new/file.txt", "x"));
  EXPECT_EQ(scratch.read("root/new/file.txt"), "x");
  EXPECT_FALSE(fs::exists(root / "new/new"));
  ASSERT_TRUE(write_file_atomically(Location::outside((root / "plain/../plain/file.txt").string()), "y"));
  EXPECT_EQ(scratch.read("root/plain/file.txt"), "y");
  EXPECT_EQ(write_file_atomically(*project / "made/../../outside/file.txt", "z").error().source(), kLeadsOutside);
  EXPECT_FALSE(fs::exists(root / "made"));
  EXPECT_TRUE(outside_untouched());
}

// A write cut short after its folder was moved and replaced by a link removes its temporary file from
// the folder it was made in, and nothing lands where the link leads.
TEST_P(ProjectDoor, ADiscardedWriteRemovesItsTemporaryFileWhereItWasMade) {
  fs::create_directories(root / "qc");
  auto file = AtomicFile::create(in_project("qc/table.json"), {.existing = ExistingTarget::replace});
  ASSERT_TRUE(file);
  fs::rename(root / "qc", root / "qc-moved");
  fs::create_directory_symlink(outside, root / "qc");
  const auto committed = file->commit([] { return true; });
  ASSERT_FALSE(committed);
  EXPECT_TRUE(fs::is_empty(root / "qc-moved"));
  EXPECT_TRUE(outside_untouched());
}

INSTANTIATE_TEST_SUITE_P(OpenAt2AndWalk, ProjectDoor, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Walk" : "OpenAt2"; });

}  // namespace
}  // namespace project_door_test
}  // namespace tarvix::platform
