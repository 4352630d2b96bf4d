/*
 * Checks read_coordinate_score_rows on native, JSON and CSV tables written to a scratch directory.
 * One test covers which columns are taken and how absent, empty and NaN values come out; the other
 * covers values of the wrong kind or range, which must fail with an exact message. Native rows
 * come from a shared builder whose arguments are the values under test.
 */
#include "core/tables/coordinate_score_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/core/tables/table_fixtures.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::core {
namespace coordinate_score_rows_test {
namespace {

using coordinate_scores::Row;
using testing::cbor_row;
using testing::CborValue;
using testing::integer;
using testing::native_table_of;
using testing::number;
using testing::ScratchDir;
using testing::text;

// Builds a full native row of thirteen columns, of which the reader keeps six. Detail, row and
// score are passed as CborValue and not as plain C++ types, so a test can also put null or a value
// of the wrong kind there. Column is fixed at 2, which the expected rows rely on.
CborValue score_row(CborValue detail, CborValue row, CborValue score) {
  return cbor_row({{"condition", text("c")}, {"detail", std::move(detail)}, {"source_plate", text("p")},
                   {"row", std::move(row)}, {"column", integer(2)}, {"score", std::move(score)},
                   {"unscaled_score", number(1.0)}, {"u_exp", number(1.0)}, {"u_cont", number(1.0)},
                   {"n_exp", integer(3)}, {"n_cont", integer(3)}, {"observed_experimental_replicates", integer(3)},
                   {"missing_reason", CborValue::null()}});
}

TEST(CoordinateScoreRows, ReadSixOfTheThirteenColumns) {
  ScratchDir dir;
  // A null detail and an empty one must stay distinct: the first reads as nullopt, the second as
  // an empty string. 65535 is the largest row number that fits in 16 bits.
  const auto path = dir.write("scores.tarvixt", native_table_of({score_row(CborValue::null(), integer(1), number(0.5)),
                                                                 score_row(text(""), integer(65535), CborValue::null()),
                                                                 score_row(text("d"), integer(1), number(0.5))}));
  std::vector<Row> rows;
  ASSERT_TRUE(read_coordinate_score_rows(platform::Location::outside(path.string()), rows));
  EXPECT_EQ(rows, (std::vector<Row>{{"c", std::nullopt, "p", 1, 2, 0.5},
                                    {"c", std::string(), "p", 65535, 2, std::nullopt},
                                    {"c", "d", "p", 1, 2, 0.5}}));

  rows.clear();
  // CSV cannot tell null from empty text, so an empty detail cell becomes nullopt, and so does an
  // empty score. The cells +7 and 0x7 both read as 7, and row 0 is accepted.
  ASSERT_TRUE(read_coordinate_score_rows(
      platform::Location::outside(dir.write("scores.csv", "condition,detail,source_plate,row,column,score\nc,,p,+7,0x7,NaN\nc,d,p,0,7,\n").string()), rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].detail, std::nullopt) << "an empty detail cell is absent";
  EXPECT_EQ(rows[0].row, 7);
  EXPECT_EQ(rows[0].column, 7);
  // NaN never equals itself, so the first row is checked field by field instead of being compared
  // whole. The score must be present here: NaN is a value, unlike an empty cell.
  EXPECT_TRUE(std::isnan(*rows[0].score));
  EXPECT_EQ(rows[1], (Row{"c", "d", "p", 0, 7, std::nullopt}));

  rows.clear();
  // JSON keeps null and empty detail apart, as the native form does, but accepts the integer 1 as
  // a score of 1.0, which the native form refuses.
  ASSERT_TRUE(read_coordinate_score_rows(platform::Location::outside(dir.write("scores.json", R"([["c",null,"p",7,7,null],["c","","p",1,1,1]])").string()), rows));
  EXPECT_EQ(rows, (std::vector<Row>{{"c", std::nullopt, "p", 7, 7, std::nullopt}, {"c", std::string(), "p", 1, 1, 1.0}}));
}

// Row numbers must be integers from 0 to 65535, so 65536 fails on range and 7.0 on type, though it
// is whole. Positions follow the input: the four-column CSV header takes 34 bytes with its
// newline, so the record starts at byte 34, and field 2, counted from 0, is row. When both
// condition and row are missing, only condition is reported. Without a detail column the message
// still names column, so detail may be left out.
TEST(CoordinateScoreRows, RefuseRowsOutsideTheirKinds) {
  ScratchDir dir;
  const struct {
    const char* name;
    std::string file;
    std::string content;
    const char* message;
  } cases[] = {
      {"row 65536", "s.tarvixt", native_table_of({score_row(CborValue::null(), integer(65536), number(0.5))}),
       "Semantic(None, \"invalid value: integer `65536`, expected u16\")"},
      {"row as float", "s.tarvixt", native_table_of({score_row(CborValue::null(), number(7.0), number(0.5))}),
       "Semantic(None, \"invalid type: floating point `7.0`, expected integer\")"},
      {"integer score", "s.tarvixt", native_table_of({score_row(CborValue::null(), integer(1), integer(1))}),
       "Semantic(None, \"invalid type: integer `1`, expected float\")"},
      {"integer detail", "s.tarvixt", native_table_of({score_row(integer(1), integer(1), number(0.5))}),
       "Semantic(None, \"invalid type: integer `1`, expected string\")"},
      {"JSON row 65536", "s.json", R"([["c",null,"p",65536,1,null]])",
       "invalid value: integer `65536`, expected u16 at line 1 column 21"},
      {"JSON row 7.0", "s.json", R"([["c",null,"p",7.0,1,null]])",
       "invalid type: floating point `7.0`, expected u16 at line 1 column 19"},
      {"JSON five values", "s.json", R"([["c",null,"p",1,1]])",
       "invalid length 5, expected struct Row with 6 elements at line 1 column 19"},
      {"cell 65536", "s.csv", "condition,source_plate,row,column\nc,p,65536,1\n",
       "CSV deserialize error: record 1 (line: 2, byte: 34): field 2: number too large to fit in target type"},
      {"cell 7.0", "s.csv", "condition,source_plate,row,column\nc,p,7.0,1\n",
       "CSV deserialize error: record 1 (line: 2, byte: 34): field 2: invalid digit found in string"},
      {"no column column", "s.csv", "condition,source_plate,row\nc,p,1\n",
       "CSV deserialize error: record 1 (line: 2, byte: 27): missing field `column`"},
      {"neither condition nor row", "s.csv", "source_plate,column\np,1\n",
       "CSV deserialize error: record 1 (line: 2, byte: 20): missing field `condition`"},
  };
  for (const auto& c : cases) {
    std::vector<Row> rows;
    const auto result = read_coordinate_score_rows(platform::Location::outside(dir.write(c.file, c.content).string()), rows);
    ASSERT_FALSE(result) << c.name;
    // The prefix is shared by all three forms, so the table lists only what follows it.
    EXPECT_EQ(result.error().message(), std::string("serialization error: ") + c.message) << c.name;
  }
}

}  // namespace
}  // namespace coordinate_score_rows_test
}  // namespace tarvix::core
