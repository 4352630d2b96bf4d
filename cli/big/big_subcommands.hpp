// The definitions and conversions of the individual `big` subcommands, for the tree that orders them,
// and the argument shapes they share (the project positional, on/off flags).
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <expected>

#include "cli/big/big_command.hpp"
#include "cli/arguments/argument_access.hpp"
#include "platform/cli_parser.hpp"

namespace tarvix::cli::big {

using BigConversion = std::expected<BigCommand, CliConversionError>;

// The first positional of every subcommand that names a project: "PROJECT", one non-empty path.
platform::Argument project_argument(const char* help);
// The help most subcommands give that positional.
inline constexpr const char* kProjectHelp = "Tarvix Big project directory";
// A flag: no value, false when absent, at most once.
platform::Argument flag_argument(const char* id, const char* long_flag, const char* help);
// The worker-count option `--threads N` of `normalize` and `run`.
platform::Argument threads_argument();

platform::Command profile_command();
BigConversion profile_from(platform::ArgMatches& matches);

platform::Command export_command();
BigConversion export_from(platform::ArgMatches& matches);

platform::Command init_command();
BigConversion init_from(platform::ArgMatches& matches);

platform::Command prepare_command();
BigConversion prepare_from(platform::ArgMatches& matches);

platform::Command normalize_command();
BigConversion normalize_from(platform::ArgMatches& matches);

platform::Command import_gene_maps_command();
BigConversion import_gene_maps_from(platform::ArgMatches& matches);
platform::Command import_clusters_command();
BigConversion import_clusters_from(platform::ArgMatches& matches);

platform::Command thresholds_command();
BigConversion thresholds_from(platform::ArgMatches& matches);
platform::Command score_command();
BigConversion score_from(platform::ArgMatches& matches);
platform::Command compare_command();
BigConversion compare_from(platform::ArgMatches& matches);
platform::Command plot_data_command();
BigConversion plot_data_from(platform::ArgMatches& matches);

platform::Command status_command();
BigConversion status_from(platform::ArgMatches& matches);
platform::Command events_command();
BigConversion events_from(platform::ArgMatches& matches);
platform::Command next_command();
BigConversion next_from(platform::ArgMatches& matches);

platform::Command check_command();
BigConversion check_from(platform::ArgMatches& matches);
platform::Command repair_command();
BigConversion repair_from(platform::ArgMatches& matches);
platform::Command run_command();
BigConversion run_from(platform::ArgMatches& matches);

platform::Command checkpoint_command();
BigConversion checkpoint_from(platform::ArgMatches& matches);

}  // namespace tarvix::cli::big
