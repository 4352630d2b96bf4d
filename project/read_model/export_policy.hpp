// The two checks every export makes before it writes anything. The destination policy: an export
// goes outside the project directory or strictly inside its "exports" folder, never elsewhere in the
// project, and a path with a ".." component is refused outright; the path is judged by where its
// nearest existing ancestor really leads (links resolved), so a link from outside into the project is
// refused. Source readiness: no project operation is running and the stage owning the exported record
// is complete and current.
// Thread-safety: stateless; both checks only read the file system.
#pragma once

#include <filesystem>
#include <system_error>

#include "platform/core_error.hpp"
#include "platform/project_door.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/read_model/project_snapshot.hpp"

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
Result<std::filesystem::path> resolve_export_destination(const std::filesystem::path& root,
                                                         const std::filesystem::path& export_path);

// Holds the nearest existing folder of `folder` (a destination's folder as resolve_export_destination
// gave it) through the door, so that everything the export makes below it is made in that very folder,
// whatever its path leads to later. A link on its way (it was swapped since the check) or a folder
// that cannot be opened is CoreError::Io at `folder`.
Result<platform::HeldFolder> hold_export_folder(const std::filesystem::path& folder);

// The record's path in the project, once the snapshot shows no active operation ("wait for the active
// project operation before exporting") and the record's owning stage complete ("{stage} must be
// complete and current before exporting"); records without an owning stage check only the former.
Result<std::filesystem::path> check_export_source_ready(const std::filesystem::path& root, ArtifactId record);

// InvalidConfiguration "export directory requires a parent".
CoreError export_parent_missing_error();

}  // namespace tarvix::project
