// How a message shows a path: the names in it come from records and folder names a hostile hand may
// have written, so a control character or a NUL is escaped, never passed to the terminal.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "platform/open_folder.hpp"

namespace tarvix::project {

// The path (a place: its folder.s path joined with the path below it) as lossy UTF-8, shown bare, or debug-quoted when it holds a control character, a NUL, a
// quote or a backslash.
std::string shown_in_message(const platform::Location& path);

}  // namespace tarvix::project
