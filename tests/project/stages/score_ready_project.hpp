// A project over the sample screen that is ready to be scored: prepared and normalized through the
// stages, a curated dataset made by the curation code from a plan that excludes one condition batch,
// the thresholds stage committed over it, and the sample gene maps imported. Building one takes
// seconds, so a test suite builds its template once and each test works on a copy (file times kept,
// so the recorded stamps still match).
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/curation/apply_plan.hpp"
#include "core/ingest/manifest.hpp"
#include "core/native/dataset_cache.hpp"
#include "platform/sha256.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_commit.hpp"
#include "project/stages/mapping_imports.hpp"
#include "project/stages/normalization_stage.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/project/stages/sample_screen_project.hpp"
#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project::testing_support {

// What sets the curated dataset apart from a faithful one.
struct CuratedVariant {
  // The profile the curated dataset claims; none: the project's.
  std::optional<core::AnalysisProfile> profile;
};

// Builds the project at `root` with every section of its project file following `profile`.
inline void build_score_ready_project(const tarvix::testing::ScratchDir& scratch, const std::filesystem::path& root,
                                      core::AnalysisProfile profile, CuratedVariant variant = {}) {
  namespace fs = std::filesystem;
  const ProjectConfig config = project_of(profile);
  fs::create_directories(root);
  ASSERT_TRUE(write_project_config_file(tarvix::testing::opened_root(root), config));
  const fs::path plate_list = root / "inputs/plates.json";
  fs::create_directories(plate_list.parent_path());
  {
    std::ofstream(plate_list, std::ios::binary) << sample_screen_plate_list();
    // The input templates a created project starts with.
    std::ofstream(root / "inputs/gene-map.json", std::ios::binary) << "[]\n";
    std::ofstream(root / "inputs/clusters.json", std::ios::binary) << "[]\n";
  }
  commit_prepare_stage(scratch, root);
  {
    RunningOperation operation(scratch, root);
    const auto normalized =
        run_normalize_stage(tarvix::testing::opened_root(root), std::nullopt, std::nullopt, false, operation.context);
    ASSERT_TRUE(normalized) << normalized.error().message();
  }

  // The curated branch: one condition batch of drug02 excluded by a plan bound to the saved records.
  const fs::path imported_path = root / "artifacts/imported.tarvix";
  const fs::path normalized_path = root / "artifacts/original-normalized.tarvix";
  const auto imported = core::read_imported_dataset_cache(platform::Location::outside(imported_path.string()));
  ASSERT_TRUE(imported) << imported.error().message();
  const auto imported_hash = core::hash_file_sha256(platform::Location::outside(imported_path));
  const auto normalized_hash = core::hash_file_sha256(platform::Location::outside(normalized_path));
  const auto qc_hash = core::hash_file_sha256(platform::Location::outside(root / "qc/original-summary.tarvixb"));
  ASSERT_TRUE(imported_hash && normalized_hash && qc_hash);
  core::ThresholdDecision decision;
  decision.mode = core::ThresholdDecisionMode::thresholds;
  decision.criteria = {{core::QcMetric::direct_variance, core::ThresholdOperator::greater_than, 2.0}};
  decision.profile = profile;
  decision.source_imported_hash = *imported_hash;
  decision.source_normalized_hash = *normalized_hash;
  decision.source_qc_hash = *qc_hash;
  core::ExclusionPlan plan;
  plan.profile = profile;
  plan.source_imported_hash = *imported_hash;
  plan.source_normalized_hash = *normalized_hash;
  plan.source_qc_hash = *qc_hash;
  plan.threshold_decision_hash = "decision";
  plan.conditions = {{core::ConditionBatchKey{{"drug02"}, std::nullopt, {"B2"}},
                      {{core::QcMetric::direct_variance, 3.0, 2.0, core::ThresholdOperator::greater_than}}}};
  const core::ExclusionPlanLineage lineage{*imported_hash, *normalized_hash, *qc_hash, "decision", profile};
  auto curated = core::apply_exclusion_plan_uncancellable(*imported, plan, decision, config.normalization, lineage);
  ASSERT_TRUE(curated) << curated.error().message();
  if (variant.profile) curated->dataset.normalization.profile = *variant.profile;
  const fs::path curated_path = root / "artifacts/curated-normalized.tarvix";
  ASSERT_TRUE(core::write_dataset_cache(
      platform::Location::outside(curated_path.string()),
      core::build_normalized_stored_dataset(std::move(curated->dataset),
                                            core::ArtifactProvenance{*normalized_hash, std::nullopt, "plan",
                                                                     std::nullopt}),
      false));
  {
    RunningOperation operation(scratch, root);
    const auto run =
        begin_stage_run(tarvix::testing::opened_root(root), ProjectStage::thresholds, true, *operation.stage);
    ASSERT_TRUE(run) << run.error().message();
    const auto committed = commit_stage_outputs(*run, run->config, {},
                                                std::vector{tarvix::testing::place_in(run->root, curated_path)}, {});
    ASSERT_TRUE(committed) << committed.error().message();
  }

  {
    RunningOperation operation(scratch, root);
    const std::vector<GeneMapSelection> maps{{"SP01", sample_screen_folder() / "gene-maps/SP01.csv", false},
                                             {"SP02", sample_screen_folder() / "gene-maps/SP02.csv", false}};
    const auto imported_maps =
        import_gene_map_selection(tarvix::testing::opened_root(root), maps, false, *operation.stage);
    ASSERT_TRUE(imported_maps) << imported_maps.error().message();
  }
}

// Copies a project folder with the files' last-write times, so that stamps recorded in it still hold.
inline void copy_project_keeping_times(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  fs::copy(from, to, fs::copy_options::recursive);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    fs::last_write_time(to / fs::relative(entry.path(), from), entry.last_write_time());
  }
}

}  // namespace tarvix::project::testing_support
