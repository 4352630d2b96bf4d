/*
 * Runs the compare stage on freshly scored projects and checks the tables, metadata, messages and
 * manifest it leaves, or that a refusal leaves none. A test adjusts the fixture's config first,
 * then commit_scores puts that config, both score branches and the cluster table on disk, and
 * compare runs the stage from the folder alone. Changes to the config after commit_scores
 * therefore do not reach the stage. Results are read back either as raw bytes, for identity
 * between runs, or as text rows, for their content.
 */
#include "project/stages/compare_stage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/native/table_rows.hpp"
#include "core/tables/comparison_summary_rows.hpp"
#include "platform/sha256.hpp"
#include "project/persistence/stage_states.hpp"
#include "project/persistence/stage_currency.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/project/stages/scored_project.hpp"
#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace compare_stage_test {
namespace {

namespace fs = std::filesystem;
using testing_support::cluster_json;
using testing_support::RunningOperation;
using testing_support::test_gene_profiles;

// The order matters: it is compared as it stands with the outputs of the manifest, the original
// branch first, then the curated one, then the combined summary.
const std::vector<std::string> kOutputs = {
    "comparison/original-pairs.tarvixt",   "comparison/original-roc.tarvixt", "comparison/original-summary.tarvixt",
    "comparison/original-metadata.json",   "comparison/curated-pairs.tarvixt", "comparison/curated-roc.tarvixt",
    "comparison/curated-summary.tarvixt",  "comparison/curated-metadata.json", "comparison/summary.tarvixt"};

// Binary mode keeps line ends untouched, so comparisons cover the exact bytes. A file that cannot
// be opened gives an empty string.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Outputs that do not exist are left out instead of being entered as empty, so the size of the map
// tells how many were written.
std::map<std::string, std::string> read_outputs(const fs::path& root) {
  std::map<std::string, std::string> bytes;
  for (const std::string& output : kOutputs)
    if (fs::exists(root / output)) bytes[output] = read_bytes(root / output);
  return bytes;
}

// The header, then every row, each as its text cells joined by "|".
std::vector<std::string> table_lines(const fs::path& path) {
  auto table = core::open_table_rows(platform::Location::outside(path.string()));
  EXPECT_TRUE(table) << path;
  if (!table) return {};
  std::vector<std::string> lines;
  // A separator goes in front of each cell once the line has text, so a row whose last cell is
  // empty ends in "|". The count of null cosines relies on that.
  const auto join = [](const std::vector<std::string>& cells) {
    std::string line;
    for (const std::string& cell : cells) line += (line.empty() ? "" : "|") + cell;
    return line;
  };
  lines.push_back(join(table->header()));
  // An empty row value marks the end of the table. A read error also ends the loop, but is
  // recorded as a failure first.
  while (true) {
    auto row = core::next_table_text_row(*table);
    EXPECT_TRUE(row);
    if (!row || !*row) break;
    lines.push_back(join(**row));
  }
  return lines;
}

// Genes a and b share cluster X, c, d and e cluster Y; curation dropped e, and g has no scores at all.
class CompareStage : public ::testing::Test {
 protected:
  // Nothing is written yet, so a test can still change the profile or the comparison mode before
  // commit_scores stores the config.
  void SetUp() override {
    root = scratch.path() / "project";
    config = testing_support::project_of(core::AnalysisProfile::scientific_v1);
    config.comparison.seed = 42;
  }

  // Gene e has no curated profile, which makes it an extra assignment in that branch. Gene g has a
  // profile without values in both branches, so it is not reported as extra.
  void commit_scores() {
    const auto original = test_gene_profiles({{"a", {1.0, 2.0, 3.0}},
                                              {"b", {1.1, 2.1, 2.9}},
                                              {"c", {-1.0, 0.5, 2.0}},
                                              {"d", {-1.2, 0.4, 2.2}},
                                              {"e", {3.0, -1.0, 0.5}},
                                              {"g", {std::nullopt, std::nullopt, std::nullopt}}});
    const auto curated = test_gene_profiles({{"a", {1.0, 2.0, 3.0}},
                                             {"b", {0.9, 2.2, 3.1}},
                                             {"c", {-1.0, 0.5, 2.0}},
                                             {"d", {-0.8, 0.7, 1.9}},
                                             {"g", {std::nullopt, std::nullopt, std::nullopt}}});
    testing_support::commit_scored_project(root, config, original, curated);
    clusters = cluster_json({{"a", "X"}, {"b", "X"}, {"c", "Y"}, {"d", "Y"}, {"e", "Y"}, {"g", "Y"}});
    // The text stays in the fixture as well, because the expected input hash and the metadata's
    // cluster_map_hash are computed from it.
    testing_support::write_project_file(root, "inputs/clusters.json", clusters);
  }

  struct Outcome {
    Result<void> result;
    std::vector<std::string> phases;
    std::vector<std::string> messages;  // "{severity}: {text}"
  };
  Outcome compare(bool replace) {
    RunningOperation operation(scratch, root);
    // Braced initializers are evaluated from left to right, so the phases are read only after the
    // stage has run. Assigning the members in another order could record an empty list.
    Outcome outcome{
        run_compare_stage(tarvix::testing::opened_root(root), replace, operation.context), operation.phases(), {}};
    // Only events of the message phase are kept, in the order they were sent. Any severity other
    // than warning is shown as info.
    for (const auto& event : operation.events())
      if (event.phase == "message")
        outcome.messages.push_back(std::string(event.severity == EventSeverity::warning ? "warning" : "info") + ": " +
                                   event.message);
    return outcome;
  }

  tarvix::testing::ScratchDir scratch;
  fs::path root;
  ProjectConfig config;
  std::string clusters;
};

TEST_F(CompareStage, WritesBothBranchesTheCombinedSummaryAndCommitsNineOutputs) {
  commit_scores();
  const Outcome outcome = compare(false);
  ASSERT_TRUE(outcome.result) << outcome.result.error().message();

  const auto loaded = load_stage_manifest(tarvix::testing::opened_root(root), ProjectStage::compare);
  // Both checks are needed: the load can fail, and it can succeed and find no manifest.
  ASSERT_TRUE(loaded && *loaded);
  const StageManifest& manifest = (*loaded)->manifest;
  std::vector<std::string> outputs;
  for (const auto& [path, hash] : manifest.outputs) outputs.push_back(path);
  EXPECT_EQ(outputs, kOutputs);
  // The cluster table comes last of the three inputs, recorded with the hash of the very text
  // commit_scores wrote.
  ASSERT_EQ(manifest.inputs.size(), 3u);
  EXPECT_EQ(manifest.inputs[2], (RecordedFile{"inputs/clusters.json", platform::sha256_hex(clusters)}));
  EXPECT_EQ(manifest.random_seed, 42u);

  // Only the curated branch lacks a profile for an assigned gene; the closing message counts both.
  const std::string summary = (fs::canonical(root) / "comparison/summary.tarvixt").string();
  // The original branch has a profile for all assigned genes, so it sends no coverage warning, and
  // only the curated one and the closing line remain.
  ASSERT_EQ(outcome.messages.size(), 2u);
  EXPECT_EQ(outcome.messages[0], "warning: curated cluster coverage: 1 ignored extra assignments, 0 unassigned profile genes");
  EXPECT_EQ(outcome.messages[1], "info: comparison complete: " + summary + " (" +
                                     std::to_string(manifest.diagnostic_count) + " diagnostics, " +
                                     std::to_string(manifest.warning_count) + " warnings, " +
                                     std::to_string(manifest.dropped_observation_count) + " undefined pairs)");
  // The second search starts at the curated phase, so a message sent before that branch was
  // announced does not count.
  const auto announced = std::find(outcome.phases.begin(), outcome.phases.end(), "compare compare_curated");
  ASSERT_NE(announced, outcome.phases.end());
  EXPECT_NE(std::find(announced, outcome.phases.end(), "compare message"), outcome.phases.end());

  // Every null cosine of the two pairs tables is one undefined pair of the manifest.
  std::uint64_t null_cosines = 0;
  for (const char* pairs : {"comparison/original-pairs.tarvixt", "comparison/curated-pairs.tarvixt"}) {
    const auto lines = table_lines(root / pairs);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "first|second|same_cluster|cosine");
    // The cosine is the last column, so a row with a null one ends in the separator. The header
    // ends in "cosine" and adds nothing to the count.
    for (const std::string& line : lines) null_cosines += line.ends_with("|") ? 1 : 0;
  }
  EXPECT_EQ(null_cosines, manifest.dropped_observation_count);
  EXPECT_EQ(table_lines(root / "comparison/original-roc.tarvixt").at(0),
            "threshold|true_positive|false_positive|true_negative|false_negative|tpr|fpr");

  std::vector<core::ComparisonSummaryRow> rows;
  ASSERT_TRUE(core::read_comparison_summary_rows(platform::Location::outside((root / "comparison/summary.tarvixt").string()), rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].branch, "original");
  // The original branch is the baseline of the difference, so its own delta stays empty.
  EXPECT_EQ(rows[0].delta_auc, std::nullopt);
  EXPECT_EQ(rows[1].branch, "curated");
  ASSERT_TRUE(rows[0].auc && rows[1].auc && rows[1].delta_auc);
  // The comparison is exact, without a tolerance: the stored delta has to equal the curated AUC
  // minus the original one after the trip through the file.
  EXPECT_EQ(*rows[1].delta_auc, *rows[1].auc - *rows[0].auc);
  const auto combined = table_lines(root / "comparison/summary.tarvixt");
  EXPECT_EQ(combined.at(0), "branch|auc|positive_count|negative_count|seed|delta_auc");
  for (const char* branch : {"original", "curated"}) {
    const auto one = table_lines(root / (std::string("comparison/") + branch + "-summary.tarvixt"));
    // Two lines are the header and the branch's single row. The per-branch tables lack the
    // delta_auc column, because a difference needs both branches.
    ASSERT_EQ(one.size(), 2u) << branch;
    EXPECT_EQ(one[0], "branch|auc|positive_count|negative_count|seed");
    EXPECT_TRUE(one[1].starts_with(std::string(branch) + "|")) << one[1];
    EXPECT_TRUE(one[1].ends_with("|42")) << one[1];
  }

  // The whole text is compared, so key order and the absence of spaces are fixed as well. Gene e
  // is listed as ignored, and the seed is the 42 set in SetUp.
  EXPECT_EQ(read_bytes(root / "comparison/curated-metadata.json"),
            "{\"cluster_map_hash\":\"" + platform::sha256_hex(clusters) +
                "\",\"comparison_mode\":\"averaged\",\"diagnostics\":[],\"effective_configuration\":"
                "{\"minimum_overlap\":2,\"profile\":\"scientific_v1\",\"seed\":42,\"unique_score_thresholds\":false},"
                "\"ignored_extra_genes\":[\"e\"],\"unassigned_profile_genes\":[]}");

  // The states are evaluated with the config the stage ran under, so what was just committed must
  // count as current.
  const auto states = evaluate_stage_states(tarvix::testing::opened_root(root), config, true);
  ASSERT_TRUE(states) << states.error().message();
  EXPECT_EQ(states->back().state, StageState::complete);
}

// The warnings the summary counts are shown before it: here the historical pair balancing's, one per
// branch.
TEST_F(CompareStage, ShowsTheWarningsItCountsBeforeItsSummary) {
  // The config is replaced as a whole, which drops the seed from SetUp, so it is set again. Both
  // must happen before commit_scores.
  config = testing_support::project_of(core::AnalysisProfile::quorvane_compatible_v1);
  config.comparison.seed = 42;
  commit_scores();
  const Outcome outcome = compare(false);
  ASSERT_TRUE(outcome.result) << outcome.result.error().message();
  const auto loaded = load_stage_manifest(tarvix::testing::opened_root(root), ProjectStage::compare);
  ASSERT_TRUE(loaded && *loaded);
  // The coverage warning is not part of this count, which covers only the two about pair
  // balancing.
  EXPECT_EQ((*loaded)->manifest.warning_count, 2u);
  const std::string balancing =
      "warning: COMPATIBILITY_ORACLE_REQUIRED: pair balancing is deterministic, but Python-stream identity requires "
      "sealed-oracle validation";
  // The four are the coverage warning, one balancing warning for each branch and the closing line,
  // in that order.
  ASSERT_EQ(outcome.messages.size(), 4u) << ::testing::PrintToString(outcome.messages);
  EXPECT_EQ(outcome.messages[1], balancing);
  EXPECT_EQ(outcome.messages[2], balancing);
  EXPECT_TRUE(outcome.messages[3].starts_with("info: comparison complete: ")) << outcome.messages[3];
  EXPECT_NE(outcome.messages[3].find(" 2 warnings, "), std::string::npos) << outcome.messages[3];
}

TEST_F(CompareStage, RerunNeedsForceAndGivesTheSameBytesWithTheSameSeed) {
  commit_scores();
  ASSERT_TRUE(compare(false).result);
  const auto first = read_outputs(root);
  ASSERT_EQ(first.size(), kOutputs.size());
  // The manifest is kept separately because kOutputs does not include it.
  const std::string manifest = read_bytes(root / stage_manifest_path(ProjectStage::compare));

  const Outcome refused = compare(false);
  ASSERT_FALSE(refused.result);
  // The path is that of the first output in the list, so the refusal comes before any other file
  // is replaced.
  EXPECT_EQ(refused.result.error().message(),
            "I/O error at " + (root / "comparison/original-pairs.tarvixt").string() + ": output exists");
  // A refused run must leave outputs and manifest as they were and no temporary file behind.
  EXPECT_EQ(read_outputs(root), first);
  EXPECT_EQ(read_bytes(root / stage_manifest_path(ProjectStage::compare)), manifest);
  EXPECT_TRUE(scratch.temporaries().empty());

  ASSERT_TRUE(compare(true).result);
  // The same scores, clusters and seed must give the same bytes, so pair selection may not depend
  // on anything that varies between runs.
  EXPECT_EQ(read_outputs(root), first);
}

TEST_F(CompareStage, NonAveragedComparesPositionsUnderTheirLabels) {
  // The mode has to be set before commit_scores, since the stage reads it from the stored project
  // file.
  config.comparison_mode = CompareMode::non_averaged;
  commit_scores();
  const Outcome outcome = compare(false);
  ASSERT_TRUE(outcome.result) << outcome.result.error().message();
  const auto pairs = table_lines(root / "comparison/original-pairs.tarvixt");
  // The first line is the header, so more than one line means there is a pair to look at.
  ASSERT_GT(pairs.size(), 1u);
  // Both sides are named by position labels instead of plain gene names. The text stops before the
  // cosine, whose value is left open.
  EXPECT_TRUE(pairs[1].starts_with("position-v1:1:a2:P1:1:1|position-v1:1:b2:P1:2:1|true|")) << pairs[1];
  EXPECT_NE(read_bytes(root / "comparison/original-metadata.json").find("\"comparison_mode\":\"non_averaged\""),
            std::string::npos);
}

TEST_F(CompareStage, RefusalsLeaveNoComparisonAndNoManifest) {
  // With a single cluster there are no pairs across clusters, so the comparison has nothing to
  // tell apart. In the second case gene a is assigned to both X and Y.
  const struct {
    const char* name;
    std::string clusters;
    bool damage_cache;
    std::string message;
  } cases[] = {
      {"one cluster", cluster_json({{"a", "X"}, {"b", "X"}, {"c", "X"}}), false,
       "insufficient data: "},
      {"duplicate gene", cluster_json({{"a", "X"}, {"a", "Y"}}), false,
       "metadata error: duplicate cluster assignment"},
      // The reader's own refusal, not the score stage's currency.
      {"damaged cache", cluster_json({{"a", "X"}, {"b", "X"}, {"c", "Y"}}), true,
       "not a Tarvix profile cache or unsupported profile-cache version; rerun `tarvix big score`"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, so a file from the previous case cannot hide or cause
    // a failure.
    fs::remove_all(root);
    commit_scores();
    // This replaces the valid table commit_scores has just written, so it has to come after that
    // call.
    testing_support::write_project_file(root, "inputs/clusters.json", c.clusters);
    if (c.damage_cache) {
      // One byte of the header changed, size and time kept, so the score stage stays current.
      const fs::path cache = root / "scores/original-profiles.tarvixp";
      // The time is read before the file is rewritten and put back afterwards, since the rewrite
      // would change it.
      const auto time = fs::last_write_time(cache);
      std::string bytes = read_bytes(cache);
      bytes[0] = 'X';
      // The stream is a temporary and closes at the end of this statement. A stream still open
      // here could write later and undo the restored time.
      std::ofstream(cache, std::ios::binary) << bytes;
      fs::last_write_time(cache, time);
    }
    const Outcome outcome = compare(false);
    ASSERT_FALSE(outcome.result) << c.name;
    EXPECT_NE(outcome.result.error().message().find(c.message), std::string::npos)
        << c.name << ": " << outcome.result.error().message();
    // Not even the folder may remain, so a refused comparison looks the same as one that was never
    // run.
    EXPECT_FALSE(fs::exists(root / "comparison")) << c.name;
    EXPECT_FALSE(fs::exists(root / stage_manifest_path(ProjectStage::compare))) << c.name;
  }
}

TEST_F(CompareStage, NeedsACurrentScoreStageAndAClusterTable) {
  // This project has its config and no scores, so the missing stage is reported although there is
  // no cluster table either.
  fs::create_directories(root);
  ASSERT_TRUE(write_project_config_file(tarvix::testing::opened_root(root), config));
  const Outcome unscored = compare(false);
  ASSERT_FALSE(unscored.result);
  EXPECT_EQ(unscored.result.error().message(), "invalid configuration: score stage is missing or stale");

  // The same folder now gets its scores, and removing the table leaves that as the only thing
  // missing.
  commit_scores();
  fs::remove(root / "inputs/clusters.json");
  const Outcome missing = compare(false);
  ASSERT_FALSE(missing.result);
  // The kind and the path are checked instead of the full message, whose system text can differ
  // between platforms.
  EXPECT_EQ(missing.result.error().kind(), ErrorKind::Io);
  EXPECT_NE(missing.result.error().message().find((root / "inputs/clusters.json").string()), std::string::npos);
}

}  // namespace
}  // namespace compare_stage_test
}  // namespace tarvix::project
