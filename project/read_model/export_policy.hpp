// Where an export may write: outside the project directory or strictly inside its "exports" folder,
// never elsewhere in the project, and a path with a ".." component is refused outright; the path is
// entered once and judged by the folders it reaches (their identities), never by its spelling, so a
// link from outside into the project is refused and another spelling of the project is known. The
// check comes first, with its messages, asking only what the door's one walk found; the hold of the
// destination's folder judges again, by identity, at the moment of writing.
// Thread-safety: stateless; the check only reads the file system.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/core_error.hpp"
#include "platform/export_folder_hold.hpp"
#include "platform/open_folder.hpp"
#include "platform/project_door.hpp"

namespace tarvix::project {

// A destination as checked, entered once (platform::enter_typed_path, one walk that goes on through
// a last name that is a link) and judged by what the folders on its way are: its last name as given
// (a destination that is a link stays that link), its folders as they are reached. `place` lies
// beneath the project root, in the folder its "exports" folder is or reaches, or outside by its real
// path; `path` is the same as an absolute path, for records and messages. Both the destination and,
// when it is a link, where it leads must pass the policy. An "exports" folder that is a link staying
// inside the project (not into a folder of its records) is judged where it leads; one that leads out
// of the project is outside.
struct ExportDestination {
  platform::Location place;
  std::filesystem::path path;
};
// Failures: Serialization "cannot make an empty path absolute" or the system's text when the way
// cannot be looked at; InvalidConfiguration "export paths must not contain '..'" or "export outside the
// project or inside its exports/ directory".
Result<ExportDestination> enter_export_destination(const platform::OpenFolder& root,
                                                   const std::filesystem::path& export_path);
// The same, as the absolute path only.
Result<std::filesystem::path> resolve_export_destination(const platform::OpenFolder& root,
                                                         const std::filesystem::path& export_path);

// Whether `entered`, a path the door entered from the root, lies strictly within the folder the
// project's "exports" is or reaches: one of the folders its walk passed on the way down is that
// folder, by identity. Never where "exports" leads out of the project, or reaches (by identity,
// whatever link or mount leads there) the root, a folder the project's records live in, a folder
// holding one or a folder beneath one: such an "exports" serves no export.
bool within_exports_folder(const platform::OpenFolder& root, const platform::EnteredPath& entered);

// Holds `folder`, the folder of a destination enter_export_destination gave, making what is missing
// of it (platform::HeldExportFolder): beneath the root's handle when it lies inside, from the file
// system's root otherwise. The one judgment of every export's destination, made at this moment on each
// folder reached on the way, before anything is made in it, by identity against the project's own
// folders held from its handle: the root or a folder the project's records live in (record_folders,
// the record trees with every folder beneath them), whatever link or mount leads there, is refused
// (InvalidConfiguration naming the folder), and beneath the root the way must pass through the folder
// "exports" serves (the check's InvalidConfiguration otherwise). Every file of the export is then
// written by name in the folder held. The hold's errors otherwise.
Result<platform::HeldExportFolder> hold_export_folder(const platform::OpenFolder& root,
                                                      const platform::Location& folder);

// InvalidConfiguration "export directory requires a parent".
CoreError export_parent_missing_error();

}  // namespace tarvix::project
