/*
 * Turns paths and places into text for messages and for printed shell commands. A place with an
 * open folder is resolved through that folder, and a failed resolution falls back to the path as
 * named, so callers get a path and not an error.
 */
#include "project/runtime/message_path.hpp"

#include <fmt/format.h>

#include "platform/open_folder.hpp"
#include "platform/path_resolution.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"

namespace tarvix::project {

std::string escaped_for_terminal(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    // Without the cast, a signed char would make bytes from 0x80 up negative, hence below 0x20,
    // and UTF-8 text would be escaped. An ESC byte, 0x1B, comes out as $'\x1b'.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F)
      escaped += fmt::format("$'\\x{:02x}'", byte);
    else
      escaped += c;
  }
  return escaped;
}

std::string shown_in_message(const std::filesystem::path& path) { return platform::printed_path(path.native()); }

std::string shown_in_message(const platform::Location& place) { return shown_in_message(place.shown()); }

std::filesystem::path canonical_place_path(const platform::Location& place) {
  const platform::OpenFolder* folder = place.folder();
  if (folder == nullptr) return platform::resolved_path(place.path()).value_or(place.path());
  // As the system's resolution fails on a place that is not there, such a place is shown as named.
  if (!platform::status_through_door(place, true)) return place.shown();
  const auto below = platform::place_below_its_folder(place);
  if (!below || !*below) return place.shown();
  // An empty remainder means the place is the folder itself; joining an empty name would add a
  // trailing slash.
  return **below == "" ? folder->path() : folder->path() / **below;
}

std::string canonical_in_message(const platform::Location& place) {
  return platform::printed_path(canonical_place_path(place).native());
}

std::string quoted_canonical(const platform::Location& place) {
  return quote_shell_argument(canonical_place_path(place).native());
}

}  // namespace tarvix::project
