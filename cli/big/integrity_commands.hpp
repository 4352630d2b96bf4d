// Runs `big check` and `big repair`: the project check as a read-only query, and the repair as one
// mutating operation whose recovery of abandoned work is followed by the deep check.
// Thread-safety: runs on the calling thread.
#pragma once

#include "cli/big/big_command.hpp"
#include "platform/core_error.hpp"

namespace tarvix::cli::big {

// Prints "project check passed: {canonical project path}" and a newline on standard output, in both
// output formats; a failed check prints nothing and returns the check's first failure.
Result<void> run_big_check(const Check& check, bool jsonl);

// The outcome report on success; a failed deep check fails the operation, which leaves the project
// as its recovery left it.
Result<void> run_big_repair(const Repair& repair, bool force, bool jsonl);

}  // namespace tarvix::cli::big
