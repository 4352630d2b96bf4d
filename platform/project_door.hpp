// The door to a project's files: every open, create, rename, link, unlink and status of a place
// (platform/open_folder) beneath a held folder is made beneath that folder's descriptor (`openat2`
// with RESOLVE_BENEATH, retried on EAGAIN, or a walk where the system lacks it or refuses a link that
// climbs above the folder or is absolute: the walk lets the system follow no link, reads each link met
// and walks its target again from the folder). A link is followed when what it reaches is the folder
// or lies beneath it, whatever its spelling (the folder is told by its identity); a folder or file
// swapped for a link leading out between a check and the call makes the call fail with
// IoFailure::leads_outside_project instead of landing outside. A place named by path is opened by
// path.
// The calls that still name project files by path rely on a root entered here: while its hold lives, a
// plain path spelled below it is taken beneath it as a place would be.
// Every file function of the platform layer goes through here, so writers need not know of it.
// Thread-safety: entering a root, holding a folder and ending a hold may race with file calls on
// other threads: a call in progress keeps the folders it started with. The functions share nothing else.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/open_folder.hpp"
#include "platform/owned_descriptor.hpp"

namespace tarvix::platform {

// A folder the door holds open: the project root a command entered, or a folder the program writes
// into outside the project (an export destination's folder). While the hold lives, every path below
// the folder goes through the door beneath that descriptor, so the folder checked is the folder
// written even when its path is swapped for a link meanwhile, and no link inside leads out of it. A
// path below several held folders and the root goes beneath the deepest. When the hold ends, paths
// below the folder are opened by path again.
class HeldFolder {
 public:
  HeldFolder(HeldFolder&& other) noexcept
      : key_(std::exchange(other.key_, nullptr)), folder_(std::move(other.folder_)) {}
  HeldFolder& operator=(HeldFolder&&) = delete;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  // The folder held, as a handle of its own that outlives the hold.
  const OpenFolder& folder() const { return folder_; }

 private:
  friend std::expected<HeldFolder, std::error_code> enter_project_root(const std::filesystem::path& resolved_root);
  friend std::expected<HeldFolder, std::error_code> hold_folder(const std::filesystem::path& resolved_folder);
  friend std::expected<HeldFolder, std::error_code> hold_folder_as_named(const std::filesystem::path& folder);
  HeldFolder(const void* key, OpenFolder folder) : key_(key), folder_(std::move(folder)) {}
  const void* key_;
  OpenFolder folder_;
};

// Makes `resolved_root` (absolute, every link resolved) the root whose paths go through the door for
// as long as the returned hold lives. One root is the root at a time: a root entered while another is
// held is the root until its hold ends, and then the one entered before it is again; a hold that ends
// while a root entered after it is still held only drops out of that order. Fails with the system's
// error when the folder cannot be opened.
std::expected<HeldFolder, std::error_code> enter_project_root(const std::filesystem::path& resolved_root);
// The root entered and still held, if any.
std::optional<std::filesystem::path> entered_project_root();

// Opens `resolved_folder` (absolute, every link resolved) from the file system's root without
// following any link (a link on the way fails with ELOOP) and holds it.
std::expected<HeldFolder, std::error_code> hold_folder(const std::filesystem::path& resolved_folder);
// Opens the folder at `folder` as an open would (through the door, links followed) and holds it under
// that name, made absolute: while the hold lives, every path below that name goes beneath the
// descriptor, so calls made by the name keep reaching the folder opened even when it is renamed and
// another put in its place.
std::expected<HeldFolder, std::error_code> hold_folder_as_named(const std::filesystem::path& folder);

// For messages: the first leading part of `path` (below the entered root, as spelled there) that
// leads outside it, the link a user has to remove; none when `path` lies elsewhere or nothing on its
// way leads out now.
std::optional<std::filesystem::path> part_leading_out(const std::filesystem::path& path);

// open(2) through the door: a descriptor the caller closes, or the system's error.
std::expected<int, std::error_code> open_through_door(const Location& place, int flags, mode_t mode = 0);
// mkdir(2), rmdir(2), unlink(2), link(2) and renameat2(2) through the door; a link, a rename and a
// removal never follow a link in the last component, as the system's calls do not.
std::error_code make_folder_through_door(const Location& place, mode_t mode = 0777);
std::error_code remove_folder_through_door(const Location& place);
std::error_code remove_file_through_door(const Location& place);
std::error_code link_through_door(const Location& from, const Location& to);
std::error_code rename_through_door(const Location& from, const Location& to, unsigned int flags = 0);
// stat(2) or lstat(2) through the door.
std::expected<struct stat, std::error_code> status_through_door(const Location& place, bool follow_final_link);

// Whether something is at `path` (a link itself, or with `follow_final_link` what it leads to, beneath
// the root as every door call): false only when the system says it is missing.
std::expected<bool, std::error_code> entry_exists(const Location& place, bool follow_final_link = false);

}  // namespace tarvix::platform
