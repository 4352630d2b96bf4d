// Project creation on real folders: the refusals before anything is made, the layout and its outcome,
// the recovery of an abandoned transaction, and failures after the folder was made, which must leave
// a folder the next creation accepts.
#include "project/stages/project_creation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/io_stream.hpp"
#include "platform/project_door.hpp"
#include "platform/door_testing.hpp"
#include "project/persistence/project_file.hpp"
#include "project/runtime/runtime_folder.hpp"
#include "project/runtime/transaction.hpp"
#include "tests/project/runtime/driver_process.hpp"
#include "tests/project/runtime/operation_recording.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace project_creation_test {
namespace {

namespace fs = std::filesystem;
using core::AnalysisProfile;
using core::CoordinatePolicy;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The layout folders of a new project, without the runtime folder and the project file beside
// them. Only inputs receives files, which is why the loop over this list leaves it out of the
// emptiness check.
const std::vector<std::string> kLayoutFolders = {"artifacts", "comparison", "inputs", "provenance", "qc", "scores"};

// The names directly inside `folder`, sorted.
std::vector<std::string> entries(const fs::path& folder) {
  // directory_iterator promises no order, so the names are sorted before a test compares them with
  // a fixed list. It throws when the folder does not exist, so a root that was not made fails the
  // test here. Links are listed by their own names, even when their targets are absent.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Completes an expected list so that it can be compared with what entries() returns. The second
// sort puts the names in the same order as there, so callers need not pass them sorted.
std::vector<std::string> with_runtime_folder(std::vector<std::string> names) {
  names.insert(names.begin(), ".tarvix");
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh scratch folder and event sink, and create() ties both to a call of
// create_project. The door-call hook is the one thing here that outlives a test.
class ProjectCreationTest : public ::testing::Test {
 protected:
  // The hooks that the tests install capture their locals by reference. One left in place would be
  // called with dangling references by the next test. Clearing it here also covers a test that an
  // ASSERT ended early.
  void TearDown() override { tarvix::platform::set_door_call_pause_for_testing({}); }

  // The sink is read at the time of the call, so a test can replace it between two creations, and
  // it overrides an event_sink set in options. Leaving policy empty is a case of its own: the
  // scientific profiles refuse it, and the quorvane-compatible profile accepts it.
  Result<OperationOutcome> create(const fs::path& root, std::string phenotype = "size",
                                  AnalysisProfile profile = AnalysisProfile::quorvane_compatible_v1,
                                  std::optional<CoordinatePolicy> policy = std::nullopt, OperationOptions options = {}) {
    options.event_sink = sink;
    return create_project(InitRequest{root, std::move(phenotype), profile, policy}, std::move(options));
  }

  testing::ScratchDir scratch;
  std::shared_ptr<testing::RecordingOperationSink> sink = std::make_shared<testing::RecordingOperationSink>();
};

TEST_F(ProjectCreationTest, RefusesBadRequestsAndOccupiedFoldersCreatingNothing) {
  // Each folder is occupied in another way. with-project-file shows that a runtime folder does not
  // excuse a tarvix.json beside it, and with-folder shows that one empty layout folder is enough
  // to refuse.
  scratch.write("occupied/notes.txt", "mine");
  scratch.write("with-project-file/.tarvix/runtime/events.jsonl", "");
  scratch.write("with-project-file/tarvix.json", "{}");
  fs::create_directories(scratch.path() / "with-folder/inputs");
  // The blank phenotype is a space, a tab and U+3000, the ideographic space, so trimming ASCII
  // white space alone would let it through. The scientific rows are refused because create() is
  // called below without a policy.
  const struct {
    const char* folder;
    const char* phenotype;
    AnalysisProfile profile;
    const char* message;
  } cases[] = {
      {"new", " \t\u3000", AnalysisProfile::quorvane_compatible_v1,
       "invalid configuration: project phenotype must be nonempty"},
      {"new", "size", AnalysisProfile::scientific_v2,
       "invalid configuration: scientific projects require an explicit --coordinate-policy"},
      {"new", "size", AnalysisProfile::scientific_v1,
       "invalid configuration: scientific projects require an explicit --coordinate-policy"},
      {"occupied", "size", AnalysisProfile::quorvane_compatible_v1,
       "invalid configuration: big init never overwrites a nonempty project directory"},
      {"with-project-file", "size", AnalysisProfile::quorvane_compatible_v1,
       "invalid configuration: big init never overwrites a nonempty project directory"},
      {"with-folder", "size", AnalysisProfile::quorvane_compatible_v1,
       "invalid configuration: big init never overwrites a nonempty project directory"},
  };
  for (const auto& c : cases) {
    auto refused = create(scratch.path() / c.folder, c.phenotype, c.profile);
    ASSERT_FALSE(refused) << c.folder;
    EXPECT_EQ(refused.error().message(), c.message) << c.folder;
  }
  // A plain file where the root should be is an I/O error that carries its path, unlike the
  // invalid configuration errors of the cases above.
  const fs::path file = scratch.write("a-file", "x");
  auto not_a_folder = create(file);
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error().kind(), ErrorKind::Io);
  EXPECT_EQ(not_a_folder.error().path(), file.native());

  // The name new is missing from this list, so the requests refused for their phenotype or policy
  // did not make their folder. The two checks after it show that the occupied folders gained no
  // entries, not even inside an existing runtime folder.
  EXPECT_THAT(entries(scratch.path()), ElementsAre("a-file", "occupied", "with-folder", "with-project-file"));
  EXPECT_THAT(entries(scratch.path() / "occupied"), ElementsAre("notes.txt"));
  EXPECT_THAT(entries(scratch.path() / "with-project-file/.tarvix/runtime"), ElementsAre("events.jsonl"));
  // No event reached the sink, so these refusals come before the operation announces its start.
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(ProjectCreationTest, CreatesTheLayoutAndReportsTheNewProject) {
  const fs::path root = scratch.path() / "a/b/project";
  // None of a, b and project exists yet, and the path goes through "..", so the creation has to
  // make the missing parents and still report the plain path.
  auto outcome = create(root / "../project", "size");
  ASSERT_TRUE(outcome) << outcome.error().message();
  // fs::canonical needs an existing path, so it can be taken only after the creation. The paths
  // reported in the outcome are compared with this form, not with the spelling that was requested.
  const fs::path canonical = fs::canonical(root);

  EXPECT_THAT(entries(canonical), ElementsAre(".tarvix", "artifacts", "comparison", "inputs", "provenance", "qc",
                                              "scores", "tarvix.json"));
  EXPECT_THAT(entries(canonical / "inputs"), ElementsAre("clusters.json", "gene-map.json", "plates.json"));
  for (const char* input : {"inputs/plates.json", "inputs/gene-map.json", "inputs/clusters.json"}) {
    EXPECT_EQ(scratch.read(fs::relative(canonical / input, scratch.path())), "[]\n") << input;
  }
  for (const std::string& folder : kLayoutFolders) {
    if (folder != "inputs") {
      EXPECT_TRUE(fs::is_empty(canonical / folder)) << folder;
    }
  }
  const auto config = load_project_config(tarvix::testing::opened_root(canonical));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->phenotype, "size");
  // No policy was passed, so intersection is what the quorvane-compatible profile falls back to.
  EXPECT_EQ(config->import.coordinate_policy, CoordinatePolicy::intersection);
  EXPECT_FALSE(config->prepare_request);

  EXPECT_EQ(outcome->command, ProjectCommand::create);
  EXPECT_EQ(outcome->state, OperationState::completed);
  // The outcome holds exactly one message. The created root and the manifest template are two
  // lines of the same text, so splitting them into two messages would fail here.
  EXPECT_EQ(outcome->messages,
            (std::vector<OperationMessage>{
                {EventSeverity::info, "created " + canonical.string() + "\ninput manifest template: " +
                                          (canonical / "inputs/plates.json").string()}}));
  // Writing the layout changes the revision, and the snapshot is taken after that change, so it
  // carries the later of the two.
  EXPECT_NE(outcome->revision_before, outcome->revision_after);
  EXPECT_EQ(outcome->snapshot.revision, outcome->revision_after);
  EXPECT_EQ(outcome->snapshot.project_root, canonical);
  EXPECT_TRUE(outcome->snapshot.diagnostics.empty());
  ASSERT_EQ(outcome->snapshot.stages.size(), 5u);
  // Of the five rows only prepare may be ready. The later stages wait for the one before them,
  // which is also why prepare is the single next action.
  for (const auto& row : outcome->snapshot.stages) {
    EXPECT_EQ(row.state, row.stage == ProjectStage::prepare ? StageState::ready : StageState::not_ready);
  }
  EXPECT_TRUE(outcome->snapshot.artifacts.empty());
  ASSERT_EQ(outcome->snapshot.next_actions.size(), 1u);
  EXPECT_EQ(outcome->snapshot.next_actions[0].command, ProjectCommand::prepare);

  const auto logged = testing::logged_operation_events(canonical);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].message, "starting Create");
  EXPECT_EQ(logged[1].phase, "message");
  EXPECT_EQ(logged[2].message, "operation completed");
  EXPECT_EQ(logged[2].observed_revision, outcome->revision_after);
  // The sink and the log in the runtime folder must hold the same events in the same order: the
  // start, the message and the completion, the last one carrying the final revision.
  EXPECT_EQ(sink->events(), logged);
  // The record of the lock's owner must be gone once the operation has ended.
  EXPECT_FALSE(fs::exists(canonical / runtime_folder() / "lock-owner.json"));
}

TEST_F(ProjectCreationTest, TheCoordinatePolicyAndProfileReachTheProjectFile) {
  // The last row gives an explicit policy to the profile that could do without one, to show that
  // the choice replaces the intersection default.
  const struct {
    AnalysisProfile profile;
    std::optional<CoordinatePolicy> policy;
    CoordinatePolicy written;
  } cases[] = {
      {AnalysisProfile::scientific_v2, CoordinatePolicy::strict, CoordinatePolicy::strict},
      {AnalysisProfile::scientific_v1, CoordinatePolicy::per_plate, CoordinatePolicy::per_plate},
      {AnalysisProfile::quorvane_compatible_v1, CoordinatePolicy::union_missing, CoordinatePolicy::union_missing},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case needs its own root, project0 to project2, because a second creation in the same
    // folder would be refused as nonempty.
    const fs::path root = scratch.path() / ("project" + std::to_string(n++));
    ASSERT_TRUE(create(root, "growth", c.profile, c.policy));
    const auto config = load_project_config(tarvix::testing::opened_root(root));
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->profile, c.profile);
    // The profile is stored for scoring as well as for the project, and the phenotype is also
    // stored for the import, so both copies are checked.
    EXPECT_EQ(config->scoring.profile, c.profile);
    EXPECT_EQ(config->import.phenotype, "growth");
    EXPECT_EQ(config->import.coordinate_policy, c.written);
  }
}

TEST_F(ProjectCreationTest, AcceptsAnEmptyFolderOrOneHoldingOnlyItsRuntimeFolder) {
  fs::create_directories(scratch.path() / "empty");
  // The runtime folder has a subfolder here, so what lies inside .tarvix does not make the project
  // folder count as occupied.
  fs::create_directories(scratch.path() / "runtime-only/.tarvix/cache");
  for (const char* folder : {"empty", "runtime-only"}) {
    auto outcome = create(scratch.path() / folder);
    ASSERT_TRUE(outcome) << folder << ": " << outcome.error().message();
  }
}

// A creation makes files in its own new root alone, whatever was created before it in the process. An
// opened project reaches its files through its folder while any copy of it lives, even once the folder
// is moved: beneath it a link leading out of the project is refused, while the same file named by a
// plain path is opened by that path.
TEST_F(ProjectCreationTest, AProjectsFilesAreReachedThroughItsOpenedFolder) {
  std::vector<std::string> changed;
  platform::set_door_call_pause_for_testing(
      [&](std::string_view call, const std::string& path) {
        if (call != "lock") changed.push_back(path);
      });
  ASSERT_TRUE(create(scratch.path() / "first"));
  // Marks where the second creation's calls begin. If the first made 12 calls, entries 0 to 11
  // must lie in first and those from 12 on in second.
  const std::size_t made_by_first = changed.size();
  ASSERT_TRUE(create(scratch.path() / "second"));
  platform::set_door_call_pause_for_testing({});
  const fs::path first = fs::canonical(scratch.path() / "first");
  const fs::path second = fs::canonical(scratch.path() / "second");
  // Without these two checks the loop below would pass on an empty list, or on one holding only
  // the first creation's calls.
  ASSERT_GT(made_by_first, 0u);
  ASSERT_GT(changed.size(), made_by_first);
  for (std::size_t i = 0; i < changed.size(); ++i)
    EXPECT_TRUE(testing::lies_in_folder(changed[i], i < made_by_first ? first : second))
        << changed[i];

  std::optional<ResolvedProject> copy;
  {
    // The original ends with this block, so from here on only the copy keeps the project's folder
    // open.
    const ResolvedProject opened = testing::opened_project(second);
    copy.emplace(opened);
  }
  const fs::path moved = scratch.path() / "moved";
  // The old path is gone after the rename, so the lookup through the copy can succeed only by way
  // of the opened folder, not by resolving the path again.
  fs::rename(second, moved);
  EXPECT_EQ(platform::entry_exists(copy->root / "tarvix.json"), true);
  // The link leads from the project's qc folder up to the scratch folder, so qc/away/first reaches
  // the first project. Through the opened root this must be an error, not a mere "does not exist".
  fs::create_directory_symlink(scratch.path(), moved / "qc/away");
  const auto refused = platform::entry_exists(copy->root / "qc/away/first");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), make_error_code(platform::IoFailure::leads_outside_project));
  EXPECT_EQ(platform::entry_exists(platform::Location::outside(moved / "qc/away/first")), true);
}

TEST_F(ProjectCreationTest, RollsBackATransactionAbandonedBeforeIt) {
  const fs::path root = scratch.path() / "project";
  const fs::path stopped = scratch.path() / "stopped";
  fs::create_directories(root);
  {
    // Killed at its commit: the transaction is left with its manifest and nothing else changed.
    testing::DriverProcess driver(root, {"start:prepare", "crash-at:commit-rename:" + stopped.string(), "begin", "commit"},
                                  scratch.path() / "driver.err");
    // The driver has to reach its commit before it is killed. Killed earlier, it might leave no
    // transaction behind, and the creation would have nothing to recover.
    ASSERT_TRUE(driver.wait_for(stopped));
    driver.kill_now();
  }
  auto outcome = create(root);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_THAT(outcome->messages,
              Contains(OperationMessage{EventSeverity::warning,
                                        "recovered 1 abandoned project transaction(s) before execution"}));
  // The recovery is told by the message, not by the snapshot.
  EXPECT_TRUE(outcome->snapshot.diagnostics.empty());
  // Neither the abandoned transaction nor the creation's own may leave an entry here.
  EXPECT_TRUE(fs::is_empty(root / transactions_folder()));
}

TEST_F(ProjectCreationTest, ALayoutFailureLeavesNoLayoutFileBehind) {
  const fs::path root = scratch.path() / "project";
  // Something in the way of the gene map appears once the operation has started: a link to nowhere,
  // which neither the revision nor the transaction counts as a project file.
  sink = std::make_shared<testing::RecordingOperationSink>([&](const OperationEvent& event) {
    // The starting event comes after the folder was accepted as empty and before the layout is
    // written. Planted earlier, the inputs folder would have the creation refused as nonempty
    // instead of failing halfway.
    if (event.phase != "starting") return;
    fs::create_directories(root / "inputs");
    // The link's target does not exist, so a check that follows links would find the place free.
    // The expected "output exists" shows that the link itself counts.
    fs::create_symlink("nowhere", root / "inputs/gene-map.json");
  });
  auto failed = create(root);
  ASSERT_FALSE(failed);
  const fs::path canonical = fs::canonical(root);
  EXPECT_THAT(failed.error().message(),
              StartsWith("I/O error at " + (canonical / "inputs/gene-map.json").string() + ": output exists"));
  EXPECT_FALSE(fs::exists(canonical / "tarvix.json"));
  EXPECT_FALSE(fs::exists(canonical / "inputs/plates.json"));
  const auto logged = testing::logged_operation_events(canonical);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().state, OperationState::failed);
  EXPECT_EQ(logged.back().message, failed.error().message());
  // The folders it made are gone again; what the test put in the way stays.
  EXPECT_THAT(entries(canonical), ElementsAre(".tarvix", "inputs"));
  EXPECT_THAT(entries(canonical / "inputs"), ElementsAre("gene-map.json"));

  // What the test planted would make the root count as occupied, so it is removed first. The new
  // sink has no callback, since the old one would plant the link again at the next start.
  fs::remove_all(canonical / "inputs");
  sink = std::make_shared<testing::RecordingOperationSink>();
  EXPECT_TRUE(create(root));
}

TEST_F(ProjectCreationTest, AFailureAfterTheFolderWasMadeLetsTheNextCreationSucceed) {
  const fs::path root = scratch.path() / "new/project";
  // The hook stays installed for the later creations in this test. The flag limits the blocking to
  // the first commit, so that the retries can succeed.
  bool blocked = false;
  // A folder in the way of the commit rename, planted once.
  tarvix::platform::set_door_call_pause_for_testing([&](std::string_view point, const std::string&) {
    if (point != "commit-rename" || blocked) return;
    blocked = true;
    // The transaction's name is known only while it runs, so it is taken from the folder. The
    // .committed folder gets an entry of its own because a rename cannot replace a folder that is
    // not empty. The loop ends at once, as it has just added to the folder it is walking.
    for (const auto& entry : fs::directory_iterator(root / transactions_folder())) {
      fs::create_directories(entry.path().native() + ".committed/blocker");
      break;
    }
  });
  auto failed = create(root);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(blocked);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_EQ(entries(root), std::vector<std::string>{".tarvix"});
  EXPECT_EQ(testing::logged_operation_events(root).back().state, OperationState::failed);

  // A draft check failing after the folder was made leaves it acceptable too.
  OperationOptions drafted;
  // A revision that the new folder does not have, so the draft is refused. The refusal comes later
  // than the ones for a bad phenotype: other already exists by then, with its runtime folder.
  drafted.expected_revision = std::string(64, '0');
  auto refused = create(scratch.path() / "other", "size", AnalysisProfile::quorvane_compatible_v1, std::nullopt, drafted);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("invalid configuration: draft is based on project revision 000"));
  EXPECT_EQ(entries(scratch.path() / "other"), std::vector<std::string>{".tarvix"});

  for (const char* folder : {"new/project", "other"}) {
    auto created = create(scratch.path() / folder);
    ASSERT_TRUE(created) << folder << ": " << created.error().message();
    EXPECT_EQ(entries(scratch.path() / folder), with_runtime_folder({"artifacts", "comparison", "inputs", "provenance",
                                                                     "qc", "scores", "tarvix.json"}));
  }
}

TEST_F(ProjectCreationTest, ALockHeldByAnotherProcessRefusesTheCreation) {
  const fs::path root = scratch.path() / "project";
  const fs::path holding = scratch.path() / "holding";
  fs::create_directories(root);
  testing::DriverProcess driver(root, {"start:prepare", "mark:" + holding.string(), "hold"},
                                scratch.path() / "driver.err");
  // Waiting for the mark makes sure that the other process has its operation running before the
  // creation tries for the lock. Without it the two would race.
  ASSERT_TRUE(driver.wait_for(holding));
  auto refused = create(root);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("invalid configuration: project is locked by another mutation: "));
  EXPECT_EQ(entries(root), std::vector<std::string>{".tarvix"});
}

}  // namespace
}  // namespace project_creation_test
}  // namespace tarvix::project
