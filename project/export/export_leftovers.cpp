#include "project/export/export_leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "platform/project_door.hpp"
#include "platform/random_name.hpp"
#include "project/export/export_publication.hpp"
#include "project/runtime/operation_lock.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxEntries = 1'000'000;

enum class LeftoverKind : std::uint8_t { staging_folder, temporary_file, spent_backup };

struct Leftover {
  fs::path path;
  LeftoverKind kind;
};

struct FolderEntry {
  std::string name;
  struct stat status {};
};

// The entries of `folder` by name, their own metadata (links not followed); none when it cannot be
// listed. `budget` counts down the entries the whole walk may still visit.
std::vector<FolderEntry> sorted_entries(const fs::path& folder, std::size_t& budget) {
  std::vector<FolderEntry> entries;
  const auto listed = platform::list_folder(folder);
  if (!listed) return entries;
  for (const platform::FolderEntry& listed_entry : *listed) {
    if (budget == 0) break;
    --budget;
    FolderEntry entry{listed_entry.name, {}};
    const auto status = platform::status_through_door((folder / listed_entry.name).native(), false);
    if (!status) continue;
    entry.status = *status;
    entries.push_back(std::move(entry));
  }
  std::ranges::sort(entries, {}, &FolderEntry::name);
  return entries;
}

std::vector<Leftover> find_export_leftovers(const fs::path& root) {
  const fs::path exports = root / "exports";
  struct stat status {};
  if (::lstat(exports.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return {};
  std::vector<Leftover> found;
  std::size_t budget = kMaxEntries;
  // Folders still to walk, the next one last, each with its depth below "exports".
  std::vector<std::pair<fs::path, std::size_t>> pending{{exports, 0}};
  while (!pending.empty()) {
    auto [folder, depth] = std::move(pending.back());
    pending.pop_back();
    std::vector<std::pair<fs::path, std::size_t>> inner;
    for (const FolderEntry& entry : sorted_entries(folder, budget)) {
      fs::path path = folder / entry.name;
      if (S_ISDIR(entry.status.st_mode)) {
        if (platform::is_random_temporary_name(entry.name, kExportStagingPrefix)) {
          found.push_back({std::move(path), LeftoverKind::staging_folder});
        } else if (is_spent_export_backup(path)) {
          found.push_back({std::move(path), LeftoverKind::spent_backup});
        } else if (depth + 1 < kMaxDepth) {
          inner.emplace_back(std::move(path), depth + 1);
        }
      } else if (S_ISREG(entry.status.st_mode) &&
                 platform::is_random_temporary_name(entry.name, platform::kTemporaryFilePrefix)) {
        found.push_back({std::move(path), LeftoverKind::temporary_file});
      }
    }
    // Walked in name order: the first inner folder is taken next.
    pending.insert(pending.end(), std::make_move_iterator(inner.rbegin()), std::make_move_iterator(inner.rend()));
  }
  return found;
}

bool remove_leftover(const Leftover& leftover) {
  switch (leftover.kind) {
    case LeftoverKind::staging_folder: return !platform::remove_tree(leftover.path);
    case LeftoverKind::temporary_file: return !platform::remove_file_through_door(leftover.path.native());
    case LeftoverKind::spent_backup: return remove_spent_export_backup(leftover.path);
  }
  return false;
}

}  // namespace

std::vector<std::string> remove_export_leftovers(const fs::path& root) {
  std::vector<std::string> warnings;
  for (const Leftover& leftover : find_export_leftovers(root))
    if (remove_leftover(leftover)) warnings.push_back(leftover_removed_warning(leftover.path));
  return warnings;
}

std::vector<std::string> remove_export_leftovers_if_idle(const fs::path& root) {
  // The lock is taken only when there is something to remove, so that exports starting together are
  // not refused for nothing.
  if (find_export_leftovers(root).empty()) return {};
  auto lock = open_operation_lock_file(root);
  if (!lock || lock->try_lock(platform::LockMode::exclusive)) return {};
  return remove_export_leftovers(root);
}

}  // namespace tarvix::project
