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
  LeftoverReport settled() const {
    LeftoverReport report;
    const auto done = settle_export_leftovers(tarvix::testing::opened_root(root()), report);
    EXPECT_TRUE(done) << done.error().message();
    return report;
  }

  tarvix::testing::ScratchDir scratch;
};

// The entries a leftover holds are named from their own bytes, escaped like every path printed: a name
// with an escape sequence or a byte that is not UTF-8 neither drives the terminal nor is lost.
TEST_F(ExportLeftovers, TheNamesALeftoverHoldsArePrintedEscaped) {
  file(outside() / ".tarvix-export-Es12Cd" / "a\x1b[31m.csv", "new");
  file(outside() / ".tarvix-export-Es12Cd" / "b\xff.csv", "new");
  record(outside() / "q", ".tarvix-export-Es12Cd", ".tarvix-export-backup-Es12Ce");
  const std::vector<std::string> notes = interrupted_export_notes(tarvix::testing::opened_root(root()));
  ASSERT_EQ(notes.size(), 1u) << ::testing::PrintToString(notes);
  EXPECT_NE(notes[0].find(" (6 bytes, holding a$'\\x1b'[31m.csv, b$'\\xff'.csv); "), std::string::npos) << notes[0];
}

// What a killed publication left outside is named, never moved or removed, `big repair` included: the
// earlier export it preserved is named with the `mv` that puts it back, which the user runs; in the
// project's exports folder it is put back and the rest goes into quarantine, named, and the record goes
// once nothing it points to is left.
TEST_F(ExportLeftovers, OutsideIsOnlyNamedInsideIsPutBackAndQuarantined) {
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
  const auto quoted = [](const std::string& path) { return "'" + path + "'"; };
  const std::vector<std::string> outside_notes{
      "an export to " + quoted(out + "/q") + " was interrupted and left " + quoted(out + "/.tarvix-export-Ou12Cd") +
          " (3 bytes, holding q.csv); tarvix removes nothing outside the project: your own `rm -r " +
          quoted(out + "/.tarvix-export-Ou12Cd") + "` removes it",
      "the publication of " + quoted(out + "/q") + " was interrupted: the previous export is preserved in " +
          quoted(out + "/.tarvix-export-backup-Ou12Ce/previous") +
          "; tarvix moves nothing outside the project: your own `mv " +
          quoted(out + "/.tarvix-export-backup-Ou12Ce/previous") + " " + quoted(out + "/q") + "` puts it back"};
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "an export to " + quoted((exports() / "q").string()) + " was interrupted and left " +
                           quoted((exports() / ".tarvix-export-In12Cd").string()) +
                           " (3 bytes, holding q.csv); `tarvix big repair " + quoted(root().string()) +
                           "` moves it into the project's quarantine folder",
                       "the publication of " + quoted((exports() / "q").string()) +
                           " was interrupted: the previous export is preserved in " +
                           quoted((exports() / ".tarvix-export-backup-In12Ce/previous").string()) +
                           "; run `tarvix big repair " + quoted(root().string()) + "` to put it back",
                       outside_notes[0], outside_notes[1]}))
      << ::testing::PrintToString(notes);

  const std::vector<std::string> left_outside{".tarvix-export-Ou12Cd", ".tarvix-export-Ou12Cd/q.csv",
                                              ".tarvix-export-backup-Ou12Ce",
                                              ".tarvix-export-backup-Ou12Ce/previous",
                                              ".tarvix-export-backup-Ou12Ce/previous/q.csv"};
  const LeftoverReport first = settled();
  EXPECT_EQ(tree(outside()), left_outside);
  EXPECT_EQ(tree(exports()), (std::vector<std::string>{"q", "q/q.csv"}));
  EXPECT_EQ(scratch.read("project/exports/q/q.csv"), "earlier");
  ASSERT_EQ(first.quarantined.size(), 2u);
  EXPECT_EQ(tree(root() / ".tarvix/runtime/quarantine/export-leftovers"),
            (std::vector<std::string>{".tarvix-export-In12Cd", ".tarvix-export-In12Cd/q.csv",
                                      ".tarvix-export-backup-In12Ce"}));
  ASSERT_EQ(first.warnings.size(), 5u) << ::testing::PrintToString(first.warnings);
  EXPECT_EQ(first.warnings[0], "restored the previous export from " +
                                   quoted((exports() / ".tarvix-export-backup-In12Ce/previous").string()) + " to " +
                                   quoted((exports() / "q").string()) + " after an interrupted publication");
  EXPECT_TRUE(first.warnings[1].starts_with("moved " + (exports() / ".tarvix-export-In12Cd").string() +
                                            ", left behind by an interrupted export, into the quarantine folder"))
      << first.warnings[1];
  EXPECT_EQ(std::vector<std::string>(first.warnings.begin() + 3, first.warnings.end()), outside_notes);
  forget_said_export_leftovers(opened, first);
  // The outside record stays; the one that points to nothing goes.
  EXPECT_EQ(records(), std::vector<std::string>{"publication-.tarvix-export-Ou12Cd"});

  // Settled again (`big repair` does the same): outside nothing moves, and the same notes are given.
  EXPECT_EQ(settled().warnings, outside_notes);
  EXPECT_EQ(tree(outside()), left_outside);

  // The user's own `mv`; what is left stays named until the user removes it, then the record goes.
  fs::rename(outside() / ".tarvix-export-backup-Ou12Ce/previous", outside() / "q");
  const LeftoverReport after_move = settled();
  ASSERT_EQ(after_move.warnings.size(), 2u) << ::testing::PrintToString(after_move.warnings);
  EXPECT_TRUE(after_move.warnings[1].ends_with("your own `rm -r " + quoted(out + "/.tarvix-export-backup-Ou12Ce") +
                                               "` removes it"))
      << after_move.warnings[1];
  fs::remove_all(outside() / ".tarvix-export-Ou12Cd");
  fs::remove_all(outside() / ".tarvix-export-backup-Ou12Ce");
  EXPECT_EQ(settled().warnings, std::vector<std::string>{});
  EXPECT_EQ(records(), std::vector<std::string>{});
}

// A version 1 record (a token, identities) is read, and what it names is only
// named; nothing is written where the destination's folder is missing, and the record of a folder gone
// is dropped. Where a user's copy of its backup holds the same token, each is named with what puts its
// earlier export back, never one of them alone as the program's.
TEST_F(ExportLeftovers, AVersion1RecordIsOnlyNamed) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  file(outside() / ".tarvix-export-Old001/thesis.txt", "mine");
  file(outside() / ".tarvix-export-Old001/.tarvix-mark", token);
  file(root() / ".tarvix/runtime/publication-.tarvix-export-Old001",
       (outside() / "q").string() + "\nmark " + token + "\nfile thesis.txt\n1 2");
  file(root() / ".tarvix/runtime/publication-.tarvix-export-Gone01", (outside() / "gone/q").string());
  const auto opened = tarvix::testing::opened_root(root());
  const std::vector<std::string> notes = interrupted_export_notes(opened);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("left '" + (outside() / ".tarvix-export-Old001").string() + "' ("), std::string::npos);
  EXPECT_EQ(settled().warnings.size(), 1u);
  const std::vector<std::string> before = tree(outside());
  EXPECT_EQ(before, (std::vector<std::string>{".tarvix-export-Old001", ".tarvix-export-Old001/.tarvix-mark",
                                              ".tarvix-export-Old001/thesis.txt"}));
  EXPECT_EQ(records(), std::vector<std::string>{"publication-.tarvix-export-Old001"});

  // The program's backup and a user's copy sorting first, both holding the token.
  for (const std::string backup : {".tarvix-export-backup-Bk0001", ".tarvix-export-backup-Aa0000"}) {
    file(outside() / backup / ".tarvix-mark", token);
    file(outside() / backup / "previous/thesis.txt", "earlier");
  }
  const std::vector<std::string> marked = interrupted_export_notes(opened);
  for (const std::string backup : {".tarvix-export-backup-Aa0000", ".tarvix-export-backup-Bk0001"}) {
    const std::string path = (outside() / backup).string();
    EXPECT_EQ(std::ranges::count_if(marked, [&](const std::string& note) {
                return note.find("2 folders beside it hold its mark") != std::string::npos &&
                       note.find("your own `mv '" + path + "/previous' '" + (outside() / "q").string() + "'`") !=
                           std::string::npos;
              }),
              1)
        << backup << ::testing::PrintToString(marked);
  }
  const std::vector<std::string> all = tree(outside());
  EXPECT_EQ(settled().warnings.size(), 3u);
  EXPECT_EQ(tree(outside()), all);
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
    EXPECT_TRUE(settle_export_leftovers_if_idle(opened, report));
    EXPECT_EQ(report.warnings, std::vector<std::string>{}) << holding;
    EXPECT_EQ(interrupted_export_notes(opened), std::vector<std::string>{}) << holding;
    EXPECT_TRUE(fs::exists(exports() / ".tarvix-export-Ou12Cd/q.csv"));
    holder.kill_now();
    fs::remove(ready);
  }
  LeftoverReport report;
  EXPECT_TRUE(settle_export_leftovers_if_idle(tarvix::testing::opened_root(root()), report));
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
  EXPECT_EQ(settled().quarantined.size(), 1u);
  EXPECT_FALSE(fs::exists(root() / "store/exports/.tarvix-export-Ab12Cd"));

  fs::remove(exports());
  fs::create_directory_symlink("qc/shared", exports());
  EXPECT_FALSE(lies_in_project_exports(opened, root() / "qc/shared/q"));
}

}  // namespace
}  // namespace export_leftovers_test
}  // namespace tarvix::project
