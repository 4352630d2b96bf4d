// The one door to a project's files. Once a command has resolved its project root it enters it here
// and holds it: the door keeps a descriptor of that folder, and while the hold lives every open,
// create, rename, link, unlink and folder creation of a path inside the root is made beneath that
// descriptor
// (`openat2` with RESOLVE_BENEATH, or a walk where the system lacks it or refuses a link that
// climbs above the root or is absolute: the walk lets the system follow no link, reads each link met
// and walks its target again from the root). A folder or file swapped for a link leading out between
// a check and the call makes the call fail with IoFailure::leads_outside_project instead of landing
// outside; a link that stays inside is followed, whatever its form. Paths outside the root (external inputs, exports elsewhere, files of flat commands) are
// opened by path as they always were, and so is everything while no root is held.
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

namespace tarvix::platform {

// A folder the door holds open: the project root a command entered, or a folder the program writes
// into outside the project (an export destination's folder). While the hold lives, every path below
// the folder goes through the door beneath that descriptor, so the folder checked is the folder
// written even when its path is swapped for a link meanwhile, and no link inside leads out of it. A
// path below several held folders and the root goes beneath the deepest. When the hold ends, paths
// below the folder are opened by path again.
class HeldFolder {
 public:
  HeldFolder(HeldFolder&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  HeldFolder& operator=(HeldFolder&&) = delete;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

 private:
  friend std::expected<HeldFolder, std::error_code> enter_project_root(const std::filesystem::path& resolved_root);
  friend std::expected<HeldFolder, std::error_code> hold_folder(const std::filesystem::path& resolved_folder);
  explicit HeldFolder(const void* key) : key_(key) {}
  const void* key_;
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

// ---- Where a path below the root leads: the one answer of every check and message -------------------

// Whether `path` is absolute or has a ".." component anywhere.
bool climbs_or_is_absolute(const std::filesystem::path& path);

// The first leading part of `relative` (as spelled, below `root`) that leads outside `resolved_root`,
// the resolved form of `root`: a part that resolves elsewhere, a symbolic link that leads nowhere, or
// the whole path when it is absolute or climbs with "..". None when every part that exists stays
// inside; the first part that does not exist ends the walk, since nothing below it can lead out. A
// part that exists but cannot be resolved gives the system's error. The common case, a path that
// resolves inside, costs one resolution.
std::expected<std::optional<std::filesystem::path>, std::error_code> first_part_leading_out(
    const std::filesystem::path& root, const std::filesystem::path& resolved_root,
    const std::filesystem::path& relative);

// Where `relative` (below `root`, whose resolved form is `resolved_root`) leads: the resolved file when
// it exists inside, or the first part leading out; neither when a part is missing. A part that
// cannot be looked at gives the system's error.
struct PlaceBelowRoot {
  std::optional<std::filesystem::path> resolved;
  std::optional<std::filesystem::path> leading_out;
};
std::expected<PlaceBelowRoot, std::error_code> locate_below_root(const std::filesystem::path& root,
                                                                 const std::filesystem::path& resolved_root,
                                                                 const std::filesystem::path& relative);

// Whether `path` lies inside `resolved_root` once the part of it that exists is resolved (the rest as
// spelled, so a file not made yet lies where its folder lies). A path that climbs with ".." past what
// exists, or whose existing part cannot be resolved, does not.
bool resolves_within(const std::filesystem::path& path, const std::filesystem::path& resolved_root);

// For messages: the first leading part of `path` (below the entered root, as spelled there) that
// leads outside it, the link a user has to remove; none when `path` lies elsewhere or nothing on its
// way leads out now.
std::optional<std::filesystem::path> part_leading_out(const std::filesystem::path& path);

// open(2) through the door: a descriptor the caller closes, or the system's error.
std::expected<int, std::error_code> open_through_door(const std::string& path, int flags, mode_t mode = 0);
// mkdir(2), rmdir(2), unlink(2), link(2) and renameat2(2) through the door; a link, a rename and a
// removal never follow a link in the last component, as the system's calls do not.
std::error_code make_folder_through_door(const std::string& path, mode_t mode = 0777);
std::error_code remove_folder_through_door(const std::string& path);
std::error_code remove_file_through_door(const std::string& path);
std::error_code link_through_door(const std::string& from, const std::string& to);
std::error_code rename_through_door(const std::string& from, const std::string& to, unsigned int flags = 0);
// stat(2) or lstat(2) through the door.
std::expected<struct stat, std::error_code> status_through_door(const std::string& path, bool follow_final_link);

// ---- Built on those calls ----------------------------------------------------------------------------

// Whether something (a link included) is at `path`: false only when the system says it is missing.
std::expected<bool, std::error_code> entry_exists(const std::string& path);
// Creates `folder` with its missing ancestors. Only the folders made here are added to `made` (when
// given), innermost first; an existing file on the way fails with ENOTDIR.
std::error_code make_folders(const std::filesystem::path& folder, std::vector<std::string>* made = nullptr);
// Removes `path` and, when it is a folder, everything below it, never following a link (a link is
// removed, not what it leads to; each subfolder is opened from its parent's descriptor, so a folder
// swapped for a link meanwhile is removed as a link). A missing path is no error. Deep trees are
// walked without recursion, holding one descriptor per level.
std::error_code remove_tree(const std::filesystem::path& path);

// An entry of a folder listing.
struct FolderEntry {
  std::string name;
  bool is_folder = false;  // a real folder, not a link to one
  bool is_link = false;
  bool is_regular_file = false;
};
// The entries of `folder` ("." and ".." left out) in the system's order.
std::expected<std::vector<FolderEntry>, std::error_code> list_folder(const std::filesystem::path& folder);

// Flushes a folder's entries to disk, so that a rename into or out of it survives a crash.
std::error_code sync_folder(const std::filesystem::path& folder);

// For tests: walk from the root without openat2, as on a system that lacks it.
void walk_door_without_openat2(bool walk);

// For tests that stop a process at a chosen file call: `pause` is told the call ("mkdir", "rmdir",
// "unlink", "link" or "rename") and its path (a link's or rename's source) right before each such
// call made here, beneath the root or not. An empty function removes it. Set it while no other
// thread makes file calls; the program never sets it.
using DoorCallPause = std::function<void(std::string_view call, const std::string& path)>;
void set_door_call_pause_for_testing(DoorCallPause pause);

}  // namespace tarvix::platform
