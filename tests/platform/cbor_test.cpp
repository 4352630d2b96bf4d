/*
 * Checks the CBOR encoder and decoder against literal byte strings, and the conversion of codec
 * failures into serialization errors. Small helpers turn hex into bytes and back, run one write
 * against a memory sink, or decode one item from a memory source. Encoding tests compare exact
 * bytes, while decoding tests compare values or the full error text, so the wording of the errors
 * is pinned as well. Malformed, truncated and deeply nested input goes through full decoding, and
 * for truncation and nesting also through skip_item, since both paths must refuse it.
 */
#include "platform/cbor.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/codec_failure.hpp"

namespace tarvix::platform {
namespace cbor_test {
namespace {

// Separates the bytes by single spaces, so three bytes make eight characters. The tests that cut a
// prefix from the result rely on that width.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// Spaces may stand between bytes but not inside one, because two characters are taken at a time
// from each position that is not a space. std::stoi throws on characters that are not hex digits,
// so a mistyped table entry usually ends the test with an exception.
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Takes a callable so that one write or a whole sequence of them can share the sink and the
// success check. A failed write is reported but does not stop the test, and whatever reached the
// sink is still returned.
template <typename Write>
std::string encoded(Write write) {
  MemorySink sink;
  CborEncoder encoder(sink);
  const CborWrite result = write(encoder);
  EXPECT_TRUE(result.has_value());
  return sink.bytes;
}

// Reads a single item and does not look at what follows it. Tests that need several items from one
// input, or skip_item, build their own source and decoder.
CborRead<CborValue> decode(std::string_view bytes, CborLimits limits = {}) {
  MemorySource source(bytes);
  CborDecoder decoder(source, limits);
  return decode_cbor_value(decoder);
}

// Gives the error text, or the word "decoded" on success, so that input accepted by mistake shows
// up as a plain string mismatch.
std::string decode_error(std::string_view bytes) {
  auto value = decode(bytes);
  return value ? "decoded" : value.error().text();
}

// Builds NaNs with a chosen sign and payload, which ordinary literals cannot express.
double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

TEST(CborEncoder, WritesEachFloatInTheShortestWidthThatKeepsItsBits) {
  const struct {
    double value;
    const char* bytes;
  } cases[] = {
      {0.0, "f9 00 00"},
      {-0.0, "f9 80 00"},
      {1.5, "f9 3e 00"},
      {3.0, "f9 42 00"},
      {100.0, "f9 56 40"},
      {97.5, "f9 56 18"},
      {65504.0, "f9 7b ff"},                      // largest half
      {65505.0, "fa 47 7f e1 00"},
      {65536.0, "fa 47 80 00 00"},
      {100000.0, "fa 47 c3 50 00"},
      {std::ldexp(1.0, -14), "f9 04 00"},         // smallest normal half
      {std::ldexp(1.0, -24), "f9 00 01"},         // smallest subnormal half
      {std::ldexp(3.0, -24), "f9 00 03"},
      {std::ldexp(1.0, -25), "fa 33 00 00 00"},   // below the half range, a normal single
      {std::ldexp(1.0, -149), "fa 00 00 00 01"},  // smallest subnormal single
      {std::ldexp(1.0, -150), "fb 36 90 00 00 00 00 00 00"},
      {std::numeric_limits<float>::max(), "fa 7f 7f ff ff"},
      {0.05, "fb 3f a9 99 99 99 99 99 9a"},
      {0.1, "fb 3f b9 99 99 99 99 99 9a"},
      {1e-7, "fb 3e 7a d7 f2 9a bc af 48"},
      {std::numeric_limits<double>::max(), "fb 7f ef ff ff ff ff ff ff"},
      {std::numeric_limits<double>::infinity(), "f9 7c 00"},
      {-std::numeric_limits<double>::infinity(), "f9 fc 00"},
      {from_bits(0x7FF8000000000000), "f9 7e 00"},  // the quiet NaN without payload
      {from_bits(0xFFF8000000000000), "f9 fe 00"},
      {from_bits(0x7FF4000000000000), "f9 7d 00"},  // signalling NaN whose payload fits a half
      {from_bits(0x7FF8000020000000), "fa 7f c0 00 01"},
      {from_bits(0x7FF0000000000001), "fb 7f f0 00 00 00 00 00 01"},
  };
  // A narrower width is allowed only if widening restores the same bits. 65504 fits the 11
  // significant bits of a half, but 65505 is 0xFFE1 and needs 16, so it becomes a single. In the
  // NaN 0x7FF8000020000000 bit 29 is set, the lowest one a single can keep, which gives 7f c0 00
  // 01.
  for (const auto& c : cases) {
    const std::string bytes = encoded([&](CborEncoder& e) { return e.write_float(c.value); });
    EXPECT_EQ(hex(bytes), c.bytes) << c.value;
    auto back = decode(bytes);
    ASSERT_TRUE(back.has_value()) << c.bytes;
    // Comparing bits is necessary because a NaN never equals itself and 0.0 == -0.0 holds, so a
    // plain comparison would fail on the first and miss a lost sign on the second.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->float_value()), std::bit_cast<std::uint64_t>(c.value)) << c.bytes;
  }
}

TEST(CborEncoder, WritesTheShortestHeadForEveryArgument) {
  const struct {
    std::int64_t value;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "18 18"},
      {255, "18 ff"},
      {256, "19 01 00"},
      {65535, "19 ff ff"},
      {65536, "1a 00 01 00 00"},
      {4294967295, "1a ff ff ff ff"},
      {4294967296, "1b 00 00 00 01 00 00 00 00"},
      {-1, "20"},
      {-24, "37"},
      {-25, "38 18"},
      {-256, "38 ff"},
      {-257, "39 01 00"},
      {std::numeric_limits<std::int64_t>::min(), "3b 7f ff ff ff ff ff ff ff"},
  };
  // Arguments up to 23 sit in the initial byte, and larger ones follow it in 1, 2, 4 or 8 bytes. A
  // negative n is stored as -1 - n, which moves its limits by one: -256 has argument 255 and takes
  // 38 ff, while -257 has argument 256 and takes 39 01 00.
  for (const auto& c : cases) {
    EXPECT_EQ(hex(encoded([&](CborEncoder& e) { return e.write_signed(c.value); })), c.bytes) << c.value;
  }
  // write_negative takes the stored argument and not the number itself. UINT64_MAX therefore
  // stands for -2^64, which no std::int64_t can hold.
  EXPECT_EQ(hex(encoded([](CborEncoder& e) { return e.write_negative(UINT64_MAX); })), "3b ff ff ff ff ff ff ff ff");
  EXPECT_EQ(hex(encoded([](CborEncoder& e) { return e.write_text(std::string(24, 'a')); })).substr(0, 8), "78 18 61");
  // Only the head is written here. The encoder accepts a map head without its entries, so writing
  // as many pairs as announced is up to the caller.
  EXPECT_EQ(hex(encoded([](CborEncoder& e) { return e.begin_map(256); })), "b9 01 00");
}

// Pins whole records byte for byte. Map entries appear in the order of the calls, each key
// directly before its value, and the count given to begin_map is the number of pairs: three pairs
// give a3 although six texts follow.
TEST(CborEncoder, ReproducesTheRecordExamples) {
  // A diagnostic {PMM_ZERO, warning, "x"} without path, plate or coordinate.
  const std::string diagnostic = encoded([](CborEncoder& e) -> CborWrite {
    TARVIX_TRY(e.begin_map(3));
    TARVIX_TRY(e.write_text("code"));
    TARVIX_TRY(e.write_text("PMM_ZERO"));
    TARVIX_TRY(e.write_text("severity"));
    TARVIX_TRY(e.write_text("warning"));
    TARVIX_TRY(e.write_text("message"));
    return e.write_text("x");
  });
  EXPECT_EQ(hex(diagnostic),
            "a3 64 63 6f 64 65 68 50 4d 4d 5f 5a 45 52 4f 68 73 65 76 65 72 69 74 79 67 77 61 72 6e 69 6e 67 67 "
            "6d 65 73 73 61 67 65 61 78");

  const std::string empty_list = encoded([](CborEncoder& e) -> CborWrite {
    TARVIX_TRY(e.write_text("diagnostics"));
    return e.begin_array(0);
  });
  EXPECT_EQ(hex(empty_list), "6b 64 69 61 67 6e 6f 73 74 69 63 73 80");

  const std::string coordinate = encoded([](CborEncoder& e) -> CborWrite {
    TARVIX_TRY(e.begin_map(2));
    TARVIX_TRY(e.write_text("row"));
    TARVIX_TRY(e.write_unsigned(1));
    TARVIX_TRY(e.write_text("column"));
    return e.write_unsigned(12);
  });
  EXPECT_EQ(hex(coordinate), "a2 63 72 6f 77 01 66 63 6f 6c 75 6d 6e 0c");

  // With an indefinite map no count is known in advance, so bf opens it and the break byte ff must
  // close it.
  const std::string indefinite_row = encoded([](CborEncoder& e) -> CborWrite {
    TARVIX_TRY(e.begin_indefinite_map());
    TARVIX_TRY(e.write_text("a"));
    TARVIX_TRY(e.write_bool(true));
    TARVIX_TRY(e.write_text("b"));
    TARVIX_TRY(e.write_null());
    return e.write_break();
  });
  EXPECT_EQ(hex(indefinite_row), "bf 61 61 f5 61 62 f6 ff");
}

// Mixes the kinds of value in one map, with text, byte string and integer keys, nested containers
// and a tag around an empty map. The entry "lowest" uses the largest negative argument, which
// means -2^64 and lies outside the signed 64-bit range.
CborValue sample_value() {
  std::vector<CborEntry> entries;
  entries.push_back({CborValue::text("count"), CborValue::unsigned_integer(1u << 20)});
  entries.push_back({CborValue::text("lowest"), CborValue::negative_integer(UINT64_MAX)});
  entries.push_back({CborValue::text("ratio"), CborValue::floating(0.1)});
  entries.push_back({CborValue::text("half"), CborValue::floating(-2.5)});
  entries.push_back({CborValue::text("name"), CborValue::text("plate \xC3\xA9")});
  entries.push_back({CborValue::bytes("\x00\xFF"), CborValue::bytes(std::string("\x00\x01\x02", 3))});
  entries.push_back({CborValue::unsigned_integer(7), CborValue::array({CborValue::boolean(false), CborValue::null(),
                                                                       CborValue::undefined(), CborValue::simple(99)})});
  entries.push_back({CborValue::text("tagged"), CborValue::tagged(55799, CborValue::map({}))});
  return CborValue::map(std::move(entries));
}

TEST(CborDecoder, RoundTripsEveryKindOfValue) {
  const CborValue value = sample_value();
  const std::string bytes = encoded([&](CborEncoder& e) { return encode_cbor_value(e, value); });
  auto back = decode(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, value);
  // Encoding the decoded value again must give the same bytes, which also shows that decoding
  // loses nothing the encoder depends on.
  EXPECT_EQ(encoded([&](CborEncoder& e) { return encode_cbor_value(e, *back); }), bytes);
}

// The input uses an indefinite map, array, text and byte string, the last with an empty chunk (40)
// in the middle. The expected value is built without any of that, so chunks must be joined, "a"
// and "bc" to "abc", and the form of the length must leave no trace in the value.
TEST(CborDecoder, ReadsIndefiniteLengthsAndChunkedStrings) {
  auto value = decode(unhex("bf 63 6b 65 79 9f 01 7f 61 61 62 62 63 ff ff 42 01 02 5f 41 01 40 41 02 ff ff"));
  ASSERT_TRUE(value.has_value()) << value.error().text();
  const CborValue expected = CborValue::map({
      {CborValue::text("key"), CborValue::array({CborValue::unsigned_integer(1), CborValue::text("abc")})},
      {CborValue::bytes("\x01\x02"), CborValue::bytes("\x01\x02")},
  });
  EXPECT_EQ(*value, expected);
}

TEST(CborDecoder, RefusesMalformedItemsWithTheirOffset) {
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {"1c", "Syntax(0)"},                   // reserved additional information
      {"1f", "Syntax(0)"},                   // indefinite integer
      {"df", "Syntax(0)"},                   // indefinite tag
      {"f8 10", "Syntax(0)"},                // two-byte simple value below 32
      {"ff", "Syntax(0)"},                   // break outside a container
      {"82 01 ff", "Syntax(2)"},             // break inside a definite array
      {"bf 01 ff", "Syntax(2)"},             // break where a value belongs
      {"81 62 c3 28", "Syntax(1)"},          // text that is not UTF-8
      {"7f 61 61 41 62 ff", "Syntax(3)"},    // byte chunk inside a text
      {"7f 7f ff ff", "Syntax(1)"},          // indefinite chunk
      {"7f 61 c3 61 a9 ff", "Syntax(1)"},    // each chunk must be UTF-8 on its own
      {"a1 01", "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
  };
  // The offset names the head of the offending item and not the bad byte inside it: in 81 62 c3 28
  // the text head is at 1, although the wrong byte is at 3. Input that merely ends too early is an
  // Io error and carries no offset.
  for (const auto& c : cases) EXPECT_EQ(decode_error(unhex(c.bytes)), c.text) << c.bytes;
}

TEST(CborDecoder, DeclaredLengthsNeverSizeAnAllocation) {
  // Lengths near 2^64 that the input does not back end in an end-of-file failure, not in an allocation.
  for (const char* bytes : {"9b ff ff ff ff ff ff ff ff 01", "5b ff ff ff ff ff ff ff ff 00",
                            "7b 7f ff ff ff ff ff ff ff 61", "bb ff ff ff ff ff ff ff ff 01 02"}) {
    auto value = decode(unhex(bytes));
    ASSERT_FALSE(value.has_value()) << bytes;
    EXPECT_EQ(value.error().kind(), CborDecodeError::Kind::io) << bytes;
    const std::string input = unhex(bytes);
    MemorySource source(input);
    CborDecoder decoder(source);
    // Skipping must notice the missing bytes too, although it has no value to build.
    EXPECT_FALSE(decoder.skip_item().has_value()) << bytes;
  }
}

// Wraps an empty array in depth arrays of one element each, so the result has depth + 1 levels. A
// depth of 2 gives 81 81 80, which is three arrays.
std::string nested_arrays(int depth) { return std::string(depth, '\x81') + '\x80'; }

TEST(CborDecoder, NestingBudgetAdmitsExactlyItsLevels) {
  for (const bool skipping : {false, true}) {
    for (const int depth : {255, 256}) {  // the innermost empty array is one level too
      // Subtracting one makes depth the real number of levels, since nested_arrays adds the
      // innermost array itself.
      const std::string two_items = nested_arrays(depth - 1) + nested_arrays(depth - 1);
      MemorySource source(two_items);
      CborDecoder decoder(source);
      // The second item proves the budget is given back after the first.
      for (int item = 0; item < 2; ++item) {
        const bool ok = skipping ? decoder.skip_item().has_value() : decode_cbor_value(decoder).has_value();
        EXPECT_TRUE(ok) << depth << " levels, item " << item;
      }
    }
    // This has 257 levels, one more than the default budget admits.
    const std::string too_deep = nested_arrays(256);
    MemorySource source(too_deep);
    CborDecoder decoder(source);
    const auto error = skipping ? decoder.skip_item().error() : decode_cbor_value(decoder).error();
    EXPECT_EQ(error.text(), "RecursionLimitExceeded");
  }
  // Each tag is a level too, in every reader that recurses, so a long run of them cannot exhaust the
  // stack; a tag's level is given back with its item.
  const struct {
    std::string bytes;
    bool fits;
  } tag_runs[] = {
      {std::string(256, '\xc1') + '\x01', true},
      {std::string(257, '\xc1') + '\x01', false},
      {std::string(255, '\xc1') + '\x80', true},
      {std::string(256, '\xc1') + '\x80', false},
      {std::string(7400, '\xc1') + '\x01', false},
      {"\x82" + std::string(255, '\xc1') + '\x01' + std::string(255, '\xc1') + '\x01', true},
      {"\x81" + std::string(256, '\xc1') + '\x01', false},
  };
  // A tag costs one level and a plain integer none, so 256 tags before an integer fit, but 256
  // tags before an empty array make 257 levels. In the run that starts with 82, the array and 255
  // tags use up all 256 levels for each element, which works twice only because the first
  // element's levels are returned.
  for (const auto& run : tag_runs) {
    for (const bool skipping : {false, true}) {
      MemorySource source(run.bytes);
      CborDecoder decoder(source);
      std::optional<CborDecodeError> error;
      if (skipping) {
        if (auto read = decoder.skip_item(); !read) error = read.error();
      } else {
        if (auto read = decode_cbor_value(decoder); !read) error = read.error();
      }
      if (run.fits) {
        EXPECT_FALSE(error) << run.bytes.size() << " bytes, skipping " << skipping;
      } else {
        ASSERT_TRUE(error) << run.bytes.size() << " bytes, skipping " << skipping;
        EXPECT_EQ(error->text(), "RecursionLimitExceeded");
      }
    }
  }
  // The second limit is the number of levels. With 5, four wrappers around the empty array just
  // fit and five do not.
  EXPECT_TRUE(decode(nested_arrays(4), CborLimits{4096, 5}).has_value());
  EXPECT_FALSE(decode(nested_arrays(5), CborLimits{4096, 5}).has_value());
}

TEST(CborDecoder, EveryTruncationAndEveryByteChangeIsHandled) {
  const std::string document = encoded([](CborEncoder& e) -> CborWrite {
    TARVIX_TRY(e.begin_indefinite_map());
    TARVIX_TRY(encode_cbor_value(e, CborValue::text("payload")));
    TARVIX_TRY(encode_cbor_value(e, sample_value()));
    TARVIX_TRY(e.write_text("rows"));
    TARVIX_TRY(e.begin_indefinite_array());
    TARVIX_TRY(e.write_float(1e-7));
    TARVIX_TRY(e.write_tag(1));
    TARVIX_TRY(e.write_signed(-300));
    TARVIX_TRY(e.write_break());
    return e.write_break();
  });
  ASSERT_TRUE(decode(document).has_value());
  // The outermost map is closed by the very last byte, so every shorter prefix leaves it open.
  // That is why each cut, including the empty one, has to be reported as an input failure and not
  // as a syntax error.
  for (std::size_t length = 0; length < document.size(); ++length) {
    const std::string prefix = document.substr(0, length);
    auto value = decode(prefix);
    ASSERT_FALSE(value.has_value()) << length;
    EXPECT_EQ(value.error().kind(), CborDecodeError::Kind::io) << length;
    MemorySource source(prefix);
    CborDecoder decoder(source);
    EXPECT_FALSE(decoder.skip_item().has_value()) << length;
  }
  // Any single changed byte either decodes or fails cleanly; the sanitizers watch for the rest.
  for (std::size_t at = 0; at < document.size(); ++at) {
    for (int byte = 0; byte < 256; ++byte) {
      // Starts again from the intact document, so that exactly one position can differ in each
      // round.
      std::string changed = document;
      changed[at] = static_cast<char>(byte);
      (void)decode(changed);
      MemorySource source(changed);
      CborDecoder decoder(source);
      (void)decoder.skip_item();
    }
  }
}

// read_key continues from a head that was already pulled, and it accepts text and byte strings
// alike. The length 0x1000 is the longest accepted and 0x1001 is refused. Indefinite strings are
// refused however short they are, with the same message as a string that is too long.
TEST(CborDecoder, KeysMustBeShortDefiniteStrings) {
  const auto read_key = [](const std::string& bytes) -> std::string {
    MemorySource source(bytes);
    CborDecoder decoder(source);
    auto head = decoder.pull();
    if (!head) return head.error().text();
    auto key = decoder.read_key(*head);
    return key ? "key " + *key : key.error().text();
  };
  const std::string longest(4096, 'k');
  EXPECT_EQ(read_key(unhex("79 10 00") + longest), "key " + longest);
  EXPECT_EQ(read_key(unhex("59 10 00") + longest), "key " + longest);
  EXPECT_EQ(read_key(unhex("79 10 01") + longest + "k"),
            "Semantic(None, \"invalid type: string, expected str or bytes\")");
  EXPECT_EQ(read_key(unhex("7f 61 61 ff")), "Semantic(None, \"invalid type: string, expected str or bytes\")");
  EXPECT_EQ(read_key(unhex("5f ff")), "Semantic(None, \"invalid type: bytes, expected str or bytes\")");
  EXPECT_EQ(read_key(unhex("05")), "Semantic(None, \"invalid type: integer `5`, expected str or bytes\")");
  EXPECT_EQ(read_key(unhex("62 c3 28")), "Syntax(0)");
}

// Asks for a text and finds something else, so the error has to describe the item. Integers are
// printed over the full CBOR range, 24 being -1 - 4 = -5. Floats with a whole value keep a
// trailing ".0", and 1e20 is written out in digits without an exponent.
TEST(CborDecoder, InvalidTypeMessagesDescribeTheItemFound) {
  const struct {
    const char* bytes;
    const char* found;
  } cases[] = {
      {"05", "integer `5`"},
      {"24", "integer `-5`"},
      {"3b ff ff ff ff ff ff ff ff", "integer `-18446744073709551616`"},
      {"f9 40 00", "floating point `2.0`"},
      {"f9 3e 00", "floating point `1.5`"},
      {"fb 44 15 af 1d 78 b5 8c 40", "floating point `100000000000000000000.0`"},
      {"f9 7e 00", "floating point `NaN`"},
      {"f5", "boolean `true`"},
      {"f4", "boolean `false`"},
      {"f6", "null"},
      {"f7", "undefined"},
      {"f0", "simple"},
      {"ff", "break"},
      {"41 00", "bytes"},
      {"80", "sequence"},
      {"a0", "map"},
  };
  for (const auto& c : cases) {
    const std::string bytes = unhex(c.bytes);
    MemorySource source(bytes);
    CborDecoder decoder(source);
    auto text = decode_cbor_text(decoder);
    ASSERT_FALSE(text.has_value()) << c.bytes;
    EXPECT_EQ(text.error().text(), std::string("Semantic(None, \"invalid type: ") + c.found + ", expected string\")");
  }
  EXPECT_EQ(CborDecodeError::semantic_at(7, "expected bool").text(), "Semantic(Some(7), \"expected bool\")");
  // Quotes inside a message are escaped with a backslash, because the error text puts the message
  // in quotes itself.
  EXPECT_EQ(CborDecodeError::semantic("say \"hi\"").text(), "Semantic(None, \"say \\\"hi\\\"\")");
}

TEST(CborDecoder, ReadsATextListWithTagsAndChunks) {
  const auto list = [](const char* bytes) -> std::string {
    const std::string input = unhex(bytes);
    MemorySource source(input);
    CborDecoder decoder(source);
    auto texts = decode_cbor_text_list(decoder);
    if (!texts) return texts.error().text();
    std::string joined;
    // Brackets mark where each text starts and ends, so a list with one empty text would differ
    // from an empty list.
    for (const auto& text : *texts) joined += "[" + text + "]";
    return joined;
  };
  EXPECT_EQ(list("80"), "");
  // Tags are passed over both before the list and before an element, and the chunks "b" and "c"
  // arrive as one text.
  EXPECT_EQ(list("d9 d9 f7 82 61 61 c1 7f 61 62 61 63 ff"), "[a][bc]");
  EXPECT_EQ(list("9f 61 61 ff"), "[a]");
  EXPECT_EQ(list("a0"), "Semantic(None, \"invalid type: map, expected array\")");
  EXPECT_EQ(list("82 61 61 01"), "Semantic(None, \"invalid type: integer `1`, expected string\")");
  EXPECT_EQ(list("82 61 61"), "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })");
}

// Fails on every write and takes no bytes, which lets the test follow a system error from the sink
// through the encoder into the final message.
class FailingSink final : public ByteSink {
 public:
  std::error_code write(std::span<const std::uint8_t>) override {
    return std::error_code(ENOSPC, std::system_category());
  }
};

TEST(CodecFailure, EveryCodecFailureBecomesASerializationErrorWithItsText) {
  FailingSink sink;
  CborEncoder encoder(sink);
  // The very first write must already report the sink's error.
  const auto write_failure = encoder.write_unsigned(1);
  ASSERT_FALSE(write_failure.has_value());

  // CBOR errors keep their kind in the message, as in Io(...), Value(...) or Syntax(12). A plain
  // input error and trailing data show only their own words after the prefix. The code 28 and its
  // wording are what Linux gives for ENOSPC.
  const struct {
    CoreError error;
    const char* message;
  } cases[] = {
      {cbor_encode_error_to_serialization_error(write_failure.error()),
       "serialization error: Io(Os { code: 28, message: \"No space left on device\" })"},
      {cbor_encode_error_to_serialization_error(CborEncodeError::value("path contains invalid UTF-8 characters")),
       "serialization error: Value(\"path contains invalid UTF-8 characters\")"},
      {cbor_decode_error_to_serialization_error(CborDecodeError::semantic("missing field `revision`")),
       "serialization error: Semantic(None, \"missing field `revision`\")"},
      {cbor_decode_error_to_serialization_error(CborDecodeError::syntax(12)), "serialization error: Syntax(12)"},
      {value_encode_error_to_serialization_error(CborValueError{"too deep"}), "serialization error: Custom(\"too deep\")"},
      {io_error_to_serialization_error(make_error_code(IoFailure::unexpected_eof)),
       "serialization error: failed to fill whole buffer"},
      {trailing_result_data_error(), "serialization error: trailing data in Tarvix result"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), ErrorKind::Serialization) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
}

}  // namespace
}  // namespace cbor_test
}  // namespace tarvix::platform
