// Runs `big run`: every stage of a project that can run without a human decision, as one mutating
// operation; the engine decides where the run stops. In human format the outcome report is followed
// by the project's next-command line, so that the user sees what to do at the stop.
// Thread-safety: runs on the calling thread; the stages use worker threads of their own.
#pragma once

#include "cli/big/big_command.hpp"
#include "platform/core_error.hpp"

namespace tarvix::cli::big {

// A worker count of zero is refused before the project is opened. A failure to build the
// next-command line is returned although the operation has committed.
Result<void> run_big_run(const Run& run, bool force, bool jsonl);

}  // namespace tarvix::cli::big
