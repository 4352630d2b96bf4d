// The notes `big status` and an export give about publications killed between their two renames,
// whose earlier export waits in a backup folder to be put back by `big repair`.
// Thread-safety: stateless; each look is made under the hold of the parent folder, taken without
// waiting. A backup a note calls preserved is marked so (mark_backup_preserved); nothing else changes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/open_folder.hpp"

namespace tarvix::project {

// One note per publication in `parent` that was cut short between its renames and waits to be put
// back; none while a publication there is alive.
std::vector<std::string> interrupted_publication_notes(const platform::Location& parent);
// The same for the publication of `destination` alone; with `mark`, only for the backups that carry it.
std::vector<std::string> interrupted_publication_notes_of(const platform::Location& destination,
                                                          const std::optional<std::string>& mark = {});

}  // namespace tarvix::project
