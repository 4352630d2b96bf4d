#include "platform/utf8.hpp"

#include <gtest/gtest.h>


namespace tarvix {
namespace utf8_test {
namespace {

TEST(Utf8, LossyConversionReplacesEachMaximalInvalidSequence) {
  const struct {
    std::string bytes;
    std::string shown;
    bool valid;
  } cases[] = {
      {"plain", "plain", true},
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b", false},
      {"\xE2\x82", "\xEF\xBF\xBD", false},                  // truncated three-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // surrogate: each byte replaced
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},      // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lossy_utf8(c.bytes), c.shown) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
  }
}

TEST(Utf8, ThePrefixEndsAtTheFirstBadSequenceWhereverItFallsInARunOfAscii) {
  // Each piece after 0 to 19 ASCII bytes and before more: runs of ASCII are passed over a word at a
  // time, so the piece falls at every offset within a word and across the end of one.
  const struct {
    std::string piece;
    bool valid;
  } pieces[] = {
      {"\x7F", true},          {"\xC3\xA9", true},     {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true},
      {"\x80", false},         {"\xFF", false},        {"\xC3", false},        {"\xE2\x82", false},
      {"\xED\xA0\x80", false}, {"\xC0\xAF", false},    {"\xF4\x90\x80\x80", false},
  };
  for (const auto& p : pieces) {
    for (std::size_t before = 0; before < 20; ++before) {
      for (const std::size_t after : {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{17}}) {
        const std::string bytes = std::string(before, 'a') + p.piece + std::string(after, 'z');
        SCOPED_TRACE(::testing::Message() << "piece " << to_lossy_utf8(p.piece) << " after " << before << " before " << after);
        EXPECT_EQ(is_valid_utf8(bytes), p.valid);
        EXPECT_EQ(valid_utf8_prefix_length(bytes), p.valid ? bytes.size() : before);
      }
    }
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {" \t7\r\n", "7"},
      {"\xC2\xA0" "7 7" "\xE3\x80\x80", "7 7"},  // no-break space and ideographic space
      {"\xE2\x80\x8B" "7", "\xE2\x80\x8B" "7"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
      {"7\xFF ", "7\xFF"},  // an invalid byte stops the trim
      {" \xC2", "\xC2"},    // a truncated sequence is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace utf8_test
}  // namespace tarvix
