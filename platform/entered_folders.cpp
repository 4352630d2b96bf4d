/*
 * Answers where a folder path leads from a table kept with the root handle, entering the path only
 * on its first request. A place below the root is stored as a path alone and joined to the root
 * again for each answer.
 */
#include "platform/entered_folders.hpp"

#include <string>
#include <utility>

namespace tarvix::platform {
namespace {

FoldersEnteredFrom::Kept kept_answer(const OpenFolder& root, std::expected<EnteredPath, PathPartError> entered) {
  // Only a place held from this very root is reduced to its path; a failure or a place elsewhere
  // is kept whole.
  if (!entered || entered->place.folder() == nullptr || entered->place.folder()->identity() != root.identity())
    return {std::nullopt, std::move(entered)};
  std::filesystem::path below = entered->place.path();
  entered->place = Location();
  return {std::move(below), std::move(entered)};
}

std::expected<EnteredPath, PathPartError> given_answer(const OpenFolder& root, const FoldersEnteredFrom::Kept& kept) {
  if (!kept.below_root) return kept.entered;
  EnteredPath entered = *kept.entered;
  entered.place = root / *kept.below_root;
  return entered;
}

// The folder's path without trailing separators: "/a/b/" and "/a/b" are one folder, entered once.
std::filesystem::path without_trailing_separators(const std::filesystem::path& folder) {
  std::string text = folder.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::expected<EnteredPath, PathPartError> enter_folder_once(const OpenFolder& root, const std::filesystem::path& spelled) {
  const std::filesystem::path folder = without_trailing_separators(spelled);
  FoldersEnteredFrom& table = root.folders_entered_from();
  // Stays locked while the folder is entered, so two threads asking for the same new folder cannot
  // both enter it.
  const std::lock_guard guard(table.lock);
  auto found = table.kept.find(folder);
  if (found == table.kept.end())
    found = table.kept.emplace(folder, kept_answer(root, enter_typed_path(folder, &root, FinalName::followed))).first;
  return given_answer(root, found->second);
}

}  // namespace tarvix::platform
