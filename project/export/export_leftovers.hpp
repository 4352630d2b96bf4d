// What killed exports leave in a project's "exports" folder, and their settling: the staging folders
// of multi-file exports (".tarvix-export-" and six letters or digits), the temporary files beside
// single-file targets (".tmp" and six letters or digits) and the backup folders of publications
// (settled by export_publication: an interrupted publication's earlier export put back, garbage
// removed). Only entries of those names and kinds are touched; links are never followed, and a link in
// the place of "exports" is left alone. A staging folder that a kept backup still needs stays, and a
// temporary file that a live write holds (a flat command's, which takes no project lock) stays. Every
// export holds the project's shared export lock for as long as such an entry of its own exists, and
// every mutation the operation lock, so what lies there while the operation lock is held exclusively
// belongs to no live process of the project.
// Thread-safety: stateless; the locks decide which process may remove.
// Failures: a restore that fails, or whose folder cannot be flushed, is the sweep's error (the rest is
// still swept); nothing else is reported. An entry that cannot be removed whole stays and is not named;
// the walk goes at most 64 folders deep and over at most a million entries.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project {

// For a caller that holds the operation lock exclusively (a mutation such as `big repair`): settles
// and removes every leftover below the project's "exports" folder and adds one warning for each to
// `warnings`, in the order of a walk by name, the backups of a folder before its other entries; then
// settles the publications recorded in the runtime folder (publication_records). With `told`, the
// emptied backups of the restores said wait there until the caller's warnings reached the user
// (settle_export_backups). The warnings hold whatever was done, the failure's restore included.
Result<void> remove_export_leftovers(const platform::OpenFolder& root, std::vector<std::string>& warnings,
                                     std::vector<platform::Location>* told = nullptr);

// For an export, before it takes its shared lock: when leftovers lie there, takes the operation lock
// exclusively without waiting and removes them under it, as above. While any other process holds the
// lock (an export or a mutation) nothing is removed and nothing is added; they wait for a later export
// or `big repair`.
Result<void> remove_export_leftovers_if_idle(const platform::OpenFolder& root, std::vector<std::string>& warnings,
                                             std::vector<platform::Location>* told = nullptr);

// For every command, once it opened the project: when no other process holds the operation lock, says
// with `say` (which gives whether the warnings reached the user) each restore an interrupted command
// made and never said, below the project's "exports" folder or beside a recorded publication's
// destination, and once said forgets it (its emptied backup removed, as a settling does).
void say_unsaid_export_restores_if_idle(const platform::OpenFolder& root,
                                        const std::function<bool(const std::vector<std::string>&)>& say);

// Once the warnings that said the restores were written: removes the emptied backups `told` holds
// (forget_told_restores) and the records of the publications that left nothing more.
void forget_told_export_restores(const platform::OpenFolder& root, std::span<const platform::Location> told);

// One note per publication below the project's "exports" folder, or recorded in its runtime folder,
// that was cut short between its renames (interrupted_publication_notes, which marks each backup it
// names preserved).
std::vector<std::string> interrupted_export_notes(const platform::OpenFolder& root);

}  // namespace tarvix::project
