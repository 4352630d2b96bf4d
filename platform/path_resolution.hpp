// Where paths lead on the file system: resolving them through symbolic links, and comparing their
// leading components.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/core_error.hpp"

namespace tarvix::platform {

// The absolute path with every symbolic link, "." and ".." resolved. Failures: always CoreError::Io at
// the path, with the system's error as its source (which tells a path, or a folder on its way, missing).
Result<std::filesystem::path> resolved_path(const std::filesystem::path& path);

// The part of `path` after the components of `folder`, when `path` begins with all of them (plain
// comparison, nothing resolved).
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path, const std::filesystem::path& folder);

// The names of `path`, in order: its components without the root, "." and empty ones (".." is kept).
std::vector<std::string> path_names(const std::filesystem::path& path);

// Whether `path` begins with all the components of `folder`.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace tarvix::platform
