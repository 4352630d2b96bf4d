// The compare stage: for the original and then the curated branch, reads the profile set the score
// stage saved, pairs its profiles with the project's cluster table, compares them by the ROC of
// same-cluster against different-cluster cosines and writes the branch's comparison records; then
// writes "comparison/summary.tarvixt" with the change in AUC, commits the nine outputs and reports.
// The cluster table is read once: the bytes hashed are the bytes both branches decode, and that hash
// is what the metadata and the stage manifest record.
// Thread-safety: runs on the operation's thread under the project lock, one core call at a time; the
// profile comparison runs on that thread too.
// On failure the files written so far stay for the operation's transaction to restore; no manifest is
// written, so the previous stage state stays in force.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/stage_commit.hpp"
#include "project/runtime/operation_context.hpp"

namespace tarvix::project {

// `replace` is the operation's global --force: every output may replace an existing file; `earlier`
// whether the caller already judged the stages before compare current.
Result<void> run_compare_stage(const platform::OpenFolder& root, bool replace,
                               const std::shared_ptr<OperationContext>& context,
                               EarlierStages earlier = EarlierStages::check);

}  // namespace tarvix::project
