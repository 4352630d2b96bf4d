/*
 * Checks how a binding by column name turns CSV records into typed fields, and how single cells
 * convert to integers, floats, flags and enumeration indexes. read_entries runs the whole path: it
 * reads the header, builds the binding from it, then walks each record with a visitor that
 * converts one cell at a time and ends at the first error. The binding tests compare the resulting
 * entries or the error message, which pins down the order in which problems are found. The cell
 * tests call the converters directly and look at the value, the error text and names_field.
 */
#include "platform/csv_fields.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/core_error.hpp"

namespace tarvix::platform {
namespace csv_fields_test {
namespace {

// A gene-map-like record: every cell kind the binding hands out, with one optional column.
struct Entry {
  // Required text: an empty cell stays an empty string here, whereas an empty gene cell becomes
  // nullopt.
  std::string source_plate;
  std::uint16_t row = 0;
  std::uint16_t column = 0;
  std::optional<std::string> gene;
  // An index into kKinds. It stays 0 when the column is absent, which is also the index of "gene",
  // so the two cases look alike in an Entry.
  std::size_t kind = 0;
};

// The order matters twice: the position of a text is the value stored in Entry::kind, so "control"
// gives 1, and error messages list the texts in this order.
constexpr std::string_view kKinds[] = {"gene", "control", "empty"};

// Returns one Entry per data record, or the message of the first failure, in which case the
// entries gathered so far are dropped. Handing back the text instead of asserting lets tests of
// success and of refusal share the helper.
std::expected<std::vector<Entry>, std::string> read_entries(std::string_view text) {
  CsvReader reader = csv_reader_over(text, CsvOptions{});
  if (auto header = reader.read_header(); !header) return std::unexpected(header.error().message());
  // The header has to be read before this point, because the names are looked up in it. A name's
  // place in this list is the number the visitor receives, so it must match the switch below:
  // `row` is 1 wherever it stands in the text. `false` marks a column that may be absent. Missing
  // or repeated columns are reported by walk, not here.
  const CsvFieldBinding binding(reader.header(), {{"source_plate"}, {"row"}, {"column"}, {"gene", false},
                                                  {"kind", false}});
  std::vector<Entry> entries;
  CsvRecord record;
  for (;;) {
    auto more = reader.read_record(record);
    if (!more) return std::unexpected(more.error().message());
    // Failure and end of input are told apart by two levels: no value at all is an error, a value
    // of false means that no record is left.
    if (!*more) return entries;
    // A new Entry for each record keeps the gene of one row from showing up in the next, since the
    // visitor leaves gene alone when its cell is empty or its column absent.
    Entry entry;
    // A converter's error leaves the visitor through TARVIX_TRY and ends the walk, and the message
    // that comes back also carries the record's position.
    auto walked = binding.walk(record, [&](std::size_t field, std::string_view cell) -> std::expected<void, CsvCellError> {
      switch (field) {
        // The assignment copies the text, which is needed because the next read_record reuses the
        // record.
        case 0: entry.source_plate = cell; break;
        case 1: entry.row = TARVIX_TRY(csv_u16_cell(cell)); break;
        case 2: entry.column = TARVIX_TRY(csv_u16_cell(cell)); break;
        case 3: if (!cell.empty()) entry.gene = std::string(cell); break;
        case 4: entry.kind = TARVIX_TRY(csv_variant_cell(cell, kKinds)); break;
      }
      return {};
    });
    if (!walked) return std::unexpected(walked.error().message());
    entries.push_back(entry);
  }
}

TEST(CsvFieldBinding, FindsColumnsByExactNameInAnyOrder) {
  // The header lists the columns in another order than the binding and adds `notes`, which is not
  // bound and is passed over. In the first row 0x0C reads as 12 and "control" as index 1; in the
  // second, " g1 " keeps its spaces.
  const auto entries = read_entries("kind,gene,notes,column,row,source_plate\ncontrol,,n,3,0x0C,P2\ngene, g1 ,,1,+2,\n");
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].source_plate, "P2");
  EXPECT_EQ((*entries)[0].row, 12);
  EXPECT_EQ((*entries)[0].column, 3);
  EXPECT_EQ((*entries)[0].gene, std::nullopt);
  EXPECT_EQ((*entries)[0].kind, 1u);
  EXPECT_EQ((*entries)[1].gene, " g1 ");
  EXPECT_EQ((*entries)[1].row, 2);
  EXPECT_EQ((*entries)[1].source_plate, "");

  // Optional columns may be absent; required ones are asked for only when a data record comes.
  EXPECT_TRUE(read_entries("source_plate,row,column\nP1,1,1\n"));
  EXPECT_TRUE(read_entries("Source_plate,row\n"));
}

// Cells are taken from left to right, and a repeated column counts only once the walk reaches it;
// missing columns come last. With row cells x and 2, the x is reported first, while with 1 and x
// the duplicate is reported and the x never parsed. The number in "field 0" is the place in the
// record, not in the binding: `row` is declared second but stands first in the 70000 case.
TEST(CsvFieldBinding, RefusesRecordsAtTheirPositionInHeaderOrder) {
  const struct {
    const char* name;
    const char* text;
    const char* message;
  } cases[] = {
      {"a misspelt required column", "Source_plate,row,column\nP1,1,1\n",
       "CSV deserialize error: record 1 (line: 2, byte: 24): missing field `source_plate`"},
      {"the first missing field in declared order", "gene,kind\n\ng,gene\n",
       "CSV deserialize error: record 1 (line: 3, byte: 11): missing field `source_plate`"},
      {"a column named twice", "source_plate,row,column,row\nP1,1,1,2\n",
       "CSV deserialize error: record 1 (line: 2, byte: 28): duplicate field `row`"},
      {"a bad cell left of the second column wins", "source_plate,row,column,row\nP1,x,1,2\n",
       "CSV deserialize error: record 1 (line: 2, byte: 28): field 1: invalid digit found in string"},
      {"cells right of the second column are not read", "source_plate,row,column,row\nP1,1,1,x\n",
       "CSV deserialize error: record 1 (line: 2, byte: 28): duplicate field `row`"},
      {"a bad cell before a missing column", "row,column\n70000,1\n",
       "CSV deserialize error: record 1 (line: 2, byte: 11): field 0: number too large to fit in target type"},
      {"an enumeration text names no field", "source_plate,row,column,kind\nP1,1,1,empty\nP1,1,2,Gene\n",
       "CSV deserialize error: record 2 (line: 3, byte: 42): unknown variant `Gene`, expected one of `gene`, "
       "`control`, `empty`"},
  };
  for (const auto& c : cases) {
    const auto entries = read_entries(c.text);
    ASSERT_FALSE(entries) << c.name;
    EXPECT_EQ(entries.error(), c.message) << c.name;
  }
}

// Digits are judged from left to right, so 99999x is too large before its x is seen, while 12a
// fails on the letter. Hexadecimal needs a lower-case 0x, and what follows it obeys the same
// rules: "0x" counts as empty and "0x+1" is 1.
TEST(CsvCells, ReadUnsignedIntegers) {
  const struct {
    const char* cell;
    std::optional<std::uint16_t> value;
    const char* error;
  } cases[] = {
      {"7", 7, ""},
      {"+3", 3, ""},
      {"007", 7, ""},
      {"65535", 65535, ""},
      {"0x0C", 12, ""},
      {"0xffFF", 65535, ""},
      {"0x+1", 1, ""},
      {"65536", std::nullopt, "number too large to fit in target type"},
      {"0x10000", std::nullopt, "number too large to fit in target type"},
      {"99999x", std::nullopt, "number too large to fit in target type"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"0x", std::nullopt, "cannot parse integer from empty string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"-0", std::nullopt, "invalid digit found in string"},
      {"3.0", std::nullopt, "invalid digit found in string"},
      {"0X1", std::nullopt, "invalid digit found in string"},
      {"12a", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    const auto value = csv_u16_cell(c.cell);
    if (c.value) {
      ASSERT_TRUE(value) << c.cell;
      EXPECT_EQ(*value, *c.value) << c.cell;
    } else {
      ASSERT_FALSE(value) << c.cell;
      EXPECT_EQ(value.error().text, c.error) << c.cell;
      // Number errors ask for the "field N" part in the full message; unknown enumeration texts do
      // not, as checked further down.
      EXPECT_TRUE(value.error().names_field);
    }
  }
  EXPECT_EQ(csv_u64_cell("18446744073709551615").value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(csv_u64_cell("18446744073709551616").error().text, "number too large to fit in target type");
}

// Out-of-range values are accepted and become infinity or a signed zero. Digits and exponent are
// weighed together: thirty decimal places with e330 give 1e300, though e330 alone is beyond a
// double.
TEST(CsvCells, ReadFloats) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* cell;
    double value;
  } accepted[] = {
      {"12.5", 12.5},   {"-3", -3.0},        {"+0.5", 0.5},       {"1e3", 1000.0},     {"1E+3", 1000.0},
      {".5", 0.5},      {"5.", 5.0},         {"-0", -0.0},        {"inf", inf},        {"-Infinity", -inf},
      {"1e400", inf},   {"-1e400", -inf},    {"1e-400", 0.0},     {"-0.0001e-400", -0.0},
      {"4.9e-324", 4.9e-324}, {"0.000000000000000000000000000001e330", 1e300}, {"123456789e-3", 123456.789},
  };
  for (const auto& c : accepted) {
    const auto value = csv_f64_cell(c.cell);
    ASSERT_TRUE(value) << c.cell;
    EXPECT_EQ(*value, c.value) << c.cell;
    // -0.0 == 0.0 holds, so the comparison above cannot see a lost sign; this one can.
    EXPECT_EQ(std::signbit(*value), std::signbit(c.value)) << c.cell;
  }
  // NaN differs from itself, so it cannot sit in the table of compared values.
  EXPECT_TRUE(std::isnan(csv_f64_cell("NaN").value()));

  const struct {
    const char* cell;
    const char* error;
  } refused[] = {
      {"", "cannot parse float from empty string"},
      {"1,5", "invalid float literal"},
      {" 1", "invalid float literal"},
      {"1 ", "invalid float literal"},
      {".", "invalid float literal"},
      {"+", "invalid float literal"},
      {"e5", "invalid float literal"},
      {"1e", "invalid float literal"},
      {"0x1p3", "invalid float literal"},
      {"nan(1)", "invalid float literal"},
      {"infinit", "invalid float literal"},
      {"abc", "invalid float literal"},
  };
  for (const auto& c : refused) {
    const auto value = csv_f64_cell(c.cell);
    ASSERT_FALSE(value) << c.cell;
    EXPECT_EQ(value.error().text, c.error) << c.cell;
  }

  // Only a truly empty cell means no value; a single space is still parsed as a number and
  // refused.
  EXPECT_EQ(csv_optional_f64_cell("").value(), std::nullopt);
  EXPECT_EQ(csv_optional_f64_cell("2").value(), 2.0);
  EXPECT_EQ(csv_optional_f64_cell(" ").error().text, "invalid float literal");
}

TEST(CsvCells, ReadFlagsAndEnumerationTexts) {
  EXPECT_EQ(csv_bool_cell("true").value(), true);
  EXPECT_EQ(csv_bool_cell("false").value(), false);
  for (const char* cell : {"True", "", "1"}) {
    EXPECT_EQ(csv_bool_cell(cell).error().text, "provided string was not `true` or `false`") << cell;
  }

  constexpr std::string_view one[] = {"a"};
  constexpr std::string_view two[] = {"a", "b"};
  EXPECT_EQ(csv_variant_cell("control", kKinds).value(), 1u);
  // The list of expected texts is worded differently for none, one, two and more variants, so each
  // length has its own row. The leading space in " gene" shows that cells are matched untrimmed.
  const struct {
    std::span<const std::string_view> variants;
    const char* text;
  } cases[] = {
      {{}, "unknown variant ` gene`, expected there are no variants"},
      {one, "unknown variant ` gene`, expected `a`"},
      {two, "unknown variant ` gene`, expected `a` or `b`"},
      {kKinds, "unknown variant ` gene`, expected one of `gene`, `control`, `empty`"},
  };
  for (const auto& c : cases) {
    const auto error = csv_variant_cell(" gene", c.variants).error();
    EXPECT_EQ(error.text, c.text);
    EXPECT_FALSE(error.names_field);
  }
}

}  // namespace
}  // namespace csv_fields_test
}  // namespace tarvix::platform
