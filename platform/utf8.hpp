// UTF-8 checks and the lossy conversion used to show arbitrary bytes (paths) as text.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvix {

// What every writer says of a path whose bytes it cannot store as text.
inline constexpr std::string_view kPathNotUtf8Message = "path contains invalid UTF-8 characters";

bool is_valid_utf8(std::string_view bytes);
// Length of the longest prefix of `bytes` that is valid UTF-8 (the offset of the first bad byte).
std::size_t valid_utf8_prefix_length(std::string_view bytes);
// Each maximal invalid subsequence becomes one U+FFFD, as the usual lossy decoders do.
std::string to_lossy_utf8(std::string_view bytes);

// Whether the code point is white space in the Unicode sense (White_Space property).
bool is_unicode_white_space(char32_t c);
namespace utf8_detail {
std::string_view trim_white_space_at_ends(std::string_view text);
}

// `text` without the Unicode white space at either end; bytes that are not UTF-8 are never white space.
// Inline, since it runs on every cell of a plate file.
inline std::string_view trim_white_space(std::string_view text) {
  // Most cells start and end with a printable ASCII character: nothing to trim.
  const auto printable_ascii = [](char c) { return c > 0x20 && c < 0x7F; };
  if (text.empty() || (printable_ascii(text.front()) && printable_ascii(text.back()))) return text;
  return utf8_detail::trim_white_space_at_ends(text);
}

}  // namespace tarvix
