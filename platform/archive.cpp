#include "platform/archive.hpp"

#include <bit>
#include <limits>

#include "platform/memory.hpp"
#include "platform/utf8.hpp"

namespace tarvix::platform {
namespace {

constexpr std::uint8_t kInlinePad = 0xFF;
constexpr std::size_t kInlineTextMax = 8;

bool is_out_of_line(std::uint8_t first_byte) { return first_byte >= 0x80 && first_byte <= 0xBF; }

std::uint64_t out_of_line_length(std::uint32_t word) { return (std::uint64_t{word >> 8} << 6) | (word & 0x3F); }

std::uint32_t out_of_line_word(std::uint64_t length) {
  return static_cast<std::uint32_t>(0x80 | (length & 0x3F) | ((length >> 6) << 8));
}

std::size_t inline_length(std::span<const std::uint8_t> field) {
  std::size_t length = 0;
  while (length < kInlineTextMax && field[length] != kInlinePad) ++length;
  return length;
}

std::string_view chars(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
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
  if (remainder != 0) write(std::span(kZeros).first(static_cast<std::size_t>(alignment - remainder)));
}

ArchiveText ArchiveWriter::text(std::string_view text) {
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
  put(offset, static_cast<std::uint32_t>(static_cast<std::int32_t>(distance)), 4);
}

void ArchiveRecord::text(std::size_t offset, const ArchiveText& text) {
  if (text.text.size() <= kInlineTextMax) {
    std::memset(bytes_.data() + offset, kInlinePad, kInlineTextMax);
    if (!text.text.empty()) std::memcpy(bytes_.data() + offset, text.text.data(), text.text.size());
    return;
  }
  put(offset, out_of_line_word(text.text.size()), 4);
  relative(offset + 4, offset, text.position);
}

void ArchiveRecord::list(std::size_t offset, const ArchiveList& list) {
  relative(offset, offset, list.position);
  u32(offset + 4, list.count);
}

void ArchiveRecord::write_to(ArchiveWriter& writer) const {
  if (failed_) writer.fail();
  writer.write(std::span(bytes_).first(width_));
}


std::string_view ArchiveView::text(std::uint64_t position) const {
  if (!is_out_of_line(file_[position])) {
    return chars(file_.data() + position, inline_length(file_.subspan(position, kInlineTextMax)));
  }
  const std::uint64_t length = out_of_line_length(u32(position));
  const auto offset = static_cast<std::int32_t>(u32(position + 4));
  return chars(file_.data() + (static_cast<std::int64_t>(position) + offset), length);
}

ArchiveList ArchiveView::list(std::uint64_t position) const {
  const auto offset = static_cast<std::int32_t>(u32(position));
  return {static_cast<std::uint64_t>(static_cast<std::int64_t>(position) + offset), u32(position + 4)};
}

std::optional<std::uint64_t> ArchiveChecker::root(std::uint64_t header, std::uint64_t width, std::uint64_t alignment) {
  if (file_.size() < header || file_.size() - header < width) return std::nullopt;
  const std::uint64_t root = file_.size() - width;
  if (root % alignment != 0) return std::nullopt;
  start_ = header;
  end_ = root;
  return root;
}

std::optional<bool> ArchiveChecker::tag(std::uint64_t position) const {
  const std::uint8_t tag = file_[position];
  if (tag > 1) return std::nullopt;
  return tag == 1;
}

bool ArchiveChecker::claim(std::int64_t position, std::uint64_t size) {
  if (position < 0 || static_cast<std::uint64_t>(position) < start_) return false;
  const auto first = static_cast<std::uint64_t>(position);
  if (first > end_ || size > end_ - first) return false;
  start_ = first + size;
  return true;
}

bool ArchiveChecker::text(std::uint64_t position) {
  const auto field = file_.subspan(position, kArchiveTextFieldWidth);
  if (!is_out_of_line(field[0])) {
    return is_valid_utf8(chars(field.data(), inline_length(field)));
  }
  const std::uint64_t length = out_of_line_length(view_.u32(position));
  if (length <= kInlineTextMax) return false;
  const std::int64_t first = static_cast<std::int64_t>(position) + static_cast<std::int32_t>(view_.u32(position + 4));
  if (!claim(first, length)) return false;
  return is_valid_utf8(chars(file_.data() + first, length));
}

bool ArchiveChecker::optional_text(std::uint64_t position) {
  const auto present = tag(position);
  return present && (!*present || text(position + 4));
}

std::optional<ArchiveList> ArchiveChecker::list(std::uint64_t position, std::uint64_t alignment, std::uint64_t width) {
  const std::int64_t first = static_cast<std::int64_t>(position) + static_cast<std::int32_t>(view_.u32(position));
  const std::uint64_t count = view_.u32(position + 4);
  if (first < 0 || static_cast<std::uint64_t>(first) < start_) return std::nullopt;
  const auto at = static_cast<std::uint64_t>(first);
  if (at % alignment != 0) return std::nullopt;
  // count < 2^32 and width is a record's width, so the product cannot wrap in 64 bits.
  if (at > end_ || count * width > end_ - at) return std::nullopt;
  return ArchiveList{at, count};
}

bool ArchiveChecker::plain_values(std::uint64_t position, std::uint64_t alignment, std::uint64_t width) {
  const auto array = list(position, alignment, width);
  if (!array) return false;
  start_ = array->position + array->count * width;
  return true;
}

bool ArchiveChecker::booleans(std::uint64_t position) {
  const auto array = list(position, 1, 1);
  if (!array) return false;
  for (std::uint64_t index = 0; index < array->count; ++index) {
    if (file_[array->position + index] > 1) return false;
  }
  start_ = array->position + array->count;
  return true;
}

bool ArchiveChecker::texts(std::uint64_t position) {
  return records(position, 4, kArchiveTextFieldWidth, [&](std::uint64_t element) { return text(element); });
}

}  // namespace tarvix::platform
