/*
 * Runs validate_project_stages over copied projects in a scratch folder, at the ordinary and the
 * deep depth, and compares the outcome with "ok" or an exact message. A test copies a template,
 * alters files and, where the content checks are meant to speak, commits the stage again before
 * checking. Without that commit the manifests would no longer match the files, and the stale-stage
 * failure would hide the content error. The scored fixture builds on the same pattern and adds
 * profile caches, a gene map and clusters.
 */
#include "project/persistence/project_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/analysis/hashing.hpp"
#include "core/native/dataset_cache.hpp"
#include "core/native/profile_cache.hpp"
#include "core/qc_records/qc_result_file.hpp"
#include "project/persistence/plate_list.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/stages/mapping_imports.hpp"
#include "project/stages/project_creation.hpp"
#include "tests/project/persistence/approved_sample_project.hpp"
#include "tests/project/runtime/operation_recording.hpp"
#include "tests/project/stages/normalized_sample_project.hpp"
#include "tests/project/stages/scored_project.hpp"
#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/sample_screen.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/stamped_edit.hpp"

namespace tarvix::project {
namespace project_check_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::ScratchDir;
using tarvix::testing::overwrite_keeping_stamp;
using testing_support::commit_test_stage;
using testing_support::copy_project_records;

const fs::path kSampleScreen = tarvix::testing::sample_screen_folder();

// The outcome when files no longer agree with the stage manifests, as opposed to a fault found
// inside a dataset.
constexpr const char* kStale = "invalid configuration: one or more project stages need updating";

// "ok", or the failure's message.
std::string check(const fs::path& root, bool deep) {
  // The root is opened anew for each call, so edits made between two checks are seen by the
  // second.
  const auto checked = validate_project_stages(tarvix::testing::opened_root(root), deep);
  return checked ? "ok" : checked.error().message();
}

std::string hash_of(const fs::path& path) {
  const auto hash = core::hash_file_sha256(platform::Location::outside(path));
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
  // that returns a string. A failed hash therefore marks the test as failed and yields an empty
  // string.
  EXPECT_TRUE(hash) << hash.error().message();
  return hash ? *hash : std::string();
}

// The normalize stage committed again over whatever the test left of its outputs, with the plate files
// it imported, so that its manifest vouches for the altered files and only the content checks can
// object.
void recommit_normalize(const fs::path& root) {
  std::vector<fs::path> outputs;
  for (const char* relative :
       {"artifacts/imported.tarvix", "artifacts/original-normalized.tarvix", "qc/original-summary.tarvixb"}) {
    // Two cases below delete an output before this runs, so a missing file is left out of the
    // commit.
    if (fs::exists(root / relative)) outputs.push_back(root / relative);
  }
  const auto prepare = load_stage_manifest(tarvix::testing::opened_root(root), ProjectStage::prepare);
  // Loading can fail, or succeed and hold no manifest; both are ruled out before the manifest is
  // dereferenced. The ASSERT leaves this helper alone, and the calling test goes on.
  ASSERT_TRUE(prepare && *prepare);
  std::vector<fs::path> plates;
  for (const RecordedFile& plate : (*prepare)->manifest.inputs)
    plates.push_back(recorded_input_location(tarvix::testing::opened_root(root), plate.first));
  commit_test_stage(root, ProjectStage::normalize, outputs, plates);
}

class ProjectCheck : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so tests share no folder; within a test,
  // subfolders keep the projects apart.
  ScratchDir scratch;
};

TEST_F(ProjectCheck, AFreshProjectPassesAtBothDepths) {
  const fs::path root = scratch.path() / "fresh";
  OperationOptions options;
  options.event_sink = std::make_shared<tarvix::testing::RecordingOperationSink>();
  const auto created = create_project(InitRequest{root, "size", core::AnalysisProfile::quorvane_compatible_v1, std::nullopt},
                                      std::move(options));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(check(root, false), "ok");
  EXPECT_EQ(check(root, true), "ok");
}

TEST_F(ProjectCheck, AStaleStageFailsBeforeAnyDatasetIsRead) {
  const fs::path root = scratch.path() / "approved";
  copy_project_records(testing_support::approved_sample_project(), root);
  // Passing here first ties the failures below to the two edits.
  EXPECT_EQ(check(root, false), "ok");
  EXPECT_EQ(check(root, true), "ok");

  // A trailing space leaves the JSON's meaning as it was but changes its bytes, which is enough to
  // make a stage stale. The dataset is ruined as well: had it been read first, its reader's error
  // would appear in place of the stale message.
  std::ofstream(root / "inputs/plates.json", std::ios::app) << " ";
  std::ofstream(root / "artifacts/curated-normalized.tarvix", std::ios::trunc) << "damaged";
  EXPECT_EQ(check(root, false), kStale);
  EXPECT_EQ(check(root, true), kStale);
}

TEST_F(ProjectCheck, ADamagedDatasetKeepingItsStampFailsOrdinarilyWithTheReadersErrorAndDeeplyAsStale) {
  const fs::path root = scratch.path() / "normalized";
  testing_support::NormalizedSampleProject::copy_to(root);
  // The first four bytes change while the file's stamp does not. The ordinary check thus still
  // accepts the stage and fails later, on reading the dataset, whereas the deep check notices the
  // changed content and stops at the stage.
  overwrite_keeping_stamp(root / "artifacts/original-normalized.tarvix", 0, "XXXX");

  const auto ordinary = validate_project_stages(tarvix::testing::opened_root(root), false);
  ASSERT_FALSE(ordinary);
  EXPECT_EQ(ordinary.error().kind(), ErrorKind::Serialization) << ordinary.error().message();
  EXPECT_EQ(check(root, true), kStale);
}

TEST_F(ProjectCheck, TheDeepCheckFollowsTheNormalizedDatasetAndQcSummaryBackToTheirSources) {
  const fs::path template_root = scratch.path() / "template";
  testing_support::NormalizedSampleProject::copy_to(template_root);
  // Taken from the template before any case runs. A copy whose dataset is left alone has the same
  // hash, so the expected messages can be put together here.
  const std::string imported_hash = hash_of(template_root / "artifacts/imported.tarvix");
  const std::string normalized_hash = hash_of(template_root / "artifacts/original-normalized.tarvix");

  // Reads the dataset, lets the callback change it in place and writes it back over the same file.
  // The file must hold a normalized dataset, as std::get throws on any other alternative.
  const auto rewrite_normalized = [](const fs::path& root,
                                     const std::function<void(core::StoredDataset::Normalized&)>& change) {
    const fs::path path = root / "artifacts/original-normalized.tarvix";
    auto stored = core::read_dataset_cache(platform::Location::outside(path.string()));
    ASSERT_TRUE(stored) << stored.error().message();
    change(std::get<core::StoredDataset::Normalized>(stored->value));
    ASSERT_TRUE(core::write_dataset_cache(platform::Location::outside(path.string()), *stored, true));
  };
  // The same round trip for the QC summary, which has a reader and writer of its own.
  const auto rewrite_qc = [](const fs::path& root, const std::function<void(core::QcComponentsResult&)>& change) {
    const fs::path path = root / "qc/original-summary.tarvixb";
    auto qc = core::read_qc_result_file(platform::Location::outside(path));
    ASSERT_TRUE(qc) << qc.error().message();
    change(*qc);
    const auto written = core::write_qc_result_file(platform::Location::outside(path), *qc, true);
    ASSERT_TRUE(written) << written.error().message();
  };
  // Shared start of the QC messages; a case appends the expected and the actual source hash.
  const std::string qc_mismatch = "invalid configuration: original QC source or component state mismatch: expected source ";

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> alter;
    std::string deep;  // the deep check's outcome; the ordinary check passes every case
  };
  // The callbacks capture the helpers and hashes above by reference, which is sound because they
  // are called within this test body.
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, "ok"},
      {"another profile",
       [&](const fs::path& root) {
         // Rewriting also changes the dataset's hash, so the QC summary now names an outdated
         // source. The profile message is still the one expected, which fixes that the profile is
         // judged before the QC source.
         rewrite_normalized(root, [](auto& normalized) { normalized.profile = core::AnalysisProfile::scientific_v2; });
       },
       "invalid configuration: original normalized artifact profile differs from project profile"},
      {"no recorded parent",
       [&](const fs::path& root) {
         // An absent parent prints as None, a present one as Some(...). Here too the QC summary is
         // outdated, so the parent must be judged before it.
         rewrite_normalized(root, [](auto& normalized) { normalized.provenance.parent_artifact_hash.reset(); });
       },
       "invalid configuration: original normalized parent mismatch: expected " + imported_hash + ", actual None"},
      {"another parent",
       [&](const fs::path& root) {
         rewrite_normalized(root,
                            [](auto& normalized) { normalized.provenance.parent_artifact_hash = std::string(64, 'a'); });
       },
       "invalid configuration: original normalized parent mismatch: expected " + imported_hash + ", actual Some(" +
           std::string(64, 'a') + ")"},
      {"no imported dataset: the parent is not judged",
       [&](const fs::path& root) {
         fs::remove(root / "artifacts/imported.tarvix");
         rewrite_normalized(root, [](auto& normalized) { normalized.provenance.parent_artifact_hash.reset(); });
         // The rewritten dataset has a new hash. The QC summary has to name it, or the QC check
         // would fail a case that is meant to pass.
         const std::string rewritten = hash_of(root / "artifacts/original-normalized.tarvix");
         rewrite_qc(root, [&](auto& qc) { qc.source_hash = rewritten; });
       },
       "ok"},
      {"a QC summary of another source",
       [&](const fs::path& root) { rewrite_qc(root, [](auto& qc) { qc.source_hash = std::string(64, 'b'); }); },
       qc_mismatch + normalized_hash + ", actual " + std::string(64, 'b')},
      {"a QC summary computed with one component more",
       [&](const fs::path& root) { rewrite_qc(root, [](auto& qc) { qc.components.direct_variance = false; }); },
       qc_mismatch + normalized_hash + ", actual " + normalized_hash},
      {"no normalized dataset: the QC summary is not judged",
       [&](const fs::path& root) {
         // With the dataset gone there is nothing to compare the source with, so even a made-up
         // hash passes.
         fs::remove(root / "artifacts/original-normalized.tarvix");
         rewrite_qc(root, [](auto& qc) { qc.source_hash = std::string(64, 'b'); });
       },
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = scratch.path() / c.name;
    copy_project_records(template_root, root);
    // The order matters: alter first, then commit so that the manifest records the altered files,
    // then check.
    c.alter(root);
    recommit_normalize(root);
    EXPECT_EQ(check(root, false), "ok");
    EXPECT_EQ(check(root, true), c.deep);
  }

  // A normalize stage that recorded no plate file, as an older version committed it, says nothing of the
  // bytes it imported: judged by what prepare recorded of the plate files, which still hold those bytes.
  const fs::path older = scratch.path() / "older";
  copy_project_records(template_root, older);
  // The plate list is left out of this commit, unlike in recommit_normalize.
  commit_test_stage(older, ProjectStage::normalize,
                    {older / "artifacts/imported.tarvix", older / "artifacts/original-normalized.tarvix",
                     older / "qc/original-summary.tarvixb"});
  EXPECT_EQ(check(older, false), "ok");
  EXPECT_EQ(check(older, true), "ok");
}

// The approved sample project scored (a stand-in profile cache over four genes) with `gene_map`
// imported, and compared over `clusters` when there are any.
class ScoredProjectCheck : public ProjectCheck {
 protected:
  // Call it once, before any check, as it also sets root. An ASSERT that fails in here ends build
  // but not the test that called it.
  void build(bool gene_map, const std::vector<std::pair<std::string, std::string>>& clusters) {
    root = scratch.path() / "scored";
    copy_project_records(testing_support::approved_sample_project(), root);
    // The empty gene map a created project starts with.
    testing_support::write_project_file(root, "inputs/gene-map.json", "[]\n");
    if (gene_map) {
      // Importing needs a running operation to report to; the block keeps it from outliving the
      // import.
      testing_support::RunningOperation operation(scratch, root);
      const std::vector<GeneMapSelection> maps{{"SP01", kSampleScreen / "gene-maps/SP01.csv", false}};
      const auto imported =
          import_gene_map_selection(tarvix::testing::opened_root(root), maps, false, *operation.stage);
      ASSERT_TRUE(imported) << imported.error().message();
    }
    // Genes a and b have nearly equal profiles, and so do c and d, which gives the clusters below
    // two natural groups.
    const auto set = testing_support::test_gene_profiles(
        {{"a", {1.0, 2.0, 3.0}}, {"b", {1.1, 2.1, 2.9}}, {"c", {-1.0, 0.5, 2.0}}, {"d", {-1.2, 0.4, 2.2}}});
    fs::create_directories(root / "scores");
    const fs::path caches[] = {root / "scores/original-profiles.tarvixp", root / "scores/curated-profiles.tarvixp"};
    // Both caches get the same profiles: these tests judge whether stages are complete, not how
    // original and curated scores differ.
    for (const fs::path& cache : caches) ASSERT_TRUE(core::write_profile_cache(platform::Location::outside(cache.string()), set, true));
    commit_test_stage(root, ProjectStage::score, {caches[0], caches[1]});
    // Without clusters the project stays scored and has no compare stage.
    if (clusters.empty()) return;
    testing_support::write_project_file(root, "inputs/clusters.json", testing_support::cluster_json(clusters));
    commit_test_stage(root, ProjectStage::compare, {});
  }

  // Empty until build has run.
  fs::path root;
};

TEST_F(ScoredProjectCheck, ScoringNeedsAGeneMapOnlyDeeply) {
  // The gene map file exists but holds an empty list, which the ordinary check does not object to.
  build(false, {});
  EXPECT_EQ(check(root, false), "ok");
  EXPECT_EQ(check(root, true), "invalid configuration: gene map is empty");
}

TEST_F(ScoredProjectCheck, ComparisonNeedsBothKindsOfGenePairsOnlyDeeply) {
  // Four genes in one cluster make six pairs, all same-cluster and none different-cluster, so one
  // of the two required kinds is absent.
  build(true, {{"a", "X"}, {"b", "X"}, {"c", "X"}, {"d", "X"}});
  EXPECT_EQ(check(root, false), "ok");
  const auto single = validate_project_stages(tarvix::testing::opened_root(root), true);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().kind(), ErrorKind::InsufficientData);
  EXPECT_EQ(single.error().message(),
            "insufficient data: cluster assignments need at least one same-cluster and one different-cluster gene pair");
}

TEST_F(ScoredProjectCheck, AScoredAndComparedProjectPassesDeeply) {
  // Two clusters of two give two same-cluster pairs (a-b, c-d) and four different-cluster ones, so
  // both kinds are present.
  build(true, {{"a", "X"}, {"b", "X"}, {"c", "Y"}, {"d", "Y"}});
  EXPECT_EQ(check(root, true), "ok");
}

}  // namespace
}  // namespace project_check_test
}  // namespace tarvix::project
