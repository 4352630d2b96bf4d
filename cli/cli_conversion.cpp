/*
 * Turns the parser's result into one typed command value. The two global values are taken first,
 * then the chosen subcommand's name is looked up in a table whose row holds the function that
 * takes that subcommand's arguments. A converter stops at the first argument that fails, and its
 * error travels up unchanged to the caller. The same table is read the other way, from a command
 * value to its name, which ties its order to that of the variant.
 */
#include "cli/cli_conversion.hpp"

#include <utility>

#include "cli/big/big_tree.hpp"
#include "cli/cli_definition.hpp"

namespace tarvix::cli {

using platform::ArgMatches;

namespace {

using Conversion = std::expected<Commands, CliConversionError>;

// The argument is looked up by the id the command definition gives it, so a renamed id must change
// in both places; the compiler does not check the match.
Conversion inspect_from(ArgMatches& m) { return Inspect{.input = TARVIX_TRY(required_argument<take_path_argument>(m, "input"))}; }

Conversion import_from(ArgMatches& m) {
  Import c;
  c.manifest = TARVIX_TRY(required_argument<take_path_argument>(m, "manifest"));
  c.phenotype = TARVIX_TRY(required_argument<take_text_argument>(m, "phenotype"));
  c.output = TARVIX_TRY(required_argument<take_path_argument>(m, "output"));
  c.export_json = TARVIX_TRY(required_argument<take_bool_argument>(m, "export_json"));
  // The definition gives this option a default, so it can be required here although the user may
  // leave it out.
  c.coordinate_policy = TARVIX_TRY(required_argument<take_coordinate_policy_argument>(m, "coordinate_policy"));
  c.lenient = TARVIX_TRY(required_argument<take_bool_argument>(m, "lenient"));
  // The option has no default, so the count may be absent, and that is kept as it is rather than
  // treated as an error.
  c.threads = take_count_argument(m, "threads");
  return c;
}

// `normalize` and `score` share their fields: input, output, export_json, optional config.
template <typename Command>
Conversion input_output_export_config_from(ArgMatches& m) {
  // Any type used here needs these four members; the subcommand's definition must declare the same
  // four ids.
  Command c;
  c.input = TARVIX_TRY(required_argument<take_path_argument>(m, "input"));
  c.output = TARVIX_TRY(required_argument<take_path_argument>(m, "output"));
  c.export_json = TARVIX_TRY(required_argument<take_bool_argument>(m, "export_json"));
  c.config = take_path_argument(m, "config");
  return c;
}

Conversion qc_from(ArgMatches& m) {
  Qc c;
  c.input = TARVIX_TRY(required_argument<take_path_argument>(m, "input"));
  c.output = TARVIX_TRY(required_argument<take_path_argument>(m, "output"));
  c.include_observations = TARVIX_TRY(required_argument<take_bool_argument>(m, "include_observations"));
  return c;
}

// The decision, normalized and qc values are given as named options but are marked required in the
// definition, so only config may be missing.
Conversion curate_from(ArgMatches& m) {
  Curate c;
  c.input = TARVIX_TRY(required_argument<take_path_argument>(m, "input"));
  c.plan = TARVIX_TRY(required_argument<take_path_argument>(m, "plan"));
  c.decision = TARVIX_TRY(required_argument<take_path_argument>(m, "decision"));
  c.normalized = TARVIX_TRY(required_argument<take_path_argument>(m, "normalized"));
  c.qc = TARVIX_TRY(required_argument<take_path_argument>(m, "qc"));
  c.output = TARVIX_TRY(required_argument<take_path_argument>(m, "output"));
  c.export_json = TARVIX_TRY(required_argument<take_bool_argument>(m, "export_json"));
  c.config = take_path_argument(m, "config");
  return c;
}

// Here config is a required positional argument, unlike the optional --config of other
// subcommands, so its absence is an error.
Conversion small_from(ArgMatches& m) {
  Small c;
  c.input = TARVIX_TRY(required_argument<take_path_argument>(m, "input"));
  c.gene_map = TARVIX_TRY(required_argument<take_path_argument>(m, "gene_map"));
  c.config = TARVIX_TRY(required_argument<take_path_argument>(m, "config"));
  c.output = TARVIX_TRY(required_argument<take_path_argument>(m, "output"));
  return c;
}

// `interaction` and `profile` share their fields: input, output, optional config.
template <typename Command>
Conversion input_output_config_from(ArgMatches& m) {
  Command c;
  c.input = TARVIX_TRY(required_argument<take_path_argument>(m, "input"));
  c.output = TARVIX_TRY(required_argument<take_path_argument>(m, "output"));
  c.config = take_path_argument(m, "config");
  return c;
}

Conversion pipeline_from(ArgMatches& m) {
  return Pipeline{.config = TARVIX_TRY(required_argument<take_path_argument>(m, "config"))};
}

// The guided workflow converts its own nested subcommands; the result is wrapped so that the whole
// tree takes up a single alternative of Commands.
Conversion big_from(ArgMatches& m) {
  auto command = big::big_command_from_arg_matches(m);
  if (!command) return std::unexpected(std::move(command).error());
  return Big{std::move(*command)};
}

// Pairs a subcommand's name with a plain function pointer, so ordinary converters and template
// instances can stand in the same table.
struct TopLevelConversion {
  std::string_view name;
  Conversion (*convert)(ArgMatches&);
};

// In the order of the `Commands` alternatives, so that an alternative's index finds its name.
constexpr TopLevelConversion kTopLevelConversions[] = {
    {"big", big_from},
    {"inspect", inspect_from},
    {"import", import_from},
    {"normalize", input_output_export_config_from<Normalize>},
    {"qc", qc_from},
    {"curate", curate_from},
    {"score", input_output_export_config_from<Score>},
    {"small", small_from},
    {"interaction", input_output_config_from<Interaction>},
    {"profile", input_output_config_from<Profile>},
    {"pipeline", pipeline_from},
};
// Catches a missing or surplus row at compile time, but not a wrong order: two swapped rows would
// still build, and command_name would then return the wrong name for both.
static_assert(std::size(kTopLevelConversions) == std::variant_size_v<Commands>);

}  // namespace

// Uses the variant's index as the row number: an Import value has index 2, and row 2 is "import".
std::string_view command_name(const Commands& command) { return kTopLevelConversions[command.index()].name; }

std::expected<Commands, CliConversionError> commands_from_arg_matches(ArgMatches& matches) {
  auto chosen = matches.take_subcommand();
  if (!chosen) return std::unexpected(missing_subcommand());
  // Binds references into chosen, so the converter takes its values straight from the subcommand's
  // own matches, which live until this function returns.
  auto& [name, sub_matches] = *chosen;
  for (const auto& top_level : kTopLevelConversions) {
    if (top_level.name == name) return top_level.convert(sub_matches);
  }
  // Reached when the parser accepted a subcommand that has no row in the table, so a command added
  // only to the definition ends here.
  return std::unexpected(unrecognized_subcommand(name));
}

// Takes the matches by value because the values are taken out of them. The globals come first, so
// a failure in one of them is returned before the subcommand is looked at.
std::expected<Cli, CliConversionError> cli_from_arg_matches(ArgMatches matches) {
  Cli cli;
  cli.output_format = TARVIX_TRY(required_argument<take_output_format_argument>(matches, "output_format"));
  cli.force = TARVIX_TRY(required_argument<take_bool_argument>(matches, "force"));
  cli.command = TARVIX_TRY(commands_from_arg_matches(matches));
  return cli;
}

platform::ParseStop format_cli_parse_error(const CliConversionError& error) {
  return platform::format_usage_error(build_cli_command(), error.message);
}

}  // namespace tarvix::cli
