#include "project/export/publication_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "project/export/export_leftovers.hpp"
#include "project/export/export_publication.hpp"
#include "project/read_model/command_lines.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::project {
namespace publication_records_test {
namespace {

namespace fs = std::filesystem;

class PublicationRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(scratch.path());
    make_project(base / "a/project");
    fs::create_directories(base / "outside");
  }
  static void make_project(const fs::path& root) {
    fs::create_directories(root / ".tarvix/runtime");
    fs::create_directories(root / "exports");
  }
  // Records a publication of `destination` (absolute) as an export does, and leaves its staging folder
  // holding one file, as a kill would; gives the names it planned.
  static PublicationPlan record_killed_publication(const fs::path& root, const fs::path& destination,
                                               std::vector<std::string> files = {"q.csv"}) {
    const auto opened = tarvix::testing::opened_root(root);
    const PublicationPlan plan = plan_publication(destination.filename().native(), std::move(files));
    const auto parent = platform::Location::outside(destination.parent_path());
    const auto record = PublicationRecord::write(opened, parent, destination, plan);
    EXPECT_TRUE(record) << record.error().message();
    fs::create_directory(destination.parent_path() / plan.staging);
    std::ofstream(destination.parent_path() / plan.staging / "q.csv") << "new";
    return plan;
  }
  static std::string record_text(const fs::path& root) {
    for (const auto& entry : fs::directory_iterator(root / ".tarvix/runtime"))
      if (entry.path().filename().string().starts_with("publication-"))
        return tarvix::testing::read_whole_file(entry.path());
    return {};
  }
  static std::vector<std::string> records(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / ".tarvix/runtime"))
      if (entry.path().filename().string().starts_with("publication-")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string quoted(const fs::path& path) { return quote_shell_argument(path.native()); }

  tarvix::testing::ScratchDir scratch;
  fs::path base;
};

// A publication into the project's exports folder is recorded relative to the project root: moved,
// the project finds and names its own leftovers where they now lie, with the repair command naming
// it; a copy names and settles only its own, the original keeping everything it had.
TEST_F(PublicationRecords, AnExportsDestinationIsFoundWhereverTheProjectMovesAndACopyFindsOnlyItsOwn) {
  const std::string staging = record_killed_publication(base / "a/project", base / "a/project/exports/q").staging;
  EXPECT_EQ(record_text(base / "a/project").find(base.native()), std::string::npos) << record_text(base / "a/project");

  fs::create_directories(base / "b");
  fs::rename(base / "a/project", base / "b/project");
  fs::copy(base / "b/project", base / "copy", fs::copy_options::recursive);
  for (const fs::path& root : {base / "b/project", base / "copy"}) {
    SCOPED_TRACE(root.string());
    const auto opened = tarvix::testing::opened_root(root);
    const std::vector<RecordedPublication> recorded = recorded_publications(opened);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].destination, root / "exports/q");
    EXPECT_EQ(recorded[0].in_project, fs::path("exports/q"));
    EXPECT_EQ(interrupted_export_notes(opened),
              std::vector<std::string>{"an export to " + quoted(root / "exports/q") + " was interrupted and left " +
                                       quoted(root / "exports" / staging) +
                                       " (3 bytes, holding q.csv); `tarvix big repair " + quoted(root) +
                                       "` moves it into the project's quarantine folder"});
  }

  LeftoverReport report;
  ASSERT_TRUE(settle_export_leftovers(tarvix::testing::opened_root(base / "copy"), report));
  ASSERT_EQ(report.quarantined.size(), 1u);
  EXPECT_FALSE(fs::exists(base / "copy/exports" / staging));
  EXPECT_EQ(records(base / "copy"), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(base / "b/project/exports" / staging / "q.csv"));
  EXPECT_EQ(records(base / "b/project"), std::vector<std::string>{"publication-" + staging});
}

// Whatever bytes a name holds (a line feed, "%", an escape character, a byte that is not UTF-8, text
// that looks like an escape), in the destination's name or its folder's, and in a file's name, the
// record gives them back whole, and what the publication left there is named where it is.
TEST_F(PublicationRecords, ARecordKeepsEveryByteANameMayHold) {
  for (const std::string name : {"q\nr", "50%", "%0A", "\x1b[31mred", "caf\xe9", "\nbackup .tarvix-export-backup-Xx00Xx"}) {
    SCOPED_TRACE(::testing::PrintToString(name));
    const fs::path folder = base / "outside" / ("in " + name);
    fs::create_directories(folder);
    const fs::path destination = folder / name;
    const PublicationPlan plan = record_killed_publication(base / "a/project", destination, {name, "q.csv"});
    const std::string& staging = plan.staging;
    const auto opened = tarvix::testing::opened_root(base / "a/project");
    const std::vector<RecordedPublication> recorded = recorded_publications(opened);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].destination, destination);
    EXPECT_EQ(recorded[0].in_project, std::nullopt);
    EXPECT_EQ(recorded[0].backup, plan.backup);
    EXPECT_EQ(recorded[0].files, (std::vector<std::string>{name, "q.csv"}));
    EXPECT_EQ(interrupted_export_notes(opened),
              std::vector<std::string>{"an export to " + quoted(destination) + " was interrupted and left " +
                                       quoted(folder / staging) +
                                       " (3 bytes, holding q.csv); tarvix removes nothing outside the project: your "
                                       "own `rm -r " + quoted(folder / staging) + "` removes it"});
    // Settling names it again and keeps the record while the staging folder is there.
    LeftoverReport report;
    ASSERT_TRUE(settle_export_leftovers(opened, report));
    EXPECT_EQ(report.warnings.size(), 1u);
    EXPECT_EQ(records(base / "a/project"), std::vector<std::string>{"publication-" + staging});
    fs::remove_all(folder / staging);
    ASSERT_TRUE(settle_export_leftovers(opened, report));
    EXPECT_EQ(records(base / "a/project"), std::vector<std::string>{});
  }
}

// A record of no version the program writes is passed over and kept, whatever it holds; a line it
// cannot read is passed over alone.
TEST_F(PublicationRecords, ARecordThatCannotBeReadIsPassedOverAndKept) {
  const std::string header = "tarvix publication 2\n";
  const std::string too_long = header + "destination /" + std::string(40'000, 'x');
  for (const std::string& text :
       {header, header + "destination ", header + "destination exports/../../q", header + "destination ../q",
        header + "destination /out/%0", header + "destination /out/%zz",
        header + "destination /out/%00q", header + "destination /out/\x01q", header + "destination /",
        header + "backup .tarvix-export-backup-Ab12Cd", header.substr(0, header.size() - 1), too_long}) {
    SCOPED_TRACE(::testing::PrintToString(text.substr(0, 80)));
    scratch.write("a/project/.tarvix/runtime/publication-.tarvix-export-Ab12Cd", text);
    const auto opened = tarvix::testing::opened_root(base / "a/project");
    EXPECT_EQ(recorded_publications(opened).size(), 0u);
    LeftoverReport report;
    ASSERT_TRUE(settle_export_leftovers(opened, report));
    EXPECT_EQ(records(base / "a/project"), std::vector<std::string>{"publication-.tarvix-export-Ab12Cd"});
  }

  scratch.write("a/project/.tarvix/runtime/publication-.tarvix-export-Ab12Cd",
                header + "destination exports/q\nfile a%2Fb\nfile ..\nbackup x%0A\nmark 0123456789abcdef0123456789abcdef"
                         "\nfile b%25\nunpublished");
  const std::vector<RecordedPublication> recorded =
      recorded_publications(tarvix::testing::opened_root(base / "a/project"));
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].destination, base / "a/project/exports/q");
  EXPECT_EQ(recorded[0].files, std::vector<std::string>{"b%"});
  EXPECT_EQ(recorded[0].backup, std::nullopt);
  EXPECT_EQ(recorded[0].earlier_mark, std::nullopt);
  EXPECT_TRUE(recorded[0].unpublished);
}

}  // namespace
}  // namespace publication_records_test
}  // namespace tarvix::project
