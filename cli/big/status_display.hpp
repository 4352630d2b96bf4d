// `big status`: the project's status snapshot shown as plain lines, as one sorted JSON object per
// stage, or as the pretty snapshot; with watch, polled every 250 ms and shown again only when the
// revision or the active operation (its id, event sequence or state) changed.
// Thread-safety: runs on the calling thread; takes no lock (the snapshot only probes the operation
// lock), so a running operation is never delayed.
#pragma once

#include <string>

#include "platform/core_error.hpp"
#include "project/read_model/project_snapshot.hpp"

namespace tarvix::cli::big {

// Writes to standard output only. Without watch, one poll that always prints; with watch, polls until
// the process is interrupted or a poll fails. A failed poll ends the command with its error.
Result<void> show_project_status(const project::ResolvedProject& project, bool watch, bool json, bool jsonl);

// The three printed forms of one snapshot, each ending in a line feed.
Result<std::string> status_pretty_json(const project::ProjectSnapshot& snapshot);
Result<std::string> status_json_lines(const project::ProjectSnapshot& snapshot);
std::string status_human_lines(const project::ProjectSnapshot& snapshot);

}  // namespace tarvix::cli::big
