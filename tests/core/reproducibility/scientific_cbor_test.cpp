/*
 * Tests the CBOR form of a reproducibility result from both sides: the writer against fixed bytes,
 * the reader against written values, hand-built documents, faulty ones and cut-off ones. Typed
 * samples go through value_bytes, while generic CBOR trees start as a valid pair from pair_value,
 * are altered by a test and are then wrapped in an outer map. The reader tests pass the same
 * deserializing function to a support helper and check the decoded value, the refusal text or the
 * error kind.
 */
#include "core/reproducibility/scientific_cbor.hpp"

#include <gtest/gtest.h>

#include "tests/core/reproducibility/cbor_test_support.hpp"
#include "tests/support/hex.hpp"

namespace tarvix::core {
namespace scientific_cbor_test {
namespace {

using namespace tarvix::testing;
using platform::CborDecodeError;
using platform::CborEncoder;

// The value's map alone, without the entry key "k".
std::string value_bytes(const ScientificReproducibility& value) {
  // The text "k" takes two bytes in CBOR, 0x61 for a text of length one and 0x6b for the letter,
  // so the map starts at offset 2. A longer key would need a different offset.
  return encoded([&](CborEncoder& e) { return serialize_scientific_reproducibility_cbor(e, "k", value); }).substr(2);
}

PlateKey plate_key(std::optional<std::string> detail, std::string replicate) {
  return PlateKey{{"cond"}, std::move(detail), {"P1"}, {"b1"}, {std::move(replicate)}};
}

// The two pairs cover opposite optional fields: the first has no detail and no p-value, the second
// an empty detail and no r. The numbers only have to survive the trip; they are not computed from
// each other.
ScientificReproducibility example() {
  ScientificReproducibility value;
  value.pairs.push_back({TreatmentKey{"cond", std::nullopt}, "P1", "b1", plate_key(std::nullopt, "10"),
                         plate_key(std::nullopt, "2"), 10, 0.5, std::nullopt});
  value.pairs.push_back({TreatmentKey{"cond", ""}, "P1", "b1", plate_key("", "a"), plate_key("", "b"), 1,
                         std::nullopt, 0.25});
  value.aggregate_r = 0.3646047535181294;
  value.aggregate_weight = 9;
  return value;
}

// A plate key in its five-entry form, where a missing detail is written as an explicit null.
CborValue plate_key_value() {
  return cbor_map({{"condition", cbor_text("c")},
                   {"detail", CborValue::null()},
                   {"source_plate", cbor_text("P")},
                   {"batch", cbor_text("b")},
                   {"replicate", cbor_text("r")}});
}

// A complete pair that the reader accepts, so a refusal after one change to it can be put down to
// that change. Its treatment has no detail entry, unlike the two plate keys.
CborValue pair_value() {
  return cbor_map({{"treatment", cbor_map({{"condition", cbor_text("c")}})},
                   {"source_plate", cbor_text("P")},
                   {"batch", cbor_text("b")},
                   {"first", plate_key_value()},
                   {"second", plate_key_value()},
                   {"valid_count", cbor_uint(5)},
                   {"pearson_r", cbor_float(0.5)},
                   {"p_value", cbor_float(0.25)}});
}

// Wraps one pair in an otherwise valid outer map; the null aggregate_r stands for an absent
// aggregate.
CborValue value_with(CborValue pair) {
  return cbor_map({{"pairs", CborValue::array({std::move(pair)})},
                   {"aggregate_r", CborValue::null()},
                   {"aggregate_weight", cbor_uint(0)}});
}

TEST(ScientificCbor, EmptyResultGoldenBytes) {
  // Reads as a3, a map of three; text "pairs" with 80, an empty array; text "aggregate_r" with f6,
  // null; text "aggregate_weight" with 00. Fields without a value are therefore still written.
  EXPECT_EQ(hex(value_bytes(ScientificReproducibility{})),
            "a3657061697273806b6167677265676174655f72f670616767726567617465"
            "5f77656967687400");
}

TEST(ScientificCbor, TreatmentLeavesOutAnAbsentDetailWhilePlateKeysWriteNull) {
  // The literals below are split where a letter after an escape is itself a hex digit: in
  // "\x69condition" the escape would swallow the c. In the patterns a1, a2 and a5 open maps of
  // one, two and five entries, f6 is null and 60 is the empty text.
  const std::string bytes = hex(value_bytes(example()));
  // "treatment": {"condition": "cond"}
  EXPECT_NE(bytes.find(hex("\x69treatment\xa1\x69" "condition\x64" "cond")), std::string::npos);
  // "first": {"condition": "cond", "detail": null, ...}
  EXPECT_NE(bytes.find(hex("\x65" "first\xa5\x69" "condition\x64" "cond\x66" "detail\xf6")), std::string::npos);
  // The second pair's treatment keeps its empty detail.
  EXPECT_NE(bytes.find(hex("\xa2\x69" "condition\x64" "cond\x66" "detail\x60")), std::string::npos);
}

TEST(ScientificCbor, ValuesReadBackEqual) {
  // Equality here also shows that an absent detail and an empty one stay distinct after reading,
  // since the sample holds both.
  const ScientificReproducibility value = example();
  EXPECT_EQ(decode_with(value_bytes(value), deserialize_scientific_reproducibility_cbor), value);
  EXPECT_EQ(decode_with(value_bytes({}), deserialize_scientific_reproducibility_cbor), ScientificReproducibility{});
}

TEST(ScientificCbor, ReaderAcceptsReorderedIndefiniteAndExtraEntries) {
  CborValue pair = pair_value();
  std::reverse(pair.entries().begin(), pair.entries().end());
  // A missing p_value entry must read as an absent value, not as a missing field.
  cbor_erase(pair, "p_value");
  // The unknown entry holds a map with an array inside, so the reader has to skip a whole nested
  // value and not just one item.
  cbor_set(pair, "unknown", cbor_map({{"x", CborValue::array({cbor_uint(1)})}}));
  CborValue first = plate_key_value();
  cbor_erase(first, "detail");  // the four-entry form
  cbor_set(first, "extra", cbor_text("ignored"));
  cbor_set(pair, "first", first);
  CborValue treatment = cbor_map({{"detail", cbor_text("d")}, {"condition", cbor_text("c")}, {"z", cbor_uint(1)}});
  cbor_set(pair, "treatment", treatment);

  // The value itself as an indefinite map with its keys reversed and the pairs as an indefinite array.
  const std::string bytes = encoded([&](CborEncoder& e) -> platform::CborWrite {
    (void)e.begin_indefinite_map();
    (void)e.write_text("aggregate_weight");
    (void)e.write_unsigned(4);
    (void)e.write_text("aggregate_r");
    (void)e.write_float(0.5);
    (void)e.write_text("other");
    (void)e.write_null();
    (void)e.write_text("pairs");
    (void)e.begin_indefinite_array();
    (void)platform::encode_cbor_value(e, pair);
    (void)e.write_break();
    // Closes the outer map; the break before it closes the pairs array. Indefinite containers end
    // innermost first.
    return e.write_break();
  });
  const auto value = decode_with(bytes, deserialize_scientific_reproducibility_cbor);
  ASSERT_TRUE(value) << value.error().text();
  ASSERT_EQ(value->pairs.size(), 1u);
  const ScientificReplicatePair expected{TreatmentKey{"c", "d"}, "P", "b", PlateKey{{"c"}, std::nullopt, {"P"}, {"b"}, {"r"}},
                                         PlateKey{{"c"}, std::nullopt, {"P"}, {"b"}, {"r"}}, 5, 0.5, std::nullopt};
  EXPECT_EQ(value->pairs[0], expected);
  EXPECT_EQ(value->aggregate_r, 0.5);
  EXPECT_EQ(value->aggregate_weight, 4u);
}

TEST(ScientificCbor, ReaderRefusals) {
  // Builds a fresh pair for each case, so changes do not carry over from one case to the next.
  const auto with_pair = [](auto change) {
    CborValue pair = pair_value();
    change(pair);
    return cbor_bytes(value_with(pair));
  };
  const CborRefusal cases[] = {
      {"pair without batch", with_pair([](CborValue& p) { cbor_erase(p, "batch"); }), "missing field `batch`"},
      {"pair without treatment and batch",
       with_pair([](CborValue& p) {
         // With both fields gone, the error names treatment and not batch, which pins down which
         // missing field is reported first.
         cbor_erase(p, "batch");
         cbor_erase(p, "treatment");
       }),
       "missing field `treatment`"},
      {"negative valid_count", with_pair([](CborValue& p) { cbor_set(p, "valid_count", CborValue::negative_integer(0)); }),
       "unexpected negative integer"},
      {"integer r", with_pair([](CborValue& p) { cbor_set(p, "pearson_r", cbor_uint(1)); }),
       "invalid type: integer `1`, expected float"},
      {"treatment without condition", with_pair([](CborValue& p) { cbor_set(p, "treatment", cbor_map({})); }),
       "missing field `condition`"},
      {"plate key without batch",
       with_pair([](CborValue& p) {
         // The message equals that of a pair without its own batch, but here the gap is one level
         // deeper, in the second plate key.
         CborValue key = plate_key_value();
         cbor_erase(key, "batch");
         cbor_set(p, "second", key);
       }),
       "missing field `batch`"},
      {"number as source plate", with_pair([](CborValue& p) { cbor_set(p, "source_plate", cbor_uint(3)); }),
       "invalid type: integer `3`, expected string"},
      {"pairs twice",
       [] {
         // The repeated entry is appended straight to the entry list. Its value is a valid empty
         // array, so only the repetition can cause the refusal.
         CborValue value = value_with(pair_value());
         value.entries().push_back(CborEntry{cbor_text("pairs"), CborValue::array({})});
         return cbor_bytes(value);
       }(),
       "duplicate field `pairs`"},
      {"pairs not an array", cbor_bytes(cbor_map({{"pairs", cbor_map({})}})), "invalid type: map, expected array"},
      {"no aggregate_weight", cbor_bytes(cbor_map({{"pairs", CborValue::array({})}})),
       "missing field `aggregate_weight`"},
      {"not a map", cbor_bytes(cbor_text("x")), "invalid type: string, expected map"},
  };
  expect_cbor_refusals(cases, deserialize_scientific_reproducibility_cbor);
}

TEST(ScientificCbor, TruncatedInputFailsWithAnIoError) {
  const std::string full = value_bytes(example());
  // Tries each proper prefix, from no bytes at all up to one byte short. The outer map is
  // incomplete in all of them, and running out of input must be reported as an io error wherever
  // the cut falls.
  for (std::size_t length = 0; length < full.size(); ++length) {
    const auto value = decode_with(std::string_view(full).substr(0, length), deserialize_scientific_reproducibility_cbor);
    ASSERT_FALSE(value) << length;
    EXPECT_EQ(value.error().kind(), CborDecodeError::Kind::io) << length;
  }
}

}  // namespace
}  // namespace scientific_cbor_test
}  // namespace tarvix::core
