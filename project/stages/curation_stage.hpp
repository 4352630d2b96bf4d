// Curation of an approved threshold decision: writes the exclusion plan, applies it to the imported
// dataset and renormalizes the plates it keeps, saves the curated dataset with its normalization table
// and metadata, computes and writes the curated QC records, then compares the reproducibility of the
// original and the curated datasets and writes "qc/reproducibility.tarvixb". It is the only maker of
// the curated branch; the thresholds stage calls it after writing the decision and commits what it
// returns.
// Thread-safety: runs on the operation's thread; renormalization, QC and reproducibility use the worker
// pool and report through the operation's progress adapters.
// Lifetimes: the inputs are borrowed for the call only.
// On failure the files written before it stay for the operation's transaction to restore; no writer
// leaves a temporary file behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/curation/curation_records.hpp"
#include "core/domain/dataset.hpp"
#include "core/reproducibility/reproducibility_result_file.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/project_config.hpp"
#include "project/persistence/stage_commit.hpp"
#include "project/persistence/stage_operation.hpp"
#include "project/persistence/project_identity.hpp"
#include "project/stages/stage_warnings.hpp"

namespace tarvix::project {

// What the thresholds stage hands over; every member is borrowed.
struct CurationInputs {
  platform::OpenFolder root;
  const ProjectConfig& config;               // as the stage updated it (the decision hash recorded)
  const core::ImportedDataset& imported;     // read from "artifacts/imported.tarvix"
  const core::NormalizedDataset& normalized;  // the original branch, "artifacts/original-normalized.tarvix"
  const core::ThresholdDecision& decision;    // validated
  const core::ExclusionPlan& plan;            // derived from the decision; its decision hash set
  const LineageSourceHashes& lineage;         // the three hashes of the original branch's sources
};

// What the thresholds stage passes to its commit and reports.
struct CurationOutcome {
  // In commit order: the plan, the curated dataset, its metadata, its normalization table, the curated
  // QC files in the order written, the reproducibility file.
  std::vector<platform::Location> outputs;
  // Curated QC tables of disabled components left from an earlier run, for the commit to remove.
  std::vector<platform::Location> superseded;
  // The curated dataset's digest, taken as it was written, for the commit.
  std::vector<WrittenOutputDigest> written;
  StageCounts counts;
  StageWarnings warnings;  // of the renormalization and of quality control
  std::uint64_t retained_plate_count = 0;
  std::uint64_t retained_observation_count = 0;  // position values of the curated plates, missing included
};

// Cancellation, the writers' refusals ("output exists" without `replace`), the plan's checks against
// its decision, lineage, profile and source data, renormalization failures, and InsufficientData "no
// reproducibility replicate pairs were matched" are returned as they come; the first ends curation.
Result<CurationOutcome> apply_threshold_decision(const CurationInputs& inputs, bool replace,
                                                 StageOperation& operation);

// Writes the original and curated reproducibility to "qc/reproducibility.tarvixb" and gives that one
// path. An existing file without `replace`: CoreError::Io "output exists"; on any failure the temporary
// file is gone and an earlier file stays as it was.
Result<std::vector<platform::Location>> write_reproducibility_result(const platform::OpenFolder& root,
                                                                        const core::ReproducibilityResult& result,
                                                                        bool replace);

}  // namespace tarvix::project
