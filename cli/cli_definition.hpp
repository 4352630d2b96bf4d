// The definition of the command line: the root command `tarvix` with its global options
// --output-format and --force, the `big` command, and the ten flat commands with their arguments,
// defaults, value enumerations and help texts, in display order. Built afresh on every call.
// Thread-safety: pure builders; safe from any thread.
#pragma once

#include "platform/cli_parser.hpp"

namespace tarvix::cli {

platform::Command build_cli_command();
// Appends `big` and the ten flat commands, in this order, to `root`.
platform::Command build_top_level_subcommands(platform::Command root);

}  // namespace tarvix::cli
