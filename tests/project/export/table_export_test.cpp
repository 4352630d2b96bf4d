/*
 * Checks the export of a project's registered tables and JSON records to CSV and TSV, against a
 * scratch project on disk. A typical test writes a record, commits the project's stages over it,
 * exports it through the fixture and compares the output text, or the cells parsed back from it,
 * with what the row source gives for the same file. The commit has to follow the writing of the
 * record. Other tests cover how an artifact argument is matched to its record, the order of the
 * refusals, and what is left on disk when an export fails.
 */
#include "project/export/table_export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/native/native_table.hpp"
#include "core/native/table_rows.hpp"
#include "core/qc_records/plate_qc_table.hpp"
#include "platform/csv.hpp"
#include "project/persistence/project_identity.hpp"
#include "project/runtime/runtime_status.hpp"
#include "platform/door_testing.hpp"
#include "tests/project/export/export_project.hpp"
#include "tests/project/runtime/driver_process.hpp"
#include "tests/support/opened_project.hpp"

namespace tarvix::project {
namespace table_export_test {
namespace {

namespace fs = std::filesystem;
using testing_support::ExportProject;
using Cells = std::vector<std::vector<std::string>>;

// Two rows of every kind of native cell; the second leaves "real" out.
class MixedRows final : public core::TableRows {
 public:
  std::size_t size() const override { return 2; }
  bool indefinite_later_rows() const override { return false; }
  void write_fields(std::size_t index, core::TableFieldSink& sink) const override {
    // The first text holds a comma, a double quote, a TAB and a line feed, so it needs quoting
    // with either delimiter; the second row gives the empty text.
    sink.text("text", index == 0 ? "a,b\"c\td\ne" : "");
    sink.signed_integer("integer", index == 0 ? -5 : 0);
    // The largest 64-bit unsigned value. A detour through double would round it up to
    // 18446744073709551616, so the exact digits in the output prove it stays an integer.
    sink.unsigned_integer("count", 18446744073709551615ULL);
    // The field is left out rather than written as null. As the first row does have it, the column
    // exists and the second row shows an empty cell there.
    if (index == 0) sink.floating("real", 1.0);
    sink.floating("negative_zero", -0.0);
    sink.floating("nan", std::numeric_limits<double>::quiet_NaN());
    sink.floating("large", 1e21);
    // A small positive number in the first row and negative infinity in the second; the expected
    // cells are "0.0000001" without an exponent, and "-inf".
    sink.floating("small", index == 0 ? 1e-7 : -std::numeric_limits<double>::infinity());
    sink.boolean("flag", index == 0);
    sink.null("none");
  }
};

// Enough rows that an export reads them in several batches; a few texts that need quoting.
class CountedRows final : public core::TableRows {
 public:
  explicit CountedRows(std::size_t count) : count_(count) {}
  std::size_t size() const override { return count_; }
  bool indefinite_later_rows() const override { return false; }
  void write_fields(std::size_t index, core::TableFieldSink& sink) const override {
    sink.unsigned_integer("index", index);
    // Gives negative, fractional and whole numbers that follow from the index: row 0 has -1000,
    // row 1 has -999.5, row 70000 has 35000 - 1000 = 34000.
    sink.floating("half", static_cast<double>(index) / 2 - 1000);
    // Every thousandth row, row 0 included, holds a text with a comma and quotes, so quoting also
    // occurs deep inside a long table.
    sink.text("name", index % 1000 == 0 ? "a,\"b\"" : "n");
  }

 private:
  std::size_t count_;
};

// The first object fixes the columns a to e, although its keys are out of order. The second lacks
// most of them, and its "f" has no column and is dropped. The number 5 and the null are no objects
// and become rows of empty cells.
constexpr std::string_view kJsonArray =
    R"([{"b":2.0,"a":"x,y","c":null,"d":[1,2.5],"e":{"z":true,"k":1e16}},{"a":"z","f":2},5,null])";

// Creates the parent folder first, as the record's folder need not exist yet, and overwrites
// whatever file is there. Being a fatal assertion in a helper, a failure here returns to the test,
// which goes on.
void write_mixed_table(const fs::path& path) {
  fs::create_directories(path.parent_path());
  const auto written = core::write_table_rows(platform::Location::outside(path.string()), MixedRows(), true, core::AnalysisContext{});
  ASSERT_TRUE(written) << written.error().message();
}

// What the row source gives for the file: the header, then each row.
Cells source_cells(const fs::path& path) {
  // Reads the file directly, without the exporter, so the result can serve as the expected value
  // for an export of the same file.
  auto rows = core::open_table_rows(platform::Location::outside(path.string()));
  EXPECT_TRUE(rows) << rows.error().message();
  Cells cells{rows->header()};
  while (auto row = core::next_table_text_row(*rows)) {
    // There are two ways out of the loop: a failed read makes the result itself false and ends it
    // in the while condition, while the end of the table is a successful read with no row in it.
    if (!*row) break;
    cells.push_back(**row);
  }
  return cells;
}

// Parses an exported text back into the shape that source_cells returns, header first, so the two
// compare directly. Quoting is undone by the reader, so the exact bytes need checks of their own.
Cells csv_cells(const std::string& text, char delimiter) {
  auto reader = platform::csv_reader_over(text, {.delimiter = delimiter});
  EXPECT_TRUE(reader.read_header());
  Cells cells{reader.header().to_strings()};
  platform::CsvRecord record;
  while (true) {
    const auto read = reader.read_record(record);
    EXPECT_TRUE(read) << (read ? "" : read.error().message());
    // The error is reported by the expectation above and does not stop the test, so the loop must
    // also leave on a failed read; otherwise it would dereference a result without a value.
    if (!read || !*read) break;
    cells.push_back(record.to_strings());
  }
  return cells;
}

class TableExport : public ::testing::Test {
 protected:
  fs::path out(const std::string& name) const { return project.root() / "exports" / name; }
  // The scratch folder reads by relative path, and the project lies in its "project" subfolder, so
  // this names the same file as out(name).
  std::string read_out(const std::string& name) const { return project.scratch.read(fs::path("project/exports") / name); }
  // Resolves the project anew on each call, so an export sees files and commits made since the
  // previous one.
  Result<void> export_to(std::string_view artifact, const fs::path& output, bool force = false) {
    return export_table(project.resolved(), artifact, output, force);
  }

  ExportProject project;
};

TEST_F(TableExport, EveryRegisteredTableAndJsonRecordReadsBackWithTheSameCells) {
  for (const RegisteredArtifact& record : registered_artifacts()) {
    // The registry itself drives the test: a newly registered table or JSON record gets contents
    // here and is exported below without a change to the loops. The project file is spared,
    // because overwriting it with an array would destroy the project.
    if (record.path.ends_with(".tarvixt")) write_mixed_table(project.path(record.path));
    if (record.path.ends_with(".json") && record.path != "tarvix.json") project.write(record.path, kJsonArray);
  }
  project.commit_all();

  std::size_t exported = 0;
  for (const RegisteredArtifact& record : registered_artifacts()) {
    // The project file is an object and not an array of records, which the row source refuses;
    // other kinds of artifact are not exportable as tables.
    if (record.path == "tarvix.json" || !(record.path.ends_with(".tarvixt") || record.path.ends_with(".json"))) continue;
    const Cells expected = source_cells(project.path(record.path));
    for (const auto& [extension, delimiter] : {std::pair{"csv", ','}, std::pair{"tsv", '\t'}}) {
      // Files are numbered by position among the exported records. The byte checks at the end read
      // "0.csv" and "0.tsv" and so rely on the first exported record being a JSON one.
      const std::string name = std::to_string(exported) + "." + extension;
      const auto result = export_to(record.path, out(name));
      ASSERT_TRUE(result) << record.path << ": " << result.error().message();
      // The same expected cells serve for both formats: the delimiter may change the quoting but
      // not the cells.
      EXPECT_EQ(csv_cells(read_out(name), delimiter), expected) << record.path << " " << extension;
    }
    ++exported;
  }
  // Guards against a loop that skips records unnoticed. Registering or removing a table or JSON
  // record changes this number.
  EXPECT_EQ(exported, 34u);
  EXPECT_TRUE(project.scratch.temporaries().empty());

  // The cells themselves: native reals positional, JSON numbers by the JSON rule, keys in byte order.
  EXPECT_EQ(source_cells(project.path("qc/original-plates.tarvixt")),
            (Cells{{"text", "integer", "count", "real", "negative_zero", "nan", "large", "small", "flag", "none"},
                   {"a,b\"c\td\ne", "-5", "18446744073709551615", "1", "-0", "NaN", "1000000000000000000000",
                    "0.0000001", "true", ""},
                   {"", "0", "18446744073709551615", "", "-0", "NaN", "1000000000000000000000", "-inf", "false", ""}}));
  EXPECT_EQ(source_cells(project.path("inputs/plates.json")),
            (Cells{{"a", "b", "c", "d", "e"},
                   {"x,y", "2.0", "", "[1,2.5]", R"({"k":1e+16,"z":true})"},
                   {"z", "", "", "", ""},
                   {"", "", "", "", ""},
                   {"", "", "", "", ""}}));
  // A comma is quoted only in CSV, a TAB only in TSV.
  EXPECT_EQ(read_out("0.csv").substr(0, 32), "a,b,c,d,e\n\"x,y\",2.0,,\"[1,2.5]\",\"");
  // Both prefixes end just inside cell e, whose JSON text contains double quotes and is therefore
  // quoted in either format. In the TSV the header takes 10 bytes and the row's start 19, which
  // makes 29; x,y and [1,2.5] stand there without quotes.
  EXPECT_EQ(read_out("0.tsv").substr(0, 29), "a\tb\tc\td\te\nx,y\t2.0\t\t[1,2.5]\t\"{");
}

TEST_F(TableExport, ALongTableExportsEveryRowInOrderAndACutOneFailsAsItsReaderDoes) {
  const fs::path table = project.path("qc/original-plates.tarvixt");
  fs::create_directories(table.parent_path());
  const auto written =
      core::write_table_rows(platform::Location::outside(table.string()), CountedRows(140000), true, core::AnalysisContext{});
  ASSERT_TRUE(written) << written.error().message();
  project.commit_all();
  ASSERT_TRUE(export_to("qc/original-plates.tarvixt", out("many.csv")));
  const Cells cells = csv_cells(read_out("many.csv"), ',');
  // One header record and 140000 rows.
  ASSERT_EQ(cells.size(), 140001u);
  EXPECT_EQ(cells, source_cells(table));
  // Index 0 holds the header, so index 70001 is row 70000: half is 70000 / 2 - 1000 = 34000, and
  // 70000 is a multiple of 1000, which gives the text with quotes.
  EXPECT_EQ(cells[70001], (std::vector<std::string>{"70000", "34000", "a,\"b\""}));

  // The last row runs past the end of the file: the rows before it were read, then the export fails
  // with the reader's text and leaves nothing.
  fs::resize_file(table, fs::file_size(table) - 3);
  // The file has changed since the first commit, so the stages are committed again over the cut
  // table; the failure expected below is the reader's and not one about the project's state.
  project.commit_all();
  const auto cut = export_to("qc/original-plates.tarvixt", out("cut.csv"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(),
            "serialization error: Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })");
  EXPECT_FALSE(fs::exists(out("cut.csv")));
  EXPECT_TRUE(project.scratch.temporaries().empty());
}

TEST_F(TableExport, ANativeTableHasTheColumnsOfItsFirstRow) {
  // Kept as designed: the plate-QC table takes its header from the first row, so the assessment cells
  // of a later plate are not exported, and the normal count it lacks is empty.
  core::ZAssessmentCells assessment;
  // Only the second row gets an assessment. Were it in the first row too, its cells would be part
  // of the header and the test would show nothing.
  assessment.assessed = 90;
  // The first row has a normal count of 93 and no assessment, the second the reverse, so a single
  // table shows both a value without a column and a column without a value.
  const core::PlateQcTableRow rows[] = {
      {"Amp", "", "1", "b1", "r1", 96, 0, 1, 2, 93, std::nullopt, std::nullopt},
      {"Cip", "", "1", "b1", "r1", 96, 6, 0, 0, std::nullopt, std::nullopt, assessment},
  };
  const fs::path table = project.path("qc/original-plates.tarvixt");
  fs::create_directories(table.parent_path());
  ASSERT_TRUE(core::write_table_records(platform::Location::outside(table.string()), std::span<const core::PlateQcTableRow>(rows), true));
  project.commit_all();

  ASSERT_TRUE(export_to("qc/original-plates.tarvixt", out("plates.csv")));
  // The second data row ends in a comma: its normal cell is empty, and the assessed count of 90
  // appears nowhere.
  EXPECT_EQ(read_out("plates.csv"),
            "condition,detail,source_plate,batch,replicate,expected,missing,smaller,bigger,normal\n"
            "Amp,,1,b1,r1,96,0,1,2,93\n"
            "Cip,,1,b1,r1,96,6,0,0,\n");
}

TEST_F(TableExport, AOneColumnRecordWithoutBytesIsTwoQuotes) {
  // Four rows, three of them without bytes in the sole column: an empty text, a null and an
  // element that is no object. An unquoted empty cell would be a blank line, which a CSV reader
  // may skip, so it is written as two quotes.
  project.write("inputs/plates.json", R"([{"path":"/a"},{"path":""},{"path":null},7])");
  // No element is an object, so there are no columns; the two elements still count as rows, which
  // makes three empty records with the header.
  project.write("artifacts/import-metadata.json", "[1,2]");
  project.commit_through(ProjectStage::normalize);
  ASSERT_TRUE(export_to("inputs/plates.json", out("plates.csv")));
  EXPECT_EQ(read_out("plates.csv"), "path\n/a\n\"\"\n\"\"\n\"\"\n");
  // No columns at all: the header and every row are empty records.
  ASSERT_TRUE(export_to("artifacts/import-metadata.json", out("meta.tsv")));
  EXPECT_EQ(read_out("meta.tsv"), "\"\"\n\"\"\n\"\"\n");
}

// Repeated slashes, a "." between components and a trailing slash make no difference. A leading
// "./" or "/", another letter case and a ".." do, even where the path would lead to the same file,
// and the empty argument matches nothing.
TEST_F(TableExport, MatchesTheArtifactComponentByComponent) {
  const struct {
    const char* argument;
    const char* record;  // null: no record
  } cases[] = {
      {"scores/original-coordinate-scores.tarvixt", "scores/original-coordinate-scores.tarvixt"},
      {"scores//original-coordinate-scores.tarvixt", "scores/original-coordinate-scores.tarvixt"},
      {"scores/./original-coordinate-scores.tarvixt", "scores/original-coordinate-scores.tarvixt"},
      {"scores/original-coordinate-scores.tarvixt/", "scores/original-coordinate-scores.tarvixt"},
      {"tarvix.json", "tarvix.json"},
      {"./scores/original-coordinate-scores.tarvixt", nullptr},
      {"/scores/original-coordinate-scores.tarvixt", nullptr},
      {"SCORES/original-coordinate-scores.tarvixt", nullptr},
      {"scores/../scores/original-coordinate-scores.tarvixt", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const RegisteredArtifact* found = find_registered_artifact(c.argument);
    if (c.record == nullptr) {
      EXPECT_EQ(found, nullptr) << c.argument;
    } else {
      ASSERT_NE(found, nullptr) << c.argument;
      // Compares the record's registered path, not the argument: "scores//..." has to yield the
      // spelling with one slash.
      EXPECT_EQ(found->path, c.record) << c.argument;
    }
  }
}

// A record named as the shell sees it, with the project's path in front (relative to the current
// folder, through a link) or absolutely, is the record at that path below the project root.
TEST_F(TableExport, ARecordNamedWithTheProjectPathIsTheRecordBelowTheRoot) {
  write_mixed_table(project.path("qc/original-plates.tarvixt"));
  project.commit_through(ProjectStage::normalize);
  const fs::path link = project.scratch.path() / "link";
  // The link lies beside the project and not in it, so link/qc/... is the record's path only once
  // the link is resolved to the project root.
  fs::create_directory_symlink(project.root(), link);
  const fs::path plates = project.path("qc/original-plates.tarvixt");
  const struct {
    fs::path argument;
    const char* record;  // null: no record
  } cases[] = {
      {plates, "qc/original-plates.tarvixt"},
      {fs::relative(plates, fs::current_path()), "qc/original-plates.tarvixt"},
      {link / "qc/original-plates.tarvixt", "qc/original-plates.tarvixt"},
      {project.path("qc/./original-plates.tarvixt"), "qc/original-plates.tarvixt"},
      // A registered record not written yet is named all the same; its stage's readiness speaks for it.
      {project.path("qc/curated-plates.tarvixt"), "qc/curated-plates.tarvixt"},
      {project.path("tarvix.json"), "tarvix.json"},
      {project.path("qc/nothing.tarvixt"), nullptr},
      {project.root(), nullptr},
      {project.scratch.path() / "qc/original-plates.tarvixt", nullptr},
      {project.path("missing/original-plates.tarvixt"), nullptr},
  };
  for (const auto& c : cases) {
    // Unlike find_registered_artifact, this lookup needs the opened project root, since the
    // argument is a path on disk. A path to the root itself, beside the project, or through a
    // folder that does not exist gives null.
    const RegisteredArtifact* found = find_project_record(tarvix::testing::opened_root(project.root()), c.argument.native());
    if (c.record == nullptr) {
      EXPECT_EQ(found, nullptr) << c.argument;
    } else {
      ASSERT_NE(found, nullptr) << c.argument;
      EXPECT_EQ(found->path, c.record) << c.argument;
    }
  }

  ASSERT_TRUE(export_to("qc/original-plates.tarvixt", out("relative.csv")));
  ASSERT_TRUE(export_to(plates.native(), out("absolute.csv")));
  // The two spellings must reach the same record, so the files have equal bytes.
  EXPECT_EQ(read_out("absolute.csv"), read_out("relative.csv"));
  // A path below the root that is no registered record is refused as an unknown artifact, and the
  // message repeats the argument as it was given, not shortened to the project.
  const auto unknown = export_to(project.path("qc/nothing.tarvixt").native(), out("nothing.csv"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "invalid configuration: unknown project artifact `" + project.path("qc/nothing.tarvixt").string() + "`");
}

// Most cases break more than one rule, and the message shows which check comes first. With an
// unknown artifact and an output in scores/, the output's place is reported; with an unknown
// artifact and a .txt output, the artifact. The state of the stage comes next, then the kind of
// artifact, then the extension, and opening the table last.
TEST_F(TableExport, RefusesInTheOrderOfItsChecksAndWritesNothing) {
  // Stops before scoring is complete, which the case with the coordinate scores needs; the import
  // and plate-QC records pass the check of their stage.
  project.commit_through(ProjectStage::normalize);
  const fs::path good = out("table.csv");
  const struct {
    const char* artifact;
    fs::path output;
    std::string message;
  } cases[] = {
      {"nothing.tarvixt", project.path("scores/table.csv"),
       "invalid configuration: export outside the project or inside its exports/ directory"},
      {"nothing.tarvixt", out("a/../table.txt"), "invalid configuration: export paths must not contain '..'"},
      {"./tarvix.json", out("table.txt"), "invalid configuration: unknown project artifact `./tarvix.json`"},
      {"scores/original-coordinate-scores.tarvixt", out("table.txt"),
       "invalid configuration: score must be complete and current before exporting"},
      {"artifacts/imported.tarvix", out("table.txt"),
       "invalid configuration: select a native table (.tarvixt) or an input mapping (.json)"},
      {"qc/original-summary.tarvixb", good,
       "invalid configuration: select a native table (.tarvixt) or an input mapping (.json)"},
      {"qc/original-plates.tarvixt", out("table.CSV"), "invalid configuration: table export requires a .csv or .tsv output"},
      {"qc/original-plates.tarvixt", out("table"), "invalid configuration: table export requires a .csv or .tsv output"},
      {"qc/original-plates.tarvixt", out(".csv"), "invalid configuration: table export requires a .csv or .tsv output"},
      {"qc/original-plates.tarvixt", good, "serialization error: unsupported Tarvix table format"},
  };
  for (const auto& c : cases) {
    const auto result = export_to(c.artifact, c.output);
    ASSERT_FALSE(result) << c.artifact;
    EXPECT_EQ(result.error().message(), c.message) << c.artifact << " " << c.output;
  }
  // The project file is an object, refused by the row source.
  const auto object = export_to("tarvix.json", good);
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().kind(), ErrorKind::Serialization);
  // The exports folder does not exist either, so the refusals come before folders are made for the
  // output.
  EXPECT_FALSE(fs::exists(project.path("exports")));
  EXPECT_TRUE(project.scratch.temporaries().empty());
}

TEST_F(TableExport, KeepsAnExistingOutputUnlessForced) {
  write_mixed_table(project.path("qc/original-plates.tarvixt"));
  project.commit_through(ProjectStage::normalize);
  const fs::path output = out("plates.csv");
  project.write("exports/plates.csv", "mine");
  const auto kept = export_to("qc/original-plates.tarvixt", output);
  ASSERT_FALSE(kept);
  // The path in the message is the output as passed in, here absolute; a relative output further
  // down is worded with its relative path.
  EXPECT_EQ(kept.error().message(), "I/O error at " + output.string() + ": output exists");
  EXPECT_EQ(read_out("plates.csv"), "mine");

  ASSERT_TRUE(export_to("qc/original-plates.tarvixt", output, true));
  EXPECT_TRUE(read_out("plates.csv").starts_with("text,integer,count,"));
  // A relative output is named as given; missing folders below "exports" are created.
  const fs::path previous = fs::current_path();
  // The current folder belongs to the whole process. It is put back before the assertions, because
  // a fatal one would return from the test and leave later tests in this folder.
  fs::current_path(project.path("exports"));
  const auto relative = export_to("qc/original-plates.tarvixt", "plates.csv");
  const auto nested = export_to("qc/original-plates.tarvixt", "new/deeper/plates.tsv");
  fs::current_path(previous);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "I/O error at plates.csv: output exists");
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_TRUE(fs::exists(out("new/deeper/plates.tsv")));
}

// A missing folder of an outside destination that is exchanged for a link into the project right after
// the destination was checked: the folder is made and entered without following any link, so the
// project's own files are never written.
TEST_F(TableExport, AMissingFolderReplacedByALinkIntoTheProjectIsNeverWritten) {
  write_mixed_table(project.path("qc/original-plates.tarvixt"));
  project.commit_through(ProjectStage::normalize);
  const fs::path newdir = project.scratch.path() / "newdir";
  // The hook acts at the moment the export is about to make "newdir": it puts a link to the
  // project's qc folder in its place, after the destination was found to lie outside the project.
  platform::set_door_call_pause_for_testing([&](std::string_view call, const std::string& path) {
    if (call == "mkdir" && fs::path(path).filename() == "newdir") fs::create_directory_symlink(project.path("qc"), newdir);
  });
  // Force is on, so the failure cannot come from the check for an existing output.
  const auto written = export_to("qc/original-plates.tarvixt", newdir / "plates.csv", true);
  // Cleared right after the call, since the hook captures local variables by reference and would
  // outlive them.
  platform::set_door_call_pause_for_testing({});
  EXPECT_FALSE(written);
  // The link is still in place: the export neither followed nor replaced it.
  EXPECT_TRUE(fs::is_symlink(newdir));
  EXPECT_FALSE(fs::exists(project.path("qc/plates.csv")));
}

TEST_F(TableExport, AMutationCommittedWhileWritingFailsTheExportAndLeavesTheOutput) {
  write_mixed_table(project.path("qc/original-plates.tarvixt"));
  project.commit_through(ProjectStage::normalize);
  project.write("exports/plates.csv", "mine");

  // The rows are opened and the revision taken before the mutation, which puts the test in the
  // state of an export that is already under way.
  auto rows = core::open_table_rows(platform::Location::outside(project.path("qc/original-plates.tarvixt").string()));
  ASSERT_TRUE(rows);
  const std::string before = *compute_project_revision(tarvix::testing::opened_root(project.root()));
  // A separate process runs a complete mutation that rewrites inputs/clusters.json, a file the
  // export does not read. A change anywhere in the project's revision is thus enough to fail the
  // export.
  tarvix::testing::DriverProcess mutation(
      project.root(), {"start:import_clusters", "begin", "write:inputs/clusters.json=[ ]", "commit", "complete", "end"},
      project.scratch.path() / "mutation.err");
  // Waiting for the exit makes the order certain: the mutation is complete before the writer
  // starts.
  ASSERT_EQ(mutation.wait_exit(), 0) << mutation.error_text();

  const ResolvedProject resolved = project.resolved();
  // Calls the writer directly, since only so can the test hand in the earlier revision and the
  // rows already open.
  const auto result = write_table_export(platform::Location::outside(out("plates.csv")), out("plates.csv"), true,
                                         TableExportContext{',', *rows, resolved, before});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "invalid configuration: project changed during export; retry");
  // Force allows the output to be replaced, yet the old text remains, so the revision is compared
  // before the output is touched.
  EXPECT_EQ(read_out("plates.csv"), "mine");
  EXPECT_TRUE(project.scratch.temporaries().empty());
}

}  // namespace
}  // namespace table_export_test
}  // namespace tarvix::project
