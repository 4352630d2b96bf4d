// Runs one converted command line: the dispatch table from subcommand names to command bodies, and the
// root command as the program offers it (only the subcommands that have a body).
// Thread-safety: runs a command on the calling thread; the table itself is read-only.
#pragma once

#include <span>
#include <string_view>

#include "cli/cli_conversion.hpp"
#include "platform/core_error.hpp"

namespace tarvix::cli {

struct CommandBody {
  std::string_view name;
  Result<void> (*run)(Cli cli);
};

// The commands the program can run, in definition order.
std::span<const CommandBody> command_bodies();

// The root command with every subcommand that has no body yet left out.
platform::Command build_offered_cli_command();

// Hands the command to its body and returns what the body returns.
Result<void> run_command(Cli cli);

}  // namespace tarvix::cli
