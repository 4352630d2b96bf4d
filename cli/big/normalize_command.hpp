// Runs `big normalize`: the normalize stage of a prepared project as one mutating operation, with the
// summary lines printed by the outcome report.
// Thread-safety: runs on the calling thread; the stage uses worker threads of its own.
#pragma once

#include <cstdint>
#include <optional>

#include "cli/big/big_command.hpp"
#include "platform/core_error.hpp"

namespace tarvix::cli::big {

// Fails with "execution threads must be greater than zero" for a typed zero; `normalize` and `run`
// ask before they open the project.
Result<void> refuse_zero_threads(std::optional<std::uint64_t> threads);

// A worker count of zero is refused before the project is opened; nothing is read or written then.
Result<void> run_big_normalize(const Normalize& normalize, bool force, bool jsonl);

}  // namespace tarvix::cli::big
