#include "platform/export_folder_hold.hpp"

#include <utility>

#include "platform/project_door.hpp"

namespace tarvix::platform {

Result<OpenFolder> hold_export_folder(const std::filesystem::path& folder) {
  std::filesystem::path existing = folder;
  while (!entry_exists(Location::outside(existing)).value_or(false) && existing.has_relative_path())
    existing = existing.parent_path();
  auto held = OpenFolder::open_following_no_link(existing);
  if (!held) return std::unexpected(CoreError::io(folder.native(), held.error()));
  return *std::move(held);
}

}  // namespace tarvix::platform
