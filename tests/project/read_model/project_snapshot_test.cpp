/*
 * Tests how a project folder is turned into the snapshot shown to a reader: stage rows, artifact
 * rows, the next action, input counts and diagnostics. Some tests write a whole project to disk
 * and build the full snapshot. Others hand made-up stage evaluations to build_stage_rows and pass
 * its rows on to choose_next_action or build_artifact_rows, which isolates each step. The helpers
 * evaluation, manifest_of and ended build those inputs, and later expectations depend on the fixed
 * values they set.
 */
#include "project/read_model/project_snapshot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/persistence/project_identity.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace project_snapshot_test {
namespace {

namespace fs = std::filesystem;
using core::AnalysisProfile;

// Gives each test a project with a valid configuration and three empty input tables, the state in
// which prepare is the only stage that can run.
class ProjectSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion, since a test on a project without its configuration would fail for
    // unrelated reasons.
    ASSERT_TRUE(write_project_config_file(folder, testing_support::project_of(AnalysisProfile::quorvane_compatible_v1)));
    for (const char* input : {"project/inputs/plates.json", "project/inputs/gene-map.json", "project/inputs/clusters.json"})
      dir.write(input, "[]\n");
  }

  // Creates the folder while the members are being initialized, so that root can be const and
  // already exists when folder opens it.
  static fs::path created(const fs::path& path) {
    fs::create_directories(path);
    return path;
  }

  // The order of these three members matters: root lies inside dir, and folder opens root.
  testing::ScratchDir dir;
  const fs::path root = created(dir.path() / "project");
  const platform::OpenFolder folder = tarvix::testing::opened_root(root);
};

TEST_F(ProjectSnapshotTest, AFreshProjectIsReadyToPrepare) {
  const auto built = build_project_snapshot(folder, false);
  ASSERT_TRUE(built) << built.error().message();
  const ProjectSnapshot& snapshot = *built;

  ASSERT_EQ(snapshot.stages.size(), 5u);
  for (const auto& row : snapshot.stages) {
    // Only the first stage has nothing before it, so it alone is ready.
    const bool first = row.stage == ProjectStage::prepare;
    EXPECT_EQ(row.state, first ? StageState::ready : StageState::not_ready);
    EXPECT_EQ(row.reason, first ? "Ready to run." : "Complete the earlier steps first.");
    EXPECT_EQ(row.manifest, root / stage_manifest_path(row.stage));
    // The two optionals are tested for presence, so even a stored zero or an empty hash would fail
    // here.
    EXPECT_FALSE(row.configuration_hash || row.completed_unix_seconds || row.downstream_stale);
    EXPECT_TRUE(row.artifact_paths.empty());
  }
  EXPECT_TRUE(snapshot.artifacts.empty());
  EXPECT_TRUE(snapshot.diagnostics.empty());
  EXPECT_EQ(snapshot.next_actions, (std::vector<NextAction>{{ProjectCommand::prepare, "Prepare plate inputs", true,
                                                             "Ready to run.", root / "inputs/plates.json", false, false}}));
  // The actions can also be built from the folder alone, and both routes must give the same
  // answer.
  const auto actions = build_next_actions(folder);
  ASSERT_TRUE(actions) << actions.error().message();
  EXPECT_EQ(*actions, snapshot.next_actions);
  EXPECT_TRUE(snapshot.integrity_ok);
  EXPECT_FALSE(snapshot.active_operation);
  // Three empty tables give zero counts and no source plates, while the measurement is still
  // "size".
  EXPECT_EQ(snapshot.input_summary, (InputSummary{{}, "size", 0, 0, 0, 0}));
  EXPECT_EQ(snapshot.calculation_settings,
            (CalculationSettings{AnalysisProfile::quorvane_compatible_v1, false, false, false, false, false, false, false,
                                 100, 1}));
  // With no normalize results on disk, each component is listed as missing and not left out of the
  // map.
  const std::map<std::string, std::string> missing = {{"condition_mw_variance", "missing"}, {"direct_variance", "missing"},
                                                      {"normalized_data", "missing"}, {"plate_mann_whitney", "missing"},
                                                      {"z_normality", "missing"}};
  EXPECT_EQ(snapshot.normalize_component_states, missing);
  EXPECT_EQ(snapshot.project_root, root);
  EXPECT_EQ(snapshot.tarvix_version, "0.1.0");

  // The 3 is the number of recovered transactions that reappears in the message. Without that
  // argument the project yields no diagnostic.
  const auto noted = build_project_snapshot_with_recovery_note(testing::opened_project(root, 3));
  ASSERT_TRUE(noted);
  ASSERT_EQ(noted->diagnostics.size(), 1u);
  EXPECT_EQ(noted->diagnostics[0].code, core::DiagnosticCode::RUNTIME_RECOVERY);
  EXPECT_EQ(noted->diagnostics[0].severity, core::DiagnosticSeverity::warning);
  EXPECT_EQ(noted->diagnostics[0].message,
            "restored 3 abandoned operation transaction(s) to the last committed project state");
  EXPECT_TRUE(build_project_snapshot_with_recovery_note(testing::opened_project(root))->diagnostics.empty());
}

TEST_F(ProjectSnapshotTest, TableRowsAreCountedUntilTheFirstUnreadableRow) {
  // An absent file counts as zero rows, not as an error.
  EXPECT_EQ(count_table_rows(platform::Location::outside(root / "inputs/absent.json")), 0u);
  EXPECT_EQ(count_table_rows(platform::Location::outside(dir.write("project/inputs/gene-map.json", "[]"))), 0u);
  EXPECT_EQ(count_table_rows(platform::Location::outside(dir.write("t.json", R"([{"a":"1"},{"a":"2"}])"))), 2u);
  // A JSON table reads whole or not at all.
  EXPECT_EQ(count_table_rows(platform::Location::outside(dir.write("cut.json", R"([{"a":"1"},{"a":"2"},)"))), 0u);
  // 1e999 is beyond the range of a double. The good first row does not count either, because the
  // table is refused as a whole.
  EXPECT_EQ(count_table_rows(platform::Location::outside(dir.write("huge.json", R"([{"a":1},{"a":1e999}])"))), 0u);
  // A text table is counted row by row: the two full rows count, then the row with one cell under
  // two columns ends the count.
  EXPECT_EQ(count_table_rows(platform::Location::outside(dir.write("t.tsv", "a\tb\n1\t2\n3\t4\n5\n"))), 2u);
}

// Without a manifest the stage has no recorded results. With one, the 64-letter revision set here
// is what the artifact rows later report.
StageEvaluation evaluation(ProjectStage stage, StageState state, std::optional<StageManifest> manifest = std::nullopt) {
  StageEvaluation result{std::nullopt, state, stage};
  if (manifest) result.manifest = LoadedStageManifest{*std::move(manifest), std::string(64, 'a')};
  return result;
}

// Carries the current compatibility version, so its results count as readable until a test changes
// that field.
StageManifest manifest_of(ProjectStage stage, std::vector<RecordedFile> outputs = {}) {
  StageManifest manifest;
  manifest.schema_version = 2;
  manifest.stage = std::string(project_stage_text(stage));
  manifest.compatibility_version = stage_compatibility_version(stage);
  manifest.configuration_hash = "hash-" + manifest.stage;
  manifest.outputs = std::move(outputs);
  // Start and duration combine to 101 completed seconds: 100 s plus 1999 ms, with the part of a
  // second dropped.
  manifest.started_unix_seconds = 100;
  manifest.elapsed_milliseconds = 1999;
  return manifest;
}

// Describes the last operation by its outcome and stage, the two facts that can turn a row into a
// failed one.
OperationEvent ended(OperationState state, std::optional<ProjectStage> stage) {
  OperationEvent event;
  event.state = state;
  event.stage = stage;
  return event;
}

TEST(StageRows, FinalStatesReasonsAndTheNextAction) {
  const testing::ScratchDir dir;
  const platform::OpenFolder folder = tarvix::testing::opened_root(dir.path());
  // Differs from a current manifest in its version alone, which is enough to change the reason
  // given for a stale row.
  StageManifest old_normalize = manifest_of(ProjectStage::normalize);
  old_normalize.compatibility_version = 2;
  // Each vector holds five entries in stage order, matching the rows index by index.
  struct Case {
    const char* name;
    std::vector<StageEvaluation> evaluations;
    std::optional<OperationEvent> last;
    std::vector<StageState> states;
    std::vector<bool> downstream_stale;
    std::optional<ProjectCommand> action;
    bool force;
  };
  using enum StageState;
  using enum ProjectStage;
  // The checks after the loop use entries 0, 1, 2 and 6 by position, so add new cases at the end.
  // A failure marks a stage only while it is not complete: score goes from ready to failed, but a
  // complete normalize stays complete. In "completed after a failure" prepare is evaluated as
  // not_ready and still becomes ready, since no stage precedes it.
  const Case cases[] = {
      {"normalize ready after prepare",
       {evaluation(prepare, complete, manifest_of(prepare)), evaluation(normalize, ready), evaluation(thresholds, not_ready),
        evaluation(score, not_ready), evaluation(compare, not_ready)},
       std::nullopt, {complete, ready, not_ready, not_ready, not_ready}, {false, false, false, false, false},
       ProjectCommand::normalize, false},
      {"stale chain",
       {evaluation(prepare, complete, manifest_of(prepare)), evaluation(normalize, stale, manifest_of(normalize)),
        evaluation(thresholds, stale, manifest_of(thresholds)), evaluation(score, stale, manifest_of(score)),
        evaluation(compare, not_ready)},
       std::nullopt, {complete, stale, stale, stale, not_ready}, {true, true, true, false, false}, ProjectCommand::normalize,
       true},
      {"failed on score",
       {evaluation(prepare, complete, manifest_of(prepare)), evaluation(normalize, complete, manifest_of(normalize)),
        evaluation(thresholds, complete, manifest_of(thresholds)), evaluation(score, ready), evaluation(compare, not_ready)},
       ended(OperationState::failed, score), {complete, complete, complete, failed, not_ready},
       {false, false, false, false, false}, ProjectCommand::score, true},
      {"failed on a current stage",
       {evaluation(prepare, complete, manifest_of(prepare)), evaluation(normalize, complete, manifest_of(normalize)),
        evaluation(thresholds, ready), evaluation(score, not_ready), evaluation(compare, not_ready)},
       ended(OperationState::failed, normalize), {complete, complete, ready, not_ready, not_ready},
       {false, false, false, false, false}, ProjectCommand::approve_thresholds, false},
      {"completed after a failure",
       {evaluation(prepare, not_ready), evaluation(normalize, not_ready), evaluation(thresholds, not_ready),
        evaluation(score, not_ready), evaluation(compare, not_ready)},
       ended(OperationState::completed, prepare), {ready, not_ready, not_ready, not_ready, not_ready},
       {false, false, false, false, false}, ProjectCommand::prepare, false},
      {"all complete",
       {evaluation(prepare, complete, manifest_of(prepare)), evaluation(normalize, complete, manifest_of(normalize)),
        evaluation(thresholds, complete, manifest_of(thresholds)), evaluation(score, complete, manifest_of(score)),
        evaluation(compare, complete, manifest_of(compare))},
       std::nullopt, {complete, complete, complete, complete, complete}, {false, false, false, false, false}, std::nullopt,
       false},
      {"old format",
       {evaluation(prepare, complete, manifest_of(prepare)), evaluation(normalize, stale, old_normalize),
        evaluation(thresholds, not_ready), evaluation(score, not_ready), evaluation(compare, not_ready)},
       std::nullopt, {complete, stale, not_ready, not_ready, not_ready}, {true, false, false, false, false},
       ProjectCommand::normalize, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = build_stage_rows(c.evaluations, c.last, AnalysisProfile::scientific_v2, folder);
    // Fatal, because the loop below indexes the five expected values by row.
    ASSERT_EQ(rows.size(), 5u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].state, c.states[i]) << i;
      // True when some later stage is stale. In the stale chain, prepare, normalize and thresholds
      // have one after them; score does not, as compare is merely not_ready.
      EXPECT_EQ(rows[i].downstream_stale, c.downstream_stale[i]) << i;
      EXPECT_EQ(rows[i].profile, AnalysisProfile::scientific_v2);
      // A complete row has no reason, and a row in any other state must have one.
      EXPECT_EQ(rows[i].reason.has_value(), rows[i].state != complete);
    }
    const auto actions = choose_next_action(rows, folder);
    // At most one action is offered, for the first stage that is not complete, and none once all
    // five are.
    ASSERT_EQ(actions.size(), c.action ? 1u : 0u);
    // Leaves before actions[0] is read, as the list is empty here.
    if (!c.action) continue;
    EXPECT_EQ(actions[0].command, *c.action);
    // Force is needed where the chosen stage is stale or failed, but not where it is simply ready.
    EXPECT_EQ(actions[0].requires_force, c.force);
    EXPECT_TRUE(actions[0].enabled);
    // Approving thresholds is the one step that waits for a person's decision.
    EXPECT_EQ(actions[0].requires_approval, *c.action == ProjectCommand::approve_thresholds);
  }

  const auto failed_on_score = build_stage_rows(cases[2].evaluations, cases[2].last, AnalysisProfile::scientific_v2, folder);
  EXPECT_EQ(failed_on_score[3].reason, "This step failed. Previous results were kept.");
  // 100 s plus 1999 ms is 101.999 s, reported as whole seconds.
  EXPECT_EQ(failed_on_score[0].completed_unix_seconds, 101u);
  EXPECT_EQ(failed_on_score[0].configuration_hash, "hash-prepare");
  const auto normalize_action = choose_next_action(build_stage_rows(cases[0].evaluations, {}, AnalysisProfile::scientific_v2, folder), folder);
  // Normalize names no file to supply, in contrast to prepare on a fresh project, which points at
  // the plate list.
  EXPECT_FALSE(normalize_action[0].required_path);
  const auto old = build_stage_rows(cases[6].evaluations, {}, AnalysisProfile::scientific_v2, folder);
  // Both this row and the next one checked are stale; the manifest's version decides which of the
  // two messages appears.
  EXPECT_EQ(old[1].reason, "These results use an unsupported format. Rerun this step to update them.");
  const auto changed = build_stage_rows(cases[1].evaluations, {}, AnalysisProfile::scientific_v2, folder);
  EXPECT_EQ(changed[1].reason, "Settings, files, or earlier results have changed. Rerun this step.");

  StageManifest late = manifest_of(prepare);
  // Adding the one whole second of elapsed time would wrap to 0. The sum stays at the maximum
  // instead, so a damaged or extreme time cannot look like an early one.
  late.started_unix_seconds = std::numeric_limits<std::uint64_t>::max();
  const auto saturated = build_stage_rows({evaluation(prepare, complete, late)}, {}, AnalysisProfile::scientific_v2, folder);
  EXPECT_EQ(saturated[0].completed_unix_seconds, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(ProjectSnapshotTest, ArtifactRowsComeFromTheManifestsSortedWithoutDuplicates) {
  // Five bytes here and two in the next file, the sizes expected below.
  dir.write("project/artifacts/curated-normalized.tarvix", "12345");
  dir.write("project/qc/thresholds.json", "{}");
  // This file really exists, so a size of 0 for it shows that it was not looked up, not that it
  // was absent.
  dir.write("outside.csv", "a,b\n");
  dir.write("project/notes/listed.csv", "a,b\n");
  using enum ProjectStage;
  using enum StageState;
  // qc/thresholds.json is recorded by prepare with h1 and by normalize with h5. The earlier stage
  // wins, and the artifact appears once.
  const std::vector<StageEvaluation> evaluations = {
      evaluation(prepare, complete, manifest_of(prepare, {{"qc/thresholds.json", "h1"}, {"../outside.csv", "h2"}})),
      evaluation(normalize, stale,
                 manifest_of(normalize, {{"artifacts/curated-normalized.tarvix", "h3"}, {"notes/listed.csv", "h4"},
                                         {"qc/thresholds.json", "h5"}, {"qc-extra/x.json", "h6"}})),
      evaluation(thresholds, not_ready), evaluation(score, not_ready), evaluation(compare, not_ready)};
  // The artifact rows take these rows as well as the evaluations, so the rows must come from the
  // same evaluations.
  const auto rows = build_stage_rows(evaluations, {}, AnalysisProfile::scientific_v1, folder);
  const auto artifacts = build_artifact_rows(evaluations, rows, AnalysisProfile::scientific_v1, folder);

  std::vector<std::string> ids;
  for (const auto& artifact : artifacts) ids.push_back(artifact.id);
  // The order goes by path component: qc sorts before qc-extra. Plain text order would reverse the
  // two, because '-' comes before '/'.
  EXPECT_EQ(ids, (std::vector<std::string>{"../outside.csv", "artifacts/curated-normalized.tarvix", "notes/listed.csv",
                                           "qc/thresholds.json", "qc-extra/x.json"}));
  const auto& outside = artifacts[0];
  EXPECT_EQ(outside.size_bytes, 0u);
  EXPECT_FALSE(outside.row_count || outside.column_count);
  // The recorded hash is still shown for a file that is not opened.
  EXPECT_EQ(outside.content_hash, "h2");
  const auto& curated = artifacts[1];
  EXPECT_EQ(curated.branch, "curated");
  EXPECT_EQ(curated.size_bytes, 5u);
  EXPECT_EQ(curated.logical_name, "curated-normalized.tarvix");
  // Follows the stage and not the file: normalize is stale, so its artifact is stale and not valid
  // although it is on disk.
  EXPECT_TRUE(curated.stale);
  EXPECT_FALSE(curated.valid);
  EXPECT_EQ(curated.revision, std::string(64, 'a'));
  // Not a record of the project: never opened, shown as missing.
  EXPECT_EQ(artifacts[2].size_bytes, 0u);
  EXPECT_FALSE(artifacts[2].column_count);
  const auto& decision = artifacts[3];
  // Stage, hash and validity all come from prepare, the first to record the path.
  EXPECT_EQ(decision.stage, prepare);
  EXPECT_EQ(decision.content_hash, "h1");
  EXPECT_FALSE(decision.branch);
  EXPECT_TRUE(decision.valid);
  EXPECT_EQ(decision.size_bytes, 2u);
}

TEST_F(ProjectSnapshotTest, ARecordLinkedOutOfTheProjectIsShownMissing) {
  // Ten bytes, so following either link would show up as a size other than 0.
  const fs::path outside = dir.write("outside/summary.tarvixt", "0123456789");
  fs::create_directories(root / "scores");
  fs::create_symlink(outside, root / "scores/original-coordinate-scores.tarvixt");
  // Here the folder is the link and the file name under it is ordinary, so checking just the last
  // component would miss it.
  fs::create_symlink(outside.parent_path(), root / "comparison");
  // This file is inside the project and has two bytes, yet its recorded path goes through "..",
  // and it too is shown as missing.
  dir.write("project/qc/thresholds.json", "{}");
  using enum ProjectStage;
  using enum StageState;
  const std::vector<StageEvaluation> evaluations = {
      evaluation(prepare, complete,
                 manifest_of(prepare, {{"scores/original-coordinate-scores.tarvixt", "h1"},
                                       {"comparison/summary.tarvixt", "h2"},
                                       {"qc/../qc/thresholds.json", "h3"}})),
      evaluation(normalize, ready), evaluation(thresholds, not_ready), evaluation(score, not_ready),
      evaluation(compare, not_ready)};
  const auto rows = build_stage_rows(evaluations, {}, AnalysisProfile::quorvane_compatible_v1, folder);
  const auto artifacts = build_artifact_rows(evaluations, rows, AnalysisProfile::quorvane_compatible_v1, folder);
  ASSERT_EQ(artifacts.size(), 3u);
  for (const auto& artifact : artifacts) {
    EXPECT_EQ(artifact.size_bytes, 0u) << artifact.id;
    EXPECT_FALSE(artifact.row_count || artifact.column_count) << artifact.id;
  }
}

TEST_F(ProjectSnapshotTest, TheInputSummaryCountsEveryInputRecord) {
  // SP2 comes first and appears twice, so the summary has to sort the source plates and drop the
  // repeat.
  const struct {
    const char* source_plate;
    const char* replicate;
  } records[] = {{"SP2", "R1"}, {"SP1", "R1"}, {"SP2", "R2"}};
  std::string plates = "[";
  for (const auto& record : records) {
    const std::string name = std::string(record.source_plate) + "-" + record.replicate;
    const fs::path file = dir.write("plates/" + name + ".tsv", "row\tcolumn\tsize\n1\t1\t5\n");
    // The text starts as a single "[", so a length above 1 means a record is already there and a
    // comma is needed.
    if (plates.size() > 1) plates += ",";
    plates += R"({"path":")" + file.string() + R"(","condition":"control","detail":null,"source_plate":")" +
              record.source_plate + R"(","batch":"B1","replicate":")" + record.replicate + R"("})";
  }
  // Replaces the empty tables from SetUp. A summary that ignored them would still show zeros.
  dir.write("project/inputs/plates.json", plates + "]");
  dir.write("project/inputs/gene-map.json", R"([{"gene":"a"},{"gene":"b"}])");
  dir.write("project/inputs/clusters.json", R"([{"gene":"a","cluster":"c1"}])");

  const auto built = build_project_snapshot(folder, false);
  ASSERT_TRUE(built) << built.error().message();
  // Three plate records, two gene rows and one cluster row, with the source plates in order and
  // without repeats.
  EXPECT_EQ(built->input_summary, (InputSummary{{"SP1", "SP2"}, "size", 3, 3, 2, 1}));
}

// The snapshot's reads run side by side; the failure it reports is still the first in the order of the
// build: the revision before the stage evaluation.
TEST_F(ProjectSnapshotTest, TheFirstFailingReadInBuildOrderIsReported) {
  // The file has to go first, as a folder cannot be created under a name already taken. A folder
  // in its place makes the revision fail.
  fs::remove(root / "inputs/clusters.json");
  fs::create_directories(root / "inputs/clusters.json");
  // An unfinished JSON object breaks the stage evaluation independently of the revision, so both
  // failures are present at once.
  dir.write("project/provenance/prepare.json", "{");
  const auto revision = compute_project_revision(folder);
  const auto evaluation = evaluate_stage_states(folder, *load_project_config(folder), false);
  ASSERT_FALSE(revision);
  ASSERT_FALSE(evaluation);
  // If both reads failed with the same message, the comparison below could not tell which one was
  // reported.
  ASSERT_NE(revision.error().message(), evaluation.error().message());

  const auto built = build_project_snapshot(folder, false);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), revision.error().message());

  // Removes the empty folder and leaves no clusters.json at all. The revision no longer fails, so
  // the evaluation's error comes through.
  fs::remove(root / "inputs/clusters.json");
  const auto without_revision_failure = build_project_snapshot(folder, false);
  ASSERT_FALSE(without_revision_failure);
  EXPECT_EQ(without_revision_failure.error().message(), evaluation.error().message());
}

TEST_F(ProjectSnapshotTest, AnInvalidProjectFileFailsTheSnapshot) {
  // Overwrites the valid configuration from SetUp with an unfinished object. The snapshot then
  // fails as a whole and does not fall back to defaults.
  dir.write("project/tarvix.json", "{");
  EXPECT_FALSE(build_project_snapshot(folder, false));
}

}  // namespace
}  // namespace project_snapshot_test
}  // namespace tarvix::project
