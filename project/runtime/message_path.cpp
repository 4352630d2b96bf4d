#include "project/runtime/message_path.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/debug_text.hpp"
#include "platform/open_folder.hpp"
#include "platform/path_resolution.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/utf8.hpp"

namespace tarvix::project {

namespace {

// The length of the UTF-8 character that starts `text` when it is printable (not a C0 or C1 control
// character nor DEL); 0 when it is a control character or its bytes are not UTF-8.
std::size_t printable_character_length(std::string_view text) {
  const std::size_t length = valid_utf8_prefix_length(text.substr(0, std::min<std::size_t>(text.size(), 4)));
  const auto lead = static_cast<unsigned char>(text.front());
  if (length == 0) return 0;
  if (lead < 0x80) return lead < 0x20 || lead == 0x7F ? 0 : 1;
  const std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (length < size) return 0;
  // U+0080 to U+009F: C2 80 to C2 9F.
  if (lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) return 0;
  return size;
}

}  // namespace

std::string quote_shell_argument(std::string_view text) {
  // Printable text between single quotes; every other byte as $'\xNN', which the shell turns back
  // into that byte, so that the terminal is never sent a control character and the line names the
  // real entry.
  std::string quoted;
  bool in_quotes = false;
  bool in_escapes = false;
  while (!text.empty()) {
    const std::size_t length = printable_character_length(text);
    if (length == 0) {
      if (in_quotes) quoted += '\'';
      if (!in_escapes) quoted += "$'";
      in_quotes = false;
      in_escapes = true;
      quoted += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    if (in_escapes) quoted += '\'';
    if (!in_quotes) quoted += '\'';
    in_escapes = false;
    in_quotes = true;
    if (text.front() == '\'') {
      quoted += "'\"'\"'";
    } else {
      quoted.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  if (in_quotes || in_escapes) return quoted + "'";
  return "''";
}

std::string escaped_for_terminal(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F)
      escaped += fmt::format("$'\\x{:02x}'", byte);
    else
      escaped += c;
  }
  return escaped;
}

std::string shown_in_message(const std::filesystem::path& path) {
  return debug_quote_if_escaped(platform::display_path(path));
}

std::string shown_in_message(const platform::Location& place) { return shown_in_message(place.shown()); }

std::filesystem::path canonical_place_path(const platform::Location& place) {
  const platform::OpenFolder* folder = place.folder();
  if (folder == nullptr) return platform::resolved_path(place.path()).value_or(place.path());
  // As the system's resolution fails on a place that is not there, such a place is shown as named.
  if (!platform::status_through_door(place, true)) return place.shown();
  const auto below = platform::place_below_its_folder(place);
  if (!below || !*below) return place.shown();
  return **below == "" ? folder->path() : folder->path() / **below;
}

std::string canonical_in_message(const platform::Location& place) {
  return platform::display_path(canonical_place_path(place));
}

std::string quoted_canonical(const platform::Location& place) {
  return quote_shell_argument(canonical_place_path(place).native());
}

}  // namespace tarvix::project
