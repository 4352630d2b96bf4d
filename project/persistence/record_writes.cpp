#include "project/persistence/record_writes.hpp"

#include <cstdlib>
#include <memory>

#include "platform/paths.hpp"

namespace tarvix::project {

std::string display_path_canonical(const std::filesystem::path& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return platform::display_path(resolved ? std::filesystem::path(resolved.get()) : path);
}

}  // namespace tarvix::project
