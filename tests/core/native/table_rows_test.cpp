/*
 * Reads tables in native, JSON and delimited form and checks header, cells, row counts and error
 * texts. The read helpers all end in a ReadOutcome, so reading row by row, reading in batches and
 * decoding a row as a generic value can be compared field by field. For native rows generic_row
 * serves as the reference for the direct reader; for JSON, reading the whole array is the
 * reference for merely counting its elements. A reader is opened first, gives its header, and is
 * then asked for rows until it reports the end or a failure.
 */
#include "core/native/table_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/codec_failure.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::core {
namespace table_rows_test {
namespace {

using platform::CborEncoder;
using platform::MemorySink;
using testing::ScratchDir;
using Rows = std::vector<std::vector<std::string>>;

// `count` is left out when absent, so the first row makes no column of it.
struct MeasureRow {
  std::string name;
  double value = 0;
  std::optional<std::uint64_t> count;
};

// The order of the calls is the order of the columns in a written native table. A field that is
// skipped leaves no trace in its row, not even an empty value.
void write_table_fields(TableFieldSink& sink, const MeasureRow& row) {
  sink.text("name", row.name);
  sink.floating("value", row.value);
  if (row.count) sink.unsigned_integer("count", *row.count);
}

// A native table with `declared` in its header, the given columns and rows written by `rows`.
std::string native_table(std::uint64_t declared, const std::vector<std::string>& columns,
                         const std::function<void(CborEncoder&)>& rows) {
  MemorySink sink;
  sink.bytes = std::string("TARVIXT\x01", 8);
  // Appends the count as eight bytes, lowest first: 2 becomes 02 followed by seven zero bytes.
  // With the magic this puts the CBOR array of column names at offset 16.
  for (int i = 0; i < 8; ++i) sink.bytes += static_cast<char>(declared >> (8 * i));
  CborEncoder encoder(sink);
  EXPECT_TRUE(encoder.begin_array(columns.size()));
  for (const auto& column : columns) EXPECT_TRUE(encoder.write_text(column));
  rows(encoder);
  return sink.bytes;
}

// Every row of the table, or the message of the first failure after the rows read so far.
struct ReadOutcome {
  std::vector<std::string> header;
  Rows rows;
  std::string failure;
};

// An empty failure string means the table was read to its end. On a failure the rows delivered
// before it are kept, so tests can check how far the reader got as well as why it stopped.
ReadOutcome read_rows(Result<TableRowReader> reader) {
  ReadOutcome outcome;
  if (!reader) {
    outcome.failure = reader.error().message();
    return outcome;
  }
  outcome.header = reader->header();
  while (true) {
    // There are three answers: an error, a row, or an empty optional for a properly reached end.
    // The error must be ruled out first, since the optional exists only in a successful result.
    auto row = next_table_text_row(*reader);
    if (!row) {
      outcome.failure = row.error().message();
      return outcome;
    }
    if (!*row) return outcome;
    outcome.rows.push_back(std::move(**row));
  }
}

ReadOutcome read_all(const std::string& path) { return read_rows(open_table_rows(platform::Location::outside(path))); }

// The same read in batches of `most` rows, each row's cells taken from its batch afterwards.
ReadOutcome read_all_in_batches(const std::string& path, std::size_t most) {
  ReadOutcome outcome;
  auto reader = open_table_rows(platform::Location::outside(path));
  if (!reader) {
    outcome.failure = reader.error().message();
    return outcome;
  }
  outcome.header = reader->header();
  // One batch object serves the whole table, so rows left over from an earlier call would appear
  // twice in the outcome and fail the comparison.
  TextRowBatch batch;
  while (true) {
    // The rows are taken from the batch before the result is examined, because one call can
    // deliver rows and also report the end or a failure. Testing the result first would lose the
    // rows that precede a damaged one.
    const auto ended = read_text_row_batch(*reader, most, batch);
    EXPECT_LE(batch.rows.size(), most);
    for (std::size_t row = 0; row < batch.rows.size(); ++row) {
      // The cell list starts with a stale entry to show that the call replaces the old contents
      // instead of adding to them.
      std::vector<std::string> cells{"left from before"};
      text_row_batch_cells(batch, row, outcome.header, cells);
      outcome.rows.push_back(std::move(cells));
    }
    if (!ended) {
      outcome.failure = ended.error().message();
      return outcome;
    }
    if (*ended) return outcome;
  }
}

TEST(NativeRows, CellsFollowTheHeader) {
  ScratchDir dir;
  const auto path = dir.write("cells.tarvixt", native_table(2, {"a", "b", "c"}, [](CborEncoder& e) {
                                // Keys in another order, an extra key, a key that is not a text, a missing key.
                                (void)e.begin_map(4);
                                (void)e.write_text("c"), (void)e.write_bool(true);
                                (void)e.write_unsigned(7), (void)e.write_text("ignored");
                                (void)e.write_text("z"), (void)e.write_text("not a column");
                                (void)e.write_text("a"), (void)e.write_text("x");
                                // An indefinite map whose first "a" wins and whose "b" is null.
                                (void)e.begin_indefinite_map();
                                (void)e.write_text("a"), (void)e.write_negative(0);
                                (void)e.write_text("a"), (void)e.write_text("second");
                                (void)e.write_text("b"), (void)e.write_null();
                                (void)e.write_break();
                              }));
  const ReadOutcome outcome = read_all(path.string());
  EXPECT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.header, (std::vector<std::string>{"a", "b", "c"}));
  // In the first row b is missing and in the second it is null, and both give an empty cell. CBOR
  // stores a negative integer as n with the value -1 - n, so write_negative(0) reads as -1. The
  // later "a" with the text "second" has no effect.
  EXPECT_EQ(outcome.rows, (Rows{{"x", "", "true"}, {"-1", "", ""}}));
}

TEST(NativeRows, CellTexts) {
  using platform::CborEntry;
  using platform::CborValue;
  // Floats are written out in plain digits however small or large, as 1e-7 and 1e20 show. A text
  // standing alone is the cell unchanged, but inside an array or map it is quoted. The lowest CBOR
  // integer, -1 - 18446744073709551615, does not fit a signed 64-bit number and still has to print
  // exactly.
  const struct {
    CborValue value;
    const char* text;
  } cases[] = {
      {CborValue::unsigned_integer(18446744073709551615u), "18446744073709551615"},
      {CborValue::negative_integer(18446744073709551615u), "-18446744073709551616"},
      {CborValue::floating(1.0), "1"},
      {CborValue::floating(2.5), "2.5"},
      {CborValue::floating(1e-7), "0.0000001"},
      {CborValue::floating(1e20), "100000000000000000000"},
      {CborValue::floating(-0.0), "-0"},
      {CborValue::floating(std::nan("")), "NaN"},
      {CborValue::floating(INFINITY), "inf"},
      {CborValue::floating(-INFINITY), "-inf"},
      {CborValue::text("plain \"text\""), "plain \"text\""},
      {CborValue::boolean(false), "false"},
      {CborValue::null(), ""},
      {CborValue::array({CborValue::unsigned_integer(1), CborValue::text("a")}), "[1, \"a\"]"},
      {CborValue::map({CborEntry{CborValue::text("k"), CborValue::floating(2.0)}}), "{\"k\": 2}"},
      {CborValue::bytes(std::string("\x01\xff", 2)), "h'01ff'"},
      {CborValue::tagged(1, CborValue::unsigned_integer(5)), "1(5)"},
  };
  for (const auto& c : cases) EXPECT_EQ(native_cell_text(c.value), c.text) << c.text;
}

// The row read whole as a generic value, each column the value of the first entry whose key is a
// text equal to it: what reading a row straight into its cells must give, failures included.
ReadOutcome generic_row(const std::vector<std::string>& header, const std::string& row_bytes) {
  ReadOutcome outcome;
  outcome.header = header;
  platform::MemorySource source(row_bytes);
  // The limits take part in the comparison: a row nested too deeply has to fail here with the same
  // message as in the table reader, so a change to that reader's limits must be repeated here.
  platform::CborDecoder decoder(source, platform::CborLimits{4096, 256});
  const auto row = platform::decode_cbor_value(decoder);
  // Decoding is checked before the kind, so a damaged row reports its damage even when it is not a
  // map. A tag around a map makes it something other than a map, and the row is refused.
  if (!row) {
    outcome.failure = platform::cbor_decode_error_to_serialization_error(row.error()).message();
    return outcome;
  }
  if (row->kind() != platform::CborValue::Kind::map) {
    outcome.failure = "serialization error: native row is not a record";
    return outcome;
  }
  std::vector<std::string> cells;
  for (const std::string& column : header) {
    const auto& entries = row->entries();
    // The kind is tested before the string is read, so integers, arrays and tagged texts never
    // match a column. The search runs anew for each column and stops at the first hit: with the
    // header a, a, b and the entries a=1, a=2, b=3 the cells are 1, 1, 3.
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const platform::CborEntry& e) {
      return e.key.kind() == platform::CborValue::Kind::text && e.key.string() == column;
    });
    cells.push_back(entry == entries.end() ? std::string() : native_cell_text(entry->value));
  }
  outcome.rows.push_back(std::move(cells));
  return outcome;
}

TEST(NativeRows, ReadingARowStraightIntoItsCellsAgreesWithReadingItWhole) {
  using namespace std::string_literals;
  using Write = std::function<void(CborEncoder&, MemorySink&)>;
  // Wraps one value as the second entry of a map whose first entry is id = 1, so the value under
  // test is reached after an ordinary cell.
  const auto one_entry = [](auto value) {
    return Write([value](CborEncoder& e, MemorySink&) {
      (void)e.begin_map(2);
      (void)e.write_text("id"), (void)e.write_unsigned(1);
      (void)e.write_text("v"), value(e);
    });
  };
  const auto number = [&](double x) { return one_entry([x](CborEncoder& e) { (void)e.write_float(x); }); };
  const auto text = [&](std::string t) { return one_entry([t](CborEncoder& e) { (void)e.write_text(t); }); };
  // Puts bytes straight into the sink past the encoder, which allows rows no encoder would
  // produce. The literals are split after many hex escapes because a following letter such as a or
  // b would be taken as another hex digit. The s suffix keeps zero bytes, at which a plain C
  // string would end.
  const auto raw = [](std::string bytes) { return Write([bytes](CborEncoder&, MemorySink& sink) { sink.bytes += bytes; }); };
  const std::vector<std::string> plain{"id", "v"};
  const struct {
    const char* name;
    // Several headers leave out a key of the row, because skipped values must be checked as
    // strictly as those that fill a cell. Others name columns that only seem to match: with the
    // header a, 1 the integer key 1 and the tagged and array-wrapped "a" fill nothing, so the
    // cells are 7 and empty.
    std::vector<std::string> header;
    Write row;
  } cases[] = {
      {"minus zero", plain, number(-0.0)},
      {"smallest subnormal", plain, number(4.9406564584124654e-324)},
      {"largest subnormal", plain, number(2.2250738585072009e-308)},
      {"smallest normal", plain, number(2.2250738585072014e-308)},
      {"largest double", plain, number(1.7976931348623157e308)},
      {"tiny exponent", plain, number(-1.25e-300)},
      {"half-precision width", plain, number(0.5)},
      {"single-precision width", plain, number(0.1f)},
      {"shortest digits", plain, number(0.1 + 0.2)},
      {"NaN", plain, number(std::nan(""))},
      {"negative infinity", plain, number(-INFINITY)},
      {"empty text", plain, text("")},
      {"multibyte text", plain, text("\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80 after")},
      {"long ascii text crossing words", plain, text(std::string(37, 'a') + "," + std::string(11, 'b'))},
      {"invalid UTF-8 after ascii", plain, text(std::string(9, 'a') + "\xff")},
      {"invalid UTF-8 in an unread column", {"id"}, text("\xc3(")},
      {"surrogate in a text", plain, text("ok\xed\xa0\x80")},
      {"null and undefined", {"a", "b"},
       raw("\xa2\x61" "a" "\xf6\x61" "b" "\xf7"s)},
      {"negative, bignum and simple", {"a", "b", "c"},
       raw("\xa3\x61" "a" "\x38\x63" "\x61" "b" "\xc2\x42\x01\x00" "\x61" "c" "\xf8\x20"s)},
      {"bytes, nested array and map", {"a", "b", "c"},
       raw("\xa3\x61" "a" "\x42\x01\xff" "\x61" "b" "\x82\x01\x61" "x" "\x61" "c" "\xa1\x61" "k" "\xf9\x3c\x00"s)},
      {"first of repeated keys, repeated column", {"a", "a", "b"},
       raw("\xa3\x61" "a" "\x01" "\x61" "a" "\x02" "\x61" "b" "\x03"s)},
      {"keys that are not texts", {"a", "1"},
       raw("\xa4\x01\x61" "x" "\xc6\x61" "a" "\x05" "\x81\x61" "a" "\x06" "\x61" "a" "\x07"s)},
      {"indefinite map and chunked text", plain,
       raw("\xbf\x62" "id" "\x7f\x62" "ab" "\x61" "c" "\xff" "\x61" "v" "\x00\xff"s)},
      {"tagged value", plain, raw("\xa1\x61" "v" "\xc1\x1a\x00\x01\x00\x00"s)},
      {"invalid UTF-8 key", plain, raw("\xa1\x61\xff\x01"s)},
      {"break inside a definite map", plain, raw("\xa2\x61" "v" "\x01\xff"s)},
      {"break as a value", plain, raw("\xbf\x61" "v" "\xff"s)},
      {"reserved head", plain, raw("\xa1\x61" "v" "\x1c"s)},
      {"row cut short", plain, raw("\xa2\x61" "v" "\x01\x62" "i"s)},
      {"array row", plain, raw("\x82\x01\x02"s)},
      {"tagged map row", plain, raw("\xc5\xa1\x61" "v" "\x01"s)},
      {"nesting past the budget", plain, raw("\xa1\x61" "v"s + std::string(300, '\x81') + "\x01")},
      {"repeated key", plain, raw("\xa3\x62" "id" "\x01" "\x62" "id" "\x02" "\x61" "v" "\x03"s)},
      {"extreme integers and a boolean", {"a", "b", "c"},
       raw("\xa3\x61" "a" "\x3b\xff\xff\xff\xff\xff\xff\xff\xff" "\x61" "b" "\xf5"
           "\x61" "c" "\x1b\xff\xff\xff\xff\xff\xff\xff\xff"s)},
      {"bytes and undefined in unread columns", plain,
       raw("\xa4\x62" "id" "\x01" "\x61" "x" "\x42\x01\xff" "\x61" "y" "\xf7" "\x61" "v" "\xf4"s)},
      {"bytes in a read column", plain, raw("\xa2\x62" "id" "\x01" "\x61" "v" "\x42\x01\xff"s)},
      {"undefined in a read column", plain, raw("\xa2\x62" "id" "\x01" "\x61" "v" "\xf7"s)},
      {"one-byte simple value", plain, raw("\xa2\x62" "id" "\x01" "\x61" "v" "\xf8\x20"s)},
      {"malformed one-byte simple value in an unread column", plain,
       raw("\xa2\x62" "id" "\x01" "\x61" "x" "\xf8\x10"s)},
      {"indefinite text in an unread column", plain,
       raw("\xa2\x62" "id" "\x01" "\x61" "x" "\x7f\x61" "a" "\xff"s)},
      {"columns never named", {"v", "w"}, raw("\xbf\x61" "v" "\xf6\xff"s)},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySink row;
    CborEncoder encoder(row);
    c.row(encoder, row);
    // The table is made with a count of one and no rows, and the row bytes are added behind it.
    // The same bytes go to the reference alone, without the table's header.
    const auto table = native_table(1, c.header, [&](CborEncoder&) {}) + row.bytes;
    const ReadOutcome read = read_all(dir.write("row.tarvixt", table).string());
    const ReadOutcome expected = generic_row(c.header, row.bytes);
    EXPECT_EQ(read.header, expected.header);
    EXPECT_EQ(read.rows, expected.rows);
    EXPECT_EQ(read.failure, expected.failure);
    // The batch limit of four is larger than the single row, so the reader must cope with the
    // table ending, or failing, before the batch is full.
    const ReadOutcome batched = read_all_in_batches(dir.write("row.tarvixt", table).string(), 4);
    EXPECT_EQ(batched.rows, expected.rows);
    EXPECT_EQ(batched.failure, expected.failure);
  }
}

TEST(NativeRows, RowsOfEveryFormAcrossTheReadersBufferReadAsWhole) {
  // Thousands of rows, so that many of them run past the end of the bytes the reader holds at once:
  // plain rows of every cell form, with now and then one only the general reader takes.
  const std::vector<std::string> header{"id", "name", "x", "flag"};
  std::vector<std::string> rows;
  // Even rows are maps of a stated length and odd ones are open maps, begun with 0xbf and closed
  // with 0xff below. Names of 0 to 60 letters plus a varying tail change the row length, so the
  // end of the reader's buffer meets the rows at many different places.
  for (std::uint64_t i = 0; i < 3000; ++i) {
    MemorySink row;
    CborEncoder e(row);
    if (i % 2 == 0) {
      (void)e.begin_map(4);
    } else {
      row.bytes += '\xbf';
    }
    (void)e.write_text("id"), (void)e.write_unsigned(i * 977);
    (void)e.write_text("name"), (void)e.write_text(std::string(i % 61, 'n') + (i % 3 == 0 ? "\xc3\xa9," : "\""));
    (void)e.write_text("x");
    // The test for 97 comes before the one for 5, so row 485, divisible by both, gets the tagged
    // value and not null. Of the remaining rows, number 7 gives 7 / 4 - 500 = -498.25, a short
    // decimal, while number 1 gives 1 / 3 - 500, which needs many digits.
    if (i % 97 == 0) {
      (void)e.write_tag(1), (void)e.write_unsigned(i);
    } else if (i % 5 == 0) {
      (void)e.write_null();
    } else {
      (void)e.write_float(static_cast<double>(i) / (i % 7 == 0 ? 4 : 3) - 500);
    }
    (void)e.write_text("flag"), (void)e.write_bool(i % 2 == 0);
    if (i % 2 == 1) row.bytes += '\xff';
    rows.push_back(row.bytes);
  }
  // The last row is cut short: every read fails there, after the rows before it.
  rows.back().resize(rows.back().size() - 3);
  std::string body;
  Rows expected;
  std::string expected_failure;
  for (const std::string& row : rows) {
    body += row;
    const ReadOutcome whole = generic_row(header, row);
    if (!whole.failure.empty()) {
      expected_failure = "serialization error: Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })";
      break;
    }
    expected.push_back(whole.rows.front());
  }
  // Makes sure that just the last row failed in the reference. Had an earlier one failed, the loop
  // would have stopped there and the comparison would cover fewer rows without notice.
  ASSERT_EQ(expected.size(), rows.size() - 1);
  ScratchDir dir;
  const auto path = dir.write("many.tarvixt", native_table(rows.size(), header, [](CborEncoder&) {}) + body).string();
  const ReadOutcome one_by_one = read_all(path);
  EXPECT_EQ(one_by_one.rows, expected);
  EXPECT_EQ(one_by_one.failure, expected_failure);
  // A limit of one gives each row its own batch, 64 does not divide the 2999 good rows (46 x 64 =
  // 2944, 55 left), and 5000 exceeds the table. The failure must not cost any row already read in
  // any of the three.
  for (const std::size_t most : {std::size_t{1}, std::size_t{64}, std::size_t{5000}}) {
    SCOPED_TRACE(most);
    const ReadOutcome batched = read_all_in_batches(path, most);
    EXPECT_EQ(batched.rows, expected);
    EXPECT_EQ(batched.failure, expected_failure);
  }
}

TEST(NativeRows, DeclaredCountMustMatchTheRows) {
  ScratchDir dir;
  // Returns a writer for the requested number of rows, holding 0, 1, 2 and so on under "a". The
  // number is captured by value because the writer is called after this function has returned.
  const auto one_row = [](int rows) {
    return [rows](CborEncoder& e) {
      for (int i = 0; i < rows; ++i) {
        (void)e.begin_map(1);
        (void)e.write_text("a"), (void)e.write_unsigned(static_cast<std::uint64_t>(i));
      }
    };
  };
  // With two rows declared and three present, the two are delivered before the surplus is
  // reported. The cut case counts bytes: 16 for magic and count, 3 for the column array and 4 for
  // the row make 23, so keeping 22 removes just the value. An array row is valid CBOR and fails
  // for its kind alone.
  const struct {
    const char* name;
    std::string bytes;
    Rows rows;
    const char* failure;
  } cases[] = {
      {"trailing.tarvixt", native_table(2, {"a"}, one_row(3)), {{"0"}, {"1"}},
       "serialization error: trailing data in Tarvix table"},
      {"short.tarvixt", native_table(2, {"a"}, one_row(1)), {{"0"}},
       "serialization error: Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {"array.tarvixt",
       native_table(1, {"a"}, [](CborEncoder& e) { (void)e.begin_array(0); }), {},
       "serialization error: native row is not a record"},
      {"tagged.tarvixt",
       native_table(1, {"a"}, [](CborEncoder& e) { (void)e.write_tag(5), (void)e.begin_map(0); }), {},
       "serialization error: native row is not a record"},
      {"cut.tarvixt", native_table(1, {"a"}, one_row(1)).substr(0, 22), {},
       "serialization error: Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write(c.name, c.bytes).string();
    const ReadOutcome outcome = read_all(path);
    EXPECT_EQ(outcome.rows, c.rows) << c.name;
    EXPECT_EQ(outcome.failure, c.failure) << c.name;
    const ReadOutcome batched = read_all_in_batches(path, 2);
    EXPECT_EQ(batched.rows, c.rows) << c.name;
    EXPECT_EQ(batched.failure, c.failure) << c.name;
  }
}

TEST(NativeRows, EndCheckRunsAgainOnEveryCall) {
  ScratchDir dir;
  const auto path = dir.write("empty.tarvixt", native_table(0, {}, [](CborEncoder&) {}));
  auto reader = open_table_rows(platform::Location::outside(path.string()));
  ASSERT_TRUE(reader);
  // Asking again after the end is allowed: with no rows declared, the first call and the repeats
  // each answer with an empty optional and no error.
  for (int call = 0; call < 3; ++call) {
    const auto row = next_table_text_row(*reader);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->has_value());
  }
}

TEST(JsonRows, HeaderComesFromTheFirstObjectInKeyOrder) {
  ScratchDir dir;
  // The first object names b twice and its last value counts, unlike a native row, where the first
  // one does. Its keys, sorted, fix the columns as a and b, so c in the second object has nowhere
  // to go.
  const auto path = dir.write("rows.json", R"([{"b": 1, "a": "x", "b": 2.0},
      {"a": null, "c": 3, "b": {"z": [1, true], "y": 1e16}},
      {"b": -4},
      "not an object"])");
  const ReadOutcome outcome = read_all(path.string());
  EXPECT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.header, (std::vector<std::string>{"a", "b"}));
  // A nested value becomes compact JSON with sorted keys, and 1e16 is rendered as 1e+16. Null, a
  // missing key and an element that is not an object all end as empty cells; such an element still
  // takes up a row.
  EXPECT_EQ(outcome.rows, (Rows{{"x", "2.0"}, {"", R"({"y":1e+16,"z":[1,true]})"}, {"", "-4"}, {"", ""}}));

  // A first element that is not an object leaves the table without columns. Later objects do not
  // add any, yet both elements are still counted as rows with no cells.
  const ReadOutcome numbers = read_all(dir.write("numbers.json", "[1, {\"a\": 2}]").string());
  EXPECT_TRUE(numbers.header.empty());
  EXPECT_EQ(numbers.rows, (Rows{{}, {}}));
}

TEST(JsonRows, FailuresCarryTheirPosition) {
  ScratchDir dir;
  // Columns are counted from 1, so the x in "[] x" is at 4, while empty input is reported at
  // column 0. The depth limit strikes at the 128th opening bracket, before any closing one is
  // seen; the check after the loop pins down 127 as the last accepted depth.
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"empty.json", "", "serialization error: EOF while parsing a value at line 1 column 0"},
      {"object.json", "{}", "serialization error: invalid type: map, expected a sequence at line 1 column 1"},
      {"trailing.json", "[] x", "serialization error: trailing characters at line 1 column 4"},
      {"deep.json", std::string(128, '[') + std::string(128, ']'),
       "serialization error: recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(dir.write(c.name, c.text).string()).failure, c.message) << c.name;

  const auto deepest = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(read_all(dir.write("deepest.json", deepest).string()).failure, "") << "127 levels are accepted";
  const auto missing = read_json_array_file(platform::Location::outside((dir.path() / "missing.json").string()));
  ASSERT_FALSE(missing);
  // Reading the array directly keeps the I/O kind for a missing file, in contrast to opening a
  // delimited table, whose message has the serialization prefix.
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST(JsonRows, CountingTheElementsSucceedsAndFailsExactlyAsReadingThemWhole) {
  ScratchDir dir;
  // Counting may not skim over the elements: a misspelt literal in the second of three must fail
  // with the same text and position as a full read. The enclosing array counts towards the depth,
  // so 127 brackets alone pass, but the same 127 inside "[1, ...]" make 128 and fail.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty-array.json", " [ ] "},
      {"mixed.json", R"([{"a": 1}, "x", [1, [2]], null, {"b": {"c": [true]}}])"},
      {"empty.json", ""},
      {"object.json", "{}"},
      {"trailing.json", "[1] x"},
      {"trailing-comma.json", "[1, 2,]"},
      {"bad-element.json", R"([{"a": 1}, {"a": tru}, {"a": 2}])"},
      {"not-utf8.json", "[\"\xff\"]"},
      {"unclosed.json", "[1, 2"},
      {"deepest.json", std::string(127, '[') + std::string(127, ']')},
      {"deep-element.json", "[1, " + std::string(127, '[') + std::string(127, ']') + "]"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write(c.name, c.text).string();
    const auto whole = read_json_array_file(platform::Location::outside(path));
    const auto counted = count_json_array_file_elements(platform::Location::outside(path));
    ASSERT_EQ(counted.has_value(), whole.has_value()) << c.name;
    if (whole) {
      EXPECT_EQ(*counted, whole->size()) << c.name;
    } else {
      EXPECT_EQ(counted.error().message(), whole.error().message()) << c.name;
    }
  }
  // A fixed number backs up the comparisons above, which would also hold if both functions were
  // wrong in the same way. Empty containers count as one element each.
  EXPECT_EQ(*count_json_array_file_elements(platform::Location::outside(dir.write("three.json", "[1, {}, []]").string())), 3u);
  const auto missing = count_json_array_file_elements(platform::Location::outside((dir.path() / "missing.json").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST(JsonRows, CountingPlainAndUnusualElementsAgreesWithReadingThemWhole) {
  ScratchDir dir;
  const std::string map =
      "[{\"source_plate\":\"P1\",\"row\":1,\"column\":2,\"gene\":\"PA0001\",\"kind\":\"gene\"},\n"
      " {\"source_plate\":\"P\xc3\xa9\",\"row\":-1.5,\"gene\":null,\"ok\":true,\"no\":false,\"l\":[[],{}]}]";
  std::vector<std::string> texts;
  // The bound is inclusive, so the complete text is tried along with each shorter beginning, the
  // empty one included. The beginnings end in turn inside keys, numbers, literals, escapes of
  // structure and the two-byte character.
  for (std::size_t length = 0; length <= map.size(); ++length) texts.push_back(map.substr(0, length));
  // These lie on both sides of what the parser accepts: a lone surrogate, a raw control character,
  // exponents beyond a double's range, 2^64, a leading zero, broken objects. The bracket runs of
  // 126 and 127 become 127 and 128 once the surrounding array is added.
  const std::string unusual[] = {
      R"("a\nb")", R"("\ud800")", "\"\xff\"", "\"a\x01\"", "1e400", "1e5", "-1e-400", "18446744073709551616",
      "1" + std::string(400, '0'), "01", "1.", R"({"a":1,})", R"({"a" 1})", "nul", "[1 2]",
      std::string(126, '[') + std::string(126, ']'), std::string(127, '[') + std::string(127, ']'),
  };
  // The element stands between ordinary ones, so the count must carry on correctly after it. The
  // expected result is not written down; reading the text whole decides it.
  for (const std::string& element : unusual) texts.push_back("[1, " + element + ", {\"k\": [2]}]");
  for (const std::string& text : texts) {
    const std::string path = dir.write("table.json", text).string();
    const auto whole = read_json_array_file(platform::Location::outside(path));
    const auto counted = count_json_array_file_elements(platform::Location::outside(path));
    ASSERT_EQ(counted.has_value(), whole.has_value()) << text;
    if (whole) {
      EXPECT_EQ(*counted, whole->size()) << text;
    } else {
      EXPECT_EQ(counted.error().message(), whole.error().message()) << text;
    }
  }
}

// Leaves out the text from its messages because its callers pass several megabytes. The assertion
// returns from this helper alone, so the loops calling it go on to the next case.
void expect_count_as_read_whole(const std::string& path) {
  const auto whole = read_json_array_file(platform::Location::outside(path));
  const auto counted = count_json_array_file_elements(platform::Location::outside(path));
  ASSERT_EQ(counted.has_value(), whole.has_value());
  if (whole) {
    EXPECT_EQ(*counted, whole->size());
  } else {
    EXPECT_EQ(counted.error().message(), whole.error().message());
  }
}

// A large table is counted a bounded piece at a time; wherever a piece ends (inside a string, an
// escape, a multi-byte character, a number or a literal, or right after a value), the count and every
// failure stay those of reading the text whole.
TEST(JsonRows, CountingALargeArrayPieceByPieceAgreesWithReadingItWhole) {
  ScratchDir dir;
  // Equals 4194304 bytes. The positions below fall on the end of a piece only while this matches
  // the amount the counting code takes at once, so the two have to change together.
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  const std::string elements[] = {
      R"({"gene":"PA0001","row":12,"ok":true})", R"("a\u00e9\"b")", "\"\xc3\xa9\xe2\x82\xac\"", "-123456.25",
      "null", "[[1],{\"k\":[false]}]", R"({"a" 1})",
  };
  for (const std::string& element : elements) {
    // The opening bracket, the padding and "1, " together take kPiece - cut bytes, so the element
    // starts exactly cut bytes before the boundary. A cut of 1 leaves its first byte in the
    // earlier piece, half of "null" splits it into nu and ll, and the full size makes it end right
    // at the boundary.
    for (const std::size_t cut : {std::size_t{1}, element.size() / 2, element.size()}) {
      // The element that begins `cut` bytes before the piece's end, between two ordinary ones.
      const std::string text = "[" + std::string(kPiece - 1 - cut - 3, ' ') + "1, " + element + ", 2]";
      SCOPED_TRACE(element + " cut " + std::to_string(cut));
      expect_count_as_read_whole(dir.write("large.json", text).string());
    }
  }
  // An element longer than a piece, and text after the array's end beyond the first piece.
  const std::string long_string = "\"" + std::string(kPiece + 10, 'x') + "\"";
  // The string is ten characters longer than a piece even without its quotes, so it cannot fit
  // into one. In the other two the array closes at once: the stray x far behind must still be
  // found, and spaces alone must still be accepted.
  for (const std::string& text : {"[1, " + long_string + ", 2]", "[1]" + std::string(kPiece, ' ') + "x",
                                  "[1]" + std::string(kPiece, ' ')}) {
    // Names the case by its first eight characters to keep megabytes of text out of a failure
    // message.
    SCOPED_TRACE(text.substr(0, 8));
    expect_count_as_read_whole(dir.write("large.json", text).string());
  }
}

TEST(DelimitedRows, DelimiterFollowsTheExtension) {
  ScratchDir dir;
  // A .txt file is read with tabs or commas depending on its content, and .TSV in capitals still
  // means tabs, so "1,5" stays one cell. The JSON and native extensions are matched in lower case
  // only: in capitals such a file is read as comma-separated text, and "x\ty" is a single cell. A
  // missing final newline loses no row, and an empty file gives an empty header.
  const struct {
    const char* name;
    const char* text;
    Rows rows;  // the header first
  } cases[] = {
      {"tabs.txt", "x\ty\n1\t2\n", {{"x", "y"}, {"1", "2"}}},
      {"commas.txt", "x,y\n1,2\n", {{"x", "y"}, {"1", "2"}}},
      {"upper.TSV", "x\ty\n1,5\t2\n", {{"x", "y"}, {"1,5", "2"}}},
      {"quoted.csv", "x,y\r\n\"1,\"\"5\",2\r\n", {{"x", "y"}, {"1,\"5", "2"}}},
      {"no-extension", "x,y\n1,2", {{"x", "y"}, {"1", "2"}}},
      {"capital.JSON", "x,y\n1,2\n", {{"x", "y"}, {"1", "2"}}},
      {"capital.TARVIXT", "x\ty\n", {{"x\ty"}}},
      {"empty.csv", "", {{}}},
  };
  for (const auto& c : cases) {
    const ReadOutcome outcome = read_all(dir.write(c.name, c.text).string());
    EXPECT_EQ(outcome.failure, "") << c.name;
    Rows all = {outcome.header};
    all.insert(all.end(), outcome.rows.begin(), outcome.rows.end());
    EXPECT_EQ(all, c.rows) << c.name;
  }
}

TEST(DelimitedRows, FailuresUseTheReadersText) {
  ScratchDir dir;
  const ReadOutcome wide = read_all(dir.write("wide.tsv", "x\ty\n1\t2\n1\t2\t3\n").string());
  EXPECT_EQ(wide.rows, (Rows{{"1", "2"}}));
  // Records are numbered from 0 with the header as the first, so the third line is record 2. It
  // starts at byte 8 because the two lines before it take four bytes each. The good row before it
  // is still delivered.
  EXPECT_EQ(wide.failure,
            "serialization error: CSV error: record 2 (line: 3, byte: 8): found record with 3 fields, but the "
            "previous record has 2 fields");
  EXPECT_EQ(read_all((dir.path() / "missing.csv").string()).failure, "serialization error: No such file or directory");
}

TEST(TableRows, WrittenTablesReadBackInEitherForm) {
  ScratchDir dir;
  // The count of 5 in the second row never reaches the output read back, because the first row has
  // no such field and the columns are taken from there. This holds for both forms.
  const std::vector<MeasureRow> rows = {{"a", 2.0, std::nullopt}, {"b", 1e-7, 5}};
  for (const char* name : {"rows.tarvixt", "rows.json"}) {
    const auto written = write_table_records(platform::Location::outside((dir.path() / name).string()), std::span<const MeasureRow>(rows), false);
    ASSERT_TRUE(written) << written.error().message();
  }
  // The native float cell has no fraction or exponent; the JSON one follows the JSON number rule.
  const ReadOutcome native = read_all((dir.path() / "rows.tarvixt").string());
  EXPECT_EQ(native.header, (std::vector<std::string>{"name", "value"}));
  EXPECT_EQ(native.rows, (Rows{{"a", "2"}, {"b", "0.0000001"}}));
  const ReadOutcome json = read_all((dir.path() / "rows.json").string());
  EXPECT_EQ(json.header, (std::vector<std::string>{"name", "value"}));
  EXPECT_EQ(json.rows, (Rows{{"a", "2.0"}, {"b", "1e-7"}}));
}

TEST(TableRows, EveryReadOfAnOpenedTableReadsThatFileEvenAfterItsPathIsReplaced) {
  ScratchDir dir;
  const std::vector<MeasureRow> first = {{"a", 1.0, std::nullopt}, {"b", 2.0, std::nullopt}};
  const std::vector<MeasureRow> second = {{"z", 9.0, std::nullopt}};
  for (const char* name : {"rows.tarvixt", "rows.json", "rows.csv", "rows.txt"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir.path() / name).string();
    // The table's name is added at the end, so the replacement keeps the extension and is written
    // in the matching form.
    const std::string replacement = (dir.path() / "replacement").string() + name;
    const bool native = std::string_view(name).ends_with(".tarvixt") || std::string_view(name).ends_with(".json");
    if (native) {
      ASSERT_TRUE(write_table_records(platform::Location::outside(path), std::span<const MeasureRow>(first), true));
      ASSERT_TRUE(write_table_records(platform::Location::outside(replacement), std::span<const MeasureRow>(second), true));
    } else {
      const char delimiter = std::string_view(name).ends_with(".txt") ? '\t' : ',';
      dir.write(name, std::string("name") + delimiter + "value\na" + delimiter + "1\nb" + delimiter + "2\n");
      // The replacement uses commas even for rows.txt, whose original uses tabs. Besides the rows,
      // the choice of delimiter on the second read must therefore come from the opened file and
      // not from the one now at the path.
      dir.write(std::string("replacement") + name, "name,value\nz,9\n");
    }
    auto opened = open_table_file(platform::Location::outside(path));
    ASSERT_TRUE(opened) << opened.error().message();

    // This reads to the end, so the second read succeeds only if it goes back to the beginning of
    // the opened file by itself.
    const ReadOutcome before = read_rows(open_table_rows_from_start(*opened, path));
    // Renaming puts another file under the path while the opened one keeps its contents. Two rows
    // before and after, against one row when the path is opened afresh, tell the two files apart.
    std::filesystem::rename(replacement, path);
    const ReadOutcome after = read_rows(open_table_rows_from_start(*opened, path));
    EXPECT_EQ(before.failure, "");
    EXPECT_EQ(before.rows.size(), 2u);
    EXPECT_EQ(after.header, before.header);
    EXPECT_EQ(after.rows, before.rows);
    EXPECT_EQ(read_all(path).rows.size(), 1u) << "the path itself names the replacement";
  }

  // A folder is refused already when it is opened, before any attempt to read rows from it.
  const auto folder = open_table_file(platform::Location::outside(dir.path().string()));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), ErrorKind::Serialization);
}

}  // namespace
}  // namespace table_rows_test
}  // namespace tarvix::core
