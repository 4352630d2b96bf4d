#include "platform/debug_text.hpp"

#include <gtest/gtest.h>

#include "platform/unicode_tables.hpp"

namespace tarvix {
namespace debug_text_test {
namespace {

TEST(DebugQuote, EscapesByTheFixedFormsAndTheUnicodeProperties) {
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"", R"("")"},
      {"c1", R"("c1")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"it's a test", R"("it's a test")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},                  // next line: a control character
      {"\xC2\xA0", R"("\u{a0}")"},                  // no-break space: a separator
      {"a\xE2\x80\x8B" "b", R"("a\u{200b}b")"},     // zero width space: a format character
      {"\xE2\x80\xA8", R"("\u{2028}")"},            // line separator
      {"e\xCC\x81", R"("e\u{301}")"},               // combining acute accent
      {"\xE2\x9D\xA4\xEF\xB8\x8F", "\"\xE2\x9D\xA4\\u{fe0f}\""},  // heart, then a variation selector
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},           // printable letters stay as they are
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji
      {"\xCD\xB8", R"("\u{378}")"},                 // unassigned
      {"\xEE\x80\x80", R"("\u{e000}")"},            // private use
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},      // last code point, a noncharacter
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},       // stray byte shows as a replacement character
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted) << c.quoted;
}

TEST(DebugQuote, OptionalTextIsNoneOrSome) {
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional(std::string()), R"(Some(""))");
  EXPECT_EQ(debug_optional(std::string("d\t1")), R"(Some("d\t1"))");
}

TEST(UnicodeTables, RangeEdgesAreExact) {
  const struct {
    char32_t c;
    bool printable;
    bool extend;
  } cases[] = {
      {0x1F, false, false}, {0x20, true, false},    {0x7E, true, false},     {0x7F, false, false},
      {0xA0, false, false}, {0xA1, true, false},    {0xAD, false, false},    {0x2FF, true, false},
      {0x300, true, true},  {0x36F, true, true},    {0x370, true, false},    {0x200C, false, true},
      {0xD800, false, false}, {0xFFFD, true, false}, {0xE01EF, true, true},  {0xE01F0, false, false},
      {0x10FFFF, false, false}, {0x110000, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::is_printable(c.c), c.printable) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(platform::is_grapheme_extend(c.c), c.extend) << std::hex << static_cast<unsigned>(c.c);
  }
}

}  // namespace
}  // namespace debug_text_test
}  // namespace tarvix
