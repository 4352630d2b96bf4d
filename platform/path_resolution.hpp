// Where paths lead on the file system: resolving them through symbolic links, and finding the part of
// a path below a folder that leads out of it.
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

// Whether `path` is absolute or has a ".." component anywhere.
bool climbs_or_is_absolute(const std::filesystem::path& path);

// The first leading part of `relative` (as spelled, below `root`) that leads outside `resolved_root`,
// the resolved form of `root`: a part that resolves elsewhere, a symbolic link that leads nowhere, or
// the whole path when it is absolute or climbs with "..". None when every part that exists stays
// inside; the first part that does not exist ends the walk, since nothing below it can lead out. A
// part that exists but cannot be resolved gives the system's error. The common case, a path that
// resolves inside, costs one resolution.
std::expected<std::optional<std::filesystem::path>, std::error_code> first_part_leading_out(
    const std::filesystem::path& root, const std::filesystem::path& resolved_root,
    const std::filesystem::path& relative);

}  // namespace tarvix::platform
