// How a message shows a path: the names in it come from records and folder names a hostile hand may
// have written, so a control character or a NUL is escaped, never passed to the terminal.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "platform/open_folder.hpp"

namespace tarvix::project {

// The path as lossy UTF-8, shown bare, or debug-quoted when it holds a control character, a NUL, a
// quote or a backslash.
std::string shown_in_message(const std::filesystem::path& path);
// The same of a place: its folder's path joined with the path below it.
std::string shown_in_message(const platform::Location& place);

// The place as lossy UTF-8 with every link on its way resolved, as the system would resolve its
// path, but asked of its folder's handle: its path is never named in a system call. A place below no
// folder is resolved by its path; one that cannot be resolved is shown as it is named.
std::string canonical_in_message(const platform::Location& place);

}  // namespace tarvix::project
