// The program's main function: parse the process arguments against the root command, convert them,
// run the command and map the outcome onto the exit code and the two standard streams.
// Thread-safety: call once per process, from the main thread.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "cli/cli_conversion.hpp"
#include "platform/cli_parser.hpp"
#include "platform/core_error.hpp"

namespace tarvix::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitCommandError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFault = 101;

using CommandRunner = std::function<Result<void>(Cli)>;

// 0 success, help or version; 1 a command error (its message and a line feed on standard error, in
// either output format), a command that ran out of memory, or a command whose printed report or
// status line could not be written;
// 2 a usage error (its text on standard error).
int run_program(const platform::Command& root, std::span<const std::string> arguments, const CommandRunner& run);

// Makes a program fault (an abort after its message is printed) end the process with exit code 101.
void install_fault_exit_code();

}  // namespace tarvix::cli
