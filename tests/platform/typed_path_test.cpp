#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_read.hpp"
#include "platform/io_stream.hpp"
#include "platform/open_folder.hpp"
#include "platform/project_door.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::platform {
namespace typed_path_test {
namespace {

namespace fs = std::filesystem;

// A project root beside an outside folder, reached also through a linked spelling of their parent
// ("home"), holding links that stay inside, lead out, climb to an ancestor and lead nowhere.
class TypedPath : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(scratch.path());
    root = base / "root";
    fs::create_directories(root / "real");
    fs::create_directories(base / "outside");
    scratch.write("root/real/file.txt", "inside");
    scratch.write("outside/secret.txt", "outside");
    fs::create_directory_symlink("real", root / "in");
    fs::create_directory_symlink(base / "outside", root / "out");
    fs::create_directory_symlink("../..", root / "real/up");
    fs::create_symlink(base / "outside/nowhere", root / "gone");
    fs::create_directory_symlink(base, base / "outside/home");
    auto opened = OpenFolder::open(root);
    ASSERT_TRUE(opened);
    project.emplace(std::move(*opened));
  }

  tarvix::testing::ScratchDir scratch;
  fs::path base;
  fs::path root;
  std::optional<OpenFolder> project;
};

TEST_F(TypedPath, APathIsJudgedByTheFoldersItReachesNeverByItsSpelling) {
  const FinalName followed = FinalName::followed;
  const FinalName kept = FinalName::kept;
  const struct {
    std::string typed;  // below the scratch folder
    FinalName final_name;
    bool inside;
    std::string reached;  // below the root when inside, else below the scratch folder
    bool exists;
  } cases[] = {
      {"root/real/file.txt", followed, true, "real/file.txt", true},
      {"root", followed, true, "", true},
      {"root/in/file.txt", followed, true, "real/file.txt", true},
      {"root/../root/real/../real/file.txt", followed, true, "real/file.txt", true},
      {"outside/home/root/real/file.txt", followed, true, "real/file.txt", true},
      {"root/real/up/root/real/file.txt", followed, true, "real/file.txt", true},
      {"root/../x", followed, false, "x", false},
      {"root/../outside/secret.txt", followed, false, "outside/secret.txt", true},
      {"root/out/secret.txt", followed, false, "outside/secret.txt", true},
      {"root/real/up/outside", followed, false, "outside", true},
      {"root/real/new/deeper.txt", followed, true, "real/new/deeper.txt", false},
      {"root/gone/file.txt", followed, true, "gone/file.txt", false},
      {"root/in", followed, true, "real", true},
      {"root/in", kept, true, "in", true},
      {"root/out", followed, false, "outside", true},
      {"root/out", kept, true, "out", true},
      {"outside/home/outside/secret.txt", followed, false, "outside/secret.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed + (c.final_name == kept ? " (kept)" : ""));
    const auto entered = enter_typed_path(base / c.typed, &*project, c.final_name);
    ASSERT_TRUE(entered) << entered.error().error.message();
    EXPECT_EQ(entered->exists, c.exists);
    EXPECT_EQ(entered->real_path, c.reached.empty() ? root : (c.inside ? root : base) / c.reached);
    if (c.inside) {
      ASSERT_NE(entered->place.folder(), nullptr);
      EXPECT_EQ(entered->place.folder()->identity(), project->identity());
      EXPECT_EQ(entered->place.path(), fs::path(c.reached));
    } else {
      EXPECT_EQ(entered->place.folder(), nullptr);
      EXPECT_EQ(entered->place.path(), (base / c.reached).lexically_normal());
      // An input found outside is held where it was found; a kept last name is not.
      EXPECT_EQ(entered->place.held_folder() != nullptr, c.exists && c.final_name == followed);
    }
  }
}

TEST_F(TypedPath, NamesBelowAFileAreRefusedAtThatFile) {
  const auto below_file = enter_typed_path(root / "in/file.txt/below", &*project, FinalName::followed);
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().error, std::errc::not_a_directory);
  EXPECT_EQ(below_file.error().part, root / "in/file.txt");
}

TEST_F(TypedPath, ARelativePathIsTakenFromTheWorkingFolderAndWithoutARootLiesOutside) {
  const fs::path before = fs::current_path();
  fs::current_path(base / "outside/home/root/real");
  const auto relative = enter_typed_path("../in/file.txt", &*project, FinalName::followed);
  const auto climbing_out = enter_typed_path("../../outside/secret.txt", &*project, FinalName::followed);
  fs::current_path(before);
  ASSERT_TRUE(relative && climbing_out);
  ASSERT_NE(relative->place.folder(), nullptr);
  EXPECT_EQ(relative->place.path(), "real/file.txt");
  EXPECT_EQ(climbing_out->place.folder(), nullptr);
  EXPECT_EQ(climbing_out->place.path(), base / "outside/secret.txt");

  const auto no_root = enter_typed_path(root / "in/file.txt", nullptr, FinalName::followed);
  ASSERT_TRUE(no_root);
  EXPECT_EQ(no_root->place.folder(), nullptr);
  EXPECT_EQ(no_root->place.path(), root / "real/file.txt");
  EXPECT_TRUE(no_root->exists);
}

// An input outside is entered once and held: whatever takes its path afterwards (the folder moved
// away and another put in its place, the file replaced by another), what was entered is read, or the
// read fails; its path is never followed again.
TEST_F(TypedPath, AnInputOutsideIsReadWhereItWasEnteredWhateverTakesItsPathLater) {
  const auto folder = enter_typed_path(root / "out", &*project, FinalName::followed);
  const auto file = enter_typed_path(base / "outside/secret.txt", &*project, FinalName::followed);
  ASSERT_TRUE(folder && file);
  ASSERT_NE(folder->place.held_folder(), nullptr);
  ASSERT_NE(file->place.held_folder(), nullptr);
  // Inputs entered in one folder share its descriptor.
  EXPECT_EQ(folder->place.held_folder()->descriptor(), file->place.held_folder()->descriptor());
  EXPECT_EQ(file->place.shown(), base / "outside/secret.txt");

  fs::rename(base / "outside", base / "moved");
  scratch.write("outside/secret.txt", "another");
  const auto through_folder = read_regular_file_bounded(folder->place / "secret.txt", 100);
  ASSERT_TRUE(through_folder) << through_folder.error().message();
  EXPECT_EQ(*through_folder, "outside");
  EXPECT_EQ(*read_regular_file_bounded(file->place, 100), "outside");

  // The same file written again is still the file entered; another renamed over it is not.
  scratch.write("moved/secret.txt", "rewritten");
  EXPECT_EQ(*read_regular_file_bounded(file->place, 100), "rewritten");
  scratch.write("moved/other.txt", "replacing");
  fs::rename(base / "moved/other.txt", base / "moved/secret.txt");
  const auto replaced = read_regular_file_bounded(file->place, 100);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), make_error_code(IoFailure::replaced_since_entered));
  EXPECT_EQ(*read_regular_file_bounded(folder->place / "secret.txt", 100), "replacing");
}

// The one walk says what it passed, for the judges that ask where a place lies: the folders holding
// the place beneath the root (by identity, wherever a link led), the root's entries it went through
// (a link's target's too), and, for a kept last link, where that link leads.
TEST_F(TypedPath, TheWalkKeepsWhatItPassedOnItsWay) {
  const auto identity_at = [](const fs::path& folder) {
    struct stat status {};
    EXPECT_EQ(::stat(folder.c_str(), &status), 0) << folder;
    return identity_of(status);
  };
  const FinalName followed = FinalName::followed;
  const FinalName kept = FinalName::kept;
  const struct {
    std::string typed;  // below the scratch folder
    FinalName final_name;
    std::vector<std::string> holding;  // below the root
    std::vector<std::string> taken_at_root;
    std::optional<std::string> link_leads_to;  // below the scratch folder
  } cases[] = {
      {"root/real/file.txt", followed, {"real"}, {"real"}, std::nullopt},
      {"root/in/file.txt", followed, {"real"}, {"in", "real"}, std::nullopt},
      {"root/real", followed, {}, {"real"}, std::nullopt},
      {"root/real/new/deeper.txt", followed, {"real"}, {"real"}, std::nullopt},
      {"root/real/up/root/in/file.txt", followed, {"real"}, {"real", "in", "real"}, std::nullopt},
      {"outside/home/root/out/secret.txt", followed, {}, {"out"}, std::nullopt},
      {"outside/secret.txt", followed, {}, {}, std::nullopt},
      {"root/in", kept, {}, {"in"}, "root/real"},
      {"root/out", kept, {}, {"out"}, "outside"},
      {"root/gone", kept, {}, {"gone"}, "root/gone"},
      {"root/real/file.txt", kept, {"real"}, {"real"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed + (c.final_name == kept ? " (kept)" : ""));
    const auto entered = enter_typed_path(base / c.typed, &*project, c.final_name);
    ASSERT_TRUE(entered) << entered.error().error.message();
    std::vector<FolderIdentity> holding;
    for (const std::string& folder : c.holding) holding.push_back(identity_at(root / folder));
    EXPECT_EQ(entered->folders_holding, holding);
    EXPECT_EQ(entered->names_taken_at_root, c.taken_at_root);
    ASSERT_EQ(entered->link_reached != nullptr, c.link_leads_to.has_value());
    if (c.link_leads_to) {
      EXPECT_EQ(entered->link_reached->real_path, base / *c.link_leads_to);
    }
  }
}

// A link met in a held folder is walked on from that folder, as the system would, never entered again
// by its text: beneath the root it reaches names below it, outside it is held where it leads.
TEST_F(TypedPath, ALinkMetInAHeldFolderIsWalkedOnFromThatFolder) {
  const auto in = enter_held_place(*project / "in", &*project, FinalName::followed);
  ASSERT_TRUE(in);
  ASSERT_NE(in->place.folder(), nullptr);
  EXPECT_EQ(in->place.path(), "real");
  const auto out = enter_held_place(*project / "out", &*project, FinalName::followed);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->place.folder(), nullptr);
  ASSERT_NE(out->place.held_folder(), nullptr);
  EXPECT_EQ(out->real_path, base / "outside");

  const auto home = enter_typed_path(base / "outside", &*project, FinalName::followed);
  ASSERT_TRUE(home);
  fs::rename(base / "outside", base / "moved");
  fs::create_directories(base / "outside/home");
  const auto back_inside = enter_held_place(home->place / "home/root/real/file.txt", &*project, FinalName::followed);
  ASSERT_TRUE(back_inside) << back_inside.error().error.message();
  ASSERT_NE(back_inside->place.folder(), nullptr);
  EXPECT_EQ(back_inside->place.path(), "real/file.txt");
  EXPECT_FALSE(enter_held_place(Location::outside(base / "outside"), &*project, FinalName::followed));
}

}  // namespace
}  // namespace typed_path_test
}  // namespace tarvix::platform
