/*
 * Checks how text, counts and offsets are laid out in the archive format, and how large buffers
 * are aligned. The text tests write through an ArchiveWriter into memory and then read the bytes
 * back: an ArchiveChecker has to accept the root before it checks a text field and hands out a
 * view of it. The last test drives the writer alone and looks at its failed flag.
 */
#include "platform/archive.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/memory.hpp"
#include "tests/support/hex.hpp"

namespace tarvix::platform {
namespace archive_test {
namespace {

using testing::hex;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Lays one text out at file position 16 and its field in a record right after it.
struct PlacedText {
  std::string file;
  std::uint64_t field = 0;
};

// The text has to be written before the record is begun, because the record takes the position
// that follows it. Nine bytes of text fill 16 to 24 and push the record behind them, while eight
// bytes fit in the field itself and leave the record at 16.
PlacedText place_text(const std::string& text) {
  MemorySink sink;
  sink.bytes.assign(16, '\0');
  ArchiveWriter writer(sink, 16);
  const ArchiveText placed = writer.text(text);
  ArchiveRecord record(writer.begin_array(4), 8);
  record.text(0, placed);
  const std::uint64_t field = record.position();
  record.write_to(writer);
  EXPECT_FALSE(writer.failed());
  return {sink.bytes, field};
}

// Small buffers stay plain; from one huge page up they start on one, and every byte is theirs.
TEST(AlignedBuffer, ForHugePagesStartsOnAHugePageFromOneUp) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{100}, kHugePageSize - 1, kHugePageSize,
                                 5 * kHugePageSize + 3}) {
    AlignedBuffer buffer = AlignedBuffer::for_huge_pages(size);
    EXPECT_EQ(buffer.size(), size);
    EXPECT_EQ(buffer.bytes().size(), size);
    // An empty buffer has no last byte, so the fill and the back() call below need at least one.
    if (size == 0) continue;
    const auto address = reinterpret_cast<std::uintptr_t>(buffer.data());
    EXPECT_EQ(address % (size < kHugePageSize ? 16 : kHugePageSize), 0u) << size;
    std::memset(buffer.data(), 0xA5, size);
    EXPECT_EQ(buffer.bytes().back(), 0xA5);
  }
}

TEST(ArchiveText, ChoosesInlineOrOutOfLineByLength) {
  const struct {
    std::size_t length;
    const char* word;  // the first four bytes of the field
  } cases[] = {
      {9, "89000000"}, {64, "80010000"}, {100, "a4010000"}, {1000, "a80f0000"},
  };
  // The first word keeps the low six bits of the length, sets 0x80 and moves the higher bits up by
  // two. For 100, which is 0x64, that gives 0x24 | 0x80 | 0x100 = 0x1a4, stored low byte first as
  // a4010000.
  for (const auto& c : cases) {
    const std::string text(c.length, 'x');
    const PlacedText placed = place_text(text);
    const auto field = bytes_of(placed.file).subspan(placed.field, 8);
    EXPECT_EQ(hex(field.first(4)), c.word) << c.length;
    ArchiveChecker check(bytes_of(placed.file));
    // The text's bytes begin at 16, right after a header of 16 bytes.
    ASSERT_TRUE(check.root(16, placed.file.size() - placed.field, 4)) << c.length;
    EXPECT_TRUE(check.text(placed.field)) << c.length;
    EXPECT_EQ(check.view().text(placed.field), text) << c.length;
  }

  const PlacedText eight = place_text("12345678");
  EXPECT_EQ(eight.file.substr(16), "12345678") << "eight bytes are inline, with no 0xFF";
  const PlacedText empty = place_text("");
  EXPECT_EQ(hex(bytes_of(empty.file).subspan(16)), "ffffffffffffffff");
}

TEST(ArchiveText, InlineTextEndsAtTheFirstPadByte) {
  const std::string field("ab\xFF\x01\x02\xC3\x00\x00", 8);  // bytes after the first 0xFF are not examined
  const std::string file = std::string(16, '\0') + field;
  ArchiveChecker check(bytes_of(file));
  ASSERT_TRUE(check.root(16, 8, 8));
  EXPECT_TRUE(check.text(16));
  EXPECT_EQ(check.view().text(16), "ab");

  // 0xC3 opens a two-byte sequence and 0x28 cannot continue it. Both stand before the first 0xFF,
  // so they count as text.
  const std::string invalid = std::string(16, '\0') + std::string("\xC3\x28\xFF\xFF\xFF\xFF\xFF\xFF", 8);
  ArchiveChecker refused(bytes_of(invalid));
  ASSERT_TRUE(refused.root(16, 8, 8));
  EXPECT_FALSE(refused.text(16)) << "inline bytes must be UTF-8";
}

TEST(ArchiveRecord, FailsValuesThatDoNotFitTheirField) {
  MemorySink sink;
  ArchiveWriter writer(sink, 0);
  ArchiveRecord count(0, 8);
  count.u32(0, 4294967295u);
  count.write_to(writer);
  EXPECT_FALSE(writer.failed());
  ArchiveRecord too_many(8, 8);
  // This is 2^32, whose low 32 bits are all zero, so a cut would store a count of 0.
  too_many.u32(0, 4294967296u);
  too_many.write_to(writer);
  EXPECT_TRUE(writer.failed()) << "a count is never cut to 32 bits";

  // The first writer has already failed, so its flag could not show anything about the offset.
  ArchiveWriter texts(sink, 0);
  (void)texts.text(std::string_view(nullptr, 0));
  EXPECT_FALSE(texts.failed());
  ArchiveRecord far(std::uint64_t{1} << 32, 8);
  far.list(0, ArchiveList{0, 0});
  far.write_to(texts);
  EXPECT_TRUE(texts.failed()) << "an offset beyond 32 bits fails";
}

}  // namespace
}  // namespace archive_test
}  // namespace tarvix::platform
