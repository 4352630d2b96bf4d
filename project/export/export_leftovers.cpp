#include "project/export/export_leftovers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/project_door.hpp"
#include "platform/folder_tree.hpp"
#include "platform/random_name.hpp"
#include "project/export/export_backups.hpp"
#include "project/export/export_publication.hpp"
#include "project/export/interrupted_publication_notes.hpp"
#include "project/export/publication_folders.hpp"
#include "project/export/publication_records.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/runtime/operation_lock.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxEntries = 1'000'000;

using platform::FolderEntry;

// The entries of `folder` by name, each with its own kind (links not followed); none when it cannot
// be listed. `budget` counts down the entries the whole walk may still visit.
std::vector<FolderEntry> sorted_entries(const platform::Location& folder, std::size_t& budget) {
  auto listed = platform::list_folder(folder);
  if (!listed) return {};
  std::vector<FolderEntry> entries = std::move(*listed);
  if (entries.size() > budget) entries.resize(budget);
  budget -= entries.size();
  std::ranges::sort(entries, {}, &FolderEntry::name);
  return entries;
}

bool is_staging_folder(const FolderEntry& entry) {
  return entry.is_folder && platform::is_random_temporary_name(entry.name, kExportStagingPrefix);
}

bool is_temporary_file(const FolderEntry& entry) {
  return entry.is_regular_file && platform::is_random_temporary_name(entry.name, platform::kTemporaryFilePrefix);
}

// Walks the project's "exports" folder (never a link in its place): `visit` is told each folder with
// its entries, a folder before its inner folders, those in name order. Staging and backup folders are
// not entered.
void walk_exports(const platform::OpenFolder& root, const std::function<void(const platform::Location&, const std::vector<FolderEntry>&)>& visit) {
  const platform::Location exports = root / project_exports_folder();
  const auto status = platform::status_through_door(exports, false);
  if (!status || !S_ISDIR(status->st_mode)) return;
  std::size_t budget = kMaxEntries;
  // Folders still to walk, the next one last, each with its depth below "exports".
  std::vector<std::pair<platform::Location, std::size_t>> pending{{exports, 0}};
  while (!pending.empty()) {
    auto [folder, depth] = std::move(pending.back());
    pending.pop_back();
    const std::vector<FolderEntry> entries = sorted_entries(folder, budget);
    visit(folder, entries);
    std::vector<std::pair<platform::Location, std::size_t>> inner;
    for (const FolderEntry& entry : entries) {
      if (entry.is_folder && !is_staging_folder(entry) && !is_export_backup_folder(entry) &&
          depth + 1 < kMaxDepth)
        inner.emplace_back(folder / entry.name, depth + 1);
    }
    // Walked in name order: the first inner folder is taken next.
    pending.insert(pending.end(), std::make_move_iterator(inner.rbegin()), std::make_move_iterator(inner.rend()));
  }
}

// Whether `entry` of `folder` is something a killed export left that a sweep would act on.
bool is_leftover(const platform::Location& folder, const FolderEntry& entry) {
  if (is_temporary_file(entry)) return true;
  if (is_export_backup_folder(entry)) return is_unsettled_export_backup(folder / entry.name);
  return is_staging_folder(entry) && !is_claimed_staging_folder(folder / entry.name) &&
         !is_held_staging_folder(folder / entry.name);
}

bool has_export_leftovers(const platform::OpenFolder& root) {
  bool found = has_publication_records(root);
  walk_exports(root, [&](const platform::Location& folder, const std::vector<FolderEntry>& entries) {
    found = found || std::ranges::any_of(entries, [&](const FolderEntry& entry) { return is_leftover(folder, entry); });
  });
  return found;
}

}  // namespace

Result<void> remove_export_leftovers(const platform::OpenFolder& root, std::vector<std::string>& warnings,
                                     std::vector<platform::Location>* told) {
  Result<void> outcome;
  const auto keep_first_failure = [&](Result<void> settled) {
    if (outcome && !settled) outcome = std::move(settled);
  };
  walk_exports(root, [&](const platform::Location& folder, const std::vector<FolderEntry>& entries) {
    // Backups first: an interrupted publication's staging folder goes only once its earlier export is
    // back, and a staging folder a kept backup still needs stays.
    if (std::ranges::any_of(entries, [&](const FolderEntry& entry) {
          return is_export_backup_folder(entry) && is_unsettled_export_backup(folder / entry.name);
        })) {
      // A restore that fails leaves its backup, and the staging folder that backup needs, for later;
      // the other folders are still settled.
      keep_first_failure(settle_export_backups_in(folder, warnings, told));
    }
    for (const FolderEntry& entry : entries) {
      const platform::Location path = folder / entry.name;
      bool removed = false;
      if (is_temporary_file(entry)) {
        removed = platform::remove_abandoned_temporary_file(path);
      } else if (is_staging_folder(entry) && !is_claimed_staging_folder(path)) {
        removed = remove_unheld_staging_folder(path);
      }
      if (removed) warnings.push_back(leftover_removed_warning(path));
    }
  });
  keep_first_failure(settle_recorded_publications(root, warnings, told));
  return outcome;
}

Result<void> remove_export_leftovers_if_idle(const platform::OpenFolder& root, std::vector<std::string>& warnings,
                                             std::vector<platform::Location>* told) {
  // The lock is taken only when there is something to remove, so that exports starting together are
  // not refused for nothing.
  if (!has_export_leftovers(root)) return {};
  auto lock = open_operation_lock_file(root);
  if (!lock || lock->try_lock(platform::LockMode::exclusive)) return {};
  return remove_export_leftovers(root, warnings, told);
}

namespace {

// The folders below the project's "exports" folder that hold a backup folder.
std::vector<platform::Location> folders_with_backups(const platform::OpenFolder& root) {
  std::vector<platform::Location> folders;
  walk_exports(root, [&](const platform::Location& folder, const std::vector<FolderEntry>& entries) {
    if (std::ranges::any_of(entries, is_export_backup_folder)) folders.push_back(folder);
  });
  return folders;
}

bool has_unsaid_export_restores(const platform::OpenFolder& root) {
  const auto folders = folders_with_backups(root);
  return std::ranges::any_of(folders, [](const platform::Location& folder) { return has_unsaid_restore(folder); }) ||
         has_unsaid_recorded_restores(root);
}

}  // namespace

void say_unsaid_export_restores_if_idle(const platform::OpenFolder& root,
                                        const std::function<bool(const std::vector<std::string>&)>& say) {
  // Looked for first, so that commands starting together are not refused the lock for nothing.
  if (!has_unsaid_export_restores(root)) return;
  auto lock = open_operation_lock_file(root);
  if (!lock || lock->try_lock(platform::LockMode::exclusive)) return;
  std::vector<std::string> warnings;
  std::vector<platform::Location> told;
  for (const platform::Location& folder : folders_with_backups(root)) say_unsaid_restores(folder, warnings, told);
  say_unsaid_recorded_restores(root, warnings, told);
  // A restore whose warning was lost stays recorded, for the next command to say.
  if (!warnings.empty() && say(warnings)) forget_told_export_restores(root, told);
}

void forget_told_export_restores(const platform::OpenFolder& root, std::span<const platform::Location> told) {
  if (told.empty()) return;
  forget_told_restores(told);
  remove_ended_publication_records(root);
}

std::vector<std::string> interrupted_export_notes(const platform::OpenFolder& root) {
  std::vector<std::string> notes;
  walk_exports(root, [&](const platform::Location& folder, const std::vector<FolderEntry>& entries) {
    if (!std::ranges::any_of(entries, is_export_backup_folder)) return;
    for (std::string& note : interrupted_publication_notes(folder)) notes.push_back(std::move(note));
  });
  for (std::string& note : recorded_publication_notes(root)) notes.push_back(std::move(note));
  return notes;
}

}  // namespace tarvix::project
