#include "platform/folder_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "platform/core_error.hpp"
#include "platform/door_testing.hpp"
#include "platform/io_stream.hpp"
#include "platform/project_door.hpp"
#include "platform/write_journal.hpp"

namespace tarvix::platform {
namespace {

std::error_code leads_outside() { return make_error_code(IoFailure::leads_outside_project); }


// Whether `place` is where a walk up from a path ends: a held folder itself, the file system's root or
// the working folder.
bool is_top(const Location& place) {
  const std::filesystem::path& path = place.path();
  return path.empty() || path == path.root_path() || (place.folder() == nullptr && path == ".");
}

}  // namespace

std::expected<OwnedDescriptor, std::error_code> open_folder_making_missing(const Location& folder,
                                                                           std::vector<Location>* made) {
  // The deepest folder on the way that exists is opened as any place is; below it, each missing
  // folder is made in the folder opened last and entered without following a link, so a link put in
  // its place meanwhile is never followed wherever it leads.
  std::vector<std::string> missing;
  Location at = folder;
  std::optional<OwnedDescriptor> opened;
  while (true) {
    const Location existing = at.path().empty() && at.folder() == nullptr ? Location::outside(".") : at;
    const auto descriptor = open_through_door(existing, O_PATH | O_DIRECTORY);
    if (descriptor) {
      opened.emplace(*descriptor);
      break;
    }
    if (descriptor.error() != std::errc::no_such_file_or_directory || is_top(existing)) return std::unexpected(descriptor.error());
    const std::string name = at.filename().string();
    if (!name.empty() && name != ".") missing.push_back(name);
    at = at.parent_path();
  }
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    at = at / *name;
    if (*name == "..") {
      // The folder above exists by now; it is looked up as any place is, so ".." never climbs out of
      // a held folder.
      const auto parent = open_through_door(at, O_PATH | O_DIRECTORY);
      if (!parent) return std::unexpected(parent.error());
      *opened = OwnedDescriptor(*parent);
      continue;
    }
    // A change journal kept for the folder learns of the new folder first, so that a rollback after a
    // kill removes it again while it is empty.
    if (const std::error_code noted = note_creation_beneath(at, true)) return std::unexpected(noted);
    reach_pause_point("mkdir", at.shown_string());
    if (::mkdirat(opened->get(), name->c_str(), 0777) == 0) {
      if (made != nullptr) made->insert(made->begin(), at);
    } else if (errno != EEXIST) {
      return std::unexpected(last_os_error());
    }
    const int next = ::openat(opened->get(), name->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(errno == ELOOP ? leads_outside() : last_os_error());
    *opened = OwnedDescriptor(next);
  }
  return std::move(*opened);
}

std::error_code make_folders(const Location& folder, std::vector<Location>* made) {
  const auto opened = open_folder_making_missing(folder, made);
  return opened ? std::error_code() : opened.error();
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
    reach_pause_point("unlink", (level.path / entry.name).string());
    if (::unlinkat(level.folder.get(), entry.name.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(last_os_error());
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<FolderEntry>, std::error_code> list_folder(const Location& folder) {
  const auto descriptor = open_through_door(folder, O_RDONLY | O_DIRECTORY);
  if (!descriptor) return std::unexpected(descriptor.error());
  return list_open_folder(*descriptor);
}

std::error_code remove_tree(const Location& place) {
  const std::filesystem::path path = place.shown();
  const auto top = status_through_door(place, false);
  if (!top) return top.error() == std::errc::no_such_file_or_directory ? std::error_code() : top.error();
  if (!S_ISDIR(top->st_mode)) return remove_file_through_door(place);
  const auto opened = open_through_door(place, kFolderToList);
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
      const std::error_code error = remove_folder_through_door(place);
      if (error && error != std::errc::no_such_file_or_directory) return error;
      break;
    }
    reach_pause_point("rmdir", emptied.string());
    // ENOTDIR: the folder emptied was moved away and something else put in its place, which the
    // next listing of the folder above removes.
    if (::unlinkat(pending.back().folder.get(), emptied.filename().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
        errno != ENOTDIR)
      return last_os_error();
  }
  return {};
}

std::error_code sync_folder(const Location& folder) {
  const auto descriptor = open_through_door(folder, O_RDONLY | O_DIRECTORY);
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

}  // namespace tarvix::platform
