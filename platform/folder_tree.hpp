// Folders as wholes, built on the door's single calls (platform/project_door): making a folder with
// its missing ancestors and entering each new one without following a link, listing one, removing a
// tree without ever following a link, and flushing a folder's entries to disk. Places beneath a held
// folder stay beneath it; places named by path are taken by path.
// Thread-safety: stateless; calls on separate places may run at once.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "platform/open_folder.hpp"
#include "platform/owned_descriptor.hpp"

namespace tarvix::platform {

// Opens the folder at `folder` (O_PATH), making it and its missing ancestors first. The deepest folder
// that exists is opened as any place is; below it each missing folder is made in the one opened before
// and entered without following a link, so a link put in its place meanwhile fails the call
// (IoFailure::leads_outside_project) instead of being followed. Only the folders made here are added
// to `made` (when given), innermost first; an existing file on the way fails with ENOTDIR.
std::expected<OwnedDescriptor, std::error_code> open_folder_making_missing(const Location& folder,
                                                                           std::vector<Location>* made = nullptr);
// The same, for a caller that needs no descriptor.
std::error_code make_folders(const Location& folder, std::vector<Location>* made = nullptr);
// Removes `path` and, when it is a folder, everything below it, never following a link (a link is
// removed, not what it leads to; each subfolder is opened from its parent's descriptor, so a folder
// swapped for a link meanwhile is removed as a link). A missing path is no error. Deep trees are
// walked without recursion, holding one descriptor per level.
std::error_code remove_tree(const Location& place);

// An entry of a folder listing.
struct FolderEntry {
  std::string name;
  bool is_folder = false;  // a real folder, not a link to one
  bool is_link = false;
  bool is_regular_file = false;
};
// The entries of `folder` ("." and ".." left out) in the system's order.
std::expected<std::vector<FolderEntry>, std::error_code> list_folder(const Location& folder);

// Flushes a folder's entries to disk, so that a rename into or out of it survives a crash.
std::error_code sync_folder(const Location& folder);
// Flushes the open file or folder at `descriptor` to disk; a flush a signal interrupted is repeated.
std::error_code sync_descriptor(int descriptor);

}  // namespace tarvix::platform
