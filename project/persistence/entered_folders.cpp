/*
 * Keeps one answer per folder path under a lock held while entering, so threads asking at once for
 * a new folder enter it once.
 */
#include "project/persistence/entered_folders.hpp"

namespace tarvix::project {

std::expected<platform::EnteredPath, platform::PathPartError> EnteredFolders::enter(const std::filesystem::path& folder) {
  const std::lock_guard lock(mutex_);
  auto found = entered_.find(folder);
  if (found == entered_.end())
    found = entered_.emplace(folder, platform::enter_typed_path(folder, &root_, platform::FinalName::followed)).first;
  return found->second;
}

}  // namespace tarvix::project
