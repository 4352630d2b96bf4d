// What killed exports leave in a project's "exports" folder, and their removal: the staging folders of
// multi-file exports (".tarvix-export-" and six letters or digits), the temporary files beside
// single-file targets (".tmp" and six letters or digits) and the backup folders that hold no earlier
// export to restore (a completed publication's whose removal was cut short, or one that never
// received the earlier export). Only entries of those names and kinds are removed; links are never
// followed, and a link in the place of "exports" is left alone. Every export holds the project's
// shared export lock for as long as such an entry of its own exists, and every mutation the operation
// lock, so what lies there while the operation lock is held exclusively belongs to no live process.
// Thread-safety: stateless; the lock decides which process may remove.
// Failures: none reported. An entry that cannot be removed whole stays and is not named; the walk
// goes at most 64 folders deep and over at most a million entries.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarvix::project {

// For a caller that holds the operation lock exclusively (a mutation such as `big repair`): removes
// every leftover below the project's "exports" folder and returns one warning naming each, in the
// order of a walk by name.
std::vector<std::string> remove_export_leftovers(const std::filesystem::path& root);

// For an export, before it takes its shared lock: when leftovers lie there, takes the operation lock
// exclusively without waiting and removes them under it, as above. While any other process holds the
// lock (an export or a mutation) nothing is removed and nothing is returned; they wait for a later
// export or `big repair`.
std::vector<std::string> remove_export_leftovers_if_idle(const std::filesystem::path& root);

}  // namespace tarvix::project
