// Where an export may write: outside the project directory or strictly inside its "exports" folder,
// never elsewhere in the project, and a path with a ".." component is refused outright; the path is
// judged by where its nearest existing ancestor really leads (links resolved), so a link from outside
// into the project is refused. The check comes first, with its messages; the hold of the destination's
// folder judges again, by identity, at the moment of writing.
// Thread-safety: stateless; the check only reads the file system.
#pragma once

#include <filesystem>

#include "platform/core_error.hpp"
#include "platform/export_folder_hold.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project {

// The destination as checked: the canonical form of its nearest existing ancestor with the missing
// names appended; when the destination itself exists, its folder's canonical form with its last name
// as given (a destination that is a link stays that link). Both that and where the destination leads
// must pass the policy. An "exports" folder that is a link staying inside the project (not into a
// folder of its records) is judged where it leads. Callers write to this path, so what was checked is
// what gets written.
// Failures: Serialization "cannot make an empty path absolute", "export path has no existing
// ancestor" or the system's text when a path cannot be made absolute or canonical;
// InvalidConfiguration "export paths must not contain '..'" or "export outside the project or inside
// its exports/ directory".
Result<std::filesystem::path> resolve_export_destination(const platform::OpenFolder& root,
                                                         const std::filesystem::path& export_path);

// Holds `folder`, the folder of a destination resolve_export_destination gave, making what is missing
// of it (platform::HeldExportFolder), and judges the folder held by what it is, at this moment: the
// project root or a folder beneath it that is not its "exports" folder nor beneath that is refused
// with the same InvalidConfiguration as the check, and the folders the hold made are taken back.
// Every file of the export is then written by name in the folder held. The hold's errors otherwise.
Result<platform::HeldExportFolder> hold_export_folder(const platform::OpenFolder& root,
                                                      const std::filesystem::path& folder);

// Where a stage writes its own export `name` in the project's "exports" folder: the place below the
// root that the name reaches there (through an "exports" link that stays inside, at the folder it
// leads to), asked of the root's handle, so that the stage's transaction knows the file for its own
// write. A name that leads out of the project stays as named, and the door refuses the write. Fails
// with the InvalidConfiguration above when "exports" leads elsewhere in the project; CoreError::Io
// when the way cannot be looked at.
Result<platform::Location> project_export_place(const platform::OpenFolder& root, const std::filesystem::path& name);

// InvalidConfiguration "export directory requires a parent".
CoreError export_parent_missing_error();

}  // namespace tarvix::project
