/*
 * Checks the writers that turn lists of project rows into files, as JSON or as a native binary
 * table depending on the target's extension. Small builders at the top supply rows with known
 * values; the tests write them into a scratch directory, then compare exact text or bytes, or open
 * the table and read it back. Other tests follow the progress events, cancel a write halfway, and
 * check when an existing target is replaced or a bad one refused. Cluster assignments go through
 * an operation object, so their test also checks the adapter calls around the write.
 */
#include "project/persistence/project_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/native/table_rows.hpp"
#include "tests/project/persistence/recording_operation.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace project_records_test {
namespace {

using testing::hex;
using testing::RecordingSink;
using testing::ScratchDir;
using testing_support::RecordingOperation;

// Lets the expected hex be grouped by encoded item for reading, while hex() yields one unbroken
// run of digits.
std::string unspaced(std::string text) {
  std::erase(text, ' ');
  return text;
}

// Only the path and the detail vary between tests; the other columns are fixed so that the
// expected text stays short.
core::ManifestRecord manifest_row(std::string path, std::optional<std::string> detail) {
  return core::ManifestRecord{std::move(path), "drug", std::move(detail), "P1", "b1", "r1"};
}

core::PlateKey plate_key(std::string condition, std::optional<std::string> detail) {
  core::PlateKey key;
  key.condition.text = std::move(condition);
  key.detail = std::move(detail);
  key.source_plate.text = "P1";
  key.batch.text = "b1";
  key.replicate.text = "r1";
  return key;
}

// A plate without assessment, then an assessed one with two kinds of unassessed positions.
std::vector<core::PlateZSummary> plate_summaries() {
  // The counts add up: 1 missing, 0 smaller, 1 bigger and 2 normal make the 4 expected, and 2 of 4
  // is the 50 percent. No assessment is set, and that is what selects the shorter set of keys in
  // the output.
  core::PlateZSummary plain;
  plain.plate = plate_key("ctrl", std::nullopt);
  plain.expected = 4;
  plain.missing = 1;
  plain.smaller = 0;
  plain.bigger = 1;
  plain.normal = 2;
  plain.percent_normal = 50.0;

  // Here 1 smaller and 2 normal make 3 assessed positions, and 1 not assessed completes the 4
  // expected. Coverage is 3 of 4, or 75 percent, below the minimum of 80, which fits
  // qc_incomplete. The missing and bigger counts are left at their defaults and appear as 0 in the
  // file.
  core::PlateZSummary assessed;
  assessed.plate = plate_key("drug", "10uM");
  assessed.expected = 4;
  assessed.smaller = 1;
  assessed.normal = 2;
  core::ZAssessmentSummary assessment;
  assessment.assessed = 3;
  assessment.not_assessed = 1;
  // The written text names insufficient replication first, so the order given here is not the
  // order in the output.
  assessment.not_assessed_reasons = {{core::ZNotAssessedReason::missing_replicate, 1},
                                     {core::ZNotAssessedReason::insufficient_replication, 2}};
  // An absent value and the NaN further down reach the file by different routes, yet both must
  // appear as null.
  assessment.percent_outliers = std::nullopt;
  assessment.coverage_percent = 75.0;
  assessment.minimum_coverage_percent = 80;
  assessment.qc_incomplete = true;
  assessment.duplicate_positions = 0;
  assessment.mean_duplicate_absolute_difference = NAN;
  assessed.assessment = assessment;
  return {plain, assessed};
}

// The AUC values and their difference, 0.875 - 0.75 = 0.125, are exact in binary, so they fit the
// shortest float form. The original branch has nothing to be compared with and leaves the
// difference absent.
std::array<ComparisonSummaryRecord, 2> comparison_rows() {
  return {ComparisonSummaryRecord{core::Branch::original, 0.75, 3, 5, 42, std::nullopt},
          ComparisonSummaryRecord{core::Branch::curated, 0.875, 3, 5, 42, 0.125}};
}

// Mixes values that fit a half-precision float, such as 0.5 and 1.5, with 0.1 and 1/24, which need
// the full eight bytes, so both widths show up in the native file.
std::vector<ThresholdSuggestion> suggestion_rows() {
  return {ThresholdSuggestion{core::QcMetric::percent_normal, 0.5, 0.1, core::ThresholdOperator::less_than, 2, 25.0},
          ThresholdSuggestion{core::QcMetric::direct_variance, 1.0 / 24.0, 1.5, core::ThresholdOperator::greater_than,
                              0, 0.0}};
}

// A source handing out `rows` one at a time, counting the pulls.
RecordRowSource<ThresholdSuggestion> source_of(const std::vector<ThresholdSuggestion>& rows, std::size_t& pulled,
                                               std::optional<std::uint64_t> upper_bound = std::nullopt) {
  // Both captures are references, so the rows and the counter must outlive the source. The counter
  // is also the read position: after two rows it stands at 2, and further calls return nullopt
  // without moving it.
  return {[&rows, &pulled]() -> std::optional<ThresholdSuggestion> {
            if (pulled >= rows.size()) return std::nullopt;
            return rows[pulled++];
          },
          upper_bound};
}

// Returns the row count stored in the table's header without reading the rows. If the table cannot
// be opened, the failure is recorded and 0 is returned, which no caller expects.
std::uint64_t declared_rows(const std::filesystem::path& table) {
  auto opened = core::open_native_table(platform::Location::outside(table.native()));
  EXPECT_TRUE(opened) << opened.error().message();
  return opened ? opened->declared_rows : 0;
}

TEST(ProjectRecords, EmptyListsGiveTheBareForms) {
  ScratchDir dir;
  ASSERT_TRUE(write_manifest_records(platform::Location::outside(dir.path() / "inputs/plates.json"), {}, false));
  EXPECT_EQ(dir.read("inputs/plates.json"), "[]");
  ASSERT_TRUE(write_manifest_records(platform::Location::outside(dir.path() / "inputs/plates.tarvixt"), {}, false));
  // Eight fixed opening bytes, the row count in eight more, then 0x80, an empty CBOR array: with
  // no first row there are no column names to list.
  EXPECT_EQ(hex(dir.read("inputs/plates.tarvixt")), "5441525649585401" "0000000000000000" "80");
  EXPECT_TRUE(dir.temporaries().empty());
}

TEST(ProjectRecords, JsonInstancesWriteTheirKeysInOrder) {
  ScratchDir dir;
  // The space in the path must come through unchanged.
  const std::vector<UnmatchedFile> unmatched = {
      {"/data/x y.txt", "metadata error: ambiguous PAO1 Batch 4 filename: x y"}};
  ASSERT_TRUE(write_unmatched_file_records(platform::Location::outside(dir.path() / "inputs/unmatched-files.json"), unmatched));
  EXPECT_EQ(dir.read("inputs/unmatched-files.json"),
            R"([{"path":"/data/x y.txt","reason":"metadata error: ambiguous PAO1 Batch 4 filename: x y"}])");

  const std::vector<core::ManifestRecord> manifest = {manifest_row("/data/a.txt", std::nullopt),
                                                      manifest_row("/data/b.txt", "10uM")};
  ASSERT_TRUE(write_manifest_records(platform::Location::outside(dir.path() / "inputs/plates.json"), manifest, false));
  EXPECT_EQ(dir.read("inputs/plates.json"),
            R"([{"path":"/data/a.txt","condition":"drug","detail":null,"source_plate":"P1","batch":"b1","replicate":"r1"},)"
            R"({"path":"/data/b.txt","condition":"drug","detail":"10uM","source_plate":"P1","batch":"b1","replicate":"r1"}])");

  // Covers each way a gene can appear: named, absent, which becomes null, and a control. The quote
  // in the last plate name has to be escaped in the JSON.
  const std::vector<core::GeneMapEntry> genes = {{"P1", 1, 2, "abcD", core::GenePositionKind::gene},
                                                 {"P1", 16, 24, std::nullopt, core::GenePositionKind::empty},
                                                 {"P\"2", 3, 1, "wt", core::GenePositionKind::control}};
  RecordingSink sink;
  ASSERT_TRUE(write_gene_map_records(platform::Location::outside(dir.path() / "inputs/gene-map.json"), genes, core::AnalysisContext{{}, &sink}));
  EXPECT_EQ(dir.read("inputs/gene-map.json"),
            R"([{"source_plate":"P1","row":1,"column":2,"gene":"abcD","kind":"gene"},)"
            R"({"source_plate":"P1","row":16,"column":24,"gene":null,"kind":"empty"},)"
            R"({"source_plate":"P\"2","row":3,"column":1,"gene":"wt","kind":"control"}])");
  // The question mark shows that this writer announces no total, although the list's length is
  // known.
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"Started write_cache ?", "Finished write_cache ?"}));
}

TEST(ProjectRecords, PlateQcRowsFlattenTheirSummaries) {
  ScratchDir dir;
  const auto summaries = plate_summaries();
  ASSERT_TRUE(write_plate_qc_records(platform::Location::outside(dir.path() / "qc/original-plates.json"), summaries, false, {}));
  // No detail gives the empty text; the unassessed plate has `normal`, the assessed one
  // `no_outlier_detected` and the ten assessment keys; a non-finite float is null.
  EXPECT_EQ(dir.read("qc/original-plates.json"),
            R"([{"condition":"ctrl","detail":"","source_plate":"P1","batch":"b1","replicate":"r1",)"
            R"("expected":4,"missing":1,"smaller":0,"bigger":1,"normal":2,"percent_normal":50.0},)"
            R"({"condition":"drug","detail":"10uM","source_plate":"P1","batch":"b1","replicate":"r1",)"
            R"("expected":4,"missing":0,"smaller":1,"bigger":0,"assessed":3,"not_assessed":1,"no_outlier_detected":2,)"
            R"("percent_outliers":null,"qc_coverage_percent":75.0,"minimum_z_coverage_percent":80,"qc_incomplete":true,)"
            R"("not_assessed_reasons":"Insufficient replication: 2; Group skipped because a replicate is missing: 1",)"
            R"("duplicate_positions":0,"mean_duplicate_absolute_difference":null}])");

  // Native: the columns are the first plate's eleven keys; the assessed plate follows as an
  // indefinite-length map with its own keys.
  const auto target = dir.path() / "qc/curated-plates.tarvixt";
  ASSERT_TRUE(write_plate_qc_records(platform::Location::outside(target), summaries, false, {}));
  auto table = core::open_native_table(platform::Location::outside(target.native()));
  ASSERT_TRUE(table) << table.error().message();
  // The header is taken from the first row alone. The second row's extra keys are not added to it,
  // so a reader cannot assume that the columns describe every row.
  EXPECT_EQ(table->columns, (std::vector<std::string>{"condition", "detail", "source_plate", "batch", "replicate",
                                                      "expected", "missing", "smaller", "bigger", "normal",
                                                      "percent_normal"}));
  EXPECT_EQ(table->declared_rows, 2u);
  const std::string bytes = dir.read("qc/curated-plates.tarvixt");
  // 0xbf opens a map of indefinite length and 0x69 announces a text of nine bytes, the length of
  // "condition". The literal is split because the c would otherwise be read as another hex digit
  // of the escape.
  const std::size_t second_row = bytes.find("\xbf\x69" "condition");
  ASSERT_NE(second_row, std::string::npos);
  // 0xff is the break that closes the indefinite-length map, so nothing may follow the last row.
  EXPECT_EQ(bytes.back(), '\xff');
  // Opening the table has already consumed the header, so this decoder starts at the first row.
  platform::CborDecoder decoder(table->reader);
  // The plain plate has 5 identity keys, 4 counts, normal and percent_normal, which makes 11. The
  // assessed one has the same 5 and 4 plus ten assessment keys, which makes 19.
  for (std::size_t keys : {11u, 19u}) {
    auto row = platform::decode_cbor_value(decoder);
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ(row->entries().size(), keys);
  }
  EXPECT_TRUE(core::check_native_table_end(*table));
}

TEST(ProjectRecords, NativeInstancesHaveTheirExactBytes) {
  ScratchDir dir;
  // In the bytes below, the row count 2 is stored low byte first, 0x86 opens the array of six
  // column names, and each 0xa6 opens a row as a map of six pairs. The names are therefore
  // repeated in every row. The seed 42 becomes 18 2a, 0.75 the half-precision f9 3a00, and the
  // absent difference f6.
  ASSERT_TRUE(write_comparison_summary_records(platform::Location::outside(dir.path() / "comparison/summary.tarvixt"), comparison_rows(), false));
  // The original row's delta_auc is null; floats take the shortest exact width.
  EXPECT_EQ(hex(dir.read("comparison/summary.tarvixt")),
            unspaced("5441525649585401 0200000000000000"
                     "86 666272616e6368 63617563 6e706f7369746976655f636f756e74 6e6e656761746976655f636f756e74"
                     " 6473656564 6964656c74615f617563"
                     "a6 666272616e6368 686f726967696e616c 63617563 f93a00 6e706f7369746976655f636f756e74 03"
                     " 6e6e656761746976655f636f756e74 05 6473656564 182a 6964656c74615f617563 f6"
                     "a6 666272616e6368 6763757261746564 63617563 f93b00 6e706f7369746976655f636f756e74 03"
                     " 6e6e656761746976655f636f756e74 05 6473656564 182a 6964656c74615f617563 f93000"));

  const auto rows = suggestion_rows();
  std::size_t pulled = 0;
  auto source = source_of(rows, pulled);
  ASSERT_TRUE(write_threshold_suggestion_records(platform::Location::outside(dir.path() / "qc/threshold-suggestions.tarvixt"), source, false));
  // Both rows were taken from the source. The header still says 2, though the source gave no count
  // in advance.
  EXPECT_EQ(pulled, 2u);
  // Width is chosen for each value: 0.5 is stored as f9 3800 and 25.0 as f9 4e40, while 0.1 and
  // 1/24 take the eight-byte form after fb.
  EXPECT_EQ(hex(dir.read("qc/threshold-suggestions.tarvixt")),
            unspaced("5441525649585401 0200000000000000"
                     "86 666d6574726963 686672616374696f6e 737375676765737465645f7468726573686f6c64"
                     " 69646972656374696f6e 6e61666665637465645f636f756e74 7061666665637465645f70657263656e74"
                     "a6 666d6574726963 6e70657263656e745f6e6f726d616c 686672616374696f6e f93800"
                     " 737375676765737465645f7468726573686f6c64 fb3fb999999999999a"
                     " 69646972656374696f6e 696c6573735f7468616e 6e61666665637465645f636f756e74 02"
                     " 7061666665637465645f70657263656e74 f94e40"
                     "a6 666d6574726963 6f6469726563745f76617269616e6365 686672616374696f6e fb3fa5555555555555"
                     " 737375676765737465645f7468726573686f6c64 f93e00"
                     " 69646972656374696f6e 6c677265617465725f7468616e 6e61666665637465645f636f756e74 00"
                     " 7061666665637465645f70657263656e74 f90000"));

  // The JSON forms of the same rows.
  pulled = 0;
  // The counter is the source's read position, so it had to go back to 0 first; left at 2, this
  // source would be at its end and yield no rows.
  auto again = source_of(rows, pulled);
  ASSERT_TRUE(write_threshold_suggestion_records(platform::Location::outside(dir.path() / "suggestions.json"), again, false));
  // Floats keep a decimal part even when whole, as in 25.0 and 0.0, and 1/24 is written with
  // enough digits to read back as the same double.
  EXPECT_EQ(dir.read("suggestions.json"),
            R"([{"metric":"percent_normal","fraction":0.5,"suggested_threshold":0.1,"direction":"less_than",)"
            R"("affected_count":2,"affected_percent":25.0},)"
            R"({"metric":"direct_variance","fraction":0.041666666666666664,"suggested_threshold":1.5,)"
            R"("direction":"greater_than","affected_count":0,"affected_percent":0.0}])");
  ASSERT_TRUE(write_comparison_summary_records(platform::Location::outside(dir.path() / "summary.json"), comparison_rows(), false));
  EXPECT_EQ(dir.read("summary.json"),
            R"([{"branch":"original","auc":0.75,"positive_count":3,"negative_count":5,"seed":42,"delta_auc":null},)"
            R"({"branch":"curated","auc":0.875,"positive_count":3,"negative_count":5,"seed":42,"delta_auc":0.125}])");
}

TEST(ProjectRecords, SourcedRowsReportTheirUpperBoundOrNoTotal) {
  // The bound of 30 is deliberately larger than the two rows. It serves as the total in the
  // events, and the last one still reads 2/30 because the bound is not corrected to the real
  // count.
  const struct {
    std::optional<std::uint64_t> bound;
    std::vector<std::string> events;
  } cases[] = {
      {std::nullopt, {"Started write_table 0", "Advanced write_table 2", "Finished write_table 2"}},
      {30, {"Started write_table 0/30", "Advanced write_table 2/30", "Finished write_table 2/30"}},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const auto rows = suggestion_rows();
    std::size_t pulled = 0;
    auto source = source_of(rows, pulled, c.bound);
    RecordingSink sink;
    ASSERT_TRUE(write_project_records(platform::Location::outside(dir.path() / "rows.tarvixt"), source, false, core::AnalysisContext{{}, &sink}));
    EXPECT_EQ(sink.lines(), c.events);
    // The header must hold the number of rows actually written, whether the bound was absent or
    // 30.
    EXPECT_EQ(declared_rows(dir.path() / "rows.tarvixt"), 2u);
  }
}

TEST(ProjectRecords, RowCountIsPatchedPastTheFirstBuffer) {
  ScratchDir dir;
  std::vector<core::ManifestRecord> manifest;
  // Seven hundred rows take the file past 8192 bytes. The count sits near the start, right after
  // the eight opening bytes, so it has to be correct even though much data follows it.
  for (int i = 0; i < 700; ++i) manifest.push_back(manifest_row("/data/plate-" + std::to_string(i) + ".txt", "d"));
  const auto target = dir.path() / "inputs/plates.tarvixt";
  ASSERT_TRUE(write_manifest_records(platform::Location::outside(target), manifest, false));
  EXPECT_GT(std::filesystem::file_size(target), 8192u);
  EXPECT_EQ(declared_rows(target), 700u);

  // Every declared row is there, read back by name, and nothing follows them.
  auto rows = core::open_table_rows(platform::Location::outside(target.native()));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->header(),
            (std::vector<std::string>{"path", "condition", "detail", "source_plate", "batch", "replicate"}));
  std::size_t count = 0;
  while (true) {
    // Two layers are checked: the outer result carries a read error, the inner optional is empty
    // at the end of the table. Only then may the row be reached through both.
    auto row = core::next_table_text_row(*rows);
    ASSERT_TRUE(row) << row.error().message();
    if (!*row) break;
    // The number in the path equals the row's index, so a lost, repeated or reordered row shows at
    // the first mismatch.
    EXPECT_EQ((**row)[0], "/data/plate-" + std::to_string(count) + ".txt");
    ++count;
  }
  EXPECT_EQ(count, 700u);
}

TEST(ProjectRecords, CancellationMidWriteLeavesNeitherTargetNorTemporary) {
  ScratchDir dir;
  std::vector<core::PlateZSummary> summaries(600, plate_summaries()[1]);
  core::AnalysisContext context;
  // Cancels from inside the progress callback, while rows are still being written: 256 of 600 are
  // done and 344 remain. The match is on the exact text, so if the writer reported at other steps,
  // the cancel would not be raised and the write would succeed, failing the assertion below. The
  // callback refers to the context and the context points to the sink, so both must live until the
  // write returns.
  RecordingSink sink([&](const core::AnalysisEvent& event) {
    if (RecordingSink::describe(event) == "Advanced write_table 256/600") context.cancel.raise();
  });
  context.sink = &sink;
  const auto target = dir.path() / "qc/original-plates.tarvixt";
  const auto written = write_plate_qc_records(platform::Location::outside(target), summaries, false, context);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(dir.temporaries().empty());
  // Stricter than the two checks above: the qc folder that the target needed must not be left
  // behind either.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ProjectRecords, ReplacePolicyOfTheInstances) {
  ScratchDir dir;
  const auto plates = dir.write("inputs/plates.json", "old");
  const std::vector<core::ManifestRecord> manifest = {manifest_row("/a", std::nullopt)};
  // With the last argument false an existing file is an error, and its old content must survive
  // the refusal.
  const auto refused = write_manifest_records(platform::Location::outside(plates), manifest, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "I/O error at " + plates.native() + ": output exists");
  EXPECT_EQ(dir.read("inputs/plates.json"), "old");
  ASSERT_TRUE(write_manifest_records(platform::Location::outside(plates), manifest, true));
  EXPECT_NE(dir.read("inputs/plates.json"), "old");

  // The unmatched files and the gene map always replace.
  const auto unmatched = dir.write("inputs/unmatched-files.json", "old");
  ASSERT_TRUE(write_unmatched_file_records(platform::Location::outside(unmatched), {}));
  EXPECT_EQ(dir.read("inputs/unmatched-files.json"), "[]");
  const auto genes = dir.write("inputs/gene-map.json", "old");
  ASSERT_TRUE(write_gene_map_records(platform::Location::outside(genes), {}, {}));
  EXPECT_EQ(dir.read("inputs/gene-map.json"), "[]");
  EXPECT_TRUE(dir.temporaries().empty());
}

TEST(ProjectRecords, BadTargetsAndPathsFailWithoutFiles) {
  ScratchDir dir;
  const std::vector<UnmatchedFile> rows = {{"/a", "r"}};
  // The extension must be exactly .json in lower case and come last. A file named just .json has
  // no extension by the rules of std::filesystem, and unmatched.json.bak ends in .bak.
  for (const char* name : {"unmatched.JSON", "unmatched", ".json", "unmatched.json.bak"}) {
    const auto written = write_unmatched_file_records(platform::Location::outside(dir.path() / name), rows);
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error().message(),
              "invalid configuration: project records must be JSON metadata or native binary results")
        << name;
  }
  // The byte 0xFF cannot occur in UTF-8. The target's name is valid this time, so the failure
  // comes from the row itself.
  const std::vector<UnmatchedFile> bad = {{"/data/bad\xFF.txt", "r"}};
  const auto written = write_unmatched_file_records(platform::Location::outside(dir.path() / "unmatched.json"), bad);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "serialization error: path contains invalid UTF-8 characters");
  // Covers all five attempts, since they share one scratch directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ProjectRecords, ClusterAssignmentsRunTheAdapterCallingOrder) {
  ScratchDir dir;
  const std::vector<core::ClusterAssignment> rows = {{"g1", "c1"}, {"g2", "c1"}};
  const auto target = dir.path() / "inputs/clusters.json";
  {
    RecordingOperation operation;
    ASSERT_TRUE(write_cluster_assignment_records(operation, platform::Location::outside(target), rows));
    EXPECT_EQ(dir.read("inputs/clusters.json"), R"([{"gene":"g1","cluster":"c1"},{"gene":"g2","cluster":"c1"}])");
    // Adapter calls and progress events are kept in separate lists, so the order within each is
    // checked, but not how the two interleave.
    EXPECT_EQ(operation.lines, (std::vector<std::string>{"adapter compare", "adapter finished"}));
    EXPECT_EQ(operation.sink.lines(), (std::vector<std::string>{"Started write_cache ?", "Finished write_cache ?"}));
  }
  {
    // Cancelled before the start: nothing is written, no adapter made.
    RecordingOperation operation;
    operation.cancel.raise();
    const auto written = write_cluster_assignment_records(operation, platform::Location::outside(dir.path() / "other.json"), rows);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(operation.lines, (std::vector<std::string>{"cancelling"}));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "other.json"));
  }
  {
    // The adapter's error wins over the write's success; the file is in place all the same.
    RecordingOperation operation;
    // Set before the call so that the fake operation has the error ready when the adapter is used.
    operation.adapter_error = CoreError::internal_invariant("adapter failed");
    const auto written = write_cluster_assignment_records(operation, platform::Location::outside(target), rows);
    ASSERT_FALSE(written);
    // The expected text comes from the same factory, so the test does not depend on any prefix it
    // adds.
    EXPECT_EQ(written.error().message(), CoreError::internal_invariant("adapter failed").message());
  }
  EXPECT_TRUE(dir.temporaries().empty());
}

}  // namespace
}  // namespace project_records_test
}  // namespace tarvix::project
