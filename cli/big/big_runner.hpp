// The one entry into the guided workflow: runs a parsed `big` command line with the global --force
// and output format. It resolves the project (canonical path, rollback of abandoned transactions
// while no operation holds the lock, a valid project file) for every subcommand but `init` and
// `checkpoint compare`, hands the work to the project service the subcommand names, and prints what
// that service produced. Errors are returned unprinted: the program writes the message and ends with
// exit code 1.
// Thread-safety: runs on the calling thread; operations may call the event sink from worker threads.
#pragma once

#include <filesystem>

#include "cli/big/big_command.hpp"
#include "platform/core_error.hpp"
#include "project/read_model/project_snapshot.hpp"
#include "project/runtime/operation_lock.hpp"
#include "project/stages/mutating_operation.hpp"
#include "project/stages/project_dispatcher.hpp"

namespace tarvix::cli::big {

Result<void> run_big_command(BigCommand command, bool force, bool jsonl);

// Fails with the I/O error naming the path as the user wrote it when it cannot be canonicalized, with
// the recovery's error, or with the project file's load error. What the recovery restored and moved
// into quarantine is printed at once in the command's output format: warnings on standard error, or
// RUNTIME_RECOVERY diagnostics as JSON lines on standard output under `jsonl`; it also stays in the
// result for the snapshot's diagnostics.
Result<project::ResolvedProject> resolve_project_directory(const std::filesystem::path& path, bool jsonl);

// For the read-only subcommands that report on a project's health or its next step (`status`,
// `check`, `next`): names each publication below its "exports" folder that was cut short between its
// renames, and what a recorded publication outside the project left, printed like the recovery's
// warnings, and keeps the notes with them for the snapshot's diagnostics.
void report_interrupted_exports(project::ResolvedProject& project, bool jsonl);

// The sequence of every subcommand that changes an existing project: resolve it, run the request
// through the executor with the project command dispatcher as its body (its events reach the options'
// sink), then report the outcome. A failed or refused operation returns its error and prints nothing
// more.
Result<void> run_project_operation(const std::filesystem::path& project, project::ProjectCommandRequest request,
                                   project::OperationOptions options, bool jsonl);

// Fresh options for one operation of the command line: origin cli, the worker pool's default thread
// count, no expected revision, a new cancellation flag, a new console event sink in the given format.
project::OperationOptions new_cli_operation_options(bool force, bool jsonl);

}  // namespace tarvix::cli::big
