// Where paths lead on the file system: resolving them through symbolic links, and naming their parts.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/core_error.hpp"

namespace tarvix::platform {

// The absolute path with every symbolic link, "." and ".." resolved. Failures: always CoreError::Io at
// the path, with the system's error as its source (which tells a path, or a folder on its way, missing).
Result<std::filesystem::path> resolved_path(const std::filesystem::path& path);

// The names of `path`, in order: its components without the root, "." and empty ones (".." is kept).
std::vector<std::string> path_names(const std::filesystem::path& path);

}  // namespace tarvix::platform
