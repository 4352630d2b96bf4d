// Where a path leads, by what it reaches rather than how it is spelled: the answers of the door's walk
// (platform/project_door), which asks a place beneath a held folder on the folder's handle
// (`where_place_leads`) and enters a path a user typed once (`enter_typed_path`).
// Looking only: nothing is opened for writing, and a file call made later resolves again.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace tarvix::platform {

// Whether `path` is absolute or has a ".." component anywhere.
bool climbs_or_is_absolute(const std::filesystem::path& path);

// How the links met on the way are taken.
enum class LinksOnTheWay {
  // A link is followed; one that reaches outside the folder, or leads nowhere, leads out.
  followed_inside,
  // Any link leads out, wherever it points: for paths whose every part must be a real entry.
  refused,
};

// Where a place below a folder leads.
struct PlaceDestination {
  bool exists = false;  // whether the whole place exists inside the folder
  // The first leading part of the place's path, as spelled, that leads outside the folder: a link
  // that reaches elsewhere or nowhere (or, with links refused, any link), or the whole path when it is
  // absolute or climbs with "..". None when every part that exists stays inside; the first part that
  // does not exist ends the walk, since nothing below it can lead out.
  std::optional<std::filesystem::path> leading_out;
  // Whether `leading_out` is the whole path because it is absolute or climbs with "..": judged by its
  // text, since the program names no place below a folder that way; no walk is made.
  bool leads_out_by_its_text = false;
};

// A part of the path (as spelled) that exists but cannot be looked at.
struct PathPartError {
  std::filesystem::path part;
  std::error_code error;
};

}  // namespace tarvix::platform
