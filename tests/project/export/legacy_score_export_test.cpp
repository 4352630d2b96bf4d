/*
 * Runs the flat legacy score export on projects whose score tables are built row by row, and
 * compares the CSV or the error message with exact text. The fixture writes the same rows to both
 * branches and commits the stages, since an export needs a complete score stage; tests of refusals
 * set up their own state. Besides the layout, the tests pin what a refused export leaves behind:
 * no new output, no temporaries, and an existing file unchanged. One test takes the lower path
 * instead, reading the table and writing it to a staged location.
 */
#include "project/export/legacy_score_export.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/project/export/export_project.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/small_files.hpp"

namespace tarvix::project {
namespace legacy_score_export_test {
namespace {

namespace fs = std::filesystem;
using std::nullopt;
using testing_support::ExportProject;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

core::PositionScore score_row(const char* condition, std::optional<std::string> detail, const char* plate,
                              std::uint16_t row, std::uint16_t column, std::optional<double> score) {
  core::PositionScore position;
  position.condition = condition;
  position.detail = std::move(detail);
  position.source_plate = plate;
  position.coordinate = {row, column};
  position.score = score;
  return position;
}

// Plate 10 stands before plate 2 here, so number order in the output has to come from the export.
// The NaN and the missing score leave both Cip columns without a single number, yet the columns
// must still appear.
const std::vector<core::PositionScore> kExampleRows = {
    score_row("Amp", nullopt, "1", 1, 1, 0.5),  score_row("Amp", nullopt, "1", 1, 2, -1.25),
    score_row("Amp", "2ug", "1", 1, 1, 1.0),    score_row("Cip", nullopt, "10", 1, 1, kNaN),
    score_row("Cip", nullopt, "2", 1, 2, nullopt),
};

class LegacyScoreExport : public ::testing::Test {
 protected:
  // Both branches hold `rows`; every stage is committed.
  void score(const std::vector<core::PositionScore>& rows) {
    // The rows go in before the commit, which is what marks the score stage complete for the
    // export.
    project.write_scores(Branch::original, rows);
    project.write_scores(Branch::curated, rows);
    project.commit_all();
  }
  fs::path out(const std::string& name) const { return project.root() / "exports" / name; }
  // Reads relative to the scratch folder, so "project/exports" must name the same folder as out()
  // does.
  std::string read_out(const std::string& name) const { return project.scratch.read(fs::path("project/exports") / name); }
  Result<void> export_to(const std::string& name, Branch branch = Branch::original, bool replace = false) {
    return export_legacy_scores(tarvix::testing::opened_root(project.root()), branch, out(name), replace);
  }

  ExportProject project;
};

// The same rows give plates 1, 2, 10 on the original branch and 1, 10, 2 on the curated one, so
// the branch selects number or text order. NaN and a missing score both become empty cells.
TEST_F(LegacyScoreExport, WritesOneColumnPerPlateAndLabelInEachBranchsOrder) {
  score(kExampleRows);
  ASSERT_TRUE(export_to("original.csv"));
  EXPECT_EQ(read_out("original.csv"),
            ",,1,1,2,10\n"
            ",,Amp,Amp 2ug,Cip,Cip\n"
            "row,column,,,,\n"
            "1,1,0.5,1,,\n"
            "1,2,-1.25,,,\n");
  ASSERT_TRUE(export_to("curated.csv", Branch::curated));
  EXPECT_EQ(read_out("curated.csv"),
            ",,1,1,10,2\n"
            ",,Amp,Amp 2ug,Cip,Cip\n"
            "row,column,,,,\n"
            "1,1,0.5,1,,\n"
            "1,2,-1.25,,,\n");
}

TEST_F(LegacyScoreExport, WritesFiniteScoresPositionallyInRowOrderAndQuotesWhereNeeded) {
  // Rows and columns sort as numbers, so 16 follows 2 and 30 follows 3. An infinite score leaves
  // its cell empty but keeps its line, whereas the dataset files write infinity as a word.
  score({score_row("a,b", nullopt, "P\"1", 16, 24, 1e21), score_row("a,b", nullopt, "P\"1", 2, 1, -0.0),
         score_row("a,b", nullopt, "P\"1", 1, 30, 1e-7), score_row("a,b", nullopt, "P\"1", 2, 2, kInf),
         score_row("a,b", nullopt, "P\"1", 1, 3, -kInf)});
  ASSERT_TRUE(export_to("scores.csv"));
  EXPECT_EQ(read_out("scores.csv"),
            ",,\"P\"\"1\"\n"
            ",,\"a,b\"\n"
            "row,column,\n"
            "1,3,\n"
            "1,30,0.0000001\n"
            "2,1,-0\n"
            "2,2,\n"
            "16,24,1000000000000000000000\n");
}

TEST_F(LegacyScoreExport, AnEmptyTableGivesTheThreeHeaderLines) {
  // Without plates, the first two header lines keep just their two empty leading cells, hence a
  // lone comma on each.
  score({});
  ASSERT_TRUE(export_to("empty.csv"));
  EXPECT_EQ(read_out("empty.csv"), ",\n,\nrow,column\n");
}

TEST_F(LegacyScoreExport, RefusesRepeatedCellsAndMergedTreatmentsBeforeWriting) {
  // A cell is repeated when plate, label and coordinate all match, even if the scores are equal or
  // both missing. In the fifth case the collision shows at the second row and the repeat at the
  // third, so the collision is reported.
  const struct {
    std::vector<core::PositionScore> rows;
    const char* message;  // null: exported
  } cases[] = {
      {{score_row("A", nullopt, "1", 1, 1, 0.5), score_row("A", nullopt, "1", 1, 1, 0.5)},
       "serialization error: duplicate coordinate score"},
      {{score_row("A", nullopt, "1", 1, 1, nullopt), score_row("A", nullopt, "1", 1, 1, nullopt)},
       "serialization error: duplicate coordinate score"},
      {{score_row("A B", nullopt, "1", 1, 1, 0.5), score_row("A", "B", "2", 1, 2, 0.5)},
       "metadata error: Quorvane treatment label collision: A B"},
      // Of a repeated cell and a collision, the one whose row comes first in the file.
      {{score_row("A", nullopt, "1", 1, 1, 0.5), score_row("A", nullopt, "1", 1, 1, 0.5),
        score_row("A B", nullopt, "1", 1, 1, 0.5), score_row("A", "B", "2", 1, 2, 0.5)},
       "serialization error: duplicate coordinate score"},
      {{score_row("A B", nullopt, "1", 1, 1, 0.5), score_row("A", "B", "2", 1, 2, 0.5),
        score_row("A B", nullopt, "1", 1, 1, 0.5)},
       "metadata error: Quorvane treatment label collision: A B"},
      // One label on two plates, or the same treatment on two plates at one place: two columns.
      {{score_row("A", "x", "1", 1, 1, 0.5), score_row("A", "x", "2", 1, 1, 0.5)}, nullptr},
  };
  int index = 0;
  for (const auto& c : cases) {
    // A new project for each case keeps an earlier case's output from causing an "output exists"
    // error.
    ExportProject fresh;
    fresh.write_scores(Branch::original, c.rows);
    fresh.commit_all();
    const fs::path output = fresh.root() / "exports" / "scores.csv";
    const auto result = export_legacy_scores(tarvix::testing::opened_root(fresh.root()), Branch::original, output, false);
    if (c.message == nullptr) {
      ASSERT_TRUE(result) << index << ": " << result.error().message();
      EXPECT_EQ(fresh.scratch.read("project/exports/scores.csv"), ",,1,2\n,,A x,A x\nrow,column,,\n1,1,0.5,0.5\n");
    } else {
      ASSERT_FALSE(result) << index;
      EXPECT_EQ(result.error().message(), c.message) << index;
      EXPECT_FALSE(fs::exists(output)) << index;
      EXPECT_TRUE(fresh.scratch.temporaries().empty()) << index;
    }
    ++index;
  }
}

TEST_F(LegacyScoreExport, KeepsAnExistingOutputUnlessReplacing) {
  score(kExampleRows);
  project.write("exports/scores.csv", "mine");
  const auto kept = export_to("scores.csv");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "I/O error at " + out("scores.csv").string() + ": output exists");
  EXPECT_EQ(read_out("scores.csv"), "mine");
  ASSERT_TRUE(export_to("scores.csv", Branch::original, true));
  // Checking the first header line is enough to show that "mine" was replaced; the full layout is
  // pinned by the tests above.
  EXPECT_TRUE(read_out("scores.csv").starts_with(",,1,1,2,10\n"));
  EXPECT_TRUE(project.scratch.temporaries().empty());
}

// In a bundle the file the disk refuses is named, among the six; the flat export's wording stays
// the serialization error its layout gives.
TEST_F(LegacyScoreExport, ABundlesScoreFileTheDiskRefusesIsNamed) {
  score(kExampleRows);
  const fs::path staged = project.scratch.path() / "staged/scores.csv";
  fs::create_directories(staged.parent_path());
  // The table is read before the wrapped call, so the write is the only step that can meet the
  // file size limit.
  const auto table = read_legacy_score_table(tarvix::testing::opened_root(project.root()), Branch::original);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(tarvix::testing::message_with_small_files(
                [&] { return write_legacy_scores(*table, platform::Location::outside(staged)); }),
            "I/O error at " + staged.string() + ": File too large");
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(LegacyScoreExport, NeedsTheScoreStageCompleteAndAnOutputOutsideTheRecords) {
  project.write_scores(Branch::original, kExampleRows);
  // Stopping at thresholds leaves the score rows on disk but their stage uncommitted, so having
  // the data is not enough to export.
  project.commit_through(ProjectStage::thresholds);
  const auto early = export_to("scores.csv");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "invalid configuration: score must be complete and current before exporting");
  // The score stage is still incomplete here, yet the message is about the path, so the
  // destination is checked first.
  const auto inside = export_legacy_scores(tarvix::testing::opened_root(project.root()), Branch::original, project.path("scores/legacy.csv"), false);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message(),
            "invalid configuration: export outside the project or inside its exports/ directory");
  // Neither refusal may create the exports folder.
  EXPECT_FALSE(fs::exists(project.path("exports")));
}

}  // namespace
}  // namespace legacy_score_export_test
}  // namespace tarvix::project
