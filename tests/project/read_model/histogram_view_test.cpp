/*
 * Checks how build_histogram_view turns one column of a project table into bin counts, and when it
 * refuses to. The tests write a table beneath a scratch folder, list it as an ArtifactStatus and
 * ask for a view by artifact id, field and bin count, passing the opened root through which the
 * file is reached. The first tests cover the arithmetic and values that are not finite; the later
 * ones cover the order of refusals, links that lead out of the project and a damaged record. The
 * listing and the file on disk are separate inputs, so some tests make the two disagree.
 */
#include "project/read_model/histogram_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/project/read_model/table_artifact.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace histogram_view_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr const char* kTableId = "qc/original-plates.tarvixt";

class HistogramViewTest : public ::testing::Test {
 protected:
  // The one listed artifact, `kTableId`, a native table of `text`.
  std::vector<ArtifactStatus> table_with(const std::string& text) {
    return {testing::native_table_artifact(dir.path(), kTableId, text)};
  }
  // One artifact, id "tables/<file name>", whose file holds `bytes` (not a project record).
  std::vector<ArtifactStatus> artifact_with(const std::string& file_name, const std::string& bytes) {
    // The id doubles as the path beneath the scratch folder: `t.csv` gives the id `tables/t.csv`
    // and a file at that same place. The other fields keep their defaults.
    ArtifactStatus artifact;
    artifact.id = "tables/" + file_name;
    artifact.path = dir.write(artifact.id, bytes);
    return {artifact};
  }

  testing::ScratchDir dir;
  // Declared after `dir` because members are built in declaration order, and the root is opened
  // from `dir.path()`.
  const platform::OpenFolder root = testing::opened_root(dir.path());
};

TEST_F(HistogramViewTest, CountsFiniteValuesInEqualWidthBinsWithTheMaximumInTheLastBin) {
  // The column runs from 0 to 10, so four bins are each 2.5 wide, and 2.5 itself, lying on an
  // edge, goes to the upper bin. The last four rows (empty, a word, infinity, NaN) are counted
  // apart and leave the extremes alone.
  const auto artifacts = table_with(
      "gene,percent_normal\n"
      "a,0\n"
      "b,2.5\n"
      "c, 4.99 \n"
      "d,5\n"
      "e,10\n"
      "f,\n"
      "g,high\n"
      "h,inf\n"
      "i,NaN\n");
  // The column is found despite the padding and the capitals, yet the view reports the field
  // exactly as it was asked for.
  const auto view = build_histogram_view(root, artifacts, kTableId, " Percent_Normal ", 4);
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->field, " Percent_Normal ");
  EXPECT_EQ(view->minimum, 0.0);
  EXPECT_EQ(view->maximum, 10.0);
  // 0 and 2.5 -> bins 0 and 1; 4.99 -> 1; 5 -> 2; 10 -> lowered from 4 to the last bin.
  EXPECT_THAT(view->counts, ElementsAre(1u, 2u, 1u, 1u));
  EXPECT_EQ(view->finite_values, 5u);
  EXPECT_EQ(view->missing_or_invalid_values, 4u);
}

TEST_F(HistogramViewTest, DegenerateRangesPutEveryValueInTheFirstBin) {
  struct Case {
    const char* name;
    const char* values;
    std::uint64_t bins;
    std::vector<std::uint64_t> counts;
  };
  // Equal values give a range of zero, which cannot be divided into bins. In the last case 1e308
  // minus -1e308 is beyond the largest double, so the range overflows although each value is
  // finite.
  const std::vector<Case> cases = {
      {"equal values", "3\n3\n3\n", 5, {3, 0, 0, 0, 0}},
      {"one bin", "-7\n0.5\n12\n", 1, {3}},
      {"overflowing width", "-1e308\n0\n1e308\n", 3, {3, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto artifacts = table_with(std::string("value\n") + c.values);
    const auto view = build_histogram_view(root, artifacts, kTableId, "value", c.bins);
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_THAT(view->counts, ElementsAreArray(c.counts));
    EXPECT_EQ(view->finite_values, 3u);
    EXPECT_EQ(view->missing_or_invalid_values, 0u);
  }
}

TEST_F(HistogramViewTest, AColumnWithoutFiniteValuesGivesNoExtremesAndZeroCounts) {
  // The first body has no rows, the second has rows but no number. Both still succeed with one
  // zero per requested bin, so a caller must test the extremes before reading them.
  for (const char* body : {"", "x\n\n"}) {
    const auto artifacts = table_with(std::string("value\n") + body);
    const auto view = build_histogram_view(root, artifacts, kTableId, "value", 3);
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_FALSE(view->minimum);
    EXPECT_FALSE(view->maximum);
    EXPECT_THAT(view->counts, ElementsAre(0u, 0u, 0u));
    EXPECT_EQ(view->finite_values, 0u);
  }
}

TEST_F(HistogramViewTest, RefusalsComeInLookupOrder) {
  struct Case {
    const char* file_name;
    const char* artifact_id;
    const char* field;
    std::uint64_t bins;
    const char* message;
  };
  // Several cases break more than one rule, and the message shows which is tested first: the id,
  // then the kind of file, then the bin count. The suffix `.TARVIXT` is refused even with 4 bins,
  // while `.CSV` gets as far as the bin check, so letter case matters for native tables but not
  // for imported ones.
  const std::vector<Case> cases = {
      {"t.csv", "tables/other.csv", "value", 0, "unknown project artifact `tables/other.csv`"},
      {"t.json", "tables/t.json", "value", 0, "histograms are available for native table results and imported tables"},
      {"t.TARVIXT", "tables/t.TARVIXT", "value", 4,
       "histograms are available for native table results and imported tables"},
      {"t.CSV", "tables/t.CSV", "value", 0, "histogram bins must be between 1 and 200"},
      {"t.csv", "tables/t.csv", "value", 201, "histogram bins must be between 1 and 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    const auto artifacts = artifact_with(c.file_name, "value\n1\n");
    const auto view = build_histogram_view(root, artifacts, c.artifact_id, c.field, c.bins);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().kind(), ErrorKind::InvalidConfiguration);
    EXPECT_EQ(view.error().text(), c.message);
  }

  const auto artifacts = table_with("value\n1\n");
  // 200 bins is the highest count allowed, so this call gets past the bin check and fails on the
  // field, which the message quotes without its padding.
  const auto unknown_field = build_histogram_view(root, artifacts, kTableId, " score ", 200);
  ASSERT_FALSE(unknown_field);
  EXPECT_EQ(unknown_field.error().text(), "artifact " + artifacts[0].path.string() + " has no field `score`");
}

TEST_F(HistogramViewTest, ReadsOnlyRegisteredRecordsThatStayInsideTheProject) {
  testing::ScratchDir outside;
  // Stored under the same relative path as `kTableId`, so a linked `qc` folder leads to a real
  // table: the refusal comes from where the file lies, not from its absence.
  const auto elsewhere = testing::native_table_artifact(outside.path(), kTableId, "value\n1\n");
  const std::string corrupt =
      "project record is corrupt: recorded path qc/original-plates.tarvixt leads outside the project root";
  const auto listed_table = [&] {
    ArtifactStatus artifact;
    artifact.id = kTableId;
    artifact.path = dir.path() / kTableId;
    return artifact;
  };
  struct Case {
    const char* name;
    // A function rather than a ready value, because the cases reuse the same paths and each must
    // build its files after the loop has cleared the previous ones.
    std::function<ArtifactStatus()> listed;
    std::string message;  // empty when the view answers
  };
  const std::vector<Case> cases = {
      {"a link to a table elsewhere",
       [&] {
         fs::create_directories(dir.path() / "qc");
         fs::create_symlink(elsewhere.path, dir.path() / kTableId);
         return listed_table();
       },
       corrupt},
      {"a linked folder leading elsewhere",
       [&] {
         fs::create_directory_symlink(outside.path() / "qc", dir.path() / "qc");
         return listed_table();
       },
       // The link to remove is named, not the record below it.
       "project record is corrupt: recorded path qc leads outside the project root"},
      {"a link inside the project",
       [&] {
         testing::native_table_artifact(dir.path(), "qc/original-replicates.tarvixt", "value\n1\n");
         fs::create_symlink(dir.path() / "qc/original-replicates.tarvixt", dir.path() / kTableId);
         return listed_table();
       },
       ""},
      {"a table the registry does not know",
       [&] { return testing::native_table_artifact(dir.path(), "qc/extra.tarvixt", "value\n1\n"); },
       "unknown project artifact `qc/extra.tarvixt`"},
      {"a listed path that is not the root joined with the id",
       [&] {
         // The record beneath the root is read, never the stray file the listing names.
         testing::native_table_artifact(dir.path(), kTableId, "value\n1\n");
         // The stray file holds two values and the record beneath the root one, so the count of 1
         // checked below tells which was read.
         ArtifactStatus moved =
             testing::native_table_artifact(dir.path(), "other/original-plates.tarvixt", "value\n1\n2\n");
         moved.id = kTableId;
         return moved;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a link leaves its target alone, so the outside table survives from one case to the
    // next.
    fs::remove_all(dir.path() / "qc");
    fs::remove_all(dir.path() / "other");
    const ArtifactStatus artifact = c.listed();
    const auto view = build_histogram_view(root, {artifact}, artifact.id, "value", 2);
    if (c.message.empty()) {
      ASSERT_TRUE(view) << view.error().message();
      EXPECT_EQ(view->finite_values, 1u);
      continue;
    }
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().kind(), ErrorKind::InvalidConfiguration);
    EXPECT_EQ(view.error().text(), c.message);
  }
}

TEST_F(HistogramViewTest, AnUnreadableRowFailsTheWholeViewAtTheArtifactPath) {
  // Listed while the file is still whole; the cut below changes the bytes but not the listing.
  const auto artifacts = table_with("value\n1\n2\n");
  // Cut the last row short: the table declares two rows but holds one and a half.
  const std::string bytes = dir.read(kTableId);
  dir.write(kTableId, bytes.substr(0, bytes.size() - 2));
  // The first row is still intact, yet no partial histogram comes back.
  const auto view = build_histogram_view(root, artifacts, kTableId, "value", 2);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind(), ErrorKind::Parse);
  EXPECT_EQ(view.error().path(), artifacts[0].path.string());
}

}  // namespace
}  // namespace histogram_view_test
}  // namespace tarvix::project
