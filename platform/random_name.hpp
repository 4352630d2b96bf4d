// Random names for temporary files and folders.
// Thread-safety: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarvix::platform {

// `prefix` followed by six letters or digits drawn evenly from the system's random source: the name
// of a temporary file or folder, created exclusively and drawn again when taken.
std::string random_temporary_name(std::string_view prefix);

}  // namespace tarvix::platform
