/*
 * Checks how scored positions are written out: as CSV in one go, as CSV streamed while the run is
 * being scored, and as records of the native table. Most tests take sample_run() or
 * repeated_run(), write into a ScratchDir and compare the file's bytes; the streamed tests score
 * grouped_screen() and use the table of the whole run as the reference. Output must not depend on
 * the number of threads. A refused, failed or dropped write must leave an existing file as it was
 * and no temporary behind.
 */
#include "core/score/s_score_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/chacha.hpp"
#include "platform/number_text.hpp"
#include "platform/sha256.hpp"
#include "tests/core/score/score_fixtures.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/worker_pool.hpp"

namespace tarvix::core {
namespace s_score_table_test {
namespace {

using testing::hex;
using testing::ScratchDir;

constexpr SScoreConfig kHistorical{};
constexpr SScoreConfig kScientificV2{.profile = AnalysisProfile::scientific_v2};

// Three rows that exercise every kind of cell: layouts of numbers, quoting, absent values and reasons.
ScoreRun sample_run(const SScoreConfig& config) {
  // The config is stored in the run and does not change the rows, so the same three records can be
  // written with either set of columns.
  ScoreRun run;
  run.config = config;
  // 1e-7 and 1e21 in the next row would tempt a formatter into exponents, and -0.0 must keep its
  // sign. Neither detail nor missing reason is set here.
  run.scores.push_back(PositionScore{.condition = "c1",
                                     .source_plate = "p1",
                                     .coordinate = {1, 2},
                                     .score = 2.0,
                                     .unscaled_score = 1e-7,
                                     .u_exp = -0.0,
                                     .u_cont = 1234.5,
                                     .n_exp = 3,
                                     .n_cont = 2.5,
                                     .observed_experimental_replicates = 2});
  // The comma in the condition and the quotes in the detail force CSV quoting. Score and u_cont
  // are absent and must become empty cells.
  run.scores.push_back(PositionScore{.condition = "a,b",
                                     .detail = "say \"hi\"",
                                     .source_plate = "p1",
                                     .coordinate = {16, 24},
                                     .unscaled_score = 1e21,
                                     .u_exp = 0.1,
                                     .n_exp = 1,
                                     .n_cont = 2.0,
                                     .observed_experimental_replicates = 1,
                                     .missing_reason = ScoreMissingReason::insufficient_experimental_replication});
  // The detail is present but empty, unlike the first row's absent one; in CSV both give the same
  // empty cell. The unscaled score without a score is what a zero interquartile range leaves.
  run.scores.push_back(PositionScore{.condition = "c1",
                                     .detail = "",
                                     .source_plate = "p 2",
                                     .coordinate = {3, 1},
                                     .unscaled_score = -1.25,
                                     .n_exp = 2,
                                     .n_cont = 2.0,
                                     .observed_experimental_replicates = 2,
                                     .missing_reason = ScoreMissingReason::undefined_iqr});
  return run;
}

TEST(SScoreTable, WritesNineColumnsWithoutRequiredReplication) {
  ScratchDir dir;
  const std::string path = (dir.path() / "scores.csv").string();
  ASSERT_TRUE(write_s_score_csv(platform::Location::outside(path), sample_run(kHistorical), false));
  // The records do hold observed counts, u_exp and reasons, but the config decides the columns and
  // this one leaves them out. A space alone, as in "p 2", brings no quotes.
  EXPECT_EQ(dir.read("scores.csv"),
            "condition,detail,source_plate,row,column,score,unscaled_score,n_exp,n_cont\n"
            "c1,,p1,1,2,2,0.0000001,3,2.5\n"
            "\"a,b\",\"say \"\"hi\"\"\",p1,16,24,,1000000000000000000000,1,2\n"
            "c1,,p 2,3,1,,-1.25,2,2\n");
}

TEST(SScoreTable, WritesThirteenColumnsWithRequiredReplication) {
  ScratchDir dir;
  const std::string path = (dir.path() / "scores.csv").string();
  ASSERT_TRUE(write_s_score_csv(platform::Location::outside(path), sample_run(kScientificV2), false));
  // The four extra columns follow the nine, which keep their places. The reason is written as its
  // readable text, and a row without one ends in a comma.
  EXPECT_EQ(dir.read("scores.csv"),
            "condition,detail,source_plate,row,column,score,unscaled_score,n_exp,n_cont,"
            "observed_experimental_replicates,u_exp,u_cont,missing_reason\n"
            "c1,,p1,1,2,2,0.0000001,3,2.5,2,-0,1234.5,\n"
            "\"a,b\",\"say \"\"hi\"\"\",p1,16,24,,1000000000000000000000,1,2,1,0.1,,Insufficient experimental replication\n"
            "c1,,p 2,3,1,,-1.25,2,2,2,,,S-score IQR is zero or undefined\n");
}

TEST(SScoreTable, ColumnsFollowTheEffectiveMinimumReplication) {
  const struct {
    AnalysisProfile profile;
    // An absent minimum takes the profile's own. An explicit one wins over the profile: 2 extends
    // the historical table, and 1 takes the extra columns away from scientific_v2.
    std::optional<std::uint64_t> minimum;
    bool extended;
  } cases[] = {
      {AnalysisProfile::quorvane_compatible_v1, std::nullopt, false},
      {AnalysisProfile::scientific_v1, std::nullopt, false},
      {AnalysisProfile::scientific_v2, std::nullopt, true},
      {AnalysisProfile::quorvane_compatible_v1, 2, true},
      {AnalysisProfile::scientific_v2, 1, false},
  };
  for (const auto& c : cases) {
    const SScoreConfig config{.minimum_experimental_replicates = c.minimum, .profile = c.profile};
    EXPECT_EQ(s_score_table_has_extended_columns(config), c.extended) << static_cast<int>(c.profile);
  }
}

TEST(SScoreTable, RunWithoutScoresGivesTheHeaderOnly) {
  ScratchDir dir;
  ScoreRun run;
  // Neither "deep" nor "er" exists beforehand, so this also shows that the writer creates the
  // missing parent directories.
  ASSERT_TRUE(write_s_score_csv(platform::Location::outside((dir.path() / "deep/er/scores.csv").string()), run, false));
  EXPECT_EQ(dir.read("deep/er/scores.csv"), "condition,detail,source_plate,row,column,score,unscaled_score,n_exp,n_cont\n");
}

TEST(SScoreTable, ExistingFileIsKeptUnlessReplaced) {
  ScratchDir dir;
  const std::string path = dir.write("scores.csv", "old table").string();
  // The last argument allows replacing. With false, the write fails with the path in its message
  // and the old content stays.
  const auto refused = write_s_score_csv(platform::Location::outside(path), sample_run(kHistorical), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "I/O error at " + path + ": output exists");
  EXPECT_EQ(dir.read("scores.csv"), "old table");

  // An empty run is written over the old table, so any remainder of "old table" would show after
  // the header.
  ASSERT_TRUE(write_s_score_csv(platform::Location::outside(path), ScoreRun{}, true));
  EXPECT_EQ(dir.read("scores.csv"), "condition,detail,source_plate,row,column,score,unscaled_score,n_exp,n_cont\n");
  EXPECT_TRUE(dir.temporaries().empty());
}

TEST(SScoreTable, DirectoryThatCannotBeMadeFailsAtTheDirectory) {
  ScratchDir dir;
  // A plain file stands where the parent directory would have to be, so creating the directory
  // fails.
  const std::string blocker = dir.write("blocker", "a file").string();
  const auto failed = write_s_score_csv(platform::Location::outside(blocker + "/scores.csv"), ScoreRun{}, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  // The error carries the path of the directory, not that of the table, since the directory is the
  // step that failed.
  EXPECT_EQ(failed.error().path(), blocker);
  EXPECT_TRUE(dir.temporaries().empty());
}

// Keeps the fields of one row as "key=value" texts.
class FieldLog final : public TableFieldSink {
 public:
  std::vector<std::string> fields;
  void text(std::string_view key, std::string_view value) override { add(key, "\"" + std::string(value) + "\""); }
  void unsigned_integer(std::string_view key, std::uint64_t value) override { add(key, std::to_string(value)); }
  void signed_integer(std::string_view key, std::int64_t value) override { add(key, std::to_string(value)); }
  // Using the positional number text lets expected values read as they do in the CSV, such as
  // 0.0000001 for 1e-7.
  void floating(std::string_view key, double value) override { add(key, positional_number_text(value)); }
  void boolean(std::string_view key, bool value) override { add(key, value ? "true" : "false"); }
  void null(std::string_view key) override { add(key, "null"); }
  void path(std::string_view key, std::string_view bytes) override { add(key, std::string(bytes)); }

 private:
  void add(std::string_view key, const std::string& value) { fields.push_back(std::string(key) + "=" + value); }
};

std::vector<std::string> row_fields(const PositionScore& score) {
  FieldLog log;
  write_table_fields(log, score);
  return log.fields;
}

TEST(SScoreTable, NativeRowsCarryCountAndReasonOnlyWithAnObservedCount) {
  const ScoreRun run = sample_run(kScientificV2);
  // A native row names its fields and writes absent ones as null. It carries u_exp and u_cont
  // whatever the profile, and the reason by name instead of text.
  EXPECT_EQ(row_fields(run.scores[0]),
            (std::vector<std::string>{"condition=\"c1\"", "detail=null", "source_plate=\"p1\"", "row=1", "column=2",
                                      "score=2", "unscaled_score=0.0000001", "u_exp=-0",
                                      "u_cont=1234.5", "n_exp=3", "n_cont=2.5",
                                      "observed_experimental_replicates=2", "missing_reason=null"}));
  const auto with_reason = row_fields(run.scores[1]);
  EXPECT_EQ(with_reason[1], "detail=\"say \"hi\"\"");
  EXPECT_EQ(with_reason[5], "score=null");
  EXPECT_EQ(with_reason.back(), "missing_reason=\"insufficient_experimental_replication\"");
  EXPECT_EQ(row_fields(run.scores[2]).back(), "missing_reason=\"undefined_iqr\"");

  PositionScore historical = run.scores[0];
  // Clearing the observed count drops both that field and missing_reason, so 13 fields become 11.
  // The row itself decides here, as write_table_fields gets no config.
  historical.observed_experimental_replicates.reset();
  EXPECT_EQ(row_fields(historical).size(), 11u);
}

TEST(SScoreTable, NativeTableEncodesTheTwoCells) {
  ScratchDir dir;
  const ScoreRun run = sample_run(kScientificV2);
  const std::string path = (dir.path() / "scores.tarvixt").string();
  ASSERT_TRUE(write_table_records(platform::Location::outside(path), std::span<const PositionScore>(run.scores), false));
  // The file is binary, so it is compared as hex, where each byte is two digits.
  const std::string bytes = hex(dir.read("scores.tarvixt"));
  // "observed_experimental_replicates" 2, "missing_reason" null; then 1 with the reason's name.
  const std::string count_key = "7820" + hex("observed_experimental_replicates");
  // The prefixes are CBOR heads: 78 20 opens a text of 32 bytes, 6e one of 14 and 78 25 one of 37,
  // the lengths of the strings that follow. f6 is null, and small counts such as 02 are a single
  // byte.
  const std::string reason_key = "6e" + hex("missing_reason");
  EXPECT_NE(bytes.find(count_key + "02" + reason_key + "f6"), std::string::npos);
  EXPECT_NE(bytes.find(count_key + "01" + reason_key + "7825" + hex("insufficient_experimental_replication")),
            std::string::npos);
  // Later rows are open-ended maps.
  EXPECT_NE(bytes.find("bf69" + hex("condition")), std::string::npos);
}

// The sample's rows over and over, each a little different.
ScoreRun repeated_run(std::size_t rows) {
  ScoreRun run;
  run.config = kScientificV2;
  const ScoreRun sample = sample_run(kScientificV2);
  for (std::size_t i = 0; i < rows; ++i) {
    PositionScore score = sample.scores[i % 3];
    // Rows run from 1 to 1000 and start again, which keeps them within 16 bits for any table size.
    score.coordinate.row = static_cast<std::uint16_t>(i % 1000 + 1);
    // Eighths are exact in binary, so each value has a short exact text and, growing with i, shows
    // where a row belongs.
    score.unscaled_score = static_cast<double>(i) / 8.0;
    run.scores.push_back(std::move(score));
  }
  return run;
}

// Rows are laid out in blocks on the workers: a table of several blocks reads the same on one thread
// and on several, every row in place.
TEST(SScoreTable, LargeTableIsTheSameOnOneThreadAndOnSeveral) {
  // 10,000 rows make two full blocks of 4,096 and a last one of 1,808.
  const ScoreRun run = repeated_run(10'000);
  ScratchDir dir;
  for (const std::size_t threads : {1u, 4u}) {
    const std::string path = (dir.path() / ("scores-" + std::to_string(threads) + ".csv")).string();
    ASSERT_TRUE(testing::run_in_pool(threads, [&] { return write_s_score_csv(platform::Location::outside(path), run, false); }));
  }
  const std::string one = dir.read("scores-1.csv");
  EXPECT_EQ(dir.read("scores-4.csv"), one);
  // No cell holds a line break, so the line count is the header plus one line per row.
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 10'001);
  // The first row of the third block of 4,096 (row 8,192).
  EXPECT_NE(one.find("\nc1,,p 2,193,1,,1024,2,2,2,,,S-score IQR is zero or undefined\n"), std::string::npos);
}

// Rows are laid out in blocks a wave at a time: however they fall into blocks (a short last one) and
// waves, on one thread or several, the file holds the same bytes.
TEST(SScoreTable, WritesTheSameBytesHoweverTheRowsFallIntoBlocks) {
  ScratchDir dir;
  // No rows, less than one block, and 20 full blocks with 17 rows left over.
  for (const std::size_t rows : {std::size_t{0}, std::size_t{3}, std::size_t{20 * 4096 + 17}}) {
    const ScoreRun run = repeated_run(rows);
    const std::string plain = "plain-" + std::to_string(rows) + ".csv";
    // The reference is written without the pool helper; the runs on 1 and 8 threads are then
    // compared with it.
    ASSERT_TRUE(write_s_score_csv(platform::Location::outside((dir.path() / plain).string()), run, false));
    const std::string bytes = dir.read(plain);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), static_cast<std::ptrdiff_t>(rows + 1));
    for (const std::size_t threads : {1u, 8u}) {
      const std::string name = "pooled-" + std::to_string(rows) + "-" + std::to_string(threads) + ".csv";
      const auto written =
          testing::run_in_pool(threads, [&] { return write_s_score_csv(platform::Location::outside((dir.path() / name).string()), run, false); });
      ASSERT_TRUE(written) << written.error().message();
      EXPECT_EQ(dir.read(name), bytes) << rows << " rows, " << threads << " threads";
    }
  }
  EXPECT_TRUE(dir.temporaries().empty());
}

// Thirty score groups (five conditions, one with a detail, six source plates) on plates of 8 x 12,
// some values missing.
NormalizedDataset grouped_screen() {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  auto generator = platform::ChaCha20::from_seed(11);
  std::vector<testing::PlateSpec> specs;
  for (int source = 0; source < 6; ++source)
    for (int condition = 0; condition < 5; ++condition)
      for (int replicate = 0; replicate < 3; ++replicate) {
        // Condition, detail and source plate make the group; the batch does not split it. The
        // three replicates therefore stay together, although the third is on batch b2.
        testing::PlateSpec spec{"c" + std::to_string(condition),
                                condition == 4 ? std::optional<std::string>("d") : std::nullopt,
                                "p" + std::to_string(source), replicate < 2 ? "b1" : "b2",
                                "r" + std::to_string(replicate), 8, 12, {}};
        // One draw in twenty leaves a gap. Other values lie from 1.0 + condition x 0.05 to just
        // under one more, so condition 4 spans 1.2 to 2.2. All are positive, which keeps the
        // dataset mean away from zero, where scoring is refused.
        for (int i = 0; i < 96; ++i)
          spec.values.push_back(generator.uniform_index(20) == 0
                                    ? testing::kNone
                                    : 1.0 + condition * 0.05 + static_cast<double>(generator.next_u32()) / 4294967296.0);
        specs.push_back(std::move(spec));
      }
  return testing::make_dataset(specs);
}

// The table written while the run is scored has the bytes, digest and row count of the table of the run
// kept whole, on one thread or several, with either set of columns.
TEST(StreamedScoreTable, WritesTheTableOfTheRunKeptWhole) {
  const NormalizedDataset dataset = grouped_screen();
  ScratchDir dir;
  for (const SScoreConfig& config : {kHistorical, kScientificV2}) {
    // The run kept whole gives the reference for this config: its diagnostics, its row count and,
    // once written, the bytes of the table.
    const auto whole = compute_s_scores_with_fresh_cancellation(dataset, config);
    ASSERT_TRUE(whole) << whole.error().message();
    ASSERT_TRUE(write_s_score_csv(platform::Location::outside((dir.path() / "whole.csv").string()), *whole, true));
    const std::string expected = dir.read("whole.csv");
    for (const std::size_t threads : {1u, 8u}) {
      // The path is the same for each thread count and config, so the table is opened with
      // replacing allowed.
      const std::string path = (dir.path() / "streamed.csv").string();
      const auto digest = testing::run_in_pool(threads, [&]() -> Result<std::string> {
        // The table receives the groups as they are scored, and finish() must come last: it
        // completes the file and returns the digest. The config goes to both table and run, as it
        // settles the columns as well as the scores.
        StreamedScoreTable table(path, config, true);
        const auto streamed = compute_s_scores_handing_on(dataset, config, table);
        if (!streamed) return std::unexpected(streamed.error());
        // The records went to the table, so the returned run holds none, while its diagnostics are
        // still complete.
        EXPECT_TRUE(streamed->scores.empty());
        EXPECT_EQ(streamed->diagnostics, whole->diagnostics);
        EXPECT_EQ(table.row_count(), whole->scores.size());
        return table.finish();
      });
      ASSERT_TRUE(digest) << digest.error().message();
      EXPECT_EQ(dir.read("streamed.csv"), expected) << threads << " threads";
      // The digest must be that of the finished file, header included.
      EXPECT_EQ(*digest, platform::sha256_hex(expected)) << threads << " threads";
    }
  }
  EXPECT_TRUE(dir.temporaries().empty());
}

// An existing table is refused at the end unless replaced, and stays as it was; a table dropped
// unfinished, whether every group came or not (a run that failed), leaves nothing behind.
TEST(StreamedScoreTable, RefusesAnExistingTableAndLeavesNothingWhenDropped) {
  const NormalizedDataset dataset = grouped_screen();
  ScratchDir dir;
  const std::string existing = dir.write("scores.csv", "old table").string();
  {
    // The block ends the table's life before the old file is read again, so the destructor's work
    // is covered too.
    StreamedScoreTable table(existing, kHistorical, false);
    ASSERT_TRUE(compute_s_scores_handing_on(dataset, kHistorical, table));
    // The existing file does not stop the scoring; the refusal comes from finish().
    const auto finished = table.finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message(), "I/O error at " + existing + ": output exists");
  }
  EXPECT_EQ(dir.read("scores.csv"), "old table");

  const std::string fresh = (dir.path() / "fresh.csv").string();
  {
    // Each group arrives but finish() is not called, so the table must not appear under its name.
    StreamedScoreTable table(fresh, kHistorical, false);
    ASSERT_TRUE(compute_s_scores_handing_on(dataset, kHistorical, table));
  }
  {
    StreamedScoreTable table(fresh, kHistorical, false);
    // Three groups are announced and one arrives, as when a run stops part way. Destroying the
    // table in this state must return and discard what it holds.
    table.expect_groups(3);
    table.take_group(2, sample_run(kHistorical).scores);  // the first group never comes
  }
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_TRUE(dir.temporaries().empty());
}

}  // namespace
}  // namespace s_score_table_test
}  // namespace tarvix::core
