#include "project/runtime/transaction_mounts.hpp"

#include <filesystem>

#include "platform/files.hpp"

namespace tarvix::project::transaction_parts {

namespace fs = std::filesystem;

bool lies_below_mount(const platform::OpenFolder& root, std::string_view relative) {
  const auto own = platform::mount_of(platform::Location(root));
  if (!own) return false;
  // Each folder on the way, then the entry itself (a file may be mounted too).
  fs::path place;
  for (const fs::path& part : fs::path(relative)) {
    place /= part;
    const auto mount = platform::mount_of(root / place);
    if (!mount) return false;
    if (*mount != *own) return true;
  }
  return false;
}

}  // namespace tarvix::project::transaction_parts
