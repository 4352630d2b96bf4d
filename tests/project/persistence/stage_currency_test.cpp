/*
 * Checks when a stage's stored manifest still counts as current for the files and settings of now.
 * The usual path is to put files in a scratch project, let `committed` record them, change one
 * thing and ask again through `current` or the library calls. `current` reads the manifest from
 * disk, so a change to the copy in memory counts only once it is written back. Files must exist
 * before `committed` runs, because it stamps and hashes them on the spot.
 */
#include "project/persistence/stage_currency.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/hashing.hpp"
#include "platform/paths.hpp"
#include "platform/sha256.hpp"
#include "project/persistence/effective_configuration.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace stage_currency_test {
namespace {

namespace fs = std::filesystem;
using platform::display_path_canonical;

// Returns a fresh configuration by value on each call, so a test can alter one setting in its copy
// and still compare with the unaltered one.
ProjectConfig project() { return testing_support::project_of(core::AnalysisProfile::quorvane_compatible_v1); }

void set_modified(const fs::path& path, time_t seconds) {
  // The first entry is the access time, which UTIME_OMIT leaves alone; the second sets the
  // modification time to a whole second with zero nanoseconds.
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The manifest a commit of `stage` would write for files that exist under the root now.
// A relative file is the project's own, an absolute one lies outside it.
StageManifest committed(const platform::OpenFolder& root, ProjectStage stage, const ProjectConfig& config,
                        const std::vector<fs::path>& inputs, const std::vector<fs::path>& outputs) {
  StageManifest manifest;
  manifest.compatibility_version = stage_compatibility_version(stage);
  manifest.schema_version = 2;
  manifest.stage = project_stage_text(stage);
  manifest.tarvix_version = "0.1.0";
  manifest.configuration_hash = *stage_configuration_hash(config, stage);
  // Filler of 64 characters, the length of a SHA-256 in hex. Manifests carrying it are expected to
  // be current below, so the judgement must not depend on the hash of the running program.
  manifest.executable_sha256 = std::string(64, 'e');
  manifest.source_identity = std::string(64, '5');
  // Adds one entry to each list per file, so equal indexes in the file list and the stamp list
  // mean the same file. Both results are dereferenced unchecked, hence the need for the file to
  // exist and be readable.
  const auto record = [&](const fs::path& file, std::vector<RecordedFile>& files, std::vector<FileStamp>& stamps) {
    const platform::Location place = file.is_absolute() ? platform::Location::outside(file) : root / file;
    const auto stamp = *stamp_project_file(place);
    // The path is taken from the stamp, not from `file`, so both lists spell it alike.
    files.push_back({stamp.path, *core::hash_file_sha256(place)});
    stamps.push_back(stamp);
  };
  for (const auto& file : inputs) record(file, manifest.inputs, manifest.input_metadata);
  for (const auto& file : outputs) record(file, manifest.outputs, manifest.output_metadata);
  // Replacing is allowed because tests commit the same stage again, as the loop over cases does.
  // EXPECT is used since ASSERT cannot return from a function that yields a value.
  EXPECT_TRUE(write_stage_manifest(stage_manifest_path(root, stage), true, manifest));
  return manifest;
}

// Gives each test its own project holding one input and one artifact, plus a helper that loads and
// judges a stage in one step.
class StageCurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("inputs/plates.json", "[]\n");
    dir.write("artifacts/imported.tarvix", "imported");
    // Both files get the same fixed old time, so a later touch with another time is sure to alter
    // the stamp, however fast the test runs.
    for (int i = 0; i < 2; ++i) set_modified(dir.path() / (i == 0 ? "inputs/plates.json" : "artifacts/imported.tarvix"), 1600000000);
    folder = tarvix::testing::opened_root(dir.path());
  }
  // Loading has two layers: an error, or a success that may hold no manifest. Both must be passed
  // before the manifest is judged, so this helper suits only stages already committed; tests of
  // absent or refused manifests call the loader directly.
  bool current(ProjectStage stage, bool deep = false, const ProjectConfig& config = project()) {
    const auto loaded = load_stage_manifest(*folder, stage);
    EXPECT_TRUE(loaded && *loaded) << (loaded ? "no manifest" : loaded.error().message());
    const auto judged = check_stage_manifest_current(*folder, stage, config, deep, (*loaded)->manifest);
    EXPECT_TRUE(judged) << judged.error().message();
    return *judged;
  }
  // Declared before `folder`, so it is destroyed after it: the open folder is released before the
  // scratch directory goes.
  testing::ScratchDir dir;
  std::optional<platform::OpenFolder> folder;
};

TEST_F(StageCurrency, ManifestPathsAndLoadingKeepTheDigestOfTheBytes) {
  EXPECT_EQ(stage_manifest_path(ProjectStage::thresholds), fs::path("provenance/thresholds.json"));
  const platform::Location manifest = stage_manifest_path(*folder, ProjectStage::thresholds);
  EXPECT_EQ(manifest.folder()->identity(), folder->identity());
  EXPECT_EQ(manifest.path(), fs::path("provenance/thresholds.json"));
  // A stage without a manifest loads as a success with nothing in it, and the check over several
  // stages turns that into false, not an error.
  EXPECT_EQ(load_stage_manifest(*folder, ProjectStage::prepare), std::nullopt);
  EXPECT_EQ(stages_current_through(*folder, ProjectStage::compare, project()), false);

  const auto written = committed(*folder, ProjectStage::prepare, project(), {}, {"inputs/plates.json"});
  const auto loaded = load_stage_manifest(*folder, ProjectStage::prepare);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->manifest, written);
  EXPECT_EQ((*loaded)->sha256, platform::sha256_hex(dir.read("provenance/prepare.json")));
  EXPECT_TRUE(current(ProjectStage::prepare));
  EXPECT_EQ(stages_current_through(*folder, ProjectStage::prepare, project()), true);
  // Prepare alone is current here; normalize has no manifest, which is enough to make the answer
  // false.
  EXPECT_EQ(stages_current_through(*folder, ProjectStage::normalize, project()), false);
}

TEST(DisplayPath, ShowsTheCanonicalPathWhenItResolves) {
  testing::ScratchDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // The path goes through the link, up from `real` to the scratch directory and through the link
  // again, ending at `real`. The expected side is made canonical too, since the scratch directory
  // may itself lie behind a link.
  EXPECT_EQ(display_path_canonical(dir.path() / "link" / ".." / "link"), fs::canonical(dir.path() / "real").string());
  // A path that does not resolve is shown as given, with the byte 0xff escaped in shell quoting so
  // the text stays printable.
  EXPECT_EQ(display_path_canonical("no/such/file\xff"), "no/such/file$'\\xff'");
}

// Only the integer 2 under `schema_version` in an object passes. The near misses are an absent
// key, an array with 2 in the schema's position, the float 2.0, the string "2", and a repeated key
// whose first value is 2 but whose last is 3.
TEST_F(StageCurrency, TheSchemaGateRefusesEveryOtherSchema) {
  const std::string path = display_path_canonical(dir.path() / "provenance" / "score.json");
  for (const char* text : {R"({"schema_version":1})", R"({"stage":"score"})", R"([null,2])", R"({"schema_version":2.0})",
                           R"({"schema_version":"2"})", R"({"schema_version":2,"schema_version":3})"}) {
    dir.write("provenance/score.json", text);
    const auto loaded = load_stage_manifest(*folder, ProjectStage::score);
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error().message(), "invalid configuration: " + path +
                                            " uses an obsolete provenance schema; rerun the stage with global --force")
        << text;
  }
  // Schema 2 passes the gate, so the error now comes from the full decoder, which finds a required
  // field absent.
  dir.write("provenance/score.json", R"({"schema_version":2,"stage":"score","tarvix_version":"0.1.0",)"
                                     R"("configuration_hash":"c","inputs":[],"outputs":[],)"
                                     R"("compatibility_oracle_passed":false,"executable_sha256":"e"})");
  EXPECT_EQ(load_stage_manifest(*folder, ProjectStage::score).error().message(),
            "serialization error: missing field `source_identity`");
  dir.write("provenance/score.json", "{\"schema_version\":2,\n");
  EXPECT_EQ(load_stage_manifest(*folder, ProjectStage::score).error().message(),
            "serialization error: EOF while parsing a value at line 2 column 0");
}

TEST_F(StageCurrency, StampsDecideUnlessDeepOrAbsent) {
  auto manifest =
      committed(*folder, ProjectStage::normalize, project(), {"inputs/plates.json"}, {"artifacts/imported.tarvix"});
  EXPECT_TRUE(current(ProjectStage::normalize));
  set_modified(dir.path() / "artifacts/imported.tarvix", 1700000000);  // touched, same bytes
  // The new time breaks the stamp match, which settles the quick check; the deep check compares
  // content and still finds the same bytes.
  EXPECT_FALSE(current(ProjectStage::normalize));
  EXPECT_TRUE(current(ProjectStage::normalize, true));

  // Fewer stamps than files: not current by stamps, judged by content when deep.
  manifest.input_metadata.clear();
  ASSERT_TRUE(write_stage_manifest(stage_manifest_path(*folder, ProjectStage::normalize), true, manifest));
  EXPECT_FALSE(current(ProjectStage::normalize));
  EXPECT_TRUE(current(ProjectStage::normalize, true));
  // No stamps at all: judged by content.
  manifest.output_metadata.clear();
  ASSERT_TRUE(write_stage_manifest(stage_manifest_path(*folder, ProjectStage::normalize), true, manifest));
  EXPECT_TRUE(current(ProjectStage::normalize));
  // The new text has eight characters, as "imported" has, so the size gives nothing away and only
  // the content hash can show the change.
  dir.write("artifacts/imported.tarvix", "changed!");
  EXPECT_FALSE(current(ProjectStage::normalize));
  // A recorded file that is gone makes the stage not current; it is not reported as an error.
  fs::remove(dir.path() / "artifacts/imported.tarvix");
  EXPECT_FALSE(current(ProjectStage::normalize, true));
}

TEST_F(StageCurrency, DeepCheckNamesTheFirstDifferingFileInRecordOrder) {
  // However the files are hashed, the one named is the first in the record: inputs, then outputs.
  const std::vector<fs::path> inputs = {"inputs/plates.json", "inputs/extra.json"};
  const std::vector<fs::path> outputs = {"artifacts/imported.tarvix", "artifacts/second.tarvix"};
  // `named` is the file the check must report, or empty for no mismatch. With
  // artifacts/second.tarvix and inputs/extra.json both changed, extra.json is named, because
  // inputs come first. A removed file counts as a difference at its own place in the order.
  const struct {
    std::vector<fs::path> changed;
    std::vector<fs::path> removed;
    std::optional<std::string> named;
  } cases[] = {
      {{}, {}, std::nullopt},
      {{"artifacts/second.tarvix"}, {}, "artifacts/second.tarvix"},
      {{"artifacts/second.tarvix", "inputs/extra.json"}, {}, "inputs/extra.json"},
      {{"artifacts/second.tarvix"}, {"artifacts/imported.tarvix"}, "artifacts/imported.tarvix"},
      {{"inputs/plates.json"}, {"inputs/extra.json"}, "inputs/plates.json"},
  };
  for (const auto& c : cases) {
    // Rewrites all four files each round, which undoes the last round's changes and removals
    // before the new commit records them.
    for (const auto& file : {inputs[0], inputs[1], outputs[0], outputs[1]}) dir.write(file, file.native() + " bytes");
    const auto manifest = committed(*folder, ProjectStage::normalize, project(), inputs, outputs);
    for (const auto& file : c.changed) dir.write(file, "changed");
    for (const auto& file : c.removed) fs::remove(dir.path() / file);
    const auto mismatch = find_stage_manifest_mismatch(*folder, ProjectStage::normalize, project(), true, manifest);
    ASSERT_TRUE(mismatch) << mismatch.error().message();
    EXPECT_EQ(mismatch->has_value(), c.named.has_value());
    if (*mismatch && c.named) {
      EXPECT_EQ((*mismatch)->recorded_path, *c.named);
    }
  }
}

TEST_F(StageCurrency, RecordedFieldsAndSettingsMustMatchTheStage) {
  auto manifest = committed(*folder, ProjectStage::normalize, project(), {"inputs/plates.json"}, {});
  ProjectConfig threshold = project();
  // This setting is part of normalize's configuration hash, so changing it makes the stage stale;
  // the comparison seed below is not, so normalize stays current.
  threshold.z_qc.threshold = 2.0;
  EXPECT_FALSE(current(ProjectStage::normalize, false, threshold));
  ProjectConfig seed = project();
  seed.comparison.seed = 4;
  EXPECT_TRUE(current(ProjectStage::normalize, false, seed));

  // A different compatibility version and an absent one both fail; absence is not read as a match.
  for (const std::optional<std::uint32_t> version : {std::optional<std::uint32_t>(2), std::optional<std::uint32_t>()}) {
    manifest.compatibility_version = version;
    ASSERT_TRUE(write_stage_manifest(stage_manifest_path(*folder, ProjectStage::normalize), true, manifest));
    EXPECT_FALSE(current(ProjectStage::normalize));
  }

  committed(*folder, ProjectStage::score, project(), {"inputs/plates.json"}, {});
  // The copied record still says `score` inside, so its file name alone cannot make compare
  // current.
  fs::copy_file(dir.path() / "provenance/score.json", dir.path() / "provenance/compare.json");
  EXPECT_FALSE(current(ProjectStage::compare));
}

TEST_F(StageCurrency, StagesAreCheckedInOrderUpToTheLastAsked) {
  committed(*folder, ProjectStage::prepare, project(), {}, {"inputs/plates.json"});
  committed(*folder, ProjectStage::normalize, project(), {"inputs/plates.json"}, {"artifacts/imported.tarvix"});
  committed(*folder, ProjectStage::score, project(), {}, {});
  EXPECT_EQ(stages_current_through(*folder, ProjectStage::normalize, project()), true);
  // Thresholds is missing, so score is never loaded: even a broken score manifest does not matter.
  dir.write("provenance/score.json", "broken");
  EXPECT_EQ(stages_current_through(*folder, ProjectStage::compare, project()), false);
  // With thresholds in place the check gets as far as score, and its unreadable manifest now
  // surfaces as an error instead of false.
  committed(*folder, ProjectStage::thresholds, project(), {}, {});
  const auto broken = stages_current_through(*folder, ProjectStage::compare, project());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::Serialization);
}

TEST_F(StageCurrency, RecordedPathsOutsideTheProjectAreCorruptUnlessExternalInputs) {
  testing::ScratchDir elsewhere;
  const auto plate = elsewhere.write("plate.txt", "row\tcolumn\tsize\n");
  // The plate list names the outside file by its absolute path. It is rewritten before the commit,
  // since it is also the recorded output.
  dir.write("inputs/plates.json", R"([{"path":")" + plate.string() + R"("}])");
  auto manifest = committed(*folder, ProjectStage::prepare, project(), {plate}, {"inputs/plates.json"});
  EXPECT_EQ(manifest.inputs[0].first, plate.string());
  EXPECT_TRUE(current(ProjectStage::prepare));
  EXPECT_TRUE(current(ProjectStage::prepare, true));

  // A recorded plate file that became a FIFO is a changed file, never a read that waits.
  fs::remove(plate);
  // Opening a FIFO for reading normally blocks until a writer appears, so a check that simply
  // opened the path would hang here.
  ASSERT_EQ(::mkfifo(plate.c_str(), 0600), 0);
  EXPECT_FALSE(current(ProjectStage::prepare, true));

  // One step down into `inputs` and two up end one level above the root. The stamp gets the same
  // path so that the two lists still agree.
  manifest.inputs[0].first = "inputs/../../escape.json";
  manifest.input_metadata[0].path = manifest.inputs[0].first;
  ASSERT_TRUE(write_stage_manifest(stage_manifest_path(*folder, ProjectStage::prepare), true, manifest));
  // Refused when loaded for a judgement, so at either depth, naming the manifest that records it; a
  // stage left unexamined loads without the check.
  const auto loaded = load_stage_manifest(*folder, ProjectStage::prepare);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "invalid configuration: project record is corrupt: recorded path "
                                      "inputs/../../escape.json in provenance/prepare.json leads outside the "
                                      "project root");
  EXPECT_TRUE(load_stage_manifest(*folder, ProjectStage::prepare, RecordedPathCheck::skip));
}

}  // namespace
}  // namespace stage_currency_test
}  // namespace tarvix::project
