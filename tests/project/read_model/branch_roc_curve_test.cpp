/*
 * Checks how a stored ROC table is thinned to a curve with a limited number of points. Most tests
 * write a small table to scratch space, read it through read_branch_roc_curve and compare the
 * points kept, with fpr as x and tpr as y. Rows lacking two finite numbers are left out before the
 * thinning, so they do not shift which points are kept. Further tests cover the choice of reader
 * by file extension and the errors for unreadable tables and for limits out of range.
 */
#include "project/read_model/branch_roc_curve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/project/read_model/native_table_fixture.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace branch_roc_curve_test {
namespace {

namespace fs = std::filesystem;
using core::Branch;
using testing_support::TestTableRow;

// The curve has to carry these figures through unchanged. They do not fit the small tables in the
// tests, so a value worked out from the rows would be noticed.
const core::ComparisonSummaryRow kSummary{"original", 0.75, 3, 9, std::nullopt};

// A ROC table of `usable` points (fpr i, tpr i/10), each followed by a row that is not usable.
std::string roc_csv(std::size_t usable) {
  const char* unusable[] = {",0.5", "0.5,", "inf,0.5", "0.5,NaN", "-inf,-inf"};
  // The header puts tpr before fpr, the reverse of the other text tables here, so columns must be
  // found by name and not by position.
  std::string text = "tpr,fpr\n";
  for (std::size_t i = 0; i < usable; ++i) {
    text += std::to_string(static_cast<double>(i) / 10.0) + "," + std::to_string(i) + "\n";
    // The bad row also follows the last good one, so the closing point must be the last usable row
    // and not the last row of the file.
    text += std::string(unusable[i % 5]) + "\n";
  }
  return text;
}

std::vector<double> xs_of(const BranchRocCurve& curve) {
  std::vector<double> xs;
  for (const PlotPoint& point : curve.points) xs.push_back(point.x);
  return xs;
}

// The expected strides equal (usable - 1) / (limit - 1) rounded up, and at least 1. For 11 points
// and limit 4 that is 10 / 3, so 4: points 0, 4 and 8 are kept and point 10 closes the curve,
// which makes exactly four.
TEST(BranchRocCurve, KeepsEveryStrideThPointAndClosesWithTheLastUsableOne) {
  const struct {
    std::size_t usable;
    std::uint64_t limit;
    std::vector<double> kept;
  } cases[] = {
      {10, 4, {0, 3, 6, 9}},      // stride 3 reaches the last point itself
      {11, 4, {0, 4, 8, 10}},     // stride 4, point 10 appended
      {2, 2, {0, 1}},             // stride 1
      {7, 5000, {0, 1, 2, 3, 4, 5, 6}},
      {5, 2, {0, 4}},             // only the first and the last
      {1, 2, {0}},
      {0, 3, {}},
  };
  testing::ScratchDir dir;
  for (const auto& c : cases) {
    const auto curve = read_branch_roc_curve(platform::Location::outside(dir.write("roc.csv", roc_csv(c.usable))), Branch::curated, c.limit, kSummary);
    ASSERT_TRUE(curve) << curve.error().message();
    EXPECT_EQ(xs_of(*curve), c.kept) << c.usable << " points, limit " << c.limit;
    EXPECT_LE(curve->points.size(), c.limit);
    // Holds only if x comes from fpr and y from tpr; swapped columns would fail here.
    for (const PlotPoint& point : curve->points) EXPECT_DOUBLE_EQ(point.y, point.x / 10.0);
    EXPECT_EQ(curve->branch, Branch::curated);
    EXPECT_EQ(curve->auc, 0.75);
    EXPECT_EQ(curve->positive_count, 3u);
    EXPECT_EQ(curve->negative_count, 9u);
  }
}

TEST(BranchRocCurve, AppendsNoClosingPointEqualToTheLastKeptOne) {
  testing::ScratchDir dir;
  // Four usable points, the last repeating the third: stride 2 keeps 0 and 2, and 3 equals 2.
  const auto curve = read_branch_roc_curve(platform::Location::outside(dir.write("roc.csv", "fpr,tpr\n0,0\n0.5,0.4\n1,1\n1,1\n")), Branch::original,
                                           3, kSummary);
  ASSERT_TRUE(curve) << curve.error().message();
  EXPECT_EQ(curve->points, (std::vector<PlotPoint>{{0, 0}, {1, 1}}));
}

TEST(BranchRocCurve, ChoosesTheReaderByTheExactExtension) {
  testing::ScratchDir dir;
  const fs::path native = dir.path() / "roc.tarvixt";
  testing_support::write_test_native_table(
      native, {TestTableRow{{{"threshold", 0.9}, {"tpr", 0.0}, {"fpr", 0.0}}},
               TestTableRow{{{"threshold", 0.5}, {"tpr", std::monostate{}}, {"fpr", 0.2}}},
               TestTableRow{{{"threshold", 0.1}, {"tpr", 1.0}, {"fpr", 0.6}}}});
  // Every readable file below holds these two usable points. Some also have a row with fpr 0.2 and
  // no tpr, which must drop out in each format.
  const std::vector<PlotPoint> two_points{{0.0, 0.0}, {0.6, 1.0}};
  // Capitals matter for the native and JSON extensions but not for TSV: roc.TSV is still split at
  // tabs. An unknown extension, or none, is read as comma-separated.
  const fs::path readable[] = {
      {native},
      {dir.write("roc.json", R"([{"tpr":0,"fpr":0},{"tpr":null,"fpr":0.2},{"fpr":0.6,"tpr":1,"extra":"x"}])")},
      {dir.write("roc.tsv", "fpr\ttpr\n0\t0\n0.2\t\n0.6\t1\n")},
      {dir.write("roc.TSV", "fpr\ttpr\n0\t0\n0.6\t1\n")},
      {dir.write("roc.txt", "fpr,tpr\n0,0\n0.6,1\n")},
      {dir.write("roc", "fpr,tpr\n0,0\n0.6,1\n")},
      // Capitals are no native table or JSON: the text is read as comma-separated.
      {dir.write("roc.TARVIXT", "fpr,tpr\n0,0\n0.6,1\n")},
      {dir.write("roc.JSON", "fpr,tpr\n0,0\n0.6,1\n")},
  };
  for (const fs::path& path : readable) {
    const auto curve = read_branch_roc_curve(platform::Location::outside(path), Branch::original, 5000, kSummary);
    ASSERT_TRUE(curve) << path << ": " << curve.error().message();
    EXPECT_EQ(curve->points, two_points) << path;
  }

  // The same comma-separated bytes behind ".tarvixt" and ".json" fail in the native and JSON readers.
  for (const char* name : {"text.tarvixt", "text.json"}) {
    const auto curve =
        read_branch_roc_curve(platform::Location::outside(dir.write(name, "fpr,tpr\n0,0\n0.6,1\n")), Branch::original, 5000, kSummary);
    ASSERT_FALSE(curve) << name;
    EXPECT_EQ(curve.error().kind(), ErrorKind::Serialization) << name;
  }
  // Reads text.tarvixt again as the loop above left it, so this has to come after the loop.
  const auto wrong_magic = read_branch_roc_curve(platform::Location::outside(native.parent_path() / "text.tarvixt"), Branch::original, 2, kSummary);
  ASSERT_FALSE(wrong_magic);
  EXPECT_EQ(wrong_magic.error().text(), "unsupported Tarvix table format");
}

TEST(BranchRocCurve, FailsOnAnUnreadableTableAndOnALimitOutsideItsRange) {
  testing::ScratchDir dir;
  // Text that is no number fails the whole read, unlike an empty cell, an infinity or NaN, which
  // only drops its row.
  const auto bad_cell = read_branch_roc_curve(platform::Location::outside(dir.write("roc.csv", "fpr,tpr\n0,0\n0.5,high\n")), Branch::original, 10,
                                              kSummary);
  ASSERT_FALSE(bad_cell);
  EXPECT_EQ(bad_cell.error().kind(), ErrorKind::Serialization);

  const auto missing = read_branch_roc_curve(platform::Location::outside(dir.path() / "missing.tarvixt"), Branch::original, 10, kSummary);
  ASSERT_FALSE(missing);

  // The file does not exist, yet the limit error is expected, so the limit must be checked before
  // the table is opened. Two is the smallest limit that leaves room for both the first and the
  // last point.
  for (const std::uint64_t limit : {0u, 1u, 5001u}) {
    const auto curve = read_branch_roc_curve(platform::Location::outside(dir.path() / "missing.tarvixt"), Branch::original, limit, kSummary);
    ASSERT_FALSE(curve) << limit;
    EXPECT_EQ(curve.error().kind(), ErrorKind::InvalidConfiguration);
    EXPECT_EQ(curve.error().text(), "ROC curve point limit must be between 2 and 5000");
  }
}

}  // namespace
}  // namespace branch_roc_curve_test
}  // namespace tarvix::project
