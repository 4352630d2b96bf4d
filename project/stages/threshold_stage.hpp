// The thresholds stage, the one human decision of the guided workflow. Without any value, decision
// input file or approve-all choice it is a review: it writes the decision input "qc/thresholds.json",
// blank or prefilled with the values of the decision the project recorded last (the approval of every
// plate, which the file cannot hold, is named with its command instead), and names where the
// suggestions and the QC summary lie, committing nothing.
// Otherwise it approves: it builds the threshold decision bound to the original branch's sources,
// checks it (components enabled, QC summary current) before writing anything, reports what each
// selected threshold removes, writes "qc/threshold-decision.json" and records the hash of those bytes
// on disk in the project file, derives the exclusion plan, previews it, has the curated branch built
// and commits the stage.
// Thread-safety: runs on the operation's thread under the project lock; dataset reads and curation use
// the worker pool.
// On failure the files written so far are left for the operation's transaction to restore.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/runtime/operation_context.hpp"
#include "project/read_model/threshold_values.hpp"

namespace tarvix::project {

// The refusal of an approval that selects no threshold and does not approve every plate.
inline constexpr std::string_view kNoSelectedThresholds =
    "decision file contains no selected thresholds; suggestions cannot be applied as implicit decisions";

// `replace` is the global --force, handed to the stage start and every writer.
Result<void> run_thresholds_stage(const platform::OpenFolder& root, const ThresholdApproval& approval, bool replace,
                                  const std::shared_ptr<OperationContext>& context);

}  // namespace tarvix::project
