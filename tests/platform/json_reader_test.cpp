/*
 * Pins down what parsing a JSON text gives: the value with its number kind, or the exact failure
 * text with line and column. Whole texts go through parse_json_value(), while checking, skipping
 * and 128-bit reading are called on a JsonReader directly. The reader counts open levels as it
 * goes, and the same limit of 127 holds for reading, checking and skipping. The last tests cover
 * how a value is named in messages and how a JsonError turns into a core error. The expected texts
 * are compared whole, so a change of wording or column breaks them.
 */
#include "platform/json_reader.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace tarvix::platform {
namespace json_reader_test {
namespace {

// A text that parses gives "no failure", so an unexpected success shows as a plain mismatch and
// error() is not called on a good result.
std::string failure_text(std::string_view text, JsonPositionMode mode = JsonPositionMode::text) {
  const auto value = parse_json_value(text, mode);
  return value ? "no failure" : value.error().text();
}

TEST(JsonReader, KeepsIntegersApartFromFloats) {
  // The spelling and the size decide the kind. Whole numbers from 0 to 2^64-1 are unsigned,
  // negative ones down to -2^63 are signed, and one step beyond either end gives a float. A point
  // or an exponent also makes a float, so "1E2" is 100.0. Too small a number, such as 1e-400,
  // becomes 0.0 without a failure, unlike 1e400, which is out of range.
  const struct {
    const char* text;
    JsonValue value;
  } cases[] = {
      {"0", std::uint64_t{0}},
      {"18446744073709551615", std::uint64_t{18446744073709551615u}},
      {"18446744073709551616", 18446744073709551616.0},  // past u64: a float
      {"-5", std::int64_t{-5}},
      {"-9223372036854775808", std::int64_t{INT64_MIN}},
      {"-9223372036854775809", -9223372036854775809.0},
      {"2.0", 2.0},
      {"1E2", 100.0},
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1e-400", 0.0},
      {" [1, 2.5, null, true, \"x\", {\"k\": []}] ",
       JsonArray{std::uint64_t{1}, 2.5, JsonNull{}, true, std::string("x"), JsonObject{{"k", JsonArray{}}}}},
  };
  for (const auto& c : cases) {
    const auto value = parse_json_value(c.text);
    // This must stop the test, because the next line dereferences the value. The message is built
    // just when the assertion fails, so error() is not called on a success.
    ASSERT_TRUE(value) << c.text << ": " << value.error().text();
    EXPECT_EQ(*value, c.value) << c.text;
  }
  // An integer cannot hold a negative zero, so "-0" has to be a float. It is tested through
  // signbit because -0.0 == 0.0 holds and a comparison would not notice a lost sign.
  const auto negative_zero = parse_json_value("-0");
  ASSERT_TRUE(negative_zero && std::holds_alternative<double>(negative_zero->data));
  EXPECT_TRUE(std::signbit(std::get<double>(negative_zero->data)));
}

TEST(JsonReader, KeepsRepeatedKeysInDocumentOrder) {
  const auto value = parse_json_value(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(value);
  // Both entries for "b" stay, in their places. Reading a record from a parsed value relies on
  // this: a repeated key dropped here could no longer be refused as a duplicate field.
  EXPECT_EQ(*value, (JsonValue(JsonObject{{"b", std::uint64_t{1}}, {"a", std::uint64_t{2}}, {"b", std::uint64_t{3}}})));
}

TEST(JsonReader, ResolvesEscapesAndSurrogatePairs) {
  // The raw literal ends after "caf" and an ordinary one adds the two bytes of é and the closing
  // quote. The pair D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, in UTF-8 F0 9F 98
  // 80. The escaped é and the one written as bytes both end as C3 A9.
  const auto value = parse_json_value(R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00 caf)" "\xC3\xA9\"");
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(std::get<std::string>(value->data), "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80 caf\xC3\xA9");
}

TEST(JsonReader, ReportsSyntaxFailuresWithTheirPositions) {
  const struct {
    const char* text;
    const char* failure;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // a byte-order mark is not skipped
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12x4")", "invalid escape at line 1 column 7"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e999", "number out of range at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\n  \"a\": [1,\n  2,]\n}", "trailing comma at line 3 column 5"},
      {"[\n\n", "EOF while parsing a list at line 3 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_text(c.text), c.failure) << c.text;
}

// In the first text the bad digit x is byte 6 and the last of the four digits is byte 7. The
// stream therefore says column 6, where the table of syntax failures expects 7 for the same text.
TEST(JsonReader, StreamPositionsCountTheByteLookedAt) {
  // A hex escape read from a stream stops at the first bad digit; a whole text checks all four.
  EXPECT_EQ(failure_text(R"("\u12x4")", JsonPositionMode::stream), "invalid escape at line 1 column 6");
  // Here the two modes agree: x is byte 5 in both.
  EXPECT_EQ(failure_text("[1] x", JsonPositionMode::stream), "trailing characters at line 1 column 5");
}

TEST(JsonReader, AcceptsNestingOf127LevelsAndRefusesThe128th) {
  const auto nested = [](int levels, char open, const std::string& inner, char close) {
    return std::string(static_cast<std::size_t>(levels), open) + inner + std::string(static_cast<std::size_t>(levels), close);
  };
  EXPECT_TRUE(parse_json_value(nested(127, '[', "", ']')));
  // The limit is met on opening a level, so the column is that of the 128th bracket and the
  // closing ones are not reached.
  EXPECT_EQ(failure_text(nested(128, '[', "", ']')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each opening is five bytes long, so 127 of them take 635 bytes and the bracket that follows is
  // at column 636. Arrays and objects draw on the same count of levels.
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  EXPECT_TRUE(parse_json_value(objects + "1" + std::string(127, '}')));
  EXPECT_EQ(failure_text(objects + "[1]" + std::string(127, '}')), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, CheckingAValueFailsExactlyWhereReadingItFails) {
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  const std::string texts[] = {
      "", "x", "[1,]", R"({"a":1,})", "[1 2]", R"({"a" 1})", "{1:2}", "[1", "\"a\x01\"", R"("\uD800\u0041")",
      "\"\xFF\"", "01", "1.e5", "1e400", "-1.5e999", "trux", "[1] x",
      std::string(127, '[') + std::string(127, ']'), std::string(128, '[') + std::string(128, ']'),
      objects + "1" + std::string(127, '}'), objects + "[1]" + std::string(127, '}'),
      R"({"a":[1,{"b":null,"a":-0}],"c":"\u00e9","d":[true,false,1.5e-3,18446744073709551616]} )"};
  for (const auto mode : {JsonPositionMode::text, JsonPositionMode::stream}) {
    for (const std::string& text : texts) {
      // Two readers over the same text, because each call consumes it: one builds the value, the
      // other checks it without giving a value back.
      JsonReader reading(text, mode);
      JsonReader checking(text, mode);
      const auto read = reading.read_value();
      const auto checked = checking.check_value();
      // Both must agree before error() is called on the two of them below.
      ASSERT_EQ(checked.has_value(), read.has_value()) << text.substr(0, 60);
      if (!read) {
        EXPECT_EQ(checked.error().text(), read.error().text()) << text.substr(0, 60);
        continue;
      }
      // Texts such as "[1] x" get this far, since the value itself is good. What follows it is
      // found by finish(), which must fail alike after a check and after a reading.
      const auto read_end = reading.finish();
      const auto checked_end = checking.finish();
      EXPECT_EQ(checked_end ? "" : checked_end.error().text(), read_end ? "" : read_end.error().text()) << text;
    }
  }
}

TEST(JsonReader, SkipsAnyValueWithinTheDepthLimit) {
  const auto deep = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  // Skipping finds the same broken places as reading but may word them differently: "[1,]" gives
  // "expected value" here and "trailing comma" there, both at column 4. What follows the skipped
  // value is not looked at, so the texts ending in another value succeed. The 200000 levels are
  // refused at level 128, as 128 levels are.
  const struct {
    std::string text;
    const char* failure;  // empty: skipped well
  } cases[] = {
      {deep(127) + " 1", ""},
      {deep(128), "recursion limit exceeded at line 1 column 128"},
      {deep(200'000), "recursion limit exceeded at line 1 column 128"},
      {objects + "1" + std::string(127, '}'), ""},
      {objects + "{}" + std::string(127, '}'), "recursion limit exceeded at line 1 column 636"},
      {std::string(127, '[') + "1" + std::string(127, ']') + "[[]]", ""},
      {R"({"a":[1,{"b":null}],"c":"\u00e9"} 1)", ""},
      {"[1,]", "expected value at line 1 column 4"},
      {R"({"a":1,})", "key must be a string at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[[1]", "EOF while parsing a list at line 1 column 4"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
  };
  for (const auto& c : cases) {
    JsonReader reader(c.text);
    const auto skipped = reader.skip_value();
    EXPECT_EQ(skipped ? "" : skipped.error().text(), c.failure) << c.text.substr(0, 60);
  }
  // Levels already open when the skip begins count too.
  JsonReader reader("[[1]]");
  // With 126 levels already counted, the first bracket makes 127 and is allowed. The second would
  // make 128 and is refused at its own column, 2.
  for (int level = 0; level < 126; ++level) ASSERT_TRUE(reader.enter_nested());
  EXPECT_EQ(reader.skip_value().error().text(), "recursion limit exceeded at line 1 column 2");
}

TEST(JsonReader, ReadsUnsigned128BitIntegersWhereAsked) {
  // The first number is 2^128-1, the largest that fits. One more is refused at its 39th and last
  // digit. A minus sign counts as out of range, at the sign itself, whereas a quote is an invalid
  // number.
  const struct {
    const char* text;
    const char* failure;  // empty: read well
  } cases[] = {
      {"340282366920938463463374607431768211455", ""},
      {"340282366920938463463374607431768211456", "number out of range at line 1 column 39"},
      {" -1", "number out of range at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"\"5\"", "invalid number at line 1 column 1"},
  };
  for (const auto& c : cases) {
    JsonReader reader(c.text);
    const auto value = reader.read_u128();
    EXPECT_EQ(value ? "" : value.error().text(), c.failure) << c.text;
  }
  JsonReader reader("18446744073709551616");
  // 2^64 is the first value that needs more than 64 bits. parse_json_value() turns the same text
  // into a float, so the exact number is had just through read_u128().
  EXPECT_TRUE(reader.read_u128() == (static_cast<unsigned __int128>(1) << 64));
}

TEST(JsonReader, NamesUnexpectedValuesAsTheMessagesShowThem) {
  // Floats keep a ".0" when whole, which sets `2.0` apart from an integer. Plain digits are used
  // for 1e15 and for 0.00001, exponents from 1e16 upwards and from 1e-6 downwards. Lists and
  // objects are named by kind, without their contents.
  const struct {
    JsonValue value;
    const char* text;
  } cases[] = {
      {std::uint64_t{5}, "integer `5`"},
      {std::int64_t{-5}, "integer `-5`"},
      {2.0, "floating point `2.0`"},
      {-2.5, "floating point `-2.5`"},
      {1e16, "floating point `1e16`"},
      {1e15, "floating point `1000000000000000.0`"},
      {1.5e-7, "floating point `1.5e-7`"},
      {0.0001, "floating point `0.0001`"},
      {1e-5, "floating point `0.00001`"},
      {1e-6, "floating point `1e-6`"},
      {18446744073709551616.0, "floating point `1.8446744073709552e19`"},
      {std::string("a\"b"), "string \"a\\\"b\""},
      {true, "boolean `true`"},
      {JsonNull{}, "null"},
      {JsonArray{}, "sequence"},
      {JsonObject{}, "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_json_value(c.value), c.text);
}

TEST(JsonReader, FailuresBecomeSerializationErrors) {
  const JsonError positioned{"missing field `profile`", JsonPosition{3, 1}};
  EXPECT_EQ(to_core_error(positioned).message(), "serialization error: missing field `profile` at line 3 column 1");
  EXPECT_EQ(to_core_error(positioned).kind(), ErrorKind::Serialization);
  // Without a position the message ends after the text, with no "at line" part.
  EXPECT_EQ(to_core_error({"missing field `dataset`", std::nullopt}).message(),
            "serialization error: missing field `dataset`");
}

}  // namespace
}  // namespace json_reader_test
}  // namespace tarvix::platform
