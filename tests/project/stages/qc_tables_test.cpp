/*
 * Writes QC results with write_qc_tables into scratch folders and checks the files, their order,
 * their columns and the reported steps. Two tests use a small hand-made result whose absent
 * values, empty tables and disabled components bring out the rules for columns and for earlier
 * files. They read the output back through the table and summary readers, and for the plate rows
 * through the raw CBOR. The last test computes a real result from a generated screen in pools of
 * one and eight threads and compares the files byte by byte.
 */
#include "project/stages/qc_tables.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/native/native_table.hpp"
#include "core/qc_records/qc_result_file.hpp"
#include "platform/cbor.hpp"
#include "platform/io_stream.hpp"
#include "tests/core/qc/qc_fixtures.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/worker_pool.hpp"

namespace tarvix::project {
namespace qc_tables_test {
namespace {

namespace fs = std::filesystem;
using namespace tarvix::testing;
using core::Branch;
using core::ComponentResult;
using core::DisabledComponentReason;

// Both trailing optionals are empty, so this plate's row lacks the keys for them. It has to come
// first in sparse_result(), because the first row decides the table's columns.
core::PlateZSummary unassessed_plate() {
  core::PlateZSummary plate{plate_key("c", "s1", "b1", "1"), 3, 0, 1, 0, 2, std::nullopt, std::nullopt};
  return plate;
}

// Has a percentage and an assessment, and so brings keys that the first plate's row does not have.
// The counts agree with each other: reasons of 3 and 2 make 5 not assessed, and with the 2
// assessed they make the 7 given for the plate.
core::PlateZSummary assessed_plate() {
  core::ZAssessmentSummary assessment;
  assessment.assessed = 2;
  assessment.not_assessed = 5;
  assessment.not_assessed_reasons = {{core::ZNotAssessedReason::no_observed_variation, 3},
                                     {core::ZNotAssessedReason::insufficient_replication, 2}};
  assessment.percent_outliers = 50.0;
  assessment.coverage_percent = 28.5;
  return {plate_key("c", "s1", "b1", "2", "10ug"), 7, 0, 1, 0, 1, 12.5, assessment};
}

// Every component computed: two plates (the first without an assessment or percent normal), no
// replicate, condition or direct variance rows.
core::QcComponentsResult sparse_result() {
  core::QcComponentsResult result;
  result.z_normality = ComponentResult<core::ZNormalitySummary>::computed({{unassessed_plate(), assessed_plate()}, {}});
  // A component computed with no rows is not the same as a disabled one: it still gets its table
  // file, while a disabled one gets none.
  result.plate_mann_whitney = ComponentResult<core::PlateQcResult>::computed({});
  result.condition_mw_variance = ComponentResult<std::vector<core::ConditionMwVarianceSummary>>::computed({});
  result.direct_variance = ComponentResult<std::vector<core::DirectVarianceSummary>>::computed({});
  result.z_configuration = z_config(quorvane);
  result.plate_configuration = plate_config(quorvane);
  result.source_hash = "abc";
  return result;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The head of each row map after the column list.
std::vector<platform::CborHead> row_heads(const std::string& bytes) {
  // The CBOR items start after the table's fixed-size header. The first item is the column list,
  // which is skipped below so that only rows are collected.
  platform::MemorySource source(std::string_view(bytes).substr(core::kNativeTableHeaderSize));
  platform::CborDecoder decoder(source);
  std::vector<platform::CborHead> heads;
  EXPECT_TRUE(decoder.skip_item());
  while (source.remaining() > 0) {
    // pull() reads only the head of a row, and skip() then steps over the rest of that row, so
    // each turn starts at the next row's head. After a failed pull the loop has to stop, since the
    // remaining bytes might not get fewer.
    auto head = decoder.pull();
    EXPECT_TRUE(head);
    if (!head) break;
    heads.push_back(*head);
    EXPECT_TRUE(decoder.skip(*head));
  }
  return heads;
}

// Where the places are, each of which must lie beneath the opened folder it was written in.
std::vector<fs::path> shown_paths(const std::vector<platform::Location>& places) {
  std::vector<fs::path> paths;
  for (const platform::Location& place : places) {
    EXPECT_NE(place.folder(), nullptr) << place.shown();
    paths.push_back(place.shown());
  }
  return paths;
}

// A table that cannot be opened also gives an empty list. The failed expectation has marked the
// test by then, so the check for a table without columns cannot pass by mistake.
std::vector<std::string> columns_of(const fs::path& path) {
  auto table = core::open_native_table(platform::Location::outside(path.string()));
  EXPECT_TRUE(table) << path;
  return table ? table->columns : std::vector<std::string>{};
}

TEST(QcTables, TheOriginalBranchWritesTheResultTablesAndSuggestionsInOrder) {
  ScratchDir scratch;
  const fs::path& root = scratch.path();
  RecordingSink sink;
  const auto result = sparse_result();
  // The first flag asks for the threshold suggestions, and the second, false here, forbids
  // replacing files that exist.
  const auto written = write_qc_tables(tarvix::testing::opened_root(root), Branch::original, result, true, false,
                                       {core::CancelFlag(), &sink});
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(shown_paths(written->written),
            (std::vector<fs::path>{
                root / "qc/original-summary.tarvixb", root / "qc/original-plates.tarvixt",
                root / "qc/original-replicates.tarvixt", root / "qc/original-condition-mw-variance.tarvixt",
                root / "qc/original-direct-variance.tarvixt", root / "qc/threshold-suggestions.tarvixt"}));
  EXPECT_TRUE(written->superseded.empty());
  // Equality covers the whole result, including the absent optionals, both configurations and the
  // source hash, so the summary must lose nothing on the way to disk and back.
  EXPECT_EQ(core::read_qc_result_file(platform::Location::outside(root / "qc/original-summary.tarvixb")), result);

  // The plate table's columns are its first row's keys; the second row, which has others, is an
  // indefinite-length map.
  EXPECT_EQ(columns_of(root / "qc/original-plates.tarvixt"),
            (std::vector<std::string>{"condition", "detail", "source_plate", "batch", "replicate", "expected",
                                      "missing", "smaller", "bigger", "normal"}));
  const auto heads = row_heads(read_bytes(root / "qc/original-plates.tarvixt"));
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].kind, platform::CborHead::Kind::map);
  EXPECT_FALSE(heads[0].indefinite);
  // Ten entries match the ten columns above, five that identify the plate and five counts. The
  // absent percentage and assessment are left out of the row, not written as nulls.
  EXPECT_EQ(heads[0].argument, 10u);
  EXPECT_EQ(heads[1].kind, platform::CborHead::Kind::map);
  EXPECT_TRUE(heads[1].indefinite);

  // Empty tables: the replicate and condition tables still name their columns, the others none.
  EXPECT_EQ(columns_of(root / "qc/original-replicates.tarvixt"),
            (std::vector<std::string>{"condition", "detail", "source_plate", "batch", "replicate", "comparisons",
                                      "mean_p", "mean_u"}));
  EXPECT_EQ(columns_of(root / "qc/original-condition-mw-variance.tarvixt"),
            (std::vector<std::string>{"condition", "detail", "batch", "mean_u_variance", "mean_p_variance"}));
  EXPECT_TRUE(columns_of(root / "qc/original-direct-variance.tarvixt").empty());

  // The summary and the first three tables report their steps; the direct variance table does not.
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{
                              "Started write_cache 0", "Finished write_cache 0", "Started write_table 0/2",
                              "Advanced write_table 2/2", "Finished write_table 2/2", "Started write_table 0/0",
                              "Finished write_table 0/0", "Started write_table 0/0", "Finished write_table 0/0"}));

  // A second run without replacing fails at the summary and writes nothing.
  const auto again = write_qc_tables(tarvix::testing::opened_root(root), Branch::original, result, true, false, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "I/O error at " + (root / "qc/original-summary.tarvixb").string() + ": output exists");
}

TEST(QcTables, ADisabledComponentsEarlierTableIsLeftAndReportedAsSuperseded) {
  ScratchDir scratch;
  const fs::path& root = scratch.path();
  // Only the first of these files can be superseded by a curated run. The second belongs to the
  // original branch and must not be reported, although the curated replicates are disabled too.
  scratch.write("qc/curated-direct-variance.tarvixt", "earlier");
  scratch.write("qc/original-replicates.tarvixt", "other branch");
  auto result = sparse_result();
  result.plate_mann_whitney = ComponentResult<core::PlateQcResult>::disabled(DisabledComponentReason::user_requested);
  result.condition_mw_variance =
      ComponentResult<std::vector<core::ConditionMwVarianceSummary>>::disabled(DisabledComponentReason::user_requested);
  result.direct_variance =
      ComponentResult<std::vector<core::DirectVarianceSummary>>::disabled(DisabledComponentReason::user_requested);
  const auto written = write_qc_tables(tarvix::testing::opened_root(root), Branch::curated, result, false, false, {});
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(shown_paths(written->written),
            (std::vector<fs::path>{root / "qc/curated-summary.tarvixb", root / "qc/curated-plates.tarvixt"}));
  // The condition variance is disabled as well but had no earlier file, so it is not listed. A
  // superseded file is only reported, and its content stays as it was.
  EXPECT_EQ(shown_paths(written->superseded), std::vector<fs::path>{root / "qc/curated-direct-variance.tarvixt"});
  EXPECT_EQ(scratch.read("qc/curated-direct-variance.tarvixt"), "earlier");
  EXPECT_FALSE(fs::exists(root / "qc/threshold-suggestions.tarvixt"));
}

// A screen of 4 conditions x 2 source plates x 3 replicates on 8 x 12 plates, with values spread
// enough for outliers and Mann-Whitney statistics.
core::NormalizedDataset larger_screen() {
  std::vector<core::Plate> plates;
  // The fixed seed gives the same screen on every run. The multiplication below overflows on
  // purpose: unsigned arithmetic wraps modulo 2 to the 64th, which is well defined.
  std::uint64_t state = 12345;
  for (const char* condition : {"a", "b", "c", "d"}) {
    for (const char* source : {"s1", "s2"}) {
      for (const char* replicate : {"1", "2", "3"}) {
        std::vector<std::optional<double>> values;
        for (int i = 0; i < 96; ++i) {
          state = state * 6364136223846793005ULL + 1442695040888963407ULL;
          // The shift keeps the top 24 bits, and dividing by 2 to the 24th brings them into [0,
          // 1), so the values lie in [0.5, 1.5).
          const double value = 0.5 + static_cast<double>(state >> 40) / static_cast<double>(1ULL << 24);
          // Wells 0, 29, 58 and 87 of each plate are missing, so the statistics also have to deal
          // with gaps.
          values.emplace_back(i % 29 == 0 ? std::optional<double>() : std::optional<double>(value));
        }
        plates.push_back(make_plate(plate_key(condition, source, "b1", replicate), 8, 12, std::move(values)));
      }
    }
  }
  return normalized(std::move(plates), scientific_v1);
}

TEST(QcTables, RecordsAreByteIdenticalForOneAndEightThreads) {
  const core::NormalizedDataset dataset = larger_screen();
  const auto run = [&](std::size_t threads, const fs::path& root) {
    // Both the computation and the writing run inside the pool, so a difference in either that
    // depends on the thread count would show up in the files.
    return run_in_pool(threads, [&]() -> Result<QcTablesWritten> {
      const auto qc = core::run_qc_components(dataset, z_config(scientific_v1), plate_config(scientific_v1),
                                              {true, true, true, true}, "hash", {});
      if (!qc) return std::unexpected(qc.error());
      return write_qc_tables(tarvix::testing::opened_root(root), Branch::original, *qc, true, false, {});
    });
  };
  ScratchDir one;
  ScratchDir eight;
  const auto single = run(1, one.path());
  const auto parallel = run(8, eight.path());
  ASSERT_TRUE(single) << single.error().message();
  ASSERT_TRUE(parallel) << parallel.error().message();
  // Six files are the summary, the four component tables and the threshold suggestions. The count
  // keeps the loop below from passing over a shorter list.
  ASSERT_EQ(single->written.size(), 6u);
  for (const platform::Location& place : single->written) {
    ASSERT_NE(place.folder(), nullptr) << place.shown();
    // The path within the opened folder is the same for both runs, so it finds the matching file
    // in the other scratch folder.
    const fs::path& relative = place.path();
    EXPECT_EQ(read_bytes(one.path() / relative), read_bytes(eight.path() / relative)) << relative;
  }
  // Guards against a comparison of tables with next to nothing in them, which would be equal
  // whatever the threads did.
  EXPECT_GT(fs::file_size(one.path() / "qc/original-replicates.tarvixt"), 100u);
}

}  // namespace
}  // namespace qc_tables_test
}  // namespace tarvix::project
