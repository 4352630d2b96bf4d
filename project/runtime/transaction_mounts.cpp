/*
 * Compares mount identities: lies_below_mount looks up the root's once, then hands it to
 * on_another_mount for each growing prefix of the path.
 */
#include "project/runtime/transaction_mounts.hpp"

#include <filesystem>

namespace tarvix::project::transaction_parts {

namespace fs = std::filesystem;

std::optional<platform::MountIdentity> root_mount_of(const platform::OpenFolder& root) {
  const auto mount = platform::mount_of(platform::Location(root));
  if (!mount) return std::nullopt;
  return *mount;
}

bool on_another_mount(const std::optional<platform::MountIdentity>& root_mount, const platform::Location& place) {
  if (!root_mount) return false;
  const auto mount = platform::mount_of(place);
  // An unknown mount gives false, so lies_below_mount still checks the deeper prefixes.
  return mount && *mount != *root_mount;
}

bool lies_below_mount(const platform::OpenFolder& root, std::string_view relative) {
  const auto own = root_mount_of(root);
  if (!own) return false;
  // Each folder on the way, then the entry itself (a file may be mounted too).
  fs::path place;
  // For "a/b/c" this checks a, a/b and a/b/c, stopping at the first on another mount.
  for (const fs::path& part : fs::path(relative)) {
    place /= part;
    if (on_another_mount(own, root / place)) return true;
  }
  return false;
}

}  // namespace tarvix::project::transaction_parts
