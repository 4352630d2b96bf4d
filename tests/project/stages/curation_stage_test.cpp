/*
 * Curates a normalized sample screen by a threshold decision and an exclusion plan, and compares
 * the resulting records with values computed directly through the core. SetUp normalizes the
 * screen through its stage and reads back the imported data, the original normalization and the
 * hashes of their files. A test then builds a decision, derives a plan that carries the same
 * source hashes, and applies both. expect_curated_branch recomputes normalization, QC and
 * reproducibility for the kept plates. Nothing is committed here, and only the rollback test opens
 * a transaction around the work.
 */
#include "project/stages/curation_stage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/curation/curation_files.hpp"
#include "core/native/dataset_cache.hpp"
#include "core/normalize/dataset_normalization.hpp"
#include "core/qc_records/qc_result_file.hpp"
#include "core/reproducibility/replicate_reproducibility.hpp"
#include "core/reproducibility/scientific_reproducibility.hpp"
#include "platform/sha256.hpp"
#include "project/persistence/project_file.hpp"
#include "project/runtime/transaction.hpp"
#include "project/stages/normalization_table.hpp"
#include "tests/project/stages/normalized_project.hpp"
#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/worker_pool.hpp"

namespace tarvix::project {
namespace curation_stage_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::ScratchDir;
using testing_support::read_bytes;
using testing_support::RunningOperation;

// The arguments follow the key's order, with the detail between condition and source plate left
// empty.
core::PlateKey plate_key(const char* condition, const char* source_plate, const char* batch, const char* replicate) {
  return core::PlateKey{{condition}, std::nullopt, {source_plate}, {batch}, {replicate}};
}

// The paths below `root` of places that must all lie beneath the opened project.
std::vector<std::string> relative_paths(const fs::path& root, const std::vector<platform::Location>& places) {
  std::vector<std::string> out;
  for (const platform::Location& place : places) {
    EXPECT_NE(place.folder(), nullptr) << place.shown();
    // lexically_relative works on the path text alone and does not look at the disk, so `root`
    // must be spelled the way the places show it.
    out.push_back(place.shown().lexically_relative(root).string());
  }
  return out;
}

// A set makes the comparison independent of listing order. A failed listing gives an empty set,
// but has already failed the test.
std::set<std::string> project_files(const fs::path& root) {
  const auto files = snapshot_project_files(tarvix::testing::opened_root(root));
  EXPECT_TRUE(files) << files.error().message();
  return files ? std::set<std::string>(files->begin(), files->end()) : std::set<std::string>{};
}

// This is the order in which the outputs are reported. The rollback test also relies on the
// reproducibility file being last.
const std::vector<std::string> kCuratedRecords = {"qc/exclusion-plan.json",
                                                  "artifacts/curated-normalized.tarvix",
                                                  "artifacts/curated-normalization-metadata.json",
                                                  "artifacts/curated-normalization.tarvixt",
                                                  "qc/curated-summary.tarvixb",
                                                  "qc/curated-plates.tarvixt",
                                                  "qc/curated-replicates.tarvixt",
                                                  "qc/curated-condition-mw-variance.tarvixt",
                                                  "qc/curated-direct-variance.tarvixt",
                                                  "qc/reproducibility.tarvixb"};

// The sample screen normalized through its stage, with the sources curation is handed read back.
class Curation : public testing_support::PreparedProject {
 protected:
  void SetUp() override {
    PreparedProject::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this check the
    // code would go on to normalize a half-prepared project.
    if (HasFatalFailure()) return;
    const Outcome normalized = normalize(false);
    ASSERT_TRUE(normalized.result) << normalized.result.error().message();
    auto loaded = load_project_config(tarvix::testing::opened_root(root));
    ASSERT_TRUE(loaded) << loaded.error().message();
    // Curation receives this copy through its inputs, so a test can switch a component off without
    // rewriting the project file.
    config = *loaded;
    auto imported_read = core::read_imported_dataset_cache(platform::Location::outside((root / "artifacts/imported.tarvix").string()));
    auto original_read = core::read_normalized_dataset_cache(platform::Location::outside((root / "artifacts/original-normalized.tarvix").string()));
    // The hashes are taken from the files on disk after normalization, so a decision built from
    // them names exactly these sources.
    auto lineage_read = hash_original_lineage_sources(tarvix::testing::opened_root(root));
    ASSERT_TRUE(imported_read && original_read && lineage_read);
    imported = *imported_read;
    original = *original_read;
    lineage = *lineage_read;
  }

  // Criteria are filled in only for the thresholds mode and stay empty for approve_all. The time
  // is a fixed number, which keeps records from separate runs comparable byte for byte.
  core::ThresholdDecision decision(core::ThresholdDecisionMode mode) const {
    core::ThresholdDecision out;
    out.mode = mode;
    if (mode == core::ThresholdDecisionMode::thresholds)
      out.criteria = {{core::QcMetric::percent_normal, core::ThresholdOperator::less_than, 50.0}};
    out.profile = config.profile;
    out.source_imported_hash = lineage.imported_hash;
    out.source_normalized_hash = lineage.normalized_hash;
    out.source_qc_hash = lineage.qc_summary_hash;
    out.created_unix_seconds = 1700000000;
    return out;
  }

  // A plan of the decision excluding the plates and conditions given, each for a percent normal of 10.
  core::ExclusionPlan plan(const core::ThresholdDecision& of, std::vector<core::PlateKey> plates = {},
                           std::vector<core::ConditionBatchKey> conditions = {}) const {
    // The reason fits the criterion of the decision: a percent normal of 10 lies below the limit
    // of 50.
    const core::ExclusionReason reason{core::QcMetric::percent_normal, 10.0, 50.0, core::ThresholdOperator::less_than};
    core::ExclusionPlan out;
    // Plates are sorted, so a test may name them in any order. Conditions keep the order in which
    // they are given.
    std::sort(plates.begin(), plates.end());
    for (auto& key : plates) out.plates.push_back({std::move(key), {reason}});
    for (auto& key : conditions) out.conditions.push_back({std::move(key), {reason}});
    // The profile, source hashes and time are copied from the decision, so the two records always
    // agree on what they were made from.
    out.profile = of.profile;
    out.source_imported_hash = of.source_imported_hash;
    out.source_normalized_hash = of.source_normalized_hash;
    out.source_qc_hash = of.source_qc_hash;
    out.threshold_decision_hash = std::string(64, 'd');
    out.created_unix_seconds = of.created_unix_seconds;
    return out;
  }

  struct Curated {
    Result<CurationOutcome> outcome;
    std::vector<std::string> phases;
  };
  // An unexpected refusal is recorded as a failure but does not end the test, so callers still
  // assert the outcome before they use it. Tests that expect a refusal call
  // apply_threshold_decision themselves.
  Curated curate(const core::ThresholdDecision& approved, const core::ExclusionPlan& excluded, bool replace) {
    RunningOperation operation(scratch, root);
    const CurationInputs inputs{
        tarvix::testing::opened_root(root), config, imported, original, approved, excluded, lineage};
    // The initializers run from left to right, so the phases are collected after the curation has
    // finished.
    Curated curated{apply_threshold_decision(inputs, replace, *operation.stage), operation.phases()};
    if (!curated.outcome) ADD_FAILURE() << curated.outcome.error().message();
    return curated;
  }

  // The normalization of the plates the plan keeps, straight from the core, with the original's settings.
  core::NormalizationRun direct_normalization(const core::ExclusionPlan& excluded) const {
    std::set<core::PlateKey> plates;
    std::set<core::ConditionBatchKey> conditions;
    for (const auto& exclusion : excluded.plates) plates.insert(exclusion.plate);
    for (const auto& exclusion : excluded.conditions) conditions.insert(exclusion.key);
    // The dataset starts with the phenotype and no plates, and the kept ones are appended in their
    // imported order.
    core::ImportedDataset kept{{imported.data.phenotype, {}}};
    // A plate goes if the plan names it itself or if it names its condition and batch, so one
    // condition entry can remove several plates.
    for (const core::Plate& plate : imported.data.plates)
      if (!plates.contains(plate.key) && !conditions.contains(core::condition_batch_key_of(plate.key)))
        kept.data.plates.push_back(plate);
    // The settings are those recorded with the original dataset, so the two branches differ only
    // in their plates.
    auto run = core::normalize_dataset_uncancellable(std::move(kept), original.normalization);
    EXPECT_TRUE(run) << run.error().message();
    // The curated origin is set by hand after the run. Without it the dataset would not equal the
    // stored one, which carries that mark.
    run->dataset.origin = core::NormalizedOrigin::curated;
    return std::move(*run);
  }

  // Every record of the curated branch against what the core computes for the kept plates.
  void expect_curated_branch(const core::ExclusionPlan& excluded, const CurationOutcome& outcome) {
    const core::NormalizationRun direct = direct_normalization(excluded);
    // The hash is taken over the plan file as written, because the dataset's provenance and the
    // metadata refer to that file.
    const std::string plan_hash = platform::sha256_hex(read_bytes(root / "qc/exclusion-plan.json"));
    const fs::path dataset_path = root / "artifacts/curated-normalized.tarvix";

    const auto plan_read = core::read_exclusion_plan_file(platform::Location::outside(root / "qc/exclusion-plan.json"));
    ASSERT_TRUE(plan_read) << plan_read.error().message();
    EXPECT_EQ(*plan_read, excluded);

    const auto stored = core::read_dataset_cache(platform::Location::outside(dataset_path.string()));
    ASSERT_TRUE(stored) << stored.error().message();
    // A curated dataset points to the imported file and to the plan that reduced it. The other two
    // entries stay empty.
    EXPECT_EQ(stored->provenance(),
              (core::ArtifactProvenance{lineage.imported_hash, std::nullopt, plan_hash, std::nullopt}));
    const auto curated = core::take_normalized_cache_stage(*stored);
    ASSERT_TRUE(curated);
    // Equality with a run on the kept plates alone shows that the excluded plates had no influence
    // on the normalized values.
    EXPECT_EQ(*curated, direct.dataset);
    EXPECT_EQ(outcome.retained_plate_count, direct.dataset.data.plates.size());
    // The digest taken while the dataset was written, handed to the commit, is that of the file.
    ASSERT_EQ(outcome.written.size(), 1u);
    EXPECT_EQ(relative_paths(root, {outcome.written[0].path}),
              std::vector<std::string>{"artifacts/curated-normalized.tarvix"});
    EXPECT_EQ(outcome.written[0].file_hash, platform::sha256_hex(read_bytes(dataset_path)));
    // The digest can stand in for reading the file again only while the file is unchanged since it
    // was written.
    EXPECT_TRUE(still_as_written(outcome.written[0]));

    // The expected table is written by the same function into an empty scratch project, so the two
    // files can be compared byte for byte instead of cell by cell.
    ScratchDir expected;
    ASSERT_TRUE(write_normalization_table(tarvix::testing::opened_root(expected.path()), core::Branch::curated,
                                          direct.reports, false));
    EXPECT_EQ(read_bytes(root / "artifacts/curated-normalization.tarvixt"),
              read_bytes(expected.path() / "artifacts/curated-normalization.tarvixt"));

    const std::string metadata = read_bytes(root / "artifacts/curated-normalization-metadata.json");
    // Start, middle and end of the metadata are checked separately, which fixes the key order and
    // both hashes but leaves the diagnostics and the configuration's content open.
    EXPECT_EQ(metadata.rfind("{\"diagnostics\":", 0), 0u) << metadata;
    EXPECT_NE(metadata.find(",\"effective_configuration\":{"), std::string::npos) << metadata;
    const std::string tail =
        ",\"exclusion_plan_hash\":\"" + plan_hash + "\",\"source_imported_hash\":\"" + lineage.imported_hash + "\"}";
    EXPECT_TRUE(metadata.ends_with(tail)) << metadata;

    const auto qc = core::read_qc_result_file(platform::Location::outside(root / "qc/curated-summary.tarvixb"));
    ASSERT_TRUE(qc) << qc.error().message();
    // The QC result names its dataset by hash, so the expected one is given the hash of the stored
    // file.
    const auto expected_qc = core::run_qc_components(direct.dataset, config.z_qc, config.plate_qc, config.qc_components,
                                                     platform::sha256_hex(read_bytes(dataset_path)), {});
    ASSERT_TRUE(expected_qc);
    EXPECT_EQ(*qc, *expected_qc);
    std::uint64_t warnings = 0;
    for (const auto& diagnostic : direct.diagnostics)
      warnings += diagnostic.severity == core::DiagnosticSeverity::warning;
    const auto [qc_warnings, qc_diagnostics] = count_qc_diagnostics(*qc);
    // The outcome adds up two sources, the normalization of the kept plates and the curated QC.
    // Leaving either out would make the counts too low.
    EXPECT_EQ(outcome.counts.warning_count, warnings + qc_warnings);
    EXPECT_EQ(outcome.counts.diagnostic_count, direct.diagnostics.size() + qc_diagnostics);

    const auto reproducibility = core::read_reproducibility_result_file(platform::Location::outside(root / "qc/reproducibility.tarvixb"));
    ASSERT_TRUE(reproducibility) << reproducibility.error().message();
    const auto seed = config.reproducibility_seed;
    // Before is always the original dataset and after the curated one, both with the same seed, so
    // a difference comes from the excluded plates and not from the random stream.
    EXPECT_EQ(reproducibility->before, *core::compute_replicate_reproducibility(original, seed, {}));
    EXPECT_EQ(reproducibility->after, *core::compute_replicate_reproducibility(direct.dataset, seed, {}));
    EXPECT_EQ(reproducibility->scientific_before, *core::compute_scientific_reproducibility(original, {}));
    EXPECT_EQ(reproducibility->scientific_after, *core::compute_scientific_reproducibility(direct.dataset, {}));
    // There has to be at least one pair, or the search below would have no plate key to find.
    ASSERT_FALSE(reproducibility->scientific_after.pairs.empty());
    // The pair plates' keys are full five-entry maps, their absent detail written as null.
    EXPECT_NE(read_bytes(root / "qc/reproducibility.tarvixb")
                  .find("\x66"
                        "detail\xf6"),
              std::string::npos);
  }

  core::ImportedDataset imported;
  core::NormalizedDataset original;
  LineageSourceHashes lineage;
};

// Counts the values over all plates of a dataset, the total that retained and dropped observations
// have to add up to.
std::uint64_t position_values(const core::NormalizedDataset& dataset) {
  std::uint64_t count = 0;
  for (const auto& plate : dataset.data.plates) count += plate.values.size();
  return count;
}

TEST_F(Curation, ApproveAllRenormalizesEveryPlateOnItsOwn) {
  const auto approved = decision(core::ThresholdDecisionMode::approve_all);
  const auto empty = plan(approved);
  const Curated curated = curate(approved, empty, false);
  ASSERT_TRUE(curated.outcome);
  const CurationOutcome& outcome = *curated.outcome;
  EXPECT_EQ(relative_paths(root, outcome.outputs), kCuratedRecords);
  EXPECT_TRUE(outcome.superseded.empty());
  // This is the full number of plates in the sample screen, from which the exclusion test below
  // subtracts.
  EXPECT_EQ(outcome.retained_plate_count, 36u);
  EXPECT_EQ(outcome.retained_observation_count, position_values(original));
  EXPECT_EQ(outcome.counts.dropped_observation_count, 0u);
  expect_curated_branch(empty, outcome);

  const std::string plan_text = read_bytes(root / "qc/exclusion-plan.json");
  // Empty lists are written out, whereas the field for incomplete Z-QC is left out of this plan
  // altogether.
  EXPECT_NE(plan_text.find("\"plates\": []"), std::string::npos) << plan_text;
  EXPECT_NE(plan_text.find("\"conditions\": []"), std::string::npos) << plan_text;
  EXPECT_EQ(plan_text.find("incomplete_z_qc"), std::string::npos) << plan_text;

  // Other phases are skipped and repeated ones kept, so the comparison proves both the order of
  // the three steps and that each is announced once.
  std::vector<std::string> steps;
  for (const auto& phase : curated.phases)
    if (phase == "thresholds curate" || phase == "thresholds curated_qc" || phase == "thresholds reproducibility")
      steps.push_back(phase);
  EXPECT_EQ(steps,
            (std::vector<std::string>{"thresholds curate", "thresholds curated_qc", "thresholds reproducibility"}));
}

TEST_F(Curation, ExcludedPlatesAndConditionsLeaveTheCuratedBranch) {
  const auto approved = decision(core::ThresholdDecisionMode::thresholds);
  // One plate, and a condition that removes the six plates of drug02 in batch B2.
  const auto excluded = plan(approved, {plate_key("drug01", "SP01", "B1", "R2")},
                             {core::ConditionBatchKey{{"drug02"}, std::nullopt, {"B2"}}});
  const Curated curated = curate(approved, excluded, false);
  ASSERT_TRUE(curated.outcome);
  const CurationOutcome& outcome = *curated.outcome;
  EXPECT_EQ(relative_paths(root, outcome.outputs), kCuratedRecords);
  // Of 36 plates, one goes by its own key and six by the condition, which leaves 29. The two
  // exclusions concern different drugs and do not overlap.
  EXPECT_EQ(outcome.retained_plate_count, 29u);
  std::uint64_t dropped = 0;
  for (const auto& plate : original.data.plates)
    if (plate.key == plate_key("drug01", "SP01", "B1", "R2") ||
        (plate.key.condition.text == "drug02" && plate.key.batch.text == "B2"))
      dropped += plate.values.size();
  // Seven plates with 384 values each make 2688. Checking this first makes sure that the loop
  // above matched the plates it was meant to.
  EXPECT_EQ(dropped, 7u * 384u);
  EXPECT_EQ(outcome.counts.dropped_observation_count, dropped);
  EXPECT_EQ(outcome.retained_observation_count, position_values(original) - dropped);
  expect_curated_branch(excluded, outcome);

  // A plate without detail names it as null; a condition key without detail leaves it out.
  const std::string plan_text = read_bytes(root / "qc/exclusion-plan.json");
  const auto first = plan_text.find("\"detail\"");
  EXPECT_NE(first, std::string::npos);
  // The plan holds one plate and one condition, so a second "detail" could only come from the
  // condition key.
  EXPECT_EQ(plan_text.find("\"detail\"", first + 1), std::string::npos) << plan_text;
  EXPECT_NE(plan_text.find("null", first), std::string::npos) << plan_text;
}

TEST_F(Curation, RecordsAreByteIdenticalForOneAndEightThreads) {
  // Each run gets its own copy of the project, because a second run in the same folder would be
  // refused over the existing records.
  ScratchDir other_scratch;
  const fs::path other = other_scratch.path() / "project";
  fs::create_directories(other);
  fs::copy(root, other, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::remove_all(other / ".tarvix");

  const auto approved = decision(core::ThresholdDecisionMode::thresholds);
  const auto excluded = plan(approved, {plate_key("control", "SP02", "B2", "R3")});
  // Both runs take the same inputs and differ only in the number of threads and the folder.
  const auto run = [&](std::size_t threads, const ScratchDir& at_scratch, const fs::path& at) {
    return tarvix::testing::run_in_pool(threads, [&] {
      RunningOperation operation(at_scratch, at);
      return apply_threshold_decision(
          CurationInputs{tarvix::testing::opened_root(at), config, imported, original, approved, excluded, lineage},
          false, *operation.stage);
    });
  };
  const auto one = run(1, scratch, root);
  const auto eight = run(8, other_scratch, other);
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_TRUE(eight) << eight.error().message();
  // The roots differ, so the outputs are compared by their paths below them.
  EXPECT_EQ(relative_paths(other, eight->outputs), relative_paths(root, one->outputs));
  for (const std::string& record : kCuratedRecords)
    EXPECT_EQ(read_bytes(root / record), read_bytes(other / record)) << record;
}

TEST_F(Curation, ReplacingTheCuratedBranchNeedsForceAndRetiresDisabledTables) {
  const auto approved = decision(core::ThresholdDecisionMode::approve_all);
  const auto empty = plan(approved);
  ASSERT_TRUE(curate(approved, empty, false).outcome);
  {
    // The stage is called directly, since curate would turn the expected refusal into a test
    // failure.
    RunningOperation operation(scratch, root);
    const auto again = apply_threshold_decision(
        CurationInputs{tarvix::testing::opened_root(root), config, imported, original, approved, empty, lineage}, false,
        *operation.stage);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::Io);
    // The plan is the first record of the branch, so the refusal comes there, before any later
    // record is touched.
    EXPECT_EQ(again.error().path(), (root / "qc/exclusion-plan.json").string());
  }

  // The earlier run left a direct variance table that the new one no longer writes. It has to be
  // reported as superseded, or it would remain beside records it does not belong to.
  config.qc_components.direct_variance = false;
  const Curated replaced = curate(approved, empty, true);
  ASSERT_TRUE(replaced.outcome);
  EXPECT_EQ(relative_paths(root, replaced.outcome->superseded),
            std::vector<std::string>{"qc/curated-direct-variance.tarvixt"});
  std::vector<std::string> expected = kCuratedRecords;
  // The other nine records must still be reported, in their usual order.
  std::erase(expected, "qc/curated-direct-variance.tarvixt");
  EXPECT_EQ(relative_paths(root, replaced.outcome->outputs), expected);
}

TEST_F(Curation, FewerThanTwoReplicatePairsFailAndTheRollbackRestoresTheProject) {
  // Only the first replicate of every plate remains: the curated branch has no replicate pair.
  std::vector<core::PlateKey> later_replicates;
  for (const auto& plate : imported.data.plates)
    if (plate.key.replicate.text != "R1") later_replicates.push_back(plate.key);
  const auto approved = decision(core::ThresholdDecisionMode::thresholds);
  const auto excluded = plan(approved, later_replicates);

  // Names and contents are recorded before the transaction begins, so they describe the state the
  // rollback has to restore.
  const std::set<std::string> baseline = project_files(root);
  std::map<std::string, std::string> baseline_bytes;
  for (const std::string& file : baseline) baseline_bytes[file] = read_bytes(root / file);

  RunningOperation operation(scratch, root);
  // The transaction has to be open before the curation writes anything, because the rollback
  // returns the project to the state at this point.
  auto transaction = begin_operation_transaction(tarvix::testing::opened_root(root), operation.context->operation_id());
  ASSERT_TRUE(transaction) << transaction.error().message();
  const auto failed = apply_threshold_decision(
      CurationInputs{tarvix::testing::opened_root(root), config, imported, original, approved, excluded, lineage},
      false, *operation.stage);
  ASSERT_FALSE(failed);
  // The missing pairs are noticed only in the last step, after the curated QC is stored, so the
  // failure leaves real files for the rollback to remove.
  EXPECT_EQ(failed.error().kind(), ErrorKind::InsufficientData);
  EXPECT_EQ(failed.error().text(), "no reproducibility replicate pairs were matched");

  // Everything up to the curated QC was written, and nothing else: no reproducibility file, no temporary.
  std::set<std::string> written = baseline;
  // The end iterator stops one short and so leaves out the reproducibility file, the last of the
  // ten records.
  written.insert(kCuratedRecords.begin(), kCuratedRecords.end() - 1);
  EXPECT_EQ(project_files(root), written);

  // The transaction is moved in and used up, so it cannot be rolled back or committed a second
  // time.
  const auto rolled_back = roll_back_operation_transaction(std::move(*transaction));
  ASSERT_TRUE(rolled_back) << rolled_back.error().message();
  EXPECT_EQ(project_files(root), baseline);
  // Equal names are not enough: a file overwritten in place would pass the check above, so the
  // bytes are compared as well.
  for (const auto& [file, bytes] : baseline_bytes) EXPECT_EQ(read_bytes(root / file), bytes) << file;
}

}  // namespace
}  // namespace curation_stage_test
}  // namespace tarvix::project
