/*
 * Tests reading a table that assigns genes to clusters and matching it against the profiled genes.
 * Small files are written to a scratch directory, read as JSON, comma- or tab-separated text
 * according to their extension, and the result or error is flattened into text lines that the
 * tests compare whole. The cases run from matching and header rules through refused content and
 * exact error texts to progress events and cancellation. Several tests pass no profiles, so that
 * what they see depends on the table alone.
 */
#include "core/gene_map/cluster_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/recording_sink.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::core {
namespace cluster_table_test {
namespace {

using testing::RecordingSink;
using testing::ScratchDir;
using Texts = std::vector<std::string>;

// The matching tests vary only the gene names, so one fixed value per profile is enough. Repeated
// names are kept as separate profiles.
std::vector<GeneProfile> profiles_of(const Texts& genes) {
  std::vector<GeneProfile> profiles;
  for (const auto& gene : genes) profiles.push_back(GeneProfile{gene, {1.0}});
  return profiles;
}

// "gene=cluster" per assignment, "ignored: ..." and "unassigned: ..." lines, or the failure's message.
Texts outcome(const Result<ClusterAssignmentSet>& result) {
  // A failed result has no assignment set to read, so the message becomes the only line.
  if (!result) return {"error: " + result.error().message()};
  Texts lines;
  // The brackets make leading and trailing spaces in a gene name visible in the comparison.
  for (const auto& [gene, cluster] : result->assignments) lines.push_back("[" + gene + "]=" + cluster);
  for (const auto& gene : result->ignored_extra_genes) lines.push_back("ignored [" + gene + "]");
  for (const auto& gene : result->unassigned_profile_genes) lines.push_back("unassigned [" + gene + "]");
  return lines;
}

Texts read_table(const std::filesystem::path& path, const Texts& genes) {
  return outcome(read_cluster_assignments(platform::Location::outside(path), profiles_of(genes), AnalysisContext{}));
}

TEST(ClusterTable, MatchesTheTableAgainstTheProfiledGenes) {
  ScratchDir dir;
  // g2 has a row but no profile, so it is ignored; g4 has a profile but no row, so it is
  // unassigned. g1 is profiled twice and still appears once.
  const Texts expected = {"[g1]=c1", "[g3]=c3", "ignored [g2]", "unassigned [g4]"};
  const Texts genes = {"g3", "g1", "g4", "g1"};
  EXPECT_EQ(read_table(dir.write("t.csv", "gene,cluster\ng2,c2\ng1,c1\ng3,c3\n"), genes), expected);
  // JSON rows may be objects with their fields in either order or two-element arrays with the gene
  // first, and they must give the same outcome as the comma-separated file.
  EXPECT_EQ(read_table(dir.write("t.json", R"([{"gene":"g2","cluster":"c2"},["g1","c1"],{"cluster":"c3","gene":"g3"}])"), genes),
            expected);
  // Values are never trimmed: " g1 " is another gene than g1, and 01 another cluster than 1.
  EXPECT_EQ(read_table(dir.write("u.csv", "gene,cluster\n g1 ,01\ng2,1\n"), {"g1", "g2"}),
            (Texts{"[g2]=1", "ignored [ g1 ]", "unassigned [g1]"}));
}

// The JSON reader knows its number of entries, hence 0/0, while the text reader counts rows
// without a total, hence a bare 0. The unassigned genes come out in name order although the
// profiles were given as b, a.
TEST(ClusterTable, EmptyTablesLeaveEveryProfiledGeneUnassigned) {
  ScratchDir dir;
  const struct {
    const char* name;
    const char* content;
    Texts events;
  } cases[] = {
      {"t.json", "[]", {"Started validate_map_entries 0/0", "Finished validate_map_entries 0/0"}},
      {"t.csv", "gene,cluster\n", {"Started read_map_rows 0", "Finished read_map_rows 0"}},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    const auto result = read_cluster_assignments(platform::Location::outside(dir.write(c.name, c.content)), profiles_of({"b", "a"}),
                                                 AnalysisContext{CancelFlag(), &sink});
    EXPECT_EQ(outcome(result), (Texts{"unassigned [a]", "unassigned [b]"})) << c.name;
    EXPECT_EQ(sink.lines(), c.events) << c.name;
  }
}

TEST(ClusterTable, FindsTheColumnsInANormalizedHeader) {
  ScratchDir dir;
  // Header names match whatever their case, surrounding spaces or column order, and the extra note
  // column is skipped. The upper-case .TSV still selects tabs, unlike .JSON below.
  EXPECT_EQ(read_table(dir.write("t.TSV", "Cluster\tGENE \tnote\nc1\tg1\tx\n"), {"g1"}), Texts{"[g1]=c1"});
  // The three bytes before gene are the UTF-8 form of the ideographic space U+3000, so trimming a
  // header has to know more than ASCII blanks.
  EXPECT_EQ(read_table(dir.write("t.tsv", "\xE3\x80\x80gene\t cluster\ng1\tc1\n"), {"g1"}), Texts{"[g1]=c1"});
  // Not JSON: the upper-case extension makes it comma-separated text.
  EXPECT_EQ(read_table(dir.write("t.JSON", "gene,cluster\ng1,c1\n"), {"g1"}), Texts{"[g1]=c1"});

  // An empty file counts as a header without columns and so reports gene first. The names must
  // match whole: genes does not stand in for gene. Gene and gene are the same header once
  // normalized, which makes them a repeat.
  const struct {
    const char* content;
    const char* message;
  } refused[] = {
      {"", "lacks the `gene` column"},
      {"cluster,genes\n", "lacks the `gene` column"},
      {"gene,group\n", "lacks the `cluster` column"},
      {"gene,Gene,cluster\n", "repeats a required header"},
      {"gene,cluster,CLUSTER\n", "repeats a required header"},
      // The missing column is reported before a repeated one.
      {"gene,gene\n", "lacks the `cluster` column"},
  };
  for (const auto& c : refused) {
    const auto path = dir.write("t.csv", c.content);
    EXPECT_EQ(read_table(path, {}), Texts{"error: schema error: cluster table " + path.string() + " " + c.message})
        << c.content;
  }
}

TEST(ClusterTable, RefusesBlankValuesAndRepeatedGenes) {
  ScratchDir dir;
  // A value made only of blanks is refused just like an empty one, even though accepted values
  // keep their spaces.
  const std::string blank = "error: schema error: cluster rows require nonempty gene and cluster values";
  const struct {
    const char* name;
    const char* content;
    std::string expected;
  } cases[] = {
      {"t.csv", "gene,cluster\n  ,c1\n", blank},
      {"t.csv", "gene,cluster\ng1,\t\n", blank},
      {"t.csv", "gene,cluster\ng1,\n", blank},
      {"t.json", R"([{"gene":" ","cluster":"c1"}])", blank},
      {"t.json", R"([["g1",""]])", blank},
      // Repeats count even with the same cluster and for genes that no profile has.
      {"t.csv", "gene,cluster\ng9,c1\ng9,c1\n", "error: metadata error: duplicate cluster assignment for g9"},
      {"t.tsv", "gene\tcluster\n g9\tc1\n g9\tc2\n", "error: metadata error: duplicate cluster assignment for  g9"},
      {"t.json", R"([["g9","c1"],{"gene":"g9","cluster":"c1"}])", "error: metadata error: duplicate cluster assignment"},
      // The whole table is checked before rows of unprofiled genes are dropped.
      {"t.csv", "gene,cluster\ng1,c1\ng9,\n", blank},
  };
  // Only g1 is profiled, so the g9 rows show that repeats and blanks are refused before matching.
  // The double space in "for  g9" is the separator plus the gene's own leading space, kept as
  // read.
  for (const auto& c : cases) EXPECT_EQ(read_table(dir.write(c.name, c.content), {"g1"}), Texts{c.expected}) << c.content;
}

TEST(ClusterTable, MalformedFilesFailWithTheReadersTexts) {
  ScratchDir dir;
  const auto short_row = dir.write("t.csv", "gene,cluster\ng1\n");
  EXPECT_EQ(read_table(short_row, {}),
            Texts{"error: parse error at " + short_row.string() +
                  ": CSV error: record 1 (line: 2, byte: 13): found record with 1 fields, but the previous record has 2 fields"});
  const auto long_row = dir.write("u.csv", "gene,cluster\ng1,c1,x\n");
  EXPECT_EQ(read_table(long_row, {}),
            Texts{"error: parse error at " + long_row.string() +
                  ": CSV error: record 1 (line: 2, byte: 13): found record with 3 fields, but the previous record has 2 fields"});
  const auto bad_header = dir.write("v.csv", "gene,clust\xC3r\n");
  // Field and byte index count from 0: field 1 is the second column, and the five letters of clust
  // put the broken byte at index 5. 0xC3 opens a two-byte character that r cannot complete.
  EXPECT_EQ(read_table(bad_header, {}),
            Texts{"error: parse error at " + bad_header.string() +
                  ": CSV parse error: record 0 (line 1, field: 1, byte: 0): invalid utf-8: invalid UTF-8 in field 1 near "
                  "byte index 5"});

  // The columns show when a row is refused: a missing field at the closing brace, column 17, and a
  // repeated field right after its second name, column 39, before its value is read. An empty
  // message marks the row that must succeed; its unknown field is skipped, nested values included.
  const struct {
    const char* content;
    const char* message;
  } json[] = {
      {R"([{"gene":"g1","cluster":7}])", "serialization error: invalid type: integer `7`, expected a string at line 1 column 26"},
      {R"([{"cluster":"c1"}])", "serialization error: missing field `gene` at line 1 column 17"},
      {R"([{"gene":"g1","cluster":"c1","cluster":"c2"}])", "serialization error: duplicate field `cluster` at line 1 column 39"},
      {R"([["g1"]])", "serialization error: invalid length 1, expected struct Row with 2 elements at line 1 column 7"},
      {R"([{"gene":"g1","cluster":"c1","note":[1,{"a":2}]}])", ""},
  };
  for (const auto& c : json) {
    const Texts expected = *c.message ? Texts{std::string("error: ") + c.message} : Texts{"ignored [g1]"};
    EXPECT_EQ(read_table(dir.write("t.json", c.content), {}), expected) << c.content;
  }

  // The same missing file is an I/O error when read as JSON but a parse error when read as text,
  // because each reader wraps the system's message in its own way.
  const auto missing_json = dir.path() / "missing.json";
  const auto missing_csv = dir.path() / "missing.csv";
  EXPECT_EQ(read_table(missing_json, {}),
            Texts{"error: I/O error at " + missing_json.string() + ": No such file or directory"});
  EXPECT_EQ(read_table(missing_csv, {}),
            Texts{"error: parse error at " + missing_csv.string() + ": No such file or directory"});
}

TEST(ClusterTable, JsonTextReadsAsTheSameTableOnDisk) {
  ScratchDir dir;
  const struct {
    const char* content;
    Texts genes;
  } cases[] = {
      {R"([{"gene":"g1","cluster":"c1"},["g2","c2"],{"gene":"g3","cluster":"c3"}])", {"g1", "g3", "g4"}},
      {R"([["g9","c1"],{"gene":"g9","cluster":"c1"}])", {"g9"}},
      {R"([{"gene":"g1","cluster":7}])", {"g1"}},
      {R"([{"gene":" ","cluster":"c1"}])", {}},
      {"[", {}},
  };
  // The file reader's outcome serves as the expected value, so the two entry points must agree on
  // success, a repeated gene, a wrong type, a blank gene and cut-off text alike.
  for (const auto& c : cases) {
    const Texts from_file = read_table(dir.write("t.json", c.content), c.genes);
    EXPECT_EQ(outcome(read_cluster_assignments_json_text(c.content, profiles_of(c.genes), AnalysisContext{})), from_file)
        << c.content;
  }
  AnalysisContext cancelled;
  cancelled.cancel.raise();
  EXPECT_EQ(outcome(read_cluster_assignments_json_text("[]", {}, cancelled)), Texts{"error: operation cancelled"});
}

// Rows g0, g1 and so on have distinct genes, so the table is valid as it stands and appending g0
// again makes a repeat.
std::string csv_table(int rows) {
  std::string content = "gene,cluster\n";
  for (int i = 0; i < rows; ++i) content += "g" + std::to_string(i) + ",c\n";
  return content;
}

TEST(ClusterTable, ReportsRowsInBatches) {
  ScratchDir dir;
  RecordingSink sink;
  // With no profiles every row ends up ignored, yet all 600 are counted: progress follows the rows
  // read, not the genes matched.
  ASSERT_TRUE(read_cluster_assignments(platform::Location::outside(dir.write("t.csv", csv_table(600))), {}, AnalysisContext{CancelFlag(), &sink}));
  EXPECT_EQ(sink.lines(), (Texts{"Started read_map_rows 0", "Advanced read_map_rows 256", "Advanced read_map_rows 512",
                                 "Advanced read_map_rows 600", "Finished read_map_rows 600"}));

  // A failure still reports the rows counted since the last batch, and nothing finishes.
  std::string failing = csv_table(300) + "g0,c\n";
  RecordingSink failed;
  ASSERT_FALSE(read_cluster_assignments(platform::Location::outside(dir.write("u.csv", failing)), {}, AnalysisContext{CancelFlag(), &failed}));
  EXPECT_EQ(failed.lines(), (Texts{"Started read_map_rows 0", "Advanced read_map_rows 256", "Advanced read_map_rows 300"}));
}

TEST(ClusterTable, CancellationStopsTheRead) {
  ScratchDir dir;
  // The files do not exist, so getting the cancellation error rather than the missing-file one
  // shows that the flag takes precedence in both readers.
  for (const char* name : {"missing.json", "missing.csv"}) {
    AnalysisContext context;
    context.cancel.raise();
    EXPECT_EQ(outcome(read_cluster_assignments(platform::Location::outside(dir.path() / name), {}, context)), Texts{"error: operation cancelled"});
  }

  CancelFlag flag;
  // The flag goes up inside the report of row 256. Since a failing read reports leftover rows, the
  // lack of a second Advanced line shows that no further row was counted.
  RecordingSink sink([&](const AnalysisEvent& event) {
    if (std::holds_alternative<AnalysisEvent::Advanced>(event.value)) flag.raise();
  });
  const auto result = read_cluster_assignments(platform::Location::outside(dir.write("t.csv", csv_table(600))), {}, AnalysisContext{flag, &sink});
  EXPECT_EQ(outcome(result), Texts{"error: operation cancelled"});
  EXPECT_EQ(sink.lines(), (Texts{"Started read_map_rows 0", "Advanced read_map_rows 256"}));
}

}  // namespace
}  // namespace cluster_table_test
}  // namespace tarvix::core
