/*
 * Runs lists of command-line words through the real parser and the conversion to typed structs,
 * then compares the resulting `big` command, the refusal text or the rendered help with what users
 * should see. Tests of accepted input go through `converted`, which unwraps the nested variants,
 * and tests of refused input mostly go through `refusal`, which keeps one line of the error. Both
 * rest on `convert`. The last two tests bypass the parser: they fill `ArgMatches` by hand or call
 * single value parsers, reaching states and edge values one at a time.
 */
#include "cli/big/big_tree.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cli/cli_conversion.hpp"
#include "cli/cli_definition.hpp"
#include "tests/support/converted_cli.hpp"

namespace tarvix::cli::big {
namespace big_tree_test {
namespace {

using platform::ArgMatches;

// The words start after the program name, so the first one is `big`. The result holds either the
// whole `Cli` or the full, possibly multi-line, error text.
std::expected<Cli, std::string> convert(std::vector<std::string> words) { return ::tarvix::testing::convert_words(std::move(words)); }

// Failures are recorded with EXPECT because ASSERT needs a function returning void. The caller
// then receives a default-constructed `Variant` and carries on, so a command struct used here must
// be default constructible.
template <typename Variant>
Variant converted(std::vector<std::string> words) {
  // `words` is copied rather than moved, because the failure message below still prints it.
  auto cli = convert(words);
  EXPECT_TRUE(cli) << (cli ? "" : cli.error());
  // Guards the `std::get` that follows, which would throw if another top-level command were held.
  if (!cli || !std::holds_alternative<Big>(cli->command)) return {};
  // The reference points into `cli`, so the chosen alternative is copied out before `cli` goes out
  // of scope.
  const BigCommand& command = std::get<Big>(cli->command).command;
  EXPECT_TRUE(std::holds_alternative<Variant>(command)) << ::testing::PrintToString(words);
  return std::holds_alternative<Variant>(command) ? std::get<Variant>(command) : Variant{};
}

// The first line of the parser's refusal.
std::string refusal(std::vector<std::string> words) {
  auto cli = convert(words);
  EXPECT_FALSE(cli) << ::testing::PrintToString(words);
  // Reading `error()` from a result that holds a value is undefined, so unexpected acceptance
  // returns an empty string, which matches no expected line.
  if (cli) return {};
  // Without a newline `find` gives `npos`, and `substr` then keeps the whole text.
  return cli.error().substr(0, cli.error().find('\n'));
}

TEST(BigTree, InitTakesItsDefaultsAndTypedValues) {
  const Init plain = converted<Init>({"big", "init", "out", "--phenotype", "size"});
  EXPECT_EQ(plain.project, Path("out"));
  EXPECT_EQ(plain.phenotype, "size");
  EXPECT_EQ(plain.profile, AnalysisProfile::quorvane_compatible_v1);
  // An omitted policy stays absent, whereas an omitted profile is filled with its default. The
  // conversion thus keeps "not given" apart from a chosen policy.
  EXPECT_EQ(plain.coordinate_policy, std::nullopt);

  // The project comes last here and first above: its position among the options does not matter.
  const Init scientific = converted<Init>({"big", "init", "--phenotype", "size", "--profile", "scientific-v2", "out"});
  EXPECT_EQ(scientific.profile, AnalysisProfile::scientific_v2);
  EXPECT_EQ(scientific.coordinate_policy, std::nullopt);

  EXPECT_EQ(converted<Init>({"big", "init", "o", "--phenotype=s", "--coordinate-policy", "per-plate"}).coordinate_policy,
            CoordinatePolicy::per_plate);
  // An empty phenotype is accepted in both the `=` and the separate-word form, unlike an empty
  // project, which `InitRefusals` expects to be refused.
  EXPECT_EQ(converted<Init>({"big", "init", "o", "--phenotype="}).phenotype, "");
  EXPECT_EQ(converted<Init>({"big", "init", "o", "--phenotype", ""}).phenotype, "");
}

TEST(BigTree, InitRefusals) {
  // Value names must match exactly, so an underscore for a hyphen or a capital letter is refused.
  // Repeating an option is refused even with the same value. In the `--phenotype --force` case the
  // second word is read as an option, which leaves the phenotype without a value. The byte 0xff
  // can never occur in UTF-8.
  const struct {
    std::vector<std::string> words;
    std::string first_line;
  } cases[] = {
      {{"big", "init", "o", "--phenotype", "s", "--coordinate-policy", "per_plate"},
       "error: invalid value 'per_plate' for '--coordinate-policy <COORDINATE_POLICY>'"},
      {{"big", "init", "o", "--phenotype", "s", "--profile", "Scientific-v1"},
       "error: invalid value 'Scientific-v1' for '--profile <PROFILE>'"},
      {{"big", "init", "", "--phenotype", "s"}, "error: a value is required for '<PROJECT>' but none was supplied"},
      {{"big", "init", "o", "--phenotype", "s", "--profile", "scientific-v1", "--profile", "scientific-v1"},
       "error: the argument '--profile <PROFILE>' cannot be used multiple times"},
      {{"big", "init", "o"}, "error: the following required arguments were not provided:"},
      {{"big", "init", "o", "--phenotype", "--force"}, "error: a value is required for '--phenotype <NAME>' but none was supplied"},
      {{"big", "init", "o", "--phenotype", "\xff"}, "error: invalid UTF-8 was detected in one or more arguments"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.words), c.first_line) << ::testing::PrintToString(c.words);

  // The first line is the same whichever argument is missing, so the full text is searched to show
  // that both are listed, the positional one first.
  const auto both_missing = convert({"big", "init"});
  ASSERT_FALSE(both_missing);
  EXPECT_NE(both_missing.error().find("not provided:\n  <PROJECT>\n  --phenotype <NAME>\n"), std::string::npos)
      << both_missing.error();
}

TEST(BigTree, InspectionCommandsTakeTheirFlagsAnywhere) {
  const Status plain = converted<Status>({"big", "status", "P"});
  EXPECT_EQ(plain.project, Path("P"));
  EXPECT_FALSE(plain.watch);
  EXPECT_FALSE(plain.json);
  // One flag stands before the project and one after it, and neither takes `P` as its value.
  const Status both = converted<Status>({"big", "status", "--json", "P", "--watch"});
  EXPECT_TRUE(both.watch);
  EXPECT_TRUE(both.json);

  const Events follow = converted<Events>({"big", "events", "P", "--follow"});
  EXPECT_TRUE(follow.follow);
  EXPECT_FALSE(follow.jsonl);
  EXPECT_TRUE(converted<Events>({"big", "events", "--jsonl", "P"}).jsonl);
  EXPECT_EQ(converted<Next>({"big", "next", "P"}).project, Path("P"));

  const Check shallow = converted<Check>({"big", "check", "P"});
  EXPECT_EQ(shallow.project, Path("P"));
  EXPECT_FALSE(shallow.deep);
  EXPECT_TRUE(converted<Check>({"big", "check", "--deep", "P"}).deep);
  EXPECT_TRUE(converted<Check>({"big", "check", "P", "--deep"}).deep);
  // The path is kept as typed; whether it exists is for the command to find out.
  EXPECT_EQ(converted<Repair>({"big", "repair", "no/such/project"}).project, Path("no/such/project"));

  // The global options are accepted at any depth and travel beside the command.
  const auto global = convert({"big", "status", "P", "--output-format", "jsonl", "--force"});
  // ASSERT ends the test here, since the lines below dereference the result.
  ASSERT_TRUE(global) << global.error();
  EXPECT_EQ(global->output_format, OutputFormat::Jsonl);
  EXPECT_TRUE(global->force);
  // The global `--output-format jsonl` does not switch on the subcommand's own `json` flag; the
  // two are stored separately.
  EXPECT_FALSE(std::get<Status>(std::get<Big>(global->command).command).json);
}

TEST(BigTree, UsageErrorsOfTheInspectionCommands) {
  // Flags belong to their own subcommand: `--json` is refused by `events` although it is a prefix
  // of `--jsonl`, so long names are not completed from a shortened form. A switch takes no value,
  // not even `true`, and a global option such as `--force` does not stand in for the missing
  // subcommand.
  const struct {
    std::vector<std::string> words;
    std::string first_line;
  } cases[] = {
      {{"big", "next"}, "error: the following required arguments were not provided:"},
      {{"big", "events", "P", "--json"}, "error: unexpected argument '--json' found"},
      {{"big", "status", "P", "--jsonl"}, "error: unexpected argument '--jsonl' found"},
      {{"big", "next", "P", "--watch"}, "error: unexpected argument '--watch' found"},
      {{"big", "check"}, "error: the following required arguments were not provided:"},
      {{"big", "repair"}, "error: the following required arguments were not provided:"},
      {{"big", "repair", "P", "--deep"}, "error: unexpected argument '--deep' found"},
      {{"big", "status", "P", "--watch", "--watch"}, "error: the argument '--watch' cannot be used multiple times"},
      {{"big", "status", "P", "--watch=true"}, "error: unexpected value 'true' for '--watch' found; no more were expected"},
      {{"big", "stauts", "P"}, "error: unrecognized subcommand 'stauts'"},
      {{"big", "--force"}, "error: 'tarvix big' requires a subcommand but one was not provided"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.words), c.first_line) << ::testing::PrintToString(c.words);
  // The suggestion stands outside the line that `refusal` keeps, so the whole error is searched.
  EXPECT_NE(convert({"big", "stauts", "P"}).error().find("tip: a similar subcommand exists: 'status'"),
            std::string::npos);
}

TEST(BigTree, HelpListsTheSubcommandsInTreeOrder) {
  // The path selects which node of the command tree is rendered; `{"big"}` gives the group's own
  // page.
  const std::string help = platform::render_help(build_cli_command(), std::vector<std::string>{"big"});
  EXPECT_TRUE(help.starts_with("Guided, resumable Quorvane Big workflow\n\nUsage: tarvix big [OPTIONS] <COMMAND>\n"))
      << help;
  // This is one contiguous string, so wording, order and padding must all match. The descriptions
  // start at a column set by the longest name: two spaces, the 16 characters of
  // `import-gene-maps`, then two more. A longer subcommand name would shift every row. The text
  // stops after `help`, leaving that row's description open.
  EXPECT_NE(help.find("Commands:\n"
                      "  profile           View or customize project calculation fixes\n"
                      "  export            Generate disposable CSV/TSV exports from current project records\n"
                      "  init              Create a resumable Tarvix Big project\n"
                      "  prepare           Validate a manifest or discover plate files\n"
                      "  normalize         Import, normalize, and generate compact QC summaries\n"
                      "  import-gene-maps  Convert an existing plate-information table into inputs/gene-map.json\n"
                      "  import-clusters   Validate and import gene-to-cluster assignments into inputs/clusters.json\n"
                      "  thresholds        Review QC and approve an immutable exclusion plan\n"
                      "  score             Score original and curated branches and build gene profiles\n"
                      "  compare           Compare original and curated gene profiles\n"
                      "  plot-data         Export the bounded data used by a desktop analytical figure as JSON or CSV\n"
                      "  status            Report authoritative project state and optionally watch revision changes\n"
                      "  events            Read or follow the project-local transient operation event stream\n"
                      "  next              Print the exact next command\n"
                      "  check             Validate project configuration, lineage, and hashes\n"
                      "  repair            Recover abandoned transient work and deeply validate the last committed project state\n"
                      "  run               Run all currently possible stages without making human decisions\n"
                      "  checkpoint        Compare Tarvix audit checkpoints with sealed Quorvane fixtures\n"
                      "  help              "),
            std::string::npos)
      << help;
  const std::string init = platform::render_help(build_cli_command(), std::vector<std::string>{"big", "init"});
  // The required `--phenotype` is spelled out in the usage line, apart from the optional ones
  // gathered under `[OPTIONS]`.
  EXPECT_NE(init.find("Usage: tarvix big init [OPTIONS] --phenotype <NAME> <PROJECT>\n"), std::string::npos) << init;
  EXPECT_NE(init.find("[default: quorvane-compatible-v1] [possible values: quorvane-compatible-v1, scientific-v1, "
                      "scientific-v2]"),
            std::string::npos)
      << init;

  // Built twice in one process, the tree is the same.
  for (const char* name : {"profile", "init", "normalize", "score", "status", "events", "next"}) {
    const std::vector<std::string> path{"big", name};
    // Each side builds a fresh tree, so state left behind by an earlier build would show up as a
    // difference.
    EXPECT_EQ(platform::render_help(build_cli_command(), path), platform::render_help(build_cli_command(), path));
  }
}

TEST(BigConversion, FailsWithTheThreeConversionMessages) {
  ArgMatches none;
  EXPECT_EQ(big_command_from_arg_matches(none).error().message, "a subcommand is required but one was not provided");

  ArgMatches unknown;
  // Subcommand names are matched with their case, so `Status` is not taken for `status`.
  unknown.set_subcommand("Status", ArgMatches{});
  EXPECT_EQ(big_command_from_arg_matches(unknown).error().message, "the subcommand 'Status' wasn't recognized");

  ArgMatches without_project;
  ArgMatches status;
  // Both flags are supplied, even though false, so that the project is the one thing missing.
  status.add_value("watch", false);
  status.add_value("json", false);
  without_project.set_subcommand("status", std::move(status));
  EXPECT_EQ(big_command_from_arg_matches(without_project).error().message,
            "the following required argument was not provided: project");

  ArgMatches without_flag;
  ArgMatches events;
  events.add_value("project", Path("P"));
  // `jsonl` is left out on purpose: a flag with no stored value is an error, not a silent false.
  events.add_value("follow", true);
  without_flag.set_subcommand("events", std::move(events));
  EXPECT_EQ(big_command_from_arg_matches(without_flag).error().message,
            "the following required argument was not provided: jsonl");
}

// The value kinds later subcommands read: reals, "true"/"false" words and the 0-255 percent.
TEST(BigValueKinds, ParseTheirGrammarsExactly) {
  const auto real = platform::real_values();
  // `any_cast` needs the exact stored type, so these lines also pin that the parser yields a
  // `double`.
  EXPECT_EQ(std::any_cast<double>(*real.parse("1e2")), 100.0);
  EXPECT_EQ(std::any_cast<double>(*real.parse("-1")), -1.0);
  EXPECT_EQ(std::any_cast<double>(*real.parse(".5")), 0.5);
  EXPECT_EQ(std::any_cast<double>(*real.parse("INF")), std::numeric_limits<double>::infinity());
  // NaN compares unequal to itself, so an equality check could not pass.
  EXPECT_TRUE(std::isnan(std::any_cast<double>(*real.parse("nan"))));
  // The whole word must be a decimal number. C's `strtod` would take the leading space, the
  // hexadecimal form and `nan(1)`, and would stop quietly before the percent sign or the comma.
  for (const char* refused : {"80%", "", " 5", "0x10", "1,5", "e3", "nan(1)"}) {
    EXPECT_FALSE(real.parse(refused)) << refused;
  }
  EXPECT_EQ(real.parse("").error().kind, platform::ValueRefusal::Kind::Invalid);
  EXPECT_EQ(real.parse("").error().reason, "cannot parse float from empty string");

  const auto words = platform::bool_word_values();
  EXPECT_EQ(std::any_cast<bool>(*words.parse("true")), true);
  EXPECT_EQ(std::any_cast<bool>(*words.parse("false")), false);
  for (const char* refused : {"True", "1", "yes", "FALSE", ""}) {
    ASSERT_FALSE(words.parse(refused)) << refused;
    EXPECT_EQ(words.parse(refused).error().kind, platform::ValueRefusal::Kind::Invalid) << refused;
  }
  EXPECT_EQ(words.possible_values(), (std::vector<std::string>{"true", "false"}));

  // A plus sign and leading zeros are allowed. 256 is one past the range and is reported as too
  // large, while `-1` fails on its sign as an invalid digit rather than as out of range.
  const auto percent = platform::u8_values();
  EXPECT_EQ(std::any_cast<std::uint8_t>(*percent.parse("255")), 255);
  EXPECT_EQ(std::any_cast<std::uint8_t>(*percent.parse("+007")), 7);
  EXPECT_EQ(percent.parse("256").error().reason, "number too large to fit in target type");
  EXPECT_EQ(percent.parse("-1").error().reason, "invalid digit found in string");
  EXPECT_FALSE(percent.parse("1.0"));

  ArgMatches typed;
  // The value 101 passes, so at this level the bound is that of the 8-bit type, not 100.
  typed.add_value("minimum_z_coverage_percent", std::uint8_t{101});
  typed.add_value("percent_normal_min", 80.5);
  EXPECT_EQ(take_typed_argument<std::uint8_t>(typed, "minimum_z_coverage_percent"), std::uint8_t{101});
  EXPECT_EQ(take_real_argument(typed, "percent_normal_min"), 80.5);
  // Taking an argument removes it, so a second take of the same name finds nothing.
  EXPECT_EQ(take_real_argument(typed, "percent_normal_min"), std::nullopt);
}

}  // namespace
}  // namespace big_tree_test
}  // namespace tarvix::cli::big
