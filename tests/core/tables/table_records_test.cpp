/*
 * Checks the shared record reader that turns native, JSON and delimited tables into typed rows,
 * mostly through the plate loss rows and once through a row type with every field kind. Each case
 * writes bytes to a scratch file, reads them into a list, and compares the rows, the exact
 * message, or both. Native and delimited reads keep the rows decoded before a failure, while a
 * failed JSON read leaves the list as it was. The buffer test reads the same row at different file
 * offsets and requires the same outcome.
 */
#include "core/tables/table_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "core/tables/loss_rows.hpp"
#include "tests/core/tables/table_fixtures.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::core {
namespace table_records_test {
namespace {

using ::testing::HasSubstr;
using testing::cbor_bytes;
using testing::cbor_row;
using testing::CborValue;
using testing::integer;
using testing::native_table;
using testing::native_table_of;
using testing::number;
using testing::ScratchDir;
using testing::text;
using testing::unhex;

// The smallest row that reads without an error: condition and source_plate are required, and the
// remaining fields fall back to their defaults.
CborValue plate_row(std::string condition) {
  return cbor_row({{"condition", text(std::move(condition))}, {"source_plate", text("p")}});
}

// Reads plate rows from `bytes` written under `name`; the rows appended before any failure stay.
Result<void> read_plates(const ScratchDir& dir, const std::string& name, std::string_view bytes,
                         std::vector<PlateLossRow>& rows) {
  return read_plate_loss_rows(platform::Location::outside(dir.write(name, bytes).string()), rows);
}

// Gives success a text of its own, so that a comparison with an expected message fails readably
// and error() is not called on a success.
std::string failure(const Result<void>& result) { return result ? "(no failure)" : result.error().message(); }

// The declared count, not the end of the file, decides how many rows are read, and the file must
// then end exactly there. With three declared and two held, the third read runs out of bytes after
// two rows were appended. With two declared and three held, both are appended before the leftover
// bytes are noticed.
TEST(NativeTableRecords, ReadsExactlyTheDeclaredRows) {
  ScratchDir dir;
  const std::string a = cbor_bytes(plate_row("a")), b = cbor_bytes(plate_row("b")), c = cbor_bytes(plate_row("c"));
  const struct {
    const char* name;
    std::string bytes;
    std::size_t appended;
    const char* message;  // empty for success
  } cases[] = {
      {"no rows", native_table(0, {}), 0, ""},
      {"no rows, one byte more", native_table(0, {}) + "x", 0, "serialization error: trailing data in Tarvix table"},
      {"three declared, two held", native_table(3, {a, b}), 2,
       "serialization error: Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {"two declared, three held", native_table(2, {a, b, c}), 2, "serialization error: trailing data in Tarvix table"},
      // A huge count is a loop bound, never an allocation size.
      {"count near 2^64", native_table(0xFFFFFFFFFFFFFFF0ULL, {a}), 1,
       "serialization error: Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
  };
  // This c is the test case and hides the row bytes of the same name above.
  for (const auto& c : cases) {
    std::vector<PlateLossRow> rows;
    const auto result = read_plates(dir, "t.tarvixt", c.bytes, rows);
    EXPECT_EQ(result ? "" : result.error().message(), c.message) << c.name;
    EXPECT_EQ(rows.size(), c.appended) << c.name;
  }
}

// The same row must come out whatever the order of keys, whatever unknown keys lie between them,
// and whichever permitted encoding the map uses.
TEST(NativeTableRecords, MatchesKeysWhateverTheMapForm) {
  ScratchDir dir;
  const PlateLossRow expected{"c", "d", "p", 50.0, std::nullopt, true};
  const std::string plain = cbor_bytes(cbor_row({{"condition", text("c")},
                                                 {"detail", text("d")},
                                                 {"source_plate", text("p")},
                                                 {"percent_normal", number(50.0)},
                                                 {"qc_incomplete", CborValue::boolean(true)}}));
  // The two nested entries share a key and differ in kind. Neither names a field, so the check for
  // repeated fields must not apply to them, and their values have to be skipped whole for the next
  // key to be found.
  const std::string reordered_with_extras = cbor_bytes(cbor_row({
      {"qc_incomplete", CborValue::boolean(true)},
      {"nested", CborValue::array({CborValue::map({{text("k"), CborValue::array({integer(1)})}})})},
      {"percent_normal", number(50.0)},
      {"nested", integer(7)},  // keys that name no field may repeat
      {"source_plate", text("p")},
      {"detail", text("d")},
      {"condition", text("c")},
  }));
  // Indefinite map; a tag before the map, a byte-string key, tags before a key and before values.
  const std::string tagged_indefinite =
      "d818bf" "69" "636f6e646974696f6e" "c0" "6163" "46" "64657461696c" "6164"
      "c1" "6c" "736f757263655f706c617465" "6170" "6e" "70657263656e745f6e6f726d616c" "c6" "f95240"
      "6d" "71635f696e636f6d706c657465" "f5" "ff";
  // The bytes are attached to each check because the three rows have no names to tell them apart
  // when one fails.
  for (const std::string& row : {plain, reordered_with_extras, unhex(tagged_indefinite)}) {
    std::vector<PlateLossRow> rows;
    ASSERT_TRUE(read_plates(dir, "t.tarvixt", native_table(1, {row}), rows)) << testing::hex(row);
    EXPECT_EQ(rows, std::vector<PlateLossRow>{expected}) << testing::hex(row);
  }
}

// Each case is a table of one row, so the message can only come from that row. Where a row has
// several faults, the message shows which is met first: the repeated condition is refused before
// its integer value is looked at, and the empty map names condition rather than source_plate.
TEST(NativeTableRecords, RefusesBadRows) {
  ScratchDir dir;
  // One byte longer than 4096. A shorter unknown key is skipped, but this one makes the read fail
  // although its name matters to no field.
  const std::string long_key(4097, 'k');
  const auto row_with = [](std::string key, CborValue value) {
    return cbor_row({{"condition", text("c")}, {"source_plate", text("p")}, {std::move(key), std::move(value)}});
  };
  // Each pass wraps the value so far in a one-item array, giving 300 levels. Skipping an unknown
  // value still walks its nesting, so the depth limit applies to it too.
  CborValue deep = integer(0);
  for (int i = 0; i < 300; ++i) deep = CborValue::array({deep});
  // The 42 in the integer flag message counts bytes from the start of the row: 1 for the map head,
  // 12 for condition and its value, 15 for source_plate and its value, and 14 for the key
  // qc_incomplete.
  const struct {
    const char* name;
    std::string row;
    const char* message;
  } cases[] = {
      {"not a map", cbor_bytes(CborValue::array({})), "Semantic(None, \"invalid type: sequence, expected map\")"},
      {"integer number", cbor_bytes(row_with("percent_normal", integer(5))),
       "Semantic(None, \"invalid type: integer `5`, expected float\")"},
      {"null text", cbor_bytes(cbor_row({{"condition", CborValue::null()}})),
       "Semantic(None, \"invalid type: null, expected string\")"},
      {"integer flag", cbor_bytes(row_with("qc_incomplete", integer(1))), "Semantic(Some(42), \"expected bool\")"},
      {"repeated key, refused before its value",
       cbor_bytes(cbor_row({{"condition", text("c")}, {"condition", integer(1)}})),
       "Semantic(None, \"duplicate field `condition`\")"},
      {"two required fields missing", cbor_bytes(cbor_row({})), "Semantic(None, \"missing field `condition`\")"},
      {"unknown key past the scratch size", cbor_bytes(row_with(long_key, integer(1))),
       "Semantic(None, \"invalid type: string, expected str or bytes\")"},
      {"integer key", unhex("a1" "01" "01"), "Semantic(None, \"invalid type: integer `1`, expected str or bytes\")"},
      {"unknown value nested too deep", cbor_bytes(row_with("deep", deep)), "RecursionLimitExceeded"},
  };
  for (const auto& c : cases) {
    std::vector<PlateLossRow> rows;
    const auto result = read_plates(dir, "t.tarvixt", native_table(1, {c.row}), rows);
    EXPECT_EQ(failure(result), std::string("serialization error: ") + c.message) << c.name;
  }
}

// A row of every field kind, for reading the same bytes by either native reader.
struct EveryKindRow {
  // Text and numbers appear both plain and optional, since a required field and one that may be
  // null are read differently.
  std::string name;
  std::optional<std::string> note;
  double value = 0;
  std::optional<double> spread;
  bool kept = false;
  std::uint64_t count = 0;
  // Sixteen bits wide, so 65535 is the largest value that fits. The cases use that value and
  // 65536.
  std::uint16_t place = 0;
  // Under this comparison a row holding NaN differs even from itself, which is why the outcomes
  // below compare printed bits instead.
  friend bool operator==(const EveryKindRow&, const EveryKindRow&) = default;
};

// Ties each key to a member and says whether it may be absent. The description is built on the
// first call and shared by later ones, so the returned reference stays valid between reads.
const TableRowType<EveryKindRow>& every_kind_row() {
  using enum TableFieldPresence;
  static const TableRowType<EveryKindRow> type = TableRowType<EveryKindRow>("EveryKindRow")
                                                     .field("name", &EveryKindRow::name, required)
                                                     .field("note", &EveryKindRow::note, optional)
                                                     .field("value", &EveryKindRow::value, required)
                                                     .field("spread", &EveryKindRow::spread, optional)
                                                     .field("kept", &EveryKindRow::kept, required)
                                                     .field("count", &EveryKindRow::count, required)
                                                     .field("place", &EveryKindRow::place, required);
  return type;
}

// The rows read, each shown with its number's bits (so that NaNs compare), and the failure.
struct EveryKindOutcome {
  // Holds the rows appended before any failure as well as those of a full success, so partial
  // results are compared too.
  std::vector<std::string> rows;
  std::string failure;
};

// The rows are formatted even when the read failed, so two readers that stop at the same fault
// must also agree on what they delivered before it.
EveryKindOutcome read_every_kind(const ScratchDir& dir, std::string_view bytes) {
  std::vector<EveryKindRow> rows;
  const auto read = read_table_records(every_kind_row(), platform::Location::outside(dir.write("k.tarvixt", bytes).string()), rows);
  EveryKindOutcome outcome;
  outcome.failure = failure(read);
  for (const EveryKindRow& r : rows) {
    // Printing the bits tells apart values that plain comparison would merge, such as zero and
    // minus zero, and lets a NaN match a NaN with the same payload.
    const auto bits = [](double x) { return fmt::format("{:016x}", std::bit_cast<std::uint64_t>(x)); };
    outcome.rows.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}", r.name, r.note.value_or("(none)"), bits(r.value),
                                       r.spread ? bits(*r.spread) : "(none)", r.kept, r.count, r.place));
  }
  return outcome;
}

// The same map with its head replaced by the head of a map ended by a break, and the break after it.
std::string ended_by_break(const std::string& definite_map) {
  // The low five bits of a CBOR head hold the entry count itself when below 24, and otherwise say
  // how many count bytes follow. An empty string makes at() throw.
  const auto additional = static_cast<unsigned char>(definite_map.at(0)) & 0x1Fu;
  // For 24, 25, 26 and 27 the count takes 1, 2, 4 and 8 more bytes, so the head is 2, 3, 5 or 9
  // bytes long. A map of seven entries has a head of one byte.
  const std::size_t head = additional < 24 ? 1 : std::size_t{1} + (std::size_t{1} << (additional - 24));
  return "\xbf" + definite_map.substr(head) + "\xff";
}

// Guards the agreement of two ways of reading a row. A change to one of them that alters a value,
// a message or the order of checks shows up here as a difference, without the test having to state
// the right answer for each case.
TEST(NativeTableRecords, RowsReadWholeFromTheReadersBufferAgreeWithRowsReadItemByItem) {
  // Each row is read once at the start of the file, where the reader holds all of its bytes and a row
  // of the plain shape is read straight from them; once after a filler row that leaves only its first
  // byte in the reader's 8192-byte buffer, and once after one that leaves all but its last byte there,
  // where the row is read item by item. All must give the same values and the same failure.
  const auto row = [](std::vector<std::pair<std::string, CborValue>> extra, std::vector<std::string> without = {}) {
    std::vector<std::pair<std::string, CborValue>> entries{
        {"name", text("a")}, {"note", text("n")}, {"value", number(0.1)}, {"spread", CborValue::null()},
        {"kept", CborValue::boolean(true)}, {"count", integer(1ULL << 40)}, {"place", integer(65535)}};
    // Removal touches only the standard entries, because the extras are added afterwards. A case
    // can thus replace a field by naming it in both lists, as the one for place does, while an
    // extra without a removal makes a repeated field.
    std::erase_if(entries, [&](const auto& e) { return std::find(without.begin(), without.end(), e.first) != without.end(); });
    for (auto& e : extra) entries.push_back(std::move(e));
    return cbor_bytes(cbor_row(std::move(entries)));
  };
  const std::string plain = row({});
  const auto with_value = [&](const char* hex) {  // `plain` with the value of "value" replaced
    // The length head is part of the search, so it finds the key and not some other text. The
    // standard row's own texts are single letters and cannot match earlier.
    const std::string value = unhex("6576616c7565");
    std::string bytes = plain;
    const auto at = bytes.find(value) + value.size();
    // Nine bytes are cut because 0.1 is written as a head byte and an eight-byte double. Another
    // standard value with a shorter encoding would need another length here.
    return bytes.substr(0, at) + unhex(hex) + bytes.substr(at + 9);
  };
  // The expected outcome is not listed, since the read at the start of the file supplies it. For
  // the break that never comes, swapping a one-byte head keeps the length and the break adds one
  // byte, so cutting back to the size of plain removes just the break.
  const struct {
    const char* name;
    std::string row;
  } cases[] = {
      {"every kind plain", plain},
      {"minus zero", with_value("fb8000000000000000")},
      {"smallest subnormal", with_value("fb0000000000000001")},
      {"NaN with a payload", with_value("fb7ff0000000000001")},
      {"infinity", with_value("fb7ff0000000000000")},
      {"half width", with_value("f93c00")},
      {"single width", with_value("fa3dcccccd")},
      {"integer for a number", with_value("01")},
      {"absent optional fields", row({}, {"note", "spread"})},
      {"undefined optional text", row({{"note", CborValue::undefined()}})},
      {"required field missing", row({}, {"kept"})},
      {"repeated field", row({{"count", integer(3)}})},
      {"place past 16 bits", row({{"place", integer(65536)}}, {"place"})},
      {"unknown keys of every plain kind",
       row({{"i", integer(7)}, {"n", CborValue::negative_integer(9)}, {"b", CborValue::bytes("\x01\xff")},
            {"t", text("unchecked \xff")}, {"s", CborValue::simple(40)}, {"h", number(0.5)}, {"u", CborValue::undefined()}})},
      {"unknown key nesting", row({{"a", CborValue::array({integer(1)})}})},
      {"unknown key not UTF-8", row({{"\xc3(", integer(1)}})},
      {"unknown key past the scratch size", row({{std::string(4097, 'k'), integer(1)}})},
      {"multibyte text", row({{"name", text("\xc3\xa9\xe6\xbc\xa2")}}, {"name"})},
      {"text not UTF-8", row({{"name", text("ab\xff")}}, {"name"})},
      {"not a map", cbor_bytes(CborValue::array({}))},
      {"ended by a break", ended_by_break(plain)},
      {"ended by a break, absent optional fields", ended_by_break(row({}, {"note", "spread"}))},
      {"ended by a break, unknown keys",
       ended_by_break(row({{"i", integer(7)}, {"b", CborValue::bytes("\x01")}, {"s", CborValue::simple(40)}}))},
      {"ended by a break, unknown key nesting", ended_by_break(row({{"a", CborValue::array({integer(1)})}}))},
      {"ended by a break, required field missing", ended_by_break(row({}, {"kept"}))},
      {"ended by a break, repeated field", ended_by_break(row({{"count", integer(3)}}))},
      {"ended by a break, half width", ended_by_break(with_value("f93c00"))},
      {"ended by a break at once", unhex("bfff")},
      {"a break where a value belongs", unhex("bf646e616d65ff")},
      {"a break that never comes", ended_by_break(plain).substr(0, plain.size())},
      {"a break as the key of a definite map", unhex("a1ff")},
      {"a key of text chunks", unhex("bf7f646e616d65ff6161ff")},
  };
  // A filler row after which the next row starts at byte `start` of the file.
  const auto filler_before = [](std::size_t start) {
    // Leaves out the two optional fields and uses plain values for the rest, so the filler itself
    // always reads without an error.
    const auto filler = [](std::size_t length) {
      return cbor_bytes(cbor_row({{"name", text(std::string(length, 'f'))}, {"value", number(0.1)},
                                  {"kept", CborValue::boolean(false)}, {"count", integer(0)}, {"place", integer(0)}}));
    };
    // Names of 256 to 65535 bytes take the same length head, so the file grows byte for byte with the name.
    const std::size_t shortest = native_table(1, {filler(256)}).size();
    // To start the next row at 8191 the name must be 256 + 8191 - 317 = 8130 bytes long. The
    // numbers are unsigned, so start must not be less than shortest.
    return filler(256 + start - shortest);
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table head is 17 bytes long and even the row with the 4097-byte key ends well before
    // byte 8192, so the whole row lies in the first buffer.
    const EveryKindOutcome whole = read_every_kind(dir, native_table(1, {c.row}));
    // Offsets count from 0, so 8191 is the last byte of the first buffer. The other start puts the
    // row's last byte at offset 8192, the first one beyond it: a row of 68 bytes starts at 8125.
    // For rows of two bytes both starts are the same.
    for (const std::size_t start : {std::size_t{8191}, 8193 - c.row.size()}) {
      const std::string filler = filler_before(start);
      // Checks the padding arithmetic, since a row in the wrong place would be read whole again
      // and the comparison would prove nothing. The count has a fixed width, so declaring two rows
      // below does not move the start.
      ASSERT_EQ(native_table(1, {filler}).size(), start);
      const EveryKindOutcome itemwise = read_every_kind(dir, native_table(2, {filler, c.row}));
      // The filler must have been read before its entry can be stepped over in the next check. An
      // empty list would make begin() + 1 invalid.
      ASSERT_FALSE(itemwise.rows.empty()) << itemwise.failure;
      EXPECT_EQ(std::vector<std::string>(itemwise.rows.begin() + 1, itemwise.rows.end()), whole.rows);
      // The messages must match to the letter, so an offset in one may not depend on where the row
      // lies in the file.
      EXPECT_EQ(itemwise.failure, whole.failure);
    }
  }
}

// The form is chosen by name alone and case matters. Upper-case endings, a name that is only
// .tarvixt, and unknown endings are read as comma-separated text, and for rows.tsv.txt only the
// last ending counts.
TEST(TableRecordForm, FollowsTheExactExtension) {
  ScratchDir dir;
  const std::string csv = "condition,source_plate\nc,p\n";
  for (const char* name : {"rows.TARVIXT", "rows.JSON", ".tarvixt", "rows", "rows.csv", "rows.tsv.txt"}) {
    std::vector<PlateLossRow> rows;
    ASSERT_TRUE(read_plates(dir, name, csv, rows)) << name;
    EXPECT_EQ(rows, (std::vector<PlateLossRow>{{"c", "", "p", std::nullopt, std::nullopt, false}})) << name;
  }
  std::vector<PlateLossRow> rows;
  EXPECT_TRUE(read_plates(dir, "rows.json", "[]", rows));
  // The content is valid CSV, yet the ending sends it to the native reader, which does not fall
  // back to another form.
  EXPECT_THAT(failure(read_plates(dir, "rows.tarvixt", csv, rows)), HasSubstr("unsupported Tarvix table format"));
}

// JSON is looser than the native form: whole numbers are accepted for percentages. A positional
// row may leave off its last two values, but the fourth has to be there, if only as null.
TEST(JsonTableRecords, ReadsObjectsAndPositionalRows) {
  ScratchDir dir;
  const PlateLossRow full{"c", "d", "p", 1.0, 2.5, true};
  const struct {
    const char* name;
    const char* json;
    std::vector<PlateLossRow> rows;
  } cases[] = {
      {"empty array", " [ \n ] \n", {}},
      {"object with extra keys",
       R"([{"qc_incomplete":true,"x":{"y":[1]},"percent_outliers":2.5,"condition":"c","detail":"d",)"
       R"("source_plate":"p","percent_normal":1}])",
       {full}},
      {"positional, every value", R"([["c","d","p",1,2.5,true]])", {full}},
      {"positional, defaults left off", R"([["c","d","p",null]])", {{"c", "d", "p", std::nullopt, std::nullopt, false}}},
  };
  for (const auto& c : cases) {
    std::vector<PlateLossRow> rows;
    const auto result = read_plates(dir, "t.json", c.json, rows);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    EXPECT_EQ(rows, c.rows) << c.name;
  }
}

// The list starts with one row and must still hold just that row after a failure. The case with a
// string element shows that a good first element is not appended either, unlike in the native and
// delimited forms.
TEST(JsonTableRecords, RefusesWithPositionAndLeavesTheListAlone) {
  ScratchDir dir;
  // The length reported is the place, counted from 0, of the first value that could not be left
  // off, not the number of values given. For one value, detail at place 1 falls back to its
  // default and source_plate at place 2 does not, which gives 2.
  const struct {
    const char* name;
    std::string json;
    const char* message;
  } cases[] = {
      {"text after the array", "[] x", "trailing characters at line 1 column 4"},
      {"an object", R"({"condition":"c"})", "invalid type: map, expected a sequence at line 1 column 1"},
      {"a string element", R"([{"condition":"c","source_plate":"p"},"x"])",
       "invalid type: string \"x\", expected struct PlateLossRow at line 1 column 41"},
      {"three positional values", R"([["c","d","p"]])",
       "invalid length 3, expected struct PlateLossRow with 6 elements at line 1 column 14"},
      {"one positional value", R"([["c"]])", "invalid length 2, expected struct PlateLossRow with 6 elements at line 1 column 6"},
      {"seven positional values", R"([["c","d","p",1,2,true,0]])", "trailing characters at line 1 column 24"},
      {"missing source plate", R"([{"condition":"c"}])", "missing field `source_plate` at line 1 column 18"},
      {"repeated key", R"([{"condition":"c","condition":"c"}])", "duplicate field `condition` at line 1 column 30"},
      {"null detail", R"([{"condition":"c","detail":null,"source_plate":"p"}])",
       "invalid type: null, expected a string at line 1 column 31"},
  };
  for (const auto& c : cases) {
    std::vector<PlateLossRow> rows(1);
    const auto result = read_plates(dir, "t.json", c.json, rows);
    EXPECT_EQ(failure(result), std::string("serialization error: ") + c.message) << c.name;
    EXPECT_EQ(rows.size(), 1u) << c.name;
  }
  // The file was not written, so the failure has the kind of an input error and not the
  // serialization error of the cases above.
  std::vector<PlateLossRow> rows;
  const auto missing = read_plate_loss_rows(platform::Location::outside((dir.path() / "none.json").string()), rows);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

// Required means that the column exists, not that its cell is filled: an empty text cell gives
// empty text and an empty number gives an empty optional. Without data rows even the missing
// column goes unnoticed.
TEST(DelimitedTableRecords, PairsCellsWithHeaderNames) {
  ScratchDir dir;
  const struct {
    const char* name;
    const char* file;
    const char* text;
    std::vector<PlateLossRow> rows;
  } cases[] = {
      {"three columns", "t.csv", "condition,source_plate,percent_normal\nc,p,1e-3\n",
       {{"c", "", "p", 0.001, std::nullopt, false}}},
      {"other columns and empty cells", "t.csv", "batch,condition,detail,source_plate,percent_normal,qc_incomplete\nb,,,,,false\n",
       {{"", "", "", std::nullopt, std::nullopt, false}}},
      {"tab separated", "t.tsv", "condition\tsource_plate\tqc_incomplete\nc\tp\ttrue\n", {{"c", "", "p", std::nullopt, std::nullopt, true}}},
      {"no data rows without a required column", "t.csv", "condition,percent_normal\n", {}},
  };
  for (const auto& c : cases) {
    std::vector<PlateLossRow> rows;
    const auto result = read_plates(dir, c.file, c.text, rows);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    EXPECT_EQ(rows, c.rows) << c.name;
  }
}

// An empty cell is no default for a flag, and blanks around a number are not trimmed. Faults of
// the header, a missing or repeated column, are reported against record 1 because they surface
// when a record is decoded.
TEST(DelimitedTableRecords, RefusesBadCellsWithTheirPosition) {
  ScratchDir dir;
  // The byte is where the record starts, not the cell. In the first case the header takes 37 bytes
  // with its line end and the first row 9, so record 2 starts at byte 46. That first row stays in
  // the list.
  const struct {
    const char* name;
    const char* text;
    std::size_t appended;
    const char* message;
  } cases[] = {
      {"empty flag on the second row", "condition,source_plate,qc_incomplete\nc,p,true\nc,p,\n", 1,
       "record 2 (line: 3, byte: 46): field 2: provided string was not `true` or `false`"},
      {"flag in capitals", "condition,source_plate,qc_incomplete\nc,p,TRUE\n", 0,
       "record 1 (line: 2, byte: 37): field 2: provided string was not `true` or `false`"},
      {"flag as 1", "condition,source_plate,qc_incomplete\nc,p,1\n", 0,
       "record 1 (line: 2, byte: 37): field 2: provided string was not `true` or `false`"},
      {"blank before a number", "condition,source_plate,percent_normal\nc,p, 1.5\n", 0,
       "record 1 (line: 2, byte: 38): field 2: invalid float literal"},
      {"missing column", "condition,percent_normal\nc,1\n", 0, "record 1 (line: 2, byte: 25): missing field `source_plate`"},
      {"both required columns missing", "percent_normal\n1\n", 0, "record 1 (line: 2, byte: 15): missing field `condition`"},
      {"column named twice", "condition,source_plate,condition\nc,p,c\n", 0,
       "record 1 (line: 2, byte: 33): duplicate field `condition`"},
  };
  for (const auto& c : cases) {
    std::vector<PlateLossRow> rows;
    const auto result = read_plates(dir, "t.csv", c.text, rows);
    EXPECT_EQ(failure(result), std::string("serialization error: CSV deserialize error: ") + c.message) << c.name;
    EXPECT_EQ(rows.size(), c.appended) << c.name;
  }
}

// Calls the decoder directly with cells and header, with no file behind them, so a row can be
// shorter than its header.
TEST(DelimitedTableRecords, DecodesShortRowsFromOtherSources) {
  // Rows from a source that may deliver fewer cells than the header names.
  const std::vector<std::string> header = {"condition", "source_plate", "percent_normal", "extra"};
  // Describes only three of the fields, so the header's extra column matches none of them.
  const TableRowType<PlateLossRow> type = TableRowType<PlateLossRow>("PlateLossRow")
                                              .field("condition", &PlateLossRow::condition, TableFieldPresence::required)
                                              .field("source_plate", &PlateLossRow::source_plate, TableFieldPresence::required)
                                              .field("percent_normal", &PlateLossRow::percent_normal, TableFieldPresence::optional);
  const std::vector<std::string> two = {"c", "p"};
  // Two cells against four names fail, although percent_normal may be absent and extra names no
  // field.
  const auto short_row = decode_text_table_record(type, two, std::nullopt, header);
  ASSERT_FALSE(short_row.has_value());
  EXPECT_EQ(short_row.error().message(), "CSV deserialize error: expected field, but got end of row");
  const std::vector<std::string> one = {"c"};
  // Against the first three names a single cell still fails, because source_plate is required and
  // has no cell.
  EXPECT_EQ(decode_text_table_record(type, one, std::nullopt, std::span(header).first(3)).error().message(),
            "CSV deserialize error: expected field, but got end of row");
  // With percent_normal as the last name, its missing cell counts as an absent value and the row
  // is accepted.
  const auto absent = decode_text_table_record(type, two, std::nullopt, std::span(header).first(3));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->percent_normal, std::nullopt);
}

}  // namespace
}  // namespace table_records_test
}  // namespace tarvix::core
