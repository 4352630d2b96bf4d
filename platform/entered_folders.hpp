// The folders a command enters by the paths its records hold (the folder of an outside plate file, say),
// each entered once for the whole command: the first look at a folder enters it (enter_typed_path,
// its last name followed) and holds what it reached; every later look, reader and check of the same
// command is answered with that, so that a folder swapped for another after the first look is never
// read in its place. The answers are kept with the project's root handle, which a command opens once.
// Thread-safety: enter_folder_once may be called from any number of threads at once.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "platform/open_folder.hpp"
#include "platform/path_destination.hpp"
#include "platform/project_door.hpp"

namespace tarvix::platform {

// Where `folder` (an absolute path) leads from `root`'s project, entered the first time the handle is
// asked for it; the answer, a failure or a missing folder included, is given again every later time.
std::expected<EnteredPath, PathPartError> enter_folder_once(const OpenFolder& root, const std::filesystem::path& folder);

// What is kept of each folder entered from a handle. A folder beneath the root is kept by its names
// below it (a place would hold the root's own handle, which holds this table).
struct FoldersEnteredFrom {
  struct Kept {
    std::optional<std::filesystem::path> below_root;
    std::expected<EnteredPath, PathPartError> entered;
  };
  std::mutex lock;
  std::map<std::filesystem::path, Kept> kept;
};

}  // namespace tarvix::platform
