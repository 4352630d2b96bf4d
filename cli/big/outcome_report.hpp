// What the user is told after an operation of the project succeeded. Human format: the operation's
// messages exactly as stored, one line each, warnings and errors on standard error and the others on
// standard output. jsonl format: one compact JSON object on standard output with the operation id,
// command, state, revisions, messages and the whole status snapshot. Once everything was written, what
// the operation left waiting for its messages to be seen is settled (moves into quarantine they name
// count as named).
// Thread-safety: runs on the calling thread after the operation ended.
#pragma once

#include <string>

#include "platform/core_error.hpp"
#include "project/stages/mutating_operation.hpp"

namespace tarvix::cli::big {

// Fails only in jsonl format, when the snapshot holds a path that is not UTF-8; nothing is written then.
Result<void> report_operation_outcome(project::OperationOutcome outcome, bool jsonl);

// The jsonl form's object, without its line feed.
Result<std::string> operation_outcome_json(const project::OperationOutcome& outcome);

}  // namespace tarvix::cli::big
