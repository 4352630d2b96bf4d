/*
 * Runs read-model queries against real project folders and checks which ones answer, which are
 * refused, and with what message. A fixture method first puts a project into a known state under
 * root, then ask opens that root and runs a single query. Together the tests fix the order of the
 * checks: the snapshot is built first, then parameters are compared with their ranges, then the
 * stages a query reads must be current. The histogram, the stored QC summary and the prepare
 * preview depart from that order and have cases of their own. Stages are made stale by moving a
 * file's time stamp.
 */
#include "project/read_model/read_model_query.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/qc_records/qc_result_file.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/project_identity.hpp"
#include "project/stages/compare_stage.hpp"
#include "project/stages/threshold_stage.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/project/stages/normalized_sample_project.hpp"
#include "tests/project/stages/sample_screen_project.hpp"
#include "tests/project/stages/scored_project.hpp"
#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace read_model_query_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::ScratchDir;

// The normalized sample project with every plate approved, so that prepare, normalize and thresholds
// are current and compare is not. Built once; each test works on a copy.
const fs::path& approved_sample_project() {
  // The lambda below uses scratch, so it must be initialised before root. Being static, it keeps
  // the shared folder on disk until the test program ends.
  static ScratchDir scratch;
  static const fs::path root = [] {
    const fs::path at = scratch.path() / "approved";
    testing_support::NormalizedSampleProject::copy_to(at);
    testing_support::RunningOperation operation(scratch, at);
    const auto approved = run_thresholds_stage(tarvix::testing::opened_root(at), {.approve_all = true}, false, operation.context);
    // ASSERT_TRUE cannot be used here, because it leaves the function with a plain return and this
    // lambda returns a path.
    EXPECT_TRUE(approved) << approved.error().message();
    return at;
  }();
  return root;
}

// Moves the file's modification time on, so that a stage listing it is stale while its bytes stay.
void restamp(const fs::path& path) { fs::last_write_time(path, fs::last_write_time(path) + std::chrono::hours(1)); }

// A query that answers when a refusal was expected yields text such as "answered snapshot", so the
// failed comparison shows what came back and error() is not called on a success.
std::string failure_of(const Result<QueryResult>& result) {
  return result ? "answered " + std::string(query_result_kind_name(*result)) : result.error().message();
}

// The leading colons reach GoogleTest's namespace; a plain testing would find tarvix::testing
// first.
class ReadModelQueryTest : public ::testing::Test {
 protected:
  // The project is opened anew for each query, so files that a test has restamped or removed in
  // between are seen. The restored count stands for the transactions rolled back on opening.
  Result<QueryResult> ask(const ReadModelQuery& query, std::size_t restored = 0) const {
    return run_read_model_query(testing::opened_project(root, restored), query);
  }
  // Writes nothing but the configuration file. The snapshot can then be built, yet no stage has
  // any records, so queries that need a stage are refused as missing or stale.
  void use_fresh_project() {
    root = scratch.path() / "fresh";
    fs::create_directories(root);
    ASSERT_TRUE(write_project_config_file(tarvix::testing::opened_root(root), testing_support::project_of(core::AnalysisProfile::quorvane_compatible_v1)));
  }
  // Leaves normalize current, but thresholds and compare not, because no plate has been approved
  // in this copy.
  void use_normalized_project() {
    root = scratch.path() / "normalized";
    testing_support::NormalizedSampleProject::copy_to(root);
  }
  // Stand-in records up to scoring, small profiles and a committed comparison: every stage current.
  void use_compared_project() {
    root = scratch.path() / "compared";
    // Genes a and b have nearly the same profile, and so do c and d. The clusters below follow
    // that split: of the 6 gene pairs, a-b and c-d share a cluster and the other 4 cross from X to
    // Y, so the comparison has pairs of both kinds.
    const auto profiles = testing_support::test_gene_profiles({{"a", {1.0, 2.0, 3.0}},
                                                               {"b", {1.1, 2.1, 2.9}},
                                                               {"c", {-1.0, 0.5, 2.0}},
                                                               {"d", {-1.2, 0.4, 2.2}}});
    // Both branches receive the same profiles. The scored records and the cluster file must be in
    // place before the compare stage runs, as it works from them.
    testing_support::commit_scored_project(root, testing_support::project_of(core::AnalysisProfile::scientific_v1),
                                           profiles, profiles);
    testing_support::write_project_file(root, "inputs/clusters.json",
                                        testing_support::cluster_json({{"a", "X"}, {"b", "X"}, {"c", "Y"}, {"d", "Y"}}));
    testing_support::RunningOperation operation(scratch, root);
    const auto compared = run_compare_stage(tarvix::testing::opened_root(root), false, operation.context);
    ASSERT_TRUE(compared) << compared.error().message();
  }
  // Works on a copy, so that restamping or deleting files in one test cannot reach the shared
  // project or another test.
  void use_approved_project() {
    root = scratch.path() / "approved";
    testing_support::copy_project_records(approved_sample_project(), root);
  }

  ScratchDir scratch;
  // Empty until one of the use_ methods or the test itself sets it; ask reads it at each call.
  fs::path root;
};

TEST_F(ReadModelQueryTest, StatusCarriesTheRestorationNoteAndCheckDoesNot) {
  use_approved_project();
  // The count of 2 has to reappear in the diagnostic's text.
  const auto status = ask(query::Status{}, 2);
  ASSERT_TRUE(status) << status.error().message();
  const auto& snapshot = std::get<SnapshotAnswer>(*status).snapshot;
  // Fatal on purpose, since the next line indexes the first element.
  ASSERT_EQ(snapshot.diagnostics.size(), 1u);
  EXPECT_EQ(snapshot.diagnostics[0].message,
            "restored 2 abandoned operation transaction(s) to the last committed project state");
  EXPECT_EQ(query_result_kind_name(*status), "snapshot");

  // Shallow and deep checks must both drop the note yet report the same revision and stages as the
  // status query.
  for (const bool deep : {false, true}) {
    const auto check = ask(query::Check{deep}, 2);
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_EQ(query_result_kind_name(*check), "check");
    const auto& checked = std::get<CheckAnswer>(*check).snapshot;
    EXPECT_TRUE(checked.diagnostics.empty());
    EXPECT_EQ(checked.revision, snapshot.revision);
    EXPECT_EQ(checked.stages, snapshot.stages);
  }
}

TEST_F(ReadModelQueryTest, CheckRefusesAStaleStageWithoutASnapshot) {
  use_approved_project();
  restamp(root / "qc/curated-summary.tarvixb");
  EXPECT_EQ(failure_of(ask(query::Check{false})), "invalid configuration: one or more project stages need updating");
  // Staleness alone does not stop a status query: it still answers on the project that the check
  // has just refused.
  EXPECT_TRUE(ask(query::Status{}));
}

// An accepted value passes on to the next step, which on a fresh project is the freshness refusal or
// the artifact lookup.
TEST_F(ReadModelQueryTest, ParametersAreCheckedAgainstInclusiveRanges) {
  use_fresh_project();
  const std::string compare_stale = "invalid configuration: compare stage is missing or stale";
  const std::string thresholds_stale = "invalid configuration: thresholds stage is missing or stale";
  const std::string unknown_artifact = "invalid configuration: unknown project artifact `qc/none.tarvixt`";
  const std::string roc = "invalid configuration: ROC curve point limit must be between 2 and 5000";
  const std::string density = "invalid configuration: reproducibility-density bins must be between 8 and 128";
  const std::string cosine = "invalid configuration: cosine-density points must be between 21 and 501";
  const std::string page = "invalid configuration: artifact page limit must be between 1 and 500";
  // Each range is probed at both ends and one step outside. For the ROC limit, 1 and 5001 are
  // refused by range, while 2 and 5000 get as far as the stale compare stage. A range message
  // therefore also proves that parameters are checked before freshness. The page with revision "x"
  // and offset 7 shows that an unknown artifact is reported ahead of either of those.
  const struct {
    ReadModelQuery query;
    std::string failure;
  } cases[] = {
      {query::ComparisonPlot{1}, roc},
      {query::ComparisonPlot{2}, compare_stale},
      {query::ComparisonPlot{5000}, compare_stale},
      {query::ComparisonPlot{5001}, roc},
      {query::ReproducibilityDensityPlot{7}, density},
      {query::ReproducibilityDensityPlot{8}, thresholds_stale},
      {query::ReproducibilityDensityPlot{128}, thresholds_stale},
      {query::ReproducibilityDensityPlot{129}, density},
      {query::CosineDensity{20, false}, cosine},
      {query::CosineDensity{21, true}, compare_stale},
      {query::CosineDensity{501, false}, compare_stale},
      {query::CosineDensity{502, true}, cosine},
      {query::ArtifactPage{"qc/none.tarvixt", std::nullopt, 0, 0}, page},
      {query::ArtifactPage{"qc/none.tarvixt", std::nullopt, 0, 1}, unknown_artifact},
      {query::ArtifactPage{"qc/none.tarvixt", "x", 7, 500}, unknown_artifact},
      {query::ArtifactPage{"qc/none.tarvixt", std::nullopt, 0, 501}, page},
      // The histogram looks for its artifact before it checks the bins.
      {query::Histogram{"qc/none.tarvixt", "value", 0}, unknown_artifact},
  };
  // The index printed on failure is the variant's alternative, which tells the kind of query and
  // not the row of the table.
  for (const auto& c : cases) EXPECT_EQ(failure_of(ask(c.query)), c.failure) << c.query.index();
}

TEST_F(ReadModelQueryTest, TheSnapshotFailsBeforeAnyParameterIsChecked) {
  use_fresh_project();
  // Without the configuration file no snapshot can be built. The status query has no parameters,
  // so its error serves as the reference for the others.
  fs::remove(project_config_path(tarvix::testing::opened_root(root)).shown());
  const auto status = ask(query::Status{});
  ASSERT_FALSE(status);
  // Each of these lies below its range (1 under 2, 0 under 8, 0 under 21, 0 under 1), so a range
  // message here would mean that the parameters were looked at too early.
  const ReadModelQuery out_of_range[] = {query::ComparisonPlot{1}, query::ReproducibilityDensityPlot{0},
                                         query::CosineDensity{0, false}, query::ArtifactPage{"x", std::nullopt, 0, 0}};
  for (const auto& query : out_of_range) EXPECT_EQ(failure_of(ask(query)), status.error().message()) << query.index();
}

TEST_F(ReadModelQueryTest, AQueryIsRefusedWhileAStageItReadsIsNotCurrent) {
  use_normalized_project();
  const std::string thresholds_stale = "invalid configuration: thresholds stage is missing or stale";
  const std::string compare_stale = "invalid configuration: compare stage is missing or stale";
  // The parameters are all within range, which leaves the state of the stages as the reason for
  // refusal. The curation summary has its own wording, which tells the user to apply thresholds.
  const struct {
    ReadModelQuery query;
    std::string failure;
  } cases[] = {
      {query::CurationSummary{}, "invalid configuration: curation is missing or stale; apply thresholds to update it"},
      {query::QcThresholdLoss{core::Branch::curated}, thresholds_stale},
      {query::ReproducibilityDensityPlot{64}, thresholds_stale},
      {query::CosineDensity{101, false}, compare_stale},
      {query::ComparisonPlot{5000}, compare_stale},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(ask(c.query)), c.failure) << c.query.index();

  // Until now normalize was current. Making its output stale takes away the stage that the
  // threshold preview and the original branch's loss figure depend on.
  restamp(root / "artifacts/original-normalized.tarvix");
  const std::string normalize_stale = "invalid configuration: normalize stage is missing or stale";
  EXPECT_EQ(failure_of(ask(query::ThresholdPreview{})), normalize_stale);
  EXPECT_EQ(failure_of(ask(query::QcThresholdLoss{core::Branch::original})), normalize_stale);
}

TEST_F(ReadModelQueryTest, TheQcSummaryIsReadFromItsFileWhateverTheStages) {
  use_approved_project();
  for (const core::Branch branch : {core::Branch::original, core::Branch::curated}) {
    const fs::path file = root / "qc" / (std::string(core::branch_name(branch)) + "-summary.tarvixb");
    // Read before the restamp and straight from the file, so the answer is compared with the
    // stored bytes and not with another query.
    const auto stored = core::read_qc_result_file(platform::Location::outside(file));
    ASSERT_TRUE(stored) << stored.error().message();
    restamp(file);
    const auto answer = ask(query::QcSummary{branch});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(std::get<core::QcComponentsResult>(*answer), *stored);
    EXPECT_EQ(query_result_kind_name(*answer), "qc_summary");
  }
  // Confirms that the restamps really made a stage stale; otherwise the loop would not show that
  // the summary ignores the stages.
  EXPECT_FALSE(ask(query::Check{false}));

  fs::remove(root / "qc/curated-summary.tarvixb");
  const auto missing = ask(query::QcSummary{core::Branch::curated});
  ASSERT_FALSE(missing);
  // The query passes on the reader's own error, so the expected value comes from reading the same
  // missing path directly.
  EXPECT_EQ(missing.error(), core::read_qc_result_file(platform::Location::outside(root / "qc/curated-summary.tarvixb")).error());
}

// Returns an empty string on failure, because a function with a return value cannot use
// ASSERT_TRUE.
std::string snapshot_revision(const fs::path& root) {
  const auto snapshot = build_project_snapshot(tarvix::testing::opened_root(root), false);
  EXPECT_TRUE(snapshot) << snapshot.error().message();
  return snapshot ? snapshot->revision : std::string();
}

TEST_F(ReadModelQueryTest, TheThresholdViewsAnswerWhileTheirStagesAreCurrent) {
  use_approved_project();
  const std::string revision = snapshot_revision(root);
  // An empty revision would also match a view that forgot to fill in its own, making the
  // comparisons below meaningless.
  ASSERT_FALSE(revision.empty());

  const auto preview = ask(query::ThresholdPreview{});
  ASSERT_TRUE(preview) << preview.error().message();
  const auto& nothing_excluded = std::get<ThresholdPreview>(*preview);
  // Guards the next line, which would also hold if both counts were 0.
  EXPECT_GT(nothing_excluded.physical_plate_count, 0u);
  EXPECT_EQ(nothing_excluded.retained_physical_plate_count, nothing_excluded.physical_plate_count);
  EXPECT_EQ(nothing_excluded.source_revision, revision);

  const auto summary = ask(query::CurationSummary{});
  ASSERT_TRUE(summary) << summary.error().message();
  const auto& curation = std::get<CurationSummary>(*summary);
  EXPECT_EQ(curation.revision, revision);
  // Every plate was approved, so curation keeps as many as it started with.
  EXPECT_EQ(curation.retained_plate_count, curation.original_plate_count);

  for (const core::Branch branch : {core::Branch::original, core::Branch::curated}) {
    const auto loss = ask(query::QcThresholdLoss{branch});
    ASSERT_TRUE(loss) << loss.error().message();
    EXPECT_EQ(std::get<QcThresholdLossView>(*loss).revision, revision);
    EXPECT_EQ(std::get<QcThresholdLossView>(*loss).branch, branch);
  }

  const auto density = ask(query::ReproducibilityDensityPlot{8});
  ASSERT_TRUE(density) << density.error().message();
  const auto& view = std::get<core::ReproducibilityDensityView>(*density);
  EXPECT_EQ(view.revision, revision);
  // The grid is square: 8 bins a side give 8 * 8 = 64 counts.
  EXPECT_EQ(view.original.counts.size(), 64u);
  // A repeated query must give an equal view, whether or not anything is kept from the first.
  const auto again = ask(query::ReproducibilityDensityPlot{8});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(std::get<core::ReproducibilityDensityView>(*again), view);

  // Thresholds stale, normalize still current: only the original branch's figure answers.
  restamp(root / "qc/curated-summary.tarvixb");
  const std::string thresholds_stale = "invalid configuration: thresholds stage is missing or stale";
  EXPECT_EQ(failure_of(ask(query::QcThresholdLoss{core::Branch::curated})), thresholds_stale);
  EXPECT_EQ(failure_of(ask(query::ReproducibilityDensityPlot{8})), thresholds_stale);
  EXPECT_EQ(failure_of(ask(query::CurationSummary{})),
            "invalid configuration: curation is missing or stale; apply thresholds to update it");
  // These two read nothing beyond normalize, so they go on answering while the curated figures are
  // refused.
  EXPECT_TRUE(ask(query::QcThresholdLoss{core::Branch::original}));
  EXPECT_TRUE(ask(query::ThresholdPreview{}));
}

TEST_F(ReadModelQueryTest, TheComparisonFiguresAnswerWhileTheCompareStageIsCurrent) {
  use_compared_project();
  const std::string revision = snapshot_revision(root);

  const auto density = ask(query::CosineDensity{21, true});
  ASSERT_TRUE(density) << density.error().message();
  EXPECT_EQ(std::get<CosineDensityView>(*density).revision, revision);
  // There are two branches, and the flag doubles the series for each: 4 with true, 2 with false.
  // The point counts 21 and 501 are the ends of the allowed range.
  EXPECT_EQ(std::get<CosineDensityView>(*density).series.size(), 4u);
  const auto within = ask(query::CosineDensity{501, false});
  ASSERT_TRUE(within) << within.error().message();
  EXPECT_EQ(std::get<CosineDensityView>(*within).series.size(), 2u);

  const auto plot = ask(query::ComparisonPlot{2});
  ASSERT_TRUE(plot) << plot.error().message();
  EXPECT_EQ(std::get<ComparisonPlotView>(*plot).revision, revision);
  // The parameter is an upper limit, so a curve may have fewer points than asked for.
  EXPECT_LE(std::get<ComparisonPlotView>(*plot).original.points.size(), 2u);

  // The cosine figure is refused as well, although the restamped file is a ROC table: freshness is
  // judged for the compare stage as a whole.
  restamp(root / "comparison/curated-roc.tarvixt");
  const std::string compare_stale = "invalid configuration: compare stage is missing or stale";
  EXPECT_EQ(failure_of(ask(query::CosineDensity{21, true})), compare_stale);
  EXPECT_EQ(failure_of(ask(query::ComparisonPlot{5000})), compare_stale);
}

TEST_F(ReadModelQueryTest, ThePreparePreviewIgnoresTheProjectRoot) {
  PrepareRequest request;
  request.manifest = testing_support::sample_screen_folder() / "manifest.csv";
  // This folder exists but has no configuration file, a state in which the snapshot fails. An
  // answer here shows that the preview does without one.
  root = scratch.path() / "no-project";
  fs::create_directories(root);
  const auto elsewhere = ask(query::PreparePreview{request});
  ASSERT_TRUE(elsewhere) << elsewhere.error().message();
  EXPECT_EQ(std::get<PreparePreview>(*elsewhere).accepted_count, 36u);
  use_approved_project();
  const auto here = ask(query::PreparePreview{request});
  ASSERT_TRUE(here) << here.error().message();
  // The whole previews are compared, so nothing from the approved project may leak into the second
  // answer.
  EXPECT_EQ(std::get<PreparePreview>(*here), std::get<PreparePreview>(*elsewhere));
}

TEST_F(ReadModelQueryTest, ArtifactPagesAndHistogramsFindTheirTableInTheSnapshot) {
  use_approved_project();
  const std::string table = "qc/original-plates.tarvixt";
  const auto page = ask(query::ArtifactPage{table, std::nullopt, 0, 3});
  ASSERT_TRUE(page) << page.error().message();
  const auto& rows = std::get<ArtifactPage>(*page);
  EXPECT_EQ(rows.artifact_id, table);
  EXPECT_EQ(rows.rows.size(), 3u);

  // 200 is the largest number of bins allowed, and each bin has a count even if it is empty.
  const auto histogram = ask(query::Histogram{table, "normal", 200});
  ASSERT_TRUE(histogram) << histogram.error().message();
  EXPECT_EQ(std::get<HistogramView>(*histogram).counts.size(), 200u);
  // The table exists here, so the lookup succeeds and the check on the bins is reached; with an
  // unknown artifact the lookup error comes first.
  EXPECT_EQ(failure_of(ask(query::Histogram{table, "normal", 201})),
            "invalid configuration: histogram bins must be between 1 and 200");
}

}  // namespace
}  // namespace read_model_query_test
}  // namespace tarvix::project
