// The folders of files named by their paths (external inputs a record holds, files a stage hands over
// by path), each entered once by platform::enter_typed_path, its last name followed, for all the files
// it holds: every later file of a folder is taken where that folder was entered, never by entering
// its text again.
// Thread-safety: `enter` may be called from any number of threads at once.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "platform/open_folder.hpp"
#include "platform/path_destination.hpp"
#include "platform/project_door.hpp"

namespace tarvix::project {

class EnteredFolders {
 public:
  explicit EnteredFolders(platform::OpenFolder root) : root_(std::move(root)) {}
  EnteredFolders(const EnteredFolders&) = delete;
  EnteredFolders& operator=(const EnteredFolders&) = delete;

  // Where `folder` leads, entered the first time it is asked for; the answer, a failure included, is
  // kept and given again.
  std::expected<platform::EnteredPath, platform::PathPartError> enter(const std::filesystem::path& folder);

 private:
  platform::OpenFolder root_;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::expected<platform::EnteredPath, platform::PathPartError>> entered_;
};

}  // namespace tarvix::project
