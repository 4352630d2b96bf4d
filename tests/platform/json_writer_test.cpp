/*
 * Drives JsonWriter by hand and compares the finished text byte for byte, in both layouts and both
 * number styles. One shared sample document goes through the compact and the pretty layout, so
 * those two expected texts differ in whitespace alone. Further cases cover escaping, a refused
 * path, output collected in pieces, absent members, and JsonValue trees written in stored or
 * sorted key order. A writer serves one document: containers close in the reverse order of
 * opening, object values follow a key, and take_document comes last. The death tests break these
 * rules and expect the process to end.
 */
#include "platform/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarvix::platform {
namespace json_writer_test {
namespace {

// The layout comes first, the number style second. compact_generic differs from each of the other
// two in a single field, so a failing comparison points at either the layout or the number style.
constexpr JsonWriterOptions compact_generic{JsonLayout::compact, JsonNumberStyle::generic};
constexpr JsonWriterOptions compact_flat{JsonLayout::compact, JsonNumberStyle::flat};
constexpr JsonWriterOptions pretty_generic{JsonLayout::pretty, JsonNumberStyle::generic};

// One document with every kind of value, nested containers and empty ones.
void write_sample(JsonWriter& w) {
  w.begin_object();
  w.key("name");
  w.string("plate \"A\"");
  w.key("ok");
  w.boolean(true);
  w.key("detail");
  w.null();
  w.key("count");
  // The three integers sit at the edges of their types: 2^64 - 1, 2^128 - 1 and -2^63. A detour
  // through double would round the first two, as a double holds 53 significant bits.
  w.unsigned_integer(std::numeric_limits<std::uint64_t>::max());
  w.key("elapsed");
  w.unsigned_integer_128(~static_cast<unsigned __int128>(0));
  w.key("offset");
  w.signed_integer(std::numeric_limits<std::int64_t>::min());
  w.key("values");
  w.begin_array();
  w.number(2.0);
  w.number(1e16);
  // JSON has no NaN, so the element becomes null instead of being dropped, and the array keeps its
  // length.
  w.number(std::numeric_limits<double>::quiet_NaN());
  w.begin_object();
  w.key("row");
  w.unsigned_integer(3u);
  w.end_object();
  w.end_array();
  w.key("empty_list");
  w.begin_array();
  w.end_array();
  w.key("empty_map");
  w.begin_object();
  w.end_object();
  w.end_object();
}

TEST(JsonWriter, CompactDocumentHasNoWhitespace) {
  JsonWriter w(compact_generic);
  write_sample(w);
  EXPECT_EQ(w.take_document(),
            R"({"name":"plate \"A\"","ok":true,"detail":null,"count":18446744073709551615,)"
            R"("elapsed":340282366920938463463374607431768211455,"offset":-9223372036854775808,)"
            R"("values":[2.0,1e+16,null,{"row":3}],"empty_list":[],"empty_map":{}})");
}

TEST(JsonWriter, PrettyDocumentIndentsTwoSpacesPerLevel) {
  JsonWriter w(pretty_generic);
  write_sample(w);
  EXPECT_EQ(w.take_document(),
            "{\n"
            "  \"name\": \"plate \\\"A\\\"\",\n"
            "  \"ok\": true,\n"
            "  \"detail\": null,\n"
            "  \"count\": 18446744073709551615,\n"
            "  \"elapsed\": 340282366920938463463374607431768211455,\n"
            "  \"offset\": -9223372036854775808,\n"
            "  \"values\": [\n"
            "    2.0,\n"
            "    1e+16,\n"
            "    null,\n"
            "    {\n"
            "      \"row\": 3\n"
            "    }\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {}\n"
            "}");
}

TEST(JsonWriter, NumberStyleDecidesThePlusOfPositiveExponents) {
  // Only 1e16 has a positive exponent in its text, so the two expected texts differ in one
  // character: 1e+16 against 1e16. Both infinities become null, and -0.0 keeps its sign.
  for (const auto& [options, text] : {std::pair{compact_generic, "[1e+16,1.5e-7,-0.0,0.00001,null,null]"},
                                      std::pair{compact_flat, "[1e16,1.5e-7,-0.0,0.00001,null,null]"}}) {
    JsonWriter w(options);
    w.begin_array();
    for (const double v : {1e16, 1.5e-7, -0.0, 0.00001, std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
      w.number(v);
    }
    w.end_array();
    EXPECT_EQ(w.take_document(), text);
  }
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlBytes) {
  // Five control bytes have a short escape; the others take the four-digit form in lower-case hex,
  // so byte 0x1b ends in 001b. The text that starts with a NUL needs its explicit length of 3, or
  // the string would be built empty.
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"\"\tcaf\xC3\xA9", "\"\\\"\\tcaf\xC3\xA9\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json) << c.json;
  }
}

TEST(JsonWriter, PathThatIsNotUtf8FailsAndWritesNothing) {
  JsonWriter w;
  w.begin_array();
  ASSERT_TRUE(w.path("/data/plate\xC3\xA9.txt").has_value());
  // These bytes would decode to U+D800, which UTF-8 does not allow. The refusal must leave no
  // comma behind either, or the array closed below would hold a stray separator.
  const auto failed = w.path("/data/\xED\xA0\x80.txt");  // an encoded surrogate
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "serialization error: path contains invalid UTF-8 characters");
  w.end_array();
  EXPECT_EQ(w.take_document(), "[\"/data/plate\xC3\xA9.txt\"]");
}

TEST(JsonWriter, OutputTakenInPiecesMakesTheSameDocument) {
  JsonWriter pieces;
  std::string joined;
  pieces.begin_object();
  pieces.key("a");
  joined += pieces.take_output();
  pieces.begin_array();
  pieces.boolean(false);
  // Taking output hands over the text but keeps the state of the open containers: the comma before
  // the coming true must still be written, although false has already left the writer.
  joined += pieces.take_output();
  pieces.boolean(true);
  pieces.end_array();
  pieces.end_object();
  EXPECT_TRUE(pieces.complete());
  joined += pieces.take_document();
  EXPECT_EQ(joined, R"({"a":[false,true]})");
}

// An absent value is null in an optional member writer but leaves the whole member out in an
// _if_present one, with no stray separator or line where it would have stood, in either layout.
TEST(JsonWriter, AbsentMemberIsNullOrLeftOutByTheWritersName) {
  // Absent members stand first, between two present ones and last, the three places where a
  // separator could go wrong.
  const auto write_members = [](JsonWriter& w) {
    w.begin_object();
    write_bool_member_if_present(w, "unset", std::nullopt);
    write_bool_member_if_present(w, "on", true);
    write_bool_member_if_present(w, "between", std::nullopt);
    write_bool_member_if_present(w, "off", false);
    write_optional_text_member(w, "text", std::nullopt);
    write_optional_unsigned_member(w, "count", std::nullopt);
    write_optional_float_member(w, "ratio", std::nullopt);
    write_bool_member_if_present(w, "last", std::nullopt);
    w.end_object();
  };
  JsonWriter compact(compact_generic);
  write_members(compact);
  EXPECT_EQ(compact.take_document(), R"({"on":true,"off":false,"text":null,"count":null,"ratio":null})");
  JsonWriter pretty(pretty_generic);
  write_members(pretty);
  EXPECT_EQ(pretty.take_document(),
            "{\n  \"on\": true,\n  \"off\": false,\n  \"text\": null,\n  \"count\": null,\n"
            "  \"ratio\": null\n}");

  // With no member written the object must close as {} on one line even in the pretty layout, so
  // an absent member does not count as content.
  JsonWriter nothing_present(pretty_generic);
  nothing_present.begin_object();
  write_bool_member_if_present(nothing_present, "unset", std::nullopt);
  nothing_present.end_object();
  EXPECT_EQ(nothing_present.take_document(), "{}");
}

JsonValue sample_value() {
  // Z (0x5A) sorts before a (0x61), a before its extension ab, and the accented key would come
  // first if bytes were compared as signed, since 0xC3 would then be -61.
  return JsonObject{
      {"b", JsonValue(std::uint64_t{1})},
      {"\xC3\xA9", JsonValue(std::string("accent"))},
      {"a", JsonArray{JsonObject{{"z", JsonValue(true)}, {"y", JsonValue(std::int64_t{-2})}}, JsonValue(0.5)}},
      {"ab", JsonValue()},
      {"b", JsonValue(std::uint64_t{2})},
      {"Z", JsonObject{}},
  };
}

TEST(JsonWriter, ValueKeepsStoredOrderOrSortsKeysByBytes) {
  EXPECT_EQ(json_value_text(sample_value(), compact_generic, JsonKeyOrder::stored),
            "{\"b\":1,\"\xC3\xA9\":\"accent\",\"a\":[{\"z\":true,\"y\":-2},0.5],\"ab\":null,\"b\":2,\"Z\":{}}");
  // Sorted at every depth, bytes compared unsigned (so the accented key comes last), and of the
  // repeated "b" only the later member is kept.
  EXPECT_EQ(json_value_text(sample_value(), compact_generic, JsonKeyOrder::sorted),
            "{\"Z\":{},\"a\":[{\"y\":-2,\"z\":true},0.5],\"ab\":null,\"b\":2,\"\xC3\xA9\":\"accent\"}");
  EXPECT_EQ(json_value_text(JsonValue(JsonObject{{"k", JsonArray{}}}), pretty_generic, JsonKeyOrder::sorted),
            "{\n  \"k\": []\n}");
  EXPECT_EQ(json_value_text(JsonValue(1e16), compact_flat, JsonKeyOrder::stored), "1e16");
}

// EXPECT_DEATH runs each block in a child process and matches the text against its stderr, so the
// fault does not end the test program itself.
TEST(JsonWriterDeathTest, MisuseIsAProgramFault) {
  EXPECT_DEATH(
      {
        JsonWriter w;
        w.begin_object();
        w.boolean(true);
      },
      "without a key");
  EXPECT_DEATH(
      {
        JsonWriter w;
        w.begin_array();
        w.end_object();
      },
      "matches no open container");
  EXPECT_DEATH(
      {
        JsonWriter w;
        w.begin_array();
        (void)w.take_document();
      },
      "not complete");
}

}  // namespace
}  // namespace json_writer_test
}  // namespace tarvix::platform
