// The `big` subcommand tree in its fixed order and the conversion of the matches of `big` into one
// BigCommand. Each subcommand's definition and conversion are written side by side, so that they
// cannot disagree; the tree is a pure function and yields the same tree on every build.
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <expected>

#include "cli/big/big_command.hpp"
#include "cli/arguments/argument_access.hpp"
#include "platform/cli_parser.hpp"

namespace tarvix::cli::big {

// Appends the guided-workflow subcommands to `big`, in their fixed order, and returns it.
platform::Command build_big_command(platform::Command big);

// Takes the chosen subcommand and every value read out of `matches`. Fails with the missing-subcommand,
// unrecognized-subcommand or missing-required-argument error; never returns a partly filled value.
std::expected<BigCommand, CliConversionError> big_command_from_arg_matches(platform::ArgMatches& matches);

}  // namespace tarvix::cli::big
