// The walk that collects input files from a folder by their extension: one level deep or at every
// depth, following symbolic links (the starting path's too), in the order the system lists each
// folder. A folder met again below itself (through a link, or a bind mount) ends the walk with
// "directory traversal failed"; a link whose target is missing, a folder that cannot be listed and a
// missing starting folder end it with the system's error. Entries that are not regular files once
// links are followed are skipped; a starting path that is a file gives nothing. The walk keeps only
// the folders on the way down in memory; its depth is bounded by the system's path-length limit,
// past which a folder cannot be opened and the walk ends with that error.
// Thread-safety: runs on the calling thread; the context's cancel flag may be raised from any thread.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/domain/event.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project {

// Extensions in lower case, without dots.
using AcceptedExtensions = std::set<std::string, std::less<>>;

// A file the walk found: its canonical absolute path and where it is read (beneath the root when it
// lies inside).
struct FoundInput {
  std::filesystem::path path;
  platform::Location place;
};

// Appends every regular file below `directory` (a place entered where the user typed it: beneath
// `root` when it lies inside, else its canonical path, by which what it holds is named) whose extension (the text after the last dot of
// its name, where that dot is not the name's first character, in valid UTF-8) is accepted once its
// ASCII letters are lowered. A link met is entered where it leads, beneath `root` or outside. Reports
// the step `discover_files` without a total, counting files in batches of 256, and tests the cancel
// flag at entry, after every entry and at the end. Failures: CoreError::Cancelled; CoreError::Io at the
// path the failure names (a failure to enter a link at the entry as walked). On failure the list may
// hold part of the walk.
Result<void> walk_input_directory(const platform::Location& directory, bool recursive,
                                  const AcceptedExtensions& accepted, const platform::OpenFolder* root,
                                  std::vector<FoundInput>& candidates, const core::AnalysisContext& context);

}  // namespace tarvix::project
