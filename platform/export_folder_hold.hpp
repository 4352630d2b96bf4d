// The hold of the folder a file is written in at a destination a user names. The folder, named by the
// real names that lead to it (beneath a held folder, or from the file system's root), is entered a name
// at a time without following any link; each missing folder is made in the folder held before it and
// entered the same way, so that a link put on the way at any moment fails the hold instead of being
// followed. Whether
// the folder finally held may be written in is judged by what each folder reached on the way is (its
// identity, asked by the caller's judge as it is reached, before anything is made in it), never by
// the path's text.
// Thread-safety: a HeldExportFolder belongs to one owner; the judgement is stateless.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::platform {

class HeldExportFolder {
 public:
  // Judges a folder reached on the way, before anything is made in it: its error refuses the hold.
  using Judge = std::function<Result<void>(const OpenFolder&)>;
  // Holds `folder` (below its held folder, or by an absolute path; its links resolved when it was
  // checked), making what is missing of it; `judge`, when given, is asked of each folder entered
  // (every one after the starting folder, those the hold made included). A link met on the way, a
  // file in a folder's place or a folder that cannot be made or opened is CoreError::Io at `folder`.
  static Result<HeldExportFolder> hold(const Location& folder, const Judge& judge = {});
  static Result<HeldExportFolder> hold(const std::filesystem::path& folder);

  HeldExportFolder(HeldExportFolder&& other) noexcept;
  HeldExportFolder& operator=(HeldExportFolder&&) = delete;
  HeldExportFolder(const HeldExportFolder&) = delete;
  HeldExportFolder& operator=(const HeldExportFolder&) = delete;
  // Removes the folders the hold made, innermost first, as long as they are empty: after a failed
  // write nothing of it stays; a folder that holds anything stays, with those around it.
  ~HeldExportFolder();

  // The folder held, named in messages by the path it was held at.
  const OpenFolder& folder() const { return held_; }
  // The place `name` directly in the folder held.
  Location operator/(const std::filesystem::path& name) const { return held_ / name; }

 private:
  // A folder the hold made: its name in the folder held before it.
  struct MadeFolder {
    OpenFolder parent;
    std::string name;
  };
  HeldExportFolder(OpenFolder held, std::vector<MadeFolder> made) : held_(std::move(held)), made_(std::move(made)) {}

  OpenFolder held_;
  std::vector<MadeFolder> made_;  // outermost first
};

// The folder `name` in `folder` reaches, a link followed wherever it leads, held only to be looked at;
// the system's error (ENOTDIR for anything but a folder).
std::expected<OpenFolder, std::error_code> folder_reached(const OpenFolder& folder, const std::string& name);
// The identities of the folders above `folder` (reached through ".." from its descriptor), nearest
// first, up to the file system's root, at most `limit` of them.
std::expected<std::vector<FolderIdentity>, std::error_code> identities_above(const OpenFolder& folder,
                                                                            std::size_t limit);

}  // namespace tarvix::platform
