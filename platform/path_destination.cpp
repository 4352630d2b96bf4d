/*
 * Judges a path by its text alone, comparing whole components: "a/../b" climbs, a name like "a..b"
 * does not.
 */
#include "platform/path_destination.hpp"

#include <algorithm>

namespace tarvix::platform {

bool climbs_or_is_absolute(const std::filesystem::path& path) {
  return path.is_absolute() || std::any_of(path.begin(), path.end(),
                                           [](const std::filesystem::path& component) { return component == ".."; });
}

}  // namespace tarvix::platform
