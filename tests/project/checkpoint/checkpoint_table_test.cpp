/*
 * Writes small CSV tables, plain or zstd-compressed, into a scratch folder and reads them back row
 * by row, checking typed cells, keys and exact refusals. The table tests go through `read_table`,
 * which opens a table and drains it into a `TableRead`; `error_message` reduces that to one
 * string, with `ok` for success, so passing and failing cases can share a table. The last two
 * tests leave files aside and check cell typing and key ordering directly. The default spec uses a
 * semantic key of gene and row, so its rows must be given in ascending order.
 */
#include "project/checkpoint/checkpoint_table.hpp"

#include <zstd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/project/checkpoint/checkpoint_test_support.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace checkpoint_table_test {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Compresses the text into one self-contained frame. The buffer starts at zstd's worst-case size
// for this input, so the call has enough room, and is then cut to the size actually written. Empty
// text still gives a valid frame, one without content. The check is an EXPECT because ASSERT
// cannot be used in a function that returns a value.
std::string zstd_frame(std::string_view text) {
  std::string frame(ZSTD_compressBound(text.size()), '\0');
  const std::size_t size = ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 1);
  EXPECT_FALSE(ZSTD_isError(size));
  frame.resize(size);
  return frame;
}

// The tokens are positional: null, NaN, positive infinity, negative infinity, true, false. Cells
// must match them exactly, so a lower-case `true` or `inf` is not recognised.
CsvDialect dialect(LineEndings endings = LineEndings::lf) {
  return CsvDialect{U',', U'"', endings, "NA", "NaN", "Inf", "-Inf", "TRUE", "FALSE", "shortest"};
}

// Fields gene (text), row (unsigned), score (number), keyed by gene and row.
TableSpec table_spec(std::string file = "t.csv", RowAlignment alignment = RowAlignment::semantic_key) {
  TableSpec table = checkpoint_testing::valid_manifest().tables[0];
  table.name = "t";
  table.file = std::move(file);
  table.alignment = alignment;
  return table;
}

// Outcome of reading one table. After a failure `rows` keeps what was read before it, and an unset
// `error` means the table ended normally. When opening fails, `rows` stays empty and `row_count`
// stays 0.
struct TableRead {
  std::vector<CheckpointRow> rows;
  std::uint64_t row_count = 0;
  std::optional<CoreError> error;
};

// Opens the table and reads every row; stops at the first failure.
TableRead read_table(const fs::path& directory, const TableSpec& table, const CsvDialect& csv = dialect()) {
  TableRead read;
  auto reader = open_checkpoint_table(directory, table, csv);
  if (!reader) {
    read.error = reader.error();
    return read;
  }
  while (true) {
    // Each call has three outcomes: an error, an empty optional at the end of the table, or a row.
    // Hence the two tests below and the double dereference.
    auto row = read_checkpoint_row(*reader, table, csv);
    if (!row) {
      read.error = row.error();
      break;
    }
    if (!*row) break;
    read.rows.push_back(**row);
  }
  read.row_count = reader->row_count();
  return read;
}

std::string error_message(const TableRead& read) { return read.error ? read.error->message() : "ok"; }

using checkpoint_testing::boolean;
using checkpoint_testing::number;
using checkpoint_testing::signed_value;
using checkpoint_testing::special;
using checkpoint_testing::text;
using checkpoint_testing::unsigned_value;

// The rows are in ascending (gene, row) order, as the semantic key requires: alpha 1, alpha 2,
// beta 1, then `beta, b`, which follows `beta` because a prefix sorts first. That last gene
// contains the delimiter and so must be quoted.
constexpr std::string_view kTable = "gene,row,score\nalpha,1,0.5\nalpha,2,NA\nbeta,1,1e-3\n\"beta, b\",1,-Inf\n";

TEST(CheckpointTable, ReadsPlainAndMultiFrameCompressedTablesAlike) {
  testing::ScratchDir dir;
  dir.write("t.csv", kTable);
  const TableRead plain = read_table(dir.path(), table_spec());
  ASSERT_EQ(error_message(plain), "ok");
  ASSERT_EQ(plain.rows.size(), 4u);
  EXPECT_EQ(plain.row_count, 4u);
  EXPECT_EQ(plain.rows[0].cells, (std::vector<CheckpointValue>{text("alpha"), unsigned_value(1), number(0.5)}));
  EXPECT_EQ(plain.rows[1].cells[2], CheckpointValue(CheckpointMissing{}));
  EXPECT_EQ(plain.rows[3].cells[0], text("beta, b"));
  EXPECT_EQ(plain.rows[3].cells[2], special(CheckpointNumber::Category::negative_infinity));
  EXPECT_EQ(plain.rows[1].key, (CheckpointKey{std::string("alpha"), std::uint64_t{2}}));

  fs::remove(dir.path() / "t.csv");
  const std::size_t cut = kTable.find("\"beta") + 3;  // the second frame starts inside a quoted field
  // The empty middle frame yields no bytes, yet must not be taken for the end of the table. The
  // field broken off after `be` resumes in the third frame.
  dir.write("t.csv.zst", zstd_frame(kTable.substr(0, cut)) + zstd_frame("") + zstd_frame(kTable.substr(cut)));
  const TableRead compressed = read_table(dir.path(), table_spec());
  ASSERT_EQ(error_message(compressed), "ok");
  EXPECT_EQ(compressed.row_count, 4u);
  ASSERT_EQ(compressed.rows.size(), plain.rows.size());
  for (std::size_t i = 0; i < plain.rows.size(); ++i) {
    EXPECT_EQ(compressed.rows[i].cells, plain.rows[i].cells) << i;
    EXPECT_EQ(compressed.rows[i].key, plain.rows[i].key) << i;
  }
}

TEST(CheckpointTable, FindsExactlyOneOfThePlainAndCompressedFiles) {
  testing::ScratchDir dir;
  const std::string plain = (dir.path() / "t.csv").string();
  const std::string compressed = plain + ".zst";

  const TableRead neither = read_table(dir.path(), table_spec());
  ASSERT_TRUE(neither.error);
  EXPECT_EQ(neither.error->kind(), ErrorKind::InvalidConfiguration);
  EXPECT_EQ(error_message(neither), "invalid configuration: checkpoint table is missing: " + plain + " or " + compressed);

  dir.write("t.csv", kTable);
  // An empty file is no valid compressed table, but its presence is enough to make the choice
  // ambiguous.
  dir.write("t.csv.zst", "");
  const TableRead both = read_table(dir.path(), table_spec());
  EXPECT_EQ(error_message(both), "invalid configuration: checkpoint table is ambiguous because both " + plain +
                                     " and " + compressed + " exist");

  // A folder is no table; a link to a file is.
  fs::remove(dir.path() / "t.csv");
  // With a folder standing at the plain path, the compressed path is the only candidate left, so
  // the four rows come from there and no ambiguity is reported.
  fs::create_directory(dir.path() / "t.csv");
  dir.write("kept/real.zst", zstd_frame(kTable));
  fs::remove(dir.path() / "t.csv.zst");
  fs::create_symlink(dir.path() / "kept/real.zst", dir.path() / "t.csv.zst");
  EXPECT_EQ(read_table(dir.path(), table_spec()).rows.size(), 4u);
}

TEST(CheckpointTable, OpensTheFileItsPathNamesWithEitherSeparator) {
  testing::ScratchDir dir;
  dir.write("sub/inner/t.csv", kTable);
  for (const char* file : {"sub/inner/t.csv", "sub\\inner\\t.csv", "sub//./inner\\t.csv"}) {
    EXPECT_EQ(read_table(dir.path(), table_spec(file)).rows.size(), 4u) << file;
  }
  // The compressed name is the plain name with `.zst` appended, not with `.csv` replaced.
  const CheckpointTablePaths paths = checkpoint_table_paths("/run", "sub\\t.csv");
  EXPECT_EQ(paths.plain, fs::path("/run/sub/t.csv"));
  EXPECT_EQ(paths.compressed, fs::path("/run/sub/t.csv.zst"));
}

// Puts the end of a frame exactly at the decoder's suggested output size, where a full buffer
// could mean either that more output is waiting or that the frame is finished. The reader must
// carry on into a second frame in the first read and accept a normal end in the last one.
TEST(CheckpointTable, ReadsFramesThatEndExactlyWhereTheDecodersOutputBufferEnds) {
  std::string table = "gene,row,score\n";
  // Each row takes 15 bytes plus the digits of its number, so keeping 32 bytes spare stops the
  // loop from overshooting. One more row then fills the gap exactly: its gene is padded with `z`
  // to the remaining size less the 5 bytes that follow it. The order holds, as `z` sorts after `g`
  // and `~` after `z`.
  for (int row = 1; table.size() + 32 < ZSTD_DStreamOutSize(); ++row)
    table += fmt::format("g{:07},{},0.25\n", row, row);
  table += std::string(ZSTD_DStreamOutSize() - table.size() - 5, 'z') + ",1,0\n";
  ASSERT_EQ(table.size(), ZSTD_DStreamOutSize());
  testing::ScratchDir dir;
  dir.write("t.csv.zst", zstd_frame(table) + zstd_frame("~,2,0\n"));
  const TableRead read = read_table(dir.path(), table_spec());
  EXPECT_EQ(error_message(read), "ok");
  EXPECT_EQ(read.rows.back().cells[0], text("~"));
  dir.write("t.csv.zst", zstd_frame(table));
  EXPECT_EQ(error_message(read_table(dir.path(), table_spec())), "ok");
}

TEST(CheckpointTable, EndsInTheDecodersErrorNamingTheFile) {
  testing::ScratchDir dir;
  const std::string frame = zstd_frame(kTable);
  // A frame that declares a 1 GiB window: beyond the decoder's default limit, refused before any
  // memory is taken for it.
  const std::string huge_window("\x28\xB5\x2F\xFD\x00\xA0\x09\x00\x00" "a", 10);
  // Both incomplete cases fail at the end of the file: one frame lacks its last 3 bytes, the other
  // is whole but followed by the first 6 bytes of a second frame. Valid rows before the break do
  // not excuse it.
  const struct {
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"this is not zstd at all", "Unknown frame descriptor"},
      {frame.substr(0, frame.size() - 3), "incomplete zstd frame at the end of the file"},
      {frame + frame.substr(0, 6), "incomplete zstd frame at the end of the file"},
      {huge_window, "Frame requires too much memory for decoding"},
  };
  const std::string path = (dir.path() / "t.csv.zst").string();
  for (const auto& c : cases) {
    dir.write("t.csv.zst", c.bytes);
    const TableRead read = read_table(dir.path(), table_spec());
    ASSERT_TRUE(read.error) << c.reason;
    EXPECT_EQ(read.error->kind(), ErrorKind::Serialization) << c.reason;
    EXPECT_EQ(read.error->message(), "serialization error: zstd decompression of " + path + " failed: " + c.reason);
  }
}

// A repeated digit compresses so well that more than 64 MiB of CSV fits in a file below 64 KiB, so
// the file's size gives no warning. The bound has to apply to the decompressed record.
TEST(CheckpointTable, RefusesOneRecordBeyondTheBoundEvenWhenItDecompressesFromAFewBytes) {
  testing::ScratchDir dir;
  std::string line = "gene,row,score\nalpha,1,";
  line.append(platform::kMaxCsvRecordBytes + 16, '7');
  const std::string bomb = zstd_frame(line);
  ASSERT_LT(bomb.size(), 64u * 1024u);
  // `clear` keeps the capacity, so `shrink_to_fit` asks for the large buffer to be released before
  // the table is read.
  line.clear();
  line.shrink_to_fit();
  dir.write("t.csv.zst", bomb);
  const TableRead read = read_table(dir.path(), table_spec());
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->kind(), ErrorKind::Serialization);
  EXPECT_EQ(read.error->message(), "serialization error: CSV error: record 1 (line: 2, byte: 15): record exceeds 67108864 bytes");
}

TEST(CheckpointTable, HoldsEveryByteToTheDeclaredLineEndings) {
  // Quoting gives no exemption from the declared endings: a CR inside quotes fails under lf, and a
  // lone LF inside quotes fails under cr_lf. The last row may lack its ending in both modes, but
  // under cr_lf a CR as the final byte is half an ending and is refused.
  const struct {
    LineEndings mode;
    std::string bytes;
    std::string message;
  } cases[] = {
      {LineEndings::lf, "gene,row,score\nalpha,1,0.5\n", "ok"},
      {LineEndings::lf, "gene,row,score\nalpha,1,0.5", "ok"},
      {LineEndings::cr_lf, "gene,row,score\r\nalpha,1,0.5\r\n", "ok"},
      {LineEndings::cr_lf, "gene,row,score\r\nalpha,1,0.5", "ok"},
      {LineEndings::lf, "gene,row,score\r\nalpha,1,0.5\r\n", "serialization error: CR byte in LF checkpoint CSV"},
      {LineEndings::lf, "gene,row,score\n\"a\rb\",1,0.5\n", "serialization error: CR byte in LF checkpoint CSV"},
      {LineEndings::cr_lf, "gene,row,score\nalpha,1,0.5\n", "serialization error: bare LF in CRLF checkpoint CSV"},
      {LineEndings::cr_lf, "gene,row,score\r\nalpha,1,0.5\r", "serialization error: unterminated CR in checkpoint CSV"},
      {LineEndings::cr_lf, "gene,row,score\r\r\nalpha,1,0.5\r\n",
       "serialization error: CR not followed by LF in checkpoint CSV"},
      {LineEndings::cr_lf, "gene,row,score\r\n\"a\nb\",1,0.5\r\n", "serialization error: bare LF in CRLF checkpoint CSV"},
  };
  for (const auto& c : cases) {
    testing::ScratchDir dir;
    dir.write("t.csv", c.bytes);
    EXPECT_EQ(error_message(read_table(dir.path(), table_spec(), dialect(c.mode))), c.message) << c.bytes;
  }

  // A CR that ends one chunk of the decompressed stream and its LF that starts the next.
  testing::ScratchDir dir;
  std::string long_table = "gene,row,score\r\n";
  for (int row = 1; row <= 5000; ++row) long_table += "gene" + std::to_string(row) + "," + std::to_string(row) + ",1.5\r\n";
  // `cut` is the index of an LF, so the first frame ends in the CR before it and the second begins
  // with that LF. A check that forgot the CR between chunks would report a bare LF.
  const std::size_t cut = long_table.find('\n', 20000);
  dir.write("t.csv.zst", zstd_frame(long_table.substr(0, cut)) + zstd_frame(long_table.substr(cut)));
  // Row order is needed because genes compare as text: `gene10` sorts before `gene9`, so under a
  // semantic key the table would be refused at row 10.
  TableSpec by_order = table_spec("t.csv", RowAlignment::row_order);
  const TableRead read = read_table(dir.path(), by_order, dialect(LineEndings::cr_lf));
  EXPECT_EQ(error_message(read), "ok");
  EXPECT_EQ(read.row_count, 5000u);
}

TEST(CheckpointTable, RequiresTheHeaderToBeTheDeclaredFieldNames) {
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"gene,row,score\n", "ok"},
      {"gene,Row,score\n",
       R"(invalid configuration: checkpoint table t headers ["gene", "Row", "score"] do not match schema ["gene", "row", "score"])"},
      {"gene,row\n", R"(invalid configuration: checkpoint table t headers ["gene", "row"] do not match schema ["gene", "row", "score"])"},
      {"gene,row,score,extra\n", R"(invalid configuration: checkpoint table t headers ["gene", "row", "score", "extra"] do not match schema ["gene", "row", "score"])"},
      {"", R"(invalid configuration: checkpoint table t headers [] do not match schema ["gene", "row", "score"])"},
      {"gene,row,score\nalpha,1\n",
       "serialization error: CSV error: record 1 (line: 2, byte: 15): found record with 2 fields, but the previous "
       "record has 3 fields"},
      {"gene,row,score\n\nalpha,1,2\n\xFF,2,3\n",
       "serialization error: CSV parse error: record 2 (line 4, field: 0, byte: 26): invalid utf-8: invalid UTF-8 in "
       "field 0 near byte index 0"},
  };
  for (const auto& c : cases) {
    testing::ScratchDir dir;
    dir.write("t.csv", c.bytes);
    const TableRead read = read_table(dir.path(), table_spec());
    EXPECT_EQ(error_message(read), c.message) << c.bytes;
    if (c.message == "ok") {
      EXPECT_EQ(read.row_count, 0u);
    }
  }
}

// An occurrence is a row's position within a run of adjacent rows with equal keys, starting at 0.
// Semantic alignment also demands ascending keys, while row order accepts them in any sequence.
TEST(CheckpointTable, GivesOccurrencesAndEnforcesKeyOrderOnlyUnderSemanticKeys) {
  testing::ScratchDir dir;
  TableSpec by_row = table_spec();
  by_row.key = {"row"};
  const auto occurrences = [](const TableRead& read) {
    std::vector<std::uint64_t> found;
    for (const CheckpointRow& row : read.rows) found.push_back(row.occurrence);
    return found;
  };

  dir.write("t.csv", "gene,row,score\na,1,0\nb,1,0\nc,2,0\nd,2,0\ne,2,0\n");
  EXPECT_EQ(occurrences(read_table(dir.path(), by_row)), (std::vector<std::uint64_t>{0, 1, 0, 1, 2}));

  dir.write("t.csv", "gene,row,score\na,2,0\nb,1,0\n");
  EXPECT_EQ(error_message(read_table(dir.path(), by_row)),
            "invalid configuration: checkpoint table t is not sorted by its declared semantic key at row 2");

  by_row.alignment = RowAlignment::row_order;
  // The keys are 1, 2, 1, 1. The third row starts again at 0 although key 1 was already seen in
  // the first, because key 2 broke the run; the fourth row then gets 1.
  dir.write("t.csv", "gene,row,score\na,1,0\nb,2,0\nc,1,0\nd,1,0\n");
  const TableRead unordered = read_table(dir.path(), by_row);
  EXPECT_EQ(error_message(unordered), "ok");
  EXPECT_EQ(occurrences(unordered), (std::vector<std::uint64_t>{0, 0, 0, 1}));
}

TEST(CheckpointTable, RefusesBadCellsAndMissingOrNumericKeysWithTheirRow) {
  TableSpec keyed_by_score = table_spec();
  keyed_by_score.key = {"gene", "score"};  // validation would refuse this; the reader still must not crash
  // Row numbers in these messages start at 1 and leave out the header. Quoting does not protect
  // the null token: a quoted NA is still a missing value. A number cannot be part of a key even
  // when its cell is valid, as with 0.5.
  const struct {
    std::string bytes;
    TableSpec table;
    std::string message;
  } cases[] = {
      {"gene,row,score\na,1,0\nb,x,0\n", table_spec(),
       R"(invalid configuration: checkpoint table t row 2 field row: invalid unsigned value "x")"},
      {"gene,row,score\na,1,0\nb,1,\"1\t\"\n", table_spec(),
       R"(invalid configuration: checkpoint table t row 2 field score: invalid number "1\t")"},
      {"gene,row,score\nNA,1,0\n", table_spec(),
       "invalid configuration: checkpoint table t row 1 field gene has an invalid missing or numeric semantic key"},
      {"gene,row,score\n\"NA\",1,0\n", table_spec(),
       "invalid configuration: checkpoint table t row 1 field gene has an invalid missing or numeric semantic key"},
      {"gene,row,score\na,1,0.5\n", keyed_by_score,
       "invalid configuration: checkpoint table t row 1 field score has an invalid missing or numeric semantic key"},
  };
  for (const auto& c : cases) {
    testing::ScratchDir dir;
    dir.write("t.csv", c.bytes);
    EXPECT_EQ(error_message(read_table(dir.path(), c.table)), c.message) << c.bytes;
  }
}

// Calls the classifier directly, so errors carry only the reason; the table, row and field seen in
// the previous test are added when a whole row is read. The null token takes precedence over the
// field's type. An empty cell is not null: it is empty text in a text field and an error in an
// unsigned or number field.
TEST(CheckpointCells, TypesEachCellByItsFieldAfterTheNullToken) {
  using Category = CheckpointNumber::Category;
  using Type = CheckpointLogicalType;
  constexpr double max_finite = std::numeric_limits<double>::max();
  // Integer limits are exact: 18446744073709551615, which is 2^64 - 1, is accepted and one more is
  // refused, not wrapped. `-0` passes as signed but not as unsigned. For numbers, `1e-400`
  // underflows to zero and is accepted, whereas `1e400` overflows and is refused like an
  // undeclared infinity.
  const struct {
    Type type;
    const char* cell;
    std::expected<CheckpointValue, std::string> value;
  } cases[] = {
      {Type::text, "NA", CheckpointMissing{}},
      {Type::boolean, "NA", CheckpointMissing{}},
      {Type::number, "NA", CheckpointMissing{}},
      {Type::text, "", text("")},
      {Type::text, " na ", text(" na ")},
      {Type::unsigned_integer, "+7", unsigned_value(7)},
      {Type::unsigned_integer, "007", unsigned_value(7)},
      {Type::unsigned_integer, "18446744073709551615", unsigned_value(18446744073709551615u)},
      {Type::unsigned_integer, "18446744073709551616", std::unexpected(R"(invalid unsigned value "18446744073709551616")")},
      {Type::unsigned_integer, "-0", std::unexpected(R"(invalid unsigned value "-0")")},
      {Type::unsigned_integer, "", std::unexpected(R"(invalid unsigned value "")")},
      {Type::unsigned_integer, " 1", std::unexpected(R"(invalid unsigned value " 1")")},
      {Type::signed_integer, "-0", signed_value(0)},
      {Type::signed_integer, "+12", signed_value(12)},
      {Type::signed_integer, "-9223372036854775808", signed_value(std::numeric_limits<std::int64_t>::min())},
      {Type::signed_integer, "9223372036854775808", std::unexpected(R"(invalid signed value "9223372036854775808")")},
      {Type::signed_integer, "-", std::unexpected(R"(invalid signed value "-")")},
      {Type::signed_integer, "1.0", std::unexpected(R"(invalid signed value "1.0")")},
      {Type::boolean, "TRUE", boolean(true)},
      {Type::boolean, "FALSE", boolean(false)},
      {Type::boolean, "true", std::unexpected(R"(invalid Boolean token "true")")},
      {Type::number, ".5", number(0.5)},
      {Type::number, "5.", number(5.0)},
      {Type::number, "-1E-3", number(-0.001)},
      {Type::number, "+2.5e+2", number(250.0)},
      {Type::number, "1.7976931348623157e308", number(max_finite)},
      {Type::number, "-0", number(-0.0)},
      {Type::number, "1e-400", number(0.0)},
      {Type::number, "NaN", special(Category::nan)},
      {Type::number, "Inf", special(Category::positive_infinity)},
      {Type::number, "-Inf", special(Category::negative_infinity)},
      {Type::number, "inf", std::unexpected(R"(non-finite number must use the declared special token, found "inf")")},
      {Type::number, "infinity", std::unexpected(R"(non-finite number must use the declared special token, found "infinity")")},
      {Type::number, "nan", std::unexpected(R"(non-finite number must use the declared special token, found "nan")")},
      {Type::number, "1e400", std::unexpected(R"(non-finite number must use the declared special token, found "1e400")")},
      {Type::number, "-1e400", std::unexpected(R"(non-finite number must use the declared special token, found "-1e400")")},
      {Type::number, "1,5", std::unexpected(R"(invalid number "1,5")")},
      {Type::number, ".", std::unexpected(R"(invalid number ".")")},
      {Type::number, "0x10", std::unexpected(R"(invalid number "0x10")")},
      {Type::number, "", std::unexpected(R"(invalid number "")")},
      {Type::number, "say \"hi\"\\\n", std::unexpected(R"(invalid number "say \"hi\"\\\n")")},
  };
  for (const auto& c : cases) {
    FieldSpec field;
    field.name = "f";
    field.logical_type = c.type;
    const auto value = classify_checkpoint_cell(c.cell, field, dialect());
    EXPECT_EQ(value, c.value) << c.cell;
  }
  // A negative zero keeps its sign, as does the zero of an underflowing negative literal.
  FieldSpec field;
  field.logical_type = Type::number;
  // Doubles compare -0.0 and 0.0 as equal, so the sign bit is tested on its own.
  EXPECT_TRUE(std::signbit(std::get<CheckpointNumber>(*classify_checkpoint_cell("-0", field, dialect())).value));
  EXPECT_TRUE(std::signbit(std::get<CheckpointNumber>(*classify_checkpoint_cell("-1e-400", field, dialect())).value));
}

// The kind of value decides first, with text before unsigned before signed before Boolean, and
// only then the value itself, so unsigned 10 sorts before signed -1. Longer keys compare part by
// part: (a, 10) precedes (ab, 9) because the first part already settles it.
TEST(CheckpointKeys, OrderByVariantThenValueWithAPrefixFirst) {
  const auto key = [](std::initializer_list<CheckpointKeyValue> values) { return CheckpointKey(values); };
  const CheckpointKeyValue a = std::string("a");
  const CheckpointKeyValue ab = std::string("ab");
  // Both bytes are above 0x7F. They must sort after ASCII letters, which a comparison through
  // signed chars would reverse.
  const CheckpointKeyValue high = std::string("\xC3\xA9");
  const CheckpointKeyValue nine = std::uint64_t{9};
  const CheckpointKeyValue ten = std::uint64_t{10};
  const CheckpointKeyValue minus_one = std::int64_t{-1};
  const CheckpointKeyValue zero = std::int64_t{0};
  const CheckpointKeyValue no = false;
  const CheckpointKeyValue yes = true;
  const struct {
    CheckpointKey left;
    CheckpointKey right;
  } ascending[] = {
      {key({a}), key({ab})},         {key({ab}), key({high})},      {key({nine}), key({ten})},
      {key({minus_one}), key({zero})}, {key({no}), key({yes})},      {key({high}), key({nine})},
      {key({ten}), key({minus_one})}, {key({zero}), key({no})},     {key({a}), key({a, nine})},
      {key({a, ten}), key({ab, nine})},
  };
  for (const auto& c : ascending) {
    // Checking each pair in both directions catches an order that answers `less` either way, and
    // equality has to agree with the ordering.
    EXPECT_EQ(compare_checkpoint_keys(c.left, c.right), std::strong_ordering::less);
    EXPECT_EQ(compare_checkpoint_keys(c.right, c.left), std::strong_ordering::greater);
    EXPECT_FALSE(checkpoint_keys_equal(c.left, c.right));
  }
  EXPECT_EQ(compare_checkpoint_keys(key({a, ten}), key({a, ten})), std::strong_ordering::equal);
  EXPECT_TRUE(checkpoint_keys_equal(key({a, ten}), key({a, ten})));
  // The same number as unsigned and as signed are different keys.
  EXPECT_FALSE(checkpoint_keys_equal(key({CheckpointKeyValue(std::uint64_t{0})}), key({zero})));

  // A missing value and a number have no key form, which matches the table reader's refusal of a
  // missing or numeric semantic key.
  EXPECT_EQ(checkpoint_key_value(CheckpointMissing{}), std::nullopt);
  EXPECT_EQ(checkpoint_key_value(number(1.0)), std::nullopt);
  EXPECT_EQ(checkpoint_key_value(boolean(true)), yes);
  EXPECT_EQ(checkpoint_key_value(text("a")), a);
}

}  // namespace
}  // namespace checkpoint_table_test
}  // namespace tarvix::project
