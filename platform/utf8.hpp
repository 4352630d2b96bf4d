// UTF-8 checks and the lossy conversion used to show arbitrary bytes (paths) as text.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarvix {

// What every writer says of a path whose bytes it cannot store as text.
inline constexpr std::string_view kPathNotUtf8Message = "path contains invalid UTF-8 characters";

bool is_valid_utf8(std::string_view bytes);
// Each maximal invalid subsequence becomes one U+FFFD, as the usual lossy decoders do.
std::string to_lossy_utf8(std::string_view bytes);

}  // namespace tarvix
