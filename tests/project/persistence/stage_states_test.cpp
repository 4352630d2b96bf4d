/*
 * Checks how the states of the five project stages follow from the manifests in a project folder.
 * The fixture writes manifests whose settings hash does or does not match, and the tests compare
 * the calculated states by position, in the order of all_project_stages. States depend on the
 * stages before them: a stage counts as complete only behind complete ones, and the first stage
 * without a manifest after them is ready. The last tests need no manifest: they look up single
 * states, ask whether a stage's outputs are there, and read the fixed stage definitions.
 */
#include "project/persistence/stage_states.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "project/persistence/effective_configuration.hpp"
#include "project/persistence/file_stamps.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace stage_states_test {
namespace {

using enum StageState;

// Every call builds an equal configuration, so a hash written into a manifest and the hash
// calculated during evaluation come from the same settings.
ProjectConfig project() { return testing_support::project_of(core::AnalysisProfile::quorvane_compatible_v1); }

class StageStates : public ::testing::Test {
 protected:
  // A manifest of `stage` that records no file: current exactly when its settings hash still matches.
  void write_manifest(ProjectStage stage, bool current, std::vector<RecordedFile> inputs = {}) {
    StageManifest manifest;
    manifest.compatibility_version = stage_compatibility_version(stage);
    manifest.schema_version = 2;
    manifest.stage = project_stage_text(stage);
    manifest.tarvix_version = "0.1.0";
    // The matching hash comes from the configuration that states() evaluates. The other value has
    // the length of a SHA-256 text, so the manifest still loads and differs only in its settings.
    manifest.configuration_hash = current ? *stage_configuration_hash(project(), stage) : std::string(64, '0');
    manifest.inputs = std::move(inputs);
    manifest.executable_sha256 = std::string(64, 'e');
    manifest.source_identity = std::string(64, '5');
    // Writing over an existing manifest must succeed, since tests rewrite the score record. A
    // failed ASSERT here returns from this helper alone; the calling test runs on with the failure
    // recorded.
    ASSERT_TRUE(write_stage_manifest(stage_manifest_path(folder, stage), true, manifest));
  }
  // Drops the stage from each listed pair and keeps the order. A failed listing is recorded as a
  // test failure and gives an empty vector, which cannot equal five expected states either.
  std::vector<StageState> states(bool deep = false) {
    const auto listed = list_stage_states(folder, project(), deep);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(listed) << listed.error().message();
    std::vector<StageState> out;
    if (!listed) return out;
    for (const auto& [stage, state] : *listed) out.push_back(state);
    return out;
  }
  testing::ScratchDir dir;
  // Must stay below dir: members are initialized in declaration order, and this initializer uses
  // dir.path().
  const platform::OpenFolder folder = tarvix::testing::opened_root(dir.path());
};

TEST_F(StageStates, NewProjectIsNotReadyThroughout) {
  EXPECT_EQ(states(), (std::vector{not_ready, not_ready, not_ready, not_ready, not_ready}));
  const auto evaluations = evaluate_stage_states(folder, project(), false);
  ASSERT_TRUE(evaluations);
  // The evaluations stand in the order of all_project_stages, which the tests that pick one by
  // index rely on.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*evaluations)[i].stage, all_project_stages[i]);
    EXPECT_FALSE((*evaluations)[i].manifest);
  }
}

// Ready moves on one stage at a time: with prepare complete normalize is ready, and with both
// complete thresholds is.
TEST_F(StageStates, OnlyTheStageAfterACompleteRunBecomesReady) {
  write_manifest(ProjectStage::prepare, true);
  EXPECT_EQ(states(), (std::vector{complete, ready, not_ready, not_ready, not_ready}));

  // A score manifest behind a missing thresholds stage is stale without being examined: its recorded
  // file does not exist.
  write_manifest(ProjectStage::normalize, true);
  write_manifest(ProjectStage::score, true, {{"scores/absent.json", std::string(64, 'a')}});
  EXPECT_EQ(states(), (std::vector{complete, complete, ready, stale, not_ready}));
  const auto evaluations = evaluate_stage_states(folder, project(), false);
  ASSERT_TRUE(evaluations);
  // Index 3 is score. Its manifest is loaded and handed out even though its position alone already
  // makes it stale.
  ASSERT_TRUE((*evaluations)[3].manifest);
  EXPECT_EQ((*evaluations)[3].manifest->manifest.stage, "score");

  // Nor are the paths it records: a path leaving the project stands in no one's way while the stages
  // before it are rerun, and is refused, naming its record, once they are current.
  write_manifest(ProjectStage::score, true, {{"../outside\x1b.json", std::string(64, 'a')}});
  EXPECT_EQ(states(), (std::vector{complete, complete, ready, stale, not_ready}));
  write_manifest(ProjectStage::thresholds, true);
  const auto corrupt = list_stage_states(folder, project(), false);
  ASSERT_FALSE(corrupt);
  // The control byte 0x1b has to appear in escaped, visible form, so that printing the message
  // does not send it to a terminal.
  EXPECT_EQ(corrupt.error().message(),
            "invalid configuration: project record is corrupt: recorded path ../outside$'\\x1b'.json in "
            "provenance/score.json leads outside the project root");
}

// Staleness spreads only to stages that have a manifest. Thresholds is not_ready while it has none
// and turns stale once one is written, although the hash in that manifest matches.
TEST_F(StageStates, AStaleStageMakesEveryLaterManifestStale) {
  write_manifest(ProjectStage::prepare, true);
  write_manifest(ProjectStage::normalize, false);
  EXPECT_EQ(states(), (std::vector{complete, stale, not_ready, not_ready, not_ready}));
  write_manifest(ProjectStage::thresholds, true);
  EXPECT_EQ(states(true), (std::vector{complete, stale, stale, not_ready, not_ready}));
}

// A stage behind an unfinished one is spared the check of its recorded files, but its manifest is
// still loaded. So a bad score record fails the listing even while normalize has no manifest.
TEST_F(StageStates, AnUnloadableManifestFailsTheWholeEvaluation) {
  write_manifest(ProjectStage::prepare, true);
  dir.write("provenance/score.json", R"({"schema_version":1})");
  const auto listed = list_stage_states(folder, project(), false);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ErrorKind::InvalidConfiguration);
  EXPECT_NE(listed.error().message().find("score.json uses an obsolete provenance schema"), std::string::npos)
      << listed.error().message();

  // A manifest that cannot be read names itself; evaluating writes nothing.
  std::filesystem::create_directories(dir.path() / "provenance/normalize.json");
  // A folder in the manifest's place exists but cannot be read as a file, whatever the permissions
  // are. Normalize comes before score, so its error is reported although the obsolete score record
  // is still there.
  const auto unreadable = list_stage_states(folder, project(), false);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().path(), (dir.path() / "provenance/normalize.json").native());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 4u);  // provenance/ with the two manifests and the folder in normalize's place
}

// Normalize and thresholds both stamp "shared.txt"; thresholds alone stamps "own.txt". A file the
// first stage found as stamped is not looked at again, yet each stage still names its own first file
// that changed.
TEST_F(StageStates, AFileStampedByTwoStagesIsJudgedOnceAndEachStageNamesItsOwnChange) {
  // Unlike write_manifest, this records each path as an output together with a stamp of the file
  // as it is now, so the files must be written before the manifest.
  const auto write_stamping_manifest = [&](ProjectStage stage, std::vector<std::string> paths) {
    StageManifest manifest;
    manifest.compatibility_version = stage_compatibility_version(stage);
    manifest.schema_version = 2;
    manifest.stage = project_stage_text(stage);
    manifest.tarvix_version = "0.1.0";
    manifest.configuration_hash = *stage_configuration_hash(project(), stage);
    manifest.executable_sha256 = std::string(64, 'e');
    manifest.source_identity = std::string(64, '5');
    for (const std::string& path : paths) {
      // This is not the hash of the file's content. The first case still expects complete, so
      // without the deep check a matching stamp is enough.
      manifest.outputs.push_back({path, std::string(64, 'a')});
      FileStamp stamp = *stamp_project_file(folder / path);
      // Gives the stamp the same folder-relative path as the output entry, so both refer to one
      // file.
      stamp.path = path;
      manifest.output_metadata.push_back(stamp);
    }
    ASSERT_TRUE(write_stage_manifest(stage_manifest_path(folder, stage), true, manifest));
  };
  // When own.txt changes, normalize stays complete and thresholds names the file. When shared.txt
  // changes, normalize names it, and thresholds is stale through its place behind normalize, with
  // no mismatch of its own.
  const struct {
    const char* changed;  // nullptr: nothing
    std::vector<StageState> states;
    std::optional<std::string> normalize_names, thresholds_names;
  } cases[] = {
      {nullptr, {complete, complete, complete, ready, not_ready}, std::nullopt, std::nullopt},
      {"own.txt", {complete, complete, stale, not_ready, not_ready}, std::nullopt, "own.txt"},
      {"shared.txt", {complete, stale, stale, not_ready, not_ready}, "shared.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    // Rewriting both files before the manifests gives each case fresh stamps, so a change made by
    // the previous case does not carry over.
    dir.write("shared.txt", "shared");
    dir.write("own.txt", "own");
    write_manifest(ProjectStage::prepare, true);
    write_stamping_manifest(ProjectStage::normalize, {"shared.txt"});
    write_stamping_manifest(ProjectStage::thresholds, {"shared.txt", "own.txt"});
    // The new text has 13 bytes where the old had 6 or 3, so the file differs in size and not just
    // in its write time.
    if (c.changed != nullptr) dir.write(c.changed, "changed since");
    const std::string label = c.changed ? c.changed : "none";
    EXPECT_EQ(states(), c.states) << label;
    const auto evaluations = evaluate_stage_states(folder, project(), false);
    ASSERT_TRUE(evaluations) << label;
    const auto named = [&](std::size_t stage) -> std::optional<std::string> {
      const auto& mismatch = (*evaluations)[stage].mismatch;
      return mismatch ? std::optional(mismatch->recorded_path) : std::nullopt;
    };
    EXPECT_EQ(named(1), c.normalize_names) << label;
    EXPECT_EQ(named(2), c.thresholds_names) << label;
  }
}

// A stage absent from the list is an internal error and not a state of its own. The message uses
// the capitalized debug name, not the lower-case text stored in manifests.
TEST_F(StageStates, FindsAStateOrNamesTheMissingStage) {
  const StageStateList listed = {{ProjectStage::prepare, complete}, {ProjectStage::normalize, ready}};
  EXPECT_EQ(find_stage_state(listed, ProjectStage::normalize), ready);
  const auto missing = find_stage_state(listed, ProjectStage::score);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "internal invariant failed: project stage Score has no calculated state");
}

// Prepare is judged by the content of its plate list. Whitespace inside or around an empty array
// makes no difference, while an object and even the broken text "[1," count as present, so a
// damaged list is not taken for a missing one.
TEST_F(StageStates, PrepareOutputsArePresentUnlessThePlateListIsAnEmptyArray) {
  const struct {
    const char* content;  // nullptr: no file
    bool present;
  } cases[] = {
      {nullptr, false}, {"[]", false}, {" [ ]\n", false}, {R"([{"path":"a"}])", true}, {"{}", true}, {"[1,", true},
  };
  for (const auto& c : cases) {
    // remove() reports a missing file by returning false and does not throw, so this also works in
    // the first case, before the folder exists.
    std::filesystem::remove(dir.path() / "inputs/plates.json");
    if (c.content != nullptr) dir.write("inputs/plates.json", c.content);
    EXPECT_EQ(stage_outputs_present(folder, ProjectStage::prepare), c.present) << (c.content ? c.content : "none");
  }
}

// The gene map and the project file belong to no stage's outputs, so with both in place every
// stage still reports none.
TEST_F(StageStates, OtherStagesCountOnlyTheRecordsTheyOwn) {
  dir.write("inputs/gene-map.json", "[]");
  dir.write("tarvix.json", "{}");
  for (const ProjectStage stage : all_project_stages) EXPECT_FALSE(stage_outputs_present(folder, stage));
  // One owned file is enough for thresholds, and a single byte will do, since its content is not
  // judged here.
  dir.write("qc/curated-plates.tarvixt", "x");
  EXPECT_TRUE(stage_outputs_present(folder, ProjectStage::thresholds));
  EXPECT_FALSE(stage_outputs_present(folder, ProjectStage::normalize));
  EXPECT_FALSE(stage_outputs_present(folder, ProjectStage::score));
}

TEST(StageDefinitions, ListTheRecordsEachStageReads) {
  EXPECT_TRUE(stage_definition(ProjectStage::prepare).records.empty());
  const auto& thresholds = stage_definition(ProjectStage::thresholds);
  EXPECT_EQ(thresholds.phase, "preview");
  EXPECT_EQ(thresholds.label, "loading quality-control summaries");
  std::vector<std::string_view> paths;
  // The order of the records is compared too, not just the set of them.
  for (const auto id : stage_definition(ProjectStage::compare).records)
    paths.push_back(lookup_registered_artifact(id).path);
  EXPECT_EQ(paths, (std::vector<std::string_view>{"scores/original-profiles.tarvixp", "scores/curated-profiles.tarvixp",
                                                  "inputs/clusters.json"}));
  EXPECT_EQ(stage_state_text(not_ready), "not_ready");
  EXPECT_EQ(debug_project_stage(ProjectStage::thresholds), "Thresholds");
}

}  // namespace
}  // namespace stage_states_test
}  // namespace tarvix::project
