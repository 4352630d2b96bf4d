/*
 * Checks the loss row readers by writing small tables into a scratch folder and comparing the
 * rows, or the exact error text, that come back. Native bytes come from the shared fixtures, JSON
 * and CSV from literals, and the file's extension picks the form that is read. Some readers fill a
 * list the caller owns, while others return a fresh list inside their result. Null or missing
 * numbers are expected as an empty optional, which the checks keep apart from NaN.
 */
#include "core/tables/loss_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/core/tables/table_fixtures.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::core {
namespace loss_rows_test {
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

// The source rows carry thirteen keys, and the reader must pass over the seven that name no field
// of PlateLossRow, such as batch and the counts, without an error.
TEST(PlateLossRows, KeepOnlyTheirSixFieldsFromTheQcTable) {
  ScratchDir dir;
  const auto qc_row = [](std::string condition, CborValue percent_normal, CborValue outliers) {
    return cbor_row({{"condition", text(std::move(condition))}, {"detail", text("")}, {"source_plate", text("p1")},
                     {"batch", text("b")}, {"replicate", text("r")}, {"expected", integer(384)},
                     {"missing", integer(2)}, {"percent_normal", std::move(percent_normal)},
                     {"assessed", integer(300)}, {"percent_outliers", std::move(outliers)},
                     {"qc_coverage_percent", number(80.0)}, {"qc_incomplete", CborValue::boolean(false)},
                     {"not_assessed_reasons", text("Insufficient replication: 3")}});
  };
  // z is written before a, so the comparison also shows that rows keep file order. The nulls sit
  // in different columns, so one missing percentage must not empty the other.
  const auto path = dir.write("original-plates.tarvixt",
                              native_table_of({qc_row("z", number(97.5), CborValue::null()),
                                               qc_row("a", CborValue::null(), number(1.25))}));
  std::vector<PlateLossRow> rows;
  ASSERT_TRUE(read_plate_loss_rows(platform::Location::outside(path.string()), rows));
  EXPECT_EQ(rows, (std::vector<PlateLossRow>{{"z", "", "p1", 97.5, std::nullopt, false},
                                             {"a", "", "p1", std::nullopt, 1.25, false}}));
}

// What counts as a missing or valid mean_p depends on the form. A native null or an absent CSV
// column gives an empty optional, a native integer is refused even when it is 0, and a positional
// JSON row has to spell the value out.
TEST(ReplicateLossRows, ReadMeanPByForm) {
  ScratchDir dir;
  const auto row = [](CborValue mean_p) {
    return cbor_row({{"condition", text("c")}, {"source_plate", text("p")}, {"comparisons", integer(3)},
                     {"mean_p", std::move(mean_p)}});
  };
  std::vector<ReplicateLossRow> rows;
  ASSERT_TRUE(read_replicate_loss_rows(platform::Location::outside(dir.write("r.tarvixt", native_table_of({row(CborValue::null())})).string()), rows));
  EXPECT_EQ(rows, (std::vector<ReplicateLossRow>{{"c", "", "p", std::nullopt}}));

  rows.clear();
  const auto integer_mean = read_replicate_loss_rows(platform::Location::outside(dir.write("r.tarvixt", native_table_of({row(integer(0))})).string()), rows);
  ASSERT_FALSE(integer_mean);
  EXPECT_EQ(integer_mean.error().message(),
            "serialization error: Semantic(None, \"invalid type: integer `0`, expected float\")");

  // The list is cleared between reads so that the comparison sees only the row of this CSV file.
  // Without the mean_p column the read still succeeds.
  rows.clear();
  ASSERT_TRUE(read_replicate_loss_rows(platform::Location::outside(dir.write("r.csv", "condition,detail,source_plate\nc,d,p\n").string()), rows));
  EXPECT_EQ(rows, (std::vector<ReplicateLossRow>{{"c", "d", "p", std::nullopt}}));

  rows.clear();
  // Three values for four fields fail because a positional row has no key to show which one is
  // absent. Column 13 is the inner closing bracket, where the row turns out to be too short.
  const auto positional = read_replicate_loss_rows(platform::Location::outside(dir.write("r.json", R"([["c","","p"]])").string()), rows);
  ASSERT_FALSE(positional);
  EXPECT_EQ(positional.error().message(),
            "serialization error: invalid length 3, expected struct ReplicateLossRow with 4 elements at line 1 column 13");
}

// Null, NaN and infinities must stay distinct and keep their places, since a dropped or merged
// value would shift the rows after it.
TEST(VarianceLossRows, KeepEveryValueInFileOrder) {
  ScratchDir dir;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto native = dir.write("v.tarvixt", native_table_of({cbor_row({{"mean_p_variance", CborValue::null()}}),
                                                              cbor_row({{"mean_p_variance", number(nan)}}),
                                                              cbor_row({{"mean_p_variance", number(0.5)}})}));
  const auto rows = read_condition_loss_rows(platform::Location::outside(native.string()));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].mean_p_variance, std::nullopt);
  // The outer access picks the row and the inner one opens the optional, which has to hold a value
  // here. NaN is unequal to itself, so isnan takes the place of an equality check.
  EXPECT_TRUE(std::isnan(*(*rows)[1].mean_p_variance));
  EXPECT_EQ((*rows)[2].mean_p_variance, 0.5);

  const auto text_cells = read_condition_loss_rows(platform::Location::outside(dir.write("v.csv", "mean_p_variance\nNaN\n-Infinity\n2\n\n").string()));
  ASSERT_TRUE(text_cells) << text_cells.error().message();
  ASSERT_EQ(text_cells->size(), 3u) << "a blank line is no record";
  EXPECT_TRUE(std::isnan(*(*text_cells)[0].mean_p_variance));
  EXPECT_EQ((*text_cells)[1].mean_p_variance, -std::numeric_limits<double>::infinity());
  EXPECT_EQ((*text_cells)[2].mean_p_variance, 2.0);
}

// A missing column is no error for this reader: the row is still counted and its value stays at
// the default. The empty native table shows that zero rows is a success too.
TEST(VarianceLossRows, ReadAbsentValuesWithoutTheirColumn) {
  ScratchDir dir;
  const struct {
    const char* file;
    std::string content;
    std::size_t rows;
  } cases[] = {
      {"d.tarvixt", native_table_of({cbor_row({{"condition", text("c")}}), cbor_row({})}), 2},
      {"d.json", R"([{"condition":"c"},{}])", 2},
      {"d.csv", "condition,batch\nc,b\nd,b\ne,b\n", 3},
      {"e.tarvixt", native_table(0, {}), 0},
  };
  for (const auto& c : cases) {
    const auto rows = read_direct_variance_loss_rows(platform::Location::outside(dir.write(c.file, c.content).string()));
    ASSERT_TRUE(rows) << c.file << ": " << rows.error().message();
    // Builds c.rows default rows to compare with, so both the row count and the absence of any
    // value are checked at once.
    EXPECT_EQ(*rows, std::vector<DirectVarianceLossRow>(c.rows)) << c.file;
  }
  // An object may leave out its only field, as {} does above, but an empty positional row may not.
  // Column 3 is the inner closing bracket.
  const auto empty_positional = read_direct_variance_loss_rows(platform::Location::outside(dir.write("p.json", "[[]]").string()));
  ASSERT_FALSE(empty_positional);
  EXPECT_EQ(empty_positional.error().message(),
            "serialization error: invalid length 0, expected struct DirectVarianceLossRow with 1 element at line 1 column 3");
}

// Unlike the variance readers, this one refuses a row when either field is null, empty or absent.
TEST(ThresholdSuggestionRows, RequireBothFields) {
  ScratchDir dir;
  // The messages differ by form, and CSV errors also give the place of the record. For the empty
  // threshold, the header takes 26 characters and a line end, so record 1 starts at byte 27, and
  // field 1 is the second column counted from 0.
  const struct {
    const char* file;
    std::string content;
    const char* message;
  } cases[] = {
      {"s.tarvixt", native_table_of({cbor_row({{"metric", text("mean_p")}, {"suggested_threshold", CborValue::null()}})}),
       "Semantic(None, \"invalid type: null, expected float\")"},
      {"s.tarvixt", native_table_of({cbor_row({{"fraction", number(0.1)}})}), "Semantic(None, \"missing field `metric`\")"},
      {"s.json", R"([{"metric":"mean_p","suggested_threshold":null}])",
       "invalid type: null, expected f64 at line 1 column 46"},
      {"s.json", R"([["mean_p"]])", "invalid length 1, expected struct ThresholdSuggestionRow with 2 elements at line 1 column 11"},
      {"s.csv", "metric,suggested_threshold\nmean_p,\n",
       "CSV deserialize error: record 1 (line: 2, byte: 27): field 1: cannot parse float from empty string"},
      {"s.csv", "suggested_threshold\n0.5\n", "CSV deserialize error: record 1 (line: 2, byte: 20): missing field `metric`"},
  };
  for (const auto& c : cases) {
    const auto rows = read_threshold_suggestion_rows(platform::Location::outside(dir.write(c.file, c.content).string()));
    ASSERT_FALSE(rows) << c.file;
    EXPECT_EQ(rows.error().message(), std::string("serialization error: ") + c.message) << c.file;
  }
  // Missing columns are noticed while a record is decoded, so a header without data rows passes
  // even though neither required column is there.
  const auto no_rows = read_threshold_suggestion_rows(platform::Location::outside(dir.write("s.csv", "fraction\n").string()));
  ASSERT_TRUE(no_rows);
  EXPECT_TRUE(no_rows->empty());
  // The metric name is not checked against a list of known names, and JSON may write the threshold
  // as an integer, which is read as 2.0.
  const auto any_metric = read_threshold_suggestion_rows(platform::Location::outside(dir.write("s.json", R"([["not a metric",2]])").string()));
  ASSERT_TRUE(any_metric);
  EXPECT_EQ(*any_metric, (std::vector<ThresholdSuggestionRow>{{"not a metric", 2.0}}));
}

// The filling reader leaves the rows decoded before an error in the caller's list, so a caller
// must not take a filled list as proof of success.
TEST(ThresholdSuggestionRows, AppendingReadKeepsRowsBeforeAFailure) {
  ScratchDir dir;
  const auto row = [](double threshold) {
    return cbor_bytes(cbor_row({{"metric", text("percent_normal")}, {"fraction", number(0.05)},
                                {"suggested_threshold", number(threshold)}}));
  };
  // The third item is a bare integer where a map belongs. The declared count of 3 makes the reader
  // go on to it after the two good rows.
  const auto path = dir.write("s.tarvixt", native_table(3, {row(90.0), row(80.0), cbor_bytes(integer(1))}));
  std::vector<ThresholdSuggestionRow> rows;
  const auto appended = read_threshold_suggestion_rows_into(platform::Location::outside(path.string()), rows);
  ASSERT_FALSE(appended);
  EXPECT_EQ(rows, (std::vector<ThresholdSuggestionRow>{{"percent_normal", 90.0}, {"percent_normal", 80.0}}));
  // The list-returning reader has nowhere to hand over the two good rows, so it yields the error
  // alone, and that must equal the error of the filling reader.
  const auto listed = read_threshold_suggestion_rows(platform::Location::outside(path.string()));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), appended.error());
}

}  // namespace
}  // namespace loss_rows_test
}  // namespace tarvix::core
