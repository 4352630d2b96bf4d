#include "project/export/export_leftovers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "project/export/publication_records.hpp"
#include "tests/project/runtime/driver_process.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace export_leftovers_test {
namespace {

namespace fs = std::filesystem;

class ExportLeftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / ".tarvix/runtime");
    fs::create_directories(exports());
    fs::create_directories(outside());
  }
  fs::path root() const { return fs::canonical(scratch.path()) / "project"; }
  fs::path exports() const { return root() / "exports"; }
  fs::path outside() const { return fs::canonical(scratch.path()) / "outside"; }
  void file(const fs::path& path, const std::string& content = "partial") const {
    scratch.write(fs::relative(path, fs::canonical(scratch.path())), content);
  }
  // A record of a publication into `destination` with the staging folder `staging` and the backup
  // `backup`.
  void record(const fs::path& destination, const std::string& staging, const std::string& backup) const {
    file(root() / ".tarvix/runtime" / ("publication-" + staging),
         destination.string() + "\nbackup " + backup + "\nfile q.csv");
  }
  // Everything below `folder`, links not followed, as paths relative to it.
  static std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
      names.push_back(it->path().lexically_relative(folder).string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> records() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root() / ".tarvix/runtime"))
      if (entry.path().filename().string().starts_with("publication-")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Each destination with whether it lies in the project's exports folder.
  static void expect_in_exports(const platform::OpenFolder& opened,
                                const std::vector<std::pair<fs::path, bool>>& destinations) {
    for (const auto& [destination, inside] : destinations)
      EXPECT_EQ(lies_in_project_exports(opened, destination), inside) << destination;
  }
  LeftoverReport settled(bool outside_too) const {
    LeftoverReport report;
    const auto done = settle_export_leftovers(tarvix::testing::opened_root(root()), outside_too, report);
    EXPECT_TRUE(done) << done.error().message();
    return report;
  }

  tarvix::testing::ScratchDir scratch;
};

// What a killed publication left outside is named, never moved or removed, and its earlier export put
// back only by `big repair`; in the project's exports folder it goes into quarantine, named, and the
// record goes once nothing it points to is left.
TEST_F(ExportLeftovers, OutsideIsNamedAndPutBackOnlyInsideIsQuarantined) {
  for (const auto& [parent, staging, backup] :
       {std::tuple(outside(), ".tarvix-export-Ou12Cd", ".tarvix-export-backup-Ou12Ce"),
        std::tuple(exports(), ".tarvix-export-In12Cd", ".tarvix-export-backup-In12Ce")}) {
    file(parent / staging / "q.csv", "new");
    file(parent / backup / "previous/q.csv", "earlier");
    record(parent / "q", staging, backup);
  }
  record(outside() / "r", ".tarvix-export-Zz12Zz", ".tarvix-export-backup-Zz12Zy");  // left nothing
  const auto opened = tarvix::testing::opened_root(root());
  const std::vector<std::string> notes = interrupted_export_notes(opened);
  const std::string out = outside().string();
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "an export to " + (exports() / "q").string() + " was interrupted and left " +
                           (exports() / ".tarvix-export-In12Cd").string() +
                           " (3 bytes, holding q.csv); `tarvix big repair` moves it into the project's quarantine "
                           "folder",
                       "the publication of " + (exports() / "q").string() +
                           " was interrupted: the previous export is preserved in " +
                           (exports() / ".tarvix-export-backup-In12Ce/previous").string() +
                           "; run `tarvix big repair` on this project to put it back",
                       "an export to " + out + "/q was interrupted and left " + out +
                           "/.tarvix-export-Ou12Cd (3 bytes, holding q.csv); tarvix removes nothing outside the "
                           "project: your own `rm -r " + out + "/.tarvix-export-Ou12Cd` removes it",
                       "the publication of " + out + "/q was interrupted: the previous export is preserved in " +
                           out + "/.tarvix-export-backup-Ou12Ce/previous; run `tarvix big repair` on this project "
                           "to put it back"}))
      << ::testing::PrintToString(notes);

  // An export's settling: inside only.
  const LeftoverReport by_export = settled(false);
  EXPECT_EQ(tree(outside()), (std::vector<std::string>{".tarvix-export-Ou12Cd", ".tarvix-export-Ou12Cd/q.csv",
                                                       ".tarvix-export-backup-Ou12Ce",
                                                       ".tarvix-export-backup-Ou12Ce/previous",
                                                       ".tarvix-export-backup-Ou12Ce/previous/q.csv"}));
  EXPECT_EQ(tree(exports()), (std::vector<std::string>{"q", "q/q.csv"}));
  EXPECT_EQ(scratch.read("project/exports/q/q.csv"), "earlier");
  ASSERT_EQ(by_export.quarantined.size(), 2u);
  EXPECT_EQ(tree(root() / ".tarvix/runtime/quarantine/export-leftovers"),
            (std::vector<std::string>{".tarvix-export-In12Cd", ".tarvix-export-In12Cd/q.csv",
                                      ".tarvix-export-backup-In12Ce"}));
  ASSERT_EQ(by_export.warnings.size(), 5u) << ::testing::PrintToString(by_export.warnings);
  EXPECT_EQ(by_export.warnings[0], "restored the previous export from " +
                                       (exports() / ".tarvix-export-backup-In12Ce/previous").string() + " to " +
                                       (exports() / "q").string() + " after an interrupted publication");
  EXPECT_TRUE(by_export.warnings[1].starts_with("moved " + (exports() / ".tarvix-export-In12Cd").string() +
                                                ", left behind by an interrupted export, into the quarantine folder"))
      << by_export.warnings[1];
  forget_said_export_leftovers(opened, by_export);
  // The outside record stays; the one that points to nothing goes.
  EXPECT_EQ(records(), std::vector<std::string>{"publication-.tarvix-export-Ou12Cd"});

  // `big repair`: the earlier export outside goes back; the rest stays there, named.
  const LeftoverReport by_repair = settled(true);
  EXPECT_EQ(tree(outside()), (std::vector<std::string>{".tarvix-export-Ou12Cd", ".tarvix-export-Ou12Cd/q.csv",
                                                       ".tarvix-export-backup-Ou12Ce", "q", "q/q.csv"}));
  EXPECT_EQ(scratch.read("outside/q/q.csv"), "earlier");
  ASSERT_EQ(by_repair.warnings.size(), 3u) << ::testing::PrintToString(by_repair.warnings);
  EXPECT_TRUE(by_repair.warnings[0].starts_with("restored the previous export from " + out)) << by_repair.warnings[0];
  EXPECT_TRUE(by_repair.warnings[2].ends_with("your own `rm -r " + out + "/.tarvix-export-backup-Ou12Ce` removes it"))
      << by_repair.warnings[2];
  forget_said_export_leftovers(opened, by_repair);
  EXPECT_EQ(records(), std::vector<std::string>{"publication-.tarvix-export-Ou12Cd"});

  // Once the user removed what was left, the record goes and nothing is named.
  fs::remove_all(outside() / ".tarvix-export-Ou12Cd");
  fs::remove_all(outside() / ".tarvix-export-backup-Ou12Ce");
  EXPECT_EQ(settled(true).warnings, std::vector<std::string>{});
  EXPECT_EQ(records(), std::vector<std::string>{});
}

// A record written by an earlier build (a token, identities) is read, and what it names is only
// named; nothing is written where the destination's folder is missing, and the record of a folder gone
// is dropped.
TEST_F(ExportLeftovers, AnEarlierBuildsRecordIsOnlyNamed) {
  file(outside() / ".tarvix-export-Old001/thesis.txt", "mine");
  file(outside() / ".tarvix-export-Old001/.tarvix-mark", "0123456789abcdef0123456789abcdef");
  file(root() / ".tarvix/runtime/publication-.tarvix-export-Old001",
       (outside() / "q").string() + "\nmark 0123456789abcdef0123456789abcdef\nfile thesis.txt\n1 2");
  file(root() / ".tarvix/runtime/publication-.tarvix-export-Gone01", (outside() / "gone/q").string());
  const std::vector<std::string> notes = interrupted_export_notes(tarvix::testing::opened_root(root()));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("left " + (outside() / ".tarvix-export-Old001").string() + " ("), std::string::npos);
  EXPECT_EQ(settled(true).warnings.size(), 1u);
  EXPECT_EQ(tree(outside()), (std::vector<std::string>{".tarvix-export-Old001", ".tarvix-export-Old001/.tarvix-mark",
                                                       ".tarvix-export-Old001/thesis.txt"}));
  EXPECT_EQ(records(), std::vector<std::string>{"publication-.tarvix-export-Old001"});
}

TEST_F(ExportLeftovers, NothingIsSettledOrNamedWhileALiveProcessHoldsTheProject) {
  file(exports() / ".tarvix-export-Ou12Cd/q.csv", "new");
  record(exports() / "q", ".tarvix-export-Ou12Cd", ".tarvix-export-backup-Ou12Ce");
  // A live export (the shared export lock) and a live mutation (the operation lock) alike.
  for (const char* holding : {"export-lock", "start:normalize"}) {
    const fs::path ready = scratch.path() / "ready";
    tarvix::testing::DriverProcess holder(root(), {holding, "mark:" + ready.string(), "hold"},
                                          scratch.path() / "driver.err");
    ASSERT_TRUE(holder.wait_for(ready)) << holding;
    const auto opened = tarvix::testing::opened_root(root());
    LeftoverReport report;
    EXPECT_TRUE(settle_export_leftovers_if_idle(opened, false, report));
    EXPECT_EQ(report.warnings, std::vector<std::string>{}) << holding;
    EXPECT_EQ(interrupted_export_notes(opened), std::vector<std::string>{}) << holding;
    EXPECT_TRUE(fs::exists(exports() / ".tarvix-export-Ou12Cd/q.csv"));
    holder.kill_now();
    fs::remove(ready);
  }
  LeftoverReport report;
  EXPECT_TRUE(settle_export_leftovers_if_idle(tarvix::testing::opened_root(root()), false, report));
  EXPECT_EQ(report.quarantined.size(), 1u);
  EXPECT_FALSE(fs::exists(exports() / ".tarvix-export-Ou12Cd"));
}

// Judged by what the folders on the way are: a link inside "exports" leading out is outside, another
// spelling of the project is inside.
TEST_F(ExportLeftovers, ADestinationLiesInTheExportsFolderByWhatItsFoldersAre) {
  fs::create_directory_symlink(outside(), exports() / "out");
  fs::create_directory_symlink(root(), scratch.path() / "alias");
  expect_in_exports(tarvix::testing::opened_root(root()), {{exports() / "q", true},
                                                          {scratch.path() / "alias/exports/q", true},
                                                          {exports() / "out/q", false},
                                                          {outside() / "q", false},
                                                          {root() / "q", false},
                                                          {exports(), false}});
}

// An "exports" that leads to another folder inside the project is the project's exports folder where
// it leads: what a publication there leaves goes into quarantine as in a plain one. One leading into a
// folder the project's records live in is no exports folder at all.
TEST_F(ExportLeftovers, AnExportsFolderLinkedInsideTheProjectIsInside) {
  fs::create_directories(root() / "store");
  fs::rename(exports(), root() / "store/exports");
  fs::create_directory_symlink("store/exports", exports());
  fs::create_directories(root() / "qc/shared");
  const auto opened = tarvix::testing::opened_root(root());
  expect_in_exports(opened, {{exports() / "q", true},
                             {root() / "store/exports/q", true},
                             {root() / "store/q", false},
                             {root() / "store/exports", false}});

  file(root() / "store/exports/.tarvix-export-Ab12Cd/q.csv");
  record(root() / "store/exports/q", ".tarvix-export-Ab12Cd", ".tarvix-export-backup-Ab12Cd");
  EXPECT_EQ(settled(false).quarantined.size(), 1u);
  EXPECT_FALSE(fs::exists(root() / "store/exports/.tarvix-export-Ab12Cd"));

  fs::remove(exports());
  fs::create_directory_symlink("qc/shared", exports());
  EXPECT_FALSE(lies_in_project_exports(opened, root() / "qc/shared/q"));
}

}  // namespace
}  // namespace export_leftovers_test
}  // namespace tarvix::project
