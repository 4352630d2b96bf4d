#include "platform/path_destination.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/path_resolution.hpp"

namespace tarvix::platform {

bool climbs_or_is_absolute(const std::filesystem::path& path) {
  return path.is_absolute() || std::any_of(path.begin(), path.end(),
                                           [](const std::filesystem::path& component) { return component == ".."; });
}

std::expected<PathDestination, PathPartError> where_path_leads(const std::filesystem::path& absolute) {
  // The common case, a path that exists, costs one resolution.
  if (auto whole = resolved_path(absolute)) return PathDestination{*std::move(whole), true};
  const std::vector<std::string> names = path_names(absolute.relative_path());
  std::filesystem::path resolved = absolute.root_path();
  std::filesystem::path part = absolute.root_path();
  for (std::size_t i = 0; i < names.size(); ++i) {
    part /= names[i];
    auto next = resolved_path(resolved / names[i]);
    if (next) {
      resolved = *std::move(next);
      continue;
    }
    const std::error_code error = *next.error().source();
    if (error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory)
      return std::unexpected(PathPartError{part, error});
    for (std::size_t rest = i; rest < names.size(); ++rest) resolved /= names[rest];
    return PathDestination{std::move(resolved), false};
  }
  return PathDestination{std::move(resolved), true};
}

}  // namespace tarvix::platform
