// Regular expressions with named groups, for patterns a user writes. Matching runs in time linear in
// the text whatever the pattern (an automaton, never backtracking), a compiled pattern's memory is
// bounded, and a pattern longer than kMaxRegexPatternBytes is refused before it is compiled. Matches
// are leftmost-first: of the alternatives that match at the leftmost position, the first in the
// pattern wins ("a|ab" on "ab" takes "a"). Syntax: groups are named "(?P<name>...)"; "\d", "\w" and
// "\s" are ASCII classes; texts and patterns are UTF-8.
// Thread-safety: a compiled Regex is immutable; copies share it and may match from any threads at once.
// Lifetimes: a RegexMatch refers into the text it was found in, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core_error.hpp"

namespace re2 {
class RE2;
}

namespace tarvix::platform {

inline constexpr std::size_t kMaxRegexPatternBytes = 4096;
// What one compiled pattern may take for its programs and the automata built while matching.
inline constexpr std::int64_t kMaxRegexMemoryBytes = 8 * 1024 * 1024;

class RegexMatch;

class Regex {
 public:
  // The compiled pattern, or the reason it cannot be compiled as text: the engine's own words, the
  // length cap's ("regular expression is longer than 4096 bytes"), "duplicate capture group name: {}"
  // for two groups of one name, or "out of memory".
  static std::expected<Regex, std::string> compile(std::string_view pattern);

  // Whether the pattern declares a group of that name anywhere, even inside an optional part.
  bool declares_group(std::string_view name) const;

  // The leftmost match anywhere in `text`, or none. Running out of memory while matching fails with
  // InvalidConfiguration "not enough memory to match a regular expression".
  Result<std::optional<RegexMatch>> search(std::string_view text) const;
  // The leftmost match, only when it spans `text` from its first to its last byte. Unlike an
  // anchored match this keeps the leftmost-first choice: "a|ab" does not match "ab" whole.
  Result<std::optional<RegexMatch>> match_whole(std::string_view text) const;

 private:
  explicit Regex(std::shared_ptr<const re2::RE2> pattern) : pattern_(std::move(pattern)) {}
  std::shared_ptr<const re2::RE2> pattern_;
};

class RegexMatch {
 public:
  // The text of the whole match.
  std::string_view text() const { return *groups_.front(); }
  // What the named group took: none when the pattern has no such group or the group took no part in
  // the match; an empty text when it took part and matched nothing.
  std::optional<std::string_view> group(std::string_view name) const;

 private:
  friend class Regex;
  RegexMatch(std::shared_ptr<const re2::RE2> pattern, std::vector<std::optional<std::string_view>> groups)
      : pattern_(std::move(pattern)), groups_(std::move(groups)) {}

  std::shared_ptr<const re2::RE2> pattern_;
  std::vector<std::optional<std::string_view>> groups_;  // index 0 is the whole match
};

}  // namespace tarvix::platform
