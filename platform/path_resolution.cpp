#include "platform/path_resolution.hpp"

#include "platform/core_error.hpp"

#include <cstdlib>
#include <memory>

namespace tarvix::platform {

Result<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (resolved == nullptr) return std::unexpected(CoreError::io(path.native(), last_os_error()));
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

std::vector<std::string> path_names(const std::filesystem::path& path) {
  std::vector<std::string> names;
  for (const auto& component : path) {
    if (component.empty() || component == "." || component == "/") continue;
    names.push_back(component.string());
  }
  return names;
}

bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  return path_below(path, folder).has_value();
}

}  // namespace tarvix::platform
