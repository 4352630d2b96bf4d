// `big checkpoint compare`: compares an audit run with a sealed checkpoint fixture, prints one line per
// declared table, writes the JSON report when asked, and ends with the verdict. It opens no project.
// The report is written atomically (a temporary file beside it, an 8 KiB buffer, a flush to disk and
// a rename that replaces an existing report only with --force); a failure leaves neither a partial
// report nor a temporary file, and an earlier report as it was.
// Thread-safety: runs on the calling thread.
#pragma once

#include <expected>
#include <filesystem>

#include "cli/big/big_command.hpp"
#include "cli/arguments/argument_access.hpp"
#include "platform/cli_parser.hpp"
#include "platform/core_error.hpp"
#include "project/checkpoint/checkpoint_comparison.hpp"

namespace tarvix::cli::big {

// Takes the chosen subcommand of `checkpoint` and its values out of `matches`. Fails with the
// missing-subcommand, invalid-subcommand or missing-required-argument error.
std::expected<CheckpointCommand, CliConversionError> checkpoint_command_from_arg_matches(platform::ArgMatches& matches);

// Fails with the comparison's error before printing anything; with "output exists" (after the table
// lines) for an existing report without `force`; or, for a run that differs from the fixture, with
// the invalid-configuration error naming the number of differences, after the lines and the report.
Result<void> run_checkpoint_command(const CheckpointCommand& command, bool force);

// Writes the report as one compact JSON document at `file`, replacing an existing file only when
// `force`; I/O failures name the file or, when it cannot be created there, its folder.
Result<void> write_checkpoint_report_file(const std::filesystem::path& file,
                                          const project::CheckpointComparisonReport& report, bool force);

}  // namespace tarvix::cli::big
