/*
 * Runs the command-line parser against one sample command tree and compares typed values, error
 * texts and help texts exactly. The tree is built afresh for each parse, a program path is put
 * before the words, and the result is either matches or a stop that carries a kind, an exit code,
 * an output stream and a text. Accepted lines are checked by taking values out of the matches,
 * globals at the root and the rest from the subcommand's own matches. Rejected lines go through a
 * helper that checks the kind, exit code and stream before handing back the text. Other tests call
 * the value parsers and the help renderer directly.
 */
#include "platform/cli_parser.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

namespace tarvix::platform {
namespace cli_parser_test {
namespace {

// The order of the enumerators matters: `enumeration_values` receives only words, so a word's
// place in its list has to match the enumerator's value. "extra-slow" is third in the list and
// must come out as `ExtraSlow`, which is 2.
enum class Mode : std::uint8_t { Fast, Slow, ExtraSlow };
enum class Level : std::uint8_t { Low, High };

// A small tree with every feature the parser offers: globals, positionals, options, flags, defaults,
// enumerations, relations, repeatable options and a nested command that requires a subcommand.
Command sample_tree() {
  Command copy{.name = "copy", .about = "Copy one file"};
  // `source` and `target` name no form, which leaves them positional, and they are filled in the
  // order declared here: `copy a b` puts "a" in `source` and "b" in `target`. Swapping them would
  // change both the parse and the usage line. Value names are printed exactly as written, so
  // "TARGET.out" keeps its dot and lower case.
  copy.arguments = {
      {.id = "source", .value_name = "SOURCE", .parser = path_values(), .required = true, .help = "File to read"},
      {.id = "target", .value_name = "TARGET.out", .parser = path_values(), .required = true},
      {.id = "count", .form = ArgumentForm::Option, .long_flag = "count", .value_name = "COUNT", .parser = count_values()},
      {.id = "quiet", .form = ArgumentForm::Flag, .long_flag = "quiet", .value_name = "QUIET", .help = "Say nothing"},
      {.id = "level", .form = ArgumentForm::Option, .long_flag = "level", .value_name = "LEVEL",
       .parser = enumeration_values<Level>({"low", "high"}), .default_value = "low"},
      {.id = "label", .form = ArgumentForm::Option, .long_flag = "label", .value_name = "LABEL"},
  };
  Command sync{.name = "sync", .about = "Synchronise"};
  // `list` and `dir` each become optional when the other is present, and `list` also refuses to
  // stand beside `dir`, so a valid line has exactly one of them. The conflict is declared on one
  // side only, yet it must be found whichever was typed first. `token` is required without
  // condition, which is why it is the one option spelled out in the usage line of `sync`.
  sync.arguments = {
      {.id = "list", .form = ArgumentForm::Option, .long_flag = "list", .value_name = "FILE", .parser = path_values(),
       .conflicts_with = {"dir"}, .required_unless_present = {"dir"}},
      {.id = "dir", .form = ArgumentForm::Option, .long_flag = "dir", .value_name = "DIR", .parser = path_values(),
       .repeatable = true, .required_unless_present = {"list"}},
      {.id = "yes", .form = ArgumentForm::Flag, .long_flag = "yes", .short_flag = 'y', .value_name = "YES",
       .requires_present = {"key"}},
      {.id = "key", .form = ArgumentForm::Option, .long_flag = "key", .value_name = "KEY"},
      {.id = "token", .form = ArgumentForm::Option, .long_flag = "token", .value_name = "TOKEN", .required = true},
  };
  // The two settings answer different lines: a bare `group` shows its help, while `group --force`
  // is not empty and so reports the absent subcommand.
  Command group{.name = "group", .about = "Nested commands", .subcommand_required = true, .help_when_empty = true};
  group.subcommands = {Command{.name = "leaf", .about = "The leaf"}};
  Command root{.name = "tool", .about = "A sample tool", .version = "1.2.3", .subcommand_required = true,
               .help_when_empty = true};
  // Global arguments may be typed before or after the subcommand, but their values are read from
  // the root matches. `copy a b --mode slow` therefore leaves `mode` at the root, not in the
  // matches of `copy`.
  root.arguments = {
      {.id = "mode", .form = ArgumentForm::Option, .long_flag = "mode", .value_name = "MODE",
       .parser = enumeration_values<Mode>({"fast", "slow", "extra-slow"}), .default_value = "fast", .global = true},
      {.id = "force", .form = ArgumentForm::Flag, .long_flag = "force", .value_name = "FORCE", .global = true},
  };
  // This order is the one printed in the help and in the "[subcommands: ...]" lists. The parser
  // adds `help` at the end by itself, so it is not declared here.
  root.subcommands = {copy, sync, group};
  return root;
}

// The parser treats the first word as the program's path and shows its last component in usage
// lines, here "tool". Without this insertion the first real argument would be consumed as the
// program name.
std::expected<ArgMatches, ParseStop> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/local/bin/tool");
  return parse_command_line(sample_tree(), words);
}

std::string usage_error_of(std::vector<std::string> words) {
  auto result = parse(std::move(words));
  // A line that parses by mistake yields this marker, which equals none of the expected texts, so
  // the caller's comparison fails and shows it. Returning here also keeps `error()` from being
  // read on a result that holds matches.
  if (result) return "(parsed)";
  // These are EXPECT checks because the ASSERT forms return without a value and cannot be used in
  // a function that returns a string. The text is still handed back when one of them fails.
  EXPECT_EQ(result.error().kind, ParseStop::Kind::UsageError);
  EXPECT_EQ(result.error().exit_code(), 2);
  EXPECT_FALSE(result.error().prints_on_stdout());
  return result.error().text;
}

// The leading newline makes the blank line between message and usage, since each expected message
// already ends with its own newline. The same holds for the three constants below.
constexpr const char* kCopyUsage = "\nUsage: tool copy [OPTIONS] <SOURCE> <TARGET.out>\n\nFor more information, try '--help'.\n";
constexpr const char* kSyncUsage = "\nUsage: tool sync [OPTIONS] --token <TOKEN>\n\nFor more information, try '--help'.\n";
constexpr const char* kRootUsage = "\nUsage: tool [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n";
// Used alone for errors about one option's or positional's value, which are printed without a
// usage line. One case also appends it to a usage line of its own, for `tool group`.
constexpr const char* kHelpPointer = "\nFor more information, try '--help'.\n";

TEST(CliParser, StoresTypedValuesDefaultsAndGlobalsGivenAnywhere) {
  // One line mixes the accepted spellings: a global before the subcommand and another after it,
  // values joined with '=' and as separate words, and options between the positionals.
  // `--count=+7` must store 7, and `--label=` must store an empty string rather than count as
  // absent.
  auto matches = parse({"--force", "copy", "a.txt", "--count=+7", "b.out", "--mode", "slow", "--label="});
  ASSERT_TRUE(matches) << matches.error().text;
  EXPECT_EQ(matches->take<Mode>("mode"), Mode::Slow);
  EXPECT_EQ(matches->take<bool>("force"), true);
  // The result holds the subcommand's name and its own matches, whose ids are looked up separately
  // from those of the root.
  auto copy = matches->take_subcommand();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->first, "copy");
  ArgMatches& sub = copy->second;
  EXPECT_EQ(sub.take<std::filesystem::path>("source"), std::filesystem::path("a.txt"));
  EXPECT_EQ(sub.take<std::filesystem::path>("target"), std::filesystem::path("b.out"));
  EXPECT_EQ(sub.take<std::uint64_t>("count"), 7u);
  // A flag that was not typed reads as false, not as an absent value, so callers need no fallback
  // for flags.
  EXPECT_EQ(sub.take<bool>("quiet"), false);
  EXPECT_EQ(sub.take<Level>("level"), Level::Low);
  EXPECT_EQ(sub.take<std::string>("label"), "");
  EXPECT_EQ(sub.take<std::uint64_t>("count"), std::nullopt);  // taken once

  auto defaults = parse({"copy", "a", "b"});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->take<Mode>("mode"), Mode::Fast);
  EXPECT_EQ(defaults->take<bool>("force"), false);
  // An option with neither a default nor a typed value is absent altogether, unlike `mode`, which
  // has a default, and `force`, which is a flag.
  EXPECT_FALSE(defaults->take_subcommand()->second.contains("count"));
}

TEST(CliParser, EscapeMakesEveryLaterWordPositionalAndHyphenValuesNeedEquals) {
  // The `--` itself is dropped, and both later words fill positionals although one of them spells
  // a real flag. That `quiet` stays false shows the word was not counted twice.
  auto matches = parse({"copy", "--", "-a", "--quiet"});
  ASSERT_TRUE(matches) << matches.error().text;
  auto copy = matches->take_subcommand();
  EXPECT_EQ(copy->second.take<std::filesystem::path>("source"), std::filesystem::path("-a"));
  EXPECT_EQ(copy->second.take<std::filesystem::path>("target"), std::filesystem::path("--quiet"));
  EXPECT_EQ(copy->second.take<bool>("quiet"), false);

  // Only the joined form can carry a value that starts with a hyphen. As a separate word it would
  // be read as the next argument, as the `--count -1` case in the usage error table shows.
  auto attached = parse({"copy", "a", "b", "--label=-x"});
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->take_subcommand()->second.take<std::string>("label"), "-x");
}

TEST(CliParser, UsageErrorsCarryTheirMessageTipAndUsage) {
  // Each row gives the words after the program name and the complete text expected. A tip appears
  // only when a known name is close enough: `--quite` suggests `--quiet`, while `--frobnicate`
  // gets none. Absent required arguments are listed together in declaration order, so `sync --dir
  // d -y` names `--key` before `--token`. A bad byte in a plain string value is refused as invalid
  // UTF-8, but in an enumeration value it is an ordinary invalid value, printed with the
  // replacement character.
  const struct {
    std::vector<std::string> words;
    std::string text;
  } cases[] = {
      {{"copy", "a", "b", "--quite"},
       std::string("error: unexpected argument '--quite' found\n\n  tip: a similar argument exists: '--quiet'\n") + kCopyUsage},
      {{"copy", "a", "b", "--frobnicate=1"}, std::string("error: unexpected argument '--frobnicate' found\n") + kCopyUsage},
      {{"cpoy"}, std::string("error: unrecognized subcommand 'cpoy'\n\n  tip: a similar subcommand exists: 'copy'\n") + kRootUsage},
      {{"--force", "zzz"}, std::string("error: unrecognized subcommand 'zzz'\n") + kRootUsage},
      {{"copy"}, std::string("error: the following required arguments were not provided:\n  <SOURCE>\n  <TARGET.out>\n") + kCopyUsage},
      {{"copy", "a", "b", "c"}, std::string("error: unexpected argument 'c' found\n") + kCopyUsage},
      {{"copy", "a", "-1"},
       std::string("error: unexpected argument '-1' found\n\n  tip: to pass '-1' as a value, use '-- -1'\n") + kCopyUsage},
      {{"copy", "a", "b", "--quiet=true"},
       std::string("error: unexpected value 'true' for '--quiet' found; no more were expected\n") + kCopyUsage},
      {{"copy", "a", "b", "--quiet", "--quiet"}, std::string("error: the argument '--quiet' cannot be used multiple times\n") + kCopyUsage},
      {{"copy", "--count", "1", "a", "b", "--count=2"},
       std::string("error: the argument '--count <COUNT>' cannot be used multiple times\n") + kCopyUsage},
      // A global belongs to the one command that runs: giving it on two levels is giving it twice.
      {{"--force", "copy", "a", "b", "--force"}, std::string("error: the argument '--force' cannot be used multiple times\n") + kCopyUsage},
      {{"copy", "a", "b", "--count"}, std::string("error: a value is required for '--count <COUNT>' but none was supplied\n") + kHelpPointer},
      {{"copy", "a", "b", "--count", "-1"},
       std::string("error: a value is required for '--count <COUNT>' but none was supplied\n") + kHelpPointer},
      {{"copy", "a", "b", "--level", "hihg"},
       std::string("error: invalid value 'hihg' for '--level <LEVEL>'\n  [possible values: low, high]\n\n"
                   "  tip: a similar value exists: 'high'\n") + kHelpPointer},
      {{"--mode=", "copy"},
       std::string("error: a value is required for '--mode <MODE>' but none was supplied\n  [possible values: fast, slow, extra-slow]\n") +
           kHelpPointer},
      {{"copy", "a", "b", "--count=0x10"},
       std::string("error: invalid value '0x10' for '--count <COUNT>': invalid digit found in string\n") + kHelpPointer},
      {{"copy", "", "b"}, std::string("error: a value is required for '<SOURCE>' but none was supplied\n") + kHelpPointer},
      {{"copy", "a", "b", "--label", "bad\xFF"}, std::string("error: invalid UTF-8 was detected in one or more arguments\n") + kCopyUsage},
      {{"copy", "a", "b", "--level", "H\xFFgh"},
       std::string("error: invalid value 'H\xEF\xBF\xBDgh' for '--level <LEVEL>'\n  [possible values: low, high]\n") + kHelpPointer},
      {{"copy", "a", "b", "--version"}, std::string("error: unexpected argument '--version' found\n") + kCopyUsage},
      {{"copy", "a", "b", "-V"},
       std::string("error: unexpected argument '-V' found\n\n  tip: to pass '-V' as a value, use '-- -V'\n") + kCopyUsage},
      {{"--force"},
       std::string("error: 'tool' requires a subcommand but one was not provided\n  [subcommands: copy, sync, group, help]\n") + kRootUsage},
      {{"group", "--force"},
       std::string("error: 'tool group' requires a subcommand but one was not provided\n  [subcommands: leaf, help]\n"
                   "\nUsage: tool group [OPTIONS] <COMMAND>\n") + kHelpPointer},
      {{"sync", "--token", "t"},
       std::string("error: the following required arguments were not provided:\n  --list <FILE>\n  --dir <DIR>\n") + kSyncUsage},
      {{"sync", "--token", "t", "--dir", "d", "--list", "l"},
       std::string("error: the argument '--list <FILE>' cannot be used with '--dir <DIR>'\n") + kSyncUsage},
      {{"sync", "--dir", "d", "-y"},
       std::string("error: the following required arguments were not provided:\n  --key <KEY>\n  --token <TOKEN>\n") + kSyncUsage},
  };
  // The words are printed on failure because the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(usage_error_of(c.words), c.text) << ::testing::PrintToString(c.words);
}

TEST(CliParser, RelationsCountOnlyTypedArgumentsAndRepeatableOptionsKeepTheirOrder) {
  // `-y` needs `key`, which comes after it, so relations can be judged only once the whole line
  // has been read. `--dir` is given twice, once in each spelling, and satisfies the condition on
  // `list`.
  auto matches = parse({"sync", "--dir", "b", "--token=t", "--dir=a", "-y", "--key", "k"});
  ASSERT_TRUE(matches) << matches.error().text;
  auto sync = matches->take_subcommand();
  // The values come back as typed, "b" before "a"; a sorted result would fail here.
  EXPECT_EQ(sync->second.take_all<std::filesystem::path>("dir"),
            (std::vector<std::filesystem::path>{"b", "a"}));
  EXPECT_EQ(sync->second.take<bool>("yes"), true);
  EXPECT_EQ(sync->second.take<std::filesystem::path>("list"), std::nullopt);
}

TEST(CliParser, CountsAreStrictUnsignedDecimals) {
  // The largest 64-bit value must be accepted and the number one above it refused, where unchecked
  // arithmetic would wrap round to 0.
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // An empty `value` marks a row that must be refused, and only then is `reason` compared. One
  // leading plus is allowed and leading zeros do not mean octal, so "010" is 10. Spaces, signs
  // beyond that one, prefixes and exponents all count as invalid digits, while the empty string
  // has a reason of its own.
  const struct {
    const char* raw;
    std::optional<std::uint64_t> value;
    const char* reason;
  } cases[] = {
      {"+4", 4, ""},
      {"0", 0, ""},
      {"010", 10, ""},
      {"18446744073709551615", max, ""},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999", std::nullopt, "number too large to fit in target type"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"0x10", std::nullopt, "invalid digit found in string"},
      {" 4", std::nullopt, "invalid digit found in string"},
      {"4 ", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"++4", std::nullopt, "invalid digit found in string"},
      {"four", std::nullopt, "invalid digit found in string"},
      {"1e3", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_count(c.raw);
    if (c.value) {
      EXPECT_EQ(parsed, *c.value) << c.raw;
    } else {
      // This has to stop the test, since there is no error to read below when the number was
      // accepted.
      ASSERT_FALSE(parsed) << c.raw;
      EXPECT_EQ(parsed.error().reason, c.reason) << c.raw;
    }
  }
}

TEST(CliParser, EnumerationWordsMatchExactly) {
  const ValueParser modes = enumeration_values<Mode>({"fast", "slow", "extra-slow"});
  // The parser hands back a type-erased value, and the cast throws unless it holds exactly a
  // `Mode`.
  EXPECT_EQ(std::any_cast<Mode>(*modes.parse("extra-slow")), Mode::ExtraSlow);
  // The refused words cover other letter case, shortened words, stray spaces and an underscore in
  // place of the hyphen, so no folding, trimming or prefix matching may creep in.
  for (const char* refused : {"Fast", "FAST", "fas", "fast ", " fast", "extra_slow", "extra"}) {
    ASSERT_FALSE(modes.parse(refused)) << refused;
    EXPECT_EQ(modes.parse(refused).error().kind, ValueRefusal::Kind::Invalid) << refused;
  }
  // An empty word is a separate kind from an invalid one. On a command line `--mode=` accordingly
  // says that a value is required, not that the value is invalid.
  EXPECT_EQ(modes.parse("").error().kind, ValueRefusal::Kind::Empty);
  EXPECT_EQ(modes.possible_values(), (std::vector<std::string>{"fast", "slow", "extra-slow"}));
}

TEST(CliParser, HelpAndVersionRequestsGoToStandardOutput) {
  // The expected text comes from the renderer itself, so this test proves only that each request
  // reaches the right command's help. The layout is pinned in a separate test.
  const std::string copy_help = render_help(sample_tree(), std::vector<std::string>{"copy"});
  // A request wins over required arguments that have not been seen: `copy --help` has no
  // positionals and `copy a -h b` stops after the first, yet neither is an error.
  const struct {
    std::vector<std::string> words;
    ParseStop::Kind kind;
    std::string text;
  } cases[] = {
      {{"--version"}, ParseStop::Kind::VersionRequested, "tool 1.2.3\n"},
      {{"--force", "-V"}, ParseStop::Kind::VersionRequested, "tool 1.2.3\n"},
      {{"copy", "--help"}, ParseStop::Kind::HelpRequested, copy_help},
      {{"copy", "a", "-h", "b"}, ParseStop::Kind::HelpRequested, copy_help},
      {{"help", "copy"}, ParseStop::Kind::HelpRequested, copy_help},
      {{"help", "group", "leaf"}, ParseStop::Kind::HelpRequested,
       render_help(sample_tree(), std::vector<std::string>{"group", "leaf"})},
  };
  for (const auto& c : cases) {
    auto result = parse(c.words);
    ASSERT_FALSE(result) << ::testing::PrintToString(c.words);
    EXPECT_EQ(result.error().kind, c.kind) << ::testing::PrintToString(c.words);
    EXPECT_TRUE(result.error().prints_on_stdout());
    EXPECT_EQ(result.error().exit_code(), 0);
    EXPECT_EQ(result.error().text, c.text) << ::testing::PrintToString(c.words);
  }
  // An unknown name after `help` is a usage error, reported with the root's usage line.
  EXPECT_EQ(usage_error_of({"help", "cpy"}),
            std::string("error: unrecognized subcommand 'cpy'\n\n  tip: a similar subcommand exists: 'copy'\n") + kRootUsage);
}

TEST(CliParser, AnEmptyLineShowsHelpAsAUsageError) {
  // The text is the help, but the helper also checks that it leaves with code 2 and not on
  // standard output, unlike a help request.
  EXPECT_EQ(usage_error_of({}), render_help(sample_tree()));
  EXPECT_EQ(usage_error_of({"group"}), render_help(sample_tree(), std::vector<std::string>{"group"}));
  // Emptiness is judged for each command by what follows its own name. The global comes before
  // `group`, so `group` still counts as empty.
  EXPECT_EQ(usage_error_of({"--force", "group"}), render_help(sample_tree(), std::vector<std::string>{"group"}));
}

TEST(CliParser, HelpListsArgumentsWithDefaultsAndPossibleValues) {
  // Descriptions start two spaces after the longest entry of their section. `--mode <MODE>` ends
  // at column 19 here, so they start after 21 characters; an entry without a description has no
  // trailing spaces.
  EXPECT_EQ(render_help(sample_tree()),
            "A sample tool\n"
            "\n"
            "Usage: tool [OPTIONS] <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  copy   Copy one file\n"
            "  sync   Synchronise\n"
            "  group  Nested commands\n"
            "  help   Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "      --mode <MODE>  [default: fast] [possible values: fast, slow, extra-slow]\n"
            "      --force\n"
            "  -h, --help         Print help\n"
            "  -V, --version      Print version\n");
  // The command's own options come first, then the globals inherited from the root. There is no
  // version entry, because that option exists only at the root.
  EXPECT_EQ(render_help(sample_tree(), std::vector<std::string>{"copy"}),
            "Copy one file\n"
            "\n"
            "Usage: tool copy [OPTIONS] <SOURCE> <TARGET.out>\n"
            "\n"
            "Arguments:\n"
            "  <SOURCE>      File to read\n"
            "  <TARGET.out>\n"
            "\n"
            "Options:\n"
            "      --count <COUNT>\n"
            "      --quiet          Say nothing\n"
            "      --level <LEVEL>  [default: low] [possible values: low, high]\n"
            "      --label <LABEL>\n"
            "      --mode <MODE>    [default: fast] [possible values: fast, slow, extra-slow]\n"
            "      --force\n"
            "  -h, --help           Print help\n");
  const std::string sync_help = render_help(sample_tree(), std::vector<std::string>{"sync"});
  EXPECT_NE(sync_help.find("Usage: tool sync [OPTIONS] --token <TOKEN>\n"), std::string::npos);
  EXPECT_NE(sync_help.find("\n  -y, --yes\n"), std::string::npos) << sync_help;
}

TEST(CliParser, UsageLinesNameTheProgramAsStartedAndLaterErrorsAsTheRoot) {
  // Only the last component of the path is shown, so the usage line says "tool-dev" although the
  // tree calls its root "tool".
  const std::vector<std::string> words{"./bin/tool-dev", "copy"};
  auto result = parse_command_line(sample_tree(), words);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text.find("\nUsage: tool-dev copy [OPTIONS] <SOURCE> <TARGET.out>\n"), std::string::npos);

  // This call gets the tree but no words, so it can print only the root's declared name and usage.
  // The message is passed bare; the "error: " prefix and the line end are added.
  const ParseStop later = format_usage_error(sample_tree(), "the following required argument was not provided: source");
  EXPECT_EQ(later.kind, ParseStop::Kind::UsageError);
  EXPECT_EQ(later.text, std::string("error: the following required argument was not provided: source\n") + kRootUsage);
}

TEST(CliParserDeathTest, TakingAValueAsAnotherTypeIsAProgramFault) {
  auto matches = parse({"copy", "a", "b", "--count", "3"});
  ASSERT_TRUE(matches);
  auto copy = matches->take_subcommand();
  // The value was stored as an unsigned integer, and asking for another type ends the process
  // instead of returning nothing. The statement runs in a child process, so the test program
  // itself goes on.
  EXPECT_DEATH(copy->second.take<std::string>("count"), "Mismatch between definition and access of `count`");
}

}  // namespace
}  // namespace cli_parser_test
}  // namespace tarvix::platform
