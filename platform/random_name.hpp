// Random names for temporary files and folders.
// Thread-safety: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarvix::platform {

// `prefix` followed by six letters or digits drawn evenly from the system's random source: the name
// of a temporary file or folder, created exclusively and drawn again when taken.
std::string random_temporary_name(std::string_view prefix);

// Whether `name` is a name random_temporary_name could have drawn with `prefix`.
bool is_random_temporary_name(std::string_view name, std::string_view prefix);

// The prefix of the temporary file an atomic write fills beside its target.
inline constexpr std::string_view kTemporaryFilePrefix = ".tmp";

}  // namespace tarvix::platform
