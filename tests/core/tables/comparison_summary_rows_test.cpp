/*
 * Checks read_comparison_summary_rows by writing small tables to a scratch directory and reading
 * them back in three forms: native CBOR, JSON and CSV. Successful reads are compared with expected
 * ComparisonSummaryRow values, and failed reads with the exact text of the error. The forms accept
 * different spellings of the same number, so the tests cover each form's integer and float rules
 * separately. The wording and the positions inside the messages are part of what is fixed here, so
 * changing either in the reader breaks these tests.
 */
#include "core/tables/comparison_summary_rows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/core/tables/table_fixtures.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::core {
namespace comparison_summary_rows_test {
namespace {

using testing::cbor_row;
using testing::CborValue;
using testing::integer;
using testing::native_table;
using testing::native_table_of;
using testing::number;
using testing::ScratchDir;
using testing::text;
using testing::unhex;

// Expected result for all three forms. The fields run branch, auc, positive_count, negative_count,
// delta_auc, which is also the order of values in a JSON row written as an array. The first row
// has no delta_auc, so a null or empty value must come back as nullopt and not as 0.
const std::vector<ComparisonSummaryRow> kSummary = {{"original", 0.81, 120, 4000, std::nullopt},
                                                    {"curated", 0.86, 118, 3900, 0.05}};

// The inputs differ on purpose in ways that must not show in the result. The seed column is
// present in the native and CSV tables but has no field in the row, so it is dropped. JSON mixes a
// keyed row, which may carry seed, with an array row, which holds just the five fields. CSV counts
// may have a plus sign or be hexadecimal: +120 reads as 120, 0xFA0 as 4000 and 0x76 as 118.
TEST(ComparisonSummaryRows, ReadTheSameRowsInEveryForm) {
  ScratchDir dir;
  const struct {
    const char* file;
    std::string content;
  } cases[] = {
      {"summary.tarvixt",
       native_table_of({cbor_row({{"branch", text("original")}, {"auc", number(0.81)}, {"positive_count", integer(120)},
                                  {"negative_count", integer(4000)}, {"seed", integer(7)}, {"delta_auc", CborValue::null()}}),
                        cbor_row({{"branch", text("curated")}, {"auc", number(0.86)}, {"positive_count", integer(118)},
                                  {"negative_count", integer(3900)}, {"seed", integer(7)}, {"delta_auc", number(0.05)}})})},
      {"summary.json",
       R"([{"branch":"original","auc":0.81,"positive_count":120,"negative_count":4000,"seed":7,"delta_auc":null},)"
       R"(["curated",0.86,118,3900,0.05]])"},
      {"summary.csv", "branch,auc,positive_count,negative_count,seed,delta_auc\noriginal,0.81,+120,0xFA0,7,\ncurated,0.86,0x76,3900,7,0.05\n"},
  };
  for (const auto& c : cases) {
    // Starts empty for each form, so rows from one form cannot hide a missing row in the next.
    std::vector<ComparisonSummaryRow> rows;
    const auto result = read_comparison_summary_rows(platform::Location::outside(dir.write(c.file, c.content).string()), rows);
    ASSERT_TRUE(result) << c.file << ": " << result.error().message();
    EXPECT_EQ(rows, kSummary) << c.file;
  }
}

TEST(ComparisonSummaryRows, ReadCountsAsUnsigned64BitIntegers) {
  ScratchDir dir;
  // Builds the row from raw bytes so that a case can pick the exact CBOR encoding of
  // positive_count. The leading a3 announces a map of three pairs, so count_hex must encode
  // exactly one value or the rest of the map is misread. Leaving out auc and delta_auc also shows
  // that a row may lack them.
  const auto native = [&](std::string count_hex) {
    // {"branch": "b", "positive_count": <count>, "negative_count": 0}
    return native_table(1, {unhex("a3 66 6272616e6368 6162 6e 706f7369746976655f636f756e74") + unhex(count_hex) +
                            unhex("6e 6e656761746976655f636f756e74 00")});
  };
  // Native counts are judged by value, not by encoding: c2 4a 0000 ff... is a ten-byte bignum that
  // still fits once its two leading zeros are dropped, and the tag d9d9f7 before 1878 is skipped
  // to give 120. A float is refused even when whole, as f95780 is 120.0. Nine bytes starting with
  // 01 make 2^64, which is too large, while 17 bytes get a different message.
  const struct {
    const char* name;
    std::string file;
    std::string content;
    // Set when the read must succeed; nullopt means it must fail with the message below, given
    // without its common prefix.
    std::optional<std::uint64_t> count;
    // In CSV messages the record number counts the header as 0, the field number starts at 0, and
    // byte is the offset where the record begins: the three-column header with its newline takes
    // 37 bytes, so the first data record starts at byte 37. JSON columns start at 1 and point at
    // the character after the number, such as the comma at column 17 after 120.0.
    const char* message;
  } cases[] = {
      {"largest integer", "n.tarvixt", native("1bffffffffffffffff"), 0xFFFFFFFFFFFFFFFFULL, ""},
      {"bignum with leading zeros", "n.tarvixt", native("c2 4a 0000 ffffffffffffffff"), 0xFFFFFFFFFFFFFFFFULL, ""},
      {"tagged integer", "n.tarvixt", native("d9d9f7 1878"), 120, ""},
      {"float", "n.tarvixt", native("f95780"), std::nullopt,
       "Semantic(None, \"invalid type: floating point `120.0`, expected integer\")"},
      {"null", "n.tarvixt", native("f6"), std::nullopt, "Semantic(None, \"invalid type: null, expected integer\")"},
      {"negative", "n.tarvixt", native("22"), std::nullopt, "Semantic(None, \"unexpected negative integer\")"},
      {"negative bignum", "n.tarvixt", native("c3 41 01"), std::nullopt, "Semantic(None, \"unexpected negative integer\")"},
      {"bignum beyond 64 bits", "n.tarvixt", native("c2 49 010000000000000000"), std::nullopt,
       "Semantic(None, \"integer too large\")"},
      {"bignum of 17 bytes", "n.tarvixt", native("c2 51 0100000000000000000000000000000000"), std::nullopt,
       "Semantic(None, \"bigint too large\")"},
      {"JSON 120", "n.json", R"([["b",null,120,0,null]])", 120, ""},
      {"JSON 120.0", "n.json", R"([["b",null,120.0,0,null]])", std::nullopt,
       "invalid type: floating point `120.0`, expected u64 at line 1 column 17"},
      {"JSON -3", "n.json", R"([["b",null,-3,0,null]])", std::nullopt,
       "invalid value: integer `-3`, expected u64 at line 1 column 14"},
      {"JSON four values", "n.json", R"([["b",null,1,2]])", std::nullopt,
       "invalid length 4, expected struct ComparisonSummaryRow with 5 elements at line 1 column 15"},
      {"cell 120.0", "n.csv", "branch,positive_count,negative_count\nb,120.0,0\n", std::nullopt,
       "CSV deserialize error: record 1 (line: 2, byte: 37): field 1: invalid digit found in string"},
      {"cell -3", "n.csv", "branch,positive_count,negative_count\nb,-3,0\n", std::nullopt,
       "CSV deserialize error: record 1 (line: 2, byte: 37): field 1: invalid digit found in string"},
      {"empty cell", "n.csv", "branch,positive_count,negative_count\n,,0\n", std::nullopt,
       "CSV deserialize error: record 1 (line: 2, byte: 37): field 1: cannot parse integer from empty string"},
      {"cell 2^64", "n.csv", "branch,positive_count,negative_count\nb,18446744073709551616,0\n", std::nullopt,
       "CSV deserialize error: record 1 (line: 2, byte: 37): field 1: number too large to fit in target type"},
      {"no negative_count column", "n.csv", "branch,positive_count\nb,1\n", std::nullopt,
       "CSV deserialize error: record 1 (line: 2, byte: 22): missing field `negative_count`"},
  };
  for (const auto& c : cases) {
    std::vector<ComparisonSummaryRow> rows;
    const auto result = read_comparison_summary_rows(platform::Location::outside(dir.write(c.file, c.content).string()), rows);
    if (c.count) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      ASSERT_EQ(rows.size(), 1u) << c.name;
      EXPECT_EQ(rows[0].positive_count, *c.count) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), std::string("serialization error: ") + c.message) << c.name;
    }
  }
}

// 18446744073709551616 is 2^64, one more than a 64-bit count can hold. It is reported as a
// floating point value of the wrong type, not as an integer out of range. The test leaves the
// printed digits of that float open and fixes only the text around them. The number fills columns
// 12 to 31, so the reported column is 32.
TEST(ComparisonSummaryRows, ReadAJsonCountBeyond64BitsAsAFloat) {
  ScratchDir dir;
  std::vector<ComparisonSummaryRow> rows;
  const auto result =
      read_comparison_summary_rows(platform::Location::outside(dir.write("n.json", R"([["b",null,18446744073709551616,0,null]])").string()), rows);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), ::testing::StartsWith("serialization error: invalid type: floating point `"));
  EXPECT_THAT(result.error().message(), ::testing::EndsWith("`, expected u64 at line 1 column 32"));
}

// A native table keeps integers and floats apart, so an auc of integer 1 is refused. A CSV cell
// has no type of its own, so the text 1 is parsed as 1.0. The CSV part also shows that a missing
// delta_auc column gives nullopt and that the capital in Curated is kept.
TEST(ComparisonSummaryRows, RefuseAnIntegerAuc) {
  ScratchDir dir;
  std::vector<ComparisonSummaryRow> rows;
  const auto native = read_comparison_summary_rows(
      platform::Location::outside(
          dir.write("s.tarvixt", native_table_of({cbor_row({{"branch", text("b")}, {"auc", integer(1)},
                                                            {"positive_count", integer(1)}, {"negative_count", integer(1)}})}))
              .string()),
      rows);
  ASSERT_FALSE(native);
  EXPECT_EQ(native.error().message(), "serialization error: Semantic(None, \"invalid type: integer `1`, expected float\")");
  rows.clear();
  ASSERT_TRUE(read_comparison_summary_rows(platform::Location::outside(dir.write("s.csv", "branch,auc,positive_count,negative_count\nCurated,1,1,1\n").string()), rows));
  EXPECT_EQ(rows, (std::vector<ComparisonSummaryRow>{{"Curated", 1.0, 1, 1, std::nullopt}}));
}

}  // namespace
}  // namespace comparison_summary_rows_test
}  // namespace tarvix::core
