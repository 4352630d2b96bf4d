/*
 * Checks the readers that feed ROC and cosine plots in three forms: native tables pulled one row
 * at a time, JSON arrays read whole, and text rows decoded cell by cell. A native table is opened
 * first, then asked for rows until it yields an empty optional, and a failure comes back through
 * the result around that optional. Text rows need the header passed along with the cells, because
 * columns are matched by name. The exact messages are part of what is checked.
 */
#include "core/tables/plot_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/native/table_rows.hpp"
#include "platform/codec_failure.hpp"
#include "tests/core/tables/table_fixtures.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::core {
namespace plot_rows_test {
namespace {

using testing::cbor_bytes;
using testing::cbor_row;
using testing::CborValue;
using testing::integer;
using testing::native_table;
using testing::native_table_of;
using testing::number;
using testing::ScratchDir;
using testing::text;

// The result tells failure from success and the optional inside it tells a row from the end.
// Unknown keys such as threshold are skipped, and an absent key and a null both leave the field
// empty.
TEST(NativePlotRows, ReadRowByRowUntilTheEnd) {
  ScratchDir dir;
  auto table = open_native_table(platform::Location::outside(dir.write("roc.tarvixt", native_table_of({
      cbor_row({{"threshold", number(0.9)}, {"tpr", number(0.5)}}),
      cbor_row({{"fpr", number(1.0)}, {"tpr", CborValue::null()}, {"true_positive", integer(3)}}),
  })).string()));
  ASSERT_TRUE(table);
  EXPECT_EQ(next_native_roc_row(*table).value(), RocRow(0.5, std::nullopt));
  EXPECT_EQ(next_native_roc_row(*table).value(), RocRow(std::nullopt, 1.0));
  EXPECT_EQ(next_native_roc_row(*table).value(), std::nullopt);
  EXPECT_EQ(next_native_roc_row(*table).value(), std::nullopt) << "a further call checks the end again";

  // Opening succeeds although a stray byte follows the table. The declared count is 0, so the
  // first request for a row goes straight to the end check, which finds the byte.
  auto trailing = open_native_table(platform::Location::outside(dir.write("roc.tarvixt", native_table(0, {}) + "x").string()));
  ASSERT_TRUE(trailing);
  const auto refused = next_native_roc_row(*trailing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "serialization error: trailing data in Tarvix table");
}

// Native rows are strict about kinds: a flag must be a boolean and a rate must be a float, while a
// null cosine is allowed.
TEST(NativePlotRows, RefuseValuesOfTheWrongKind) {
  ScratchDir dir;
  const auto pair = [](CborValue same_cluster) {
    return cbor_row({{"first", text("a")}, {"second", text("b")}, {"same_cluster", std::move(same_cluster)},
                     {"cosine", CborValue::null()}});
  };
  auto table = open_native_table(platform::Location::outside(dir.write("pairs.tarvixt", native_table_of({pair(CborValue::boolean(true))})).string()));
  ASSERT_TRUE(table);
  EXPECT_EQ(next_native_cosine_row(*table).value(), CosineRow(true, std::nullopt));

  // The 31 in the first message is an offset from the start of the row, not of the file. The map
  // head takes 1 byte, first and its value 8, second and its value 9, and the key same_cluster 13,
  // so the flag's value starts at byte 31.
  const struct {
    const char* name;
    CborValue row;
    const char* message;
  } cases[] = {
      {"integer flag", pair(integer(1)), "Semantic(Some(31), \"expected bool\")"},
      {"no flag", cbor_row({{"cosine", number(0.5)}}), "Semantic(None, \"missing field `same_cluster`\")"},
  };
  for (const auto& c : cases) {
    auto bad = open_native_table(platform::Location::outside(dir.write("pairs.tarvixt", native_table(1, {cbor_bytes(c.row)})).string()));
    ASSERT_TRUE(bad);
    const auto read = next_native_cosine_row(*bad);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message(), std::string("serialization error: ") + c.message) << c.name;
  }
  // The JSON reader in the next test accepts the integer 1 for the same field, so the two forms
  // cannot share one rule for numbers.
  auto integer_tpr = open_native_table(platform::Location::outside(dir.write("roc.tarvixt", native_table_of({cbor_row({{"tpr", integer(1)}})})).string()));
  ASSERT_TRUE(integer_tpr);
  EXPECT_EQ(next_native_roc_row(*integer_tpr).error().message(),
            "serialization error: Semantic(None, \"invalid type: integer `1`, expected float\")");
}

// Objects and positional rows may be mixed in one array. Positional values follow the order tpr,
// fpr, so [0.5,0.25] means a tpr of 0.5.
TEST(JsonPlotRows, ReadObjectsAndPositionalRows) {
  ScratchDir dir;
  EXPECT_EQ(read_roc_rows_json(platform::Location::outside(dir.write("roc.json", R"([{"tpr":1,"fpr":0},[0.5,0.25]])").string())).value(),
            (std::vector<RocRow>{{1.0, 0.0}, {0.5, 0.25}}));
  // The columns count from 1 and point at where the reader gave up. For [[0.5]] that is the inner
  // closing bracket at column 6, and for the object without same_cluster it is the closing brace
  // at column 15.
  const struct {
    const char* json;
    bool cosine;
    const char* message;
  } cases[] = {
      {"[[0.5]]", false, "invalid length 1, expected struct RocRow with 2 elements at line 1 column 6"},
      {"[[]]", false, "invalid length 0, expected struct RocRow with 2 elements at line 1 column 3"},
      {R"([{"cosine":0.5}])", true, "missing field `same_cluster` at line 1 column 15"},
      {R"({"tpr":1})", false, "invalid type: map, expected a sequence at line 1 column 1"},
      {"[] []", false, "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("rows.json", c.json).string();
    // The two readers return different row types, so the branches can only meet at the message
    // text. Both calls are expected to fail, since the error is read without a check first.
    const auto message = c.cosine ? read_cosine_rows_json(platform::Location::outside(path)).error().message() : read_roc_rows_json(platform::Location::outside(path)).error().message();
    EXPECT_EQ(message, std::string("serialization error: ") + c.message) << c.json;
  }
}

// The row source splits the file into cells and the decoder gives them types, so the header has to
// be taken from the reader and handed on with each row.
TEST(TextPlotRows, DecodeRowsFromTheTableRowSource) {
  ScratchDir dir;
  auto reader = open_table_rows(platform::Location::outside(dir.write("pairs.csv", "first,second,same_cluster,cosine\na,b,true,\na,c,TRUE,0.5\n").string()));
  ASSERT_TRUE(reader);
  const std::vector<std::string> header = reader->header();
  const auto first = next_table_text_row(*reader);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(decode_cosine_text_row(**first, std::nullopt, header), (CosineRow{true, std::nullopt}));
  const auto second = next_table_text_row(*reader);
  ASSERT_TRUE(second && *second);
  const auto capitals = decode_cosine_text_row(**second, platform::CsvPosition{40, 3, 2}, header);
  ASSERT_FALSE(capitals.has_value());
  EXPECT_EQ(platform::csv_error_to_serialization_error(capitals.error()).message(),
            "serialization error: CSV deserialize error: record 2 (line: 3, byte: 40): field 2: provided string was not "
            "`true` or `false`");

  // The words for NaN and infinity are valid numbers in text cells. The same cells are used again
  // for the last check of this test.
  const std::vector<std::string> cells = {"NaN", "-inf"};
  const auto non_finite = decode_roc_text_row(cells, std::nullopt, std::vector<std::string>{"tpr", "fpr"});
  ASSERT_TRUE(non_finite.has_value());
  EXPECT_TRUE(std::isnan(*non_finite->tpr));
  EXPECT_EQ(*non_finite->fpr, -std::numeric_limits<double>::infinity());

  // A set row means success and an empty one means the message applies. A column named twice is
  // refused only when it names a field, and a header that matches no field gives a default row.
  // With no position passed, the messages carry no record or line.
  const struct {
    std::vector<std::string> header;
    std::vector<std::string> cells;
    std::optional<RocRow> row;
    const char* message;
  } cases[] = {
      {{"tpr", "threshold", "tpr"}, {"1", "2", "3"}, std::nullopt, "CSV deserialize error: duplicate field `tpr`"},
      {{"threshold", "true_positive"}, {"1", "2"}, RocRow{}, ""},
      {{"tpr", "fpr"}, {"x", "1"}, std::nullopt, "CSV deserialize error: field 0: invalid float literal"},
  };
  for (const auto& c : cases) {
    const auto row = decode_roc_text_row(c.cells, std::nullopt, c.header);
    if (c.row) {
      EXPECT_EQ(row.value(), *c.row) << c.header[0];
    } else {
      ASSERT_FALSE(row.has_value()) << c.header[0];
      EXPECT_EQ(row.error().message(), c.message);
    }
  }
  // Here the second cell is a valid cosine, so the missing flag column is the only reason for the
  // refusal.
  EXPECT_EQ(decode_cosine_text_row(cells, std::nullopt, std::vector<std::string>{"first", "cosine"}).error().message(),
            "CSV deserialize error: missing field `same_cluster`");
}

}  // namespace
}  // namespace plot_rows_test
}  // namespace tarvix::core
