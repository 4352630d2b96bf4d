// Where a path below a folder leads, by what it reaches rather than how it is spelled: the one answer
// of every check and message that asks whether a recorded path stays inside a project, and where.
// Looking only: nothing is opened for writing, and a file call made later resolves again beneath its
// folder (platform/project_door).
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
  // A link is followed; one that resolves outside the folder, or leads nowhere, leads out.
  followed_inside,
  // Any link leads out, wherever it points: for paths whose every part must be a real entry.
  refused,
};

// Where `relative` (as spelled, below `folder`, whose resolved form is `resolved_folder`) leads.
struct PathDestination {
  // The leading part of the path that exists, resolved, and the rest as spelled after it: the file
  // itself when it exists, else where it would be made. Empty when the path is absolute or climbs.
  std::filesystem::path resolved;
  bool exists = false;  // whether the whole path exists, inside or not
  // The first leading part of `relative` that leads outside `resolved_folder`: one that resolves
  // elsewhere, a link that leads nowhere (or, with links refused, any link), or the whole path when
  // it is absolute or climbs with "..". None when every part that exists stays inside; the first part
  // that does not exist ends the walk, since nothing below it can lead out.
  std::optional<std::filesystem::path> leading_out;
};
// A part of the path (as spelled, below the folder) that exists but cannot be looked at.
struct PathPartError {
  std::filesystem::path part;
  std::error_code error;
};
// The common case, a path that resolves inside with links followed, costs one resolution.
std::expected<PathDestination, PathPartError> where_path_leads(
    const std::filesystem::path& folder, const std::filesystem::path& resolved_folder,
    const std::filesystem::path& relative, LinksOnTheWay links = LinksOnTheWay::followed_inside);

}  // namespace tarvix::platform
