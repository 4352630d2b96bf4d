/*
 * Runs Regex against fixed patterns and texts: what groups report, when a whole match holds, why a
 * pattern is refused, how long texts fare and whether a copy still matches. The helpers take the
 * results apart first: compiled yields a Regex, while search and whole turn an engine error into a
 * recorded test failure and hand on the optional match. A test body can therefore treat nullopt as
 * "no match" once no failure was recorded.
 */
#include "platform/regex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarvix::platform {
namespace regex_test {
namespace {

// For patterns that are expected to compile. Tests of refused patterns call Regex::compile
// themselves, because such a result holds an error and no Regex to move out.
Regex compiled(std::string_view pattern) {
  auto regex = Regex::compile(pattern);
  EXPECT_TRUE(regex) << pattern << ": " << (regex ? "" : regex.error());
  return *std::move(regex);
}

// Two layers are peeled here: the outer result fails on an engine error, the inner optional is
// empty when the text has no match.
std::optional<RegexMatch> search(const Regex& regex, std::string_view text) {
  auto found = regex.search(text);
  EXPECT_TRUE(found) << found.error().message();
  return found ? *std::move(found) : std::nullopt;
}

std::optional<RegexMatch> whole(const Regex& regex, std::string_view text) {
  auto found = regex.match_whole(text);
  EXPECT_TRUE(found) << found.error().message();
  return found ? *std::move(found) : std::nullopt;
}

TEST(Regex, NamedGroupsTellAbsentFromEmpty) {
  // The detail group sits inside an optional group that begins with "-". "amp-_R1" enters it and
  // reads zero digits, giving ""; "amp_R2" skips it, giving nullopt.
  const Regex regex = compiled("(?P<condition>[a-z]+)(?:-(?P<detail>[0-9]*))?_(?P<replicate>R[0-9])");
  auto match = whole(regex, "amp-_R1");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->group("condition"), "amp");
  EXPECT_EQ(match->group("detail"), "");  // took part, matched nothing
  EXPECT_EQ(match->group("replicate"), "R1");
  EXPECT_EQ(match->group("batch"), std::nullopt);  // not declared

  match = whole(regex, "amp_R2");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->group("detail"), std::nullopt);  // took no part
  EXPECT_TRUE(regex.declares_group("detail"));
  EXPECT_FALSE(regex.declares_group("batch"));
}

TEST(Regex, WholeMatchKeepsTheLeftmostFirstChoice) {
  const struct {
    const char* pattern;
    const char* text;
    std::optional<std::string_view> found;  // the leftmost match
    // Whether match_whole succeeds, which needs the leftmost match itself to cover the text.
    // "a|ab" on "ab" picks "a" and so fails, although the second alternative would fit.
    bool spans;
  } cases[] = {
      {"a|ab", "ab", "a", false},  // an anchored engine would take "ab"
      {"ab|a", "ab", "ab", true},
      {"[0-9]+", "plate12x", "12", false},
      {"[0-9]+", "", std::nullopt, false},
      {"x*", "", "", true},
      {"(?P<c>.+)-(?P<s>5|6|7|8|9|10|11)", "A-B-10", "A-B-10", true},
      {"b", "abc", "b", false},
  };
  for (const auto& c : cases) {
    const Regex regex = compiled(c.pattern);
    const auto found = search(regex, c.text);
    ASSERT_EQ(found.has_value(), c.found.has_value()) << c.pattern << " on " << c.text;
    if (found) {
      EXPECT_EQ(found->text(), *c.found) << c.pattern << " on " << c.text;
    }
    EXPECT_EQ(whole(regex, c.text).has_value(), c.spans) << c.pattern << " on " << c.text;
  }
}

TEST(Regex, RefusesPatternsItCannotCompileWithTheReason) {
  // One byte over the limit; the last check of this test compiles a pattern of exactly the limit.
  const std::string too_long(kMaxRegexPatternBytes + 1, 'a');
  const struct {
    std::string pattern;
    std::string reason;
  } cases[] = {
      {"(?P<c>a", "missing ): (?P<c>a"},
      {"(?P<c>a)(?P<c>b)", "duplicate capture group name: c"},
      {"a{1001}", "invalid repetition size: {1001}"},
      {"\xff", "invalid UTF-8"},
      {too_long, "regular expression is longer than 4096 bytes"},
      // Within the repetition limit, yet beyond the memory a pattern may take.
      {"\\pL{1000}", "pattern too large - compile failed"},
  };
  for (const auto& c : cases) {
    const auto regex = Regex::compile(c.pattern);
    ASSERT_FALSE(regex) << c.pattern.substr(0, 40);
    EXPECT_EQ(regex.error(), c.reason) << c.pattern.substr(0, 40);
  }
  EXPECT_TRUE(Regex::compile(std::string(kMaxRegexPatternBytes, 'a')));
}

// Patterns that take exponential time in a backtracking engine on texts that almost match. Matching
// here is linear, so each case ends at once; a backtracking engine would not end at all.
TEST(Regex, HostilePatternsOnLongTextsEndWithAnAnswer) {
  // The run of "a" fits the repeated parts of the patterns, and the final "!" then denies them a
  // whole match.
  const std::string almost = std::string(20000, 'a') + "!";
  for (const char* pattern : {"(?P<x>a+)+$", "(?P<x>a|a)*b", "(?P<x>a*)*b", "(?P<x>(a|aa)+)+c", "(?P<x>.*a){20}z"}) {
    const Regex regex = compiled(pattern);
    EXPECT_FALSE(whole(regex, almost)) << pattern;
  }
  // Here the "!" is wanted. The first round of the outer repetition greedily takes the whole run,
  // so the group holds 20000 characters.
  const Regex regex = compiled("(?P<x>a+)+!");
  const auto match = whole(regex, almost);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->group("x")->size(), 20000u);
}

TEST(Regex, CopiesShareTheCompiledPattern) {
  const Regex original = compiled("(?P<n>[0-9]+)");
  const Regex copy = original;
  const auto match = whole(copy, "42");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->group("n"), "42");
}

}  // namespace
}  // namespace regex_test
}  // namespace tarvix::platform
