/*
 * Exercises the reading of JSON into structs through tables of fields, on two roads that should
 * accept the same records. One road reads from the text as it goes and reports positions; the
 * other parses the text into a value first and then reads from memory, where failures have no
 * position. Small example types supply the readers: a record with defaults, one that refuses
 * unknown keys, a variant with data and a record chosen by a tag. A reader takes a ValueSource and
 * hands it on to the readers of its fields, so the same reader serves both roads. The case tables
 * give the expected text for either road side by side.
 */
#include "platform/json_record.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace tarvix::platform {
namespace json_record_test {
namespace {

// A small example record with a nested record, an optional text, an enumeration and defaults.
struct Coordinate {
  std::uint16_t row = 0;
  std::uint16_t column = 0;
};

enum class Mode : std::uint8_t { fast, careful, exact };

struct Probe {
  std::string name;
  Coordinate origin;
  std::optional<std::string> detail;
  // The initializers from here down are the values that stay when a defaulted field is absent: a
  // record with just a name and an origin ends with fast, 0.05 and 7.
  Mode mode = Mode::fast;
  double alpha = 0.05;
  std::uint64_t count = 7;
};

JsonResult<Coordinate> read_coordinate(ValueSource& source) {
  // The table is built on the first call and shared by later ones. The order of the fields is the
  // order of the sequence form: [1,2] gives row 1 and column 2, so swapping the two lines would
  // swap the numbers without a failure.
  static const auto fields = RecordFields<Coordinate>(struct_expecting("Coordinate"))
                                 .field("row", &Coordinate::row, read_u16)
                                 .field("column", &Coordinate::column, read_u16);
  return fields.read(source);
}

JsonResult<Mode> read_mode(ValueSource& source) {
  static constexpr std::array<std::string_view, 3> names = {"fast", "careful", "exact"};
  // The position in the list of names is cast to the enumeration, so both must keep the same
  // order: "careful" is at index 1, which is Mode::careful.
  return static_cast<Mode>(TARVIX_TRY(read_unit_enum(source, names)));
}

JsonResult<Probe> read_probe(ValueSource& source) {
  // Name and origin must be present. An optional field may be left out of the map form, but in the
  // sequence form its place must still be filled, if need be with null. Defaulted fields may be
  // missing from both: ["p",[1,2],null] is complete, while ["p",[1,2]] has an invalid length.
  static const auto fields = RecordFields<Probe>(struct_expecting("Probe"))
                                 .field("name", &Probe::name, read_string)
                                 .field("origin", &Probe::origin, read_coordinate)
                                 .field("detail", &Probe::detail, read_optional<read_string>, FieldPresence::optional)
                                 .field("mode", &Probe::mode, read_mode, FieldPresence::defaulted)
                                 .field("alpha", &Probe::alpha, read_f64, FieldPresence::defaulted)
                                 .field("count", &Probe::count, read_u64, FieldPresence::defaulted);
  return fields.read(source);
}

template <typename T>
JsonResult<T> read_streamed(std::string_view text, JsonResult<T> (*read)(ValueSource&)) {
  return read_json_text(text, read);
}

// Parses first, then reads from the value in memory (no positions).
template <typename T>
JsonResult<T> read_buffered(std::string_view text, JsonResult<T> (*read)(ValueSource&),
                            BufferedFlavor flavor = BufferedFlavor::value) {
  // A text that does not parse fails here, still with a position, before the reader is called. The
  // parsed value lives no longer than this function, so T must own what it keeps and not point
  // into it.
  const JsonValue parsed = TARVIX_TRY(parse_json_value(text));
  return read_json_value(parsed, read, flavor);
}

template <typename T>
std::string outcome(const JsonResult<T>& result) {
  // Success becomes "ok", so one string comparison covers both good and bad cases.
  return result ? "ok" : result.error().text();
}

TEST(JsonRecord, ReadsTheMapAndSequenceFormsOnBothRoads) {
  // The cases vary the order of keys, an unknown key whose nested value is passed over, null for
  // an optional field, an integer given for a float, and map and sequence forms nested in one
  // another. The origin is 1 and 2 in all of them, so it has no column here.
  const struct {
    const char* text;
    const char* name;
    std::optional<std::string> detail;
    Mode mode;
    double alpha;
    std::uint64_t count;
  } cases[] = {
      {R"({"name":"p","origin":{"row":1,"column":2}})", "p", std::nullopt, Mode::fast, 0.05, 7},
      {R"({"origin":[1,2],"zzz":{"deep":[1,{"x":null}],"s":"\u00e9"},"name":"q","detail":"d","alpha":1})", "q", "d",
       Mode::fast, 1.0, 7},
      {R"({"name":"p","origin":[1,2],"detail":null,"mode":"exact","count":3})", "p", std::nullopt, Mode::exact, 0.05, 3},
      {R"(["p",[1,2],null,{"careful":null},2.5,3])", "p", std::nullopt, Mode::careful, 2.5, 3},
      {R"(["p",{"column":2,"row":1},"d"])", "p", "d", Mode::fast, 0.05, 7},
  };
  for (const auto& c : cases) {
    // Both results are made before the loop starts, the streamed one first. When a check fails,
    // that order tells which road it was.
    for (const auto& probe : {read_streamed<Probe>(c.text, read_probe), read_buffered<Probe>(c.text, read_probe)}) {
      ASSERT_TRUE(probe) << c.text << ": " << probe.error().text();
      EXPECT_EQ(probe->name, c.name) << c.text;
      EXPECT_EQ(probe->origin.row, 1) << c.text;
      EXPECT_EQ(probe->origin.column, 2) << c.text;
      EXPECT_EQ(probe->detail, c.detail) << c.text;
      EXPECT_EQ(probe->mode, c.mode) << c.text;
      EXPECT_EQ(probe->alpha, c.alpha) << c.text;
      EXPECT_EQ(probe->count, c.count) << c.text;
    }
  }
}

TEST(JsonRecord, RefusesMalformedRecordsWithTheReaderTexts) {
  // A number of the right kind but outside the range is an invalid value: 65536 is one more than a
  // u16 holds. A number of another kind is an invalid type, even 2.0. That is also why
  // 18446744073709551616 is a type failure for a u64: past 2^64-1 it has become a float. With too
  // many elements the roads differ, as the stream sees the seventh as trailing characters and the
  // buffered road knows the whole length.
  const struct {
    const char* text;
    const char* streamed;
    const char* buffered;
  } cases[] = {
      {R"({"name":"p","name":"q"})", "duplicate field `name` at line 1 column 18", "duplicate field `name`"},
      // Refused when the key comes again, before its value (a broken value is not reached).
      {R"({"name":"p", "name" :: )", "duplicate field `name` at line 1 column 20", nullptr},
      {R"({"name":"p"})", "missing field `origin` at line 1 column 12", "missing field `origin`"},
      {"{\n}", "missing field `name` at line 2 column 1", "missing field `name`"},
      {R"(["p"])", "invalid length 1, expected struct Probe with 6 elements at line 1 column 5",
       "invalid length 1, expected struct Probe with 6 elements"},
      // An optional field must still stand in the sequence form.
      {R"(["p",[1,2]])", "invalid length 2, expected struct Probe with 6 elements at line 1 column 11",
       "invalid length 2, expected struct Probe with 6 elements"},
      {R"(["p",[1,2],null,"fast",1,3,4])", "trailing characters at line 1 column 28",
       "invalid length 7, expected fewer elements in array"},
      {R"({"name":"p","origin":[1]})", "invalid length 1, expected struct Coordinate with 2 elements at line 1 column 24",
       "invalid length 1, expected struct Coordinate with 2 elements"},
      {R"({"name":"p","origin":{"row":65536,"column":1}})", "invalid value: integer `65536`, expected u16 at line 1 column 33",
       "invalid value: integer `65536`, expected u16"},
      {R"({"name":"p","origin":{"row":-1,"column":1}})", "invalid value: integer `-1`, expected u16 at line 1 column 30",
       "invalid value: integer `-1`, expected u16"},
      {R"({"name":"p","origin":{"row":2.0,"column":1}})", "invalid type: floating point `2.0`, expected u16 at line 1 column 31",
       "invalid type: floating point `2.0`, expected u16"},
      {R"({"name":"p","origin":{"row":"3","column":1}})", "invalid type: string \"3\", expected u16 at line 1 column 31",
       "invalid type: string \"3\", expected u16"},
      {R"({"name":"p","origin":{"row":1}})", "missing field `column` at line 1 column 30", "missing field `column`"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9",
       "invalid type: integer `5`, expected a string"},
      {R"({"name":"p","origin":true})", "invalid type: boolean `true`, expected struct Coordinate at line 1 column 25",
       "invalid type: boolean `true`, expected struct Coordinate"},
      {R"({"name":"p","origin":null})", "invalid type: null, expected struct Coordinate at line 1 column 25",
       "invalid type: null, expected struct Coordinate"},
      {R"({"name":"p","origin":[1,2],"count":2.0})", "invalid type: floating point `2.0`, expected u64 at line 1 column 38",
       "invalid type: floating point `2.0`, expected u64"},
      {R"({"name":"p","origin":[1,2],"count":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 55",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"name":"p","origin":[1,2],"alpha":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 38",
       "invalid type: string \"x\", expected f64"},
      {R"("p")", "invalid type: string \"p\", expected struct Probe at line 1 column 3",
       "invalid type: string \"p\", expected struct Probe"},
      {"[", "EOF while parsing a list at line 1 column 1", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_streamed<Probe>(c.text, read_probe)), c.streamed) << c.text;
    // A null marks a text that cannot be parsed whole, so there is no buffered reading to compare.
    if (c.buffered) {
      EXPECT_EQ(outcome(read_buffered<Probe>(c.text, read_probe)), c.buffered) << c.text;
    }
  }
}

// A record that refuses keys it does not know, the lists of the messages naming one to three fields.
struct Strict {
  std::uint16_t a = 0;
  std::uint16_t b = 0;
  std::uint16_t c = 0;
};

template <std::size_t Fields>
JsonResult<Strict> read_strict(ValueSource& source) {
  // Each value of Fields has a table of its own, built once by the lambda called on the spot.
  // Fields must be 1, 2 or 3: with another number no branch returns a table and the code does not
  // compile. Only a is required, the others are defaulted.
  static const auto fields = [] {
    auto table = RecordFields<Strict>(struct_expecting("Strict")).field("a", &Strict::a, read_u16);
    if constexpr (Fields == 1) return std::move(table).refuse_unknown_fields();
    if constexpr (Fields == 2)
      return std::move(table).field("b", &Strict::b, read_u16, FieldPresence::defaulted).refuse_unknown_fields();
    if constexpr (Fields == 3)
      return std::move(table)
          .field("b", &Strict::b, read_u16, FieldPresence::defaulted)
          .field("c", &Strict::c, read_u16, FieldPresence::defaulted)
          .refuse_unknown_fields();
  }();
  return fields.read(source);
}

TEST(JsonRecord, RefusesUnknownFieldsWhereTheRecordAsksListingItsFields) {
  // The value after "x" is broken, yet the unknown key is what gets reported: the key is refused
  // as soon as it is read, at its closing quote in column 10.
  EXPECT_EQ(outcome(read_streamed<Strict>(R"({"a":1,"x":[})", read_strict<1>)),
            "unknown field `x`, expected `a` at line 1 column 10");
  EXPECT_EQ(outcome(read_buffered<Strict>(R"({"x":1,"a":1})", read_strict<2>)), "unknown field `x`, expected `a` or `b`");
  // Keys are compared with their case, so "A" is unknown although "a" exists.
  EXPECT_EQ(outcome(read_streamed<Strict>(R"({"a":1,"A":1})", read_strict<3>)),
            "unknown field `A`, expected one of `a`, `b`, `c` at line 1 column 10");
  // The keys may come in another order than the table, and the missing b keeps its default.
  EXPECT_EQ(outcome(read_streamed<Strict>(R"({"c":1,"a":1})", read_strict<3>)), "ok");
  // The sequence form has no keys to refuse.
  EXPECT_EQ(outcome(read_streamed<Strict>("[1,2,3]", read_strict<3>)), "ok");
}

// In the text below, the closing quote of the second key is byte 18 and the colon is byte 19. The
// stream counts the colon because it has been looked at.
TEST(JsonRecord, StreamPositionsCountTheByteLookedAtAfterAFailure) {
  // The duplicate is found with the colon looked at but not consumed.
  const char* text = R"({"name":"p","name":"q"})";
  EXPECT_EQ(outcome(read_json_text<Probe>(text, read_probe, JsonPositionMode::stream)),
            "duplicate field `name` at line 1 column 19");
  EXPECT_EQ(outcome(read_json_text<Probe>(text, read_probe, JsonPositionMode::text)),
            "duplicate field `name` at line 1 column 18");
}

TEST(JsonRecord, ReadAndSkippedValuesShareTheDepthLimit) {
  // The function reads a list whose elements it reads itself, so it follows brackets to whatever
  // depth the text has. It is a std::function, declared with its type, because a lambda held by
  // auto could not name itself in its own body. The capture is by reference, so it must not be
  // used after this test's scope.
  std::function<JsonResult<void>(ValueSource&)> nested = [&](ValueSource& source) { return read_sequence(source, nested); };
  const auto levels = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(read_json_document(levels(127), nested));
  EXPECT_EQ(read_json_document(levels(128), nested).error().text(), "recursion limit exceeded at line 1 column 128");
  // An unknown key's value is skipped one level below the record: 126 more levels fit.
  const auto with_unknown = [&](std::size_t n) { return R"({"name":"p","origin":[1,2],"unknown":)" + levels(n) + "}"; };
  // The record itself is level 1, so 126 levels inside the unknown key reach 127. The text before
  // the brackets is 37 bytes long, which puts the 127th bracket, level 128, at column 37 + 127 =
  // 164. The 200000 levels stop at the same place.
  const struct {
    std::string text;
    const char* outcome;
  } cases[] = {
      {with_unknown(126), "ok"},
      {with_unknown(127), "recursion limit exceeded at line 1 column 164"},
      {with_unknown(200'000), "recursion limit exceeded at line 1 column 164"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_streamed<Probe>(c.text, read_probe)), c.outcome) << c.text.size();
    // A document parsed whole before it is read keeps the same limit.
    EXPECT_EQ(outcome(read_buffered<Probe>(c.text, read_probe)), c.outcome) << c.text.size();
  }
}

TEST(JsonRecord, ReadsEnumerationsAsANameOrASingleEntryMap) {
  const auto in_record = [](const char* mode) { return std::string(R"({"name":"p","origin":[1,2],"mode":)") + mode + "}"; };
  // The last two columns both read from memory and differ in flavor. Just one case tells them
  // apart: an empty map as the payload of "careful" passes for tagged content and is refused for a
  // plain value. For a number, an empty map or a map with two entries, the stream says "expected
  // value", while the roads from memory name what they found. The value of mode begins at column
  // 35.
  const struct {
    const char* mode;
    const char* streamed;
    const char* value_road;
    const char* content_road;
  } cases[] = {
      {R"("careful")", "ok", "ok", "ok"},
      {R"({"careful":null})", "ok", "ok", "ok"},
      {R"({"careful":{}})", "invalid type: map, expected unit at line 1 column 45", "invalid type: map, expected unit", "ok"},
      {R"({"careful":1})", "invalid type: integer `1`, expected unit at line 1 column 46", "invalid type: integer `1`, expected unit",
       "invalid type: integer `1`, expected unit"},
      {R"("Fast")", "unknown variant `Fast`, expected one of `fast`, `careful`, `exact` at line 1 column 40",
       "unknown variant `Fast`, expected one of `fast`, `careful`, `exact`",
       "unknown variant `Fast`, expected one of `fast`, `careful`, `exact`"},
      {R"({"slow":null})", "unknown variant `slow`, expected one of `fast`, `careful`, `exact` at line 1 column 41",
       "unknown variant `slow`, expected one of `fast`, `careful`, `exact`",
       "unknown variant `slow`, expected one of `fast`, `careful`, `exact`"},
      {"3", "expected value at line 1 column 35", "invalid type: integer `3`, expected string or map",
       "invalid type: integer `3`, expected string or map"},
      {"{}", "expected value at line 1 column 36", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"({"fast":null,"exact":null})", "expected value at line 1 column 46", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    const std::string text = in_record(c.mode);
    EXPECT_EQ(outcome(read_streamed<Probe>(text, read_probe)), c.streamed) << text;
    EXPECT_EQ(outcome(read_buffered<Probe>(text, read_probe)), c.value_road) << text;
    EXPECT_EQ(outcome(read_buffered<Probe>(text, read_probe, BufferedFlavor::tagged_content)), c.content_road) << text;
  }
}

TEST(JsonRecord, ListsTheAcceptedNamesOfAnUnknownVariant) {
  // The wording follows the number of names: a single name stands alone, two are joined by "or",
  // three are introduced by "one of", and an empty list has a sentence of its own. The names keep
  // the order given.
  const struct {
    std::vector<std::string_view> names;
    const char* message;
  } cases[] = {
      {{"neumaier"}, "unknown variant `x`, expected `neumaier`"},
      {{"population", "sample"}, "unknown variant `x`, expected `population` or `sample`"},
      {{"a", "b", "c"}, "unknown variant `x`, expected one of `a`, `b`, `c`"},
      {{}, "unknown variant `x`, there are no variants"},
  };
  for (const auto& c : cases) EXPECT_EQ(unknown_variant_error("x", c.names).text(), c.message);
}

// A variant that carries data: the bare name is refused, the single-entry map gives the data.
struct Control {
  std::size_t variant = 0;
  std::string strain;
};

JsonResult<Control> read_control(ValueSource& source) {
  // The flag says whether the variant carries data, and the position in the list is the number
  // that ends up in Control::variant: "none" gives 1. The additional pair of braces is for the
  // array inside std::array.
  static constexpr std::array<VariantInfo, 2> variants = {{{"wild_type", true}, {"none", false}}};
  Control control;
  // read_enum() gives back the index, while the callback reads the payload and writes it straight
  // into control. The callback can ignore the index because a single variant carries data. For
  // "none" the payload reader is not run, since read_string() would refuse the null in
  // {"none":null}, and the strain stays empty.
  control.variant = TARVIX_TRY(read_enum(source, variants, [&](std::size_t, ValueSource& payload) -> JsonResult<void> {
    control.strain = TARVIX_TRY(read_string(payload));
    return {};
  }));
  return control;
}

JsonResult<std::vector<Control>> read_controls(ValueSource& source) { return read_vector<read_control>(source); }

TEST(JsonRecord, ReadsVariantsThatCarryData) {
  // A variant with data needs the map form, so the bare "wild_type" is refused, whereas "none" may
  // be written either way. The last case is refused for its kind before anything is consumed,
  // hence column 0.
  const struct {
    const char* text;
    const char* streamed;
    const char* buffered;
  } cases[] = {
      {R"([{"wild_type":"WT"},"none",{"none":null}])", "ok", "ok"},
      {R"(["wild_type"])", "invalid type: unit variant, expected newtype variant at line 1 column 13",
       "invalid type: unit variant, expected newtype variant"},
      {R"([{"wild_type":5}])", "invalid type: integer `5`, expected a string at line 1 column 15",
       "invalid type: integer `5`, expected a string"},
      {R"({"none":null})", "invalid type: map, expected a sequence at line 1 column 0",
       "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_streamed<std::vector<Control>>(c.text, read_controls)), c.streamed) << c.text;
    EXPECT_EQ(outcome(read_buffered<std::vector<Control>>(c.text, read_controls)), c.buffered) << c.text;
  }
  const auto controls = read_streamed<std::vector<Control>>(R"([{"wild_type":"WT"},"none"])", read_controls);
  ASSERT_TRUE(controls);
  // The size is asserted first because the elements are indexed below.
  ASSERT_EQ(controls->size(), 2u);
  EXPECT_EQ((*controls)[0].strain, "WT");
  EXPECT_EQ((*controls)[1].variant, 1u);
}

JsonResult<std::int64_t> read_i64_value(ValueSource& source) { return read_i64(source); }
JsonResult<unsigned __int128> read_u128_value(ValueSource& source) { return read_u128(source); }
JsonResult<std::uint8_t> read_u8_value(ValueSource& source) { return read_u8(source); }

TEST(JsonRecord, ChecksIntegerRangesOnBothRoads) {
  // The lowest i64 is accepted, and the next check takes 2^63, one past the highest. It fails as
  // an invalid value and not as a type, because it is still an integer, held unsigned.
  EXPECT_EQ(outcome(read_streamed<std::int64_t>("-9223372036854775808", read_i64_value)), "ok");
  EXPECT_EQ(outcome(read_streamed<std::int64_t>("9223372036854775808", read_i64_value)),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(outcome(read_buffered<std::uint8_t>("256", read_u8_value)), "invalid value: integer `256`, expected u8");
  // Reading from the text reaches the full 128 bits, as the digits are still there. From memory,
  // 2^64-1 in the next check is the largest integer that arrives whole.
  EXPECT_EQ(outcome(read_streamed<unsigned __int128>("340282366920938463463374607431768211455", read_u128_value)), "ok");
  EXPECT_EQ(outcome(read_buffered<unsigned __int128>("18446744073709551615", read_u128_value)), "ok");
  // Past 64 bits a parsed value already holds a float.
  EXPECT_EQ(outcome(read_buffered<unsigned __int128>("18446744073709551616", read_u128_value)),
            "invalid type: floating point `1.8446744073709552e19`, expected u128");
  EXPECT_EQ(outcome(read_buffered<unsigned __int128>("-1", read_u128_value)), "invalid value: integer `-1`, expected u128");
}

// An internally tagged record: the tag anywhere among the keys, the rest held and read afterwards.
struct Stored {
  std::size_t stage = 0;
  std::string creator;
  std::string data;
};

JsonResult<Stored> read_stored(std::string_view text) {
  static constexpr std::array<std::string_view, 2> stages = {"imported", "normalized"};
  // The first list holds the tags as documents spell them, the second the names shown in messages.
  // Both are indexed by the same variant number, so they must keep the same order: "normalized" is
  // index 1 and is reported as Stored::Normalized.
  static constexpr std::array<std::string_view, 2> variant_names = {"Imported", "Normalized"};
  JsonReader reader(text);
  const TaggedContent tagged = TARVIX_TRY(read_internally_tagged(reader, "internally tagged enum Stored", "stage", stages));
  // The end of the text is checked before the record is built. So trailing characters are reported
  // with their position, ahead of a missing or wrong field among the held values, and nothing is
  // built from a document with more behind it.
  TARVIX_TRY(reader.finish());
  // The table is made anew on each call, unlike those above, because the text of its messages
  // depends on the tag just read.
  const auto fields = RecordFields<Stored>(struct_variant_expecting("Stored", variant_names[tagged.variant]))
                          .field("creator", &Stored::creator, read_string)
                          .field("data", &Stored::data, read_string);
  BufferedJsonSource source(tagged.content, BufferedFlavor::tagged_content);
  // The record starts with its stage already set from the tag, and the table fills in the other
  // two. The tag has no entry in the table.
  return fields.read(source, Stored{tagged.variant, {}, {}});
}

TEST(JsonRecord, ReadsInternallyTaggedRecordsWithPositionsOnlyForTheTag) {
  // In the sequence form the tag is the first element and is not counted afterwards:
  // ["imported","x"] is reported as length 1 with 2 expected. Failures around the tag are found
  // while the text is read and have a position, such as column 27, the closing quote of the second
  // "stage". An unknown key like "extra" is passed over.
  const struct {
    const char* text;
    const char* failure;  // "ok" when read well
    std::size_t stage;
  } cases[] = {
      {R"({"creator":"x","data":"d","stage":"normalized","extra":[1]})", "ok", 1},
      {R"(["imported","x","d"])", "ok", 0},
      {"{}", "missing field `stage` at line 1 column 2", 0},
      {"[]", "missing field `stage` at line 1 column 2", 0},
      {R"({"stage":"Imported"})", "unknown variant `Imported`, expected `imported` or `normalized` at line 1 column 19", 0},
      {R"({"stage":"imported","stage":"imported"})", "duplicate field `stage` at line 1 column 27", 0},
      {R"({"stage":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 10", 0},
      {"5", "invalid type: integer `5`, expected internally tagged enum Stored at line 1 column 1", 0},
      {R"({"stage":"imported","creator":"x","data":"d"} x)", "trailing characters at line 1 column 47", 0},
      // Found while the record is built from what was held: no position.
      {R"({"stage":"imported"})", "missing field `creator`", 0},
      {R"({"stage":"imported","creator":"x","data":"d","creator":"y"})", "duplicate field `creator`", 0},
      {R"(["imported","x"])", "invalid length 1, expected struct variant Stored::Imported with 2 elements", 0},
      {R"(["imported","x","d","e"])", "invalid length 3, expected 2 elements in sequence", 0},
      {R"({"stage":"imported","creator":"x","data":null})", "invalid type: null, expected a string", 0},
  };
  for (const auto& c : cases) {
    const auto stored = read_stored(c.text);
    EXPECT_EQ(outcome(stored), c.failure) << c.text;
    // The stage is compared just for records that were read; the 0 in the failing cases is a
    // filler.
    if (stored) {
      EXPECT_EQ(stored->stage, c.stage) << c.text;
    }
  }
}

}  // namespace
}  // namespace json_record_test
}  // namespace tarvix::platform
