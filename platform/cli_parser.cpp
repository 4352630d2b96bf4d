/*
 * Turns the words of a command line into typed matches, or into a stop that carries the text to
 * show. The words are walked once from left to right, while the chain of commands and a parallel
 * list of levels grow with each subcommand, and each value passes through its argument's
 * converter. After the last word every level is checked and given its defaults, then the levels
 * are folded into one nested result. Help, version and usage errors all leave as a ParseStop, with
 * texts built from the command chain; faulty definitions go to fault.
 */
#include "platform/cli_parser.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>

#include "platform/number_text.hpp"
#include "platform/utf8.hpp"

namespace tarvix::platform {

// ---- value parsers ----

ValueParser::ValueParser() : ValueParser(text_values()) {}

// The word list feeds the help, the error lines and the spelling tips. It stays empty for
// converters that accept an open range of values.
ValueParser::ValueParser(Convert convert, std::vector<std::string> possible_values)
    : convert_(std::move(convert)), possible_values_(std::move(possible_values)) {}

// Refuses only the empty word. The bytes are not checked for UTF-8, so a file name in another
// encoding gets through unchanged.
ValueParser path_values() {
  return ValueParser([](std::string_view raw) -> std::expected<std::any, ValueRefusal> {
    if (raw.empty()) return std::unexpected(ValueRefusal{ValueRefusal::Kind::Empty, {}});
    return std::any(std::filesystem::path(std::string(raw)));
  });
}

ValueParser text_values() {
  return ValueParser([](std::string_view raw) -> std::expected<std::any, ValueRefusal> {
    // This refusal has its own kind so that store_value can report it without quoting the broken
    // bytes.
    if (!is_valid_utf8(raw)) return std::unexpected(ValueRefusal{ValueRefusal::Kind::InvalidUtf8, {}});
    return std::any(std::string(raw));
  });
}

// Accepts decimal digits with one optional leading plus: "+7" and "007" both give 7, while "-7",
// "+" and " 7" are refused. The whole text must be digits; nothing is trimmed.
std::expected<std::uint64_t, ValueRefusal> parse_count(std::string_view raw) {
  if (raw.empty()) return std::unexpected(ValueRefusal{ValueRefusal::Kind::Invalid, "cannot parse integer from empty string"});
  std::string_view digits = raw.front() == '+' ? raw.substr(1) : raw;
  // The empty test is needed for a lone "+", since all_of is true for an empty range.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(ValueRefusal{ValueRefusal::Kind::Invalid, "invalid digit found in string"});
  }
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the product cannot wrap. At value 1844674407370955161 a next
    // digit of 5 is accepted and gives exactly the maximum; for a 6 the bound drops to
    // 1844674407370955160 and the number is refused.
    if (value > (max - digit) / 10) {
      return std::unexpected(ValueRefusal{ValueRefusal::Kind::Invalid, "number too large to fit in target type"});
    }
    value = value * 10 + digit;
  }
  return value;
}

ValueParser count_values() {
  return ValueParser([](std::string_view raw) -> std::expected<std::any, ValueRefusal> {
    auto count = parse_count(raw);
    if (!count) return std::unexpected(count.error());
    // The stored type is std::uint64_t, and std::any_cast finds a value only under its exact type.
    return std::any(*count);
  });
}

ValueParser real_values() {
  return ValueParser([](std::string_view raw) -> std::expected<std::any, ValueRefusal> {
    auto real = parse_float_text(raw);
    if (!real) return std::unexpected(ValueRefusal{ValueRefusal::Kind::Invalid, std::string(float_text_error_message(real.error()))});
    return std::any(*real);
  });
}

ValueParser bool_word_values() {
  // The ordinal is the position in the list, so "true" must stay first.
  ValueParser words = enumeration_values({"true", "false"}, [](std::size_t ordinal) { return std::any(ordinal == 0); });
  // Copied out before the parser is moved into the lambda below.
  std::vector<std::string> possible = words.possible_values();
  return ValueParser(
      [words = std::move(words)](std::string_view raw) -> std::expected<std::any, ValueRefusal> {
        // The enumeration would call an empty word Empty, which is reported as a missing value.
        // Invalid makes it a wrong value instead, shown as '' with the possible words.
        if (raw.empty()) return std::unexpected(ValueRefusal{ValueRefusal::Kind::Invalid, {}});
        return words.parse(raw);
      },
      std::move(possible));
}

ValueParser u8_values() {
  return ValueParser([](std::string_view raw) -> std::expected<std::any, ValueRefusal> {
    auto count = parse_count(raw);
    if (!count) return std::unexpected(count.error());
    // Must come before the narrowing cast, which would turn 256 into 0.
    if (*count > std::numeric_limits<std::uint8_t>::max()) {
      return std::unexpected(ValueRefusal{ValueRefusal::Kind::Invalid, "number too large to fit in target type"});
    }
    return std::any(static_cast<std::uint8_t>(*count));
  });
}

// Matches a word exactly, case included, and hands its position to `make`, which builds the typed
// value. The order of `words` is therefore part of the contract with `make`; of two equal words
// only the first can be found.
ValueParser enumeration_values(std::vector<std::string> words, std::function<std::any(std::size_t)> make) {
  // The list is copied into the converter because the last line moves the original into the parser
  // for display.
  auto convert = [words, make = std::move(make)](std::string_view raw) -> std::expected<std::any, ValueRefusal> {
    if (raw.empty()) return std::unexpected(ValueRefusal{ValueRefusal::Kind::Empty, {}});
    const auto found = std::ranges::find(words, raw);
    // The reason stays empty: the list of possible values in the message already explains the
    // refusal.
    if (found == words.end()) return std::unexpected(ValueRefusal{ValueRefusal::Kind::Invalid, {}});
    return make(static_cast<std::size_t>(found - words.begin()));
  };
  return ValueParser(std::move(convert), std::move(words));
}

// ---- definitions and matches ----

const Command* Command::find_subcommand(std::string_view wanted) const {
  // The result points into the definition's own vector, so it is valid only while the definitions
  // stay alive and unchanged.
  const auto found = std::ranges::find(subcommands, wanted, &Command::name);
  return found == subcommands.end() ? nullptr : &*found;
}

void ArgMatches::set_subcommand(std::string name, ArgMatches matches) {
  subcommand_name_ = std::move(name);
  subcommand_ = std::make_unique<ArgMatches>(std::move(matches));
}

std::optional<std::pair<std::string, ArgMatches>> ArgMatches::take_subcommand() {
  if (!subcommand_) return std::nullopt;
  std::pair<std::string, ArgMatches> chosen(std::move(subcommand_name_), std::move(*subcommand_));
  // A moved-from object would still count as present; resetting makes a second call return
  // nullopt.
  subcommand_.reset();
  return chosen;
}

void ArgMatches::mismatch(std::string_view id) {
  fault("Mismatch between definition and access of `" + std::string(id) + "`");
}

// ---- texts ----

namespace {

constexpr std::string_view kHelpSubcommandAbout = "Print this message or the help of the given subcommand(s)";

// The commands from the root to the one being parsed, and the name the root is shown under.
struct Scope {
  // Never empty, as current() takes the last element. The root is at index 0, and the pointers
  // refer to the caller's definitions.
  std::vector<const Command*> commands;
  std::string program;

  const Command& current() const { return *commands.back(); }
};

// The program and the subcommands chosen so far, as usage lines and messages name the command.
std::string command_words(const Scope& scope) {
  std::string path = scope.program;
  // Starts at 1 because the root appears under `program`, which can differ from its defined name.
  for (std::size_t i = 1; i < scope.commands.size(); ++i) path += " " + scope.commands[i]->name;
  return path;
}

// A command marked as requiring a subcommand counts even if it defines none.
bool takes_subcommand(const Command& command) { return command.subcommand_required || !command.subcommands.empty(); }

// The arguments a command accepts: its own, then the global ones of the commands above it, root first.
std::vector<const Argument*> visible_arguments(const Scope& scope) {
  std::vector<const Argument*> visible;
  for (const Argument& argument : scope.current().arguments) visible.push_back(&argument);
  // Stops before the current command, whose own arguments are in the list already, global or not.
  for (std::size_t level = 0; level + 1 < scope.commands.size(); ++level) {
    for (const Argument& argument : scope.commands[level]->arguments) {
      if (argument.global) visible.push_back(&argument);
    }
  }
  return visible;
}

// How messages and usage lines name an argument: "--threads <THREADS>", "--lenient", "<OUTPUT>".
std::string argument_display(const Argument& argument) {
  if (argument.form == ArgumentForm::Positional) return "<" + argument.value_name + ">";
  // Braces make a string of two characters, dash and letter; parentheses would be read as a count
  // and a fill character.
  std::string flag = argument.long_flag.empty() ? std::string{'-', argument.short_flag} : "--" + argument.long_flag;
  if (argument.form == ArgumentForm::Option) flag += " <" + argument.value_name + ">";
  return flag;
}

// Unlike argument_display, which puts every positional in angle brackets, this marks an optional
// one with square brackets.
std::string positional_usage(const Argument& argument) {
  return argument.required ? "<" + argument.value_name + ">" : "[" + argument.value_name + "]";
}

// Optional flags and options collapse into [OPTIONS], while required ones are spelled out before
// the positionals. A required --threads and an optional OUTPUT give "tool --threads <THREADS>
// [OUTPUT]".
std::string usage_line(const Scope& scope) {
  std::string usage = command_words(scope);
  const auto visible = visible_arguments(scope);
  // The built-in help and version flags are not defined arguments, so they alone do not bring in
  // [OPTIONS].
  if (std::ranges::any_of(visible, [](const Argument* a) { return a->form != ArgumentForm::Positional && !a->required; })) {
    usage += " [OPTIONS]";
  }
  for (const Argument* argument : visible) {
    if (argument->form != ArgumentForm::Positional && argument->required) usage += " " + argument_display(*argument);
  }
  for (const Argument* argument : visible) {
    if (argument->form == ArgumentForm::Positional) usage += " " + positional_usage(*argument);
  }
  const Command& command = scope.current();
  if (command.subcommand_required) {
    usage += " <COMMAND>";
  } else if (!command.subcommands.empty()) {
    usage += " [COMMAND]";
  }
  return usage;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

// The error layout: the message (which may carry a bracketed detail line), an optional tip, the usage of
// the command in whose context the error arose when it has one, and the pointer to --help.
std::string error_text(std::string_view message, std::string_view tip, const Scope* usage_scope) {
  std::string text = "error: " + std::string(message) + "\n";
  if (!tip.empty()) text += "\n  tip: " + std::string(tip) + "\n";
  if (usage_scope != nullptr) text += "\nUsage: " + usage_line(*usage_scope) + "\n";
  text += "\nFor more information, try '--help'.\n";
  return text;
}

// Starts with its own line break and is empty when there are no fixed words, so callers can append
// it unconditionally.
std::string possible_values_line(const ValueParser& parser) {
  if (parser.possible_values().empty()) return {};
  return "\n  [possible values: " + joined(parser.possible_values()) + "]";
}

// Optimal string alignment distance: edits, with a swap of two neighbours counting as one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i bytes of `a` and the first j bytes of `b`. A
  // letter of several UTF-8 bytes can thus count more than once.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // Reaching the empty text from i bytes takes i deletions; the next line is the same for
  // insertions.
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of a deletion, an insertion, and a replacement that costs nothing when the
      // bytes agree.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // The last two bytes are each other's swap, so one edit replaces two: "hlep" is at distance
      // 1 from "help". The bounds come first to keep i - 2 and j - 2 in range.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The candidate closest to a misspelt word, if it is close: at most a third of the longer word's letters
// (at least one) differ. The earliest candidate wins a tie.
std::optional<std::string> closest_word(std::string_view typed, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const auto& candidate : candidates) {
    const std::size_t distance = edit_distance(typed, candidate);
    // "threds" against "threads" allows 7 / 3 = 2 edits and needs 1. The floor of one lets short
    // words match at all, and makes any two one-letter words close.
    const std::size_t allowed = std::max<std::size_t>(1, std::max(typed.size(), candidate.size()) / 3);
    if (distance <= allowed && distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

std::string similar_tip(std::string_view what, std::optional<std::string> found) {
  // An empty tip makes error_text leave out the tip line.
  if (!found) return {};
  return "a similar " + std::string(what) + " exists: '" + *found + "'";
}

// ---- help ----

using HelpRow = std::pair<std::string, std::string>;

std::string help_rows(const std::vector<HelpRow>& rows) {
  std::size_t width = 0;
  // The widest left cell has to be known before the first row is written. Widths are counted in
  // bytes.
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string text;
  for (const auto& [left, right] : rows) {
    text += "  " + left;
    // The right column starts two spaces after the widest left cell: at width 10, a cell of 6 is
    // followed by 6 spaces. A row without a right cell gets no trailing blanks.
    if (!right.empty()) text += std::string(width - left.size() + 2, ' ') + right;
    text += "\n";
  }
  return text;
}

// The help text, then the default, then the possible words.
std::string help_description(const Argument& argument) {
  std::vector<std::string> parts;
  if (!argument.help.empty()) parts.push_back(argument.help);
  // Flags are left out because finish_level sets an untyped flag to false without looking at its
  // default.
  if (argument.default_value && argument.form != ArgumentForm::Flag) parts.push_back("[default: " + *argument.default_value + "]");
  if (!argument.parser.possible_values().empty()) {
    parts.push_back("[possible values: " + joined(argument.parser.possible_values()) + "]");
  }
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : " ") + part;
  return text;
}

std::string option_help_name(const Argument& argument) {
  // Four spaces stand in for "-x, ", so the long names line up whether or not there is a short
  // flag.
  std::string name = argument.short_flag != 0 ? std::string{'-', argument.short_flag} + ", " : "    ";
  if (!argument.long_flag.empty()) name += "--" + argument.long_flag;
  if (argument.form == ArgumentForm::Option) name += " <" + argument.value_name + ">";
  return name;
}

std::string help_text(const Scope& scope) {
  const Command& command = scope.current();
  std::string text = command.about.empty() ? "" : command.about + "\n\n";
  text += "Usage: " + usage_line(scope) + "\n";
  if (takes_subcommand(command)) {
    std::vector<HelpRow> rows;
    for (const Command& subcommand : command.subcommands) rows.emplace_back(subcommand.name, subcommand.about);
    // Not part of the definitions: plain_word handles this word itself, so the row is added by
    // hand.
    rows.emplace_back("help", kHelpSubcommandAbout);
    text += "\nCommands:\n" + help_rows(rows);
  }
  std::vector<HelpRow> positionals;
  std::vector<HelpRow> options;
  for (const Argument* argument : visible_arguments(scope)) {
    if (argument->form == ArgumentForm::Positional) {
      positionals.emplace_back(positional_usage(*argument), help_description(*argument));
    } else {
      options.emplace_back(option_help_name(*argument), help_description(*argument));
    }
  }
  // Always present, which is why the options section below needs no test for being empty.
  options.emplace_back("-h, --help", "Print help");
  // The same condition decides whether the parser accepts --version and -V for this command.
  if (command.version) options.emplace_back("-V, --version", "Print version");
  if (!positionals.empty()) text += "\nArguments:\n" + help_rows(positionals);
  text += "\nOptions:\n" + help_rows(options);
  return text;
}

// Follows the names in `path` one level down each; an empty path leaves the root as the current
// command.
Scope scope_of(const Command& root, std::span<const std::string> path, std::string program) {
  Scope scope{{&root}, std::move(program)};
  for (const auto& name : path) {
    const Command* next = scope.current().find_subcommand(name);
    // The push below needs a valid pointer, so it counts on fault to leave the function.
    if (next == nullptr) fault("no subcommand " + name + " below " + command_words(scope));
    scope.commands.push_back(next);
  }
  return scope;
}

std::string program_name(const Command& root, std::span<const std::string> arguments) {
  if (arguments.empty()) return root.name;
  const std::string& started_as = arguments.front();
  // "/usr/bin/tool" is shown as "tool"; a name without a slash is kept whole.
  const auto slash = started_as.rfind('/');
  return to_lossy_utf8(slash == std::string::npos ? started_as : started_as.substr(slash + 1));
}

// ---- parsing ----

bool looks_like_flag(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// Holds the state of a single pass. scope_.commands and levels_ always grow together, so the same
// index in both means the same command. run() moves the results out, so each object can be run
// only once.
class LineParser {
 public:
  // The first word is the program's name and is skipped. An empty span is kept as it is, since
  // subspan(1) would be out of range. The words are only viewed and must outlive the parser.
  LineParser(const Command& root, std::span<const std::string> arguments)
      : words_(arguments.empty() ? arguments : arguments.subspan(1)),
        scope_{{&root}, program_name(root, arguments)} {
    levels_.emplace_back();
  }

  std::expected<ArgMatches, ParseStop> run() {
    // A bare call can be answered with the full help, yet it still counts as a usage error.
    if (words_.empty() && scope_.current().help_when_empty) return stop(ParseStop::Kind::UsageError, help_text(scope_));
    bool escaped = false;
    // The position is a member because take_argument moves it past a value that it takes from the
    // next word.
    for (index_ = 0; index_ < words_.size(); ++index_) {
      const std::string& word = words_[index_];
      std::expected<void, ParseStop> step;
      // Tested before the "--" prefix, which would otherwise pass an empty name to long_word. Only
      // the first "--" is swallowed; a second one is a plain word.
      if (!escaped && word == "--") {
        escaped = true;
      } else if (!escaped && word.starts_with("--")) {
        step = long_word(word);
      } else if (!escaped && looks_like_flag(word)) {
        step = short_word(word);
      } else {
        step = plain_word(word, escaped);
      }
      if (!step) return std::unexpected(std::move(step).error());
    }
    // Deepest command first, so when several levels have something wrong the innermost one is
    // reported.
    for (std::size_t level = levels_.size(); level-- > 0;) {
      auto checked = finish_level(level);
      if (!checked) return std::unexpected(std::move(checked).error());
    }
    // Runs from the bottom up: a level must have received its own subcommand before it is moved
    // into its parent. With no subcommand the loop does nothing.
    for (std::size_t level = levels_.size() - 1; level > 0; --level) {
      levels_[level - 1].matches.set_subcommand(scope_.commands[level]->name, std::move(levels_[level].matches));
    }
    return std::move(levels_.front().matches);
  }

 private:
  // `typed` holds only the ids seen on the command line. It is kept apart from `matches` because
  // defaults are added there later and must not count as typed.
  struct Level {
    ArgMatches matches;
    std::size_t next_positional = 0;
    std::set<std::string, std::less<>> typed;
  };
  // Where a visible argument keeps its values: globals with the command that defines them.
  struct Owned {
    const Argument* argument;
    std::size_t level;
  };

  static std::unexpected<ParseStop> stop(ParseStop::Kind kind, std::string text) {
    return std::unexpected(ParseStop{kind, std::move(text)});
  }
  // Shows the usage of the command current at the moment of the call, so an error after a
  // subcommand shows that subcommand's usage.
  std::unexpected<ParseStop> usage_error(std::string_view message, std::string_view tip = {}) const {
    return stop(ParseStop::Kind::UsageError, error_text(message, tip, &scope_));
  }
  // For a bad or missing value: the usage line is left out.
  static std::unexpected<ParseStop> value_error(std::string_view message, std::string_view tip = {}) {
    return stop(ParseStop::Kind::UsageError, error_text(message, tip, nullptr));
  }

  // Searches from the current command up to the root. Above the current command only global
  // arguments count, so a command's own flag hides a global one with the same name.
  std::optional<Owned> find_argument(const std::function<bool(const Argument&)>& matches) const {
    for (std::size_t level = scope_.commands.size(); level-- > 0;) {
      const bool own = level + 1 == scope_.commands.size();
      for (const Argument& argument : scope_.commands[level]->arguments) {
        if ((own || argument.global) && argument.form != ArgumentForm::Positional && matches(argument)) {
          // The level is the defining command's, so a global typed after a subcommand is still
          // stored with the command above.
          return Owned{&argument, level};
        }
      }
    }
    return std::nullopt;
  }

  std::expected<void, ParseStop> long_word(std::string_view word) {
    // Splits at the first equals sign: "--out=a=b" means name "out" and value "a=b". "--out="
    // attaches an empty value, which is not the same as attaching none.
    const std::string_view body = word.substr(2);
    const auto equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    std::optional<std::string_view> attached;
    if (equals != std::string_view::npos) attached = body.substr(equals + 1);
    // Defined arguments come first, so a command may define its own "help" or "version" in place
    // of the built-in.
    const auto found = find_argument([&](const Argument& a) { return a.long_flag == name; });
    if (found) return take_argument(*found, attached);
    if (name == "help" || (name == "version" && scope_.current().version)) {
      if (attached) return usage_error("unexpected value '" + to_lossy_utf8(*attached) + "' for '--" + std::string(name) + "' found; no more were expected");
      return name == "help" ? help_request() : version_request();
    }
    std::vector<std::string> candidates;
    for (const Argument* argument : visible_arguments(scope_)) {
      if (!argument->long_flag.empty()) candidates.push_back(argument->long_flag);
    }
    candidates.push_back("help");
    if (scope_.current().version) candidates.push_back("version");
    const auto similar = closest_word(name, candidates);
    return usage_error("unexpected argument '--" + to_lossy_utf8(name) + "' found",
                       similar ? "a similar argument exists: '--" + *similar + "'" : "");
  }

  std::expected<void, ParseStop> short_word(std::string_view word) {
    // Only a dash with one letter is understood. Bundled letters such as "-ab" and attached values
    // such as "-j4" fall through to the error.
    if (word.size() == 2) {
      const char letter = word[1];
      const auto found = find_argument([&](const Argument& a) { return a.short_flag == letter; });
      if (found) return take_argument(*found, std::nullopt);
      if (letter == 'h') return help_request();
      if (letter == 'V' && scope_.current().version) return version_request();
    }
    const std::string shown = to_lossy_utf8(word);
    // Only the command's own positionals count, the same ones plain_word fills; without one, the
    // advice to use "--" would not help.
    const bool takes_positional = std::ranges::any_of(
        scope_.current().arguments, [](const Argument& a) { return a.form == ArgumentForm::Positional; });
    return usage_error("unexpected argument '" + shown + "' found",
                       takes_positional ? "to pass '" + shown + "' as a value, use '-- " + shown + "'" : "");
  }

  // Travels as an error value although nothing failed, because that is what ends the loop in
  // run().
  std::expected<void, ParseStop> help_request() const { return stop(ParseStop::Kind::HelpRequested, help_text(scope_)); }
  std::expected<void, ParseStop> version_request() const {
    const Command& root = *scope_.commands.front();
    return stop(ParseStop::Kind::VersionRequested, root.name + " " + *root.version + "\n");
  }

  std::expected<void, ParseStop> take_argument(Owned owned, std::optional<std::string_view> attached) {
    const Argument& argument = *owned.argument;
    Level& level = levels_[owned.level];
    // The record belongs to the defining level, so a global given once before and once after the
    // subcommand counts as a repeat.
    if (level.typed.contains(argument.id) && !argument.repeatable) {
      return usage_error("the argument '" + argument_display(argument) + "' cannot be used multiple times");
    }
    level.typed.insert(argument.id);
    if (argument.form == ArgumentForm::Flag) {
      // A flag is set by being present, so even "--lenient=true" is refused.
      if (attached) {
        return usage_error("unexpected value '" + to_lossy_utf8(*attached) + "' for '" + argument_display(argument) +
                           "' found; no more were expected");
      }
      level.matches.add_value(argument.id, true);
      return {};
    }
    // A following word is taken unless it looks like a flag. "--threads -5" is left without a
    // value, while "--threads=-5" passes -5 on; a lone "-" is taken. Advancing index_ keeps run()
    // from reading the word again, so a subcommand's name in this place is used up as the value.
    if (!attached && index_ + 1 < words_.size() && !looks_like_flag(words_[index_ + 1])) attached = words_[++index_];
    if (!attached) return missing_value(argument);
    return store_value(level, argument, *attached);
  }

  // Covers both an option at the end of its words and a value that its converter calls empty.
  static std::expected<void, ParseStop> missing_value(const Argument& argument) {
    return value_error("a value is required for '" + argument_display(argument) + "' but none was supplied" +
                       possible_values_line(argument.parser));
  }

  std::expected<void, ParseStop> store_value(Level& level, const Argument& argument, std::string_view raw) const {
    // The converter decides the stored type; a refusal carries only a kind and a reason, and the
    // message around them is built here.
    auto value = argument.parser.parse(raw);
    if (value) {
      level.matches.add_value(argument.id, std::move(*value));
      return {};
    }
    switch (value.error().kind) {
      case ValueRefusal::Kind::Empty: return missing_value(argument);
      case ValueRefusal::Kind::InvalidUtf8: return usage_error("invalid UTF-8 was detected in one or more arguments");
      case ValueRefusal::Kind::Invalid: break;
    }
    // Follows the value after a colon, as in "invalid value 'abc' for '--threads <THREADS>':
    // invalid digit found in string". Converters for fixed words leave it empty.
    const std::string& reason = value.error().reason;
    return value_error("invalid value '" + to_lossy_utf8(raw) + "' for '" + argument_display(argument) + "'" +
                           (reason.empty() ? "" : ": " + reason) + possible_values_line(argument.parser),
                       similar_tip("value", closest_word(to_lossy_utf8(raw), argument.parser.possible_values())));
  }

  std::expected<void, ParseStop> plain_word(const std::string& word, bool escaped) {
    const Command& command = scope_.current();
    // Where subcommands are possible, an unescaped plain word is never a positional; such a
    // command gets positionals only after "--".
    if (!escaped && takes_subcommand(command)) {
      // Comes before the lookup, so the built-in wins over a defined subcommand called "help".
      if (word == "help") return help_subcommand();
      if (const Command* next = command.find_subcommand(word)) {
        // Both lists must grow here together. From now on lookups, usage lines and positionals
        // refer to the new command.
        scope_.commands.push_back(next);
        levels_.emplace_back();
        // True only when the subcommand's name is the last word; any later word, even a wrong one,
        // is parsed as usual.
        if (next->help_when_empty && index_ + 1 == words_.size()) return stop(ParseStop::Kind::UsageError, help_text(scope_));
        return {};
      }
      return unrecognized_subcommand(scope_, word);
    }
    Level& level = levels_.back();
    std::size_t seen = 0;
    for (const Argument& argument : command.arguments) {
      // `seen` advances only at positionals, thanks to the short circuit. With an option, A and B
      // defined and next_positional at 1, the option is passed over uncounted, A is number 0 and
      // B, number 1, takes the word.
      if (argument.form != ArgumentForm::Positional || seen++ != level.next_positional) continue;
      ++level.next_positional;
      level.typed.insert(argument.id);
      return store_value(level, argument, word);
    }
    return usage_error("unexpected argument '" + to_lossy_utf8(word) + "' found");
  }

  // Takes the scope as a parameter because help_subcommand reports against the command it has
  // reached, not the one being parsed.
  static std::unexpected<ParseStop> unrecognized_subcommand(const Scope& scope, const std::string& word) {
    std::vector<std::string> names;
    for (const Command& subcommand : scope.current().subcommands) names.push_back(subcommand.name);
    names.push_back("help");
    return stop(ParseStop::Kind::UsageError, error_text("unrecognized subcommand '" + to_lossy_utf8(word) + "'",
                                                        similar_tip("subcommand", closest_word(word, names)), &scope));
  }

  // `help NAME...`: the help of the named subcommand, at any depth; "help" itself names the command above.
  std::expected<void, ParseStop> help_subcommand() {
    // A copy, so that following the names leaves the parser's own scope alone.
    Scope target = scope_;
    // All remaining words are read as names, flags included: "help run --x" reports "--x" as an
    // unrecognized subcommand.
    for (std::size_t i = index_ + 1; i < words_.size(); ++i) {
      if (words_[i] == "help") continue;
      const Command* next = target.current().find_subcommand(words_[i]);
      if (next == nullptr) return unrecognized_subcommand(target, words_[i]);
      target.commands.push_back(next);
    }
    return stop(ParseStop::Kind::HelpRequested, help_text(target));
  }

  // Checks what only the whole line shows (conflicts, missing arguments, a missing subcommand) for the
  // command at `level`, then gives every argument not typed its default.
  std::expected<void, ParseStop> finish_level(std::size_t level_index) {
    // Cut down to this level so that messages and usage lines name the command being checked, not
    // the deepest one.
    Scope scope = scope_;
    scope.commands.resize(level_index + 1);
    const Command& command = scope.current();
    Level& level = levels_[level_index];
    const auto typed = [&](const std::string& id) { return level.typed.contains(id); };
    const auto own = [&](const std::string& id) -> const Argument& {
      const auto found = std::ranges::find(command.arguments, id, &Argument::id);
      if (found == command.arguments.end()) fault("argument relation names unknown id " + id);
      return *found;
    };
    for (const Argument& argument : command.arguments) {
      if (!typed(argument.id)) continue;
      // Every typed argument is visited, so a conflict declared on one side is enough. The side
      // that declares it is named first.
      for (const auto& other : argument.conflicts_with) {
        if (typed(other)) {
          return stop(ParseStop::Kind::UsageError,
                      error_text("the argument '" + argument_display(argument) + "' cannot be used with '" +
                                     argument_display(own(other)) + "'", {}, &scope));
        }
      }
    }
    // Collects all missing arguments, so the user sees them in one message.
    std::string missing;
    for (const Argument& argument : command.arguments) {
      // Only typed arguments are spared: a required one is reported as missing even if it has a
      // default.
      if (typed(argument.id)) continue;
      // One typed argument from the list is enough to lift the requirement. The empty test is
      // needed because none_of is true for an empty list.
      const bool unless_rule_fails = !argument.required_unless_present.empty() &&
                                     std::ranges::none_of(argument.required_unless_present, typed);
      // The reverse direction: some typed argument asks for this one. An argument that is merely
      // defaulted asks for nothing.
      const bool required_by_other = std::ranges::any_of(command.arguments, [&](const Argument& a) {
        return typed(a.id) && std::ranges::find(a.requires_present, argument.id) != a.requires_present.end();
      });
      if (argument.required || unless_rule_fails || required_by_other) missing += "\n  " + argument_display(argument);
    }
    if (!missing.empty()) {
      return stop(ParseStop::Kind::UsageError,
                  error_text("the following required arguments were not provided:" + missing, {}, &scope));
    }
    // Only the deepest level can lack its subcommand; each level above it has one by being
    // followed by another.
    if (command.subcommand_required && level_index + 1 == levels_.size()) {
      std::vector<std::string> names;
      for (const Command& subcommand : command.subcommands) names.push_back(subcommand.name);
      names.push_back("help");
      return stop(ParseStop::Kind::UsageError,
                  error_text("'" + command_words(scope) + "' requires a subcommand but one was not provided\n  [subcommands: " +
                                 joined(names) + "]", {}, &scope));
    }
    // Last, once the checks have passed. An untyped option or positional without a default gets no
    // entry at all.
    for (const Argument& argument : command.arguments) {
      if (typed(argument.id)) continue;
      if (argument.form == ArgumentForm::Flag) {
        level.matches.add_value(argument.id, false);
      } else if (argument.default_value) {
        // Goes through the same converter as typed text, so a default has the same stored type as
        // a typed value.
        auto value = argument.parser.parse(*argument.default_value);
        // The text comes from the definition, not from the user, so a refusal is a fault and not a
        // usage error.
        if (!value) fault("the default of " + argument.id + " is not a value of its kind");
        level.matches.add_value(argument.id, std::move(*value));
      }
    }
    return {};
  }

  std::span<const std::string> words_;
  Scope scope_;
  std::vector<Level> levels_;
  std::size_t index_ = 0;
};

}  // namespace

std::expected<ArgMatches, ParseStop> parse_command_line(const Command& root, std::span<const std::string> arguments) {
  return LineParser(root, arguments).run();
}

// Uses the defined name of the root, since there is no command line to take a program name from.
// An unknown name in `path` ends in fault.
std::string render_help(const Command& root, std::span<const std::string> path) {
  return help_text(scope_of(root, path, root.name));
}

// Gives a message from outside the parser the same layout as its own errors. The usage shown is
// the root's, under its defined name.
ParseStop format_usage_error(const Command& root, std::string_view message) {
  const Scope scope{{&root}, root.name};
  return ParseStop{ParseStop::Kind::UsageError, error_text(message, {}, &scope)};
}

}  // namespace tarvix::platform
