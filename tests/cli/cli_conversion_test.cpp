/*
 * Checks how the words of a command line become a typed Cli value, or the error text shown
 * instead, without starting the program. Most tests send words through convert, and converted goes
 * one step further and takes the expected command out of the variant. The rest go around the
 * parser: hand-built ArgMatches reach the conversion errors, the command definition is rendered as
 * help, and the parsers of the enumerated values are called directly. Help and error texts are
 * mostly compared in full, so a reworded message or a new option has to be changed here too. The
 * tests share no state and can run in any order.
 */
#include "cli/cli_conversion.hpp"

#include <gtest/gtest.h>

#include "cli/arguments/cli_values.hpp"
#include "cli/cli_definition.hpp"
#include "tests/support/converted_cli.hpp"

namespace tarvix::cli {
namespace cli_conversion_test {
namespace {

using platform::ParseStop;

// The words begin after the program name. A refusal comes back as the complete message, including
// its usage and closing lines where it has them.
std::expected<Cli, std::string> convert(std::vector<std::string> words) { return ::tarvix::testing::convert_words(std::move(words)); }

// Records a failure and returns a default-constructed Command when the line is refused or holds
// another command, so the caller's later checks run on empty fields instead of throwing on the
// variant. Command must therefore be default-constructible.
template <typename Command>
Command converted(std::vector<std::string> words) {
  // Passes a copy, because the words are printed again if the check below fails.
  auto cli = convert(words);
  EXPECT_TRUE(cli) << (cli ? "" : cli.error());
  if (!cli) return {};
  EXPECT_TRUE(std::holds_alternative<Command>(cli->command)) << ::testing::PrintToString(words);
  return std::holds_alternative<Command>(cli->command) ? std::get<Command>(cli->command) : Command{};
}

TEST(CliConversion, ImportTakesItsDefaultsAndTypedValues) {
  const auto plain = converted<Import>({"import", "m.csv", "OD600", "out.tarvix"});
  EXPECT_EQ(plain.manifest, Path("m.csv"));
  EXPECT_EQ(plain.phenotype, "OD600");
  EXPECT_EQ(plain.output, Path("out.tarvix"));
  EXPECT_FALSE(plain.export_json);
  EXPECT_EQ(plain.coordinate_policy, CoordinatePolicy::intersection);
  EXPECT_FALSE(plain.lenient);
  // An absent option stays nullopt and is not turned into a number, so it can be told apart from
  // the explicit 0 at the end of this test.
  EXPECT_EQ(plain.threads, std::nullopt);

  // Options stand between the positionals here, which must still fill up in order: m.csv, then the
  // empty word, then out.json. The empty word counts as a given phenotype, and the number may
  // carry a plus sign.
  const auto full = converted<Import>({"import", "--threads", "+4", "m.csv", "--coordinate-policy=union-missing", "",
                                       "--lenient", "out.json", "--export-json"});
  EXPECT_EQ(full.phenotype, "");
  EXPECT_TRUE(full.export_json);
  EXPECT_EQ(full.coordinate_policy, CoordinatePolicy::union_missing);
  EXPECT_TRUE(full.lenient);
  EXPECT_EQ(full.threads, 4u);
  EXPECT_EQ(converted<Import>({"import", "m", "p", "o", "--threads=0"}).threads, 0u);
}

TEST(CliConversion, EveryFlatCommandCarriesItsPathsInOrder) {
  const auto curate = converted<Curate>({"curate", "--qc", "q.json", "imp.tarvix", "--decision=d.toml", "plan.toml",
                                         "--normalized", "n.tarvix", "out.tarvix", "--config", "c.toml"});
  // Comparing all paths as one list shows at once when two fields of the same type are swapped. On
  // the line above, the options are scattered and not in the order of the fields, so each path
  // must be found by its option name or by its place among the positionals.
  EXPECT_EQ(std::vector<Path>({curate.input, curate.plan, curate.decision, curate.normalized, curate.qc, curate.output}),
            std::vector<Path>({"imp.tarvix", "plan.toml", "d.toml", "n.tarvix", "q.json", "out.tarvix"}));
  EXPECT_EQ(curate.config, Path("c.toml"));
  EXPECT_FALSE(curate.export_json);

  const auto small = converted<Small>({"small", "n.tarvix", "genes.csv", "s.toml", "out.json"});
  EXPECT_EQ(std::vector<Path>({small.input, small.gene_map, small.config, small.output}),
            std::vector<Path>({"n.tarvix", "genes.csv", "s.toml", "out.json"}));

  EXPECT_EQ(converted<Inspect>({"inspect", "d.tarvix"}).input, Path("d.tarvix"));
  EXPECT_EQ(converted<Pipeline>({"pipeline", "run.toml"}).config, Path("run.toml"));
  const auto qc = converted<Qc>({"qc", "--include-observations", "n.tarvix", "out.json"});
  EXPECT_TRUE(qc.include_observations);
  EXPECT_EQ(qc.output, Path("out.json"));

  const auto normalize = converted<Normalize>({"normalize", "i.tarvix", "o.tarvix"});
  // A config left out is nullopt rather than an empty path, and the command is still accepted.
  EXPECT_EQ(normalize.config, std::nullopt);
  const auto score = converted<Score>({"score", "--config", "s.toml", "--export-json", "n.tarvix", "s.json"});
  EXPECT_EQ(score.config, Path("s.toml"));
  EXPECT_TRUE(score.export_json);
  EXPECT_EQ(converted<Interaction>({"interaction", "i.json", "o.json"}).config, std::nullopt);
  EXPECT_EQ(converted<Profile>({"profile", "i.json", "o.json", "--config=p.json"}).config, Path("p.json"));
}

TEST(CliConversion, GlobalOptionsReachTheRootFromAnywhereOnTheLine) {
  // The same options appear before the subcommand, between its positionals and after them, and
  // must land in the root Cli each time. The first case gives neither and so pins the defaults,
  // Human and no force.
  const struct {
    std::vector<std::string> words;
    OutputFormat format;
    bool force;
  } cases[] = {
      {{"normalize", "i", "o"}, OutputFormat::Human, false},
      {{"--force", "normalize", "i", "o"}, OutputFormat::Human, true},
      {{"normalize", "i", "--force", "o", "--export-json"}, OutputFormat::Human, true},
      {{"--output-format", "jsonl", "qc", "i", "o"}, OutputFormat::Jsonl, false},
      {{"qc", "i", "o", "--output-format=jsonl", "--force"}, OutputFormat::Jsonl, true},
      {{"pipeline", "--force", "run.toml"}, OutputFormat::Human, true},
  };
  for (const auto& c : cases) {
    auto cli = convert(c.words);
    // An ASSERT, because the checks below dereference the result.
    ASSERT_TRUE(cli) << cli.error();
    EXPECT_EQ(cli->output_format, c.format) << ::testing::PrintToString(c.words);
    EXPECT_EQ(cli->force, c.force) << ::testing::PrintToString(c.words);
  }
}

TEST(CliConversion, CommandLinesTheDefinitionRefuses) {
  // Each refusal ends with this line, whether or not a usage line comes before it.
  const std::string pointer = "\nFor more information, try '--help'.\n";
  // Bad or missing option values are reported without a usage line; the other errors carry one,
  // naming the subcommand once it is known and the root otherwise. A missing argument is listed
  // alone, while the usage shows the required ones together: curate lacks only --qc, yet its usage
  // also names --decision and --normalized. An empty --threads= reaches the number parser and is
  // an invalid value, but an empty --coordinate-policy counts as no value. A tip needs a close
  // match: union_missing gets one, inter does not. --version is known to the root only, so import
  // refuses it.
  const struct {
    std::vector<std::string> words;
    std::string text;
  } cases[] = {
      {{"curate", "i", "p", "o", "--decision", "d", "--normalized", "n"},
       "error: the following required arguments were not provided:\n  --qc <QC>\n\nUsage: tarvix curate [OPTIONS] "
       "--decision <DECISION> --normalized <NORMALIZED> --qc <QC> <IMPORTED> <PLAN> <OUTPUT>\n" + pointer},
      {{"qc", "n.tarvix"},
       "error: the following required arguments were not provided:\n  <OUTPUT.json>\n\n"
       "Usage: tarvix qc [OPTIONS] <NORMALIZED> <OUTPUT.json>\n" + pointer},
      {{"small", "n", "g", "c"},
       "error: the following required arguments were not provided:\n  <OUTPUT.json>\n\n"
       "Usage: tarvix small [OPTIONS] <NORMALIZED> <GENE_MAP> <CONFIG> <OUTPUT.json>\n" + pointer},
      {{"pipeline"},
       "error: the following required arguments were not provided:\n  <CONFIG>\n\nUsage: tarvix pipeline [OPTIONS] <CONFIG>\n" +
           pointer},
      {{"inspect", "a", "b"}, "error: unexpected argument 'b' found\n\nUsage: tarvix inspect [OPTIONS] <DATASET.tarvix>\n" + pointer},
      {{"interaction", "i", "o", "c"},
       "error: unexpected argument 'c' found\n\nUsage: tarvix interaction [OPTIONS] <INPUT.json> <OUTPUT.json>\n" + pointer},
      {{"import", "m", "p", "o", "--threads", "four"},
       "error: invalid value 'four' for '--threads <THREADS>': invalid digit found in string\n" + pointer},
      {{"import", "m", "p", "o", "--threads="},
       "error: invalid value '' for '--threads <THREADS>': cannot parse integer from empty string\n" + pointer},
      {{"import", "m", "p", "o", "--coordinate-policy", "union_missing"},
       "error: invalid value 'union_missing' for '--coordinate-policy <COORDINATE_POLICY>'\n"
       "  [possible values: strict, union-missing, intersection, per-plate]\n\n"
       "  tip: a similar value exists: 'union-missing'\n" + pointer},
      {{"import", "m", "p", "o", "--coordinate-policy", "inter"},
       "error: invalid value 'inter' for '--coordinate-policy <COORDINATE_POLICY>'\n"
       "  [possible values: strict, union-missing, intersection, per-plate]\n" + pointer},
      {{"import", "m", "p", "o", "--coordinate-policy", ""},
       "error: a value is required for '--coordinate-policy <COORDINATE_POLICY>' but none was supplied\n"
       "  [possible values: strict, union-missing, intersection, per-plate]\n" + pointer},
      {{"--output-format", "xml", "qc", "i", "o"},
       "error: invalid value 'xml' for '--output-format <OUTPUT_FORMAT>'\n  [possible values: human, jsonl]\n" + pointer},
      {{"--output-format", "JSONL", "qc", "i", "o"},
       "error: invalid value 'JSONL' for '--output-format <OUTPUT_FORMAT>'\n  [possible values: human, jsonl]\n" + pointer},
      {{"import", "m", "p", "o", "--version"},
       "error: unexpected argument '--version' found\n\nUsage: tarvix import [OPTIONS] <MANIFEST> <PHENOTYPE> <OUTPUT>\n" + pointer},
      {{"import", "m", "p", "o", "--lenient=true"},
       "error: unexpected value 'true' for '--lenient' found; no more were expected\n\n"
       "Usage: tarvix import [OPTIONS] <MANIFEST> <PHENOTYPE> <OUTPUT>\n" + pointer},
      {{"nromalize"},
       "error: unrecognized subcommand 'nromalize'\n\n  tip: a similar subcommand exists: 'normalize'\n\n"
       "Usage: tarvix [OPTIONS] <COMMAND>\n" + pointer},
      {{"score", "n", "o", "--export-jsn"},
       "error: unexpected argument '--export-jsn' found\n\n  tip: a similar argument exists: '--export-json'\n\n"
       "Usage: tarvix score [OPTIONS] <NORMALIZED> <OUTPUT>\n" + pointer},
  };
  for (const auto& c : cases) {
    auto cli = convert(c.words);
    // Stops at a line that was accepted, since there would be no error to read below.
    ASSERT_FALSE(cli) << ::testing::PrintToString(c.words);
    // Compares the whole text, so blank lines, indents and the order of the parts count as well.
    EXPECT_EQ(cli.error(), c.text) << ::testing::PrintToString(c.words);
  }
}

TEST(CliConversion, ConversionFailuresAreUsageErrorsAgainstTheRoot) {
  // The parser would have filled in the default human for --output-format, so this error can only
  // be reached with matches built by hand.
  platform::ArgMatches no_globals;
  EXPECT_EQ(cli_from_arg_matches(std::move(no_globals)).error().message,
            "the following required argument was not provided: output_format");

  platform::ArgMatches no_subcommand;
  EXPECT_EQ(commands_from_arg_matches(no_subcommand).error().message, "a subcommand is required but one was not provided");

  platform::ArgMatches unknown;
  // No subcommand of this name is defined, so the parser would refuse the word before conversion
  // ever saw it.
  unknown.set_subcommand("export", {});
  EXPECT_EQ(commands_from_arg_matches(unknown).error().message, "the subcommand 'export' wasn't recognized");

  platform::ArgMatches small_matches;
  // Only input is set, so gene_map, config and output are all missing. The error names gene_map
  // alone: conversion stops at the first field it cannot fill.
  small_matches.add_value("input", Path("n"));
  platform::ArgMatches root;
  root.set_subcommand("small", std::move(small_matches));
  EXPECT_EQ(commands_from_arg_matches(root).error().message,
            "the following required argument was not provided: gene_map");

  // The failed field belongs to small, yet the usage line is that of the root, because the error
  // carries only a message and no subcommand. It ends like other usage errors, with code 2 and
  // nothing on standard output.
  const ParseStop stop = format_cli_parse_error({"the following required argument was not provided: gene_map"});
  EXPECT_EQ(stop.exit_code(), 2);
  EXPECT_FALSE(stop.prints_on_stdout());
  EXPECT_EQ(stop.text,
            "error: the following required argument was not provided: gene_map\n\n"
            "Usage: tarvix [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n");
}

TEST(CliDefinition, RootHelpListsTheSubcommandsInOrder) {
  // Without a path of subcommands the root is rendered. The texts start two spaces after the
  // longest name, interaction, so a longer name would shift each row. small, interaction and
  // profile have no about text, and their rows end right after the name with no trailing spaces.
  // The escaped bytes are the UTF-8 form of the arrow.
  EXPECT_EQ(platform::render_help(build_cli_command()),
            "Deterministic chemical-genomics analysis\n"
            "\n"
            "Usage: tarvix [OPTIONS] <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  big          Guided, resumable Quorvane Big workflow\n"
            "  inspect      Inspect stage, profile, dimensions, and provenance of a native dataset cache\n"
            "  import       Import a canonical plate manifest into an imported-stage dataset\n"
            "  normalize    Normalize an imported-stage dataset exactly once\n"
            "  qc           Calculate compact QC from a normalized-stage dataset\n"
            "  curate       Validate an exclusion plan against imported, normalized, and QC lineage, then renormalize\n"
            "  score        Calculate coordinate S-scores from normalized-stage data\n"
            "  small\n"
            "  interaction\n"
            "  profile\n"
            "  pipeline     Run the flat import \xE2\x86\x92 normalize \xE2\x86\x92 score expert pipeline\n"
            "  help         Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "      --output-format <OUTPUT_FORMAT>  [default: human] [possible values: human, jsonl]\n"
            "      --force\n"
            "  -h, --help                           Print help\n"
            "  -V, --version                        Print version\n");
}

TEST(CliDefinition, ImportHelpShowsDefaultsPossibleValuesAndTheGlobals) {
  // The second argument is the path from the root to the subcommand, one name per level. The
  // global options follow the command's own and come before -h, and there is no -V row, which
  // agrees with import refusing --version. The column is set by the longest option,
  // --coordinate-policy with its placeholder.
  EXPECT_EQ(platform::render_help(build_cli_command(), std::vector<std::string>{"import"}),
            "Import a canonical plate manifest into an imported-stage dataset\n"
            "\n"
            "Usage: tarvix import [OPTIONS] <MANIFEST> <PHENOTYPE> <OUTPUT>\n"
            "\n"
            "Arguments:\n"
            "  <MANIFEST>   CSV or TSV with path and plate identity columns\n"
            "  <PHENOTYPE>  Measurement column to select from each plate file\n"
            "  <OUTPUT>     Imported .tarvix cache, or .json with --export-json\n"
            "\n"
            "Options:\n"
            "      --export-json                            Permit slow JSON export instead of the native .tarvix cache\n"
            "      --coordinate-policy <COORDINATE_POLICY>  [default: intersection] [possible values: strict, "
            "union-missing, intersection, per-plate]\n"
            "      --lenient\n"
            "      --threads <THREADS>\n"
            "      --output-format <OUTPUT_FORMAT>          [default: human] [possible values: human, jsonl]\n"
            "      --force\n"
            "  -h, --help                                   Print help\n");
  // Commands without an about text begin their help with the usage.
  EXPECT_TRUE(platform::render_help(build_cli_command(), std::vector<std::string>{"profile"})
                  .starts_with("Usage: tarvix profile [OPTIONS] <INPUT.json> <OUTPUT.json>\n"));
}

// Ties the position of a word to the numeric value of its enumerator: union-missing is at index 1,
// so it must parse to the CoordinatePolicy with value 1. Reordering the enumerators or the words
// alone fails here. E has to be the exact type the parser stores, because any_cast throws on any
// other, including the underlying integer.
template <typename E>
void expect_words_in_ordinal_order(const platform::ValueParser& parser, std::vector<std::string> words) {
  // Compares the full list first, so a word that the parser offers but the test does not expect
  // fails too, although the loop below would never reach it.
  EXPECT_EQ(parser.possible_values(), words);
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(std::any_cast<E>(*parser.parse(words[i])), static_cast<E>(i)) << words[i];
  }
}

TEST(CliValues, EachEnumerationMapsItsWordsOrdinalForOrdinal) {
  // These lists are also the order in which help and error texts show the possible values.
  expect_words_in_ordinal_order<OutputFormat>(output_format_values(), {"human", "jsonl"});
  expect_words_in_ordinal_order<CoordinatePolicy>(coordinate_policy_values(),
                                                  {"strict", "union-missing", "intersection", "per-plate"});
  expect_words_in_ordinal_order<AnalysisProfile>(analysis_profile_values(),
                                                 {"quorvane-compatible-v1", "scientific-v1", "scientific-v2"});
  expect_words_in_ordinal_order<Branch>(branch_values(), {"original", "curated"});
  expect_words_in_ordinal_order<PlotKind>(plot_kind_values(),
                                          {"threshold-loss", "reproducibility-density", "cosine-density", "comparison"});
  expect_words_in_ordinal_order<PlotFormat>(plot_format_values(), {"json", "csv"});
  expect_words_in_ordinal_order<CompareMode>(compare_mode_values(), {"averaged", "non-averaged"});
  expect_words_in_ordinal_order<FilenamePreset>(filename_preset_values(), {"pao1-batch4", "quorvane-big"});
  // The shown next command writes a preset back as the word that reads it.
  const platform::ValueParser presets = filename_preset_values();
  // Goes through the words the parser itself offers, so a preset added later is covered by this
  // round trip without a change to the loop.
  for (const std::string& word : presets.possible_values())
    EXPECT_EQ(filename_preset_word(std::any_cast<FilenamePreset>(*presets.parse(word))), word);
  // The words are not the texts of files.
  EXPECT_FALSE(analysis_profile_values().parse("quorvane_compatible_v1"));
  // The underscore form is refused outright and not mapped to union-missing; on a command line the
  // user gets the tip with the hyphenated word.
  EXPECT_FALSE(coordinate_policy_values().parse("union_missing"));
  // The debug names are a third spelling, apart from the hyphenated words: scientific-v2 on the
  // command line is ScientificV2 here.
  EXPECT_EQ(core::debug_analysis_profile(AnalysisProfile::scientific_v2), "ScientificV2");
  EXPECT_EQ(core::debug_analysis_profile(AnalysisProfile::quorvane_compatible_v1), "QuorvaneCompatibleV1");
}

}  // namespace
}  // namespace cli_conversion_test
}  // namespace tarvix::cli
