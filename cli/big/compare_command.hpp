// Runs `big compare`: the compare stage of a scored project as one mutating operation through the
// project command dispatcher, which stores a requested change of the comparison mode first; the
// stage's closing message is printed by the outcome report.
// Thread-safety: runs on the calling thread.
#pragma once

#include "cli/big/big_command.hpp"
#include "platform/core_error.hpp"

namespace tarvix::cli::big {

Result<void> run_big_compare(const Compare& compare, bool force, bool jsonl);

}  // namespace tarvix::cli::big
