/*
 * Turns a path into message text, resolved where possible; a failed lookup is not reported.
 */
#include "project/persistence/record_writes.hpp"

#include "platform/paths.hpp"

namespace tarvix::project {

std::string display_path_canonical(const std::filesystem::path& path) {
  const auto resolved = platform::real_path(path);
  return platform::display_path(resolved ? *resolved : path);
}

}  // namespace tarvix::project
