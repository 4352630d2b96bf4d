#include "platform/export_folder_hold.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "platform/owned_descriptor.hpp"
#include "platform/project_door.hpp"

namespace tarvix::platform {
namespace {

namespace fs = std::filesystem;

std::expected<FolderIdentity, std::error_code> identity_of(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return std::unexpected(last_os_error());
  return platform::identity_of(status);
}

}  // namespace

Result<HeldExportFolder> HeldExportFolder::hold(const fs::path& folder) {
  const auto failed = [&](std::error_code error) { return std::unexpected(CoreError::io(folder.native(), error)); };
  // A name that cannot be looked at counts as missing: making it then says why.
  fs::path existing = folder;
  std::vector<std::string> missing;
  while (!entry_exists(Location::outside(existing)).value_or(false) && existing.has_relative_path()) {
    if (!existing.filename().empty()) missing.push_back(existing.filename().string());
    existing = existing.parent_path();
  }
  auto held = OpenFolder::open_following_no_link(existing);
  if (!held) return failed(held.error());
  HeldExportFolder hold(*std::move(held), {});
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    const std::error_code made = make_folder_through_door(hold.held_ / *name);
    if (made && made != std::errc::file_exists) return failed(made);
    if (!made) hold.made_.push_back(MadeFolder{hold.held_, *name});
    auto next = hold.held_.open_subfolder_following_no_link(*name);
    if (!next) return failed(next.error());
    hold.held_ = *std::move(next);
  }
  return hold;
}

HeldExportFolder::HeldExportFolder(HeldExportFolder&& other) noexcept
    : held_(other.held_), made_(std::exchange(other.made_, {})) {}

HeldExportFolder::~HeldExportFolder() {
  for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
    if (remove_folder_through_door(made->parent / made->name)) break;
  }
}

std::expected<bool, std::error_code> lies_within_except(const OpenFolder& folder, FolderIdentity within,
                                                        std::optional<FolderIdentity> except) {
  OwnedDescriptor at(::fcntl(folder.descriptor(), F_DUPFD_CLOEXEC, 0));
  if (at.get() < 0) return std::unexpected(last_os_error());
  FolderIdentity identity = folder.identity();
  while (true) {
    if (except && identity == *except) return false;
    if (identity == within) return true;
    OwnedDescriptor parent(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return std::unexpected(last_os_error());
    const auto parent_identity = identity_of(parent.get());
    if (!parent_identity) return std::unexpected(parent_identity.error());
    // The file system's root is its own parent.
    if (*parent_identity == identity) return false;
    at = std::move(parent);
    identity = *parent_identity;
  }
}

}  // namespace tarvix::platform
