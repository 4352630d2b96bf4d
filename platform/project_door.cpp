#include "platform/project_door.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/core_error.hpp"
#include "platform/io_stream.hpp"
#include "platform/owned_descriptor.hpp"
#include "platform/path_resolution.hpp"

namespace tarvix::platform {
namespace {

struct DoorRoot {
  std::filesystem::path path;
  OwnedDescriptor descriptor;
};

std::mutex door_mutex;
// The roots entered and still held, the root last; then the other folders held. Guarded by door_mutex.
std::vector<std::shared_ptr<const DoorRoot>> entered_roots;
std::vector<std::shared_ptr<const DoorRoot>> held_folders;
std::atomic<bool> openat2_missing{false};
std::atomic<bool> walk_forced{false};

// The tests' pause; the flag keeps the calls of the program from ever reading the function.
std::atomic<bool> call_pause_set{false};
DoorCallPause call_pause;

void before_call(std::string_view call, const std::string& path) {
  if (call_pause_set.load(std::memory_order_relaxed)) call_pause(call, path);
}

// The caller holds door_mutex.
std::shared_ptr<const DoorRoot> root_while_locked() { return entered_roots.empty() ? nullptr : entered_roots.back(); }

std::shared_ptr<const DoorRoot> current_root() {
  const std::lock_guard lock(door_mutex);
  return root_while_locked();
}

std::error_code leads_outside() { return make_error_code(IoFailure::leads_outside_project); }

bool use_openat2() { return !walk_forced.load() && !openat2_missing.load(); }

// openat2 beneath `root`; -1 with errno set. A system without the call (or a sandbox that forbids it)
// switches the whole process to the walk.
int open_beneath_with_openat2(int root, const std::filesystem::path& relative, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* name = relative.empty() ? "." : relative.c_str();
  while (true) {
    const long descriptor = ::syscall(SYS_openat2, root, name, &how, sizeof how);
    if (descriptor >= 0) return static_cast<int>(descriptor);
    if (errno != EINTR) break;
  }
  if (errno == ENOSYS || errno == EPERM) openat2_missing.store(true);
  return -1;
}

// As many links as the system itself follows in one path.
constexpr int kMostLinksFollowed = 40;

std::vector<std::string> components_of(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& component : path) {
    if (component.empty() || component == "." || component == "/") continue;
    parts.push_back(component.string());
  }
  return parts;
}

// The text of the link `name` in `folder`.
std::expected<std::string, std::error_code> link_text(int folder, const std::string& name) {
  std::string text(4096, '\0');
  const ssize_t length = ::readlinkat(folder, name.c_str(), text.data(), text.size());
  if (length < 0) return std::unexpected(last_os_error());
  if (static_cast<std::size_t>(length) == text.size()) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// Where a link with `target`, lying in the folder the walk reached through `reached` below the
// root, leads: its components below the root, whatever the target's form (relative, absolute, or
// climbing above the root and back in); none when it leads out. Every folder in `reached` is a real
// folder, not a link, so reading ".." by the names is what the system would do.
std::optional<std::vector<std::string>> link_target_below_root(const DoorRoot& root,
                                                               const std::vector<std::string>& reached,
                                                               const std::string& target) {
  std::filesystem::path link_folder = root.path;
  for (const std::string& name : reached) link_folder /= name;
  const auto below = path_below((link_folder / target).lexically_normal(), root.path);
  if (!below) return std::nullopt;
  return components_of(*below);
}

bool is_link_at(int folder, const std::string& name) {
  struct stat status {};
  return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

bool is_link(int descriptor) {
  struct stat status {};
  return ::fstat(descriptor, &status) == 0 && S_ISLNK(status.st_mode);
}

// Opens `relative` below the root one component at a time, the system following no link on the way:
// each link met is read and its target walked again from the root, so a link that stays inside is
// followed and one that leads out is refused. The folders reached are held open, so ".." goes back to
// the folder the walk came from and never above the root.
std::expected<OwnedDescriptor, std::error_code> open_beneath_by_walk(const DoorRoot& root,
                                                                     const std::filesystem::path& relative,
                                                                     int flags, mode_t mode) {
  const std::vector<std::string> given = components_of(relative);
  std::deque<std::string> pending(given.begin(), given.end());
  std::vector<OwnedDescriptor> folders;  // the folders reached below the root, innermost last
  std::vector<std::string> reached;      // their names
  const bool follow_final_link = (flags & O_NOFOLLOW) == 0;
  int links_followed = 0;
  while (true) {
    const int at = folders.empty() ? root.descriptor.get() : folders.back().get();
    if (pending.empty()) {
      const int descriptor = ::openat(at, ".", flags | O_CLOEXEC, mode);
      if (descriptor < 0) return std::unexpected(last_os_error());
      return OwnedDescriptor(descriptor);
    }
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      if (folders.empty()) return std::unexpected(leads_outside());
      folders.pop_back();
      reached.pop_back();
      continue;
    }
    const bool last = pending.empty();
    const int step_flags = last ? flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW;
    const int descriptor = ::openat(at, name.c_str(), step_flags | O_CLOEXEC, mode);
    if (descriptor >= 0) {
      OwnedDescriptor opened(descriptor);
      // O_PATH with O_NOFOLLOW opens a link itself; a caller who asked to follow it goes on below.
      const bool link_opened = last && follow_final_link && (flags & O_PATH) != 0 && is_link(opened.get());
      if (!link_opened) {
        if (last) return opened;
        folders.push_back(std::move(opened));
        reached.push_back(name);
        continue;
      }
    } else {
      const int error = errno;
      if ((error != ELOOP && error != ENOTDIR) || (last && !follow_final_link) || !is_link_at(at, name))
        return std::unexpected(std::error_code(error, std::system_category()));
    }
    if (++links_followed > kMostLinksFollowed) return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    const auto text = link_text(at, name);
    if (!text) return std::unexpected(text.error());
    const auto target = link_target_below_root(root, reached, *text);
    if (!target) return std::unexpected(leads_outside());
    pending.insert(pending.begin(), target->begin(), target->end());
    folders.clear();
    reached.clear();
  }
}

// A `..` resolved while anything is renamed on the machine makes openat2 answer EAGAIN; a few calls
// more nearly always pass, and the walk takes over when they do not.
constexpr int kOpenat2Attempts = 8;

std::expected<OwnedDescriptor, std::error_code> open_beneath(const DoorRoot& root,
                                                             const std::filesystem::path& relative, int flags,
                                                             mode_t mode) {
  if (use_openat2()) {
    int descriptor = -1;
    for (int attempt = 0; attempt < kOpenat2Attempts; ++attempt) {
      descriptor = open_beneath_with_openat2(root.descriptor.get(), relative, flags, mode);
      if (descriptor >= 0) return OwnedDescriptor(descriptor);
      if (errno != EAGAIN) break;
    }
    // EXDEV: a link or ".." on the way climbs above the root or is absolute; the walk follows it when
    // it comes back inside.
    if (errno != EXDEV && errno != EAGAIN && use_openat2()) return std::unexpected(last_os_error());
  }
  return open_beneath_by_walk(root, relative, flags, mode);
}

// Routing only: the part of `path` below the root as spelled (a relative path taken from the working
// folder), which tells beneath which descriptor a call is made. Where the path leads is for the call
// beneath it to find, or for where_path_leads to answer; no resolution is added to a file call here.
std::optional<std::filesystem::path> spelled_below(const DoorRoot* root, const std::string& path) {
  if (root == nullptr) return std::nullopt;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return std::nullopt;
  return path_below(absolute, root->path);
}

// The folder `path` is opened beneath (the project root or a held folder; the deepest that holds it)
// and the part of `path` below it; no folder when `path` lies below none of them.
struct Beneath {
  std::shared_ptr<const DoorRoot> root;  // keeps the descriptor open while the call runs
  std::optional<std::filesystem::path> relative;
};

Beneath beneath_which_folder(const std::string& path) {
  Beneath found;
  const auto consider = [&](const std::shared_ptr<const DoorRoot>& candidate) {
    auto relative = spelled_below(candidate.get(), path);
    if (!relative) return;
    if (found.relative && std::distance(relative->begin(), relative->end()) >=
                              std::distance(found.relative->begin(), found.relative->end()))
      return;
    found = Beneath{candidate, std::move(relative)};
  };
  const std::lock_guard lock(door_mutex);
  consider(root_while_locked());
  for (const auto& held : held_folders) consider(held);
  return found;
}

// The folder a call on one path is made in, as a descriptor, and the path's last component in it.
// Outside the door the folder is the working folder and the name the whole path.
struct FolderAndName {
  std::shared_ptr<const DoorRoot> root;  // keeps the root descriptor open while the call runs
  OwnedDescriptor folder;
  int at = AT_FDCWD;
  std::string name;
};

std::expected<FolderAndName, std::error_code> folder_and_name_of(const std::string& path) {
  FolderAndName call;
  if (path.find('\0') != std::string::npos) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  Beneath beneath = beneath_which_folder(path);
  call.root = std::move(beneath.root);
  const std::optional<std::filesystem::path>& relative = beneath.relative;
  if (!relative) {
    call.name = path;
    return call;
  }
  std::filesystem::path parent = relative->parent_path();
  std::string name = relative->filename().string();
  if (name.empty()) {  // the root itself, or a path ending in a separator
    name.push_back('.');  // not assigned: g++ 12 warns falsely of overlap on the inlined assignment
    if (!relative->empty()) parent = *relative;
  }
  auto folder = open_beneath(*call.root, parent, O_PATH | O_DIRECTORY, 0);
  if (!folder) return std::unexpected(folder.error());
  call.at = folder->get();
  call.folder = std::move(*folder);
  call.name = std::move(name);
  return call;
}

std::error_code result_of(int status) { return status == 0 ? std::error_code() : last_os_error(); }

// Adds the folder at `path`, open as `descriptor`, to `holds`; gives the key its hold ends it by.
const void* add_hold(std::vector<std::shared_ptr<const DoorRoot>>& holds, std::filesystem::path path,
                     OwnedDescriptor descriptor) {
  auto held = std::make_shared<DoorRoot>();
  held->path = std::move(path);
  held->descriptor = std::move(descriptor);
  const std::lock_guard lock(door_mutex);
  holds.push_back(held);
  return held.get();
}

}  // namespace

std::expected<HeldFolder, std::error_code> enter_project_root(const std::filesystem::path& resolved_root) {
  const int descriptor = ::open(resolved_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return std::unexpected(last_os_error());
  return HeldFolder(add_hold(entered_roots, resolved_root, OwnedDescriptor(descriptor)));
}

namespace {

// Opens the folder at the absolute `path` from the file system's root one component at a time,
// following no link: a link anywhere on the way fails with ELOOP.
std::expected<OwnedDescriptor, std::error_code> open_folder_following_no_link(const std::filesystem::path& path) {
  OwnedDescriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(last_os_error());
  for (const std::string& name : components_of(path)) {
    if (name == "..") return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const int next = ::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(errno == ENOTDIR && is_link_at(folder.get(), name)
                                             ? std::make_error_code(std::errc::too_many_symbolic_link_levels)
                                             : last_os_error());
    folder = OwnedDescriptor(next);
  }
  return folder;
}

}  // namespace

std::expected<HeldFolder, std::error_code> hold_folder(const std::filesystem::path& resolved_folder) {
  auto opened = open_folder_following_no_link(resolved_folder);
  if (!opened) return std::unexpected(opened.error());
  return HeldFolder(add_hold(held_folders, resolved_folder.lexically_normal(), std::move(*opened)));
}

std::expected<HeldFolder, std::error_code> hold_folder_as_named(const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, error).lexically_normal();
  if (error) return std::unexpected(error);
  const auto opened = open_through_door(absolute.string(), O_PATH | O_DIRECTORY);
  if (!opened) return std::unexpected(opened.error());
  return HeldFolder(add_hold(held_folders, absolute, OwnedDescriptor(*opened)));
}

HeldFolder::~HeldFolder() {
  if (key_ == nullptr) return;
  const auto is_this = [this](const auto& held) { return held.get() == key_; };
  const std::lock_guard lock(door_mutex);
  std::erase_if(entered_roots, is_this);
  std::erase_if(held_folders, is_this);
}

std::optional<std::filesystem::path> entered_project_root() {
  const auto root = current_root();
  if (!root) return std::nullopt;
  return root->path;
}

bool climbs_or_is_absolute(const std::filesystem::path& path) {
  return path.is_absolute() || std::any_of(path.begin(), path.end(),
                                           [](const std::filesystem::path& component) { return component == ".."; });
}

namespace {

// How one part of a path reached on the walk looks: its resolved form, or none when it is missing; a
// part leading out is told by `leads_out`.
struct PartSeen {
  std::optional<std::filesystem::path> resolved;
  bool leads_out = false;
};

bool missing_error(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

std::expected<PartSeen, std::error_code> look_at_part_following(const std::filesystem::path& reached,
                                                                const std::filesystem::path& resolved_folder) {
  const auto resolved = resolved_path(reached);
  if (resolved) return PartSeen{*resolved, !lies_within(*resolved, resolved_folder)};
  const std::error_code error = *resolved.error().source();
  if (!missing_error(error)) return std::unexpected(error);
  // Looked at by path, not through the door: the folders above were resolved by path as well, and
  // the question is where the spelling leads, not whether a call beneath the root may follow it.
  struct stat status {};
  const bool dangling_link = ::lstat(reached.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
  return PartSeen{std::nullopt, dangling_link};
}

std::expected<PartSeen, std::error_code> look_at_part_refusing_links(const std::filesystem::path& reached,
                                                                     const std::filesystem::path& resolved) {
  const auto status = status_through_door(reached.native(), false);
  if (status) return PartSeen{resolved, S_ISLNK(status->st_mode)};
  if (missing_error(status.error())) return PartSeen{};
  return std::unexpected(status.error());
}

}  // namespace

std::expected<PathDestination, PathPartError> where_path_leads(const std::filesystem::path& folder,
                                                               const std::filesystem::path& resolved_folder,
                                                               const std::filesystem::path& relative,
                                                               LinksOnTheWay links) {
  if (climbs_or_is_absolute(relative)) return PathDestination{{}, false, relative};
  if (links == LinksOnTheWay::followed_inside) {
    if (auto whole = resolved_path(folder / relative); whole && lies_within(*whole, resolved_folder))
      return PathDestination{*std::move(whole), true, std::nullopt};
  }
  std::vector<std::filesystem::path> parts;
  for (const auto& component : relative) {
    if (!component.empty() && component != ".") parts.push_back(component);
  }
  std::filesystem::path reached = folder;
  std::filesystem::path part;
  std::filesystem::path resolved = resolved_folder;  // of the parts looked at so far
  const auto rest_from = [&](std::size_t first) {
    std::filesystem::path destination = resolved;
    for (std::size_t i = first; i < parts.size(); ++i) destination /= parts[i];
    return destination;
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    reached /= parts[i];
    part /= parts[i];
    const auto seen = links == LinksOnTheWay::followed_inside
                          ? look_at_part_following(reached, resolved_folder)
                          : look_at_part_refusing_links(reached, resolved / parts[i]);
    if (!seen) return std::unexpected(PathPartError{part, seen.error()});
    if (!seen->resolved)
      return PathDestination{rest_from(i), false, seen->leads_out ? std::optional(part) : std::nullopt};
    resolved = *seen->resolved;
    if (seen->leads_out) return PathDestination{rest_from(i + 1), i + 1 == parts.size(), part};
  }
  return PathDestination{std::move(resolved), true, std::nullopt};
}

std::optional<std::filesystem::path> part_leading_out(const std::filesystem::path& path) {
  const auto root = current_root();
  const auto relative = spelled_below(root.get(), path.string());
  if (!relative) return std::nullopt;
  const auto destination = where_path_leads(root->path, root->path, *relative);
  if (!destination) return std::nullopt;
  return destination->leading_out;
}

std::expected<int, std::error_code> open_through_door(const std::string& path, int flags, mode_t mode) {
  if (path.find('\0') != std::string::npos) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const auto [root, relative] = beneath_which_folder(path);
  if (!relative) {
    const int descriptor = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (descriptor < 0) return std::unexpected(last_os_error());
    return descriptor;
  }
  auto descriptor = open_beneath(*root, *relative, flags, mode);
  if (!descriptor) return std::unexpected(descriptor.error());
  return descriptor->release();
}

std::error_code make_folder_through_door(const std::string& path, mode_t mode) {
  before_call("mkdir", path);
  const auto call = folder_and_name_of(path);
  if (!call) return call.error();
  return result_of(::mkdirat(call->at, call->name.c_str(), mode));
}

std::error_code remove_folder_through_door(const std::string& path) {
  before_call("rmdir", path);
  const auto call = folder_and_name_of(path);
  if (!call) return call.error();
  return result_of(::unlinkat(call->at, call->name.c_str(), AT_REMOVEDIR));
}

std::error_code remove_file_through_door(const std::string& path) {
  before_call("unlink", path);
  const auto call = folder_and_name_of(path);
  if (!call) return call.error();
  return result_of(::unlinkat(call->at, call->name.c_str(), 0));
}

std::error_code link_through_door(const std::string& from, const std::string& to) {
  before_call("link", from);
  const auto source = folder_and_name_of(from);
  if (!source) return source.error();
  const auto target = folder_and_name_of(to);
  if (!target) return target.error();
  return result_of(::linkat(source->at, source->name.c_str(), target->at, target->name.c_str(), 0));
}

std::error_code rename_through_door(const std::string& from, const std::string& to, unsigned int flags) {
  before_call("rename", from);
  const auto source = folder_and_name_of(from);
  if (!source) return source.error();
  const auto target = folder_and_name_of(to);
  if (!target) return target.error();
  return result_of(::renameat2(source->at, source->name.c_str(), target->at, target->name.c_str(), flags));
}

std::expected<struct stat, std::error_code> status_through_door(const std::string& path, bool follow_final_link) {
  struct stat status {};
  if (follow_final_link) {
    // Following the last link must stay beneath the root as well: open it through the door.
    const auto descriptor = open_through_door(path, O_PATH);
    if (!descriptor) return std::unexpected(descriptor.error());
    const OwnedDescriptor owned(*descriptor);
    if (::fstat(owned.get(), &status) != 0) return std::unexpected(last_os_error());
    return status;
  }
  const auto call = folder_and_name_of(path);
  if (!call) return std::unexpected(call.error());
  if (::fstatat(call->at, call->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(last_os_error());
  return status;
}

std::expected<bool, std::error_code> entry_exists(const std::string& path, bool follow_final_link) {
  const auto status = status_through_door(path, follow_final_link);
  if (status) return true;
  if (status.error() == std::errc::no_such_file_or_directory) return false;
  return std::unexpected(status.error());
}

std::error_code make_folders(const std::filesystem::path& folder, std::vector<std::string>* made) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
    const auto status = status_through_door(at.string(), true);
    if (status) {
      if (!S_ISDIR(status->st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (status.error() != std::errc::no_such_file_or_directory) return status.error();
    missing.push_back(at);
    if (at == at.parent_path() || at.filename().empty()) break;
  }
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    const std::error_code error = make_folder_through_door(at->string());
    if (!error) {
      if (made != nullptr) made->insert(made->begin(), at->string());
      continue;
    }
    if (error != std::errc::file_exists) return error;
    const auto status = status_through_door(at->string(), true);
    if (!status) return status.error();
    if (!S_ISDIR(status->st_mode)) return error;
  }
  return {};
}

namespace {

// The entries of the folder open at `descriptor`, which the listing takes over and closes.
std::expected<std::vector<FolderEntry>, std::error_code> list_open_folder(int descriptor) {
  DIR* stream = ::fdopendir(descriptor);
  if (stream == nullptr) {
    const std::error_code error = last_os_error();
    ::close(descriptor);
    return std::unexpected(error);
  }
  std::vector<FolderEntry> entries;
  std::error_code error;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) error = last_os_error();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry listed{std::string(name)};
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat status {};
      if (::fstatat(::dirfd(stream), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISLNK(status.st_mode) ? DT_LNK : S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
      }
    }
    listed.is_folder = type == DT_DIR;
    listed.is_link = type == DT_LNK;
    listed.is_regular_file = type == DT_REG;
    entries.push_back(std::move(listed));
  }
  ::closedir(stream);
  if (error) return std::unexpected(error);
  return entries;
}

constexpr int kFolderToList = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A folder being emptied by the tree removal, and its path.
struct FolderToEmpty {
  OwnedDescriptor folder;
  std::filesystem::path path;
};

// Removes the entries of `level` that are not folders; the first folder found is opened (never
// through a link) and returned to be emptied next. None once only the folder itself is left.
std::expected<std::optional<FolderToEmpty>, std::error_code> empty_folder_but_subfolders(const FolderToEmpty& level) {
  const int listing = ::openat(level.folder.get(), ".", kFolderToList);
  if (listing < 0) return std::unexpected(last_os_error());
  const auto entries = list_open_folder(listing);
  if (!entries) return std::unexpected(entries.error());
  for (const FolderEntry& entry : *entries) {
    if (entry.is_folder) {
      const int subfolder = ::openat(level.folder.get(), entry.name.c_str(), kFolderToList);
      if (subfolder >= 0) return FolderToEmpty{OwnedDescriptor(subfolder), level.path / entry.name};
      // Swapped for a link or a file since the listing: the entry itself is removed below.
      if (errno == ENOENT) continue;
      if (errno != ELOOP && errno != ENOTDIR) return std::unexpected(last_os_error());
    }
    before_call("unlink", (level.path / entry.name).string());
    if (::unlinkat(level.folder.get(), entry.name.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(last_os_error());
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<FolderEntry>, std::error_code> list_folder(const std::filesystem::path& folder) {
  const auto descriptor = open_through_door(folder.string(), O_RDONLY | O_DIRECTORY);
  if (!descriptor) return std::unexpected(descriptor.error());
  return list_open_folder(*descriptor);
}

std::error_code remove_tree(const std::filesystem::path& path) {
  const auto top = status_through_door(path.string(), false);
  if (!top) return top.error() == std::errc::no_such_file_or_directory ? std::error_code() : top.error();
  if (!S_ISDIR(top->st_mode)) return remove_file_through_door(path.string());
  const auto opened = open_through_door(path.string(), kFolderToList);
  if (!opened) return opened.error() == std::errc::no_such_file_or_directory ? std::error_code() : opened.error();
  // Depth first, each folder held open and each subfolder opened from it without following a link,
  // so a folder swapped for a link between the listing and the descent is removed as a link and
  // never leads the removal elsewhere. A folder is removed once nothing is left in it.
  std::vector<FolderToEmpty> pending;
  pending.push_back(FolderToEmpty{OwnedDescriptor(*opened), path});
  while (!pending.empty()) {
    auto subfolder = empty_folder_but_subfolders(pending.back());
    if (!subfolder) return subfolder.error();
    if (*subfolder) {
      pending.push_back(std::move(**subfolder));
      continue;
    }
    const std::filesystem::path emptied = std::move(pending.back().path);
    pending.pop_back();
    if (pending.empty()) {
      const std::error_code error = remove_folder_through_door(path.string());
      if (error && error != std::errc::no_such_file_or_directory) return error;
      break;
    }
    before_call("rmdir", emptied.string());
    // ENOTDIR: the folder emptied was moved away and something else put in its place, which the
    // next listing of the folder above removes.
    if (::unlinkat(pending.back().folder.get(), emptied.filename().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
        errno != ENOTDIR)
      return last_os_error();
  }
  return {};
}

std::error_code sync_folder(const std::filesystem::path& folder) {
  const auto descriptor = open_through_door(folder.string(), O_RDONLY | O_DIRECTORY);
  if (!descriptor) return descriptor.error();
  const OwnedDescriptor owned(*descriptor);
  return sync_descriptor(owned.get());
}

std::error_code sync_descriptor(int descriptor) {
  while (::fsync(descriptor) != 0) {
    if (errno != EINTR) return last_os_error();
  }
  return {};
}

void walk_door_without_openat2(bool walk) { walk_forced.store(walk); }

void reach_pause_point(std::string_view point, const std::string& path) { before_call(point, path); }

void set_door_call_pause_for_testing(DoorCallPause pause) {
  call_pause_set.store(false);
  call_pause = std::move(pause);
  call_pause_set.store(static_cast<bool>(call_pause));
}

}  // namespace tarvix::platform
