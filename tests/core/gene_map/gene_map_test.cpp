/*
 * Checks how a gene map is read from JSON and from comma or tab delimited text, from raw bytes to
 * sorted and tested entries. Most tests write text into a scratch directory, read it back and turn
 * the result into lines of text, so that entries and failures are compared in one form. Later
 * tests compare readings with each other: the hashed read with the plain one, JSON with a general
 * typed reading built here, and text split among workers with the same text read whole. A
 * recording sink captures progress events, which must also stay the same however delimited text is
 * split.
 */
#include "core/gene_map/gene_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json_record.hpp"
#include "platform/sha256.hpp"
#include "platform/workers.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::core {
namespace gene_map_test {
namespace {

using testing::RecordingSink;
using testing::ScratchDir;

// "P1 (2,3) g1 gene", with "-" for an absent gene and the gene in brackets to show its spaces.
std::string render(const GeneMapEntry& entry) {
  return entry.source_plate + " (" + std::to_string(entry.row) + "," + std::to_string(entry.column) + ") " +
         (entry.gene ? "[" + *entry.gene + "]" : std::string("-")) + " " +
         std::string(gene_position_kind_text(entry.kind));
}

// The entries rendered one per line, or the failure's message.
std::vector<std::string> outcome(const Result<std::vector<GeneMapEntry>>& result) {
  // A failure becomes a single line starting with "error: ", while an empty map becomes no lines
  // at all, so the two can't be confused in a comparison.
  if (!result) return {"error: " + result.error().message()};
  std::vector<std::string> lines;
  for (const auto& entry : *result) lines.push_back(render(entry));
  return lines;
}

// The file name matters as much as the content, because its extension selects the syntax. Writing
// the same name again in one test replaces what the next read sees.
std::vector<std::string> read_file(const ScratchDir& dir, const std::string& name, const std::string& content) {
  return outcome(read_gene_map_uncancellable(platform::Location::outside(dir.write(name, content))));
}

// The header is 34 bytes long with its line end: 29 up to and including the comma after `gene`,
// then `kind` and the newline. Failure messages in these tests depend on that length.
constexpr const char* kHeader = "source_plate,row,column,gene,kind\n";

// The message of a delimited-text failure at the first data record after kHeader.
std::string first_record_failure(const std::filesystem::path& path, const std::string& detail) {
  return "error: parse error at " + path.string() + ": CSV deserialize error: record 1 (line: 2, byte: 34): " + detail;
}

// Each name and content pair must give the same entry, so a wrongly chosen syntax shows up as a
// failure or a different line. The `json` extension is matched by exact case, and `map.JSON` is
// read as comma text, whereas `tsv` matches in any of the tried cases. A file named just `.json`
// has no extension in std::filesystem terms and is comma text too. None of the maps gives a kind,
// which then defaults to gene.
TEST(GeneMap, SyntaxFollowsTheExtension) {
  ScratchDir dir;
  const std::vector<std::string> one = {"P1 (1,2) [g] gene"};
  const struct {
    const char* name;
    const char* content;
  } cases[] = {
      {"map.json", R"([{"source_plate":"P1","row":1,"column":2,"gene":"g"}])"},
      {"map.JSON", "source_plate,row,column,gene\nP1,1,2,g\n"},
      {"map.csv", "source_plate,row,column,gene\nP1,1,2,g\n"},
      {"map.txt", "source_plate,row,column,gene\nP1,1,2,g\n"},
      {"map", "source_plate,row,column,gene\nP1,1,2,g\n"},
      {".json", "source_plate,row,column,gene\nP1,1,2,g\n"},
      {"map.tsv", "source_plate\trow\tcolumn\tgene\nP1\t1\t2\tg\n"},
      {"map.TSV", "source_plate\trow\tcolumn\tgene\nP1\t1\t2\tg\n"},
      {"map.Tsv", "source_plate\trow\tcolumn\tgene\r\nP1\t1\t2\tg\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_file(dir, c.name, c.content), one) << c.name;
}

TEST(GeneMap, EmptyMapsGiveNoEntriesButAnEmptyJsonFileFails) {
  ScratchDir dir;
  EXPECT_EQ(read_file(dir, "a.json", "[]"), std::vector<std::string>{});
  EXPECT_EQ(read_file(dir, "b.json", " [ ]\n"), std::vector<std::string>{});
  EXPECT_EQ(read_file(dir, "c.csv", ""), std::vector<std::string>{});
  EXPECT_EQ(read_file(dir, "d.csv", kHeader), std::vector<std::string>{});
  // A header without the required columns fails only at a data record.
  EXPECT_EQ(read_file(dir, "e.csv", "strain\n"), std::vector<std::string>{});
  // An empty JSON file has no value to parse, so it is refused at column 0, while an empty
  // delimited file is merely a map without records.
  EXPECT_EQ(read_file(dir, "f.json", ""),
            std::vector<std::string>{"error: serialization error: EOF while parsing a value at line 1 column 0"});
}

TEST(GeneMap, ReadsDelimitedCells) {
  ScratchDir dir;
  // Row and column take a plain number, a leading `+` or a lower-case `0x` prefix, so `0x0C` is
  // 12. Spaces around a gene are kept, an empty source plate is allowed, and a control may have a
  // gene or none. Doubled quotes inside a quoted cell stand for one quote.
  const struct {
    const char* record;
    const char* entry;
  } accepted[] = {
      {"P1,0x0C,+3,g1,gene", "P1 (12,3) [g1] gene"},
      {",1,1000,g1,gene", " (1,1000) [g1] gene"},
      {"P1,1,1, g1 ,gene", "P1 (1,1) [ g1 ] gene"},
      {"P1,1,1,g1,control", "P1 (1,1) [g1] control"},
      {"P1,1,1,,control", "P1 (1,1) - control"},
      {"P1,1,1,,empty", "P1 (1,1) - empty"},
      {"P1,1,1,\"a,\"\"b\"\"\",gene", "P1 (1,1) [a,\"b\"] gene"},
  };
  for (const auto& c : accepted) {
    EXPECT_EQ(read_file(dir, "map.csv", std::string(kHeader) + c.record + "\n"), std::vector<std::string>{c.entry})
        << c.record;
  }

  // Field numbers in the details count from zero, so field 1 is the row and field 2 the column.
  // 65536 is one past the largest 16-bit value. Numbers and kinds are not trimmed and kinds are
  // case-sensitive, which is why a leading space or `Gene` fails.
  const struct {
    const char* record;
    const char* detail;  // after the record's position
  } refused[] = {
      {"P1, 1,1,g1,gene", "field 1: invalid digit found in string"},
      {"P1,65536,1,g1,gene", "field 1: number too large to fit in target type"},
      {"P1,1,,g1,gene", "field 2: cannot parse integer from empty string"},
      {"P1,0X0C,1,g1,gene", "field 1: invalid digit found in string"},
      {"P1,1,1,g1,Gene", "unknown variant `Gene`, expected one of `gene`, `control`, `empty`"},
      {"P1,1,1,g1, gene", "unknown variant ` gene`, expected one of `gene`, `control`, `empty`"},
      {"P1,1,1,g1,", "unknown variant ``, expected one of `gene`, `control`, `empty`"},
  };
  for (const auto& c : refused) {
    // The file is written here and not through read_file because the expected message contains the
    // full path.
    const auto path = dir.write("map.csv", std::string(kHeader) + c.record + "\n");
    EXPECT_EQ(outcome(read_gene_map_uncancellable(platform::Location::outside(path))), std::vector<std::string>{first_record_failure(path, c.detail)})
        << c.record;
  }
}

// These records all parse, so the failures come from the tests of the entries themselves: positive
// coordinates, a gene for a gene position, and no repeated position. A gene of only white space
// counts as empty, including the three-byte ideographic space U+3000. Positions of kind empty or
// control need no gene, but their coordinates are still tested.
TEST(GeneMap, TestsEveryEntry) {
  ScratchDir dir;
  const struct {
    const char* records;
    const char* error;
  } cases[] = {
      {"P1,0,1,g1,gene\n", "coordinate error: gene map coordinate P1 (0,1) is not positive and one-based"},
      {"P1,1,0,,empty\n", "coordinate error: gene map coordinate P1 (1,0) is not positive and one-based"},
      {"P1,1,1,,gene\n", "schema error: gene position lacks gene ID"},
      {"P1,1,1,  ,gene\n", "schema error: gene position has an empty gene ID"},
      {"P1,1,1,\t\xE3\x80\x80,gene\n", "schema error: gene position has an empty gene ID"},
      {"P1,1,1,g1,gene\nP1,1,1,,control\n", "coordinate error: gene map repeats P1 (1,1)"},
      // The repeat is found before the coordinate test of the same entry.
      {"P1,0,1,g1,gene\nP1,0,1,g1,gene\n",
       "coordinate error: gene map coordinate P1 (0,1) is not positive and one-based"},
      // The first failing entry in file order names the failure, wherever its position sorts.
      {"P2,1,1,a,gene\nP1,1,1,b,gene\nP2,1,1,c,gene\nP0,1,1,,gene\n", "coordinate error: gene map repeats P2 (1,1)"},
      {"P2,1,1,a,gene\nP3,0,1,b,gene\nP2,1,1,c,gene\n",
       "coordinate error: gene map coordinate P3 (0,1) is not positive and one-based"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_file(dir, "map.csv", std::string(kHeader) + c.records),
              std::vector<std::string>{std::string("error: ") + c.error})
        << c.records;
  }
}

// Plates compare byte by byte and not as numbers: `P1` comes before `P10`, which comes before
// `P2`, and `p1` is last because lower-case letters have higher byte values. A plate that is a
// prefix of another sorts first, as `A` does before `AB`. The input order differs from the
// expected one, so an unsorted result would fail.
TEST(GeneMap, SortsBySourcePlateBytesThenRowThenColumn) {
  ScratchDir dir;
  const std::string records = "P2,1,1,a,gene\nP10,2,1,b,gene\nP10,1,3,c,gene\nP10,1,2,d,gene\n"
                              "p1,1,1,e,gene\nP1,1,1,f,gene\nA,9,9,g,gene\nAB,1,1,h,gene\n";
  const std::vector<std::string> sorted = {"A (9,9) [g] gene",   "AB (1,1) [h] gene",  "P1 (1,1) [f] gene",
                                           "P10 (1,2) [d] gene", "P10 (1,3) [c] gene", "P10 (2,1) [b] gene",
                                           "P2 (1,1) [a] gene",  "p1 (1,1) [e] gene"};
  EXPECT_EQ(read_file(dir, "map.csv", kHeader + records), sorted);
}

// Column order is free and an unknown column such as `strain` is ignored. A missing gene column
// acts like an empty gene cell, which is fine for a control and fails for a gene. A `#` starts no
// comment here but belongs to the plate name, while a leading byte order mark and blank lines are
// skipped.
TEST(GeneMap, FindsColumnsByTheirExactNames) {
  ScratchDir dir;
  const struct {
    const char* content;
    std::vector<std::string> expected;
  } cases[] = {
      {"gene,column,strain,row,source_plate\ng1,2,x,1,P1\n", {"P1 (1,2) [g1] gene"}},
      {"source_plate,row,column,gene\nP1,1,1,\n", {"error: schema error: gene position lacks gene ID"}},
      {"source_plate,row,column,kind\nP1,1,1,control\n", {"P1 (1,1) - control"}},
      {"source_plate,row,column,kind\nP1,1,1,gene\n", {"error: schema error: gene position lacks gene ID"}},
      {"source_plate,row,column,gene\n#P1,1,1,g1\n", {"#P1 (1,1) [g1] gene"}},
      {"\xEF\xBB\xBFsource_plate,row,column,gene\n\nP1,1,1,g1\n\n", {"P1 (1,1) [g1] gene"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_file(dir, "map.csv", c.content), c.expected) << c.content;
}

TEST(GeneMap, HeaderAndRecordShapeFailuresNameTheFile) {
  ScratchDir dir;
  // The byte offset in a message is the length of the header line: `source_plate,column,gene` is
  // 24 bytes, so its first record starts at 25. With both row and column missing, the row is the
  // one reported. For bad UTF-8 the index counts within the field, so the byte after `source` is
  // at index 6.
  const struct {
    const char* content;
    const char* detail;
  } cases[] = {
      {"source_plate,column,gene\nP1,1,g1\n",
       "CSV deserialize error: record 1 (line: 2, byte: 25): missing field `row`"},
      {"source_plate,gene\nP1,g1\n", "CSV deserialize error: record 1 (line: 2, byte: 18): missing field `row`"},
      {"source_plate,row,column,row\nP1,1,1,1\n",
       "CSV deserialize error: record 1 (line: 2, byte: 28): duplicate field `row`"},
      {"source_plate,row,column,gene,strain\nP1,1,1,g1\n",
       "CSV error: record 1 (line: 2, byte: 36): found record with 4 fields, but the previous record has 5 fields"},
      // A header that is not UTF-8 fails like any other record: never read by position.
      {"gene,row,column,source\xFF\nP1,1,1,g1\n",
       "CSV parse error: record 0 (line 1, field: 3, byte: 0): invalid utf-8: invalid UTF-8 in field 3 near byte "
       "index 6"},
      {"source_plate,row,column,gene\nP1,1,1,g\xFF\n",
       "CSV parse error: record 1 (line 2, field: 3, byte: 29): invalid utf-8: invalid UTF-8 in field 3 near byte "
       "index 1"},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("map.csv", c.content);
    EXPECT_EQ(outcome(read_gene_map_uncancellable(platform::Location::outside(path))),
              std::vector<std::string>{"error: parse error at " + path.string() + ": " + c.detail})
        << c.content;
  }
}

// All records are read before any entry is tested. Record 2 already repeats record 1, yet the
// failure reported is the unknown kind in record 10, because that one stops the reading.
TEST(GeneMap, ReadingFailuresWinOverEntryTests) {
  ScratchDir dir;
  std::string content = kHeader;
  content += "P1,1,1,g1,gene\nP1,1,1,g1,gene\n";
  // Rows 2 to 8 add seven records after the first two, so the bad record that follows is number
  // 10.
  for (int row = 2; row < 9; ++row) content += "P1," + std::to_string(row) + ",1,g1,gene\n";
  content += "P1,9,1,g1,Gene\n";
  const auto path = dir.write("map.csv", content);
  const auto lines = outcome(read_gene_map_uncancellable(platform::Location::outside(path)));
  ASSERT_EQ(lines.size(), 1u);
  // Only the start and the end of the message are compared, which leaves out the line and byte
  // numbers between them.
  EXPECT_TRUE(lines[0].starts_with("error: parse error at " + path.string() + ": CSV deserialize error: record 10 "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("unknown variant `Gene`, expected one of `gene`, `control`, `empty`")) << lines[0];
}

// An entry may be an object with its members in any order, or an array holding plate, row, column,
// gene and kind in that order, with the trailing ones left out. A kind may be a string or an
// object with one member whose value is null. Unknown members are skipped whatever they nest, and
// a null gene equals an absent one.
TEST(GeneMap, ReadsJsonEntries) {
  ScratchDir dir;
  const struct {
    const char* element;
    const char* expected;
  } cases[] = {
      {R"({"source_plate":"P1","row":2,"column":3,"gene":"g1"})", "P1 (2,3) [g1] gene"},
      {R"({"column":3,"row":2,"source_plate":"P1","gene":null,"kind":"empty"})", "P1 (2,3) - empty"},
      {R"({"source_plate":"P1","row":2,"column":3,"kind":"control"})", "P1 (2,3) - control"},
      {R"({"source_plate":"P1","row":2,"column":3,"kind":{"control":null}})", "P1 (2,3) - control"},
      {R"({"source_plate":"P1","strain":{"a":[1,{"b":null}]},"row":2,"column":3,"gene":" g "})", "P1 (2,3) [ g ] gene"},
      {R"(["P1",2,3,"g1"])", "P1 (2,3) [g1] gene"},
      {R"(["P1",2,3,null,"empty"])", "P1 (2,3) - empty"},
      {R"({"source_plate":"P1","row":2,"column":3})", "error: schema error: gene position lacks gene ID"},
      {R"({"source_plate":"P1","row":0,"column":3,"kind":"empty"})",
       "error: coordinate error: gene map coordinate P1 (0,3) is not positive and one-based"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_file(dir, "map.json", std::string("[") + c.element + "]"), std::vector<std::string>{c.expected})
        << c.element;
  }
}

// These maps are refused while the JSON is read, before any entry is tested. Unlike in delimited
// text, a number must be an integer literal: `3.0` and `"3"` both fail. The messages carry a line
// and column but are not checked for a path.
TEST(GeneMap, MalformedJsonIsASerializationErrorWithItsPosition) {
  ScratchDir dir;
  const struct {
    const char* content;
    const char* message;
  } cases[] = {
      {R"([{"source_plate":"P1","row":3.0,"column":1}])", "invalid type: floating point `3.0`, expected u16"},
      {R"([{"source_plate":"P1","row":"3","column":1}])", "invalid type: string \"3\", expected u16"},
      {R"([{"source_plate":"P1","row":65536,"column":1}])", "invalid value: integer `65536`, expected u16"},
      {R"([{"row":1,"column":1}])", "missing field `source_plate`"},
      {R"([{"source_plate":"P1","column":1}])", "missing field `row`"},
      {R"([{"source_plate":"P1","row":1,"row":1,"column":1}])", "duplicate field `row`"},
      {R"([{"source_plate":"P1","row":1,"column":1,"kind":"Gene"}])",
       "unknown variant `Gene`, expected one of `gene`, `control`, `empty`"},
      {R"([["P1",1,1]])", "invalid length 3, expected struct GeneMapEntry with 5 elements"},
      {R"([["P1",1,1,"g","gene","x"]])", ""},
      {R"({"source_plate":"P1","row":1,"column":1})", "invalid type: map, expected a sequence"},
      {R"([] [])", "trailing characters"},
  };
  for (const auto& c : cases) {
    const auto result = read_gene_map_uncancellable(platform::Location::outside(dir.write("map.json", c.content)));
    // Reading error() needs a failed result, so the test stops here if the read succeeded.
    ASSERT_FALSE(result) << c.content;
    EXPECT_EQ(result.error().kind(), ErrorKind::Serialization) << c.content;
    const std::string message = result.error().message();
    // Only the start of the message is fixed. Where the expected text is empty, as for the array
    // of six elements, this checks just the error prefix, and the next line still requires a
    // position.
    EXPECT_TRUE(message.starts_with(std::string("serialization error: ") + c.message)) << message;
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
  }
}

// The two syntaxes classify the same trouble differently: a missing JSON file is an I/O error, a
// missing delimited file a parse error. Callers that branch on the kind depend on this, so it is
// checked beside the message.
TEST(GeneMap, UnreadableFilesFailAtTheirPath) {
  ScratchDir dir;
  const auto json = dir.path() / "missing.json";
  const auto csv = dir.path() / "missing.csv";
  EXPECT_EQ(outcome(read_gene_map_uncancellable(platform::Location::outside(json))),
            std::vector<std::string>{"error: I/O error at " + json.string() + ": No such file or directory"});
  EXPECT_EQ(outcome(read_gene_map_uncancellable(platform::Location::outside(csv))),
            std::vector<std::string>{"error: parse error at " + csv.string() + ": No such file or directory"});
  EXPECT_EQ(read_gene_map_uncancellable(platform::Location::outside(json)).error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_gene_map_uncancellable(platform::Location::outside(csv)).error().kind(), ErrorKind::Parse);

  // Opened, but not readable to its end: JSON without the path, delimited text at it.
  std::filesystem::create_directory(dir.path() / "folder.json");
  std::filesystem::create_directory(dir.path() / "folder.csv");
  EXPECT_EQ(outcome(read_gene_map_uncancellable(platform::Location::outside(dir.path() / "folder.json"))),
            std::vector<std::string>{"error: serialization error: Is a directory"});
  EXPECT_EQ(outcome(read_gene_map_uncancellable(platform::Location::outside(dir.path() / "folder.csv"))),
            std::vector<std::string>{"error: parse error at " + (dir.path() / "folder.csv").string() + ": Is a directory"});
}

TEST(GeneMap, TheHashedReadGivesTheSameEntriesAndFailuresWithTheHashOfTheBytesRead) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "folder.json");
  std::filesystem::create_directory(dir.path() / "folder.csv");
  // The cases cover success in each syntax, malformed text, a failed entry test, missing files and
  // directories, so that both reads are compared at each stage where one can fail.
  const struct {
    std::string name;
    std::optional<std::string> content;  // none: leave the path as it is
  } cases[] = {
      {"map.json", R"([{"source_plate":"P2","row":1,"column":1,"gene":"g2"},{"source_plate":"P1","row":2,"column":1,"gene":null,"kind":"empty"}])"},
      {"map.csv", std::string(kHeader) + "P2,1,1,g2,gene\nP1,2,1,,empty\n"},
      {"map.tsv", "source_plate\trow\tcolumn\tgene\nP1\t1\t1\tg1\n"},
      {"broken.json", "[{\"source_plate\":\"P1\",\"row\":1}"},
      {"broken.csv", std::string(kHeader) + "P1,x,1,g1,gene\n"},
      {"duplicate.csv", std::string(kHeader) + "P1,1,1,g1,gene\nP1,1,1,g2,gene\n"},
      {"missing.json", std::nullopt},
      {"missing.csv", std::nullopt},
      {"folder.json", std::nullopt},
      {"folder.csv", std::nullopt},
  };
  for (const auto& c : cases) {
    // A case without content either names nothing on disk or one of the directories created above,
    // so nothing may be written for it.
    const std::filesystem::path path = c.content ? dir.write(c.name, *c.content) : dir.path() / c.name;
    const auto hashed = read_gene_map_with_hash(platform::Location::outside(path), AnalysisContext{});
    const auto plain = read_gene_map_uncancellable(platform::Location::outside(path));
    if (!hashed) {
      // The two reads return different value types, so the error is wrapped again to pass through
      // outcome(). Message and kind must both agree, since the kind is not visible in the text on
      // its own.
      EXPECT_EQ(outcome(std::unexpected(hashed.error())), outcome(plain)) << c.name;
      EXPECT_EQ(hashed.error().kind(), plain.error().kind()) << c.name;
      continue;
    }
    EXPECT_EQ(outcome(hashed->entries), outcome(plain)) << c.name;
    // The hash covers the raw bytes of the file and not the sorted entries, so it is compared with
    // the hash of the content as written.
    EXPECT_EQ(hashed->file_hash, platform::sha256_hex(*c.content)) << c.name;
  }
}

// A delimited map of `count` distinct gene positions on one source plate.
std::string delimited_map(int count) {
  std::string content = kHeader;
  // Each row holds 100 columns: index 0 is (1,1), 99 is (1,100), 100 is (2,1) and 599 is (6,100).
  // No position repeats, so the map passes the entry tests for any positive count whose rows fit
  // in 16 bits.
  for (int i = 0; i < count; ++i) content += "P1," + std::to_string(i / 100 + 1) + "," + std::to_string(i % 100 + 1) + ",g,gene\n";
  return content;
}

// Progress comes after every 256 items and once more for the rest, so 600 records give 256, 512
// and 600. The reading step reports no total, while the testing step knows it from the start and
// shows it after the slash.
TEST(GeneMap, ReportsBothStepsInBatches) {
  ScratchDir dir;
  RecordingSink sink;
  const auto result = read_gene_map(platform::Location::outside(dir.write("map.csv", delimited_map(600))), AnalysisContext{CancelFlag(), &sink});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->size(), 600u);
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{
                              "Started read_map_rows 0", "Advanced read_map_rows 256", "Advanced read_map_rows 512",
                              "Advanced read_map_rows 600", "Finished read_map_rows 600",
                              "Started validate_map_entries 0/600", "Advanced validate_map_entries 256/600",
                              "Advanced validate_map_entries 512/600", "Advanced validate_map_entries 600/600",
                              "Finished validate_map_entries 600/600"}));

  // A JSON map reports only the testing step. Its single entry fills no batch, so the one advance
  // is the remainder.
  RecordingSink json_sink;
  ASSERT_TRUE(read_gene_map(platform::Location::outside(dir.write("map.json", R"([["P1",1,1,"g"]])")), AnalysisContext{CancelFlag(), &json_sink}));
  EXPECT_EQ(json_sink.lines(), (std::vector<std::string>{"Started validate_map_entries 0/1",
                                                         "Advanced validate_map_entries 1/1",
                                                         "Finished validate_map_entries 1/1"}));
}

TEST(GeneMap, AFailedStepReportsWhatPassedAndDoesNotFinish) {
  ScratchDir dir;
  std::string bad_record = delimited_map(300);
  // Record 301 has an unknown kind. The 300 good records before it are still reported, 256 in a
  // full batch and then the remaining 44, but no finish follows and the testing step never starts.
  bad_record += "P9,1,1,g,Gene\n";
  RecordingSink reading;
  ASSERT_FALSE(read_gene_map(platform::Location::outside(dir.write("a.csv", bad_record)), AnalysisContext{CancelFlag(), &reading}));
  EXPECT_EQ(reading.lines(), (std::vector<std::string>{"Started read_map_rows 0", "Advanced read_map_rows 256",
                                                       "Advanced read_map_rows 300"}));

  std::string repeat = delimited_map(300);
  // This repeats the first position, so reading succeeds with 301 records and the failure comes at
  // the last entry of the testing step.
  repeat += "P1,1,1,g,gene\n";
  RecordingSink testing;
  ASSERT_FALSE(read_gene_map(platform::Location::outside(dir.write("b.csv", repeat)), AnalysisContext{CancelFlag(), &testing}));
  const auto lines = testing.lines();
  ASSERT_GE(lines.size(), 3u);
  // The events of the completed reading step come first, so only the last three lines belong to
  // the step under test. The size check above keeps this iterator arithmetic within the list.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"Started validate_map_entries 0/301", "Advanced validate_map_entries 256/301",
                                      "Advanced validate_map_entries 300/301"}));
}

TEST(GeneMap, CancellationStopsTheRead) {
  ScratchDir dir;
  for (const char* name : {"missing.json", "missing.csv"}) {
    AnalysisContext context{CancelFlag(), nullptr};
    // The flag is raised before the read begins. Neither file exists, so getting the cancellation
    // instead of a missing-file error shows that it wins over the failure to open.
    context.cancel.raise();
    EXPECT_EQ(outcome(read_gene_map(platform::Location::outside(dir.path() / name), context)), std::vector<std::string>{"error: operation cancelled"});
  }

  // Raised by the listener while rows are read, and while entries are tested.
  for (const auto step : {AnalysisStep::read_map_rows, AnalysisStep::validate_map_entries}) {
    // The listener raises this flag while the read is running, so the read must notice a raise
    // made after its context was built.
    CancelFlag flag;
    RecordingSink sink([&](const AnalysisEvent& event) {
      // Other events also pass through the listener, among them advances of the other step. Only
      // an advance of the chosen step may raise the flag, or the second round would already stop
      // during reading.
      if (const auto* advanced = std::get_if<AnalysisEvent::Advanced>(&event.value); advanced && advanced->step == step) {
        flag.raise();
      }
    });
    const auto result = read_gene_map(platform::Location::outside(dir.write("map.csv", delimited_map(600))), AnalysisContext{flag, &sink});
    EXPECT_EQ(outcome(result), std::vector<std::string>{"error: operation cancelled"});
    const auto lines = sink.lines();
    // The first batch ends at 256 and its event triggers the raise. That event must be the last
    // one: no further batch and no finish may follow it.
    EXPECT_EQ(lines.back(), "Advanced " + std::string(analysis_step_name(step)) +
                                (step == AnalysisStep::read_map_rows ? " 256" : " 256/600"));
  }
}

// ---- JSON maps read through the general typed reading and the plain one -------------------------

// The JSON entries as the general typed reading alone gives them, in position order, or its failure.
std::vector<std::string> general_reading(std::string_view text) {
  using platform::FieldPresence;
  // The value read_unit_enum returns is cast straight to GenePositionKind, so these names must
  // stay in the order of its enumerators.
  static const std::array<std::string_view, 3> kinds = {"gene", "control", "empty"};
  // Plate, row and column are required, whereas gene may be missing or null and kind falls back to
  // its default. The table is static because it does not depend on the text and can serve every
  // call.
  static const auto fields =
      platform::RecordFields<GeneMapEntry>(platform::struct_expecting("GeneMapEntry"))
          .field("source_plate", &GeneMapEntry::source_plate, platform::read_string)
          .field("row", &GeneMapEntry::row, platform::read_u16)
          .field("column", &GeneMapEntry::column, platform::read_u16)
          .field("gene", &GeneMapEntry::gene, platform::read_optional<platform::read_string>, FieldPresence::optional)
          .field(
              "kind", &GeneMapEntry::kind,
              [](platform::ValueSource& source) -> platform::JsonResult<GenePositionKind> {
                return static_cast<GenePositionKind>(TARVIX_TRY(platform::read_unit_enum(source, kinds)));
              },
              FieldPresence::defaulted);
  std::vector<GeneMapEntry> entries;
  // This reading makes none of the entry tests, so it accepts a row of 0, a repeated position or a
  // gene position without a gene. Texts compared with the program must therefore either pass those
  // tests or fail earlier, during reading. The messages include positions, so both sides must
  // count lines and columns alike.
  const auto read = platform::read_json_document(
      text,
      [&](platform::ValueSource& source) {
        return platform::read_sequence(source, [&](platform::ValueSource& element) -> platform::JsonResult<void> {
          entries.push_back(TARVIX_TRY(fields.read(element)));
          return {};
        });
      },
      platform::JsonPositionMode::stream);
  if (!read) return {"error: serialization error: " + read.error().text()};
  // The program returns its entries sorted by position, so the same order is needed here before
  // the two can be compared line by line.
  std::stable_sort(entries.begin(), entries.end(), [](const GeneMapEntry& a, const GeneMapEntry& b) {
    return std::tie(a.source_plate, a.row, a.column) < std::tie(b.source_plate, b.row, b.column);
  });
  return outcome(entries);
}

// Both readings of the program, which must agree with each other.
std::vector<std::string> program_reading(const ScratchDir& dir, const std::string& text) {
  // The text is written once and read by both entry points. A difference between them is reported
  // here, and the lines of the hashed read are returned for the caller's own comparison.
  const auto path = dir.write("map.json", text);
  const auto hashed = read_gene_map_with_hash(platform::Location::outside(path), AnalysisContext{});
  const auto lines = hashed ? outcome(hashed->entries) : outcome(std::unexpected(hashed.error()));
  EXPECT_EQ(outcome(read_gene_map_uncancellable(platform::Location::outside(path))), lines) << text;
  return lines;
}

// Entries in every shape the plain reading takes, each also written with a member nothing reads,
// which leaves the entry to the general reading without changing it.
TEST(GeneMap, PlainAndGeneralJsonEntriesReadAlike) {
  ScratchDir dir;
  // The members are stored without their braces so that each entry can be written plainly or with
  // an extra member in front. The entries cover absent and null genes, escapes, raw UTF-8, white
  // space between tokens, an empty plate and the largest 16-bit coordinates.
  const std::vector<std::string> members = {
      R"("source_plate":"P1","row":1,"column":1,"gene":"PA0001","kind":"gene")",
      R"("source_plate":"P1","row":1,"column":2,"gene":null,"kind":"control")",
      R"("source_plate":"P1","row":1,"column":3,"kind":"empty")",
      R"("source_plate":"P1","row":1,"column":4,"gene":"g4")",
      R"("kind":"gene","gene":"caf\u00e9","column":5,"row":1,"source_plate":"P1")",
      "\n \"column\" : 6 ,\t\"row\":1 , \"source_plate\" : \"P\xc3\xa9\" , \"gene\" : \"g\" \r\n",
      R"("source_plate":"","row":65535,"column":65535,"gene":" x ")",
      R"("source_plate":"P2","row":10,"column":48,"gene":"a\"b","kind":"gene")",
      R"("source_plate":"P2","row":9,"column":48,"gene":"x","kind":{"gene":null})",
  };
  std::string plain = "[";
  std::string general = "[";
  std::string mixed = "[";
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string separator = i == 0 ? "" : ",";
    // The added member is itself nested, so skipping it means passing over a whole array with an
    // object inside.
    const std::string with_note = "{\"note\":[1,{\"n\":null}]," + members[i] + "}";
    plain += separator + "{" + members[i] + "}";
    general += separator + with_note;
    // Entries with an even index stay plain and the others get the note, so the two ways of
    // reading alternate within one map and must keep their entries in step.
    mixed += separator + (i % 2 == 0 ? "{" + members[i] + "}" : with_note);
  }
  plain += "]";
  general += "]";
  mixed += "]";

  const std::vector<std::string> expected = general_reading(plain);
  ASSERT_EQ(expected.size(), members.size()) << expected.front();
  // The empty plate sorts before all others, so the entry listed seventh comes first even though
  // its coordinates are the largest.
  EXPECT_EQ(expected.front(), " (65535,65535) [ x ] gene");
  EXPECT_EQ(program_reading(dir, plain), expected);
  EXPECT_EQ(program_reading(dir, general), expected);
  EXPECT_EQ(program_reading(dir, mixed), expected);
  EXPECT_EQ(general_reading(general), expected);
}

TEST(GeneMap, UnusualJsonEntriesFailAsTheGeneralReadingFails) {
  ScratchDir dir;
  // The map's array and the entry's object add two levels around these brackets, giving 128 and
  // 129 levels in all. The loop below expects both to be refused during reading.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  // The cases step out of each accepted form: numbers past 16 and 64 bits, signs, fractions,
  // exponents and leading zeros, repeated members, wrong types, lone surrogates, a raw control
  // byte, broken UTF-8, and misplaced or missing punctuation.
  const std::string cases[] = {
      R"({"source_plate":"P1","row":65536,"column":1,"gene":"g"})",
      R"({"source_plate":"P1","row":-1,"column":1,"gene":"g"})",
      R"({"source_plate":"P1","row":1.0,"column":1,"gene":"g"})",
      R"({"source_plate":"P1","row":1e0,"column":1,"gene":"g"})",
      R"({"source_plate":"P1","row":01,"column":1,"gene":"g"})",
      R"({"source_plate":"P1","row":"1","column":1,"gene":"g"})",
      R"({"source_plate":"P1","row":18446744073709551616,"column":1,"gene":"g"})",
      R"({"source_plate":"P1","row":1,"column":1,"row":2,"gene":"g"})",
      R"({"source_plate":"P1","row":1,"column":1,"gene":"g","gene":"h"})",
      R"({"source_plate":"P1","row":1,"column":1,"gene":7})",
      R"({"source_plate":"P1","row":1,"column":1,"gene":nul})",
      R"({"source_plate":"P1","row":1,"column":1,"gene":"g","kind":"Gene"})",
      R"({"source_plate":"P1","row":1,"column":1,"gene":"g","kind":null})",
      R"({"source_plate":1,"row":1,"column":1,"gene":"g"})",
      R"({"source_plate":"P\q","row":1,"column":1,"gene":"g"})",
      R"({"source_plate":"\ud800","row":1,"column":1,"gene":"g"})",
      R"({"source_plate":"\udc00x","row":1,"column":1,"gene":"g"})",
      "{\"source_plate\":\"P\x01\",\"row\":1,\"column\":1,\"gene\":\"g\"}",
      "{\"source_plate\":\"P\xff\",\"row\":1,\"column\":1,\"gene\":\"g\"}",
      "{\"source_plate\":\"P1\",\"row\":1,\"column\":1,\"gene\":\"\xe2\x82\"}",
      R"({"source_plate":"P1","row":1})",
      R"({})",
      R"({"source_plate":"P1","row":1,"column":1,"gene":"g",})",
      R"({"source_plate":"P1","row":1,"column":1 "gene":"g"})",
      R"({"source_plate" "P1","row":1,"column":1,"gene":"g"})",
      R"({"source_plate":"P1","row":1,"column":1,"gene":"g"]})",
      R"({"source_plate":"P1","row":1,"column":1,"strain":)" + deep + "}",
      R"({"source_plate":"P1","row":1,"column":1,"strain":)" + too_deep + "}",
      R"(["P1",1,1,"g","gene","extra"])",
      R"(["P1",1,1])",
      R"("P1")",
      R"({"source_plate":"P1","row":1,"column":1,"gene":"g"} x)",
  };
  for (const std::string& element : cases) {
    // A good entry on the first line comes before the broken one on the second, so the readers
    // must agree on the line number as well, and must drop an entry they have already read.
    const std::string text = "[{\"source_plate\":\"P0\",\"row\":1,\"column\":1,\"gene\":\"g\"},\n " + element + "]";
    const auto read = program_reading(dir, text);
    EXPECT_EQ(read, general_reading(text)) << element;
    // Agreement alone would also hold if both readings accepted the text, so the failure itself is
    // required here.
    EXPECT_TRUE(read.size() == 1 && read.front().starts_with("error: serialization error: ")) << read.front();
  }
}

TEST(GeneMap, EveryCutOfAJsonMapFailsAsTheGeneralReadingFails) {
  ScratchDir dir;
  const std::string text =
      "[{\"source_plate\":\"P1\",\"row\":1,\"column\":2,\"gene\":\"PA0001\",\"kind\":\"gene\"},\n"
      " {\"source_plate\":\"P1\",\"row\":12,\"column\":1,\"gene\":null,\"kind\":\"empty\"}]";
  // The first cut is the empty text. The last has the full length and is the complete map, which
  // both sides read as two entries, (1,2) before (12,1). The shorter cuts end inside keys,
  // strings, numbers, literals and between tokens.
  for (std::size_t length = 0; length <= text.size(); ++length) {
    const std::string cut = text.substr(0, length);
    EXPECT_EQ(program_reading(dir, cut), general_reading(cut)) << cut;
  }
}

TEST(GeneMap, JsonEntriesInAnyOrderAreSortedAndARepeatedPositionFails) {
  ScratchDir dir;
  // 600 positions over three source plates, in a scrambled order that holds cycles of many lengths.
  std::vector<int> order(600);
  // 7 and 600 share no factor, so multiplying by 7 modulo 600 visits each index exactly once.
  // Reversing a stretch of the list afterwards keeps it a permutation but breaks its regular step.
  for (int i = 0; i < 600; ++i) order[static_cast<std::size_t>(i)] = i * 7 % 600;
  std::reverse(order.begin() + 100, order.begin() + 300);
  // Each plate holds 200 positions in 10 rows of 20 columns. Index 243 becomes plate S1, row 43 /
  // 20 + 1 = 3 and column 3 + 1 = 4. Rising indices give rising positions, so the unscrambled text
  // is already in order.
  const auto element = [](int i) {
    return "{\"source_plate\":\"S" + std::to_string(i / 200) + "\",\"row\":" + std::to_string(i % 200 / 20 + 1) +
           ",\"column\":" + std::to_string(i % 20 + 1) + ",\"gene\":\"g" + std::to_string(i) + "\"}";
  };
  std::string scrambled = "[";
  std::string sorted = "[";
  for (int i = 0; i < 600; ++i) {
    scrambled += (i == 0 ? "" : ",") + element(order[static_cast<std::size_t>(i)]);
    sorted += (i == 0 ? "" : ",") + element(i);
  }
  const std::vector<std::string> expected = general_reading(sorted + "]");
  ASSERT_EQ(expected.size(), 600u);
  EXPECT_EQ(program_reading(dir, scrambled + "]"), expected);
  EXPECT_EQ(program_reading(dir, sorted + "]"), expected);

  // A repeated position, in a map otherwise in order and in a scrambled one.
  const std::string repeat = R"({"source_plate":"S1","row":3,"column":4,"gene":"again"})";
  // The position S1 (3,4) is that of index 243, so it occurs once in both maps already and the
  // added entry makes it a repeat, whether it is put last or first.
  const std::vector<std::string> repeated = {"error: coordinate error: gene map repeats S1 (3,4)"};
  EXPECT_EQ(program_reading(dir, sorted + "," + repeat + "]"), repeated);
  // Dropping the first character removes the opening bracket of the scrambled map, which the new
  // text supplies itself.
  EXPECT_EQ(program_reading(dir, "[" + repeat + "," + scrambled.substr(1) + "]"), repeated);
  // A map in order whose entries fail their tests: the first in file order is named.
  EXPECT_EQ(program_reading(dir, R"([{"source_plate":"A","row":1,"column":1,"kind":"gene"},)"
                                 R"({"source_plate":"A","row":2,"column":0,"gene":"g"}])"),
            std::vector<std::string>{"error: schema error: gene position lacks gene ID"});
}

// ---- JSON maps read in pieces -------------------------------------------------------------------

constexpr std::size_t kOnePiece = std::numeric_limits<std::size_t>::max();

// The entries in file order, or the failure, as read in pieces of `piece_bytes` by a pool of `threads`.
std::vector<std::string> read_in_pieces(const std::string& text, std::size_t piece_bytes, std::size_t threads) {
  // The reader takes no pool as an argument. Calling it from a job of this pool is what ties the
  // reading to the given number of threads.
  auto pool = platform::WorkerPool::create(threads);
  EXPECT_TRUE(pool) << threads;
  // The result starts as a failure, so a job that never ran shows up as an error line and not as
  // an empty map.
  Result<std::vector<GeneMapEntry>> read = std::unexpected(CoreError::internal_invariant("not read"));
  pool->for_each_index(1, [&](std::size_t) { read = read_json_gene_map_entries(text, piece_bytes); });
  return outcome(read);
}

// Every cut of the text the piece sizes give, by pools of one and of eight workers, reads as the
// text read whole.
void expect_read_as_whole(const std::string& text) {
  // The same function with one unlimited piece and one worker is the reference, so this also holds
  // for texts that fail: the error must not depend on the cuts or the threads.
  const std::vector<std::string> whole = read_in_pieces(text, kOnePiece, 1);
  // The first sample entry is 70 bytes long, so pieces of 1, 5 and 40 bytes are smaller than it,
  // while 333 bytes can hold several such entries.
  for (const std::size_t piece_bytes : {std::size_t{1}, std::size_t{5}, std::size_t{40}, std::size_t{333}}) {
    for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
      EXPECT_EQ(read_in_pieces(text, piece_bytes, threads), whole) << piece_bytes << " bytes, " << threads << " threads";
    }
  }
}

// Elements of every shape both readings take, some holding what looks like a cut between elements
// inside a string or a nested value.
const std::vector<std::string>& piece_elements() {
  // The entries at indices 4 to 7 contain `},{` or `],[` in a gene or a nested note, two of them
  // next to escaped quotes or backslashes. A cut placed there would split an entry, and the tests
  // pick or leave out entries by these indices, so their order matters.
  static const std::vector<std::string> elements = {
      R"({"source_plate":"P1","row":1,"column":1,"gene":"PA0001","kind":"gene"})",
      R"({"source_plate":"P1","row":1,"column":2,"gene":null,"kind":"control"})",
      R"(["P1",1,3,"g3"])",
      R"({"note":[1,{"n":null}],"source_plate":"P1","row":1,"column":4,"gene":"g4"})",
      R"({"source_plate":"P1","row":1,"column":5,"gene":"a},{b"})",
      R"({"source_plate":"P1","row":1,"column":6,"gene":"a\"},{\"b"})",
      R"({"source_plate":"P1","row":1,"column":7,"gene":"x],[y\\"})",
      R"({"note":[{"a":1},{"b":[2]},[3]],"source_plate":"P1","row":1,"column":8,"gene":"g8"})",
      "{\"source_plate\":\"P\xc3\xa9\",\"row\":1,\"column\":9,\"gene\":\"caf\\u00e9\"}",
      R"({"source_plate":"P1","row":1,"column":10,"kind":"empty"})",
  };
  return elements;
}

std::string json_array(const std::vector<std::string>& elements, const std::string& separator) {
  std::string text = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) text += (i == 0 ? "" : separator) + elements[i];
  return text + "]";
}

TEST(GeneMapPieces, ReadAsTheWholeTextWhereverTheCutsFall) {
  std::vector<std::string> elements;
  // The rounds repeat the same positions. That is no failure here, because
  // read_json_gene_map_entries returns the entries in file order and leaves the test for repeats
  // to its callers.
  for (int round = 0; round < 4; ++round) elements.insert(elements.end(), piece_elements().begin(), piece_elements().end());
  const std::string compact = json_array(elements, ",");
  const std::vector<std::string> whole = read_in_pieces(compact, kOnePiece, 1);
  ASSERT_EQ(whole.size(), elements.size()) << whole.front();
  EXPECT_EQ(whole[4], "P1 (1,5) [a},{b] gene");
  EXPECT_EQ(whole[5], "P1 (1,6) [a\"},{\"b] gene");
  expect_read_as_whole(compact);
  // Without anything that looks like a cut inside an element, every piece reads on its own.
  std::vector<std::string> plain;
  for (int round = 0; round < 4; ++round) {
    // Indices 4 to 7 are left out, as they are the entries with misleading brackets.
    for (const std::size_t i : {0, 1, 2, 3, 8, 9}) plain.push_back(piece_elements()[i]);
  }
  expect_read_as_whole(json_array(plain, ","));
  // White space around the array and on both sides of the commas means that a boundary between
  // entries is not always the three characters `},{`.
  expect_read_as_whole(" \n" + json_array(elements, " ,\r\n\t") + "\n ");
  expect_read_as_whole(json_array({piece_elements()[0]}, ","));
  expect_read_as_whole("[]");
}

TEST(GeneMapPieces, FailAsTheWholeTextFails) {
  const std::vector<std::string>& good = piece_elements();
  const std::string bad_kind = R"({"source_plate":"P9","row":1,"column":1,"gene":"g","kind":"Gene"})";
  const std::string bad_row = R"({"source_plate":"P9","row":"1","column":1,"gene":"g"})";
  // The gene string is never closed, so whatever follows in the text belongs to the string,
  // including brackets that look like the end of an entry.
  const std::string unclosed = R"({"source_plate":"P9","row":1,"column":1,"gene":"g)";
  // The good entries are used twice, giving 20, and the one at the given index is replaced. Index
  // 9 ends the first half and index 19 is the last entry.
  const auto with = [&](std::size_t at, const std::string& element) {
    std::vector<std::string> elements = good;
    elements.insert(elements.end(), good.begin(), good.end());
    elements[at] = element;
    return elements;
  };
  const std::size_t last = 2 * good.size() - 1;
  // The bad row at index 3 and the bad kind at index 12 can fall into different pieces. The
  // earlier one in the text must be reported, even if another worker meets the later one first.
  std::vector<std::string> two_failures = with(3, bad_row);
  two_failures[12] = bad_kind;
  // Beyond bad entries, the cases damage the array itself: trailing text, an extra or missing
  // bracket, a cut after 200 bytes, doubled commas and an added level. The last one has a boundary
  // between objects but no array around them, so a splitter may not take the outer array for
  // granted.
  const std::string cases[] = {
      json_array(with(0, bad_kind), ","),
      json_array(with(9, bad_row), ","),
      json_array(with(last, bad_kind), ","),
      json_array(with(last, unclosed), ","),
      json_array(two_failures, ","),
      json_array(good, ",") + " x",
      json_array(good, ",") + "]",
      json_array(good, ",").substr(1),
      json_array(good, ",").substr(0, 200),
      json_array(good, ",,"),
      "[" + json_array(good, ",") + "]",
      "[[]," + json_array(good, ",").substr(1),
      "{\"a\":[]},{\"b\":[]}",
  };
  for (const std::string& text : cases) {
    const std::vector<std::string> whole = read_in_pieces(text, kOnePiece, 1);
    ASSERT_EQ(whole.size(), 1u) << text;
    EXPECT_TRUE(whole.front().starts_with("error: serialization error: ")) << whole.front();
    expect_read_as_whole(text);
  }
}

TEST(GeneMapPieces, TheHashedReadOfAMapOfManyPiecesMatchesTheFileReadInOnePiece) {
  ScratchDir dir;
  std::vector<std::string> elements;
  for (int i = 0; i < 16000; ++i) {
    // A plate has 1536 positions, 32 rows of 48 columns: index 1535 is row 32, column 48, and 1536
    // starts the next plate. The 16000 positions are distinct and reach plate SP10, which sorts
    // before SP2, so even rising indices are not in position order.
    elements.push_back("{\"source_plate\":\"SP" + std::to_string(i / 1536) + "\",\"row\":" + std::to_string(i % 1536 / 48 + 1) +
                       ",\"column\":" + std::to_string(i % 48 + 1) + ",\"gene\":\"PA" + std::to_string(i) + "\"}");
  }
  std::reverse(elements.begin(), elements.begin() + 5000);
  const std::string text = json_array(elements, ",");
  // The hashed read takes its piece size from kJsonGeneMapPieceBytes, so the text must be longer
  // than several pieces or the test would not exercise the split. Raising that constant may
  // require more entries here.
  ASSERT_GT(text.size(), 3 * kJsonGeneMapPieceBytes);
  const auto path = dir.write("map.json", text);

  auto expected = read_json_gene_map_entries(text, kOnePiece);
  ASSERT_TRUE(expected);
  // The piece reader returns file order, while the file reads return position order. With no equal
  // positions, an unstable sort gives one definite result.
  std::sort(expected->begin(), expected->end(), [](const GeneMapEntry& a, const GeneMapEntry& b) {
    return std::tie(a.source_plate, a.row, a.column) < std::tie(b.source_plate, b.row, b.column);
  });
  for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    auto pool = platform::WorkerPool::create(threads);
    ASSERT_TRUE(pool);
    // The reads run inside a job of the pool, so the same file is read once with one worker and
    // once with eight.
    pool->for_each_index(1, [&](std::size_t) {
      const auto hashed = read_gene_map_with_hash(platform::Location::outside(path), AnalysisContext{});
      ASSERT_TRUE(hashed) << hashed.error().message();
      EXPECT_TRUE(hashed->entries == *expected) << threads;
      EXPECT_EQ(hashed->file_hash, platform::sha256_hex(text)) << threads;
      EXPECT_TRUE(read_gene_map_uncancellable(platform::Location::outside(path)).value() == *expected) << threads;
    });
  }
}

// ---- Delimited maps read in stretches -----------------------------------------------------------

struct DelimitedReading {
  // Either one line per entry in file order or the single failure line, as given by the function
  // of the same name.
  std::vector<std::string> outcome;
  // The recorded progress lines in order, which must show the same batches and stop at the same
  // count whatever the stretch size.
  std::vector<std::string> events;
};

DelimitedReading read_in_stretches(const std::string& text, const char* name, std::size_t stretch_bytes,
                                   std::size_t threads) {
  // No file is written: the text is passed directly, and the name serves to select the delimiter
  // and to appear in error messages.
  auto pool = platform::WorkerPool::create(threads);
  EXPECT_TRUE(pool) << threads;
  RecordingSink sink;
  Result<std::vector<GeneMapEntry>> read = std::unexpected(CoreError::internal_invariant("not read"));
  pool->for_each_index(1, [&](std::size_t) {
    read = read_delimited_gene_map_entries(text, platform::Location::outside(name), AnalysisContext{CancelFlag(), &sink}, stretch_bytes);
  });
  return {outcome(read), sink.lines()};
}

// Every cut of the text the stretch sizes give, by pools of one and of eight workers, reads as the
// text read in one pass: the same entries or failure, and the same events.
void expect_read_in_one_pass(const std::string& text, const char* name = "map.csv") {
  // One unlimited stretch and one worker give the reference. Comparing events as well as entries
  // means that stretches finished out of order may not be reported out of order.
  const DelimitedReading whole = read_in_stretches(text, name, kOnePiece, 1);
  for (const std::size_t stretch_bytes : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1000}}) {
    for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
      const DelimitedReading read = read_in_stretches(text, name, stretch_bytes, threads);
      EXPECT_EQ(read.outcome, whole.outcome) << stretch_bytes << " bytes, " << threads << " threads";
      EXPECT_EQ(read.events, whole.events) << stretch_bytes << " bytes, " << threads << " threads";
    }
  }
}

// Records of many shapes, some with quoted line ends, delimiters and quotes, 300 in all so that the
// events come in several batches.
std::vector<std::string> delimited_records() {
  // A line end inside quotes does not end a record, so a stretch can't simply start after any
  // newline. Quotes in the middle of an unquoted cell open nothing. The byte order marks here are
  // not at the start of the text, so a stretch beginning at such a record must treat the mark as
  // the one-pass reading does.
  const std::vector<std::string> shapes = {
      "P1,{r},1,g,gene",
      "P1,{r},2,\"a,\nb\",gene",
      "\"P1\",{r},3,\"x\"\"\r\n\"\"y\",control",
      "P1,{r},4,,empty",
      "P\xc3\xa9,{r},5,\"\xef\xbb\xbf\",gene",
      "P1,{r},6,q\"uote\"d,gene",
      "\xef\xbb\xbfP2,{r},7,g,gene",
  };
  std::vector<std::string> records;
  // Seven shapes over 50 rows give 350 records, one full batch of 256 and a rest of 94. The column
  // differs by shape and the row by round, so no position repeats.
  for (int row = 1; row <= 50; ++row) {
    for (const std::string& shape : shapes) {
      std::string record = shape;
      record.replace(record.find("{r}"), 3, std::to_string(row));
      records.push_back(record);
    }
  }
  return records;
}

std::string delimited_text(const std::vector<std::string>& records, const std::string& line_end = "\n") {
  // The text starts with a three-byte order mark and has a quoted header name, so the header must
  // be decoded properly before its columns are looked up.
  std::string text = "\xEF\xBB\xBFsource_plate,row,column,\"gene\",kind" + line_end;
  for (const std::string& record : records) text += record + line_end;
  return text;
}

TEST(GeneMapStretches, ReadAsTheTextReadInOnePass) {
  const std::vector<std::string> records = delimited_records();
  const std::string text = delimited_text(records);
  const DelimitedReading whole = read_in_stretches(text, "map.csv", kOnePiece, 1);
  ASSERT_EQ(whole.outcome.size(), records.size()) << whole.outcome.front();
  // Index 1 is the second shape at row 1. Its newline, like the carriage return and newline in the
  // next check, must survive inside the gene.
  EXPECT_EQ(whole.outcome[1], "P1 (1,2) [a,\nb] gene");
  EXPECT_EQ(whole.outcome[2], "P1 (1,3) [x\"\r\n\"y] control");
  expect_read_in_one_pass(text);
  expect_read_in_one_pass(delimited_text(records, "\r\n"));
  // Doubled line ends add blank lines between records and make the text 351 bytes longer, one for
  // the header and one for each of the 350 records. Cutting it to the length of the plain text
  // less one therefore loses its last records.
  expect_read_in_one_pass(delimited_text(records, "\n\n").substr(0, text.size() - 1));
  // The quoted gene holds a tab and a newline, so both the delimiter and the line end occur within
  // a cell of tab-separated text.
  expect_read_in_one_pass("source_plate\trow\tcolumn\tgene\nP1\t1\t1\t\"g\t\n\"\nP1\t1\t2\tg\n", "map.tsv");
  expect_read_in_one_pass("");
  expect_read_in_one_pass("\n\nsource_plate,row,column,gene\n\nP1,1,1,g\n");
}

TEST(GeneMapStretches, FailAsTheTextReadInOnePassFails) {
  const std::vector<std::string> records = delimited_records();
  // Each pair names a record index and its replacement; the other records stay good, so the
  // failure lies where the case puts it.
  const auto with = [&](std::initializer_list<std::pair<std::size_t, std::string>> changes) {
    std::vector<std::string> changed = records;
    for (const auto& [at, record] : changes) changed[at] = record;
    return delimited_text(changed);
  };
  const std::size_t last = records.size() - 1;
  // The broken records sit at the start, in the middle and at the very end. An unclosed quote in
  // the last record swallows the rest of the text and leaves four fields of five. With failures at
  // 90 and 200 the earlier one must be named. The last two cases put a bad header in front, and
  // substr(3) removes the byte order mark that would otherwise stand in mid-text.
  const std::string cases[] = {
      with({{0, "P9,1,1,g,Gene"}}),
      with({{150, "P9,1,1,g"}}),
      with({{last, "P9,1,1,g\xff,gene"}}),
      with({{last, "P9,1,1,\"g,gene"}}),
      with({{90, "P9,x,1,g,gene"}, {200, "P9,1,1,g,Gene"}}),
      "source_plate,row\xff\nP1,1\n" + delimited_text(records).substr(3),
      "source_plate,column,gene\n" + delimited_text(records).substr(3),
  };
  for (const std::string& text : cases) {
    const DelimitedReading whole = read_in_stretches(text, "map.csv", kOnePiece, 1);
    ASSERT_EQ(whole.outcome.size(), 1u);
    EXPECT_TRUE(whole.outcome.front().starts_with("error: parse error at map.csv: CSV ")) << whole.outcome.front();
    expect_read_in_one_pass(text);
  }
}

TEST(GeneMapStretches, TheHashedReadOfAMapOfManyStretchesMatchesTheFileReadInOnePass) {
  ScratchDir dir;
  std::string text = kHeader;
  for (int i = 0; i < 16000; ++i) {
    // The first 6000 positions are written backwards: round 0 writes index 5999 and round 5999
    // writes index 0. From 6000 on, the index equals the round.
    const int at = i < 6000 ? 5999 - i : i;
    // Each gene is quoted, and in every 97th record, starting with the first, it also holds a
    // newline and a doubled quote, so round 0 gives `PA5999`, a newline, `"x`. Such line ends are
    // spread over the whole text and fall into many stretches.
    text += "SP" + std::to_string(at / 1536) + "," + std::to_string(at % 1536 / 48 + 1) + "," +
            std::to_string(at % 48 + 1) + ",\"PA" + std::to_string(at) + (i % 97 == 0 ? "\n\"\"x\"" : "\"") + ",gene\n";
  }
  // The text has to exceed several stretches of the default size, or the hashed read would have
  // too little to split.
  ASSERT_GT(text.size(), 3 * kDelimitedGeneMapStretchBytes);
  const auto path = dir.write("map.csv", text);
  RecordingSink streamed;
  // The plain read of the file gives the reference for entries and for progress events; both must
  // be matched by the hashed read with either number of workers.
  const auto expected = read_gene_map(platform::Location::outside(path), AnalysisContext{CancelFlag(), &streamed});
  ASSERT_TRUE(expected) << expected.error().message();
  for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    auto pool = platform::WorkerPool::create(threads);
    ASSERT_TRUE(pool);
    RecordingSink sink;
    pool->for_each_index(1, [&](std::size_t) {
      const auto hashed = read_gene_map_with_hash(platform::Location::outside(path), AnalysisContext{CancelFlag(), &sink});
      ASSERT_TRUE(hashed) << hashed.error().message();
      EXPECT_TRUE(hashed->entries == *expected) << threads;
      EXPECT_EQ(hashed->file_hash, platform::sha256_hex(text)) << threads;
    });
    // The sink is compared only after for_each_index has returned, when the job has recorded its
    // last event.
    EXPECT_EQ(sink.lines(), streamed.lines()) << threads;
  }
}

}  // namespace
}  // namespace gene_map_test
}  // namespace tarvix::core
