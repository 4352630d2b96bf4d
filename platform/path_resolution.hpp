// Where paths lead on the file system: resolving them through symbolic links, and comparing their
// leading components.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace tarvix::platform {

// The absolute path with every symbolic link, "." and ".." resolved; the system's error when the
// path (or a folder on its way) does not exist or cannot be looked at.
std::expected<std::filesystem::path, std::error_code> resolved_path(const std::filesystem::path& path);

// The part of `path` after the components of `folder`, when `path` begins with all of them (plain
// comparison, nothing resolved).
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path, const std::filesystem::path& folder);

// Whether `path` begins with all the components of `folder`.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace tarvix::platform
