#include "project/runtime/message_path.hpp"

#include "platform/debug_text.hpp"
#include "platform/open_folder.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"

namespace tarvix::project {

std::string shown_in_message(const std::filesystem::path& path) {
  return debug_quote_if_escaped(platform::display_path(path));
}

std::string shown_in_message(const platform::Location& place) { return shown_in_message(place.shown()); }

std::string canonical_in_message(const platform::Location& place) {
  const platform::OpenFolder* folder = place.folder();
  if (folder == nullptr) return platform::display_path_canonical(place.path());
  // As the system's resolution fails on a place that is not there, such a place is shown as named.
  if (!platform::status_through_door(place, true)) return platform::display_path(place.shown());
  const auto below = platform::place_below_its_folder(place);
  if (!below || !*below) return platform::display_path(place.shown());
  return platform::display_path(**below == "" ? folder->path() : folder->path() / **below);
}

}  // namespace tarvix::project
