/*
 * Lays an archive out front to back: texts and other pieces go to the sink first, then the records
 * that point back at them by relative offset. ArchiveWriter tracks the file position those offsets
 * are computed from, so a record must be built at the position where it is later written. Failures
 * are sticky flags rather than returned errors, so the caller has to check failed() at the end.
 */
#include "platform/archive.hpp"

#include <bit>
#include <limits>

#include "platform/memory.hpp"
#include "platform/utf8.hpp"

namespace tarvix::platform {
namespace {

using archive_detail::kInlineTextMax;

// The low byte stays within 0x80..0xBF, which no UTF-8 text starts with, so readers can tell this
// word from inline text. Length 300 gives 0x4AC: low six bits 0x2C, and 4 in the upper 24 bits.
std::uint32_t out_of_line_word(std::uint64_t length) {
  return static_cast<std::uint32_t>(0x80 | (length & 0x3F) | ((length >> 6) << 8));
}

}  // namespace

AlignedBuffer AlignedBuffer::for_huge_pages(std::size_t size) {
  if (size < kHugePageSize) return AlignedBuffer(size);
  // The room past `size` up to the next huge page is never written, only faulted in with the rest.
  const std::size_t room = size + (kHugePageSize - size % kHugePageSize) % kHugePageSize;
  AlignedBuffer buffer(size, room, std::align_val_t{kHugePageSize});
  advise_huge_pages(buffer.data(), room);
  return buffer;
}

CoreError archive_failure() {
  return CoreError::serialization(
      "failed without error information (the check stops at the first damaged byte and keeps no details; "
      "write the file again from its source to recover)");
}

void ArchiveWriter::write(std::span<const std::uint8_t> bytes) {
  if (failed_) return;
  if (sink_.write(bytes)) {
    failed_ = true;
    return;
  }
  position_ += bytes.size();
}

void ArchiveWriter::pad_to(std::uint64_t alignment) {
  static constexpr std::array<std::uint8_t, 16> kZeros{};
  const std::uint64_t remainder = position_ % alignment;
  // At position 13 with alignment 8 this writes 3 zeros; the array limits alignment to 16.
  if (remainder != 0) write(std::span(kZeros).first(static_cast<std::size_t>(alignment - remainder)));
}

ArchiveText ArchiveWriter::text(std::string_view text) {
  // From 2^30 on, the length's upper part would overflow its 24 bits.
  if (text.size() >= kArchiveTextLimit) {
    failed_ = true;
    return {text, 0};
  }
  if (text.size() <= kInlineTextMax) return {text, 0};
  const std::uint64_t at = position_;
  write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return {text, at};
}

ArchiveRecord::ArchiveRecord(std::uint64_t position, std::size_t width) : position_(position), width_(width) {
  if (width > kMaxWidth) fault("an archive record is wider than its buffer");
}

void ArchiveRecord::put(std::size_t offset, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void ArchiveRecord::u32(std::size_t offset, std::uint64_t value) {
  if (value > std::numeric_limits<std::uint32_t>::max()) failed_ = true;
  put(offset, value, 4);
}

void ArchiveRecord::f64(std::size_t offset, double value) { put(offset, std::bit_cast<std::uint64_t>(value), 8); }

void ArchiveRecord::relative(std::size_t offset, std::size_t field_offset, std::uint64_t target) {
  const auto from = static_cast<std::int64_t>(position_ + field_offset);
  const std::int64_t distance = static_cast<std::int64_t>(target) - from;
  if (distance < std::numeric_limits<std::int32_t>::min() || distance > std::numeric_limits<std::int32_t>::max()) {
    failed_ = true;
  }
  // Negative distances are kept as two's complement: a field at 108 with target 40 stores -68.
  put(offset, static_cast<std::uint32_t>(static_cast<std::int32_t>(distance)), 4);
}

void ArchiveRecord::text(std::size_t offset, const ArchiveText& text) {
  if (text.text.size() <= kInlineTextMax) {
    // 0xFF never occurs in UTF-8, so the first one ends a shorter text; eight bytes leave no pad.
    std::memset(bytes_.data() + offset, archive_detail::kInlinePad, kInlineTextMax);
    if (!text.text.empty()) std::memcpy(bytes_.data() + offset, text.text.data(), text.text.size());
    return;
  }
  put(offset, out_of_line_word(text.text.size()), 4);
  // Stored at offset + 4 but measured from the field's start, as the view resolves it.
  relative(offset + 4, offset, text.position);
}

void ArchiveRecord::list(std::size_t offset, const ArchiveList& list) {
  relative(offset, offset, list.position);
  u32(offset + 4, list.count);
}

void ArchiveRecord::write_to(ArchiveWriter& writer) const {
  // Failing the writer first turns the write below into a no-op.
  if (failed_) writer.fail();
  writer.write(std::span(bytes_).first(width_));
}


}  // namespace tarvix::platform
