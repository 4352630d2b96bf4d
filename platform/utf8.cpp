#include "platform/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvix {
namespace {

// Length of the valid UTF-8 sequence at `at`, or 0 with `invalid_length` set to the length of the
// maximal ill-formed prefix (at least 1) that one replacement character stands for.
std::size_t valid_sequence_length(std::string_view bytes, std::size_t at, std::size_t& invalid_length) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  invalid_length = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= bytes.size()) return 0;
    const std::uint8_t next = byte(at + i);
    const std::uint8_t lower = i == 1 ? low : 0x80;
    const std::uint8_t upper = i == 1 ? high : 0xBF;
    if (next < lower || next > upper) return 0;
    invalid_length = i + 1;
  }
  return length;
}

// The code point of the valid sequence of `length` bytes at `at`.
char32_t decode_sequence(std::string_view bytes, std::size_t at, std::size_t length) {
  const auto lead = static_cast<std::uint8_t>(bytes[at]);
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<std::uint8_t>(bytes[at + i]) & 0x3F);
  return c;
}

// Length of the white-space character that starts at `at`, or 0.
std::size_t white_space_length_at(std::string_view bytes, std::size_t at) {
  std::size_t invalid = 0;
  const std::size_t length = valid_sequence_length(bytes, at, invalid);
  if (length == 0 || !is_unicode_white_space(decode_sequence(bytes, at, length))) return 0;
  return length;
}

// Length of the white-space character that ends just before `end`, or 0.
std::size_t white_space_length_before(std::string_view bytes, std::size_t end) {
  for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
    const auto byte = static_cast<std::uint8_t>(bytes[end - length]);
    if (byte >= 0x80 && byte <= 0xBF) continue;  // a continuation byte: the character starts further back
    return white_space_length_at(bytes, end - length) == length ? length : 0;
  }
  return 0;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view utf8_detail::trim_white_space_at_ends(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = white_space_length_at(text, begin);
    if (length == 0) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t length = white_space_length_before(text.substr(begin), end - begin);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

std::size_t valid_utf8_prefix_length(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t at = 0, invalid = 0;
  while (at < bytes.size()) {
    // ASCII, nearly every byte of the texts read back, is passed over eight bytes at a time.
    for (std::uint64_t word = 0; at + sizeof word <= bytes.size(); at += sizeof word) {
      std::memcpy(&word, bytes.data() + at, sizeof word);
      if ((word & kHighBits) != 0) break;
    }
    if (at == bytes.size()) break;
    if (static_cast<std::uint8_t>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = valid_sequence_length(bytes, at, invalid);
    if (length == 0) return at;
    at += length;
  }
  return at;
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix_length(bytes) == bytes.size(); }

std::string to_lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0, invalid = 0;
  while (at < bytes.size()) {
    const std::size_t length = valid_sequence_length(bytes, at, invalid);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      at += invalid;
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  return out;
}

}  // namespace tarvix
