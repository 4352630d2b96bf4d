// The project's own folders, known by their identities (device and inode) from the project's handle:
// the root, every folder its records live in, and the program's own folders. A link or a mount
// elsewhere reaches the same identities, so each question here is asked of what a folder is, never of
// how a path to it is spelled. Each group of folders is looked at once, when first asked about, and
// kept for the object's life with every answer given: one judgment (a commit, an export) makes one
// object and asks it everything, so no record or destination costs a walk of its own.
// Thread-safety: not safe to share between threads; each judgment makes its own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "platform/open_folder.hpp"

namespace tarvix::project {

class ProjectFolders {
 public:
  explicit ProjectFolders(platform::OpenFolder root);

  // Whether `identity` is the root or a folder the records live in: record_folders, and the record
  // trees with every folder beneath them.
  bool holds(platform::FolderIdentity identity);
  // Whether `folder` is one of them, a folder above one (reached through ".." from it: a folder that
  // holds the project's records), or a folder beneath one of the record folders. What cannot be
  // looked at counts as one.
  bool meets(const platform::OpenFolder& folder);
  // Whether `reached`, names below the root with every link on their way already followed (as
  // platform::place_below_its_folder gives them), is one of the program's own folders (".tarvix", its
  // cache and runtime folders, each where a link in its place leads inside) or lies in one. The names
  // are judged by the identities of the folders they name, the nearest existing ones where the last
  // are missing; what cannot be looked at is no program folder.
  bool holds_program_file(const std::filesystem::path& reached);

 private:
  // The folder at `below_root`, opened through the door with links followed, kept; none when it
  // cannot be opened.
  const platform::OpenFolder* opened(const std::filesystem::path& below_root);
  void take_record_folders();
  void add_beneath(const std::filesystem::path& folder, std::size_t& budget);
  void take_program_folders();
  // Whether the folder at `below_root` is, or lies in, one of the program's folders; remembered.
  bool in_program_folder(const std::filesystem::path& below_root);

  platform::OpenFolder root_;
  std::map<std::filesystem::path, std::optional<platform::OpenFolder>> opened_;
  std::optional<std::vector<platform::FolderIdentity>> record_identities_;  // sorted
  std::vector<platform::OpenFolder> record_folders_held_;  // the root and the record folders
  std::optional<std::vector<platform::FolderIdentity>> program_identities_;  // sorted
  std::map<std::filesystem::path, bool> in_program_;
};

}  // namespace tarvix::project
