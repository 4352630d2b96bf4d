/*
 * Tests how reproducibility statistics and densities are written to CBOR and read back. Small
 * builders make a valid record as a generic value, and a test then removes, replaces or repeats an
 * entry, encodes the result and hands the bytes to the reader under test. The writers are checked
 * against exact hex bytes and by reading records back. The readers are checked both for the
 * variations they must accept and for the exact error they must return, including for input that
 * is cut short or nested too deeply.
 */
#include "core/reproducibility/reproducibility_cbor.hpp"

#include <gtest/gtest.h>

#include "tests/core/reproducibility/cbor_test_support.hpp"
#include "tests/support/hex.hpp"

namespace tarvix::core {
namespace reproducibility_cbor_test {
namespace {

using namespace tarvix::testing;
using platform::CborDecodeError;
using platform::CborEncoder;

// A CBOR text string of up to 23 bytes starts with one byte, 0x60 plus the length. For example,
// "seed" becomes 64 followed by its four letters in hex, and "before" starts with 66.
std::string key_hex(std::string_view text) {
  // Text heads of length below 24 only.
  return hex(std::string(1, static_cast<char>(0x60 + text.size()))) + hex(text);
}

std::string statistics_bytes(const ReproducibilityStatistics& record) {
  // Without the entry key: the map alone.
  const std::string entry = encoded([&](CborEncoder& e) { return serialize_reproducibility_statistics_cbor(e, "k", record); });
  // The serializer writes a key and then the map. The key "k" takes two bytes, 61 and 6b, and
  // cutting them off leaves the map that the reader expects.
  return entry.substr(2);
}

// A valid record that the refusal cases start from, so the one change a case makes is what causes
// its error. The null p_value shows an optional field that is present without a value.
CborValue statistics_value() {
  return cbor_map({{"observation_count", cbor_uint(12)},
                   {"pearson_r", cbor_float(0.5)},
                   {"p_value", CborValue::null()},
                   {"ci95_low", cbor_float(0.25)},
                   {"ci95_high", cbor_float(0.75)},
                   {"bootstrap_resamples", cbor_uint(100)},
                   {"seed", cbor_uint(7)}});
}

// The numbers agree with each other: the counts 1 and 3 have the maximum 3 and the sum 4. The list
// is shorter than the 2 x 2 cells, which the reader accepts.
CborValue density_value() {
  return cbor_map({{"branch", cbor_text("curated")},
                   {"bins", cbor_uint(2)},
                   {"counts", CborValue::array({cbor_uint(1), cbor_uint(3)})},
                   {"maximum_pixel_count", cbor_uint(3)},
                   {"plotted_observation_count", cbor_uint(4)},
                   {"statistics", statistics_value()}});
}

TEST(ReproducibilityCbor, EmptyPoolStatisticsGoldenBytes) {
  ReproducibilityStatistics record;
  record.seed = 0;
  // a7 opens a map of 7 entries, f6 is null, and 1864 is the number 100, which needs one extra
  // byte because it is above 23. The record leaves all but the seed at its default, so this also
  // fixes the defaults: 0 observations, 100 resamples and no statistics.
  const std::string expected = "a7" + key_hex("observation_count") + "00" + key_hex("pearson_r") + "f6" +
                               key_hex("p_value") + "f6" + key_hex("ci95_low") + "f6" + key_hex("ci95_high") + "f6" +
                               key_hex("bootstrap_resamples") + "1864" + key_hex("seed") + "00";
  EXPECT_EQ(hex(encoded([&](CborEncoder& e) { return serialize_reproducibility_statistics_cbor(e, "before", record); })),
            key_hex("before") + expected);
}

TEST(ReproducibilityCbor, FloatsTakeTheShortestExactWidth) {
  // 1.0 and 0.5 fit a half float (f9). 65536 is above the largest half, 65504, and takes a single
  // (fa). 0.1 has no exact shorter form and keeps all eight bytes of a double (fb).
  const struct {
    double r;
    const char* bytes;
  } cases[] = {{1.0, "f93c00"}, {0.5, "f93800"}, {0.1, "fb3fb999999999999a"}, {65536.0, "fa47800000"}};
  for (const auto& c : cases) {
    ReproducibilityStatistics record;
    record.pearson_r = c.r;
    const std::string bytes = hex(statistics_bytes(record));
    EXPECT_NE(bytes.find(key_hex("pearson_r") + c.bytes), std::string::npos) << c.r;
  }
}

TEST(ReproducibilityCbor, RecordsReadBackEqual) {
  // The values test the limits: a p-value of 1e-300 that a single float could not hold, and the
  // largest 64-bit seed.
  ReproducibilityStatistics statistics{40, 0.3646047535181294, 1e-300, -0.5, 0.1, 100, 0xFFFFFFFFFFFFFFFFULL};
  const std::string stats_bytes = statistics_bytes(statistics);
  EXPECT_EQ(decode_with(stats_bytes, deserialize_reproducibility_statistics_cbor), statistics);

  // Fewer counts than bins x bins are kept as they are.
  const ReproducibilityDensity density{Branch::original, 3, {0, 5, 1000000}, 1000000, 1000005, statistics};
  const std::string density_bytes =
      encoded([&](CborEncoder& e) { return serialize_reproducibility_density_cbor(e, "original", density); });
  // The key "original" takes one head byte and 8 letters, so the map starts at offset 9.
  EXPECT_EQ(decode_with(std::string_view(density_bytes).substr(9), deserialize_reproducibility_density_cbor), density);
}

TEST(ReproducibilityCbor, ReaderAcceptsTheDecoderVariations) {
  // Keys in reverse order, an indefinite map, tags, a byte-string key, a bignum count, undefined for an
  // optional float and unknown keys holding nested containers.
  const std::string bytes = encoded([](CborEncoder& e) -> platform::CborWrite {
    (void)e.write_tag(55799);
    (void)e.begin_indefinite_map();
    (void)e.write_text("seed");
    (void)e.write_tag(2);
    (void)e.write_bytes(std::vector<std::uint8_t>{0, 0, 1, 0});
    (void)e.write_text("extra");
    (void)e.begin_map(1);
    (void)e.write_text("deep");
    (void)e.begin_indefinite_array();
    (void)e.write_unsigned(1);
    (void)e.write_break();
    (void)e.write_bytes(std::vector<std::uint8_t>{'b', 'o', 'o', 't', 's', 't', 'r', 'a', 'p', '_', 'r', 'e', 's',
                                                  'a', 'm', 'p', 'l', 'e', 's'});
    (void)e.write_unsigned(100);
    (void)e.write_text("pearson_r");
    (void)e.write_undefined();
    (void)e.write_text("p_value");
    (void)e.write_tag(1);
    (void)e.write_float(0.5);
    (void)e.write_text("observation_count");
    (void)e.write_unsigned(3);
    return e.write_break();
  });
  const auto record = decode_with(bytes, deserialize_reproducibility_statistics_cbor);
  ASSERT_TRUE(record) << record.error().text();
  // The seed is a bignum (tag 2) with the bytes 0, 0, 1, 0, which is 256, so its leading zeros do
  // not matter. The tag before 0.5 is passed over. The two interval bounds were never written and
  // are read as absent, whereas a missing seed is an error.
  EXPECT_EQ(*record, (ReproducibilityStatistics{3, std::nullopt, 0.5, std::nullopt, std::nullopt, 100, 256}));
}

TEST(ReproducibilityCbor, StatisticsReaderRefusals) {
  // Builds a new valid value for each call, so changes do not add up from case to case. The
  // repeated key is appended to the entries directly, because cbor_set would replace the first
  // one.
  const auto with = [](auto change) {
    CborValue value = statistics_value();
    change(value);
    return cbor_bytes(value);
  };
  const CborRefusal cases[] = {
      {"integer for a float", with([](CborValue& v) { cbor_set(v, "pearson_r", cbor_uint(0)); }),
       "invalid type: integer `0`, expected float"},
      {"no seed", with([](CborValue& v) { cbor_erase(v, "seed"); }), "missing field `seed`"},
      {"no count, no seed",
       with([](CborValue& v) {
         // With both fields missing, the error must name observation_count. The fields are checked
         // in a fixed order, not in the order of removal here.
         cbor_erase(v, "seed");
         cbor_erase(v, "observation_count");
       }),
       "missing field `observation_count`"},
      {"repeated key",
       with([](CborValue& v) { v.entries().push_back(CborEntry{cbor_text("seed"), cbor_uint(1)}); }),
       "duplicate field `seed`"},
      {"negative count", with([](CborValue& v) { cbor_set(v, "observation_count", CborValue::negative_integer(0)); }),
       "unexpected negative integer"},
      {"count past 64 bits",
       with([](CborValue& v) {
         // The bytes are 01 and eight zeros, which is 2^64, one more than a 64-bit seed can hold.
         // The length 9 is given because the literal contains zero bytes and would otherwise end
         // at the first.
         cbor_set(v, "seed", CborValue::tagged(2, CborValue::bytes(std::string("\x01\0\0\0\0\0\0\0\0", 9))));
       }),
       "integer too large"},
      {"text for a count", with([](CborValue& v) { cbor_set(v, "seed", cbor_text("7")); }),
       "invalid type: string, expected integer"},
      {"not a map", cbor_bytes(CborValue::array({})), "invalid type: sequence, expected map"},
      {"integer key", cbor_bytes(CborValue::map({CborEntry{cbor_uint(1), cbor_uint(2)}})),
       "invalid type: integer `1`, expected str or bytes"},
  };
  expect_cbor_refusals(cases, deserialize_reproducibility_statistics_cbor);
}

TEST(ReproducibilityCbor, DensityReaderRefusals) {
  const auto with = [](auto change) {
    CborValue value = density_value();
    change(value);
    return cbor_bytes(value);
  };
  // Branch names are matched with their case, so "Original" is unknown. When two fields are
  // missing, branch is reported before counts.
  const CborRefusal cases[] = {
      {"unknown branch", with([](CborValue& v) { cbor_set(v, "branch", cbor_text("Original")); }),
       "unknown variant `Original`, expected `original` or `curated`"},
      {"no counts", with([](CborValue& v) { cbor_erase(v, "counts"); }), "missing field `counts`"},
      {"no statistics", with([](CborValue& v) { cbor_erase(v, "statistics"); }), "missing field `statistics`"},
      {"no branch, no counts",
       with([](CborValue& v) {
         cbor_erase(v, "counts");
         cbor_erase(v, "branch");
       }),
       "missing field `branch`"},
      {"nested statistics without seed",
       with([](CborValue& v) {
         // The nested reader's error comes through unchanged: the message names seed and does not
         // say that it belongs to the inner statistics.
         CborValue statistics = statistics_value();
         cbor_erase(statistics, "seed");
         cbor_set(v, "statistics", statistics);
       }),
       "missing field `seed`"},
  };
  expect_cbor_refusals(cases, deserialize_reproducibility_density_cbor);
  // These two functions must give the same wording as the reader's own missing-field errors.
  EXPECT_EQ(report_missing_density_counts_field().message(), "missing field `counts`");
  EXPECT_EQ(report_missing_density_statistics_field().message(), "missing field `statistics`");
}

TEST(ReproducibilityCbor, TruncatedAndDeeplyNestedInputFailCleanly) {
  const std::string full = cbor_bytes(density_value());
  // Tries every proper prefix, from no bytes to one byte short of the full record. The error must
  // be of kind io, so a cut inside a number or key is not mistaken for wrong content.
  for (std::size_t length = 0; length < full.size(); ++length) {
    const auto record = decode_with(std::string_view(full).substr(0, length), deserialize_reproducibility_density_cbor);
    ASSERT_FALSE(record) << length;
    EXPECT_EQ(record.error().kind(), CborDecodeError::Kind::io) << length;
  }
  // An unknown key whose value nests arrays past the decoder's budget.
  CborValue deep = CborValue::array({});
  // Wraps the empty array 400 times. The reader does not use the value of an unknown key, but it
  // has to walk through it to find the next key, so the depth limit must hold there too.
  for (int level = 0; level < 400; ++level) deep = CborValue::array({deep});
  CborValue value = statistics_value();
  cbor_set(value, "extra", deep);
  const auto record = decode_with(cbor_bytes(value), deserialize_reproducibility_statistics_cbor);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().kind(), CborDecodeError::Kind::recursion_limit);
  // The same for a long run of tags in front of the unknown value: each tag is a level.
  cbor_set(value, "extra", cbor_text("placeholder"));
  std::string tagged = cbor_bytes(value);
  const std::string placeholder = "\x6bplaceholder";
  // 0x6b is the head of an 11-letter text, so the whole placeholder item is replaced. The new item
  // is 7400 one-byte tags (c1) in front of the integer 1. A CBOR map counts its entries and not
  // their bytes, so the longer value leaves the rest of the record valid.
  tagged.replace(tagged.find(placeholder), placeholder.size(), std::string(7400, '\xc1') + '\x01');
  const auto tags = decode_with(tagged, deserialize_reproducibility_statistics_cbor);
  ASSERT_FALSE(tags);
  EXPECT_EQ(tags.error().kind(), CborDecodeError::Kind::recursion_limit);
}

}  // namespace
}  // namespace reproducibility_cbor_test
}  // namespace tarvix::core
