// The project's boundary: the refusal of a path that leads outside the project root, through a link
// on its way or a recorded path, and the error that names where it leads out.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project {

// "project record is corrupt: recorded path {shown} leads outside the project root" (InvalidConfiguration);
// "project record is corrupt: recorded path {shown} in {record} leads outside the project root" when
// the path was read from a record file, named relative to the root. A path or record name holding a
// control character, a NUL, a quote or a backslash is shown debug-quoted with those escaped, never raw.
CoreError path_outside_project_error(const std::filesystem::path& shown, const std::filesystem::path& record = {});

// The error of a project file that could not be opened, made, renamed or removed: that error, naming
// the link on its way, when the door refused a path leading out; otherwise CoreError::Io at the path.
CoreError project_file_error(const platform::Location& path, std::error_code error);

// Refuses with that error, naming the first part that leads out (the link a user has to remove), a
// path below `root` that once resolved lies outside the project; parts not yet created pass. Every
// writer calls it for the folder it writes into before its first byte. A part that cannot be
// resolved is CoreError::Io at it.
Result<void> require_inside_project(const platform::OpenFolder& root, const std::filesystem::path& relative);

// Whose a file below the root is: a record the program writes, or a file the user writes by hand (a
// decision file, an input list), which is named as the user's when it is itself a link leading out.
enum class FileKeeper : std::uint8_t { program, user };

// The same for each of `files` (paths below `root`): each distinct folder on their way is checked once
// and a file only when it is itself a symbolic link, so the cost stays a few resolutions and one
// metadata read per file. Files not yet created pass. A user's file that is itself a link leading out
// is refused with users_link_outside_error, never as a corrupt record.
Result<void> require_files_inside_project(const platform::OpenFolder& root,
                                          std::span<const std::filesystem::path> files,
                                          FileKeeper keeper = FileKeeper::program);

// "{shown} is a link leading outside the project root, where the project does not read: copy the file
// it leads to into the project in place of the link" (InvalidConfiguration).
CoreError users_link_outside_error(const std::filesystem::path& shown);

}  // namespace tarvix::project
