#include "platform/path_destination.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "platform/path_resolution.hpp"
#include "platform/project_door.hpp"

namespace tarvix::platform {

bool climbs_or_is_absolute(const std::filesystem::path& path) {
  return path.is_absolute() || std::any_of(path.begin(), path.end(),
                                           [](const std::filesystem::path& component) { return component == ".."; });
}

namespace {

// How one part of a path reached on the walk looks: its resolved form, or none when it is missing; a
// part leading out is told by `leads_out`.
struct PartSeen {
  std::optional<std::filesystem::path> resolved;
  bool leads_out = false;
};

bool missing_error(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

std::expected<PartSeen, std::error_code> look_at_part_following(const std::filesystem::path& reached,
                                                                const std::filesystem::path& resolved_folder) {
  const auto resolved = resolved_path(reached);
  if (resolved) return PartSeen{*resolved, !lies_within(*resolved, resolved_folder)};
  const std::error_code error = *resolved.error().source();
  if (!missing_error(error)) return std::unexpected(error);
  // Looked at by path, not through the door: the folders above were resolved by path as well, and
  // the question is where the spelling leads, not whether a call beneath the root may follow it.
  struct stat status {};
  const bool dangling_link = ::lstat(reached.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
  return PartSeen{std::nullopt, dangling_link};
}

std::expected<PartSeen, std::error_code> look_at_part_refusing_links(const std::filesystem::path& reached,
                                                                     const std::filesystem::path& resolved) {
  const auto status = status_through_door(reached.native(), false);
  if (status) return PartSeen{resolved, S_ISLNK(status->st_mode)};
  if (missing_error(status.error())) return PartSeen{};
  return std::unexpected(status.error());
}

}  // namespace

std::expected<PathDestination, PathPartError> where_path_leads(const std::filesystem::path& folder,
                                                               const std::filesystem::path& resolved_folder,
                                                               const std::filesystem::path& relative,
                                                               LinksOnTheWay links) {
  if (climbs_or_is_absolute(relative)) return PathDestination{{}, false, relative};
  if (links == LinksOnTheWay::followed_inside) {
    if (auto whole = resolved_path(folder / relative); whole && lies_within(*whole, resolved_folder))
      return PathDestination{*std::move(whole), true, std::nullopt};
  }
  std::vector<std::filesystem::path> parts;
  for (const auto& component : relative) {
    if (!component.empty() && component != ".") parts.push_back(component);
  }
  std::filesystem::path reached = folder;
  std::filesystem::path part;
  std::filesystem::path resolved = resolved_folder;  // of the parts looked at so far
  const auto rest_from = [&](std::size_t first) {
    std::filesystem::path destination = resolved;
    for (std::size_t i = first; i < parts.size(); ++i) destination /= parts[i];
    return destination;
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    reached /= parts[i];
    part /= parts[i];
    const auto seen = links == LinksOnTheWay::followed_inside
                          ? look_at_part_following(reached, resolved_folder)
                          : look_at_part_refusing_links(reached, resolved / parts[i]);
    if (!seen) return std::unexpected(PathPartError{part, seen.error()});
    if (!seen->resolved)
      return PathDestination{rest_from(i), false, seen->leads_out ? std::optional(part) : std::nullopt};
    resolved = *seen->resolved;
    if (seen->leads_out) return PathDestination{rest_from(i + 1), i + 1 == parts.size(), part};
  }
  return PathDestination{std::move(resolved), true, std::nullopt};
}

}  // namespace tarvix::platform
