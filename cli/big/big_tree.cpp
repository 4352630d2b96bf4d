/*
 * Defines and converts the `big` subcommands from one constant table that pairs each name with a
 * define function and a convert function. Building walks the table and appends each definition to
 * the command passed in. Conversion takes the chosen name and its matches out of the parser's
 * result, finds the row with that name and lets its convert function read the values.
 */
#include "cli/big/big_tree.hpp"

#include <iterator>
#include <string_view>
#include <utility>

#include "cli/big/big_subcommands.hpp"

namespace tarvix::cli::big {

using platform::Argument;
using platform::ArgumentForm;
using platform::Command;

// The id "project" is the key by which convert functions such as compare_from read the path, so
// both sides must use the same text.
Argument project_argument(const char* help) {
  return {.id = "project", .value_name = "PROJECT", .parser = platform::path_values(), .required = true, .help = help};
}

Argument flag_argument(const char* id, const char* long_flag, const char* help) {
  return {.id = id, .form = ArgumentForm::Flag, .long_flag = long_flag, .help = help};
}

namespace {

struct BigSubcommand {
  std::string_view name;
  Command (*define)();
  BigConversion (*convert)(platform::ArgMatches&);
};

// The tree's fixed order (profile, export, init, prepare, normalize, import-gene-maps,
// import-clusters, thresholds, score, compare, plot-data, status, events, next, check, repair, run,
// checkpoint); a subcommand joins at its place once its body exists.
constexpr BigSubcommand kBigSubcommands[] = {
    {"profile", profile_command, profile_from},
    {"export", export_command, export_from},
    {"init", init_command, init_from},
    {"prepare", prepare_command, prepare_from},
    {"normalize", normalize_command, normalize_from},
    {"import-gene-maps", import_gene_maps_command, import_gene_maps_from},
    {"import-clusters", import_clusters_command, import_clusters_from},
    {"thresholds", thresholds_command, thresholds_from},
    {"score", score_command, score_from},
    {"compare", compare_command, compare_from},
    {"plot-data", plot_data_command, plot_data_from},
    {"status", status_command, status_from},
    {"events", events_command, events_from},
    {"next", next_command, next_from},
    {"check", check_command, check_from},
    {"repair", repair_command, repair_from},
    {"run", run_command, run_from},
    {"checkpoint", checkpoint_command, checkpoint_from},
};
// Adding an alternative to BigCommand without a row here, or a row without an alternative, stops
// the build.
static_assert(std::size(kBigSubcommands) == std::variant_size_v<BigCommand>);

}  // namespace

Command build_big_command(Command big) {
  for (const BigSubcommand& subcommand : kBigSubcommands) {
    Command built = subcommand.define();
    // Matches carry the defined name while the conversion searches by the table's name; if the two
    // differed, a subcommand would parse and then be rejected as unrecognized.
    if (built.name != subcommand.name) fault("big subcommand defined under another name: " + built.name);
    big.subcommands.push_back(std::move(built));
  }
  return big;
}

std::expected<BigCommand, CliConversionError> big_command_from_arg_matches(platform::ArgMatches& matches) {
  auto chosen = matches.take_subcommand();
  if (!chosen) return std::unexpected(missing_subcommand());
  // Both names refer into `chosen`, which therefore has to outlive the conversion.
  auto& [name, sub_matches] = *chosen;
  for (const BigSubcommand& subcommand : kBigSubcommands) {
    if (subcommand.name == name) return subcommand.convert(sub_matches);
  }
  return std::unexpected(unrecognized_subcommand(name));
}

}  // namespace tarvix::cli::big
