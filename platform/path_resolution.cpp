/*
 * Asks the system where a path really leads, and splits paths into names that can be entered one
 * by one.
 */
#include "platform/path_resolution.hpp"

#include "platform/core_error.hpp"

#include <cstdlib>
#include <memory>

namespace tarvix::platform {

Result<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the free.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (resolved == nullptr) return std::unexpected(CoreError::io(path.native(), last_os_error()));
  return std::filesystem::path(resolved.get());
}

std::vector<std::string> path_names(const std::filesystem::path& path) {
  std::vector<std::string> names;
  for (const auto& component : path) {
    // "/a/./b/" gives "a", "b"; its trailing slash yields an empty component.
    if (component.empty() || component == "." || component == "/") continue;
    names.push_back(component.string());
  }
  return names;
}

}  // namespace tarvix::platform
