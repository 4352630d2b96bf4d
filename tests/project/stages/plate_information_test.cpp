/*
 * Feeds small delimited tables to the plate-information reader and checks the gene-map entries or
 * the exact error text that comes back. Most tests write a table into a scratch folder, read it
 * through read_table and compare with entries built by entry, or with the message from failure_of.
 * Tables of cases cover the delimiter, the header and the coordinate cells. The last test calls
 * the reader directly, because it needs its own event sink and cancel flag.
 */
#include "project/stages/plate_information.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/recording_sink.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace plate_information_test {
namespace {

namespace fs = std::filesystem;
using core::GeneMapEntry;
using core::GenePositionKind;

// Reads with a fresh cancel flag and no event sink. The default plate is the one that entry puts
// into the expected values.
Result<std::vector<GeneMapEntry>> read_table(const fs::path& path, std::string_view plate = "SP01") {
  return read_plate_information_table(platform::Location::outside(path), plate, core::AnalysisContext{core::CancelFlag(), nullptr});
}

// Success becomes the text ok, so accepted and refused records can stand in the same table of
// cases.
std::string failure_of(const Result<std::vector<GeneMapEntry>>& read) {
  return read ? std::string("ok") : read.error().message();
}

// Without a gene argument the entry has no gene, which is what empty and control positions are
// expected to carry.
GeneMapEntry entry(std::uint16_t row, std::uint16_t column, GenePositionKind kind, std::optional<std::string> gene = {}) {
  return GeneMapEntry{"SP01", row, column, std::move(gene), kind};
}

// The header shows that columns may come in another order, with other letter case and with blanks
// around the names. Cells are trimmed as well: `+5` and ` 07 ` become 5 and 7, and the doubled
// quote in the last record becomes one. EMPTY and Control are matched without regard to case and
// yield no gene. The entries stay in file order, so (2,1) comes before (1,1), and the blanks
// around the plate name are dropped.
TEST(PlateInformationTable, ReadsPositionsInRecordOrderWithTheirKinds) {
  testing::ScratchDir dir;
  const fs::path path = dir.write("SP01.tsv",
                                  " Strain \tROW\tcolumn\n"
                                  "EMPTY\t2\t1\n"
                                  "  gene1 \t+5\t 07 \n"
                                  "Control\t1\t1\n"
                                  "\"ydr\"\"1\"\t1\t2\n");
  const auto read = read_table(path, "  SP01\t");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, (std::vector<GeneMapEntry>{entry(2, 1, GenePositionKind::empty),
                                              entry(5, 7, GenePositionKind::gene, "gene1"),
                                              entry(1, 1, GenePositionKind::control),
                                              entry(1, 2, GenePositionKind::gene, "ydr\"1")}));
}

// The extension is compared without regard to case. The name `.csv` is read with tabs because
// std::filesystem treats a leading dot as part of the stem, which leaves the extension empty.
TEST(PlateInformationTable, ChoosesCommasOnlyForACsvExtension) {
  testing::ScratchDir dir;
  const struct {
    const char* name;
    const char* delimiter;
  } cases[] = {{"map.CSV", ","}, {"map.csv", ","}, {"map.tsv", "\t"}, {"map.txt", "\t"}, {"map", "\t"}, {".csv", "\t"}};
  for (const auto& c : cases) {
    const std::string d = c.delimiter;
    const fs::path path = dir.write(c.name, "row" + d + "column" + d + "strain\n3" + d + "4" + d + "a\n");
    // Read with the other delimiter, the header would be one field.
    const auto read = read_table(path);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message();
    EXPECT_EQ(*read, (std::vector<GeneMapEntry>{entry(3, 4, GenePositionKind::gene, "a")})) << c.name;
  }
}

// An unknown header is quoted as it stands in the file, blanks included, while a repeated one is
// named in its normalized form: ` Row ` is reported as `row`.
TEST(PlateInformationTable, RefusesHeadersThatAreNotTheThreeColumns) {
  testing::ScratchDir dir;
  const std::string shown = (dir.path() / "t.csv").string();
  const struct {
    const char* header;
    std::string message;
  } cases[] = {
      {"row,column",
       "schema error: plate-information table " + shown + " must contain exactly the row, column, and strain columns"},
      {"row,column,strain,extra",
       "schema error: plate-information table " + shown + " must contain exactly the row, column, and strain columns"},
      {"row,column, Gene ", "schema error: unrecognised plate-information header ` Gene ` in " + shown},
      {"row,,strain", "schema error: unrecognised plate-information header `` in " + shown},
      {"row, Row ,strain", "schema error: duplicate plate-information header `row` in " + shown},
  };
  for (const auto& c : cases) {
    const fs::path path = dir.write("t.csv", std::string(c.header) + "\n1,1,a\n");
    EXPECT_EQ(failure_of(read_table(path)), c.message) << c.header;
  }
  // The file name is reused so that the path in the message matches the first case: an empty file
  // is refused just like a header with too few columns.
  const fs::path empty = dir.write("t.csv", "");
  EXPECT_EQ(failure_of(read_table(empty)), cases[0].message);
}

// The limits are 1 and 65535: 65536 no longer fits in 16 bits, and zero gets a message of its own.
// In `0,0,a` both cells are zero and the row is the one reported, so it is checked before the
// column.
TEST(PlateInformationTable, RefusesCoordinateCellsThatAreNotOneBased16BitNumbers) {
  testing::ScratchDir dir;
  const std::string shown = (dir.path() / "t.csv").string();
  const struct {
    const char* record;
    std::string message;
  } cases[] = {
      {"-1,1,a", "coordinate error: " + shown + " row 3 has invalid one-based row `-1`"},
      {"1.0,1,a", "coordinate error: " + shown + " row 3 has invalid one-based row `1.0`"},
      {"1,65536,a", "coordinate error: " + shown + " row 3 has invalid one-based column `65536`"},
      {"1, ,a", "coordinate error: " + shown + " row 3 has invalid one-based column ``"},
      {"0,0,a", "coordinate error: " + shown + " row 3 has zero row; coordinates are one-based"},
      {"4, 0 ,a", "coordinate error: " + shown + " row 3 has zero column; coordinates are one-based"},
      {"1,1,  ", "schema error: " + shown +
                     " row 3 has an empty strain; use `empty` or `control` for a typed non-gene position"},
      {"2,2,b", "coordinate error: " + shown + " repeats coordinate (2,2)"},
      {"65535,65535,b", "ok"},
  };
  for (const auto& c : cases) {
    // The fixed first record puts the case on row 3, counting the header as row 1, and makes
    // `2,2,b` a repeated coordinate.
    const fs::path path = dir.write("t.csv", std::string("row,column,strain\n2,2,a\n") + c.record + "\n");
    EXPECT_EQ(failure_of(read_table(path)), c.message) << c.record;
  }
}

TEST(PlateInformationTable, NamesTheFileRecordAndLineOfAMalformedRecord) {
  testing::ScratchDir dir;
  const fs::path uneven = dir.write("t.csv", "row,column,strain\n1,1,a\n\n1,2\n");
  const std::string message = failure_of(read_table(uneven));
  EXPECT_TRUE(message.starts_with("parse error at " + uneven.string() + ": ")) << message;
  EXPECT_NE(message.find("record 2 (line: 4"), std::string::npos) << message;

  const fs::path missing = dir.path() / "missing.csv";
  EXPECT_TRUE(failure_of(read_table(missing)).starts_with("parse error at " + missing.string() + ": ")) << failure_of(read_table(missing));
}

TEST(PlateInformationTable, RefusesABlankSourcePlateAndATableWithoutRecords) {
  testing::ScratchDir dir;
  const fs::path header_only = dir.write("t.tsv", "row\tcolumn\tstrain\n");
  EXPECT_EQ(failure_of(read_table(header_only, " \t")),
            "invalid configuration: --source-plate must be nonempty");
  // This file does not exist, and still the error is about the plate name, so the name is checked
  // before the file is opened.
  EXPECT_EQ(failure_of(read_table(dir.path() / "none.tsv", "")), "invalid configuration: --source-plate must be nonempty");
  EXPECT_EQ(failure_of(read_table(header_only)),
            "insufficient data: plate-information table " + header_only.string() + " contains no coordinates");
}

TEST(PlateInformationTable, ReportsRowsInBatchesAndStopsWhenCancelled) {
  testing::ScratchDir dir;
  std::string text = "row\tcolumn\tstrain\n";
  // 12 rows of 25 columns give 300 records, which is one full batch of 256 and a rest of 44. The
  // counts in the events are running totals, hence 256 and then 300.
  for (int row = 1; row <= 12; ++row)
    for (int column = 1; column <= 25; ++column) text += std::to_string(row) + "\t" + std::to_string(column) + "\tg\n";
  const fs::path path = dir.write("t.tsv", text);

  testing::RecordingSink sink;
  const auto read = read_plate_information_table(platform::Location::outside(path), "SP01", core::AnalysisContext{core::CancelFlag(), &sink});
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->size(), 300u);
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"Started read_map_rows 0", "Advanced read_map_rows 256",
                                                    "Advanced read_map_rows 300", "Finished read_map_rows 300"}));

  core::CancelFlag cancel;
  // The flag goes up inside the sink, during the first Advanced event. The reader therefore has to
  // look at it again after reporting progress, and has to return an error instead of the entries
  // read so far.
  testing::RecordingSink cancelling([&](const core::AnalysisEvent& event) {
    if (std::holds_alternative<core::AnalysisEvent::Advanced>(event.value)) cancel.raise();
  });
  const auto cancelled = read_plate_information_table(platform::Location::outside(path), "SP01", core::AnalysisContext{cancel, &cancelling});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
}

}  // namespace
}  // namespace plate_information_test
}  // namespace tarvix::project
