/*
 * Checks the conversions between numbers and text in both directions, mostly through tables of a
 * value and its exact text. The writing half covers the two JSON layouts, the positional form
 * without exponents, fixed decimals and 128-bit integers; the shortest digits of a double serve as
 * the yardstick for whole values. The reading half covers floats and integers of several widths,
 * with the precise error for each refused text. One test joins the halves by writing finite
 * doubles in three layouts and reading them back with parse_float_text, comparing bits.
 */
#include "platform/number_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace tarvix {
namespace number_text_test {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// The literal 2^64 - 1 needs 64 significant bits, so the double nearest to it is 2^64. That is why
// its texts below show 18446744073709552 as digits and not the integer's own ending.
constexpr double u64_max_as_double = 18446744073709551615.0;

TEST(JsonNumberText, GenericAndFlatLayouts) {
  // The rows pin where the layout switches: 0.00001 is still positional and 0.000001 is 1e-6,
  // while 1e15 is written out and 1e16 takes an exponent. Positional whole values keep a .0, so
  // they still read as floats. The literal 9007199254740993.0 is 2^53 + 1, halfway between two
  // doubles, and rounds to the even one, 9007199254740992.
  const struct {
    double value;
    const char* generic;
    const char* flat;
  } cases[] = {
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {3.0, "3.0", "3.0"},
      {100.0, "100.0", "100.0"},
      {12.5, "12.5", "12.5"},
      {-2.5, "-2.5", "-2.5"},
      {0.5, "0.5", "0.5"},
      {0.1, "0.1", "0.1"},
      {0.05, "0.05", "0.05"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {0.00012, "0.00012", "0.00012"},
      {0.00001, "0.00001", "0.00001"},
      {0.000015, "0.000015", "0.000015"},
      {0.000001, "1e-6", "1e-6"},
      {0.0000015, "1.5e-6", "1.5e-6"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {-1e-12, "-1e-12", "-1e-12"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {123456789012345.67, "123456789012345.67", "123456789012345.67"},
      {9007199254740993.0, "9007199254740992.0", "9007199254740992.0"},
      {1e16, "1e+16", "1e16"},
      {1.2345e20, "1.2345e+20", "1.2345e20"},
      {1e21, "1e+21", "1e21"},
      {1e100, "1e+100", "1e100"},
      {u64_max_as_double, "1.8446744073709552e+19", "1.8446744073709552e19"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308", "2.2250738585072014e-308"},
      {5e-324, "5e-324", "5e-324"},
      {-1.5e-320, "-1.5e-320", "-1.5e-320"},
      {nan, "null", "null"},
      {inf, "null", "null"},
      {-inf, "null", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_number_text(c.value), c.generic) << c.generic;
    EXPECT_EQ(flat_json_number_text(c.value), c.flat) << c.flat;
  }
}

TEST(PositionalNumberText, NeverUsesAnExponentNorAFractionForWholeValues) {
  const std::string twenty_zeros(20, '0');
  // Here the exponent turns into zeros at any size: 5e-324 has its only digit in decimal place
  // 324, hence 323 zeros before the 5. Whole values get no point. Zero keeps its sign, but NaN has
  // none in the text, even when negated.
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {1.0, "1"},
      {2.0, "2"},
      {50.0, "50"},
      {2.5, "2.5"},
      {-3.25, "-3.25"},
      {0.0001, "0.0001"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "1" + twenty_zeros},
      {1e21, "1" + twenty_zeros + "0"},
      {u64_max_as_double, "18446744073709552000"},  // shortest digits, then zeros
      {5e-324, "0." + std::string(323, '0') + "5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {nan, "NaN"},
      {-nan, "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(positional_number_text(c.value), c.text) << c.text;
}

// Whole values are written from their integer without the float conversion; the text must still be
// the shortest digits followed by zeros, at every magnitude up to and past 2^53 and at both signs.
TEST(PositionalNumberText, WholeValuesAreTheirShortestDigitsFollowedByZeros) {
  std::vector<double> values = {1, 9, 10, 99, 100, 65535, 4503599627370496.0, 9007199254740991.0,
                                9007199254740992.0, 9007199254740994.0, 18014398509481984.0, 1e22, 1e23};
  // The fixed seed makes every run test the same values, so a failure can be repeated.
  std::mt19937_64 bits(20261217);
  for (int magnitude = 1; magnitude <= 60; ++magnitude) {
    // The shift leaves the top `magnitude` bits, a number from 0 to 2^magnitude - 1, and adding 1
    // keeps zero out. With magnitude 3 the values run from 1 to 8. Starting at magnitude 1
    // matters, because shifting a 64-bit number by 64 is undefined.
    for (int i = 0; i < 20; ++i) values.push_back(static_cast<double>(bits() >> (64 - magnitude)) + 1);
  }
  for (const double whole : values) {
    for (const double v : {whole, -whole}) {
      const ShortestDigits d = shortest_digits(v);
      // A whole value has exponent + 1 places before the point, so its digits must fit into them.
      // For 1200 the digits are 12 and the exponent is 3, which leaves 3 + 1 - 2 = 2 zeros.
      // Without this check a negative difference would become a huge count in the cast below.
      ASSERT_GE(d.exponent + 1, d.count) << v;
      const std::string expected = (d.negative ? "-" : "") + std::string(d.text()) +
                                   std::string(static_cast<std::size_t>(d.exponent + 1 - d.count), '0');
      EXPECT_EQ(positional_number_text(v), expected);
    }
  }
}

TEST(FixedDecimalText, RoundsTiesToEvenOnTheExactValue) {
  // Rounding looks at the binary value, not at the literal: 0.125 and 0.375 are stored exactly and
  // are true ties, so they go to the even last digit, 0.12 and 0.38. The sign survives rounding to
  // zero, no point is written for 0 decimals, and the non-finite words ignore the decimals.
  const struct {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {93.75, 2, "93.75"},
      {50.0, 2, "50.00"},
      {100.0 / 3.0, 2, "33.33"},
      {0.125, 2, "0.12"},   // exact tie: to even
      {0.375, 2, "0.38"},   // exact tie: to even
      {2.675, 2, "2.67"},   // the double lies below 2.675
      {0.005, 2, "0.01"},   // the double lies above 0.005
      {-0.0, 2, "-0.00"},
      {-0.001, 2, "-0.00"},
      {2.5, 0, "2"},
      {1.5, 0, "2"},
      {nan, 2, "NaN"},
      {inf, 2, "inf"},
      {-inf, 2, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_decimal_text(c.value, c.decimals), c.text) << c.text;
}

TEST(UnsignedDecimalText, WritesTheFull128BitRange) {
  EXPECT_EQ(unsigned_decimal_text(0), "0");
  EXPECT_EQ(unsigned_decimal_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  // The cast comes before the addition, as adding 1 in 64 bits would wrap to 0. The result, 2^64,
  // is the first value that needs the upper half.
  EXPECT_EQ(unsigned_decimal_text(static_cast<unsigned __int128>(std::numeric_limits<std::uint64_t>::max()) + 1),
            "18446744073709551616");
  EXPECT_EQ(unsigned_decimal_text(~static_cast<unsigned __int128>(0)), "340282366920938463463374607431768211455");
}

// Every layout must read back as the very same double: subnormals, powers of ten around the layout
// switches, and a deterministic spread of bit patterns.
TEST(NumberText, EveryFiniteLayoutReadsBackBitForBit) {
  // The third and fourth values are the largest subnormal and the smallest normal double, the two
  // sides of the point where precision starts to shrink.
  std::vector<double> values = {5e-324, 1e-323, 2.2250738585072009e-308, 2.2250738585072014e-308,
                                std::numeric_limits<double>::max(), 0.1 + 0.2, 1.0 / 3.0};
  // This range crosses the JSON switches on both sides, between 1e-6 and 1e-5 and between 1e15 and
  // 1e16.
  for (int e = -8; e <= 22; ++e) values.push_back(std::pow(10.0, e));
  std::mt19937_64 bits(20240611);
  for (int i = 0; i < 2000; ++i) {
    const double v = std::bit_cast<double>(bits());
    // Random bits can also form infinities and NaNs. These are left out because the JSON layouts
    // write them as null, which is not a float text.
    if (std::isfinite(v)) values.push_back(v);
  }
  for (const double v : values) {
    for (const std::string& text : {json_number_text(v), flat_json_number_text(v), positional_number_text(v)}) {
      const auto parsed = parse_float_text(text);
      ASSERT_TRUE(parsed.has_value()) << text;
      // Comparing bits also catches a lost sign of zero, since -0.0 == 0.0 holds.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*parsed), std::bit_cast<std::uint64_t>(v)) << text;
    }
  }
}

TEST(ShortestDigits, GivesDigitsAndTheExponentOfTheFirstDigit) {
  // The value is -1.25 * 10^-3, so the digits are 125 without sign or point, and the exponent
  // belongs to the leading 1. Trailing zeros are dropped: 1200 gives 12 with exponent 3.
  const auto d = shortest_digits(-0.00125);
  EXPECT_TRUE(d.negative);
  EXPECT_EQ(d.text(), "125");
  EXPECT_EQ(d.exponent, -3);
  const auto whole = shortest_digits(1200.0);
  EXPECT_EQ(whole.text(), "12");
  EXPECT_EQ(whole.exponent, 3);
}

TEST(ParseFloatText, AcceptsDecimalLiteralsAndTheNonFiniteWords) {
  // Leaving the range of double is not an error: too large gives infinity and too small gives
  // zero. That holds even when the exponent itself has twenty digits, while a zero mantissa stays
  // zero under a huge exponent. A point needs digits on one side only, and the words are matched
  // without regard to case.
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"12.5", 12.5},
      {"-3", -3.0},
      {"+0.5", 0.5},
      {"1e3", 1000.0},
      {"2E-2", 0.02},
      {".5", 0.5},
      {"5.", 5.0},
      {"00012", 12.0},
      {"-.5e-3", -0.0005},
      {"4.9e-324", 5e-324},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1.7976931348623159e308", inf},  // rounds past the largest double
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e99999999999999999999", inf},
      {"123456789e-400", 0.0},
      {"2e-324", 0.0},  // below half the smallest subnormal
      {"0e999999", 0.0},
      {"inf", inf},
      {"+INF", inf},
      {"-Infinity", -inf},
      {"iNfInItY", inf},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_float_text(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
  // The table compares with ==, which cannot tell the two zeros apart, so the sign kept on
  // underflow is checked here. NaN is tested apart as well, because it equals nothing, itself
  // included.
  const auto negative_underflow = parse_float_text("-1e-400");
  ASSERT_TRUE(negative_underflow.has_value());
  EXPECT_TRUE(*negative_underflow == 0.0 && std::signbit(*negative_underflow));
  for (const char* text : {"nan", "NaN", "-nan", "+NAN"}) {
    const auto parsed = parse_float_text(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_TRUE(std::isnan(*parsed)) << text;
  }
}

TEST(ParseFloatText, RefusesEverythingElse) {
  EXPECT_EQ(parse_float_text(""), std::unexpected(FloatTextError::empty));
  // The whole text must be one literal: surrounding blanks, hexadecimal, digit separators, and
  // words cut short or run on are refused. An exponent mark needs digits both before and after it.
  for (const char* text : {"+", "-", ".", "e5", "1e", "1e+", " 4", "4 ", "\t4", "0x10", "0x1p3", "nan(1)",
                           "infinit", "infinityy", "+-1", "--1", "1,5", "1_000", "1.2.3", "in"}) {
    EXPECT_EQ(parse_float_text(text), std::unexpected(FloatTextError::invalid)) << text;
  }
  EXPECT_EQ(float_text_error_message(FloatTextError::empty), "cannot parse float from empty string");
  EXPECT_EQ(float_text_error_message(FloatTextError::invalid), "invalid float literal");
}

TEST(ParseUnsignedText, StrictDecimalWithinEachWidth) {
  using E = IntegerTextError;
  // One leading plus is allowed, a minus never, not even for zero. Errors follow reading order: in
  // the row with twenty nines and an x, the twentieth nine already passes 2^64 - 1, so the x is
  // not what gets reported.
  const struct {
    const char* text;
    std::expected<std::uint64_t, E> value;
  } u64_cases[] = {
      {"0", 0},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::unexpected(E::too_large)},
      {"", std::unexpected(E::empty)},
      {"+", std::unexpected(E::invalid_digit)},
      {"-", std::unexpected(E::invalid_digit)},
      {"-1", std::unexpected(E::invalid_digit)},
      {"-0", std::unexpected(E::invalid_digit)},
      {"++1", std::unexpected(E::invalid_digit)},
      {" 4", std::unexpected(E::invalid_digit)},
      {"4 ", std::unexpected(E::invalid_digit)},
      {"0x10", std::unexpected(E::invalid_digit)},
      {"1.0", std::unexpected(E::invalid_digit)},
      {"1e3", std::unexpected(E::invalid_digit)},
      {"99999999999999999999x", std::unexpected(E::too_large)},  // the overflow comes first
      {"x99999999999999999999", std::unexpected(E::invalid_digit)},
  };
  for (const auto& c : u64_cases) EXPECT_EQ(parse_u64_decimal(c.text), c.value) << c.text;

  // Leading zeros do not count towards the width: eight digits still fit 16 bits when their value
  // is 65535.
  EXPECT_EQ(parse_u16_decimal("+00065535"), 65535);
  EXPECT_EQ(parse_u16_decimal("65536"), std::unexpected(E::too_large));
  EXPECT_EQ(parse_u32_decimal("4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32_decimal("4294967296"), std::unexpected(E::too_large));
  EXPECT_EQ(parse_u128_decimal("340282366920938463463374607431768211455"), ~static_cast<unsigned __int128>(0));
  EXPECT_EQ(parse_u128_decimal("340282366920938463463374607431768211456"), std::unexpected(E::too_large));
}

TEST(ParseSignedText, StrictDecimalWithEitherSign) {
  using E = IntegerTextError;
  // The negative side reaches one further than the positive, so 9223372036854775808 is accepted
  // with a minus and too large without it. Overflow is reported by direction, too_small below the
  // minimum.
  const struct {
    const char* text;
    std::expected<std::int64_t, E> value;
  } cases[] = {
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"+9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-0", 0},
      {"-007", -7},
      {"9223372036854775808", std::unexpected(E::too_large)},
      {"-9223372036854775809", std::unexpected(E::too_small)},
      {"", std::unexpected(E::empty)},
      {"-", std::unexpected(E::invalid_digit)},
      {"+", std::unexpected(E::invalid_digit)},
      {"-+1", std::unexpected(E::invalid_digit)},
      {"--1", std::unexpected(E::invalid_digit)},
      {"- 1", std::unexpected(E::invalid_digit)},
      {"-1.5", std::unexpected(E::invalid_digit)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_i64_decimal(c.text), c.value) << c.text;
  EXPECT_EQ(integer_text_error_message(E::too_small), "number too small to fit in target type");
}

TEST(ParseUnsignedText, CellsTakeDecimalOrHexadecimal) {
  using E = IntegerTextError;
  // A lower-case 0x at the very start selects base 16, so 0x1F is 1 * 16 + 15 = 31. The plus
  // belongs after the prefix: 0x+1f is accepted, +0x10 is not. A prefix with nothing behind it
  // counts as empty, not as an invalid digit.
  const struct {
    const char* text;
    std::expected<std::uint64_t, E> value;
  } cases[] = {
      {"12", 12},
      {"+12", 12},
      {"0x1F", 31},
      {"0x1f", 31},
      {"0x+1f", 31},
      {"0x0", 0},
      {"0xffffffffffffffff", std::numeric_limits<std::uint64_t>::max()},
      {"0x10000000000000000", std::unexpected(E::too_large)},
      {"0x", std::unexpected(E::empty)},
      {"", std::unexpected(E::empty)},
      {"0x+", std::unexpected(E::invalid_digit)},
      {"+0x10", std::unexpected(E::invalid_digit)},
      {"0X10", std::unexpected(E::invalid_digit)},
      {"0x-1", std::unexpected(E::invalid_digit)},
      {"0x 1", std::unexpected(E::invalid_digit)},
      {"0x1g", std::unexpected(E::invalid_digit)},
      {"-5", std::unexpected(E::invalid_digit)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64_cell(c.text), c.value) << c.text;
  // The 16-bit limit is on the value, so 65536 is refused in either base.
  EXPECT_EQ(parse_u16_cell("0xffff"), 65535);
  EXPECT_EQ(parse_u16_cell("0x10000"), std::unexpected(E::too_large));
  EXPECT_EQ(parse_u16_cell("65536"), std::unexpected(E::too_large));

  EXPECT_EQ(integer_text_error_message(E::empty), "cannot parse integer from empty string");
  EXPECT_EQ(integer_text_error_message(E::invalid_digit), "invalid digit found in string");
  EXPECT_EQ(integer_text_error_message(E::too_large), "number too large to fit in target type");
}

}  // namespace
}  // namespace number_text_test
}  // namespace tarvix
