/*
 * Compares legacy dataset CSV files byte for byte with expected text, at two levels. The first
 * fixture hands in-memory plates straight to write_legacy_dataset_csv, which pins column order,
 * number text, quoting and refusals without a project. The second exports from a project on disk
 * through write_legacy_datasets with the prefix "q", then reads the staging folder back, which
 * also shows which files remain after a failure. Errors are compared by message text, so a change
 * of wording there has to be made here too.
 */
#include "project/export/legacy_datasets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/native/dataset_cache.hpp"
#include "platform/csv.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "platform/number_text.hpp"
#include "tests/project/export/quorvane_project.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace legacy_datasets_test {
namespace {

namespace fs = std::filesystem;
using std::nullopt;
using testing_support::legacy_plate;
using testing_support::QuorvaneProject;

// The pointers lead into the caller's vector, so they hold only while it lives and does not grow.
std::vector<const core::Plate*> refs(const std::vector<core::Plate>& plates) {
  std::vector<const core::Plate*> out;
  for (const core::Plate& plate : plates) out.push_back(&plate);
  return out;
}

// Keep `columns` below 65535: the 16-bit counter would wrap to 0 and the loop would never end.
std::vector<core::Coordinate> row_one(std::uint16_t columns) {
  std::vector<core::Coordinate> coordinates;
  for (std::uint16_t column = 1; column <= columns; ++column) coordinates.push_back({1, column});
  return coordinates;
}

class LegacyDatasetFile : public ::testing::Test {
 protected:
  // The file's text, or the error's message.
  std::string written(const std::vector<core::Plate>& plates, const std::vector<core::Coordinate>& coordinates,
                      LegacyDatasetStyle style) {
    // Each call takes a new name because the writer refuses a path that exists. The count starts
    // at 0 in every test, so a test's first call writes file0.csv.
    const fs::path target = scratch.path() / ("file" + std::to_string(count++) + ".csv");
    const auto result = write_legacy_dataset_csv(platform::Location::outside(target), refs(plates), coordinates, style);
    if (!result) return result.error().message();
    return scratch.read(target.filename());
  }
  // The first header line: the source plates in column order.
  std::string plate_line(const std::vector<const char*>& source_plates, LegacyDatasetStyle style) {
    // Label, replicate and batch are the same for all the plates, so the source plate alone
    // decides the order. With no coordinates, only header lines are written.
    std::vector<core::Plate> plates;
    for (const char* source_plate : source_plates) plates.push_back(legacy_plate("A", nullopt, source_plate, "R1", {1.0}));
    const std::string text = written(plates, {}, style);
    return text.substr(0, text.find('\n'));
  }

  tarvix::testing::ScratchDir scratch;
  int count = 0;
};

TEST_F(LegacyDatasetFile, WritesFourHeaderLinesAndOneLinePerCoordinate) {
  // The R2 plate is given first but comes out second, since "Amp" sorts before "Amp 2ug", the
  // label made by joining name and detail with a space. Its missing value at 1,1 becomes an empty
  // cell.
  const std::vector<core::Plate> plates = {legacy_plate("Amp", "2ug", "1", "R2", {nullopt, 0.25}),
                                           legacy_plate("Amp", nullopt, "1", "R1", {0.5, 1.0})};
  EXPECT_EQ(written(plates, row_one(2), LegacyDatasetStyle::Standard),
            ",,1,1\n"
            ",,Amp,Amp 2ug\n"
            ",,R1,R2\n"
            ",,B1,B1\n"
            "row,column,,\n"
            "1,1,0.5,\n"
            "1,2,1,0.25\n");
}

TEST_F(LegacyDatasetFile, OrdersSourcePlatesAsNumbersOnlyWhenEveryOneIsAnUnsignedInteger) {
  // A leading "+" still counts as a number: 3, 03, +3 and 1 give 1 first, then the three equal
  // threes in text order (+3, 03, 3), where pure text order would put 1 after 03. A single "-3" or
  // "A" turns the whole line to text order, so 10 then comes before 3 or 2. TextOrdered does so
  // even when all are numbers.
  const struct {
    std::vector<const char*> plates;
    LegacyDatasetStyle style;
    const char* line;
  } cases[] = {
      {{"10", "2", "1"}, LegacyDatasetStyle::Standard, ",,1,2,10"},
      {{"10", "2", "1"}, LegacyDatasetStyle::TabSeparated, "\t\t1\t2\t10"},
      {{"10", "2", "1"}, LegacyDatasetStyle::TextOrdered, ",,1,10,2"},
      {{"10", "A", "2"}, LegacyDatasetStyle::Standard, ",,10,2,A"},
      {{"3", "03", "+3", "1"}, LegacyDatasetStyle::Standard, ",,1,+3,03,3"},
      {{"3", "-3", "10"}, LegacyDatasetStyle::Standard, ",,-3,10,3"},
  };
  for (const auto& c : cases) EXPECT_EQ(plate_line(c.plates, c.style), c.line) << c.line;
}

TEST_F(LegacyDatasetFile, SortsOneSourcePlateByLabelReplicateAndBatch) {
  std::vector<core::Plate> plates = {legacy_plate("B", nullopt, "1", "R1", {1.0}), legacy_plate("A", nullopt, "1", "R2", {2.0}),
                                     legacy_plate("A", nullopt, "1", "R1", {3.0}), legacy_plate("A", nullopt, "1", "R1", {4.0})};
  // Until this line the last two plates have equal keys. Batch A0 then sorts before B1, and the
  // values 4, 3, 2, 1 in the data line show that the input order is fully reversed.
  plates[3].key.batch = core::BatchId{"A0"};
  EXPECT_EQ(written(plates, row_one(1), LegacyDatasetStyle::Standard),
            ",,1,1,1,1\n,,A,A,A,B\n,,R1,R1,R2,R1\n,,A0,B1,B1,B1\nrow,column,,,,\n1,1,4,3,2,1\n");
}

TEST_F(LegacyDatasetFile, LeavesCellsOutsideThePlateAbsentOrMissingEmpty) {
  // Values are stored row by row, so the second flag blanks 1,2 although 2.0 is stored there. Cell
  // 1,3 lies outside this two-column plate and must be empty; a flat index alone would reach the
  // 3.0 that belongs to 2,1.
  core::Plate small = legacy_plate("S", nullopt, "1", "R1", {1.0, 2.0, 3.0, 4.0});
  small.dimensions = core::PlateDimensions{2, 2};
  small.coordinate_present = {true, false, true, true};
  core::Plate large = legacy_plate("L", nullopt, "1", "R1",
                                   {-0.0, 1e21, 1e-7, std::numeric_limits<double>::quiet_NaN(), 2.0, 0.1 + 0.2,
                                    std::numeric_limits<double>::infinity(), nullopt, -2.5});
  large.dimensions = core::PlateDimensions{3, 3};
  // NaN and infinity are written as words, unlike absent cells, and very large or small numbers
  // get no exponent. Position 3,2 is not in the list, so it has no line although the larger plate
  // covers it.
  EXPECT_EQ(written({small, large}, {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}, {3, 1}, {3, 3}},
                    LegacyDatasetStyle::Standard),
            ",,1,1\n,,L,S\n,,R1,R1\n,,B1,B1\nrow,column,,\n"
            "1,1,-0,1\n"
            "1,2,1000000000000000000000,\n"
            "1,3,0.0000001,\n"
            "2,1,NaN,3\n"
            "2,2,2,4\n"
            "2,3,0.30000000000000004,\n"
            "3,1,inf,\n"
            "3,3,-2.5,\n");
}

// Lines are laid out directly and in runs at once: over many lines of awkward values they must be the
// very bytes the CSV writer gives for the cells' texts, for both delimiters.
TEST_F(LegacyDatasetFile, ManyLinesAreTheBytesOfTheCellsWrittenOneByOne) {
  // Includes the smallest and largest positive doubles, both zeros, and integers around 2^53,
  // where doubles stop holding every whole number.
  const std::vector<std::optional<double>> awkward = {
      0.1, -0.0, 0.0, 1e21, 1e-7, 5e-324, std::numeric_limits<double>::max(), 9007199254740991.0,
      9007199254740992.0, -9007199254740993.0, 123456789012345680000.0, 0.1 + 0.2, -2.5, 65535.0,
      std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(), 4503599627370495.5, 1e15 + 0.3, nullopt};
  constexpr std::uint16_t kLines = 30000;
  std::vector<core::Plate> plates;
  for (const char* source_plate : {"1", "2", "3"}) {
    std::vector<std::optional<double>> values(kLines);
    // The step 7 shares no factor with the 20 awkward values, so each plate runs through all of
    // them every 20 lines; with 21 values it would meet only three. The plate's digit shifts the
    // start: "1" has code 49, and 49 % 20 = 9, so plates 1, 2 and 3 begin at entries 9, 10 and 11
    // and differ on every line.
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = awkward[(i * 7 + static_cast<std::size_t>(source_plate[0])) % awkward.size()];
    plates.push_back(legacy_plate("A", nullopt, source_plate, "R1", std::move(values)));
  }
  for (const auto style : {LegacyDatasetStyle::Standard, LegacyDatasetStyle::TabSeparated}) {
    const char delimiter = style == LegacyDatasetStyle::TabSeparated ? '\t' : ',';
    std::string expected;
    for (const auto& line : std::vector<std::vector<std::string_view>>{
             {"", "", "1", "2", "3"}, {"", "", "A", "A", "A"}, {"", "", "R1", "R1", "R1"}, {"", "", "B1", "B1", "B1"},
             {"row", "column", "", "", ""}})
      platform::append_csv_record(expected, line, delimiter);
    for (std::uint16_t column = 1; column <= kLines; ++column) {
      std::vector<std::string> texts = {"1", std::to_string(column)};
      for (const core::Plate& plate : plates) {
        // With all coordinates in row one, the value's index is simply the column less one.
        const std::optional<double> value = plate.values[column - 1u];
        texts.push_back(value ? positional_number_text(*value) : std::string());
      }
      platform::append_csv_record(expected, std::vector<std::string_view>(texts.begin(), texts.end()), delimiter);
    }
    EXPECT_EQ(written(plates, row_one(kLines), style), expected);
  }
}

TEST_F(LegacyDatasetFile, QuotesByTheFilesDelimiter) {
  // A comma needs quotes only where the comma is the delimiter, so a,b stays bare between tabs. A
  // double quote is doubled and its cell quoted in both styles.
  const std::vector<core::Plate> plates = {legacy_plate("a,b", nullopt, "1", "R1", {1.0}),
                                           legacy_plate("q\"t", nullopt, "1", "R1", {2.0})};
  EXPECT_EQ(written(plates, {}, LegacyDatasetStyle::Standard),
            ",,1,1\n,,\"a,b\",\"q\"\"t\"\n,,R1,R1\n,,B1,B1\nrow,column,,\n");
  EXPECT_EQ(written(plates, {}, LegacyDatasetStyle::TabSeparated),
            "\t\t1\t1\n\t\ta,b\t\"q\"\"t\"\n\t\tR1\tR1\n\t\tB1\tB1\nrow\tcolumn\t\t\n");
}

TEST_F(LegacyDatasetFile, RefusesMergedLabelsAndAnExistingFileWritingNothing) {
  // "A B" without a detail and "A" with detail "B" both read as "A B". They are refused even on
  // different source plates, where the columns could still be told apart.
  EXPECT_EQ(written({legacy_plate("A B", nullopt, "1", "R1", {1.0}), legacy_plate("A", "B", "2", "R1", {1.0})}, {},
                    LegacyDatasetStyle::Standard),
            "metadata error: Quorvane treatment label collision: A B");
  EXPECT_FALSE(fs::exists(scratch.path() / "file0.csv"));

  const fs::path taken = scratch.write("taken.csv", "old");
  const auto again = write_legacy_dataset_csv(platform::Location::outside(taken), {}, {}, LegacyDatasetStyle::Standard);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "I/O error at " + taken.string() + ": output exists");
  EXPECT_EQ(scratch.read("taken.csv"), "old");
  EXPECT_TRUE(scratch.temporaries().empty());
}

class LegacyDatasets : public ::testing::Test {
 protected:
  fs::path folder() const { return project.scratch.path() / "staging"; }
  // Reads relative to the scratch folder, so "staging" here must stay the same folder as the one
  // folder() gives.
  std::string file(const std::string& suffix) const { return project.scratch.read(fs::path("staging") / ("q" + suffix)); }

  QuorvaneProject project;
};

// The files differ in more than their values: the curated ones lack the "Amp 2ug" plate,
// "_curated_dataset" is tab-separated with plates in number order, and "_curated_Normalised" uses
// commas with text order, 1, 10, 2.
TEST_F(LegacyDatasets, WritesTheFourFilesFromTheProjectsDatasets) {
  ASSERT_TRUE(write_legacy_datasets(tarvix::testing::opened_root(project.root()), platform::Location::outside(folder()), "q"));
  const std::string index = "row,column,,,,\n";
  EXPECT_EQ(file(".csv"), ",,1,1,2,10\n,,Amp,Amp 2ug,Cip,Cip\n,,R1,R2,R1,R1\n,,B1,B1,B1,B1\n" + index +
                              "1,1,0.5,,4,2\n1,2,1,0.25,5,3\n");
  EXPECT_EQ(file("_curated_dataset.csv"),
            "\t\t1\t2\t10\n\t\tAmp\tCip\tCip\n\t\tR1\tR1\tR1\n\t\tB1\tB1\tB1\nrow\tcolumn\t\t\t\n"
            "1\t1\t0.5\t4\t2\n1\t2\t1\t5\t3\n");
  EXPECT_EQ(file("_Normalised.csv"), ",,1,1,2,10\n,,Amp,Amp 2ug,Cip,Cip\n,,R1,R2,R1,R1\n,,B1,B1,B1,B1\n" + index +
                                         "1,1,-0,,-1.5,1000000000000000000000\n1,2,0.0000001,2,3,0.25\n");
  EXPECT_EQ(file("_curated_Normalised.csv"),
            ",,1,10,2\n,,Amp,Cip,Cip\n,,R1,R1,R1\n,,B1,B1,B1\nrow,column,,,\n1,1,0.1,0.3,0.5\n1,2,0.2,0.4,0.6\n");
}

TEST_F(LegacyDatasets, LinesComeFromPositionsPresentInTheImportedPlatesOnly) {
  core::Plate imported = legacy_plate("Amp", nullopt, "1", "R1", {nullopt, 1.0});
  // Position 1,1 is absent from the import, so its line is dropped although the normalized plates
  // hold 7 there; only 1,2 with 8 remains.
  imported.coordinate_present = {false, true};
  project.write_imported(testing_support::legacy_data({imported}));
  // The curated branch is replaced as well, because its plates must all be found in the new
  // import, which holds a single one.
  project.write_normalized(Branch::curated, testing_support::legacy_data({legacy_plate("Amp", nullopt, "1", "R1", {7.0, 8.0})}));
  project.write_normalized(Branch::original, testing_support::legacy_data({legacy_plate("Amp", nullopt, "1", "R1", {7.0, 8.0})}));
  ASSERT_TRUE(write_legacy_datasets(tarvix::testing::opened_root(project.root()), platform::Location::outside(folder()), "q"));
  EXPECT_EQ(file("_Normalised.csv"), ",,1\n,,Amp\n,,R1\n,,B1\nrow,column,\n1,2,8\n");
}

TEST_F(LegacyDatasets, ACuratedPlateMissingFromTheImportKeepsOnlyTheFirstFile) {
  // No imported plate is labelled "Tet". The first file needs only the import, so it is already
  // written when the mismatch ends the export.
  project.write_normalized(Branch::curated,
                           testing_support::legacy_data({legacy_plate("Tet", nullopt, "1", "R1", {1.0, 2.0})}));
  const auto written = write_legacy_datasets(tarvix::testing::opened_root(project.root()), platform::Location::outside(folder()), "q");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "invalid configuration: curated plate identities do not match the imported dataset");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"q.csv"});
}

// The curated plate keys are checked beside the read of the imported dataset, and the datasets are
// read in turn; what fails is still said as reading and writing them in the order of the files would
// say it, and the files before it stay.
TEST_F(LegacyDatasets, AFailureEndsTheFilesWhereItStopsInTheOrderOfTheFiles) {
  const ArtifactId imported(ArtifactKind::ImportedCache);
  const ArtifactId original(ArtifactKind::NormalizedCache, Branch::original);
  const ArtifactId curated(ArtifactKind::NormalizedCache, Branch::curated);
  const struct {
    const char* name;
    std::vector<ArtifactId> broken;
    bool second_file_taken;             // a file already stands where "q_curated_dataset.csv" goes
    std::optional<ArtifactId> failing;  // the dataset whose read error is said; none for the taken file
    std::vector<std::string> files;
    bool imported_at_curated = false;  // a sound cache of the imported stage at the curated record
  } cases[] = {
      {"the original dataset", {original}, false, original, {"q.csv", "q_curated_dataset.csv"}},
      {"the second file before the original dataset", {original}, true, nullopt, {"q.csv", "q_curated_dataset.csv"}},
      {"the imported dataset before the original one", {imported, original}, false, imported, {}},
      {"the curated dataset before the others", {curated, imported, original}, false, curated, {}},
      {"the curated dataset's stage before the others", {imported, original}, false, nullopt, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuorvaneProject fresh;
    const auto cache = [&](ArtifactId id) { return registered_artifact_path(fresh.folder(), id); };
    // The copy must come before the loop that breaks caches: the last case also breaks the
    // imported cache, and the curated record needs a sound copy of it.
    if (c.imported_at_curated)
      fs::copy_file(cache(imported).shown(), cache(curated).shown(), fs::copy_options::overwrite_existing);
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // export reads them.
    for (const ArtifactId id : c.broken) std::ofstream(cache(id).shown(), std::ios::binary | std::ios::trunc) << "not a cache";
    const fs::path staging = fresh.scratch.path() / "staging";
    fs::create_directories(staging);
    if (c.second_file_taken) fresh.scratch.write("staging/q_curated_dataset.csv", "old");
    const auto written =
        write_legacy_datasets(tarvix::testing::opened_root(fresh.root()), platform::Location::outside(staging), "q");
    ASSERT_FALSE(written);
    if (c.failing) {
      // Reading the same broken cache directly supplies the expected message, so the test keeps no
      // copy of the reader's wording.
      const auto read = core::read_dataset_cache(cache(*c.failing));
      ASSERT_FALSE(read);
      EXPECT_EQ(written.error().message(), read.error().message());
    } else if (c.imported_at_curated) {
      EXPECT_EQ(written.error().message(),
                "invalid configuration: expected a normalized dataset; run `tarvix normalize` first");
    } else {
      EXPECT_EQ(written.error().message(), "I/O error at " + (staging / "q_curated_dataset.csv").string() + ": output exists");
    }
    std::vector<std::string> names = testing_support::names_in(staging);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.files);
  }
}

}  // namespace
}  // namespace legacy_datasets_test
}  // namespace tarvix::project
