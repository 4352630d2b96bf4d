// A cursor over CBOR bytes a reader already holds in memory, for reading native rows of the usual
// shape without the item-by-item decoder: each step checks that its bytes are there and gives none
// otherwise, so that a caller can leave any other row to the general reader having used nothing.
// Thread-safety: a cursor belongs to one thread; it only reads the bytes it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tarvix::core {

// One plain head: its major type, additional information and argument (the integer, length, simple
// value or float bits).
struct PlainHead {
  std::uint8_t major;
  std::uint8_t additional;
  std::uint64_t argument;
};

inline constexpr std::uint8_t kMajorMap = 5, kIndefiniteAdditional = 31;
inline constexpr std::uint8_t kIndefiniteMap = 0xBF, kBreak = 0xFF;

// A cursor over bytes already in memory; every step checks that the bytes it reads are there.
class PlainRowBytes {
 public:
  explicit PlainRowBytes(std::span<const std::uint8_t> bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  std::size_t used(std::span<const std::uint8_t> bytes) const { return static_cast<std::size_t>(at_ - bytes.data()); }

  // The next head; none for one that is not definite (additional information 28 to 31) or that runs
  // past the bytes.
  std::optional<PlainHead> head() {
    if (at_ == end_) return std::nullopt;
    const std::uint8_t initial = *at_++;
    PlainHead head{static_cast<std::uint8_t>(initial >> 5), static_cast<std::uint8_t>(initial & 0x1F), 0};
    if (head.additional < 24) {
      head.argument = head.additional;
      return head;
    }
    if (head.additional > 27) return std::nullopt;
    const std::size_t size = std::size_t{1} << (head.additional - 24);
    if (static_cast<std::size_t>(end_ - at_) < size) return std::nullopt;
    for (std::size_t i = 0; i < size; ++i) head.argument = (head.argument << 8) | *at_++;
    return head;
  }
  // The head of a map: a definite one as head() gives it, or the initial byte of one ended by a break,
  // which sets `ended_by_break`. None for anything else.
  std::optional<PlainHead> map_head(bool& ended_by_break) {
    if (at_ != end_ && *at_ == kIndefiniteMap) {
      ++at_;
      ended_by_break = true;
      return PlainHead{kMajorMap, kIndefiniteAdditional, 0};
    }
    const auto map = head();
    if (!map || map->major != kMajorMap) return std::nullopt;
    return map;
  }
  // Steps over the break that ends an indefinite item when it is the next byte.
  bool take_break() {
    if (at_ == end_ || *at_ != kBreak) return false;
    ++at_;
    return true;
  }
  // The next `length` bytes; none when fewer are held.
  std::optional<std::string_view> take(std::uint64_t length) {
    if (static_cast<std::uint64_t>(end_ - at_) < length) return std::nullopt;
    const std::string_view bytes(reinterpret_cast<const char*>(at_), static_cast<std::size_t>(length));
    at_ += length;
    return bytes;
  }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

inline constexpr std::uint8_t kMajorUnsigned = 0, kMajorNegative = 1, kMajorBytes = 2, kMajorText = 3, kMajorSimple = 7;
inline constexpr std::uint8_t kFalse = 20, kTrue = 21, kNull = 22, kUndefined = 23, kOneByteSimple = 24,
                                 kHalf = 25, kDouble = 27;

}  // namespace tarvix::core
