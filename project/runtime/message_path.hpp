// How a message shows a path: the names in it come from records and folder names a hostile hand may
// have written, so a control character or a NUL is escaped, never passed to the terminal.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace tarvix::project {

// The path as lossy UTF-8, shown bare, or debug-quoted when it holds a control character, a NUL, a
// quote or a backslash.
std::string shown_in_message(const std::filesystem::path& path);

}  // namespace tarvix::project
