/*
 * Checks how one plate's Z summary turns into a table row and how such rows reach a file. Sample
 * summaries go through flatten_plate_z_summary_row, and a recording sink turns the fields of each
 * row into strings that are compared with their order. The central rule is that a row carries
 * either a normal count or a block of assessment cells, so two rows of one table can differ in
 * their keys. The last test writes such a mixed pair to a native table and to JSON and reads both
 * back.
 */
#include "core/qc_records/plate_qc_table.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/scratch_dir.hpp"

namespace tarvix::core {
namespace plate_qc_table_test {
namespace {

using testing::ScratchDir;

// Records each field as "key=value" in the order given.
class FieldLog final : public TableFieldSink {
 public:
  // The added quotes keep an empty text (key="") apart from a null (key=null).
  void text(std::string_view key, std::string_view value) override { add(key, "\"" + std::string(value) + "\""); }
  void unsigned_integer(std::string_view key, std::uint64_t value) override { add(key, std::to_string(value)); }
  void signed_integer(std::string_view key, std::int64_t value) override { add(key, std::to_string(value)); }
  // std::to_string prints six decimals, and the prefix tells a float from an integer: 97.5 is
  // logged as f97.500000, while an integer 80 stays 80. Differences below the sixth decimal do not
  // show.
  void floating(std::string_view key, double value) override { add(key, "f" + std::to_string(value)); }
  void boolean(std::string_view key, bool value) override { add(key, value ? "true" : "false"); }
  void null(std::string_view key) override { add(key, "null"); }
  // Logged exactly like a text, so an expectation cannot tell which of the two calls the row made.
  void path(std::string_view key, std::string_view value) override { text(key, value); }

  // Kept in call order, because the tests compare positions as well as contents.
  std::vector<std::string> fields;

 private:
  void add(std::string_view key, const std::string& value) { fields.push_back(std::string(key) + "=" + value); }
};

std::vector<std::string> logged(const PlateQcTableRow& row) {
  FieldLog log;
  write_table_fields(log, row);
  return log.fields;
}

// The counts are fixed whatever reasons are passed: 380 assessed and 4 not assessed make up the
// 384 expected positions of summary(). percent_outliers is not set here, and the tests expect it
// as null.
ZAssessmentSummary assessment_with(std::map<ZNotAssessedReason, std::uint64_t> reasons) {
  ZAssessmentSummary assessment;
  assessment.assessed = 380;
  assessment.not_assessed = 4;
  assessment.not_assessed_reasons = std::move(reasons);
  assessment.coverage_percent = 97.5;
  assessment.minimum_coverage_percent = 80;
  assessment.duplicate_positions = 2;
  assessment.mean_duplicate_absolute_difference = 0.25;
  return assessment;
}

// The counts are positional: expected 384, missing 2, smaller 1, bigger 0, normal 381, where the
// last four add up to 384. percent_normal is taken as given and not derived from them, so a test
// can leave it out or pass a round number.
PlateZSummary summary(std::optional<std::string> detail, std::optional<double> percent_normal,
                      std::optional<ZAssessmentSummary> assessment) {
  return PlateZSummary{PlateKey{ConditionId{"drug"}, std::move(detail), SourcePlateId{"p1"}, BatchId{"b1"},
                                ReplicateId{"r1"}},
                       384, 2, 1, 0, 381, percent_normal, std::move(assessment)};
}

TEST(PlateQcTable, RendersTheUnassessedCountsInReasonOrder) {
  using R = ZNotAssessedReason;
  // std::map sorts its keys, so the order inside the braces has no effect. The last case lists its
  // reasons in reverse with counts 5, 2, 1, 4 and expects 4, 1, 2, 5, which shows that the counts
  // do not decide the order. Entries are joined with "; ", and an empty map gives an empty text.
  const struct {
    std::map<R, std::uint64_t> reasons;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{{R::no_observed_variation, 12}}, "No observed variation: 12"},
      {{{R::missing_replicate, 1}, {R::insufficient_replication, 3}},
       "Insufficient replication: 3; Group skipped because a replicate is missing: 1"},
      {{{R::stopped_after_outlier, 5}, {R::threshold_unreachable, 2}, {R::no_observed_variation, 1},
        {R::insufficient_replication, 4}},
       "Insufficient replication: 4; No observed variation: 1; Threshold cannot detect an outlier with this "
       "replicate count: 2; Check skipped after the first outlier: 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_not_assessed_reasons(c.reasons), c.text);
}

TEST(PlateQcTable, PlateWithoutAssessmentCarriesNormalAndNoAssessmentCells) {
  // The percentage matches the sample counts: 381 / 384 = 99.21875 %. The missing detail comes out
  // as an empty text rather than null, so in the table it looks the same as an empty detail.
  const PlateZSummary plate = summary(std::nullopt, 99.21875, std::nullopt);
  const PlateQcTableRow row = flatten_plate_z_summary_row(plate);
  EXPECT_EQ(row.normal, std::optional<std::uint64_t>(381));
  EXPECT_FALSE(row.assessment);
  EXPECT_EQ(logged(row), (std::vector<std::string>{"condition=\"drug\"", "detail=\"\"", "source_plate=\"p1\"",
                                                   "batch=\"b1\"", "replicate=\"r1\"", "expected=384", "missing=2",
                                                   "smaller=1", "bigger=0", "normal=381",
                                                   "percent_normal=f99.218750"}));
  // An absent percent_normal drops its field instead of writing null, which leaves five key
  // fields, four counts and normal: 10 in all.
  const PlateZSummary without_percent = summary("48h", std::nullopt, std::nullopt);
  const auto fields = logged(flatten_plate_z_summary_row(without_percent));
  EXPECT_EQ(fields.size(), 10u);
  EXPECT_EQ(fields[1], "detail=\"48h\"");
}

TEST(PlateQcTable, AssessedPlateCarriesTheTenCellsInsteadOfNormal) {
  ZAssessmentSummary assessment = assessment_with({{ZNotAssessedReason::missing_replicate, 4}});
  const PlateZSummary with_percent = summary(std::nullopt, 99.0, assessment);
  const auto fields = logged(flatten_plate_z_summary_row(with_percent));
  ASSERT_EQ(fields.size(), 20u);
  // Skips the nine fields that both kinds of row share. After percent_normal come the ten
  // assessment cells, in which no_outlier_detected holds the 381 that otherwise stands under
  // normal.
  EXPECT_EQ(std::vector<std::string>(fields.begin() + 9, fields.end()),
            (std::vector<std::string>{"percent_normal=f99.000000", "assessed=380", "not_assessed=4",
                                      "no_outlier_detected=381", "percent_outliers=null",
                                      "qc_coverage_percent=f97.500000", "minimum_z_coverage_percent=80",
                                      "qc_incomplete=false",
                                      "not_assessed_reasons=\"Group skipped because a replicate is missing: 4\"",
                                      "duplicate_positions=2", "mean_duplicate_absolute_difference=f0.250000"}));

  // Only the map is emptied and not_assessed stays 4, so the empty reasons text must come from the
  // map and not from the count.
  assessment.not_assessed_reasons.clear();
  assessment.percent_outliers = 1.0;
  assessment.mean_duplicate_absolute_difference.reset();
  const PlateZSummary no_reasons = summary(std::nullopt, std::nullopt, assessment);
  const auto plain = logged(flatten_plate_z_summary_row(no_reasons));
  // Without percent_normal the assessment cells start at index 9, which puts percent_outliers at
  // 12, the reasons at 16 and the mean difference at 18. Unlike percent_normal, an unset value in
  // this block keeps its cell as null.
  ASSERT_EQ(plain.size(), 19u);
  EXPECT_EQ(plain[12], "percent_outliers=f1.000000");
  EXPECT_EQ(plain[16], "not_assessed_reasons=\"\"");
  EXPECT_EQ(plain[18], "mean_duplicate_absolute_difference=null");
}

TEST(PlateQcTable, NativeAndJsonTablesTakeTheirColumnsFromTheFirstPlate) {
  // The order matters: the first plate has an assessment and no percentage, giving 19 columns, and
  // the second has two keys that are not among them.
  const std::vector<PlateZSummary> summaries = {
      summary(std::nullopt, std::nullopt, assessment_with({{ZNotAssessedReason::insufficient_replication, 4}})),
      summary("48h", 99.5, std::nullopt),
  };
  std::vector<PlateQcTableRow> rows;
  for (const auto& plate : summaries) rows.push_back(flatten_plate_z_summary_row(plate));

  ScratchDir dir;
  const std::string native = (dir.path() / "original-plates.tarvixt").string();
  ASSERT_TRUE(write_table_records(platform::Location::outside(native), std::span<const PlateQcTableRow>(rows), false));
  auto table = open_native_table(platform::Location::outside(native));
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->columns,
            (std::vector<std::string>{"condition", "detail", "source_plate", "batch", "replicate", "expected",
                                      "missing", "smaller", "bigger", "assessed", "not_assessed",
                                      "no_outlier_detected", "percent_outliers", "qc_coverage_percent",
                                      "minimum_z_coverage_percent", "qc_incomplete", "not_assessed_reasons",
                                      "duplicate_positions", "mean_duplicate_absolute_difference"}));
  // Rows are decoded one after another from the table's reader, so the first plate must be read
  // before the later one.
  platform::CborDecoder decoder(table->reader);
  auto first = platform::decode_cbor_value(decoder);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->entries().size(), 19u);
  // The later row is written as it stands, as an indefinite map: normal and percent_normal, no
  // assessment cells.
  auto later = platform::decode_cbor_value(decoder);
  ASSERT_TRUE(later);
  std::vector<std::string> later_keys;
  for (const auto& entry : later->entries()) later_keys.push_back(entry.key.string());
  EXPECT_EQ(later_keys, (std::vector<std::string>{"condition", "detail", "source_plate", "batch", "replicate",
                                                  "expected", "missing", "smaller", "bigger", "normal",
                                                  "percent_normal"}));
  const std::string bytes = dir.read("original-plates.tarvixt");
  // Decoding does not show how a map's length was written, so the raw bytes are searched: 0xbf
  // opens an indefinite map and 0x69 is a text of nine bytes (0x60 + 9). The literals are split
  // because "\x69c" would be read as one longer hex escape.
  const std::string later_start = std::string("\xbf") + "\x69" + "condition";
  EXPECT_NE(bytes.find(later_start), std::string::npos);
  // 0xff is the CBOR break code, which ends an item of indefinite length.
  EXPECT_EQ(static_cast<unsigned char>(bytes.back()), 0xffu);

  const std::string json = (dir.path() / "original-plates.json").string();
  ASSERT_TRUE(write_table_records(platform::Location::outside(json), std::span<const PlateQcTableRow>(rows), false));
  // The same call with a .json name gives JSON. Each object keeps the keys of its own row, and the
  // comparison covers the whole file, so extra whitespace or a final newline would fail it.
  EXPECT_EQ(dir.read("original-plates.json"),
            R"([{"condition":"drug","detail":"","source_plate":"p1","batch":"b1","replicate":"r1","expected":384,)"
            R"("missing":2,"smaller":1,"bigger":0,"assessed":380,"not_assessed":4,"no_outlier_detected":381,)"
            R"("percent_outliers":null,"qc_coverage_percent":97.5,"minimum_z_coverage_percent":80,)"
            R"("qc_incomplete":false,"not_assessed_reasons":"Insufficient replication: 4","duplicate_positions":2,)"
            R"("mean_duplicate_absolute_difference":0.25},)"
            R"({"condition":"drug","detail":"48h","source_plate":"p1","batch":"b1","replicate":"r1","expected":384,)"
            R"("missing":2,"smaller":1,"bigger":0,"normal":381,"percent_normal":99.5}])");
}

}  // namespace
}  // namespace plate_qc_table_test
}  // namespace tarvix::core
