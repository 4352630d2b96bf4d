// The plain readings must give exactly what the general reading gives: the same value, the reader left
// at the same place, and where they decline, nothing consumed, so that the general reading reports
// every failure with its usual text and position.
#include "platform/json_reader.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tarvix::platform {
namespace json_reader_plain_test {
namespace {

constexpr JsonPositionMode kModes[] = {JsonPositionMode::text, JsonPositionMode::stream};

// What a reading came to: its value or failure, where the reader then stands, and how the document ends.
std::string outcome(JsonReader& reader, const std::string& read) {
  const std::string at = reader.locate(JsonError{"stands", std::nullopt}).text();
  const auto end = reader.finish();
  return read + "; " + at + "; " + (end ? "ends" : end.error().text());
}

std::string failure(const JsonError& error) { return "failure: " + error.text(); }

std::string checked_generally(std::string_view text, JsonPositionMode mode) {
  JsonReader reader(text, mode);
  const auto checked = reader.check_value();
  return outcome(reader, checked ? "checked" : failure(checked.error()));
}

// Whether the plain skip took the value goes back through plain. When it declines, the same reader
// goes on to check_value(), not a fresh one, so a byte consumed by the declined attempt would show
// up as a different text or position in the comparison.
std::string checked_plain_first(std::string_view text, JsonPositionMode mode, bool& plain) {
  JsonReader reader(text, mode);
  plain = reader.skip_plain_value();
  if (plain) return outcome(reader, "checked");
  const auto checked = reader.check_value();
  return outcome(reader, checked ? "checked" : failure(checked.error()));
}

TEST(JsonPlainReading, SkipsPlainValuesAsTheGeneralCheckDoesAndLeavesTheRestToIt) {
  // 127 open levels are the most a value may have. The second text has one more, which the plain
  // skip must decline so that the general check can report the limit.
  const std::string deepest = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  // The flag says whether skip_plain_value() takes the text. It looks at one value and no further,
  // so "1 x", "[1] ]" and "nullx" count as plain and finish() finds the rest. Integers are plain
  // up to 18 digits: 123456789012345678 is taken, 1234567890123456789 is left to the general
  // check, as are escapes and exponents.
  const struct {
    std::string text;
    bool plain;
  } cases[] = {
      {R"("abc")", true},
      {"\"caf\xc3\xa9\"", true},
      {"0", true},
      {"-0", true},
      {"123456789012345678", true},
      {"-123456789012345678", true},
      {"-1.5", true},
      {"0.000000000000000000000000000001", true},
      {"true", true},
      {"false", true},
      {"null", true},
      {"[]", true},
      {" { } ", true},
      {R"( [1, "a", {"k": [null, -2.25]}, true] )", true},
      {"{\"a\" :1 ,\n\"a\"\t: 2}", true},  // a repeated key is no failure of the check
      {"1 x", true},
      {"[1] ]", true},
      {"nullx", true},
      {deepest, true},
      {too_deep, false},
      {R"("a\nb")", false},
      {R"("\u00e9")", false},
      {R"("\ud800")", false},
      {R"("\udc00")", false},
      {R"("\ud800\u0041")", false},
      {R"("\ud83d\ude00")", false},
      {R"("\q")", false},
      {"\"a\x01\"", false},
      {"\"\xff\"", false},
      {"\"\xc3\"", false},
      {"\"\xed\xa0\x80\"", false},  // an encoded surrogate is not UTF-8
      {"\"abc", false},
      {"1234567890123456789", false},
      {"18446744073709551616", false},
      {"1" + std::string(400, '0'), false},
      {"1e5", false},
      {"1E400", false},
      {"-1e400", false},
      {"1e-400", false},
      {"01", false},
      {"-01", false},
      {"-", false},
      {"1.", false},
      {"1.e5", false},
      {".5", false},
      {"+1", false},
      {"nul", false},
      {"nulx", false},
      {"tru", false},
      {"fals", false},
      {"[1,]", false},
      {"[1 2]", false},
      {"[1,,2]", false},
      {R"({"a" 1})", false},
      {R"({"a":})", false},
      {"{,}", false},
      {R"({"a":1,})", false},
      {"{1:2}", false},
      {"[", false},
      {R"({"a":1)", false},
      {"", false},
      {"   ", false},
      {"x", false},
  };
  for (const auto& c : cases) {
    for (const JsonPositionMode mode : kModes) {
      bool plain = false;
      EXPECT_EQ(checked_plain_first(c.text, mode, plain), checked_generally(c.text, mode)) << c.text;
      // The comparison above would also hold if the plain skip declined everything, so the flag is
      // checked on its own. It is a separate statement because the call above is what sets it.
      EXPECT_EQ(plain, c.plain) << c.text;
    }
  }
}

TEST(JsonPlainReading, EveryCutOfADocumentFailsAsTheGeneralCheckFails) {
  // The text mixes the kinds of value and ends with the brace that closes its first byte. The é
  // takes two bytes, so one cut falls between them and leaves a broken UTF-8 sequence.
  const std::string document =
      "{\"list\": [1, -2.5, \"text\", true, false, null, {\"k\": \"\xc3\xa9\"}, []],\n \"n\": 0, \"e\": {}}";
  for (std::size_t length = 0; length <= document.size(); ++length) {
    // The view has no terminator after it: beyond the cut lie the next bytes of the document. A
    // reader that looked past its end would find believable text there and not fail as expected.
    const std::string_view cut(document.data(), length);
    for (const JsonPositionMode mode : kModes) {
      bool plain = false;
      EXPECT_EQ(checked_plain_first(cut, mode, plain), checked_generally(cut, mode)) << cut;
      // The outermost brace closes with the last byte, so a shorter cut is incomplete and the
      // plain skip has to decline it.
      EXPECT_EQ(plain, length == document.size()) << cut;
    }
  }
}

TEST(JsonPlainReading, NestingCountsFromTheLevelTheReaderIsAt) {
  // Inside one open array, 126 more levels are the most a value may open.
  for (const int levels : {126, 127}) {
    // With 126 the text is 127 levels deep counting the outer bracket, which is allowed; with 127
    // it is 128 deep, one too many.
    const std::string text = "[" + std::string(static_cast<std::size_t>(levels), '[') +
                             std::string(static_cast<std::size_t>(levels), ']') + "]";
    for (const JsonPositionMode mode : kModes) {
      const auto read = [&](bool plain_first) {
        JsonReader reader(text, mode);
        // These steps open the outer list by hand: count its level, consume the bracket, then move
        // to the first element. Without the counted level the plain skip would have 127 levels to
        // spend and would take the text it must decline.
        EXPECT_TRUE(reader.enter_nested());
        reader.eat();
        bool first = true;
        EXPECT_TRUE(*reader.has_next_element(first));
        const bool plain = plain_first && reader.skip_plain_value();
        EXPECT_EQ(plain, plain_first && levels == 126) << levels;
        // An empty result stands for success when the plain skip has already consumed the value.
        // The outer closing bracket is left unread in both runs, so finish() meets it in both and
        // the outcomes still compare equal.
        const auto checked = plain ? JsonResult<void>{} : reader.check_value();
        return outcome(reader, checked ? "checked" : failure(checked.error()));
      };
      EXPECT_EQ(read(true), read(false)) << levels;
    }
  }
}

// A string read plainly where it can be, then generally; beside it, read generally only.
std::string string_read(std::string_view text, JsonPositionMode mode, bool plain_first, bool& plain) {
  JsonReader reader(text, mode);
  if (plain_first) {
    if (const auto value = reader.read_plain_string()) {
      plain = true;
      return outcome(reader, "string " + std::string(*value));
    }
  }
  // Reached both when the plain reading declines and when it was not asked for, so the general run
  // reports false whatever the text.
  plain = false;
  const auto peek = reader.peek_value();
  if (!peek) return outcome(reader, failure(peek.error()));
  if (*peek != '"') return outcome(reader, failure(reader.invalid_type_here("a string")));
  // peek_value() leaves the quote in place. It has to be consumed here because read_string_body()
  // starts after it.
  reader.eat();
  const auto value = reader.read_string_body();
  return outcome(reader, value ? "string " + *value : failure(value.error()));
}

TEST(JsonPlainReading, PlainStringsReadAsTheGeneralReadingReadsThem) {
  // A leading space, multi-byte characters and the byte 0x7F are still plain. Escapes, control
  // bytes, malformed UTF-8, a missing closing quote and values that are not strings must be
  // declined with nothing consumed.
  const struct {
    std::string text;
    bool plain;
  } cases[] = {
      {R"("SP001")", true},
      {R"( "")", true},
      {"\"\xe2\x82\xac \x7f\"", true},
      {R"("a\"b")", false},
      {R"("\u0041")", false},
      {"\"tab\there\"", false},
      {"\"\xc0\xaf\"", false},  // an overlong encoding
      {"\"\xf4\x90\x80\x80\"", false},  // past U+10FFFF
      {R"("open)", false},
      {"5", false},
      {"", false},
  };
  for (const auto& c : cases) {
    for (const JsonPositionMode mode : kModes) {
      bool plain = false;
      bool unused = false;
      EXPECT_EQ(string_read(c.text, mode, true, plain), string_read(c.text, mode, false, unused)) << c.text;
      EXPECT_EQ(plain, c.plain) << c.text;
    }
  }
}

std::string number_text(const JsonNumber& number) { return describe_json_number(number); }

// An unsigned integer read plainly where it can be, then generally; beside it, read generally only.
std::string unsigned_read(std::string_view text, JsonPositionMode mode, bool plain_first, bool& plain) {
  JsonReader reader(text, mode);
  if (plain_first) {
    if (const auto value = reader.read_plain_unsigned()) {
      plain = true;
      return outcome(reader, number_text(JsonNumber{*value}));
    }
  }
  plain = false;
  const auto peek = reader.peek_value();
  if (!peek) return outcome(reader, failure(peek.error()));
  // A minus sign is let through to read_number(), so "-1" and "-0" come out as numbers and not as
  // type failures. The name u16 is just text for the message: no range is checked here, and 65536
  // reads well.
  if (*peek != '-' && (*peek < '0' || *peek > '9')) return outcome(reader, failure(reader.invalid_type_here("u16")));
  const auto value = reader.read_number();
  return outcome(reader, value ? number_text(*value) : failure(value.error()));
}

TEST(JsonPlainReading, PlainUnsignedIntegersReadAsTheGeneralReadingReadsThem) {
  // The limit is 19 digits, since the largest such number, 9999999999999999999, is still below
  // 2^64. With 20 digits a number may or may not fit, so even 10000000000000000000, which does, is
  // declined. This is one digit more than skip_plain_value() takes.
  const struct {
    std::string text;
    bool plain;
  } cases[] = {
      {"0", true},
      {" 7,", true},
      {"65535", true},
      {"65536}", true},
      {"9999999999999999999", true},
      {"10000000000000000000", false},
      {"18446744073709551616", false},
      {"00", false},
      {"012", false},
      {"-1", false},
      {"-0", false},
      {"1.0", false},
      {"1e2", false},
      {"1E2", false},
      {"2.", false},
      {"\"3\"", false},
      {"", false},
  };
  for (const auto& c : cases) {
    for (const JsonPositionMode mode : kModes) {
      bool plain = false;
      bool unused = false;
      EXPECT_EQ(unsigned_read(c.text, mode, true, plain), unsigned_read(c.text, mode, false, unused)) << c.text;
      EXPECT_EQ(plain, c.plain) << c.text;
    }
  }
}

TEST(JsonPlainReading, LiteralsAreReadWholeOrNotAtAll) {
  const struct {
    const char* text;
    const char* word;
    bool read;
    const char* stands;  // where the reader stands afterwards
  } cases[] = {
      {" null,", "null", true, "stands at line 1 column 5"},
      {"true", "true", true, "stands at line 1 column 4"},
      {"\n false", "false", true, "stands at line 2 column 6"},
      {"nul", "null", false, "stands at line 1 column 0"},
      {"nulL", "null", false, "stands at line 1 column 0"},
      {"true", "false", false, "stands at line 1 column 0"},
      {"", "null", false, "stands at line 1 column 0"},
  };
  for (const auto& c : cases) {
    JsonReader reader(c.text);
    EXPECT_EQ(reader.read_plain_literal(c.word), c.read) << c.text;
    EXPECT_EQ(reader.locate(JsonError{"stands", std::nullopt}).text(), c.stands) << c.text;
  }
}

}  // namespace
}  // namespace json_reader_plain_test
}  // namespace tarvix::platform
