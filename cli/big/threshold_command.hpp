// Runs `big thresholds`: a review of the original branch's QC, or the approval of thresholds, of a
// decision input file or of a plan that excludes nothing, as one mutating operation of the project.
// Thread-safety: runs on the calling thread; the stage uses worker threads of its own.
#pragma once

#include "cli/big/big_command.hpp"
#include "platform/core_error.hpp"

namespace tarvix::cli::big {

Result<void> run_big_thresholds(const ThresholdArgs& args, bool force, bool jsonl);

}  // namespace tarvix::cli::big
