/*
 * Builds the tree of commands and arguments that the parser works from and that usage errors are
 * formatted against. Small helpers produce the repeated argument shapes, one function per
 * subcommand puts them together, and the root collects the results after its own global options.
 * Each call returns a fresh tree by value, and no state is shared apart from constant help text.
 * The argument ids are the link to the conversion step, which takes the parsed values out by the
 * same ids.
 */
#include "cli/cli_definition.hpp"

#include <utility>

#include "cli/big/big_tree.hpp"
#include "cli/arguments/cli_values.hpp"

namespace tarvix::cli {

using platform::Argument;
using platform::ArgumentForm;
using platform::Command;
using platform::path_values;

namespace {

// Shared by the subcommands whose normal output is a native cache; score has its own wording
// because its default output is CSV.
constexpr const char* kNativeExportHelp = "Permit slow JSON export instead of the native .tarvix cache";

// Sets neither a form nor a long flag, so it relies on the default form of Argument being
// positional. Such arguments are filled in the order they are listed, which makes their order in a
// command part of its interface.
Argument positional_path(const char* id, const char* value_name, const char* help) {
  return {.id = id, .value_name = value_name, .parser = path_values(), .required = true, .help = help};
}

// No parser is set, since a flag takes no value from the user; the value name is still passed
// along.
Argument flag(const char* id, const char* long_flag, const char* value_name, const char* help = "") {
  return {.id = id, .form = ArgumentForm::Flag, .long_flag = long_flag, .value_name = value_name, .help = help};
}

// Neither required nor given a default, so the conversion can tell that no configuration was
// named.
Argument optional_config() {
  return {.id = "config", .form = ArgumentForm::Option, .long_flag = "config", .value_name = "CONFIG", .parser = path_values()};
}

// The id doubles as the long flag, so "decision" becomes --decision. It therefore suits only ids
// without an underscore: a name like coordinate_policy needs a separate, hyphenated flag.
Argument required_path_option(const char* id, const char* value_name, const char* help) {
  return {.id = id, .form = ArgumentForm::Option, .long_flag = id, .value_name = value_name, .parser = path_values(),
          .required = true, .help = help};
}

Command inspect_command() {
  return {.name = "inspect",
          .about = "Inspect stage, profile, dimensions, and provenance of a native dataset cache",
          .arguments = {positional_path("input", "DATASET.tarvix", "Native imported or normalized Tarvix cache")}};
}

// The phenotype is written out in full because it is text, while the positional helper parses
// paths. It stands between manifest and output, and moving it would change what users have to
// type. The coordinate policy has a default and so yields a value when not given; the thread count
// has none and may be absent.
Command import_command() {
  return {.name = "import",
          .about = "Import a canonical plate manifest into an imported-stage dataset",
          .arguments = {
              positional_path("manifest", "MANIFEST", "CSV or TSV with path and plate identity columns"),
              {.id = "phenotype", .value_name = "PHENOTYPE", .parser = platform::text_values(), .required = true,
               .help = "Measurement column to select from each plate file"},
              positional_path("output", "OUTPUT", "Imported .tarvix cache, or .json with --export-json"),
              flag("export_json", "export-json", "EXPORT_JSON", kNativeExportHelp),
              {.id = "coordinate_policy", .form = ArgumentForm::Option, .long_flag = "coordinate-policy",
               .value_name = "COORDINATE_POLICY", .parser = coordinate_policy_values(), .default_value = "intersection"},
              flag("lenient", "lenient", "LENIENT"),
              {.id = "threads", .form = ArgumentForm::Option, .long_flag = "threads", .value_name = "THREADS",
               .parser = platform::count_values()},
          }};
}

// Uses the same four ids as score_command, because one template in the conversion reads both
// commands; renaming an id in only one of them would break that command's conversion.
Command normalize_command() {
  return {.name = "normalize",
          .about = "Normalize an imported-stage dataset exactly once",
          .arguments = {
              positional_path("input", "IMPORTED", "Imported-stage .tarvix cache or tagged JSON"),
              positional_path("output", "OUTPUT", "Normalized .tarvix cache, or .json with --export-json"),
              flag("export_json", "export-json", "EXPORT_JSON", kNativeExportHelp),
              optional_config(),
          }};
}

// Offers neither export_json nor config, and qc_from asks for neither: the result is a JSON
// summary in any case.
Command qc_command() {
  return {.name = "qc",
          .about = "Calculate compact QC from a normalized-stage dataset",
          .arguments = {
              positional_path("input", "NORMALIZED", "Normalized-stage .tarvix cache or tagged JSON"),
              positional_path("output", "OUTPUT.json", "Compact QC summary JSON"),
              flag("include_observations", "include-observations", "INCLUDE_OBSERVATIONS"),
          }};
}

// Only input, plan and output depend on position; the three options listed between them are found
// by their flags. Naming the decision, normalized and QC files by flag keeps six similar paths
// from being mixed up by order alone.
Command curate_command() {
  return {.name = "curate",
          .about = "Validate an exclusion plan against imported, normalized, and QC lineage, then renormalize",
          .arguments = {
              positional_path("input", "IMPORTED", "Exact imported artifact named by the plan"),
              positional_path("plan", "PLAN", "TOML or JSON exclusion plan"),
              required_path_option("decision", "DECISION", "Typed threshold-decision TOML or JSON named by the plan"),
              required_path_option("normalized", "NORMALIZED", "Original normalized artifact used to create the QC decision"),
              required_path_option("qc", "QC", "QC artifact used to create the exclusion plan"),
              positional_path("output", "OUTPUT", ""),
              flag("export_json", "export-json", "EXPORT_JSON", kNativeExportHelp),
              optional_config(),
          }};
}

// Keeps the flag id export_json although its meaning differs slightly here: it switches from CSV
// to JSON, not from a native cache to JSON.
Command score_command() {
  return {.name = "score",
          .about = "Calculate coordinate S-scores from normalized-stage data",
          .arguments = {
              positional_path("input", "NORMALIZED", "Normalized-stage .tarvix cache or tagged JSON"),
              positional_path("output", "OUTPUT", "Score CSV, or JSON with --export-json"),
              flag("export_json", "export-json", "EXPORT_JSON", "Permit slow JSON export instead of the default CSV"),
              optional_config(),
          }};
}

// All four paths are positional and required, including the configuration, so the command line
// must give them in exactly this order.
Command small_command() {
  return {.name = "small",
          .arguments = {
              positional_path("input", "NORMALIZED", "Normalized-stage dataset"),
              positional_path("gene_map", "GENE_MAP", "Coordinate-to-gene CSV"),
              positional_path("config", "CONFIG", "TOML or JSON small-screen configuration"),
              positional_path("output", "OUTPUT.json", "Analysis result JSON"),
          }};
}

// Shares the ids input, output and config with profile_command, and a single template converts
// both, so the two argument lists have to keep the same ids.
Command interaction_command() {
  return {.name = "interaction",
          .arguments = {
              positional_path("input", "INPUT.json", "Interaction replicate rows"),
              positional_path("output", "OUTPUT.json", "Interaction analysis result"),
              optional_config(),
          }};
}

// The input file carries the cluster assignments together with the gene profiles, so no second
// input path is declared.
Command profile_command() {
  return {.name = "profile",
          .arguments = {
              positional_path("input", "INPUT.json", "Gene profiles plus cluster assignments"),
              positional_path("output", "OUTPUT.json", "Pair, ROC, and AUC result"),
              optional_config(),
          }};
}

// The only argument is the configuration, here required and positional, although its id is the
// same as that of the optional --config elsewhere.
Command pipeline_command() {
  return {.name = "pipeline",
          .about = "Run the flat import \u2192 normalize \u2192 score expert pipeline",
          .arguments = {positional_path("config", "CONFIG", "TOML or JSON pipeline configuration")}};
}

// The guided-workflow tree adds its subcommands before `big` gets its about text.
Command big_command() {
  Command big = big::build_big_command({.name = "big", .subcommand_required = true, .help_when_empty = true});
  big.about = "Guided, resumable Quorvane Big workflow";
  return big;
}

}  // namespace

// Appends to the root it is given and returns it. The guided workflow goes first and the others
// follow in the order of the Commands alternatives.
Command build_top_level_subcommands(Command root) {
  root.subcommands.push_back(big_command());
  // The builders share one signature, so they can be called through a function pointer. A new
  // subcommand needs an entry here and a row in the conversion table; without the row it would
  // parse and then be rejected as unrecognized.
  for (Command (*build)() : {inspect_command, import_command, normalize_command, qc_command, curate_command,
                             score_command, small_command, interaction_command, profile_command, pipeline_command}) {
    root.subcommands.push_back(build());
  }
  return root;
}

Command build_cli_command() {
  Command root{.name = "tarvix"};
  // The default supplies a value when the option is not given, which the conversion needs because
  // it treats output_format as required. Both root options are marked global, and
  // cli_from_arg_matches takes them from the root's matches.
  root.arguments.push_back({.id = "output_format", .form = ArgumentForm::Option, .long_flag = "output-format",
                            .value_name = "OUTPUT_FORMAT", .parser = output_format_values(), .default_value = "human",
                            .global = true});
  root.arguments.push_back({.id = "force", .form = ArgumentForm::Flag, .long_flag = "force", .value_name = "FORCE",
                            .global = true});
  // The root is moved in and assigned back, so the two options above are kept and the settings
  // below apply to the same command.
  root = build_top_level_subcommands(std::move(root));
  root.subcommand_required = true;
  root.help_when_empty = true;
  root.version = "0.1.0";
  root.about = "Deterministic chemical-genomics analysis";
  return root;
}

}  // namespace tarvix::cli
