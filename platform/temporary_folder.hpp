// Temporary folders: a folder with a random name (a given prefix and six letters or digits) made in a
// given folder and owned by a handle that removes it, with everything in it, when the handle is
// released, unless the owner kept it. The removal never follows a link inside the folder. Also the
// folder rename that never replaces what lies at its target. Both go through the project door.
// Thread-safety: a TemporaryFolder belongs to one owner; the functions are stateless.
// Lifetimes: once kept, the folder is the caller's; the handle never touches it again, so a folder
// that another process later makes under the freed name is safe from it.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/open_folder.hpp"

namespace tarvix::platform {

class TemporaryFolder {
 public:
  // Makes `parent`/`prefix`XXXXXX with the process's default permissions (as any new folder), drawing
  // a fresh name while one is taken. Fails with the system error; nothing is then left behind.
  static std::expected<TemporaryFolder, std::error_code> create(const Location& parent,
                                                                std::string_view prefix);
  // Makes the folder `path`, a name drawn beforehand (recorded before the folder exists, say); a name
  // taken fails with EEXIST.
  static std::expected<TemporaryFolder, std::error_code> create_named(Location path);

  TemporaryFolder(TemporaryFolder&& other) noexcept;
  TemporaryFolder& operator=(TemporaryFolder&&) = delete;
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  // Removes the folder and its contents unless kept; failures are ignored.
  ~TemporaryFolder();

  const Location& path() const { return path_; }
  // The folder is no longer removed at release: it was renamed away, or must outlive the handle.
  void keep() { owned_ = false; }

 private:
  explicit TemporaryFolder(Location path) : path_(std::move(path)) {}

  Location path_;
  bool owned_ = true;
};

// Renames a folder (or file) onto `to` only when nothing lies there; an existing target, an empty
// folder included, fails with EEXIST and stays as it was.
std::error_code rename_no_replace(const Location& from, const Location& to);

}  // namespace tarvix::platform
