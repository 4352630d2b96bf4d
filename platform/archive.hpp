// Building blocks of the zero-copy archives inside the native caches: little-endian numbers, texts
// (inline up to 8 bytes, else a length word and a relative offset to bytes laid out earlier), lists
// (relative offset and u32 count), tagged optionals, enumeration and boolean bytes. Positions are file
// offsets. The writer streams pieces forwards and lays records out in zeroed buffers; the checker
// verifies a whole archive in place, keeping a free range so that every piece lies before the record
// that refers to it, in the writer's order and without overlap; the view reads a checked archive.
// Every violation, and every failure of the writer, is one generic serialization error.
// Thread-safety: writers, checkers and views are single-owner objects; an AlignedBuffer is a plain
// owned block of bytes.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include "platform/core_error.hpp"
#include "platform/io_stream.hpp"
#include "platform/utf8.hpp"

namespace tarvix::platform {

// CoreError::Serialization with the archive's one failure text.
CoreError archive_failure();

// Texts of this many bytes or more cannot be stored.
inline constexpr std::uint64_t kArchiveTextLimit = std::uint64_t{1} << 30;
inline constexpr std::size_t kArchiveTextFieldWidth = 8;
inline constexpr std::size_t kArchiveListFieldWidth = 8;

// One block of bytes whose start is aligned to 16, allocated at its final size.
class AlignedBuffer {
 public:
  static constexpr std::align_val_t kAlignment{16};

  AlignedBuffer() = default;
  explicit AlignedBuffer(std::size_t size) : AlignedBuffer(size, size, kAlignment) {}

  // A buffer of a large file read or written whole: it starts on a huge page and its room runs to the
  // end of one, all of it advised for huge pages, so that filling it takes one fault per 2 MiB from
  // its first byte to its last. Below one huge page it is a plain buffer.
  static AlignedBuffer for_huge_pages(std::size_t size);

  std::uint8_t* data() { return data_.get(); }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  AlignedBuffer(std::size_t size, std::size_t room, std::align_val_t alignment)
      : data_(room == 0 ? nullptr : static_cast<std::uint8_t*>(::operator new[](room, alignment)), Release{alignment}),
        size_(size) {}

  struct Release {
    std::align_val_t alignment = kAlignment;
    void operator()(std::uint8_t* data) const { ::operator delete[](data, alignment); }
  };
  std::unique_ptr<std::uint8_t, Release> data_;
  std::size_t size_ = 0;
};

// A text as the writer placed it: the file position of its bytes when it is stored out of line.
struct ArchiveText {
  std::string_view text;
  std::uint64_t position = 0;
};

// The file position of a list's first element and its element count.
struct ArchiveList {
  std::uint64_t position = 0;
  std::uint64_t count = 0;
};

// Streams the pieces of an archive into a sink. After the first failure (a failed write, a text too
// long, a value that does not fit its field) nothing more is written and failed() stays true.
class ArchiveWriter {
 public:
  // `start` is the file position of the first byte written through the sink.
  ArchiveWriter(ByteSink& sink, std::uint64_t start) : sink_(sink), position_(start) {}

  std::uint64_t position() const { return position_; }
  bool failed() const { return failed_; }
  void fail() { failed_ = true; }

  void write(std::span<const std::uint8_t> bytes);
  // Moves the position over `size` bytes the sink is not given: the caller has the sink place them
  // later, so that long arrays can be laid out before their bytes exist.
  void skip(std::uint64_t size) {
    if (!failed_) position_ += size;
  }
  // Zero bytes until the position is a multiple of `alignment`.
  void pad_to(std::uint64_t alignment);
  // Writes the bytes of a text of 9 bytes or more and notes where they lie; shorter texts write nothing.
  ArchiveText text(std::string_view text);
  // The position a list's elements begin at after padding to `alignment`.
  std::uint64_t begin_array(std::uint64_t alignment) {
    pad_to(alignment);
    return position_;
  }

 private:
  ByteSink& sink_;
  std::uint64_t position_;
  bool failed_ = false;
};

// A record laid out in a zeroed buffer of its width, at the file position it will be written to.
class ArchiveRecord {
 public:
  static constexpr std::size_t kMaxWidth = 264;

  ArchiveRecord(std::uint64_t position, std::size_t width);

  std::uint64_t position() const { return position_; }
  void u8(std::size_t offset, std::uint8_t value) { bytes_[offset] = value; }
  void u16(std::size_t offset, std::uint16_t value) { put(offset, value, 2); }
  // A count stored in 32 bits; a larger one fails the record instead of being cut.
  void u32(std::size_t offset, std::uint64_t value);
  void u64(std::size_t offset, std::uint64_t value) { put(offset, value, 8); }
  void f64(std::size_t offset, double value);
  void text(std::size_t offset, const ArchiveText& text);
  void list(std::size_t offset, const ArchiveList& list);
  // Writes the record whole; a record that failed fails the writer.
  void write_to(ArchiveWriter& writer) const;

 private:
  void put(std::size_t offset, std::uint64_t value, std::size_t width);
  // A signed 32-bit offset from the field at `offset` to `target`.
  void relative(std::size_t offset, std::size_t field_offset, std::uint64_t target);

  std::uint64_t position_;
  std::size_t width_;
  std::array<std::uint8_t, kMaxWidth> bytes_{};
  bool failed_ = false;
};

namespace archive_detail {

inline constexpr std::uint8_t kInlinePad = 0xFF;
inline constexpr std::size_t kInlineTextMax = 8;

inline bool is_out_of_line(std::uint8_t first_byte) { return first_byte >= 0x80 && first_byte <= 0xBF; }
inline std::uint64_t out_of_line_length(std::uint32_t word) { return (std::uint64_t{word >> 8} << 6) | (word & 0x3F); }
inline std::size_t inline_length(const std::uint8_t* field) {
  std::size_t length = 0;
  while (length < kInlineTextMax && field[length] != kInlinePad) ++length;
  return length;
}
inline std::string_view chars(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
}  // namespace archive_detail

// The bytes of an archive held whole in memory. A byte source of the view and the checker gives, for
// a stretch it is known to hold, a pointer to its bytes, valid until the source is asked again.
class WholeArchiveBytes {
 public:
  WholeArchiveBytes(std::span<const std::uint8_t> file) : file_(file) {}  // NOLINT: a span is its bytes

  std::uint64_t size() const { return file_.size(); }
  const std::uint8_t* at(std::uint64_t position, std::uint64_t /*length*/) const { return file_.data() + position; }

 private:
  std::span<const std::uint8_t> file_;
};

// Reads numbers and texts of an archive that has passed its check. Reads are not bounds-checked
// beyond what the check established.
template <typename Bytes>
class BasicArchiveView {
 public:
  explicit BasicArchiveView(Bytes bytes) : bytes_(bytes) {}

  std::uint8_t u8(std::uint64_t position) const { return *bytes_.at(position, 1); }
  std::uint16_t u16(std::uint64_t position) const { return static_cast<std::uint16_t>(load(position, 2)); }
  std::uint32_t u32(std::uint64_t position) const { return static_cast<std::uint32_t>(load(position, 4)); }
  std::uint64_t u64(std::uint64_t position) const { return load(position, 8); }
  double f64(std::uint64_t position) const { return std::bit_cast<double>(u64(position)); }
  bool boolean(std::uint64_t position) const { return u8(position) != 0; }
  // A tagged optional is present when its tag byte is 1.
  bool present(std::uint64_t position) const { return u8(position) == 1; }
  // Valid until the bytes are asked again.
  std::string_view text(std::uint64_t position) const {
    using namespace archive_detail;
    const std::uint8_t* field = bytes_.at(position, kArchiveTextFieldWidth);
    if (!is_out_of_line(field[0])) return chars(field, inline_length(field));
    const std::uint64_t length = out_of_line_length(u32(position));
    const auto offset = static_cast<std::int32_t>(u32(position + 4));
    return chars(bytes_.at(static_cast<std::uint64_t>(static_cast<std::int64_t>(position) + offset), length), length);
  }
  ArchiveList list(std::uint64_t position) const {
    const auto offset = static_cast<std::int32_t>(u32(position));
    return {static_cast<std::uint64_t>(static_cast<std::int64_t>(position) + offset), u32(position + 4)};
  }

 private:
  // Little-endian fields read with one load: the loops over plate values run through here.
  std::uint64_t load(std::uint64_t position, std::size_t width) const {
    static_assert(std::endian::native == std::endian::little, "archive fields are read as little-endian");
    std::uint64_t value = 0;
    std::memcpy(&value, bytes_.at(position, width), width);
    return value;
  }

  Bytes bytes_;
};
using ArchiveView = BasicArchiveView<WholeArchiveBytes>;

// Checks an archive in place. Every method gives false (or none) at the first violation; the caller
// stops there.
template <typename Bytes>
class BasicArchiveChecker {
 public:
  explicit BasicArchiveChecker(Bytes bytes) : bytes_(bytes), view_(bytes) {}

  const BasicArchiveView<Bytes>& view() const { return view_; }

  // The root record of `width` bytes closing the file after a `header` of fixed size: the body must
  // hold it and it must begin at a multiple of `alignment`. The free range becomes [header, root).
  std::optional<std::uint64_t> root(std::uint64_t header, std::uint64_t width, std::uint64_t alignment) {
    const std::uint64_t size = bytes_.size();
    if (size < header || size - header < width) return std::nullopt;
    const std::uint64_t root = size - width;
    if (root % alignment != 0) return std::nullopt;
    start_ = header;
    end_ = root;
    return root;
  }

  bool enumeration(std::uint64_t position, std::uint8_t values) const { return view_.u8(position) < values; }
  bool boolean(std::uint64_t position) const { return view_.u8(position) <= 1; }
  // Whether the optional at `position` is present; none for a tag other than 0 or 1.
  std::optional<bool> tag(std::uint64_t position) const {
    const std::uint8_t tag = view_.u8(position);
    if (tag > 1) return std::nullopt;
    return tag == 1;
  }
  // A text field; an out-of-line text's bytes are claimed from the free range.
  bool text(std::uint64_t position) {
    using namespace archive_detail;
    const std::uint8_t* field = bytes_.at(position, kArchiveTextFieldWidth);
    if (!is_out_of_line(field[0])) return is_valid_utf8(chars(field, inline_length(field)));
    const std::uint64_t length = out_of_line_length(view_.u32(position));
    if (length <= kInlineTextMax) return false;
    const std::int64_t first = static_cast<std::int64_t>(position) + static_cast<std::int32_t>(view_.u32(position + 4));
    if (!claim(first, length)) return false;
    return is_valid_utf8(chars(bytes_.at(static_cast<std::uint64_t>(first), length), length));
  }
  bool optional_text(std::uint64_t position) {
    const auto present = tag(position);
    return present && (!*present || text(position + 4));
  }
  // A list field whose elements of `width` bytes begin at a multiple of `alignment`, inside the free
  // range. Claims nothing: the element checks below decide how the range moves.
  std::optional<ArchiveList> list(std::uint64_t position, std::uint64_t alignment, std::uint64_t width) {
    const std::int64_t first = static_cast<std::int64_t>(position) + static_cast<std::int32_t>(view_.u32(position));
    const std::uint64_t count = view_.u32(position + 4);
    if (first < 0 || static_cast<std::uint64_t>(first) < start_) return std::nullopt;
    const auto at = static_cast<std::uint64_t>(first);
    if (at % alignment != 0) return std::nullopt;
    // count < 2^32 and width is a record's width, so the product cannot wrap in 64 bits.
    if (at > end_ || count * width > end_ - at) return std::nullopt;
    return ArchiveList{at, count};
  }
  // Elements of 8-byte values that are not examined; claims the array.
  bool plain_values(std::uint64_t position, std::uint64_t alignment, std::uint64_t width) {
    const auto array = list(position, alignment, width);
    if (!array) return false;
    start_ = array->position + array->count * width;
    return true;
  }
  // Elements of one boolean byte each; claims the array. Looked at by stretches of bounded length.
  bool booleans(std::uint64_t position) {
    const auto array = list(position, 1, 1);
    if (!array) return false;
    constexpr std::uint64_t kStretch = std::uint64_t{1} << 16;
    for (std::uint64_t done = 0; done < array->count;) {
      const std::uint64_t length = std::min(kStretch, array->count - done);
      const std::uint8_t* flags = bytes_.at(array->position + done, length);
      for (std::uint64_t index = 0; index < length; ++index) {
        if (flags[index] > 1) return false;
      }
      done += length;
    }
    start_ = array->position + array->count;
    return true;
  }
  // Elements that refer to earlier pieces: while `element` checks each one (given its position),
  // the free range ends at the array's first byte; afterwards it resumes behind the array.
  template <typename CheckElement>
  bool records(std::uint64_t position, std::uint64_t alignment, std::uint64_t width, CheckElement element) {
    const auto array = list(position, alignment, width);
    if (!array) return false;
    const std::uint64_t resume_end = end_;
    end_ = array->position;
    for (std::uint64_t index = 0; index < array->count; ++index) {
      if (!element(array->position + index * width)) return false;
    }
    start_ = array->position + array->count * width;
    end_ = resume_end;
    return true;
  }
  // A list of text fields, each checked as a text.
  bool texts(std::uint64_t position) {
    return records(position, 4, kArchiveTextFieldWidth, [&](std::uint64_t element) { return text(element); });
  }

 private:
  // Claims [position, position + size) from the free range.
  bool claim(std::int64_t position, std::uint64_t size) {
    if (position < 0 || static_cast<std::uint64_t>(position) < start_) return false;
    const auto first = static_cast<std::uint64_t>(position);
    if (first > end_ || size > end_ - first) return false;
    start_ = first + size;
    return true;
  }

  Bytes bytes_;
  BasicArchiveView<Bytes> view_;
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
};
using ArchiveChecker = BasicArchiveChecker<WholeArchiveBytes>;

}  // namespace tarvix::platform
