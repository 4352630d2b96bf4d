/*
 * Enters a destination folder one name at a time, each from the folder held before it, and makes
 * those that are missing. What was made is listed in the hold itself, so a failure part-way, like
 * the end of the hold's life, removes it again through the destructor. The two functions at the
 * end let a caller see where a name leads and what lies above a folder.
 */
#include "platform/export_folder_hold.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "platform/owned_descriptor.hpp"
#include "platform/path_resolution.hpp"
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

Result<HeldExportFolder> HeldExportFolder::hold(const Location& folder, const Judge& judge) {
  const auto failed = [&](std::error_code error) { return std::unexpected(CoreError::io(folder.shown_string(), error)); };
  // Beneath its held folder a place is entered from that folder; a path from the file system's root.
  auto start = folder.folder() != nullptr ? std::expected<OpenFolder, std::error_code>(*folder.folder())
                                          : OpenFolder::open(folder.path().root_path());
  if (!start) return failed(start.error());
  HeldExportFolder hold(*std::move(start), {});
  for (const std::string& name : path_names(folder.path())) {
    if (name == "..") return failed(std::make_error_code(std::errc::invalid_argument));
    auto next = hold.held_.open_subfolder_following_no_link(name);
    // Another process may create the folder between the failed open and the making, so file_exists
    // is accepted, but such a folder is not listed and the destructor leaves it alone. The second
    // open still refuses a link put there meanwhile.
    if (!next && next.error() == std::errc::no_such_file_or_directory) {
      const std::error_code made = make_folder_through_door(hold.held_ / name);
      if (made && made != std::errc::file_exists) return failed(made);
      if (!made) hold.made_.push_back(MadeFolder{hold.held_, name});
      next = hold.held_.open_subfolder_following_no_link(name);
    }
    if (!next) return failed(next.error());
    hold.held_ = *std::move(next);
    if (judge) TARVIX_TRY(judge(hold.held_));
  }
  return hold;
}

Result<HeldExportFolder> HeldExportFolder::hold(const fs::path& folder) { return hold(Location::outside(folder)); }

// Emptying the source's list leaves one owner of the cleanup; otherwise the moved-from hold would
// remove the folders when destroyed.
HeldExportFolder::HeldExportFolder(HeldExportFolder&& other) noexcept
    : held_(other.held_), made_(std::exchange(other.made_, {})) {}

HeldExportFolder::~HeldExportFolder() {
  // With a and a/b made, b goes first; if its removal fails the loop stops, since a still contains
  // it.
  for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
    if (remove_folder_through_door(made->parent / made->name)) break;
  }
}

std::expected<OpenFolder, std::error_code> folder_reached(const OpenFolder& folder, const std::string& name) {
  const int reached = ::openat(folder.descriptor(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (reached < 0) return std::unexpected(last_os_error());
  return OpenFolder::adopt(reached, folder.path() / name);
}

// From /a/b/c a limit of 2 gives /a/b and /a; a limit of 10 gives those and the root, then stops.
std::expected<std::vector<FolderIdentity>, std::error_code> identities_above(const OpenFolder& folder,
                                                                            std::size_t limit) {
  std::vector<FolderIdentity> above;
  OwnedDescriptor at(::fcntl(folder.descriptor(), F_DUPFD_CLOEXEC, 0));
  if (at.get() < 0) return std::unexpected(last_os_error());
  FolderIdentity identity = folder.identity();
  while (above.size() < limit) {
    OwnedDescriptor parent(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return std::unexpected(last_os_error());
    const auto parent_identity = identity_of(parent.get());
    if (!parent_identity) return std::unexpected(parent_identity.error());
    // The file system's root is its own parent.
    if (*parent_identity == identity) break;
    above.push_back(*parent_identity);
    at = std::move(parent);
    identity = *parent_identity;
  }
  return above;
}

}  // namespace tarvix::platform
