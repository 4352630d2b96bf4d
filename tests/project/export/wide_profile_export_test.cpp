/*
 * Checks the wide exports of profile sets, in which each profile column becomes a column of a TSV.
 * The fixture stores a set for each branch in a committed project and runs export_profiles over it
 * in the plain and Quorvane layouts, by gene or by position. Tests without the fixture call the
 * label builders, the cell formatter and the writers directly on sets in memory, to reach refusals
 * and write failures. Expected outputs are compared as exact bytes, since the layouts differ in
 * headers, column order, row order and error wording.
 */
#include "project/export/wide_profile_export.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "project/export/treatment_labels.hpp"
#include "tests/project/export/export_project.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/small_files.hpp"

namespace tarvix::project {
namespace wide_profile_export_test {
namespace {

namespace fs = std::filesystem;
using std::nullopt;
using testing_support::ExportProject;
using tarvix::testing::message_with_small_files;

using testing_support::set_of;

// Labels 9, 10 and "2 [x]" (legacy "2 x"); genes out of order, one with a double quote; the position
// of "b\"q" comes first in the set although another gene shares its place.
core::ProfileSet sample_set() {
  // The labels are chosen so that text order, numeric order and the order in the set all differ:
  // 9, 10, 2 in the set, but "10", "2 x", "9" as text.
  core::ProfileSet set = set_of({{"9", nullopt}, {"10", nullopt}, {"2", "x"}});
  // Values are in the order of the set's columns, with nullopt for no score. Gene "a" brings a
  // number that would tempt a writer to use an exponent, and a negative zero.
  set.genes = {{"b\"q", {3.0, nullopt, 0.25}}, {"a", {1e-7, -0.0, nullopt}}};
  // The first position has no scores at all but is still exported as a row of empty cells.
  set.positions = {{"b\"q", "P1", 1, 2, {nullopt, nullopt, nullopt}},
                   {"a", "P1", 1, 2, {1.0, nullopt, 2.0}},
                   {"a", "P1", 2, 1, {-1.5, 0.0, 0.0}},
                   {"a", "P2", 1, 1, {nullopt, 4.0, nullopt}}};
  return set;
}

class WideProfileExport : public ::testing::Test {
 protected:
  void SetUp() override {
    project.write_profiles(Branch::original, sample_set());
    // The curated set has its own gene and condition, so an export of the wrong branch cannot pass
    // for the right one.
    core::ProfileSet curated = set_of({{"C", nullopt}});
    curated.genes = {{"curated-gene", {1.0}}};
    project.write_profiles(Branch::curated, curated);
    // Follows both writes so that the stages are committed over the profiles the tests export.
    project.commit_all();
  }
  fs::path out(const std::string& name) const { return project.root() / "exports" / name; }
  std::string read_out(const std::string& name) const { return project.scratch.read(fs::path("project/exports") / name); }

  ExportProject project;
};

// Plain layouts keep the set's column order, Quorvane layouts sort columns by label text. Gene
// rows are sorted in both. Plain position rows are sorted by plate, row and column, then gene,
// which puts "a" before the other gene at P1 1 2; the Quorvane position layout keeps the set's
// order and has no place columns.
TEST_F(WideProfileExport, WritesTheFourLayouts) {
  const struct {
    bool positions;
    bool quorvane;
    const char* file;
  } cases[] = {
      {false, false,
       "gene\t9\t10\t2 [x]\n"
       "a\t0.0000001\t-0\t\n"
       "\"b\"\"q\"\t3\t\t0.25\n"},
      {true, false,
       "gene\tsource_plate\trow\tcolumn\t9\t10\t2 [x]\n"
       "a\tP1\t1\t2\t1\t\t2\n"
       "\"b\"\"q\"\tP1\t1\t2\t\t\t\n"
       "a\tP1\t2\t1\t-1.5\t0\t0\n"
       "a\tP2\t1\t1\t\t4\t\n"},
      {false, true,
       "\t10\t2 x\t9\n"
       "a\t-0\t\t0.0000001\n"
       "\"b\"\"q\"\t\t0.25\t3\n"},
      {true, true,
       "Gene\t10\t2 x\t9\n"
       "\"b\"\"q\"\t\t\t\n"
       "a\t\t2\t1\n"
       "a\t0\t0\t-1.5\n"
       "a\t4\t\t\n"},
  };
  // A separate file for each layout, because force is off and a second export to the same name
  // would be refused.
  int index = 0;
  for (const auto& c : cases) {
    const std::string name = "layout" + std::to_string(index++) + ".tsv";
    const auto result = export_profiles(tarvix::testing::opened_root(project.root()), Branch::original, c.positions, c.quorvane, out(name), false);
    ASSERT_TRUE(result) << name << ": " << result.error().message();
    EXPECT_EQ(read_out(name), c.file) << name;
  }
  ASSERT_TRUE(export_profiles(tarvix::testing::opened_root(project.root()), Branch::curated, false, false, out("curated.tsv"), false));
  EXPECT_EQ(read_out("curated.tsv"), "gene\tC\ncurated-gene\t1\n");
  EXPECT_TRUE(project.scratch.temporaries().empty());
}

TEST_F(WideProfileExport, KeepsAnExistingOutputWithEachLayoutsMessage) {
  project.write("exports/wide.tsv", "mine");
  const fs::path output = out("wide.tsv");
  // Both the gene and the position layouts are tried: the plain ones add a hint to use --force,
  // the Quorvane ones do not.
  for (const bool positions : {false, true}) {
    const auto plain = export_profiles(tarvix::testing::opened_root(project.root()), Branch::original, positions, false, output, false);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(), "I/O error at " + output.string() + ": output exists; use --force");
    const auto quorvane = export_profiles(tarvix::testing::opened_root(project.root()), Branch::original, positions, true, output, false);
    ASSERT_FALSE(quorvane);
    EXPECT_EQ(quorvane.error().message(), "I/O error at " + output.string() + ": output exists");
  }
  // Read after four refused exports, none of which may have altered the file.
  EXPECT_EQ(read_out("wide.tsv"), "mine");
  ASSERT_TRUE(export_profiles(tarvix::testing::opened_root(project.root()), Branch::curated, false, true, output, true));
  EXPECT_EQ(read_out("wide.tsv"), "\tC\ncurated-gene\t1\n");
  // Missing folders below the output are created.
  ASSERT_TRUE(export_profiles(tarvix::testing::opened_root(project.root()), Branch::curated, false, false, out("a/b/wide.tsv"), false));
  EXPECT_TRUE(fs::exists(out("a/b/wide.tsv")));
}

// The two label styles fail on different sets. "A x" beside "A" with detail "x" collides only in
// the Quorvane style, where both read "A x"; "A [x]" beside the same treatment collides only in
// the plain style. The plain style also refuses blank labels, TAB and line feed, and the name of a
// fixed column; that last check is exact, so "Gene" and "source_plate " pass.
TEST(WideExportLabels, RefuseBlankAndCollidingPlainLabels) {
  const struct {
    core::ProfileSet set;
    const char* plain;     // null: accepted
    const char* quorvane;  // null: accepted
  } cases[] = {
      {set_of({{"A", nullopt}, {"gene", nullopt}}),
       "metadata error: wide profile label collision: profile column 1 and a fixed identity column both display as "
       "`gene`",
       nullptr},
      {set_of({{"A x", nullopt}, {"A", "x"}}), nullptr, "metadata error: Quorvane treatment labels collide"},
      {set_of({{"A [x]", nullopt}, {"B", nullopt}, {"A", "x"}}),
       "metadata error: wide profile label collision: profile column 2 and profile column 0 both display as `A [x]`",
       nullptr},
      {set_of({{"A", nullopt}, {"A", nullopt}}),
       "metadata error: wide profile label collision: profile column 1 and profile column 0 both display as `A`",
       "metadata error: Quorvane treatment labels collide"},
      {set_of({{"A", nullopt}, {"A\tB", nullopt}}),
       "metadata error: profile column 1 has an invalid wide-export label `A\tB`", nullptr},
      {set_of({{"A\n", "d"}}), "metadata error: profile column 0 has an invalid wide-export label `A\n [d]`", nullptr},
      {set_of({{"", nullopt}}), "metadata error: profile column 0 has an invalid wide-export label ``", nullptr},
      {set_of({{" \u3000", nullopt}}), "metadata error: profile column 0 has an invalid wide-export label ` \u3000`",
       nullptr},
      {set_of({{"", "d"}, {"Gene", nullopt}, {"source_plate ", nullopt}}), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto plain = build_wide_export_labels(c.set);
    const auto quorvane = legacy_treatment_labels(c.set);
    // Success is turned into the word "accepted", so one comparison covers both outcomes and never
    // asks a successful result for its error.
    EXPECT_EQ(plain ? std::string("accepted") : plain.error().message(), c.plain ? c.plain : "accepted");
    EXPECT_EQ(quorvane ? std::string("accepted") : quorvane.error().message(), c.quorvane ? c.quorvane : "accepted");
  }
}

// A missing score is an empty cell, but NaN and infinity are errors here, unlike in the table
// export, where they are written as text.
TEST(WideExportCells, RefuseNonFiniteScoresAndMismatchedLabels) {
  EXPECT_EQ(format_wide_score_cell(nullopt), "");
  EXPECT_EQ(format_wide_score_cell(0.25), "0.25");
  EXPECT_EQ(format_wide_score_cell(1e21), "1000000000000000000000");
  for (const double odd : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()})
    EXPECT_EQ(format_wide_score_cell(odd).error().message(),
              "undefined statistic: wide profile export contains a non-finite score");

  tarvix::testing::ScratchDir scratch;
  const fs::path output = scratch.path() / "wide.tsv";
  const core::ProfileSet set = sample_set();
  // One label for a set of three columns: writing on would leave columns without a heading, so the
  // writer refuses. The position writer gets no labels at all.
  EXPECT_EQ(write_wide_gene_export(platform::Location::outside(output), output, set, {"9"}, false).error().message(),
            "internal invariant failed: wide gene-export labels do not match profile columns");
  EXPECT_EQ(write_wide_position_export(platform::Location::outside(output), output, set, {}, false).error().message(),
            "internal invariant failed: wide position-export labels do not match profile columns");
  // The mismatch is found before an output exists.
  EXPECT_FALSE(fs::exists(output));
}

TEST(WideExportCells, AQuorvaneHeaderWithoutColumnsIsOneEmptyField) {
  tarvix::testing::ScratchDir scratch;
  core::ProfileSet set;
  set.genes = {{"g2", {}}, {"g1", {}}};
  const fs::path output = scratch.path() / "wide.tsv";
  // With no columns the header is a single empty field, written as two quotes so that the line is
  // not blank. The genes still come out as rows, sorted although g2 is first in the set.
  ASSERT_TRUE(write_quorvane_wide_profiles(platform::Location::outside(output), output, false, false, {}, set));
  EXPECT_EQ(scratch.read("wide.tsv"), "\"\"\ng1\ng2\n");
}

// The same operating system error is worded in two ways, depending on the layout and on whether
// records or the final flush met it.
TEST(WideExportFiles, WordEachFailedWriteAsItsLayoutSays) {
  tarvix::testing::ScratchDir scratch;
  const fs::path output = scratch.path() / "wide.tsv";
  const core::ProfileSet set = sample_set();
  const std::vector<std::string> labels = {"9", "10", "2 [x]"};
  // Pairs of a column's index in the set and its Quorvane label, already in label order, as the
  // writer expects them: "10" is the set's column 1.
  const std::vector<std::pair<std::size_t, std::string_view>> columns = {{1, "10"}, {2, "2 x"}, {0, "9"}};
  // The records fit the writer's buffer: the failure comes with its final flush.
  EXPECT_EQ(message_with_small_files([&] { return write_wide_gene_export(platform::Location::outside(output), output, set, labels, false); }),
            "I/O error at " + output.string() + ": File too large");
  EXPECT_EQ(message_with_small_files([&] { return write_wide_position_export(platform::Location::outside(output), output, set, labels, false); }),
            "I/O error at " + output.string() + ": File too large");
  // The Quorvane writer words even a failure at the final flush as a serialization error, where
  // the plain writers give an I/O error.
  EXPECT_EQ(message_with_small_files([&] { return write_quorvane_wide_profiles(platform::Location::outside(output), output, false, true, columns, set); }),
            "serialization error: File too large while writing " + output.string());
  // A record that overflows the buffer fails while records are written, naming the file refused.
  core::ProfileSet long_gene = set;
  // A gene name of 9000 bytes makes one record larger than the buffer, which forces a write to the
  // file before the flush.
  long_gene.genes[0].gene = std::string(9000, 'g');
  EXPECT_EQ(message_with_small_files([&] { return write_wide_gene_export(platform::Location::outside(output), output, long_gene, labels, false); }),
            "serialization error: File too large while writing " + output.string());
  // Holds after all four failures: neither a partial output nor a temporary file remains.
  EXPECT_FALSE(fs::exists(output));
  EXPECT_TRUE(scratch.temporaries().empty());
}

}  // namespace
}  // namespace wide_profile_export_test
}  // namespace tarvix::project
