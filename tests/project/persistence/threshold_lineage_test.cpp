/*
 * Checks that an approved project keeps a consistent chain from the threshold decision through the
 * exclusion plan to the curated dataset. Each test works on its own copy of an approved sample
 * project, spoils one or more records and then runs validate_threshold_lineage or
 * check_dataset_artifacts on the copy. The lineage check takes the configuration, the opened
 * folder and a set of artifact paths with hashes, all gathered after the change. The table test
 * pairs each change with the error kind it must give and, where the text is fixed, with the
 * message.
 */
#include "project/persistence/threshold_lineage.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/analysis/hashing.hpp"
#include "core/native/dataset_cache.hpp"
#include "project/persistence/project_file.hpp"
#include "tests/project/persistence/approved_sample_project.hpp"
#include "tests/project/stages/normalized_sample_project.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace threshold_lineage_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::ScratchDir;
using testing_support::copy_project_records;

using testing_support::approved_sample_project;

// Gives nullopt both for a missing file and for one that cannot be hashed, so a caller cannot tell
// the two apart.
std::optional<std::string> hash_if_present(const platform::Location& place) {
  if (!fs::exists(place.shown())) return std::nullopt;
  auto hash = core::hash_file_sha256(place);
  return hash ? std::optional(*hash) : std::nullopt;
}

// Hashes the files as they are at the time of the call, so it has to run after a test has changed
// them. The imported and the original normalized datasets get hashes; the curated dataset and the
// summary are passed by path alone.
LineageArtifacts artifacts_of(const platform::OpenFolder& root) {
  LineageArtifacts artifacts{root / "artifacts/imported.tarvix", root / "artifacts/original-normalized.tarvix",
                             root / "artifacts/curated-normalized.tarvix", root / "qc/original-summary.tarvixb",
                             std::nullopt, std::nullopt};
  artifacts.imported_hash = hash_if_present(artifacts.imported_path);
  artifacts.original_normalized_hash = hash_if_present(artifacts.original_normalized_path);
  return artifacts;
}

// Binary mode prevents newline translation, which would change the bytes that get hashed. The
// temporary stream closes at the end of the statement, so the file is complete on return.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Inserts `member` as the first key of the JSON object in the file.
void add_first_key(const fs::path& path, const std::string& member) {
  std::string bytes = tarvix::testing::read_whole_file(path);
  // The comma after the new member means the object must already have one: with "c":2, {"a":1}
  // becomes {"c":2,"a":1}, while an empty object would turn into invalid JSON.
  bytes.insert(bytes.find('{') + 1, member + ",");
  write_file(path, bytes);
}

class ThresholdLineage : public ::testing::Test {
 protected:
  void SetUp() override {
    root = scratch.path() / "project";
    copy_project_records(approved_sample_project(), root);
  }

  // Opens the folder and loads the configuration afresh on each call, so it sees whatever the test
  // has changed. A project file that does not load comes back as the result of the check.
  Result<void> check() const {
    const platform::OpenFolder folder = tarvix::testing::opened_root(root);
    const auto config = load_project_config(folder);
    if (!config) return std::unexpected(config.error());
    return validate_threshold_lineage(*config, folder, artifacts_of(folder));
  }

  fs::path decision() const { return root / "qc/threshold-decision.json"; }
  fs::path plan() const { return root / "qc/exclusion-plan.json"; }

  ScratchDir scratch;
  fs::path root;
};

TEST_F(ThresholdLineage, AnApprovedAndCuratedProjectPasses) {
  // The lineage check also passes without a curated dataset, so its presence is asserted first;
  // otherwise a pass would say nothing about the curated part.
  ASSERT_TRUE(fs::exists(root / "artifacts/curated-normalized.tarvix"));
  const auto lineage = check();
  EXPECT_TRUE(lineage) << lineage.error().message();
  const auto datasets = check_dataset_artifacts(tarvix::testing::opened_root(root));
  EXPECT_TRUE(datasets) << datasets.error().message();
}

TEST_F(ThresholdLineage, WithoutAPlanNothingElseIsLookedAt) {
  fs::remove(plan());
  // The decision and the imported dataset are spoiled as well, so that a pass shows neither is
  // needed once the plan is gone.
  write_file(decision(), "not json");
  fs::remove(root / "artifacts/imported.tarvix");
  EXPECT_TRUE(check());
}

TEST_F(ThresholdLineage, TamperedRecordsFailWithTheirOwnMessage) {
  const std::string inconsistent =
      "invalid configuration: threshold decision, exclusion plan, configuration, and source lineage are inconsistent";
  const std::string curated_inconsistent =
      "invalid configuration: curated artifact profile, imported parent, or exclusion-plan lineage is inconsistent";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> tamper;
    ErrorKind kind;
    std::string message;  // empty: only the kind is fixed
  };
  // The decision is read strictly and the plan leniently. An extra key in the decision fails as
  // Serialization, while the same key in the plan only changes the plan's hash, which then no
  // longer agrees with the curated dataset.
  const Case cases[] = {
      {"no decision file", [](const fs::path& at) { fs::remove(at / "qc/threshold-decision.json"); }, ErrorKind::Io,
       ""},
      {"an unknown key in the decision",
       [](const fs::path& at) { add_first_key(at / "qc/threshold-decision.json", R"("comment":"x")"); },
       ErrorKind::Serialization, ""},
      {"the decision re-saved with other whitespace",
       [](const fs::path& at) {
         const fs::path path = at / "qc/threshold-decision.json";
         // A trailing newline leaves the JSON value the same and changes only the bytes, so this
         // case fails only if the recorded hash covers the file as stored and not its parsed
         // content.
         write_file(path, tarvix::testing::read_whole_file(path) + "\n");
       },
       ErrorKind::InvalidConfiguration, inconsistent},
      {"no decision hash in the project file",
       [](const fs::path& at) {
         // Going through the project file's own reader and writer keeps it loadable, so the
         // missing hash is the one thing left to object to.
         ProjectConfig config = *load_project_config(tarvix::testing::opened_root(at));
         config.threshold_decision_hash.reset();
         ASSERT_TRUE(write_project_config_file(tarvix::testing::opened_root(at), config));
       },
       ErrorKind::InvalidConfiguration, inconsistent},
      {"the recorded decision hash in upper case",
       [](const fs::path& at) {
         ProjectConfig config = *load_project_config(tarvix::testing::opened_root(at));
         // Upper-case hex digits stand for the same number, but the recorded text must match the
         // lower-case form character by character.
         for (char& c : *config.threshold_decision_hash) c = static_cast<char>(std::toupper(c));
         ASSERT_TRUE(write_project_config_file(tarvix::testing::opened_root(at), config));
       },
       ErrorKind::InvalidConfiguration, inconsistent},
      {"no original normalized dataset",
       [](const fs::path& at) { fs::remove(at / "artifacts/original-normalized.tarvix"); },
       ErrorKind::InvalidConfiguration,
       "invalid configuration: original normalized artifact required by threshold lineage is missing"},
      {"no original QC summary", [](const fs::path& at) { fs::remove(at / "qc/original-summary.tarvixb"); },
       ErrorKind::Io, ""},
      {"the plan changed after curation",
       [](const fs::path& at) { add_first_key(at / "qc/exclusion-plan.json", R"("comment":"x")"); },
       ErrorKind::InvalidConfiguration, curated_inconsistent},
      {"a plan reason that does not fail its threshold",
       [](const fs::path& at) {
         const fs::path path = at / "qc/exclusion-plan.json";
         std::string bytes = tarvix::testing::read_whole_file(path);
         // Replaces the first number stored under "value", up to the next comma. This relies on
         // the space after the colon and on another member following; the assertion catches a
         // changed layout. The edit alters the plan's hash too, yet the expected message is about
         // the reason, so reasons are judged before the curated dataset's link to the plan.
         const std::size_t value = bytes.find("\"value\": ");
         ASSERT_NE(value, std::string::npos);
         bytes.replace(value, bytes.find(',', value) - value, "\"value\": 1.0");
         write_file(path, bytes);
       },
       ErrorKind::InvalidConfiguration,
       "invalid configuration: exclusion reason has the wrong direction or does not fail its threshold; equality "
       "passes"},
      {"an imported dataset as the curated one",
       [](const fs::path& at) {
         // The copied file is a well-formed dataset, so the error has to come from its stage and
         // not from reading it.
         fs::copy_file(at / "artifacts/imported.tarvix", at / "artifacts/curated-normalized.tarvix",
                       fs::copy_options::overwrite_existing);
       },
       ErrorKind::InvalidConfiguration, "invalid configuration: curated normalized artifact has imported stage"},
      {"a curated dataset of another parent",
       [](const fs::path& at) {
         const fs::path path = at / "artifacts/curated-normalized.tarvix";
         // Reading, changing and rewriting through the cache functions keeps the file readable, so
         // only the recorded parent is wrong.
         auto stored = core::read_dataset_cache(platform::Location::outside(path.string()));
         ASSERT_TRUE(stored);
         std::get<core::StoredDataset::Normalized>(stored->value).provenance.parent_artifact_hash =
             std::string(64, '0');
         ASSERT_TRUE(core::write_dataset_cache(platform::Location::outside(path.string()), *stored, true));
       },
       ErrorKind::InvalidConfiguration, curated_inconsistent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the folder name, so names must differ from each other and contain
    // no slash.
    const fs::path at = scratch.path() / c.name;
    copy_project_records(approved_sample_project(), at);
    c.tamper(at);
    const platform::OpenFolder folder = tarvix::testing::opened_root(at);
    const auto config = load_project_config(folder);
    // The project file must still load after the change; otherwise the failure would not come from
    // the lineage check.
    ASSERT_TRUE(config);
    const auto lineage = validate_threshold_lineage(*config, folder, artifacts_of(folder));
    ASSERT_FALSE(lineage);
    EXPECT_EQ(lineage.error().kind(), c.kind) << lineage.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(lineage.error().message(), c.message);
    }
  }
}

TEST_F(ThresholdLineage, AnUnknownKeyInThePlanIsSkipped) {
  // The plan's hash is bound into the curated dataset, so without it the plan alone is judged.
  fs::remove(root / "artifacts/curated-normalized.tarvix");
  // The nested value makes the reader skip a whole structure and not just a single scalar.
  add_first_key(plan(), R"("comment":{"nested":[1,2]})");
  const auto lineage = check();
  EXPECT_TRUE(lineage) << lineage.error().message();
}

TEST_F(ThresholdLineage, DatasetCachesMustReadAsTheirStage) {
  // A readable dataset of the imported stage sits where a normalized one belongs, so being
  // readable is not enough to pass.
  fs::copy_file(root / "artifacts/imported.tarvix", root / "artifacts/original-normalized.tarvix",
                fs::copy_options::overwrite_existing);
  EXPECT_FALSE(check_dataset_artifacts(tarvix::testing::opened_root(root)));

  const fs::path empty = scratch.path() / "empty";
  fs::create_directories(empty);
  // Datasets that do not exist are no error, so a folder without artifacts passes.
  EXPECT_TRUE(check_dataset_artifacts(tarvix::testing::opened_root(empty)));
}

}  // namespace
}  // namespace threshold_lineage_test
}  // namespace tarvix::project
