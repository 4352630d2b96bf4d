/*
 * Finds out whether paths below the root lead outside it by asking the platform layer where they
 * resolve, and turns a refusal into an error naming the part that leads out. Both public checks
 * pass through one helper, which keeps a failed resolution apart from a path that leads out. They
 * stop at the first failure and return it.
 */
#include "project/runtime/project_boundary.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/io_stream.hpp"
#include "platform/path_destination.hpp"
#include "platform/project_door.hpp"
#include "project/runtime/message_path.hpp"

namespace tarvix::project {

namespace {

Result<void> require_leading_inside(const platform::OpenFolder& root, const std::filesystem::path& relative,
                                    FileKeeper keeper = FileKeeper::program) {
  const auto destination = platform::where_place_leads(root / relative);
  if (!destination) return std::unexpected(CoreError::io((root / relative).shown_string(), destination.error().error));
  // The keeper matters only when the file itself is the link. If the user's lists/a.txt lies below
  // a linked folder lists, the part leading out is lists, and the corrupt-record error is
  // returned.
  if (!destination->leading_out) return {};
  // The user's own file kept as a link to a copy elsewhere is no corrupt record: it is to be copied in.
  if (keeper == FileKeeper::user && *destination->leading_out == relative)
    return std::unexpected(users_link_outside_error(relative));
  return std::unexpected(path_outside_project_error(*destination->leading_out));
}

}  // namespace

CoreError path_outside_project_error(const std::filesystem::path& shown, const std::filesystem::path& record) {
  if (record.empty())
    return CoreError::invalid_configuration(fmt::format(
        "project record is corrupt: recorded path {} leads outside the project root", shown_in_message(shown)));
  return CoreError::invalid_configuration(
      fmt::format("project record is corrupt: recorded path {} in {} leads outside the project root",
                  shown_in_message(shown), shown_in_message(record)));
}

CoreError users_link_outside_error(const std::filesystem::path& shown) {
  return CoreError::invalid_configuration(
      fmt::format("{} is a link leading outside the project root, where the project does not read: copy the "
                  "file it leads to into the project in place of the link",
                  shown_in_message(shown)));
}

CoreError project_file_error(const platform::Location& path, std::error_code error) {
  if (error != platform::IoFailure::leads_outside_project) return CoreError::io(path.shown_string(), error);
  // The refusal carries no path, so the link is looked up afterwards; if none is found, the whole
  // path is named.
  return path_outside_project_error(platform::part_leading_out(path).value_or(path.path()));
}

Result<void> require_inside_project(const platform::OpenFolder& root, const std::filesystem::path& relative) {
  return require_leading_inside(root, relative);
}

Result<void> require_files_inside_project(const platform::OpenFolder& root,
                                          std::span<const std::filesystem::path> files, FileKeeper keeper) {
  // Each folder once, then only the files that are links: a handful of resolutions, however many files.
  std::vector<std::filesystem::path> folders;
  for (const auto& file : files) {
    const std::filesystem::path folder = file.parent_path();
    // A bare name such as a.txt has an empty parent, the root itself, and adds no folder.
    if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  }
  // Folders use the default keeper, so one that leads out is reported as a corrupt record even for
  // the user's files.
  for (const auto& folder : folders) TARVIX_TRY(require_leading_inside(root, folder));
  for (const auto& file : files) {
    // The last part is not followed: the status must describe the link itself for the S_ISLNK test
    // below to find it.
    const auto status = platform::status_through_door(root / file, false);
    if (!status) {
      // A plain file standing where a folder is expected also means that this file does not exist
      // yet.
      if (status.error() == std::errc::no_such_file_or_directory || status.error() == std::errc::not_a_directory)
        continue;
      return std::unexpected(project_file_error(root / file, status.error()));
    }
    if (S_ISLNK(status->st_mode)) TARVIX_TRY(require_leading_inside(root, file, keeper));
  }
  return {};
}

}  // namespace tarvix::project
