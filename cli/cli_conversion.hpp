// The converted command line: `Cli` with the two global values and one `Commands` value per subcommand,
// built from the parse result by typed access; and the formatting of a failed conversion as a usage
// error against a fresh root command.
// Thread-safety: plain values and pure functions; safe from any thread.
#pragma once

#include <expected>
#include <string_view>
#include <variant>

#include "cli/arguments/argument_access.hpp"
#include "cli/big/big_command.hpp"
#include "cli/commands/flat_command.hpp"
#include "platform/cli_parser.hpp"

namespace tarvix::cli {

// The guided workflow's command line.
struct Big {
  big::BigCommand command;
};

// One alternative per subcommand, in definition order.
using Commands = std::variant<Big, Inspect, Import, Normalize, Qc, Curate, Score, Small, Interaction, Profile, Pipeline>;

struct Cli {
  OutputFormat output_format = OutputFormat::Human;
  bool force = false;
  Commands command;
};

// The subcommand name of a command value ("inspect", "import", ...).
std::string_view command_name(const Commands& command);

std::expected<Cli, CliConversionError> cli_from_arg_matches(platform::ArgMatches matches);
std::expected<Commands, CliConversionError> commands_from_arg_matches(platform::ArgMatches& matches);
// The failure as a usage error against a freshly built root command, ready to print.
platform::ParseStop format_cli_parse_error(const CliConversionError& error);

}  // namespace tarvix::cli
