// The hold of the folder a file is written in at a destination a user names. The folder, named by the
// real names that lead to it (beneath a held folder, or from the file system's root), is entered a name
// at a time without following any link; each missing folder is made in the folder held before it and
// entered the same way, so that a link put on the way at any moment fails the hold instead of being
// followed. Whether
// the folder finally held may be written in is judged by what it and its parents are (their
// identities, its parents reached through ".." from its descriptor), never by the path's text.
// Thread-safety: a HeldExportFolder belongs to one owner; the judgement is stateless.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::platform {

class HeldExportFolder {
 public:
  // Holds `folder` (below its held folder, or by an absolute path; its links resolved when it was
  // checked), making what is missing of it. A link met on the way, a file in a folder's place or a
  // folder that cannot be made or opened is CoreError::Io at `folder`.
  static Result<HeldExportFolder> hold(const Location& folder);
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

// Whether `folder` is `within` or lies beneath it without being `except` or lying beneath `except`
// (a folder beneath `within`, when there is one), judged by identity from `folder` up through its
// parents to the file system's root.
std::expected<bool, std::error_code> lies_within_except(const OpenFolder& folder, FolderIdentity within,
                                                        std::optional<FolderIdentity> except);

}  // namespace tarvix::platform
