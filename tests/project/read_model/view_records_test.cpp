/*
 * Checks that reading a table stays tied to the file that was opened. The first test takes native,
 * delimited and JSON tables, reads each, renames another file over its path and reads again
 * through the same opening, expecting the old rows both times. The second compares the errors of
 * the path-based row visitor with those of the reader behind each form. The form follows from the
 * file extension.
 */
#include "project/read_model/view_records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/native/delimited_rows.hpp"
#include "core/native/native_table.hpp"
#include "platform/paths.hpp"
#include "tests/project/read_model/native_table_fixture.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace view_records_test {
namespace {

namespace fs = std::filesystem;
using testing_support::TestTableRow;

// for_each_roc_row is also called with just a path in the last test, so this function type picks
// the overload that takes an opened file as well.
template <typename Row>
using Visitor = Result<void> (*)(const platform::InputFile&, const platform::Location&,
                               const std::function<void(const Row&)>&);

// Every row of one pass over the opened table; a failed pass fails the test.
template <typename Row>
std::vector<Row> one_pass(Visitor<Row> for_each, const platform::InputFile& file, const fs::path& path) {
  std::vector<Row> rows;
  // The path goes along with the opened file, but after the rename it names other content; the
  // rows have to come from the file.
  const auto read = for_each(file, platform::Location::outside(path), [&](const Row& row) { rows.push_back(row); });
  EXPECT_TRUE(read) << read.error().message();
  return rows;
}

// A table in one form: the file name and how to write it at a path.
struct TableForm {
  const char* name;
  std::function<void(const fs::path&)> write_original;
  std::function<void(const fs::path&)> write_replacement;
};

// Writes the original at `name`, the replacement beside it, reads a pass, renames the replacement over
// the path and reads another pass through the same opening.
template <typename Row>
void expect_passes_read_the_opened_file(const testing::ScratchDir& dir, const TableForm& form, Visitor<Row> for_each,
                                        const std::vector<Row>& original) {
  SCOPED_TRACE(form.name);
  const fs::path path = dir.path() / form.name;
  // The prefix leaves the extension alone, so the replacement is read as the same form, and
  // staying in one folder lets the rename put it in place of the original without a copy.
  const fs::path replacement = dir.path() / (std::string("replacement-") + form.name);
  form.write_original(path);
  form.write_replacement(replacement);

  const auto opened = open_view_table(platform::Location::outside(path));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(one_pass(for_each, *opened, path), original);
  fs::rename(replacement, path);
  EXPECT_EQ(one_pass(for_each, *opened, path), original);

  // Guards the result above: had the rename changed nothing, the second pass would equal the
  // original for the wrong reason.
  const auto reopened = open_view_table(platform::Location::outside(path));
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_NE(one_pass(for_each, *reopened, path), original) << "the path itself names the replacement";
}

TEST(ViewRecords, EveryPassOverAnOpenedTableReadsThatFileAfterAnotherIsRenamedOverItsPath) {
  testing::ScratchDir dir;
  // Both helpers return a writer that runs later, so the bytes and rows are copied into it; dir is
  // held by reference and outlives the forms.
  const auto text = [&](std::string bytes) {
    return [&dir, bytes](const fs::path& path) { dir.write(path.filename(), bytes); };
  };
  const auto native = [](std::vector<TestTableRow> rows) {
    return [rows](const fs::path& path) { testing_support::write_test_native_table(path, rows); };
  };

  // Each form holds the same three rows: an absent fpr is an empty native cell, an empty CSV field
  // or a JSON null. The last JSON row is an array, read by position as tpr, then fpr.
  const std::vector<core::RocRow> roc = {{0.0, 0.0}, {0.5, std::nullopt}, {1.0, 0.25}};
  const std::vector<TableForm> roc_forms = {
      {"roc.tarvixt",
       native({{{{"tpr", 0.0}, {"fpr", 0.0}}}, {{{"tpr", 0.5}, {"fpr", {}}}}, {{{"tpr", 1.0}, {"fpr", 0.25}}}}),
       native({{{{"tpr", 0.9}, {"fpr", 0.9}}}})},
      {"roc.csv", text("tpr,fpr\n0,0\n0.5,\n1,0.25\n"), text("tpr,fpr\n0.9,0.9\n")},
      {"roc.json", text(R"([{"tpr":0,"fpr":0},{"tpr":0.5,"fpr":null},[1,0.25]])"), text(R"([[0.9,0.9]])")},
  };
  for (const TableForm& form : roc_forms) expect_passes_read_the_opened_file<core::RocRow>(dir, form, for_each_roc_row, roc);

  const std::vector<core::CosineRow> pairs = {{true, 0.25}, {false, std::nullopt}};
  // The gene_a column in the TSV text is not part of a row and is skipped, so columns are found by
  // header name and not by position.
  const std::vector<TableForm> pair_forms = {
      {"pairs.tarvixt", native({{{{"same_cluster", true}, {"cosine", 0.25}}}, {{{"same_cluster", false}, {"cosine", {}}}}}),
       native({{{{"same_cluster", true}, {"cosine", 0.75}}}})},
      {"pairs.tsv", text("gene_a\tsame_cluster\tcosine\na\ttrue\t0.25\nb\tfalse\t\n"),
       text("same_cluster\tcosine\ntrue\t0.75\n")},
      {"pairs.json", text(R"([{"same_cluster":true,"cosine":0.25},{"same_cluster":false,"cosine":null}])"),
       text(R"([{"same_cluster":true,"cosine":0.75}])")},
  };
  for (const TableForm& form : pair_forms)
    expect_passes_read_the_opened_file<core::CosineRow>(dir, form, for_each_cosine_row, pairs);
}

TEST(ViewRecords, AnOpenedTableFailsAsItsReaderFailsOnThePath) {
  testing::ScratchDir dir;
  fs::create_directories(dir.path() / "folder.tarvixt");
  fs::create_directories(dir.path() / "folder.json");
  fs::create_directories(dir.path() / "folder.csv");
  dir.write("cut.json", R"([{"tpr":0,"fpr":0},{"tpr":)");
  dir.write("cut.tarvixt", "TARVIX");

  // What each form's own reader says when it is handed the path.
  const auto by_path = [](const fs::path& path) -> CoreError {
    const std::string file = path.string();
    const auto extension = platform::file_extension(file);
    if (extension == "json") return core::read_roc_rows_json(platform::Location::outside(file)).error();
    if (extension == "tarvixt") return core::open_native_table(platform::Location::outside(file)).error();
    return core::DelimitedRows::open(platform::Location::outside(file), extension).error();
  };
  for (const char* name :
       {"missing.tarvixt", "missing.json", "missing.csv", "folder.tarvixt", "folder.json", "folder.csv", "cut.json",
        "cut.tarvixt"}) {
    SCOPED_TRACE(name);
    const fs::path path = dir.path() / name;
    const CoreError expected = by_path(path);
    const auto read = for_each_roc_row(platform::Location::outside(path), [](const core::RocRow&) {});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), expected.kind());
    EXPECT_EQ(read.error().message(), expected.message());
  }
  // The loop compares two results with each other, so a change common to both would pass; these
  // lines pin the kinds themselves. A missing delimited file counts as Serialization, unlike a
  // missing JSON file.
  EXPECT_EQ(by_path(dir.path() / "missing.json").kind(), ErrorKind::Io);
  EXPECT_EQ(by_path(dir.path() / "missing.csv").kind(), ErrorKind::Serialization);
}

}  // namespace
}  // namespace view_records_test
}  // namespace tarvix::project
