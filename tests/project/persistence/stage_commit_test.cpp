/*
 * Begins and commits stage runs in a real project folder inside a scratch directory, then checks
 * the manifest left on disk, the recorded events and the error texts. The fixture's one operation
 * serves the runs started through begin(), so its lines and progress events pile up within a test
 * until cleared. Tests of normalize commit prepare first, because a stage begins only when the
 * earlier ones are current. Races are staged by hooks on analysis events, which edit, swap or
 * cancel once hashing has announced its total but before the commit is done.
 */
#include "project/persistence/stage_commit.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/json_reader.hpp"
#include "project/persistence/effective_configuration.hpp"
#include "project/persistence/program_identity.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/persistence/project_identity.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/project/persistence/recording_operation.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/shell_output.hpp"
#include "tests/support/stamped_edit.hpp"

namespace tarvix::project {
namespace stage_commit_test {
namespace {

namespace fs = std::filesystem;
using testing::shell_output;
using testing::system_sha256;
using testing_support::RecordingOperation;

// "{size} {seconds}.{nanoseconds}" as stat(1) reports the file.
std::string system_stat(const fs::path& path) { return shell_output("stat -L -c '%s %.9Y' '" + path.string() + "'"); }

// Splits the nanosecond count into the form stat prints. The fraction is padded to nine digits:
// 1700000000000000005 with size 7 gives "7 1700000000.000000005", where an unpadded 5 would read
// as half a second.
std::string stamp_text(const FileStamp& stamp) {
  const auto seconds = static_cast<std::uint64_t>(stamp.modified_unix_nanoseconds / 1'000'000'000u);
  const auto nanoseconds = static_cast<std::uint64_t>(stamp.modified_unix_nanoseconds % 1'000'000'000u);
  return std::to_string(stamp.size) + " " + std::to_string(seconds) + "." + fmt::format("{:09}", nanoseconds);
}

// GoogleTest builds a new fixture for each test, so each starts with a project file and a plate
// list but no stage manifest.
class StageCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "project";
    config = testing_support::project_of(core::AnalysisProfile::quorvane_compatible_v1);
    fs::create_directories(root);
    // The directory must exist before it can be opened, and the project file is written through
    // the opened folder, so these steps cannot change places.
    folder = tarvix::testing::opened_root(root);
    ASSERT_TRUE(write_project_config_file(*folder, config));
    // A two-byte plate list. Tests commit it as the output of prepare, and normalize then records
    // it as its input.
    dir.write("project/inputs/plates.json", "[]");
  }
  // Takes a path relative to the project and returns the full one, which at() and places() turn
  // back into a location beneath the folder.
  fs::path write(const std::string& relative, std::string_view bytes) { return dir.write(fs::path("project") / relative, bytes); }
  // The place beneath the project of a file the test wrote or named by its full path.
  platform::Location at(const fs::path& path) const { return tarvix::testing::place_in(*folder, path); }
  std::vector<platform::Location> places(const std::vector<fs::path>& paths) const {
    return tarvix::testing::places_in(*folder, paths);
  }

  // For runs that must start. Tests that expect a refusal call begin_stage_run themselves and look
  // at the error.
  StageRun begin(ProjectStage stage, bool replace = false) {
    auto run = begin_stage_run(*folder, stage, replace, operation);
    EXPECT_TRUE(run) << run.error().message();
    return *std::move(run);
  }
  // Takes the outputs first, while commit_stage_outputs takes the extra inputs before them. A
  // failed assertion here ends only this helper, not the test that called it.
  void commit(ProjectStage stage, std::vector<fs::path> outputs, std::vector<fs::path> extras = {}) {
    const auto run = begin(stage);
    const auto committed = commit_stage_outputs(run, run.config, places(extras), places(outputs), {});
    ASSERT_TRUE(committed) << committed.error().message();
  }
  // Loading has two ways to give nothing: an error, or success with an empty value when the stage
  // has no manifest. The failure text tells them apart.
  StageManifest manifest(ProjectStage stage) {
    const auto loaded = load_stage_manifest(*folder, stage);
    EXPECT_TRUE(loaded && *loaded) << (loaded ? "no manifest" : loaded.error().message());
    return (*loaded)->manifest;
  }

  // Declared before the folder, so it is destroyed after the folder opened inside it.
  testing::ScratchDir dir;
  fs::path root;
  std::optional<platform::OpenFolder> folder;
  ProjectConfig config;
  RecordingOperation operation;
};

TEST_F(StageCommit, PrepareRecordsWhatTheSystemSeesInKeyOrder) {
  // Lies beside the project and not in it, so the manifest names it by its full path, while the
  // outputs are named relative to the project.
  const fs::path plate = dir.write("plates/a.txt", "row\tcolumn\tsize\n1\t1\t5\n");
  const fs::path unmatched = write("inputs/unmatched-files.json", "[]");
  const auto run = begin(ProjectStage::prepare);
  const platform::Location extras[] = {platform::Location::outside(plate)};
  const platform::Location outputs[] = {at(unmatched), *folder / "inputs/plates.json"};
  // Three different counts, so that a mix-up between warnings, diagnostics and dropped
  // observations would show below.
  ASSERT_TRUE(commit_stage_outputs(run, run.config, extras, outputs, {4, 5, 6}));

  const std::string text = dir.read("project/provenance/prepare.json");
  const auto value = platform::parse_json_value(text);
  ASSERT_TRUE(value);
  std::vector<std::string> keys;
  // Collected in the order of iteration and compared as a list, so a key that moves fails the test
  // just as a missing one does.
  for (const auto& [key, member] : std::get<platform::JsonObject>(value->data)) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "compatibility_version", "schema_version", "stage", "tarvix_version", "configuration_hash",
                      "inputs", "outputs", "compatibility_oracle_passed", "compatibility_deviations",
                      "component_configuration_hashes", "component_dependencies", "effective_configuration",
                      "phenotype", "random_seed", "git_commit", "started_unix_seconds", "elapsed_milliseconds",
                      "warning_count", "diagnostic_count", "dropped_observation_count", "executable_sha256",
                      "source_identity", "peak_resident_memory_bytes", "input_metadata", "output_metadata"}));

  const StageManifest m = manifest(ProjectStage::prepare);
  EXPECT_EQ(m.inputs, (std::vector<RecordedFile>{{plate.string(), system_sha256(plate)}}));
  // The outputs keep the order in which they were handed over; sorting by path would put
  // plates.json first.
  EXPECT_EQ(m.outputs, (std::vector<RecordedFile>{{"inputs/unmatched-files.json", system_sha256(unmatched)},
                                                  {"inputs/plates.json", system_sha256(root / "inputs/plates.json")}}));
  ASSERT_EQ(m.input_metadata.size(), 1u);
  ASSERT_EQ(m.output_metadata.size(), 2u);
  // Stamps stand at the same index as the file they describe, hence the size checks before
  // indexing.
  EXPECT_EQ(stamp_text(m.input_metadata[0]), system_stat(plate));
  EXPECT_EQ(stamp_text(m.output_metadata[0]), system_stat(unmatched));
  EXPECT_EQ(stamp_text(m.output_metadata[1]), system_stat(root / "inputs/plates.json"));
  EXPECT_EQ(m.compatibility_version, 2u);
  EXPECT_EQ(m.schema_version, 2u);
  EXPECT_EQ(m.tarvix_version, "0.1.0");
  EXPECT_EQ(m.configuration_hash, *stage_configuration_hash(config, ProjectStage::prepare));
  EXPECT_TRUE(m.component_configuration_hashes.empty());
  EXPECT_EQ(m.phenotype, "size");
  EXPECT_EQ(m.random_seed, 0u);
  EXPECT_FALSE(m.git_commit);
  EXPECT_EQ(m.warning_count, 4u);
  EXPECT_EQ(m.diagnostic_count, 5u);
  EXPECT_EQ(m.dropped_observation_count, 6u);
  EXPECT_EQ(m.executable_sha256, *current_executable_identity());
  EXPECT_EQ(m.source_identity, source_identity());
  EXPECT_TRUE(m.peak_resident_memory_bytes);
  // The two bounds catch a wrong unit as well as a missing value: a count in milliseconds would
  // exceed the current time, and a zero would fail the lower bound.
  EXPECT_LE(m.started_unix_seconds, static_cast<std::uint64_t>(::time(nullptr)));
  EXPECT_GT(m.started_unix_seconds, 1700000000u);

  // The commit event carries the revision without the new manifest; later events the one with it.
  const std::string after = *compute_project_revision(*folder);
  // Moves the new manifest out of the project to work out the revision as it was before the
  // commit. The revision with the manifest has to be taken first, on the line above.
  fs::rename(root / "provenance/prepare.json", dir.path() / "aside.json");
  const std::string before = *compute_project_revision(*folder);
  // The whole list is compared, so the order is fixed too: the adapter is finished before a
  // revision is observed, and the old revision is observed before the committing event.
  EXPECT_EQ(operation.lines, (std::vector<std::string>{"running prepare discover: checking plate file details",
                                                       "adapter prepare", "adapter finished", "observed " + before,
                                                       "committing prepare commit: publishing committed project state",
                                                       "observed " + after}));
  // Extra inputs and outputs both count towards the progress total: 22 bytes of plate text and two
  // files of 2 bytes make 26, so the first event reads "Started hash_file 0/26".
  const std::uint64_t total = fs::file_size(plate) + fs::file_size(unmatched) + fs::file_size(root / "inputs/plates.json");
  const auto progress = operation.sink.lines();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), "Started hash_file 0/" + std::to_string(total));
  EXPECT_EQ(progress.back(), "Finished hash_file " + std::to_string(total) + "/" + std::to_string(total));
}

TEST_F(StageCommit, StagesStartOnlyAfterEveryEarlierStageIsCurrent) {
  // Nothing has been committed yet, so normalize finds no manifest of prepare.
  const auto refused = begin_stage_run(*folder, ProjectStage::normalize, false, operation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid configuration: prepared inputs are missing or need updating");
  // The validating event is sent before the lineage is judged, so a refused start still leaves
  // this one line.
  EXPECT_EQ(operation.lines, (std::vector<std::string>{"running normalize validate: validating prepared inputs and lineage"}));

  commit(ProjectStage::prepare, {root / "inputs/plates.json"});
  // These three outputs are the ones thresholds later takes as its declared inputs.
  commit(ProjectStage::normalize, {write("artifacts/imported.tarvix", "i"), write("artifacts/original-normalized.tarvix", "n"),
                                   write("qc/original-summary.tarvixb", "q")});
  const StageManifest normalize = manifest(ProjectStage::normalize);
  // No extra input was passed, so the plate list got here as the stage's own declared input.
  ASSERT_EQ(normalize.inputs.size(), 1u);
  EXPECT_EQ(normalize.inputs[0].first, "inputs/plates.json");
  // Prepare records 2 for the same field, so the version belongs to the stage and not to the
  // manifest format.
  EXPECT_EQ(normalize.compatibility_version, 3u);
  EXPECT_EQ(normalize.outputs[2].first, "qc/original-summary.tarvixb");

  // Thresholds records the seed of the configuration it ends with, and its three declared inputs first.
  const fs::path decision = write("decision.toml", "");
  auto run = begin(ProjectStage::thresholds);
  ProjectConfig approved = run.config;
  // Changes only the copy handed to the commit. The project file keeps its old seed, which is what
  // makes score refuse to start further down.
  approved.reproducibility_seed = 77;
  const platform::Location extras[] = {at(decision)};
  const platform::Location outputs[] = {at(write("qc/threshold-decision.json", "{}"))};
  ASSERT_TRUE(commit_stage_outputs(run, approved, extras, outputs, {}));
  const StageManifest thresholds = manifest(ProjectStage::thresholds);
  EXPECT_EQ(thresholds.random_seed, 77u);
  std::vector<std::string> inputs;
  for (const auto& [path, digest] : thresholds.inputs) inputs.push_back(path);
  // The extra input was the only one passed in, yet it comes last: declared inputs go before
  // extras.
  EXPECT_EQ(inputs, (std::vector<std::string>{"artifacts/imported.tarvix", "artifacts/original-normalized.tarvix",
                                              "qc/original-summary.tarvixb", "decision.toml"}));

  const auto score = begin_stage_run(*folder, ProjectStage::score, false, operation);
  ASSERT_FALSE(score);  // the thresholds manifest was made with another seed than the project file holds
  EXPECT_EQ(score.error().message(), "invalid configuration: approved thresholds stage is missing or stale");

  // Prepare has no precondition, even with later stages stale.
  write("inputs/plates.json", "[]");
  EXPECT_TRUE(begin_stage_run(*folder, ProjectStage::prepare, false, operation));
}

TEST_F(StageCommit, RefusesOutputsThatAreNotRegisteredRecordsAndWritesNothing) {
  // A second way into the project, which lets cases name its files by a path that does not begin
  // with the root.
  fs::create_directory_symlink(root, dir.path() / "link");
  write(".tarvix/cache/entry.json", "{}");
  const platform::Location plates = *folder / "inputs/plates.json";
  // The project reached through a link, and its own files named by path: neither is a place beneath
  // the run's root, however the path resolves.
  const struct {
    // The first six cases have a bad output and no extra. The last three pair the valid plate list
    // with an extra input that must be refused, so the message can only come from the extra.
    platform::Location output;
    std::optional<platform::Location> extra;
    const char* message;
  } cases[] = {
      {*folder / "qc/other.json", {}, "internal invariant failed: stage output must be a registered project record"},
      {*folder / "qc/original-plates.csv",
       {},
       "internal invariant failed: project outputs must be JSON metadata or native Tarvix blobs"},
      {*folder / "qc/.json",
       {},
       "internal invariant failed: project outputs must be JSON metadata or native Tarvix blobs"},
      {*folder / "qc/thresholds.json/..",
       {},
       "internal invariant failed: project outputs must be JSON metadata or native Tarvix blobs"},
      {platform::Location::outside(dir.path() / "link/inputs/plates.json"),
       {},
       "internal invariant failed: stage output must belong to its project"},
      {platform::Location::outside(root / "inputs/plates.json"), {}, "internal invariant failed: stage output must belong to its project"},
      {plates, *folder / ".tarvix/cache/entry.json",
       "invalid configuration: project stage records cannot depend on cache or runtime files"},
      {plates, platform::Location::outside(dir.path() / "link/.tarvix/cache/entry.json"),
       "invalid configuration: project stage records cannot depend on cache or runtime files"},
      {plates, platform::Location::outside(root / ".tarvix/cache/entry.json"),
       "invalid configuration: project stage records cannot depend on cache or runtime files"},
  };
  // One run without the replace flag serves all the cases, since none of these commits gets as far
  // as writing a manifest.
  const auto run = begin(ProjectStage::prepare);
  for (const auto& c : cases) {
    std::vector<platform::Location> extras;
    if (c.extra) extras.push_back(*c.extra);
    const platform::Location outputs[] = {c.output};
    const auto committed = commit_stage_outputs(run, run.config, extras, outputs, {});
    ASSERT_FALSE(committed) << c.output.shown();
    EXPECT_EQ(committed.error().message(), c.message) << c.output.shown();
  }
  // A location beneath the folder whose file does not exist. The error must carry the full path
  // and not the relative name it was built from.
  const platform::Location absent[] = {*folder / "absent.txt"};
  const platform::Location outputs[] = {plates};
  const auto missing = commit_stage_outputs(run, run.config, absent, outputs, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().path(), (root / "absent.txt").native());

  EXPECT_FALSE(fs::exists(root / "provenance"));
  // Only the line from begin() is there. No adapter was started, so the bad records and the absent
  // file were refused before any hashing step.
  EXPECT_EQ(operation.lines, (std::vector<std::string>{"running prepare discover: checking plate file details"}));
}

TEST_F(StageCommit, ARecordIsJudgedByTheFolderItReachesNotByHowItIsSpelled) {
  // The program's folders as the program makes them, and links that lead into them from elsewhere:
  // its runtime folder is itself a link to a folder inside, the cache a plain folder.
  write(".tarvix/cache/entry.json", "{}");
  write(".tarvix/own.json", "{}");
  write("kept-runtime/sub/state.json", "{}");
  // A relative link target is resolved from the folder that holds the link, so this leads to
  // kept-runtime in the project root. From here on that ordinary-looking folder is the runtime
  // folder.
  fs::create_directory_symlink("../kept-runtime", root / ".tarvix/runtime");
  fs::create_directory_symlink("../.tarvix/cache", root / "inputs/cache-link");
  // An ordinary file in the same folder as the links, to show that a neighbour of a refused record
  // is still taken.
  write("inputs/lookalike.json", "{}");
  fs::create_symlink("../.tarvix/cache/entry.json", root / "inputs/entry-link.json");
  fs::create_directory_symlink("../.tarvix", root / "inputs/program-link");
  // Shares its first letters with .tarvix, so a comparison of text prefixes would refuse it by
  // mistake.
  write(".tarvixish/record.json", "{}");
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  // Links from outside back into the project, one to a folder and one to a file. Paths through
  // them never mention the project but still reach its cache and runtime files.
  fs::create_directory_symlink(root / ".tarvix/cache", outside / "back");
  fs::create_symlink(root / "kept-runtime/sub/state.json", outside / "state-link.json");
  dir.write("outside/plain.json", "{}");

  constexpr const char* kRefused = "invalid configuration: project stage records cannot depend on cache or runtime files";
  const struct {
    // Handed to the commit as an extra input; the output is the same valid plate list in each
    // case.
    platform::Location record;
    const char* refusal;  // none: the record is taken
  } cases[] = {
      {*folder / "inputs/cache-link/entry.json", kRefused},
      {*folder / "inputs/entry-link.json", kRefused},
      {*folder / "inputs/program-link", kRefused},
      {platform::Location::outside(root / "inputs/../.tarvix/cache/entry.json"), kRefused},
      {platform::Location::outside(outside / "../project/kept-runtime/sub/state.json"), kRefused},
      {*folder / ".tarvix/own.json", kRefused},
      {*folder / "kept-runtime/sub/state.json", kRefused},
      {*folder / ".tarvix/runtime/sub/state.json", kRefused},
      {platform::Location::outside(outside / "back/entry.json"), kRefused},
      {platform::Location::outside(outside / "state-link.json"), kRefused},
      {platform::Location::outside(root / "inputs/cache-link/entry.json"), kRefused},
      {*folder / "inputs/lookalike.json", nullptr},
      {*folder / ".tarvixish/record.json", nullptr},
      {platform::Location::outside(outside / "plain.json"), nullptr},
  };
  const platform::Location outputs[] = {*folder / "inputs/plates.json"};
  for (const auto& c : cases) {
    // The last three cases commit and leave a manifest behind. Without the replace flag the second
    // of them would fail with "output exists".
    const auto run = begin(ProjectStage::prepare, true);
    const platform::Location extras[] = {c.record};
    const auto committed = commit_stage_outputs(run, run.config, extras, outputs, {});
    if (c.refusal == nullptr) {
      EXPECT_TRUE(committed) << c.record.shown() << ": " << committed.error().message();
    } else {
      ASSERT_FALSE(committed) << c.record.shown();
      EXPECT_EQ(committed.error().message(), c.refusal) << c.record.shown();
    }
  }
}

TEST_F(StageCommit, CancellationWhileHashingWritesNoManifest) {
  commit(ProjectStage::prepare, {root / "inputs/plates.json"});
  // Large enough for one progress batch before the last chunk is read.
  const fs::path imported = write("artifacts/imported.tarvix", std::string(9 * 1024 * 1024, 'x'));
  operation.on_analysis_event = [&](const core::AnalysisEvent& event) {
    // Waits for an Advanced event, so the flag goes up when part of the file has been read and not
    // before hashing starts.
    if (std::holds_alternative<core::AnalysisEvent::Advanced>(event.value)) operation.cancel.raise();
  };
  // Drops the lines of the prepare commit, so the exact list below covers normalize alone.
  operation.lines.clear();
  const auto run = begin(ProjectStage::normalize);
  const auto cancelled = commit_stage_outputs(run, run.config, {}, places({imported}), {});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "operation cancelled");
  EXPECT_FALSE(fs::exists(root / stage_manifest_path(ProjectStage::normalize)));
  // A cancelled walk still finishes its adapter, and only then does the cancellation check report.
  // No revision is observed and no committing event follows.
  EXPECT_THAT(operation.lines, ::testing::ElementsAre(::testing::StartsWith("running normalize"), "adapter normalize",
                                                      "adapter finished", "cancelling"));

  // The adapter's own error comes before the cancellation it caused.
  RecordingOperation failing;
  // Raises the flag at the first event of any kind. Both the cancellation and the adapter's error
  // are then present at the end of the walk, and the message shows which one wins.
  failing.on_analysis_event = [&](const core::AnalysisEvent&) { failing.cancel.raise(); };
  failing.adapter_error = CoreError::internal_invariant("analysis progress preceded its phase");
  const auto failing_run = begin_stage_run(*folder, ProjectStage::normalize, false, failing);
  ASSERT_TRUE(failing_run);
  const auto failed = commit_stage_outputs(*failing_run, failing_run->config, {}, places({imported}), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "internal invariant failed: analysis progress preceded its phase");
}

TEST_F(StageCommit, AFileThatChangesLengthAfterItsStampFailsTheCommit) {
  const fs::path plates = root / "inputs/plates.json";
  operation.on_analysis_event = [&](const core::AnalysisEvent& event) {
    // Started already carries the total, so the sizes are known by then: the file was stamped at 2
    // bytes and now has 3. The stream is a temporary, closed at the end of the statement, so the
    // extra byte is written before the hook returns.
    if (std::holds_alternative<core::AnalysisEvent::Started>(event.value)) std::ofstream(plates, std::ios::app) << " ";
  };
  const auto run = begin(ProjectStage::prepare);
  const auto changed = commit_stage_outputs(run, run.config, {}, places({plates}), {});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "metadata error: file changed size while hashing: " + plates.string());
  // The failure leaves no manifest, so the stage does not count as committed with a digest that
  // fits neither length.
  EXPECT_FALSE(fs::exists(root / stage_manifest_path(ProjectStage::prepare)));
}

TEST_F(StageCommit, TheFirstFileInOrderThatFailsNamesTheFailure) {
  // The files are hashed side by side; whichever finishes first, the error is the first file's.
  commit(ProjectStage::prepare, {root / "inputs/plates.json"});
  // 3 MiB against the 5 bytes of the second file, so the second is likely to be done first and its
  // failure known earlier. Both files grow, so both fail.
  const fs::path imported = write("artifacts/imported.tarvix", std::string(3 * 1024 * 1024, 'i'));
  const fs::path normalized = write("artifacts/original-normalized.tarvix", "small");
  operation.on_analysis_event = [&](const core::AnalysisEvent& event) {
    if (!std::holds_alternative<core::AnalysisEvent::Started>(event.value)) return;
    for (const fs::path& path : {imported, normalized}) std::ofstream(path, std::ios::app) << " ";
  };
  const auto run = begin(ProjectStage::normalize);
  const auto changed = commit_stage_outputs(run, run.config, {}, places({imported, normalized}), {});
  ASSERT_FALSE(changed);
  // The order is that of the list passed to the commit, not of completion.
  EXPECT_EQ(changed.error().message(), "metadata error: file changed size while hashing: " + imported.string());
  EXPECT_FALSE(fs::exists(root / stage_manifest_path(ProjectStage::normalize)));
}

TEST_F(StageCommit, ARecordTheRevisionCannotHashFailsTheCommitAfterTheHashingFailures) {
  // The revision is taken beside the hashing; its failure still comes after theirs.
  fs::create_directories(root / "inputs/clusters.json");
  const fs::path plates = root / "inputs/plates.json";
  const auto run = begin(ProjectStage::prepare);
  const auto unhashed = commit_stage_outputs(run, run.config, {}, places({plates}), {});
  ASSERT_FALSE(unhashed);
  // Asks the revision code for its own error, so the test holds that the commit passes it on
  // unchanged without fixing its wording.
  EXPECT_EQ(unhashed.error().message(), compute_project_revision(*folder).error().message());
  EXPECT_THAT(operation.lines, ::testing::Not(::testing::Contains(::testing::HasSubstr("publishing committed"))));
  EXPECT_FALSE(fs::exists(root / stage_manifest_path(ProjectStage::prepare)));

  // Now both go wrong in one commit: the directory is still in place, and the plate list grows
  // after it was measured. The hashing error must be the one reported.
  operation.on_analysis_event = [&](const core::AnalysisEvent& event) {
    if (std::holds_alternative<core::AnalysisEvent::Started>(event.value)) std::ofstream(plates, std::ios::app) << " ";
  };
  const auto changed = commit_stage_outputs(run, run.config, {}, places({plates}), {});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "metadata error: file changed size while hashing: " + plates.string());
}

TEST_F(StageCommit, RecordsTheDigestOfTheBytesTheStageDecodedWithTheStampItReadThemWith) {
  commit(ProjectStage::prepare, {root / "inputs/plates.json"});
  const fs::path imported = write("artifacts/imported.tarvix", "imported");
  // As long as a real SHA-256 in hex but not the digest of the file, so finding it in the manifest
  // proves that the input was not hashed again.
  const std::string decoded(64, 'd');
  // Not what the file looks like now: what it looked like through the descriptor the stage read.
  const core::OpenedFileStamp opened{7, 1'700'000'000, 5};
  // Names the input by its full path, while the manifest lists it relative to the project; the
  // commit has to match the two.
  const core::ManifestInputDigest digests[] = {{root / "inputs/plates.json", decoded, opened}};
  const auto run = begin(ProjectStage::normalize);
  ASSERT_TRUE(commit_stage_outputs(run, run.config, {}, places({imported}), {}, digests));
  const StageManifest m = manifest(ProjectStage::normalize);
  EXPECT_EQ(m.inputs, (std::vector<RecordedFile>{{"inputs/plates.json", decoded}}));
  // The stamp says 7 bytes though the file has 2, so it was taken from the digest and not from the
  // disk. Seconds and nanoseconds become one number: 1700000000 times 1000000000, plus 5.
  EXPECT_EQ(m.input_metadata,
            (std::vector<FileStamp>{{"inputs/plates.json", 7, 1'700'000'000'000'000'005u}}));
  // Only the files read again count towards the progress total.
  EXPECT_THAT(operation.sink.lines(), ::testing::Contains("Started hash_file 0/8"));

  // A digest without the stamp of its reading cannot be vouched for by a later look.
  const core::ManifestInputDigest unstamped[] = {{root / "inputs/plates.json", decoded}};
  // Clears the manifest of the commit above. Otherwise the final check would find the old file,
  // whatever the refused commit did.
  fs::remove(root / stage_manifest_path(ProjectStage::normalize));
  const auto refused = commit_stage_outputs(run, run.config, {}, places({imported}), {}, unstamped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InternalInvariant);
  EXPECT_FALSE(fs::exists(root / stage_manifest_path(ProjectStage::normalize)));
}

TEST_F(StageCommit, AnInputTheCommitHashesIsStampedFromTheDescriptorItHashed) {
  // Replaced after the commit looked at it and before it hashed it, keeping its length: the stamp
  // recorded is that of the replacement, whose bytes are the ones hashed.
  const fs::path plate = dir.write("plates/a.txt", "row\tcolumn\tsize\n1\t1\t5\n");
  const fs::path replacement = dir.write("plates/b.txt", "row\tcolumn\tsize\n1\t1\t6\n");
  // Both texts have 22 bytes, so an hour's difference in time is what tells the two stamps apart.
  fs::last_write_time(replacement, fs::last_write_time(plate) - std::chrono::hours(1));
  operation.on_analysis_event = [&](const core::AnalysisEvent& event) {
    // The rename uses up the replacement, so the existence check keeps a further Started event
    // from renaming a file that is gone, which would throw.
    if (std::holds_alternative<core::AnalysisEvent::Started>(event.value) && fs::exists(replacement))
      fs::rename(replacement, plate);
  };
  const auto run = begin(ProjectStage::prepare);
  const platform::Location extras[] = {platform::Location::outside(plate)};
  ASSERT_TRUE(commit_stage_outputs(run, run.config, extras, places({root / "inputs/plates.json"}), {}));
  const StageManifest m = manifest(ProjectStage::prepare);
  // The expected values are taken after the swap, so they describe the replacement. A stamp from
  // the commit's first look would carry the later time of the original and fail the comparison.
  EXPECT_EQ(m.inputs, (std::vector<RecordedFile>{{plate.string(), system_sha256(plate)}}));
  ASSERT_EQ(m.input_metadata.size(), 1u);
  EXPECT_EQ(stamp_text(m.input_metadata[0]), system_stat(plate));
}

// The first and last events of the hashing step, which batching leaves alone.
std::vector<std::string> hash_step_ends(const std::vector<std::string>& lines) {
  std::vector<std::string> ends;
  for (const auto& line : lines)
    if (line.starts_with("Started hash_file") || line.starts_with("Finished hash_file")) ends.push_back(line);
  return ends;
}

TEST_F(StageCommit, DigestsTakenWhileWritingRecordWhatHashingWouldHave) {
  commit(ProjectStage::prepare, {root / "inputs/plates.json"});
  const fs::path imported = write("artifacts/imported.tarvix", std::string(9 * 1024 * 1024, 'i'));
  const fs::path metadata = write("artifacts/import-metadata.json", "{}");
  // Commits the same two outputs with the digests given and returns the manifest with the first
  // and last hashing events of that commit.
  const auto commit_normalize = [&](std::span<const WrittenOutputDigest> written) {
    // The sink keeps the events of earlier commits, so their number is noted first and only what
    // follows it is examined.
    const std::size_t earlier = operation.sink.lines().size();
    // The helper runs three times on one project, so each run must be allowed to replace the
    // manifest of the one before.
    const auto run = begin(ProjectStage::normalize, true);
    const auto committed = commit_stage_outputs(run, run.config, {}, places({imported, metadata}), {}, {}, {}, written);
    EXPECT_TRUE(committed) << committed.error().message();
    const auto lines = operation.sink.lines();
    return std::pair(manifest(ProjectStage::normalize),
                     hash_step_ends(std::vector(lines.begin() + static_cast<std::ptrdiff_t>(earlier), lines.end())));
  };
  // The baseline: nothing is known in advance, so every file is read.
  const auto [hashed, hashed_events] = commit_normalize({});

  const WrittenOutputDigest written[] = {note_written_output(at(imported), system_sha256(imported))};
  const auto [known, known_events] = commit_normalize(written);
  EXPECT_EQ(known.inputs, hashed.inputs);
  EXPECT_EQ(known.outputs, hashed.outputs);
  EXPECT_EQ(known.output_metadata, hashed.output_metadata);
  // The step keeps its total (the plate list and both outputs): the known file's bytes count as done.
  EXPECT_EQ(known_events, hashed_events);
  // 9437184 bytes of the imported file, 2 of its metadata and 2 of the plate list make 9437188.
  EXPECT_THAT(known_events, ::testing::ElementsAre("Started hash_file 0/9437188", "Finished hash_file 9437188/9437188"));

  // A digest handed over is taken as it is, without reading the file.
  const WrittenOutputDigest trusted[] = {note_written_output(at(imported), std::string(64, 'w'))};
  EXPECT_EQ(commit_normalize(trusted).first.outputs,
            (std::vector<RecordedFile>{{"artifacts/imported.tarvix", std::string(64, 'w')},
                                       {"artifacts/import-metadata.json", system_sha256(metadata)}}));
}

TEST_F(StageCommit, AnOutputChangedAfterItsWriterNotedItIsHashedAnew) {
  commit(ProjectStage::prepare, {root / "inputs/plates.json"});
  const std::string original(4096, 'o');
  const struct {
    const char* name;
    // Alters the file after it was noted. One case keeps both size and modification time and
    // another ends with identical bytes, so the check must rest on more than size, time or
    // content.
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"rewritten, same size, new time",
       [](const fs::path& path) {
         std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(4096, 'n');
         // Sets the time forward by hand, so the case does not depend on the clock having moved
         // between two quick writes.
         fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
       }},
      {"overwritten, size and time kept", [](const fs::path& path) { testing::overwrite_keeping_stamp(path, 10, "x"); }},
      {"truncated", [](const fs::path& path) { fs::resize_file(path, 100); }},
      {"replaced by a copy",
       [&](const fs::path& path) {
         // The copy has the same bytes, size and modification time. Only the file behind the name
         // is another one, and that alone must make the noted digest unusable.
         const fs::path other = path.parent_path() / "other";
         std::ofstream(other, std::ios::binary) << original;
         fs::last_write_time(other, fs::last_write_time(path));
         fs::rename(other, path);
       }},
  };
  for (const auto& c : cases) {
    // Writes the original bytes again, so each case starts from an unaltered file.
    const fs::path imported = write("artifacts/imported.tarvix", original);
    // Were it used, this digest would show in the record.
    const WrittenOutputDigest written[] = {note_written_output(at(imported), std::string(64, 'w'))};
    // Holds before the change and fails after it, which ties the difference to the change and not
    // to a note that never matched.
    EXPECT_TRUE(still_as_written(written[0])) << c.name;
    c.change(imported);
    EXPECT_FALSE(still_as_written(written[0])) << c.name;
    // Every case commits, so from the second on there is a manifest to replace.
    const auto run = begin(ProjectStage::normalize, true);
    const auto committed = commit_stage_outputs(run, run.config, {}, places({imported}), {}, {}, {}, written);
    ASSERT_TRUE(committed) << c.name << ": " << committed.error().message();
    EXPECT_EQ(manifest(ProjectStage::normalize).outputs,
              (std::vector<RecordedFile>{{"artifacts/imported.tarvix", system_sha256(imported)}}))
        << c.name;
  }
}

TEST_F(StageCommit, AnExistingManifestIsReplacedOnlyWithTheReplaceFlag) {
  commit(ProjectStage::prepare, {root / "inputs/plates.json"});
  operation.lines.clear();
  // An existing manifest does not stop the run from starting; the refusal comes only at the
  // commit.
  const auto run = begin(ProjectStage::prepare);
  const auto refused = commit_stage_outputs(run, run.config, {}, places({root / "inputs/plates.json"}), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "I/O error at " + (root / stage_manifest_path(ProjectStage::prepare)).string() + ": output exists");
  // The refusal comes late: the committing event has already gone out when the existing file is
  // found.
  EXPECT_THAT(operation.lines, ::testing::Contains("committing prepare commit: publishing committed project state"));

  // The replace flag is given when a run begins, so a new run is needed; the refused one cannot be
  // turned into a replacing one through the commit call.
  const auto replacing = begin(ProjectStage::prepare, true);
  EXPECT_TRUE(commit_stage_outputs(replacing, replacing.config, {}, places({root / "inputs/plates.json"}), {}));
}

}  // namespace
}  // namespace stage_commit_test
}  // namespace tarvix::project
