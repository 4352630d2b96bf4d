#include "platform/project_door.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
std::shared_ptr<const DoorRoot> door_root;  // guarded by door_mutex
std::atomic<bool> openat2_missing{false};
std::atomic<bool> walk_forced{false};

// The tests' pause; the flag keeps the calls of the program from ever reading the function.
std::atomic<bool> call_pause_set{false};
DoorCallPause call_pause;

void before_call(std::string_view call, const std::string& path) {
  if (call_pause_set.load(std::memory_order_relaxed)) call_pause(call, path);
}

std::shared_ptr<const DoorRoot> current_root() {
  const std::lock_guard lock(door_mutex);
  return door_root;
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

// The error of a walk step that refused `name` in `folder`: a link in the way leads out as far as
// the walk can tell.
std::error_code walk_step_error(int folder, const std::string& name, int error) {
  struct stat status {};
  if ((error == ELOOP || error == ENOTDIR) && ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(status.st_mode))
    return leads_outside();
  return std::error_code(error, std::system_category());
}

// Opens `relative` below `root` one component at a time, never following a link and never climbing.
std::expected<OwnedDescriptor, std::error_code> open_beneath_by_walk(int root, const std::filesystem::path& relative,
                                                                     int flags, mode_t mode) {
  std::vector<std::string> parts;
  for (const auto& component : relative) {
    if (component.empty() || component == ".") continue;
    if (component == "..") return std::unexpected(leads_outside());
    parts.push_back(component.string());
  }
  OwnedDescriptor folder(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(last_os_error());
  if (parts.empty()) {
    const int descriptor = ::openat(root, ".", flags | O_CLOEXEC, mode);
    if (descriptor < 0) return std::unexpected(last_os_error());
    return OwnedDescriptor(descriptor);
  }
  for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
    const int next = ::openat(folder.get(), parts[index].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(walk_step_error(folder.get(), parts[index], errno));
    OwnedDescriptor step(next);
    folder = std::move(step);
  }
  const int descriptor = ::openat(folder.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (descriptor < 0) return std::unexpected(walk_step_error(folder.get(), parts.back(), errno));
  OwnedDescriptor opened(descriptor);
  // O_PATH with O_NOFOLLOW opens a link itself; a caller who asked to follow it is refused instead.
  struct stat status {};
  if ((flags & (O_PATH | O_NOFOLLOW)) == O_PATH && ::fstat(opened.get(), &status) == 0 && S_ISLNK(status.st_mode))
    return std::unexpected(leads_outside());
  return opened;
}

std::expected<OwnedDescriptor, std::error_code> open_beneath(const DoorRoot& root,
                                                             const std::filesystem::path& relative, int flags,
                                                             mode_t mode) {
  if (use_openat2()) {
    const int descriptor = open_beneath_with_openat2(root.descriptor.get(), relative, flags, mode);
    if (descriptor >= 0) return OwnedDescriptor(descriptor);
    if (errno == EXDEV) return std::unexpected(leads_outside());
    if (use_openat2()) return std::unexpected(last_os_error());
  }
  return open_beneath_by_walk(root.descriptor.get(), relative, flags, mode);
}

// The part of `path` below the root; a relative path is taken from the working folder.
std::optional<std::filesystem::path> below_root(const DoorRoot* root, const std::string& path) {
  if (root == nullptr) return std::nullopt;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return std::nullopt;
  return path_below(absolute, root->path);
}

// Where a call on one path is made: a folder descriptor and the last component in it. Outside the
// door the folder is the working folder and the name the whole path.
struct Place {
  std::shared_ptr<const DoorRoot> root;  // keeps the root descriptor open while the call runs
  OwnedDescriptor folder;
  int at = AT_FDCWD;
  std::string name;
};

std::expected<Place, std::error_code> place_of(const std::string& path) {
  Place place;
  if (path.find('\0') != std::string::npos) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  place.root = current_root();
  const std::optional<std::filesystem::path> relative = below_root(place.root.get(), path);
  if (!relative) {
    place.name = path;
    return place;
  }
  std::filesystem::path parent = relative->parent_path();
  std::string name = relative->filename().string();
  if (name.empty()) {  // the root itself, or a path ending in a separator
    name.push_back('.');  // not assigned: g++ 12 warns falsely of overlap on the inlined assignment
    if (!relative->empty()) parent = *relative;
  }
  auto folder = open_beneath(*place.root, parent, O_PATH | O_DIRECTORY, 0);
  if (!folder) return std::unexpected(folder.error());
  place.at = folder->get();
  place.folder = std::move(*folder);
  place.name = std::move(name);
  return place;
}

std::error_code result_of(int status) { return status == 0 ? std::error_code() : last_os_error(); }

}  // namespace

std::error_code enter_project_root(const std::filesystem::path& resolved_root) {
  const int descriptor = ::open(resolved_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return last_os_error();
  auto root = std::make_shared<DoorRoot>();
  root->path = resolved_root;
  root->descriptor = OwnedDescriptor(descriptor);
  const std::lock_guard lock(door_mutex);
  door_root = std::move(root);
  return {};
}

void leave_project_root() {
  const std::lock_guard lock(door_mutex);
  door_root.reset();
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

std::expected<std::optional<std::filesystem::path>, std::error_code> first_part_leading_out(
    const std::filesystem::path& root, const std::filesystem::path& resolved_root,
    const std::filesystem::path& relative) {
  if (climbs_or_is_absolute(relative)) return relative;
  if (const auto whole = resolved_path(root / relative); whole && lies_within(*whole, resolved_root))
    return std::nullopt;
  std::filesystem::path reached = root;
  std::filesystem::path part;
  for (const auto& component : relative) {
    if (component.empty() || component == ".") continue;
    reached /= component;
    part /= component;
    const auto resolved = resolved_path(reached);
    if (resolved) {
      if (!lies_within(*resolved, resolved_root)) return part;
      continue;
    }
    if (resolved.error().value() != ENOENT && resolved.error().value() != ENOTDIR)
      return std::unexpected(resolved.error());
    struct stat status {};
    if (::lstat(reached.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) return part;
    return std::nullopt;
  }
  return std::nullopt;
}

std::expected<PlaceBelowRoot, std::error_code> locate_below_root(const std::filesystem::path& root,
                                                                 const std::filesystem::path& resolved_root,
                                                                 const std::filesystem::path& relative) {
  if (!climbs_or_is_absolute(relative)) {
    const auto resolved = resolved_path(root / relative);
    if (resolved && lies_within(*resolved, resolved_root)) return PlaceBelowRoot{*resolved, std::nullopt};
    if (!resolved && resolved.error() != std::errc::no_such_file_or_directory &&
        resolved.error() != std::errc::not_a_directory)
      return std::unexpected(resolved.error());
  }
  const auto outside = first_part_leading_out(root, resolved_root, relative);
  if (!outside) return std::unexpected(outside.error());
  // Nothing leads out, so the resolution above failed because a part is missing (or the file was
  // moved in between): either way there is no file to look at.
  return PlaceBelowRoot{std::nullopt, *outside};
}

bool resolves_within(const std::filesystem::path& path, const std::filesystem::path& resolved_root) {
  std::filesystem::path existing = path;
  std::filesystem::path rest;
  while (true) {
    if (const auto resolved = resolved_path(existing)) {
      if (climbs_or_is_absolute(rest)) return false;
      return lies_within(*resolved / rest, resolved_root);
    } else if (resolved.error() != std::errc::no_such_file_or_directory) {
      return false;
    }
    if (!existing.has_relative_path()) return false;
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
}

std::optional<std::filesystem::path> part_leading_out(const std::filesystem::path& path) {
  const auto root = current_root();
  const auto relative = below_root(root.get(), path.string());
  if (!relative) return std::nullopt;
  const auto outside = first_part_leading_out(root->path, root->path, *relative);
  if (!outside) return std::nullopt;
  return *outside;
}

std::expected<int, std::error_code> open_through_door(const std::string& path, int flags, mode_t mode) {
  if (path.find('\0') != std::string::npos) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const auto root = current_root();
  const auto relative = below_root(root.get(), path);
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
  const auto place = place_of(path);
  if (!place) return place.error();
  return result_of(::mkdirat(place->at, place->name.c_str(), mode));
}

std::error_code remove_folder_through_door(const std::string& path) {
  before_call("rmdir", path);
  const auto place = place_of(path);
  if (!place) return place.error();
  return result_of(::unlinkat(place->at, place->name.c_str(), AT_REMOVEDIR));
}

std::error_code remove_file_through_door(const std::string& path) {
  before_call("unlink", path);
  const auto place = place_of(path);
  if (!place) return place.error();
  return result_of(::unlinkat(place->at, place->name.c_str(), 0));
}

std::error_code link_through_door(const std::string& from, const std::string& to) {
  before_call("link", from);
  const auto source = place_of(from);
  if (!source) return source.error();
  const auto target = place_of(to);
  if (!target) return target.error();
  return result_of(::linkat(source->at, source->name.c_str(), target->at, target->name.c_str(), 0));
}

std::error_code rename_through_door(const std::string& from, const std::string& to, unsigned int flags) {
  before_call("rename", from);
  const auto source = place_of(from);
  if (!source) return source.error();
  const auto target = place_of(to);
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
  const auto place = place_of(path);
  if (!place) return std::unexpected(place.error());
  if (::fstatat(place->at, place->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(last_os_error());
  return status;
}

std::expected<bool, std::error_code> entry_exists(const std::string& path) {
  const auto status = status_through_door(path, false);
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

std::expected<std::vector<FolderEntry>, std::error_code> list_folder(const std::filesystem::path& folder) {
  const auto descriptor = open_through_door(folder.string(), O_RDONLY | O_DIRECTORY);
  if (!descriptor) return std::unexpected(descriptor.error());
  DIR* stream = ::fdopendir(*descriptor);
  if (stream == nullptr) {
    const std::error_code error = last_os_error();
    ::close(*descriptor);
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

std::error_code remove_tree(const std::filesystem::path& path) {
  const auto top = status_through_door(path.string(), false);
  if (!top) return top.error() == std::errc::no_such_file_or_directory ? std::error_code() : top.error();
  if (!S_ISDIR(top->st_mode)) return remove_file_through_door(path.string());
  // Depth first with a stack of folders still to empty: a folder is removed once a listing finds
  // nothing left in it.
  std::vector<std::filesystem::path> pending{path};
  while (!pending.empty()) {
    const std::filesystem::path folder = pending.back();
    const auto entries = list_folder(folder);
    if (!entries) {
      if (entries.error() == std::errc::no_such_file_or_directory) {
        pending.pop_back();
        continue;
      }
      return entries.error();
    }
    bool descended = false;
    for (const FolderEntry& entry : *entries) {
      const std::filesystem::path inside = folder / entry.name;
      if (entry.is_folder) {
        pending.push_back(inside);
        descended = true;
        continue;
      }
      const std::error_code error = remove_file_through_door(inside.string());
      if (error && error != std::errc::no_such_file_or_directory) return error;
    }
    if (descended) continue;
    const std::error_code error = remove_folder_through_door(folder.string());
    if (error && error != std::errc::no_such_file_or_directory) return error;
    pending.pop_back();
  }
  return {};
}

std::error_code sync_folder(const std::filesystem::path& folder) {
  const auto descriptor = open_through_door(folder.string(), O_RDONLY | O_DIRECTORY);
  if (!descriptor) return descriptor.error();
  const OwnedDescriptor owned(*descriptor);
  while (::fsync(owned.get()) != 0) {
    if (errno != EINTR) return last_os_error();
  }
  return {};
}

void walk_door_without_openat2(bool walk) { walk_forced.store(walk); }

void set_door_call_pause_for_testing(DoorCallPause pause) {
  call_pause_set.store(false);
  call_pause = std::move(pause);
  call_pause_set.store(static_cast<bool>(call_pause));
}

}  // namespace tarvix::platform
