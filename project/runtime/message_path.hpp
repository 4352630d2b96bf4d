// How a message shows a path, and how a printed command quotes one for the shell: the names in it come
// from records and folder names a hostile hand may have written, so a control character or a NUL is
// escaped, never passed to the terminal, and a command is printed from the path's own bytes.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/open_folder.hpp"
#include "platform/paths.hpp"

namespace tarvix::project {

// The path printed from its own bytes (platform::printed_path): a control character, a NUL or a byte
// that is not UTF-8 written $'\xNN', every other character as it is.
std::string shown_in_message(const std::filesystem::path& path);
// The same of a place: its folder's path joined with the path below it.
std::string shown_in_message(const platform::Location& place);

// A path or word of a printed command quoted for the shell from its own bytes (platform/paths).
using platform::quote_shell_argument;

// The text for a terminal: each control character but the line feed and the tab written $'\xNN', as
// quote_shell_argument writes it, so that a name a message quotes can never drive the terminal.
std::string escaped_for_terminal(std::string_view text);

// The place's path with every link on its way resolved, as the system would resolve its path, but
// asked of its folder's handle: its path is never named in a system call. A place below no folder is
// resolved by its path; one that cannot be resolved is as it is named.
std::filesystem::path canonical_place_path(const platform::Location& place);
// That path quoted for the shell from its own bytes, for a printed command.
std::string quoted_canonical(const platform::Location& place);

// That path printed from its own bytes (platform::printed_path), for a message.
std::string canonical_in_message(const platform::Location& place);

}  // namespace tarvix::project
