// A folder held open by descriptor, and the places named through it. A command opens its project's
// root once into an OpenFolder and hands it to everything that touches a project file; a project
// file is a Location: the folder it lies beneath and its path below that folder, so every call on it
// is made beneath the descriptor (platform/project_door) and never follows the path's spelling
// elsewhere. A folder the program writes into outside a project (an export destination) is held the
// same way. A place made from a plain path (Location::outside) names a file outside every held folder,
// opened by path; one entered once from outside (Location::outside_held) keeps its path for messages
// and records but is reached only through the folder held when it was entered.
// Thread-safety: an OpenFolder is an immutable shared handle; copies may be used on any thread, and
// the descriptor stays open until the last copy (and every Location made from it) is gone. The folders
// shared by adopt_shared are found in one process-wide table under a lock; the folders entered from a
// handle (platform/entered_folders) are kept with it under a lock of its own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace tarvix::platform {

// The device and inode of a folder or file: what it is, whatever path reaches it. "Same file?" is
// asked of two of these, never of two paths.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend auto operator<=>(const FolderIdentity&, const FolderIdentity&) = default;
};

// The identity a status of a file or folder gives.
inline FolderIdentity identity_of(const struct stat& status) {
  return FolderIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

class Location;
struct FoldersEnteredFrom;  // platform/entered_folders.hpp

class OpenFolder {
 public:
  // Opens the folder at `resolved` (absolute, every link resolved), as the command's user named it.
  static std::expected<OpenFolder, std::error_code> open(const std::filesystem::path& resolved);
  // Opens the folder at `resolved` from the file system's root without following any link (a link on
  // the way fails with ELOOP).
  static std::expected<OpenFolder, std::error_code> open_following_no_link(const std::filesystem::path& resolved);
  // Opens the folder `name` directly in this one without following a link (a link there fails with
  // ELOOP, wherever it leads), named in messages as this folder's path joined with the name.
  std::expected<OpenFolder, std::error_code> open_subfolder_following_no_link(const std::string& name) const;
  // Takes over `descriptor`, an open folder that `path` names, even when the descriptor cannot be
  // looked at (it is then closed and the error given).
  static std::expected<OpenFolder, std::error_code> adopt(int descriptor, std::filesystem::path path);
  // The same, except that while another copy holds a folder of the same identity (the same folder,
  // whatever path reached it), `descriptor` is closed and that one shared: many inputs entered in one
  // folder hold one descriptor.
  static std::expected<OpenFolder, std::error_code> adopt_shared(int descriptor, std::filesystem::path path);

  // The folder's path as it was opened, for messages and for the users' own commands; never opened.
  const std::filesystem::path& path() const;
  FolderIdentity identity() const;
  int descriptor() const;

  // The place `relative` below the folder (empty: the folder itself).
  Location operator/(const std::filesystem::path& relative) const;

  // The folders a command entered by the paths its records hold, kept as long as this handle (the
  // project's root) lives: made on first use, shared by every copy.
  FoldersEnteredFrom& folders_entered_from() const;

  struct State;

 private:
  explicit OpenFolder(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

class Location {
 public:
  Location() = default;
  // A file outside every held folder, named by its path as given and opened by that path: never a
  // project file. The program spells it out where it makes one.
  static Location outside(std::filesystem::path path) { return Location(std::move(path)); }
  // A file or folder outside every project, entered once at `path` (what it reached, every link
  // resolved): named by that path as a place named by path is, but every call on it is made in `held`
  // (the folder reached, or the one holding the file) at `below` (empty: the folder itself), so that
  // the path is never followed again. A file's `identity` is what it was when entered: a file put in
  // its place since is refused, never read.
  static Location outside_held(std::filesystem::path path, OpenFolder held, std::filesystem::path below,
                               std::optional<FolderIdentity> identity);
  // A folder beneath its folder (a project input folder), opened once as `held`: it keeps its folder
  // and path for records and messages, and every call on it and on the names below it is made in
  // `held`, so that the folder swapped for another after it was opened is never read in its place.
  static Location held_beneath(const Location& folder, OpenFolder held);
  // The same place, held, refusing a file other than the one of `identity` (the one entered).
  Location entered_as(FolderIdentity identity) const;
  // `relative` below `folder`; the folder itself without one.
  Location(OpenFolder folder, std::filesystem::path relative);
  Location(const OpenFolder& folder) : Location(folder, {}) {}  // NOLINT: implicit by design

  // The folder the place lies beneath; none for a place named by path.
  const OpenFolder* folder() const { return folder_ ? &*folder_ : nullptr; }
  // The path below the folder, or the path as given.
  const std::filesystem::path& path() const { return path_; }
  // For a place entered and held: the folder its calls are made in, its names below that folder, and
  // the identity a file had when entered. None for every other place.
  const OpenFolder* held_folder() const { return held_ ? &*held_ : nullptr; }
  const std::filesystem::path& below_held() const { return held_below_; }
  const std::optional<FolderIdentity>& held_identity() const { return held_identity_; }
  // For messages: the folder's path joined with the path below it, or the path as given.
  std::filesystem::path shown() const;
  std::string shown_string() const { return shown().string(); }

  Location operator/(const std::filesystem::path& more) const;
  // The folder holding the place (below the same folder; the held folder itself for a file directly
  // in it); for a place named by path, its parent path.
  Location parent_path() const;
  std::filesystem::path filename() const { return path_.filename(); }

  // The same place: the same path beneath the same folder (told by its identity), or the same path
  // named by path.
  friend bool operator==(const Location& a, const Location& b);

 private:
  explicit Location(std::filesystem::path path) : path_(std::move(path)) {}

  std::optional<OpenFolder> folder_;
  std::filesystem::path path_;
  std::optional<OpenFolder> held_;
  std::filesystem::path held_below_;
  std::optional<FolderIdentity> held_identity_;
};

// A plain path never becomes a place silently: a project file is reached only through its folder.
static_assert(!std::is_convertible_v<std::filesystem::path, Location>);
static_assert(!std::is_convertible_v<std::string, Location>);
static_assert(!std::is_convertible_v<const char*, Location>);

}  // namespace tarvix::platform
