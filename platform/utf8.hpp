// UTF-8 checks and the lossy conversion used to show arbitrary bytes (paths) as text.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarvix {

bool is_valid_utf8(std::string_view bytes);
// Each maximal invalid subsequence becomes one U+FFFD, as the usual lossy decoders do.
std::string to_lossy_utf8(std::string_view bytes);

}  // namespace tarvix
