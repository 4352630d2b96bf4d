#include "platform/path_resolution.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace tarvix::platform {

std::expected<std::filesystem::path, std::error_code> resolved_path(const std::filesystem::path& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (resolved == nullptr) return std::unexpected(std::error_code(errno, std::system_category()));
  return std::filesystem::path(resolved.get());
}

std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                const std::filesystem::path& folder) {
  auto at = path.begin();
  for (const auto& component : folder) {
    if (component.empty()) continue;  // the trailing separator of "a/b/"
    if (at == path.end() || *at != component) return std::nullopt;
    ++at;
  }
  std::filesystem::path rest;
  for (; at != path.end(); ++at) rest /= *at;
  return rest;
}

bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  return path_below(path, folder).has_value();
}

bool climbs_or_is_absolute(const std::filesystem::path& path) {
  return path.is_absolute() || std::any_of(path.begin(), path.end(),
                                           [](const std::filesystem::path& component) { return component == ".."; });
}

std::expected<std::optional<std::filesystem::path>, std::error_code> first_part_leading_out(
    const std::filesystem::path& root, const std::filesystem::path& resolved_root,
    const std::filesystem::path& relative) {
  if (climbs_or_is_absolute(relative)) return relative;
  if (const auto whole = resolved_path(root / relative); whole && lies_within(*whole, resolved_root))
    return std::nullopt;
  std::filesystem::path reached = root;
  std::filesystem::path part;
  for (const auto& component : relative) {
    if (component.empty() || component == ".") continue;
    reached /= component;
    part /= component;
    const auto resolved = resolved_path(reached);
    if (resolved) {
      if (!lies_within(*resolved, resolved_root)) return part;
      continue;
    }
    if (resolved.error().value() != ENOENT && resolved.error().value() != ENOTDIR)
      return std::unexpected(resolved.error());
    struct stat status {};
    if (::lstat(reached.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) return part;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tarvix::platform
