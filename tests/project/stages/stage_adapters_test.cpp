/*
 * Runs the progress-reporting wrappers for quality control, z audit, reproducibility, cluster rows
 * and the gene map against scratch files. Each test builds a RunningOperation, passes its stage to
 * a wrapper, then checks the returned value or written file together with the phases the operation
 * recorded as "stage step" strings. Refusals are checked by exact message, and some also by what
 * must not have happened, such as a later step being reported or an old file being overwritten.
 */
#include "project/stages/stage_adapters.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sha256.hpp"
#include "tests/core/qc/qc_fixtures.hpp"
#include "tests/project/stages/stage_test_support.hpp"

namespace tarvix::project {
namespace stage_adapters_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::ScratchDir;
using testing_support::RunningOperation;
using namespace tarvix::testing;

// Three replicates of condition "c" and a lone plate of condition "solo".
core::NormalizedDataset screen() {
  // The replicates of "c" differ only in the last part of the plate key, which gives the
  // reproducibility test pairs to match.
  return normalized({row_plate(plate_key("c", "s1", "b1", "1"), {1, 2, 3}),
                     row_plate(plate_key("c", "s1", "b1", "2"), {2, 3, 5}),
                     row_plate(plate_key("c", "s1", "b1", "3"), {3, 5, 4}),
                     row_plate(plate_key("solo", "s1", "b1", "1"), {4, 6, 8})});
}

TEST(StageAdapters, OriginalQcHashesTheDatasetFileAndReportsUnderNormalize) {
  ScratchDir scratch;
  RunningOperation operation(scratch);
  const auto dataset_path = scratch.write("artifacts/original-normalized.tarvix", "dataset bytes");
  const core::NormalizedDataset dataset = screen();
  const core::QcComponentConfig components{true, true, true, true};
  const auto result = compute_original_qc_with_progress(*operation.stage, platform::Location::outside(dataset_path), nullptr, dataset,
                                                        z_config(scientific_v1), plate_config(scientific_v1), components);
  ASSERT_TRUE(result) << result.error().message();
  // The direct run gets the digest of the same bytes the file holds, so equality shows that the
  // wrapper hashed the file's content and otherwise left the result unchanged.
  const auto direct = core::run_qc_components(dataset, z_config(scientific_v1), plate_config(scientific_v1), components,
                                              platform::sha256_hex("dataset bytes"), {});
  EXPECT_EQ(*result, *direct);
  const auto phases = operation.phases();
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "normalize hash_file");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  for (const auto& phase : phases) EXPECT_EQ(phase.rfind("normalize ", 0), 0u) << phase;

  // A request written before the member starts: nothing runs and no step is reported.
  ScratchDir cancelled_scratch;
  RunningOperation cancelled(cancelled_scratch);
  cancelled.request_cancellation();
  // The dataset file from the first scratch folder still exists, so the refusal comes from the
  // cancellation and not from a missing input.
  const auto refused = compute_original_qc_with_progress(*cancelled.stage, platform::Location::outside(dataset_path), nullptr, dataset,
                                                         z_config(scientific_v1), plate_config(scientific_v1),
                                                         components);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "operation cancelled");
  EXPECT_EQ(cancelled.phases(), std::vector<std::string>{"- cancelling"});
}

// The digest the dataset's writer took serves as the source hash, reported as the same step, while the
// file is still the one written; once it changed, the file is hashed.
TEST(StageAdapters, OriginalQcTakesTheWritersDigestOfAnUnchangedDataset) {
  ScratchDir scratch;
  const auto dataset_path = scratch.write("artifacts/original-normalized.tarvix", "dataset bytes");
  // 64 letters w cannot be a real hex digest, so seeing them in the result proves that the noted
  // digest was used.
  const WrittenOutputDigest written = note_written_output(platform::Location::outside(dataset_path), std::string(64, 'w'));
  const core::QcComponentConfig components{true, false, false, false};
  const auto source_of = [&](const fs::path& path) {
    RunningOperation operation(scratch);
    const auto result = compute_original_qc_with_progress(*operation.stage, platform::Location::outside(path), &written, screen(),
                                                          z_config(scientific_v1), plate_config(scientific_v1),
                                                          components);
    // An ASSERT macro returns void and cannot be used in a lambda that returns a string. A failed
    // run therefore falls through to the empty string below, which matches none of the expected
    // hashes.
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_EQ(operation.phases().front(), "normalize hash_file");
    return result ? result->source_hash : std::string();
  };
  // Were the file read, the fake digest would not show.
  EXPECT_EQ(source_of(dataset_path), std::string(64, 'w'));
  // Another file is never taken for the one noted.
  const auto other = scratch.write("artifacts/other.tarvix", "other bytes");
  // The digest noted for the first file is still passed in here, so the path must take part in the
  // decision.
  EXPECT_EQ(source_of(other), platform::sha256_hex("other bytes"));
  scratch.write("artifacts/original-normalized.tarvix", "changed bytes");
  // "changed bytes" is as long as "dataset bytes", 13 characters, so size cannot reveal the
  // rewrite. Moving the time on by five seconds makes the change visible even where file times are
  // coarse.
  fs::last_write_time(dataset_path, fs::last_write_time(dataset_path) + std::chrono::seconds(5));
  EXPECT_EQ(source_of(dataset_path), platform::sha256_hex("changed bytes"));
}

TEST(StageAdapters, TheZAuditRefusesAnExistingFileUnlessReplacing) {
  ScratchDir scratch;
  RunningOperation operation(scratch);
  const auto audit = compute_z_audit_with_progress(*operation.stage, screen(), z_config(scientific_v1));
  ASSERT_TRUE(audit) << audit.error().message();
  const auto target = scratch.write("out/audit.json", "old");
  const auto refused =
      write_z_audit_with_progress(*operation.stage, platform::Location::outside(target), target, *audit, false, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "I/O error at " + target.string() + ": output exists");
  // The refusal must leave the earlier content untouched.
  EXPECT_EQ(scratch.read("out/audit.json"), "old");

  ASSERT_TRUE(
      write_z_audit_with_progress(*operation.stage, platform::Location::outside(target), target, *audit, true, nullptr));
  EXPECT_EQ(scratch.read("out/audit.json").rfind("{\"observations\":[", 0), 0u);
  EXPECT_EQ(operation.phases().back(), "normalize write_cache");
  // Covers both calls: neither the refused write nor the replacing one may leave a temporary file
  // behind.
  EXPECT_TRUE(scratch.temporaries().empty());
}

TEST(StageAdapters, ReproducibilityNeedsMatchedPairsInBothBranchesBeforeTheScientificStatistics) {
  ScratchDir scratch;
  RunningOperation operation(scratch);
  ProjectConfig config;
  config.reproducibility_seed = 5;
  // A single plate has no partner, so this branch yields no pairs although screen() does. One
  // branch without pairs is enough to refuse the whole computation.
  const core::NormalizedDataset curated = normalized({row_plate(plate_key("c", "s1", "b1", "1"), {1, 2, 3})});
  const auto refused = compute_reproducibility_with_progress(*operation.stage, screen(), curated, config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "insufficient data: no reproducibility replicate pairs were matched");
  // The refusal has to come before the scientific step is even announced.
  for (const auto& phase : operation.phases()) EXPECT_NE(phase, "thresholds scientific_reproducibility");

  const auto both = compute_reproducibility_with_progress(*operation.stage, screen(), screen(), config);
  ASSERT_TRUE(both) << both.error().message();
  // With the same data on both sides, before and after can differ only if the branches are
  // computed differently, for example with unequal seeds.
  EXPECT_EQ(both->before, both->after);
  EXPECT_EQ(both->before.seed, 5u);
  EXPECT_EQ(both->scientific_before, both->scientific_after);
}

// Headers match after trimming and without regard to case, while gene names keep their case: " g1
// " becomes g1 and stays distinct from G1. Of two gene columns the first is used, so the row a,b,C
// gives gene a. Duplicates are found after trimming, and a JSON row lacking the cluster key fails
// like a blank cell.
TEST(StageAdapters, ClusterRowsAreTrimmedCheckedAndKeptInTableOrder) {
  const struct {
    const char* table;
    // Compared only when error is empty; a failing row makes no claim about what was collected
    // before the failure.
    std::vector<core::ClusterAssignment> assignments;
    std::string error;
    // The JSON case overrides this name, so that its file carries the matching extension.
    const char* name = "clusters.csv";
  } cases[] = {
      {" Gene ,x,CLUSTER\n g1 ,1, A \nG1,2,B\n", {{"g1", "A"}, {"G1", "B"}}, ""},
      {"gene,gene,cluster\na,b,C\n", {{"a", "C"}}, ""},
      {"gene,cluster\n", {}, ""},
      {"gene,cluster\ng1,A\n g1 ,B\n", {}, "schema error: duplicate cluster assignment for gene g1"},
      {"gene,cluster\ng1, \n", {}, "schema error: cluster gene and cluster values must be nonempty"},
      {R"([{"gene":"g1","cluster":"A"},{"gene":"g2"}])", {},
       "schema error: cluster gene and cluster values must be nonempty", "clusters.json"},
      {"name,cluster\ng1,A\n", {}, "schema error: cluster assignments require a gene column"},
      {"gene,group\ng1,A\n", {}, "schema error: cluster assignments require a cluster column"},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    RunningOperation operation(scratch);
    const auto path = scratch.write(c.name, c.table);
    auto table = core::open_table_rows(platform::Location::outside(path.string()));
    ASSERT_TRUE(table) << c.table;
    // The caller owns both containers and the wrapper fills them, so each case starts with empty
    // ones; names left over from another table would count as duplicates.
    std::set<std::string> seen;
    std::vector<core::ClusterAssignment> assignments;
    const auto columns = find_cluster_columns(table->header());
    // A header without the needed columns fails here, before any row is read.
    Result<void> result =
        columns ? collect_cluster_assignments_with_progress(*operation.stage, *table, path, *columns, seen, assignments)
                : Result<void>(std::unexpected(columns.error()));
    EXPECT_EQ(result ? "" : result.error().message(), c.error) << c.table;
    if (c.error.empty()) {
      EXPECT_EQ(assignments, c.assignments) << c.table;
      // This holds for the table with a header and no rows as well, so the phase is reported even
      // when there is nothing to collect.
      EXPECT_EQ(operation.phases().front(), "compare read_map_rows");
    }
  }
}

// The file already exists and the call takes no replace flag, unlike the z audit writer.
TEST(StageAdapters, TheGeneMapIsAlwaysReplacedUnderStageScore) {
  ScratchDir scratch;
  RunningOperation operation(scratch);
  const auto path = scratch.write("inputs/gene-map.json", "[]\n");
  // The second entry has no gene, which must be written as a JSON null and not as an empty string
  // or a missing key.
  const core::GeneMapEntry rows[] = {{"P1", 1, 2, "geneA", core::GenePositionKind::gene},
                                     {"P1", 1, 3, std::nullopt, core::GenePositionKind::empty}};
  ASSERT_TRUE(write_gene_map_table_with_progress(*operation.stage, platform::Location::outside(path), rows));
  EXPECT_EQ(scratch.read("inputs/gene-map.json"),
            R"([{"source_plate":"P1","row":1,"column":2,"gene":"geneA","kind":"gene"},)"
            R"({"source_plate":"P1","row":1,"column":3,"gene":null,"kind":"empty"}])");
  for (const auto& phase : operation.phases()) EXPECT_EQ(phase.rfind("score ", 0), 0u) << phase;
}

}  // namespace
}  // namespace stage_adapters_test
}  // namespace tarvix::project
