// The command-line parser: a declarative command tree (commands, subcommands, positional, option and
// flag arguments with value parsers, defaults, required marks, conflicts and global options), the parse
// of one process command line into typed matches, and the generated help, version and usage-error texts.
//
// Our own rather than CLI11: the fixed rules (an option's value is the next word or joined by "=", a
// value given to a flag or an option given twice is refused, strict decimal counts, exact enumeration
// words, every missing required argument named, help on an empty line on standard error, a `help`
// subcommand, the version flag on the root only, exit code 2 for every usage error) would each need an
// adapter around the library; a table-driven parser states them directly in less code.
//
// Thread-safety: definitions and matches are plain values; parsing and rendering are pure functions of
// their arguments, so any number may run at once on different values.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/core_error.hpp"

namespace tarvix::platform {

// Why a value parser refused a word.
// A kind whose own grammar has no empty text (counts, reals, "true"/"false") refuses the empty word
// as Invalid, naming it like any other rejected text; only paths and the flat enumerations report it
// as Empty, a value required but not supplied.
struct ValueRefusal {
  enum class Kind : std::uint8_t {
    Invalid,      // not a value of the argument's kind; `reason` may say why
    Empty,        // the empty word where a value is required
    InvalidUtf8,  // a text argument that is not valid UTF-8
  };
  Kind kind = Kind::Invalid;
  std::string reason;
};

// Turns one raw word (bytes as the operating system gave them) into a typed value. The stored type is
// what the typed access of ArgMatches checks.
class ValueParser {
 public:
  using Convert = std::function<std::expected<std::any, ValueRefusal>(std::string_view raw)>;

  ValueParser();  // text
  explicit ValueParser(Convert convert, std::vector<std::string> possible_values = {});

  std::expected<std::any, ValueRefusal> parse(std::string_view raw) const { return convert_(raw); }
  // The words an enumeration accepts, in declaration order; empty for open kinds.
  const std::vector<std::string>& possible_values() const { return possible_values_; }

 private:
  Convert convert_;
  std::vector<std::string> possible_values_;
};

// A file-system path (std::filesystem::path): any bytes except the empty word.
ValueParser path_values();
// A text (std::string): valid UTF-8, possibly empty.
ValueParser text_values();
// A count (std::uint64_t): decimal digits with an optional leading "+", up to 2^64 - 1.
ValueParser count_values();
// A real (double): optional sign, digits with an optional point and exponent, or "inf", "infinity",
// "nan" in any letter case; nearest value, no range rule. Nothing else, not even surrounding blanks;
// the empty word is refused with "cannot parse float from empty string".
ValueParser real_values();
// A boolean (bool) written as a word: exactly "true" or "false"; the empty word is an invalid value.
ValueParser bool_word_values();
// A small count (std::uint8_t): the count grammar within 0..=255.
ValueParser u8_values();
// An enumeration E whose ordinal i is written words[i]; matched exactly, byte for byte.
ValueParser enumeration_values(std::vector<std::string> words, std::function<std::any(std::size_t)> make);
template <typename E>
ValueParser enumeration_values(std::vector<std::string> words) {
  return enumeration_values(std::move(words), [](std::size_t ordinal) { return std::any(static_cast<E>(ordinal)); });
}

std::expected<std::uint64_t, ValueRefusal> parse_count(std::string_view raw);

enum class ArgumentForm : std::uint8_t {
  Positional,  // takes its place among the positional words, in definition order
  Option,      // --long VALUE or --long=VALUE
  Flag,        // --long, no value; stored as bool, false when absent
};

struct Argument {
  std::string id{};
  ArgumentForm form = ArgumentForm::Positional;
  std::string long_flag{};  // without the leading "--"; empty for a positional
  char short_flag = 0;      // 0: none
  std::string value_name{};
  ValueParser parser = text_values();
  bool required = false;
  bool repeatable = false;  // an option that takes one value per occurrence, kept in order
  std::optional<std::string> default_value{};  // a text converted by `parser`
  std::string help{};
  bool global = false;  // accepted on this command and every command below it
  std::vector<std::string> conflicts_with{};           // ids; forbids the pair in either order
  std::vector<std::string> required_unless_present{};  // ids; required unless one of them was typed
  std::vector<std::string> requires_present{};         // ids that must be typed whenever this one is
};

struct Command {
  std::string name{};
  std::string about{};  // empty: none
  std::optional<std::string> version{};
  bool subcommand_required = false;
  bool help_when_empty = false;  // given no word at all, the command prints its help as a usage error
  std::vector<Argument> arguments{};
  std::vector<Command> subcommands{};

  const Command* find_subcommand(std::string_view wanted) const;
};

// The parse result: every argument that was given or has a default, each value stored with its type,
// and the chosen subcommand with its own matches. Values are taken out once.
class ArgMatches {
 public:
  ArgMatches() = default;
  ArgMatches(ArgMatches&&) noexcept = default;
  ArgMatches& operator=(ArgMatches&&) noexcept = default;

  bool contains(std::string_view id) const { return values_.find(id) != values_.end(); }
  void add_value(const std::string& id, std::any value) { values_[id].push_back(std::move(value)); }
  void set_subcommand(std::string name, ArgMatches matches);

  // The first value of `id`, taken out; none when the id has no value. A value stored with another type
  // is a program fault: the definition and the access disagree.
  template <typename T>
  std::optional<T> take(std::string_view id) {
    auto values = take_all<T>(id);
    if (!values || values->empty()) return std::nullopt;
    return std::move(values->front());
  }
  // Every value of `id` in command-line order, taken out; none when the id has no value.
  template <typename T>
  std::optional<std::vector<T>> take_all(std::string_view id) {
    auto found = values_.find(id);
    if (found == values_.end()) return std::nullopt;
    std::vector<T> result;
    for (auto& value : found->second) {
      T* typed = std::any_cast<T>(&value);
      if (typed == nullptr) mismatch(id);
      result.push_back(std::move(*typed));
    }
    values_.erase(found);
    return result;
  }
  // The chosen subcommand's name and matches, taken out; none when no subcommand was chosen.
  std::optional<std::pair<std::string, ArgMatches>> take_subcommand();

 private:
  [[noreturn]] static void mismatch(std::string_view id);

  std::map<std::string, std::vector<std::any>, std::less<>> values_;
  std::string subcommand_name_;
  std::unique_ptr<ArgMatches> subcommand_;
};

// A parse that ends without matches: a help or version request (printed on standard output, exit 0)
// or a usage error, including the help shown for an empty line (standard error, exit 2).
struct ParseStop {
  enum class Kind : std::uint8_t { HelpRequested, VersionRequested, UsageError };
  Kind kind = Kind::UsageError;
  std::string text;  // complete, ending in a line feed

  bool prints_on_stdout() const { return kind != Kind::UsageError; }
  int exit_code() const { return kind == Kind::UsageError ? 2 : 0; }
};

// `arguments` are the process arguments; the first is the path the program was started under, whose
// file name stands for the root command in usage lines.
std::expected<ArgMatches, ParseStop> parse_command_line(const Command& root, std::span<const std::string> arguments);

// The help of the command reached from `root` by `path` (names of subcommands), as `--help` prints it.
std::string render_help(const Command& root, std::span<const std::string> path = {});

// A usage error raised after parsing, formatted against `root`: the error line, the root's usage
// (naming the program by the root's own name) and the pointer to --help.
ParseStop format_usage_error(const Command& root, std::string_view message);

}  // namespace tarvix::platform
