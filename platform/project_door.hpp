// The one door to a project's files. Once a command has resolved its project root it enters it here
// and holds it: the door keeps a descriptor of that folder, and while the hold lives every open,
// create, rename, link, unlink and folder creation of a path inside the root is made beneath that
// descriptor (`openat2` with RESOLVE_BENEATH, or a walk where the system lacks it or refuses a link
// that climbs above the root or is absolute: the walk lets the system follow no link, reads each link
// met and walks its target again from the root). A folder or file swapped for a link leading out
// between a check and the call makes the call fail with IoFailure::leads_outside_project instead of
// landing outside; a link that stays inside is followed, whatever its form. Paths outside the root
// (external inputs, exports elsewhere, files of flat commands) are opened by path as they always
// were, and so is everything while no root is held.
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
  friend std::expected<HeldFolder, std::error_code> hold_folder_as_named(const std::filesystem::path& folder);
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
// Opens the folder at `folder` as an open would (through the door, links followed) and holds it under
// that name, made absolute: while the hold lives, every path below that name goes beneath the
// descriptor, so calls made by the name keep reaching the folder opened even when it is renamed and
// another put in its place.
std::expected<HeldFolder, std::error_code> hold_folder_as_named(const std::filesystem::path& folder);

// ---- Where a path below a folder leads: the one answer of every check and message ------------------

// Whether `path` is absolute or has a ".." component anywhere.
bool climbs_or_is_absolute(const std::filesystem::path& path);

// How the links met on the way are taken.
enum class LinksOnTheWay {
  // A link is followed; one that resolves outside the folder, or leads nowhere, leads out.
  followed_inside,
  // Any link leads out, wherever it points: for paths whose every part must be a real entry.
  refused,
};

// Where `relative` (as spelled, below `folder`, whose resolved form is `resolved_folder`) leads.
struct PathDestination {
  // The leading part of the path that exists, resolved, and the rest as spelled after it: the file
  // itself when it exists, else where it would be made. Empty when the path is absolute or climbs.
  std::filesystem::path resolved;
  bool exists = false;  // whether the whole path exists, inside or not
  // The first leading part of `relative` that leads outside `resolved_folder`: one that resolves
  // elsewhere, a link that leads nowhere (or, with links refused, any link), or the whole path when
  // it is absolute or climbs with "..". None when every part that exists stays inside; the first part
  // that does not exist ends the walk, since nothing below it can lead out.
  std::optional<std::filesystem::path> leading_out;
};
// A part of the path (as spelled, below the folder) that exists but cannot be looked at.
struct PathPartError {
  std::filesystem::path part;
  std::error_code error;
};
// The common case, a path that resolves inside with links followed, costs one resolution.
std::expected<PathDestination, PathPartError> where_path_leads(
    const std::filesystem::path& folder, const std::filesystem::path& resolved_folder,
    const std::filesystem::path& relative, LinksOnTheWay links = LinksOnTheWay::followed_inside);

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

// Whether something is at `path` (a link itself, or with `follow_final_link` what it leads to, beneath
// the root as every door call): false only when the system says it is missing.
std::expected<bool, std::error_code> entry_exists(const std::string& path, bool follow_final_link = false);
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
// Flushes the open file or folder at `descriptor` to disk; a flush a signal interrupted is repeated.
std::error_code sync_descriptor(int descriptor);

// For tests: walk from the root without openat2, as on a system that lacks it.
void walk_door_without_openat2(bool walk);

// For tests that stop a process at a chosen file call: `pause` is told the call ("mkdir", "rmdir",
// "unlink", "link" or "rename") and its path (a link's or rename's source) right before each such
// call made here, beneath the root or not; and each point a longer file operation names through
// `reach_pause_point` where no single call marks it. An empty function removes it. Set it while no
// other thread makes file calls, and never from within the pause; the program never sets it.
using DoorCallPause = std::function<void(std::string_view call, const std::string& path)>;
void set_door_call_pause_for_testing(DoorCallPause pause);
// Tells the tests' pause, when one is set, that a file operation reached `point`, a moment no single
// call above marks, concerning `path`. Costs one relaxed load when no pause is set.
void reach_pause_point(std::string_view point, const std::string& path);

}  // namespace tarvix::platform
