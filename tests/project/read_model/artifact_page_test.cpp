/*
 * Checks how one page is cut from a table artifact: rows are filtered, the offset counts the
 * matching rows, and next_offset is set only while more of them follow. The fixture writes a table
 * into a scratch project and lists it as an artifact; build_artifact_page receives that list
 * together with the request. Further tests cover requests that are refused because of the id, the
 * file type or the limit, and a file damaged after it was listed.
 */
#include "project/read_model/artifact_page.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/project/read_model/table_artifact.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace artifact_page_test {
namespace {

using ::testing::ElementsAreArray;

// The id is also the table's path within the project folder, which the damage test uses to rewrite
// the file.
constexpr const char* kTableId = "scores/original-coordinate-scores.tarvixt";

class ArtifactPageTest : public ::testing::Test {
 protected:
  // The one listed artifact, `kTableId`, a native table of `text`, as the snapshot lists it.
  std::vector<ArtifactStatus> table_with(const std::string& text) {
    ArtifactStatus artifact = testing::native_table_artifact(dir.path(), kTableId, text);
    artifact.revision = "manifest-hash";
    // Set by hand to fit the five rows of kTable. Tests with shorter tables reuse it and do not
    // check the total.
    artifact.row_count = 5;
    return {artifact};
  }
  // One artifact, id "tables/<file name>", whose file holds `bytes` (not a project record).
  std::vector<ArtifactStatus> artifact_with(const std::string& file_name, const std::string& bytes) {
    ArtifactStatus artifact;
    // The id must be set first, since it is also the path the file is written to.
    artifact.id = "tables/" + file_name;
    artifact.path = dir.write(artifact.id, bytes);
    return {artifact};
  }

  // The first cell of every row of the page.
  static std::vector<std::string> names_of(const ArtifactPage& page) {
    std::vector<std::string> names;
    // at() throws on a row without cells, where plain indexing would read past the end.
    for (const ArtifactPageRow& row : page.rows) names.push_back(row.cells.at(0));
    return names;
  }

  testing::ScratchDir dir;
  const platform::OpenFolder root = testing::opened_root(dir.path());
};

// Three rows contain "abc" in some mix of case: g2, g3 and g5. The note of g4 is UTF-8 text whose
// first letter is an accented capital.
constexpr const char* kTable =
    "gene,note\n"
    "g1,plain\n"
    "g2,xxABCyy\n"
    "g3,abc\n"
    "g4,\xC3\x89t\xC3\xA9\n"
    "g5,ABC again\n";

TEST_F(ArtifactPageTest, PagesMatchingRowsFromTheOffset) {
  struct Case {
    const char* name;
    std::optional<std::string> filter;
    std::uint64_t offset;
    std::uint64_t limit;
    std::vector<std::string> rows;
    std::optional<std::uint64_t> next_offset;
  };
  // With the filter " Abc " the matches g2, g3 and g5 are numbered 0, 1 and 2. Offset 0 and limit
  // 2 give g2 and g3, and next_offset is 2, a position among the matches and not a table row. An
  // offset past the end gives an empty page, not an error, and the lower-case accented filter does
  // not find g4.
  const std::vector<Case> cases = {
      {"first page", std::nullopt, 0, 2, {"g1", "g2"}, 2},
      {"exactly the rest", std::nullopt, 3, 2, {"g4", "g5"}, std::nullopt},
      {"offset past the end", std::nullopt, 5, 2, {}, std::nullopt},
      {"blank filter filters nothing", "   ", 4, 1, {"g5"}, std::nullopt},
      {"trimmed filter folds ASCII case", " Abc ", 0, 2, {"g2", "g3"}, 2},
      {"offset counts matching rows only", "abc", 2, 2, {"g5"}, std::nullopt},
      {"only ASCII letters fold", "\xC3\xA9t\xC3\xA9", 0, 5, {}, std::nullopt},
  };
  const auto artifacts = table_with(kTable);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = build_artifact_page(root, artifacts, {kTableId, c.filter, c.offset, c.limit});
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_THAT(names_of(*page), ElementsAreArray(c.rows));
    EXPECT_EQ(page->next_offset, c.next_offset);
    EXPECT_EQ(page->offset, c.offset);
    // The total covers the whole table, so it stays 5 even where the filter leaves three rows.
    EXPECT_EQ(page->total_rows_if_known, 5u);
    EXPECT_EQ(page->revision, "manifest-hash");
    EXPECT_THAT(page->columns, ElementsAreArray({"gene", "note"}));
  }
}

TEST_F(ArtifactPageTest, RefusesUnknownArtifactsOtherFileTypesAndBadLimits) {
  struct Case {
    const char* file_name;
    const char* artifact_id;
    std::uint64_t limit;
    const char* message;
  };
  // Ids are matched with their case. The native extension must be lower case, while TSV in
  // capitals is accepted, and ".csv" alone is a file name without an extension. The limit errors
  // show that the limit is judged before the question whether the table is a project record.
  const std::vector<Case> cases = {
      {"t.csv", "tables/T.csv", 1, "unknown project artifact `tables/T.csv`"},
      {"t.json", "tables/t.json", 1, "artifact paging is available for native table results and imported tables"},
      {"t.TARVIXT", "tables/t.TARVIXT", 1,
       "artifact paging is available for native table results and imported tables"},
      {".csv", "tables/.csv", 1, "artifact paging is available for native table results and imported tables"},
      {"t.TSV", "tables/t.TSV", 0, "artifact page limit must be between 1 and 500"},
      {"t.tsv", "tables/t.tsv", 501, "artifact page limit must be between 1 and 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    const auto artifacts = artifact_with(c.file_name, "gene\ng1\n");
    const auto page = build_artifact_page(root, artifacts, {c.artifact_id, std::nullopt, 0, c.limit});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind(), ErrorKind::InvalidConfiguration);
    EXPECT_EQ(page.error().text(), c.message);
  }

  // 500 is the upper end of the allowed range and must be accepted.
  const auto largest_page = build_artifact_page(root, table_with("gene,note\ng1,x\n"), {kTableId, std::nullopt, 0, 500});
  ASSERT_TRUE(largest_page) << largest_page.error().message();
  EXPECT_THAT(largest_page->columns, ElementsAreArray({"gene", "note"}));

  // A table that is no project record is not read, even with a type the page accepts.
  const auto upper_tsv = artifact_with("u.TSV", "gene\tnote\ng1\tx\n");
  // Type and limit are both acceptable here, so the refusal can come only from the record check,
  // with the same text as for an unlisted id.
  const auto unknown = build_artifact_page(root, upper_tsv, {"tables/u.TSV", std::nullopt, 0, 500});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown project artifact `tables/u.TSV`");
}

TEST_F(ArtifactPageTest, AnUnreadableRowFailsThePageAtTheArtifactPath) {
  const auto artifacts = table_with("gene\ng1\ng2\n");
  const std::string bytes = dir.read(kTableId);
  // Cutting two bytes off the end after the listing was made damages the end of the table. The
  // page must fail as a whole and not return the rows before the damage.
  dir.write(kTableId, bytes.substr(0, bytes.size() - 2));
  const auto page = build_artifact_page(root, artifacts, {kTableId, std::nullopt, 0, 10});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind(), ErrorKind::Parse);
  EXPECT_EQ(page.error().path(), artifacts[0].path.string());
}

}  // namespace
}  // namespace artifact_page_test
}  // namespace tarvix::project
