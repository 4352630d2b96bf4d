// The converted command line: `Cli` with the two global values and one `Commands` value per subcommand,
// built from the parse result by typed access; and the formatting of a failed conversion as a usage
// error against a fresh root command.
// Thread-safety: plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/big/big_command.hpp"
#include "cli/arguments/cli_values.hpp"
#include "platform/cli_parser.hpp"

namespace tarvix::cli {

using Path = std::filesystem::path;

// The flat commands carry paths and the raw option values; turning them into settings records (the
// coordinate policy into the plate-reading settings, a --config file into its settings) is each
// command body's business.
struct Inspect {
  Path input;
};
struct Import {
  Path manifest;
  std::string phenotype;
  Path output;
  bool export_json = false;
  CoordinatePolicy coordinate_policy = CoordinatePolicy::Intersection;
  bool lenient = false;
  std::optional<std::uint64_t> threads;
};
struct Normalize {
  Path input;
  Path output;
  bool export_json = false;
  std::optional<Path> config;
};
struct Qc {
  Path input;
  Path output;
  bool include_observations = false;
};
struct Curate {
  Path input;
  Path plan;
  Path decision;
  Path normalized;
  Path qc;
  Path output;
  bool export_json = false;
  std::optional<Path> config;
};
struct Score {
  Path input;
  Path output;
  bool export_json = false;
  std::optional<Path> config;
};
struct Small {
  Path input;
  Path gene_map;
  Path config;
  Path output;
};
struct Interaction {
  Path input;
  Path output;
  std::optional<Path> config;
};
struct Profile {
  Path input;
  Path output;
  std::optional<Path> config;
};
struct Pipeline {
  Path config;
};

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

// A conversion that found the parse result short of what the definition promises.
struct CliConversionError {
  std::string message;
};

// The three failures of a conversion: "the following required argument was not provided: {id}",
// "a subcommand is required but one was not provided", "the subcommand '{name}' wasn't recognized".
CliConversionError missing_required_argument(std::string_view id);
CliConversionError missing_subcommand();
CliConversionError unrecognized_subcommand(std::string_view name);

// A field that must hold a value: its absence fails the conversion at once, naming the id.
template <auto Take>
auto required_argument(platform::ArgMatches& matches, std::string_view id)
    -> std::expected<typename decltype(Take(matches, id))::value_type, CliConversionError> {
  auto value = Take(matches, id);
  if (!value) return std::unexpected(missing_required_argument(id));
  return std::move(*value);
}

std::expected<Cli, CliConversionError> cli_from_arg_matches(platform::ArgMatches matches);
std::expected<Commands, CliConversionError> commands_from_arg_matches(platform::ArgMatches& matches);
// The failure as a usage error against a freshly built root command, ready to print.
platform::ParseStop format_cli_parse_error(const CliConversionError& error);

// Typed access: takes the id's value out of the matches; none when it has none. A value stored with
// another type stops the program: the definition and the access disagree.
std::optional<CoordinatePolicy> take_coordinate_policy_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<CoordinatePolicy> take_big_coordinate_policy_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<OutputFormat> take_output_format_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<AnalysisProfile> take_profile_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<Branch> take_branch_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<PlotKind> take_plot_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<PlotFormat> take_format_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<CompareMode> take_mode_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<FilenamePreset> take_filename_preset_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<Path> take_path_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<std::string> take_text_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<bool> take_bool_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<std::uint64_t> take_count_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<double> take_real_argument(platform::ArgMatches& matches, std::string_view id);
// Any other value type the definition stores (the 0-255 percent, a file-name preset).
template <typename T>
std::optional<T> take_typed_argument(platform::ArgMatches& matches, std::string_view id) {
  return matches.take<T>(id);
}
std::optional<std::vector<Path>> take_input_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<std::vector<std::string>> take_text_list_argument(platform::ArgMatches& matches, std::string_view id);

}  // namespace tarvix::cli
